/*
 * Builds the main window's menu from the configuration, sets its check marks and line items, finds
 * the help text for a selected item, and runs the tray icon with its click menu. A menu is loaded,
 * trimmed, checked and given to the frame, then indexed, because popup help is found by the
 * popup's address in that very menu. Selections return from the frame through a callback and leave
 * as help text. The tray half turns system commands and icon clicks into show states and posted
 * commands, with a gate hook that can refuse some of them; its menu is built anew for each
 * showing.
 */
#include "shell/appmenu.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/kitframe.h"
#include "kit/shellfun.h"
#include "kit/kittray.h"
#include "platform/strtable.h"
#include "platform/sysserv.h"
#include "platform/trace.h"
#include "resources/menus.h"
#include "server/svrcfg.h"

namespace {

constexpr uint32_t kCmdSatellite = 1283;
// String 13: the position, from 1, of "&Debugging" in the support menu.
constexpr uint32_t kStrDebuggingPosition = 13;
// SetLineMenuItem appends the line's digit directly to either string.
constexpr uint32_t kStrDialLine = 47;
constexpr uint32_t kStrHangupLine = 48;

// The menu help table: a popup title with its code, or a command id with an empty
// name; the help string id in user1.
const KEYWORDREC kMenuHelp[] = {
    {"&File", 0, 1, 1200, 6100, 0},
    {"", 0, 1, 1201, 6101, 0},
    {"", 0, 1, 1202, 6102, 0},
    {"", 0, 1, 1208, 6104, 0},
    {"", 0, 1, 1210, 6110, 0},
    {"", 0, 1, 1211, 6111, 0},
    {"", 0, 1, 1212, 6112, 0},
    {"", 0, 1, 1213, 6113, 0},
    {"", 0, 1, 1214, 6114, 0},
    {"", 0, 1, 1215, 6115, 0},
    {"", 0, 1, 1216, 6116, 0},
    {"", 0, 1, 1217, 6117, 0},
    {"", 0, 1, 1455, 6555, 0},
    {"", 0, 1, 1456, 6556, 0},
    {"&Clear", 0, 1, 1203, 6103, 0},
    {"", 0, 1, 1206, 6364, 0},
    {"", 0, 1, 1207, 6365, 0},
    {"", 0, 1, 1205, 6366, 0},
    {"", 0, 1, 1341, 6360, 0},
    {"", 0, 1, 1204, 6106, 0},
    {"", 0, 1, 1355, 6312, 0},
    {"", 0, 1, 1356, 6313, 0},
    {"", 0, 1, 1358, 6315, 0},
    {"", 0, 1, 1359, 6316, 0},
    {"&Connect", 0, 1, 1280, 6370, 0},
    {"", 0, 1, 1281, 6371, 0},
    {"", 0, 1, 1282, 6372, 0},
    {"", 0, 1, 1283, 6373, 0},
    {"", 0, 1, 212, 6382, 0},
    {"", 0, 1, 1300, 6374, 0},
    {"", 0, 1, 1301, 6375, 0},
    {"", 0, 1, 1302, 6376, 0},
    {"", 0, 1, 1303, 6377, 0},
    {"", 0, 1, 1304, 6378, 0},
    {"", 0, 1, 1305, 6379, 0},
    {"", 0, 1, 1306, 6380, 0},
    {"", 0, 1, 1307, 6381, 0},
    {"&Support", 0, 1, 1310, 6300, 0},
    {"", 0, 1, 1311, 6301, 0},
    {"", 0, 1, 1314, 6304, 0},
    {"", 0, 1, 1315, 6317, 0},
    {"&Tracing", 0, 1, 1320, 6305, 0},
    {"", 0, 1, 1321, 6410, 0},
    {"", 0, 1, 1322, 6411, 0},
    {"", 0, 1, 1323, 6412, 0},
    {"", 0, 1, 1324, 6413, 0},
    {"", 0, 1, 1325, 6414, 0},
    {"", 0, 1, 1330, 6418, 0},
    {"", 0, 1, 1331, 6419, 0},
    {"", 0, 1, 1332, 6420, 0},
    {"", 0, 1, 1333, 6421, 0},
    {"", 0, 1, 1326, 6415, 0},
    {"", 0, 1, 1327, 6416, 0},
    {"", 0, 1, 1329, 6417, 0},
    {"&Cache", 0, 1, 1340, 6306, 0},
    {"", 0, 1, 1232, 6332, 0},
    {"", 0, 1, 1342, 6362, 0},
    {"", 0, 1, 1238, 6338, 0},
    {"", 0, 1, 1343, 6363, 0},
    {"&Mail", 0, 1, 1400, 6500, 0},
    {"", 0, 1, 1401, 6501, 0},
    {"", 0, 1, 1402, 6502, 0},
    {"&Debugging", 0, 1, 1350, 6307, 0},
    {"", 0, 1, 1351, 6308, 0},
    {"", 0, 1, 1352, 6309, 0},
    {"", 0, 1, 1357, 6314, 0},
    {"", 0, 1, 1353, 6310, 0},
    {"", 0, 1, 1354, 6311, 0},
    {"&View", 0, 1, 1220, 6320, 0},
    {"", 0, 1, 1240, 6339, 0},
    {"", 0, 1, 1234, 6334, 0},
    {"", 0, 1, 1235, 6335, 0},
    {"", 0, 1, 1222, 6322, 0},
    {"", 0, 1, 1223, 6323, 0},
    {"", 0, 1, 1224, 6324, 0},
    {"", 0, 1, 1225, 6325, 0},
    {"", 0, 1, 1226, 6326, 0},
    {"", 0, 1, 1227, 6327, 0},
    {"", 0, 1, 1228, 6328, 0},
    {"", 0, 1, 1233, 6333, 0},
    {"", 0, 1, 1229, 6329, 0},
    {"", 0, 1, 1230, 6330, 0},
    {"", 0, 1, 1231, 6331, 0},
    {"", 0, 1, 1236, 6336, 0},
    {"", 0, 1, 1237, 6337, 0},
    {"", 0, 1, 1360, 6105, 0},
    {"", 0, 1, 1260, 6340, 0},
    {"", 0, 1, 1261, 6341, 0},
    {"", 0, 1, 1263, 6342, 0},
    {"", 0, 1, 1265, 6343, 0},
    {"", 0, 1, 1267, 6344, 0},
    {"", 0, 1, 1269, 6345, 0},
    {"&Help", 0, 1, 1480, 6400, 0},
    {"", 0, 1, 1481, 6401, 0},
    {"", 0, 1, 1482, 6402, 0},
    {"", 0, 1, 1483, 6403, 0},
    {"", 0, 0, 0, 0, 0},
};

// Trace items and the category bit each one shows.
struct TRACEITEM {
  uint32_t id;
  uint32_t category;
};
// The ids are the same commands AppMain posts at startup to switch on the configured categories,
// so the two lists must agree.
constexpr TRACEITEM kTraceItems[] = {
    {1325, TRC_COMM},     {1326, TRC_APP},   {1327, TRC_MEMORY},    {1329, TRC_TASK},
    {1330, TRC_FUNCTION}, {1331, TRC_CACHE}, {1332, TRC_INTERFACE}, {1333, TRC_TIMER},
};

// The system's double-click time; 500 ms without an application.
uint32_t DoubleClickTime() {
  const KITAPP* app = KITAPP::Instance();
  return static_cast<uint32_t>(app ? app->DoubleClickTime() : 500);
}

// A missing string becomes empty text, since callers pass the result to atoi and std::string,
// neither of which accepts null.
const char* Text(uint32_t number) {
  const char* text = FindStringResource(number);
  return text ? text : "";
}

}  // namespace

