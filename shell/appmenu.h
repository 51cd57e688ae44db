// Menus, menu help and the tray icon of the main window. The FORMAPP members they
// provide (BuildMenu, OnMenuSelect, OnSysCommand, OnTrayIcon, ShowTrayMenu,
// CheckMenuItem) are declared in shell/formapp.h; the help index is here.
#pragma once
#include <cstdint>
#include <vector>

#include "kit/kitmenu.h"

// One record of the menu-help index: the help string of a popup.
struct MENUHELPRECORD {
  uint32_t helpString = 0;
  KITMENU* popup = nullptr;
};

// Walks the menu (popups recursively) and appends a record for every popup whose
// title is in the menu help table.
void BuildMenuHelpIndex(KITMENU* menu, std::vector<MENUHELPRECORD>* index);
