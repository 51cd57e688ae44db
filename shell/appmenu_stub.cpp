// Placeholder bodies for the menus and the tray icon until they are built: an empty
// menu bar, no help texts, no tray.
#include "shell/appmenu.h"
#include "shell/formapp.h"

void BuildMenuHelpIndex(KITMENU*, std::vector<MENUHELPRECORD>*) {}

void FORMAPP::BuildMenu() { Frame()->SetMenu(&menu); }

void FORMAPP::OnMenuSelect(uint32_t item, KITMENU* popup) { menuOpen = !(item == 0xFFFF && !popup); }

int FORMAPP::OnSysCommand(uint32_t) { return 0; }

void FORMAPP::OnTrayIcon(uint32_t) {}

void FORMAPP::ShowTrayMenu() {}

void FORMAPP::CheckMenuItem(uint32_t commandId, int on) { menu.CheckItem(commandId, on); }