// --- The menu ---------------------------------------------------------------------

void LoadAppMenu(KITMENU* menu, const SVRCFG& config, int lineCount) {
  KitLoadMenu(menu, config.technicalSupport ? kSupportMenu : kMainMenu);
  if (config.technicalSupport && !config.debuggingSupport)
    menu->RemovePosition(std::atoi(Text(kStrDebuggingPosition)) - 1);
  // Both proxy settings must be on to keep this item; with either one off it is deleted, not just
  // left unchecked.
  if (config.useProxyNetworking && config.enableProxyNetworking)
    menu->CheckItem(kCmdSatellite, 1);
  else
    menu->DeleteItem(kCmdSatellite);
  for (int n = 2; n <= kMenuLines; ++n)
    if (n > lineCount) menu->DeleteItem(kCmdFirstLine + static_cast<uint32_t>(n) - 1);
}

void CheckAppMenu(KITMENU* menu, const APPMENUCHECKS& checks) {
  // Without a trace table every trace mark is cleared. The category marks follow the mask alone,
  // so they can be set while tracing is not enabled.
  const TRACETABLE* trace = checks.trace;
  menu->CheckItem(1321, trace && trace->IsEnabled());
  menu->CheckItem(1322, trace && trace->IsPaused());
  for (const TRACEITEM& item : kTraceItems)
    menu->CheckItem(item.id, trace && (trace->Mask() & item.category) != 0);
  menu->CheckItem(1234, checks.topmost);
  menu->CheckItem(1235, checks.locked);
  menu->CheckItem(1282, checks.offline);
}

// Returns 1 when the item was updated, 0 for a line out of range or when the text could not be
// set; in the latter case the enabled state is left alone too.
int SetLineMenuItem(KITMENU* menu, int line, int connected, int available) {
  if (line < 1 || line > kMenuLines) return 0;
  const uint32_t id = kCmdFirstLine + static_cast<uint32_t>(line) - 1;
  const std::string text = std::string(Text(connected ? kStrHangupLine : kStrDialLine)) +
                           static_cast<char>('0' + line);
  if (!menu->SetItemText(id, text.c_str())) return 0;
  menu->EnableItem(id, available);
  return 1;
}

// --- Menu help ----------------------------------------------------------------------

const KEYWORDREC* MenuHelpTable() { return kMenuHelp; }

namespace {
// Walks the menu depth first. A popup without a title or a live table row gets no record, but the
// popups inside it are still visited.
void IndexPopups(const KITMENU* menu, MENUHELPINDEX* index) {
  for (int i = 0; i < menu->Count(); ++i) {
    const KITMENU* popup = menu->PopupAt(i);
    if (!popup) continue;
    // Commands carry empty names in the table: an untitled popup matches nothing.
    const std::string title = menu->At(i).text.substr(0, 99);
    if (!title.empty()) {
      const KEYWORDREC* row = FindKeyword(kMenuHelp, title.c_str(), 0, 0);
      if (row->live) {
        // The record is used differently from a table row: name holds the help text itself, cut to
        // the field's size, and user1 holds the popup's address as the lookup key.
        KEYWORDREC record{};
        std::snprintf(record.name, sizeof record.name, "%s", Text(static_cast<uint32_t>(row->user1)));
        record.live = 1;
        record.user1 = reinterpret_cast<uintptr_t>(popup);
        index->push_back(record);
      }
    }
    IndexPopups(popup, index);
  }
}
}  // namespace

void BuildMenuHelpIndex(const KITMENU* menu, MENUHELPINDEX* index) {
  index->clear();
  if (menu) IndexPopups(menu, index);
  // The closing record is all zero and so not live. A null menu yields an index with just this
  // record.
  index->push_back(KEYWORDREC{});
}

// A popup takes precedence over the id. Its text points into the index, so it is valid only until
// the index is rebuilt. Null means there is no help; command 1283, for example, finds its row and
// gives string 6373.
const char* MenuHelpText(const MENUHELPINDEX& index, uint32_t id, const KITMENU* popup) {
  if (popup) {
    for (const KEYWORDREC& record : index)
      if (record.live && record.user1 == reinterpret_cast<uintptr_t>(popup)) return record.name;
    return nullptr;
  }
  // Popup rows have names; a command is looked up among the unnamed rows only.
  for (const KEYWORDREC* row = kMenuHelp; row->live; ++row)
    if (row->name[0] == '\0' && row->value == static_cast<int32_t>(id))
      return FindStringResource(static_cast<uint32_t>(row->user1));
  return nullptr;
}

APPMENU::APPMENU(SHOWHELP showHelp) : m_showHelp(std::move(showHelp)) {}

APPMENU::~APPMENU() = default;

void APPMENU::Build(KITFRAME* frame, const SVRCFG& config, int lineCount,
                    const APPMENUCHECKS& checks) {
  auto menu = std::make_unique<KITMENU>();
  LoadAppMenu(menu.get(), config, lineCount);
  CheckAppMenu(menu.get(), checks);
  if (frame) {
    // The callback captures this object, which must therefore outlive the frame's use of it.
    frame->onMenuSelect = [this](uint32_t id, KITMENU* popup) { OnMenuSelect(id, popup); };
    frame->SetMenu(menu.get());
  }
  // The old menu goes only once the frame shows the new one.
  m_menu = std::move(menu);
  // The index holds popup addresses, so it must be rebuilt with every new menu; entries for the
  // old one would no longer match.
  BuildMenuHelpIndex(m_menu.get(), &m_index);
}

void APPMENU::OnMenuSelect(uint32_t id, KITMENU* popup) {
  // Only kMenuClosed without a popup counts as closing; the same id with a popup is still a
  // selection.
  m_menuOpen = (id == kMenuClosed && !popup) ? 0 : 1;
  if (!m_menuOpen) return;
  const char* text = MenuHelpText(m_index, id, popup);
  // The flag is raised only when the callback reports that it showed the text.
  if (text && m_showHelp && m_showHelp(text)) m_helpShown = 1;
}

int APPMENU::CheckMenuItem(uint32_t id, int on) { return m_menu ? m_menu->CheckItem(id, on) : 0; }

// --- Tray icon ----------------------------------------------------------------------

void LoadTrayMenu(KITMENU* menu, int speedBarExists) {
  menu->AppendItem(kCmdShowMainWindow, Text(481));
  menu->AppendItem(kCmdShowSpeedBarFromTray, Text(speedBarExists ? 478 : 477));
  menu->AppendItem(kCmdWhatsThisTray, Text(485));
  menu->AppendSeparator();
  menu->AppendItem(kCmdDialingControl, Text(480));
  menu->AppendSeparator();
  menu->AppendItem(kCmdExit, Text(482));
}

APPTRAY::APPTRAY(HWND window, HOOKS hooks)
    : m_window(window), m_hooks(std::move(hooks)), m_clickTimer([this] { OnClickTimer(); }) {}

APPTRAY::~APPTRAY() {
  // A tray that stands in for the kit's removes its own icon before this runs.
  if (m_inTray) ::DeleteTrayIcon(m_window);
}

// The :: selects the kit's function, which the member of the same name would otherwise hide.
int APPTRAY::AddTrayIcon(const KITICON* icon) { return ::AddTrayIcon(m_window, 0, icon); }

void APPTRAY::ModifyTrayIcon(const KITICON* icon) { ::ModifyTrayIcon(m_window, icon); }

void APPTRAY::DeleteTrayIcon() { ::DeleteTrayIcon(m_window); }

void APPTRAY::SetIcon(const KITICON* icon) {
  // Only the pointer is kept, so the icon must stay valid until it is replaced. Outside the tray
  // it just waits for the next Add.
  m_icon = icon;
  if (m_inTray) ModifyTrayIcon(icon);
}

int APPTRAY::Add() {
  const int state = AddTrayIcon(m_icon);
  m_inTray = state == 0;
  // The result is a show state for ApplyShowState, not an error code: 0 with the icon in place, 6
  // when it could not be added.
  return m_inTray ? 0 : 6;
}

void APPTRAY::Remove() {
  if (!m_inTray) return;
  DeleteTrayIcon();
  m_inTray = 0;
}

void APPTRAY::Restore(int showState) {
  Remove();
  ApplyShowState(showState);
}

int APPTRAY::Gate(uint32_t command, int fromTray) {
  // Without a gate hook everything is allowed.
  return m_hooks.gate ? m_hooks.gate(command, fromTray) : 1;
}

void APPTRAY::ApplyShowState(int showState) {
  if (m_hooks.applyShowState) m_hooks.applyShowState(showState);
}

int APPTRAY::OnSysCommand(WPARAM command) {
  // The low four bits of a system command are used by the system itself, so they are masked off
  // for the comparison: 0xF012 is handled as SC_MOVE, 0xF010. The gate still receives the full
  // value. A result of 1 means handled here, 0 leaves the command to the default processing.
  switch (command & 0xFFF0u) {
    case SC_SIZE:
    case SC_MOVE:
    case SC_CLOSE:
      return Gate(static_cast<uint32_t>(command), 0) ? 0 : 1;
    case SC_MINIMIZE:
      // The icon is added first, because its success decides the show state.
      ApplyShowState(Add());
      PostMessage(m_window, WM_USER, 0, 0);
      return 1;
    case SC_MAXIMIZE:
    case SC_RESTORE: {
      const bool maximise = (command & 0xFFF0u) == SC_MAXIMIZE;
      if (maximise && !Gate(static_cast<uint32_t>(command), 0)) return 1;
      // A restore asks the gate only when the window is hidden or minimised, while a maximise has
      // already asked once above and asks again here in that case.
      if (m_hooks.hiddenOrMinimised && m_hooks.hiddenOrMinimised() &&
          !Gate(static_cast<uint32_t>(command), 0))
        return 1;
      Restore(maximise ? 3 : 1);
      return 1;
    }
    default:
      return 0;
  }
}

void APPTRAY::OnTrayIcon(LPARAM mouse) {
  if (mouse != WM_LBUTTONDOWN && mouse != WM_LBUTTONDBLCLK && mouse != WM_RBUTTONDOWN) return;
  // The position is saved now because the menu may open only when the click timer ends, after the
  // pointer has moved.
  GetCursorPosition(&m_cursorX, &m_cursorY);
  // This runs before the gate, so the dialing control closes even when the click is then refused.
  if (m_hooks.closeDialingControl) m_hooks.closeDialingControl();
  if (!Gate(mouse == WM_RBUTTONDOWN ? kCmdTrayRightClick : kCmdTrayLeftClick, 1)) return;
  switch (mouse) {
    case WM_LBUTTONDOWN:
      // A single click cannot yet be told from the first half of a double click, so the menu waits
      // for the timer. A second press while it runs opens the main window instead.
      if (!m_clickTimer.IsActive()) {
        m_clickFired = 0;
        m_clickTimer.Start(DoubleClickTime(), 1);
        return;
      }
      m_clickTimer.Stop();
      PostAppCommand(m_window, kCmdShowMainWindow);
      return;
    case WM_LBUTTONDBLCLK:
      // The first click of a double click started the timer: its menu must not follow.
      m_clickTimer.Stop();
      PostAppCommand(m_window, kCmdShowMainWindow);
      return;
    default:
      // Packs y into the high and x into the low 16 bits: x 300, y 200 gives 200 * 65536 + 300 =
      // 13107500. The masks stop a negative x from overwriting the y half; -1 becomes 0xFFFF.
      PostAppMessage(m_window, kEventDialingControl,
                     static_cast<LPARAM>((static_cast<uint32_t>(m_cursorY) & 0xFFFFu) << 16 |
                                         (static_cast<uint32_t>(m_cursorX) & 0xFFFFu)));
      return;
  }
}

void APPTRAY::OnClickTimer() {
  m_clickFired = 1;
  ShowTrayMenu();
}

void APPTRAY::ShowTrayMenu() {
  KITMENU menu;
  // The speed bar is queried at each showing, so the item's wording fits its present state;
  // without the hook it counts as absent.
  LoadTrayMenu(&menu, m_hooks.speedBarExists ? m_hooks.speedBarExists() : 0);
  KitPopupMenu(m_window, menu, m_cursorX, m_cursorY);
}
