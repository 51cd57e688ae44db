// The lines view: the gateway's Internet lines with their number, name, state and
// the connections using them; where a line is dialled, hung up or configured.
#include <cstdio>
#include <cstring>

#include "comms/linkctl.h"
#include "comms/tcpiface.h"
#include "kit/kitbox.h"
#include "kit/kitmenu.h"
#include "platform/sysserv.h"
#include "server/netiface.h"
#include "server/svrsys.h"
#include "shell/formapp.h"
#include "shell/shelldlg.h"
#include "shell/views.h"

namespace {
// Shows the server's lines as rows of a list and turns the commands of the row menu into calls on
// those lines. Poll reads the line records and their link interfaces into new entries and hands
// them to the list, with the line's address as the row key. SelectedLine goes back from that key
// to the line, and both the menu and the commands start from it. A link interface is used only
// between HoldLink and LinkRelease, which change its reference count under the mutex of
// LinkInterfaces while that exists.
constexpr uint32_t kStrOnline = 722, kStrOnlineAt = 723, kStrCableModem = 750;
constexpr uint32_t kStrConfigureCaption = 50, kStrConfigureText = 51;
constexpr uint32_t kStrSettings = 6371, kStrDial = 6383, kStrHangup = 6384, kStrConnect = 6385,
                   kStrDisconnect = 6386, kStrSatellite = 6389;
constexpr const char* kDynamicLine = "Network Connection (via Dynamic IP Address)";
constexpr int64_t kFullRateLimit = 100000;

// The line's link interface with a reference (released by LinkRelease), or null.
LINKINTERFACE* HoldLink(int number) {
  if (!LinkInterfaces) return nullptr;
  // The lookup and the AddRef share one hold of the mutex, so a LinkRelease on another thread
  // cannot drop the last reference between them.
  MSEMLOCK lock(LinkInterfaces->Mutex());
  LINKINTERFACE* link = GetLinkInterface(number);
  if (link) link->AddRef();
  return link;
}

void LinkRelease(LINKINTERFACE* link) {
  // Null is accepted, so a caller can pass on whatever HoldLink gave.
  if (!link) return;
  if (LinkInterfaces) {
    MSEMLOCK lock(LinkInterfaces->Mutex());
    link->Release();
  } else {
    link->Release();
  }
}
}  // namespace

std::string LineOnlineText(int64_t rate) {
  if (rate <= 0) return ShellText(kStrOnline);
  // Up to and including 100000 the digits stand as they are; above it the rate is cut, not
  // rounded, to whole thousands: 28800 stays 28800, 128900 becomes 128K.
  std::string shown = rate <= kFullRateLimit ? std::to_string(rate) : std::to_string(rate / 1000) + "K";
  char text[128];
  std::snprintf(text, sizeof text, ShellText(kStrOnlineAt), shown.c_str());
  return text;
}

std::string LineShownName(const char* name, int dialUp) {
  const std::string whole = name ? name : "";
  // Compared before the cut below, which would leave only "Network Connection" of this name.
  if (whole == kDynamicLine) return ShellText(kStrCableModem);
  if (dialUp) return whole;
  // Without a '(' find gives npos and substr keeps the whole name. "LAN (Office)" is cut to "LAN "
  // and then loses its blank.
  std::string shown = whole.substr(0, whole.find('('));
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  return shown;
}

NETWORKPANE::NETWORKPANE(FORMAPP* owner) : LISTVIEW(owner, kViewLines, 4) {}

void NETWORKPANE::CreateColumns() {
  m_columns.charactersPerLine = 72;
  m_columns.SetColumn(0, 9, "Line", "Line", COL_LEFT | COL_HEAD_LEFT);
  m_columns.SetColumn(1, 45, "Connection Name", "Name", COL_LEFT | COL_HEAD_LEFT);
  m_columns.SetColumn(2, 34, "Status", "Status", COL_LEFT | COL_HEAD_LEFT);
  m_columns.SetColumn(3, 12, "Activity", "Activity", COL_RIGHT | COL_HEAD_RIGHT | COL_OVERFLOW);
}

void NETWORKPANE::Poll() {
  SVRSYSTEM* root = ServerSystem;
  if (!root || !m_list) return;
  NETWORKINTERFACE& lines = root->lines;
  std::vector<LISTENTRY> entries;
  for (int n = 1; n <= lines.lineCount && n <= kLineRecords; ++n) {
    LINEINTERFACE* line = lines.Line(n);
    if (!line) continue;
    LISTENTRY e;
    e.key = line;
    e.serial = 1;
    std::string state, activity;
    // Without a link interface the state and activity cells stay empty. The mutex is free again
    // while the status is read; the reference keeps the link.
    if (LINKINTERFACE* link = HoldLink(n)) {
      activity = std::to_string(link->links);
      if (link->up) {
        state = LineOnlineText(LineConnectRate(line, link));
      } else {
        char text[257] = {};
        FormatLineStatus(link, text, int(sizeof text) - 1, 0);
        state = text;
      }
      LinkRelease(link);
    }
    e.cells = {std::to_string(n), LineShownName(line->phonebookEntry, line->dialUp), state, activity};
    if (n <= lines.lineCount && n <= 16)
      e.colour = root->configuration.lineColors[n - 1];
    entries.push_back(std::move(e));
  }
  m_list->Update(entries);
}

LINEINTERFACE* NETWORKPANE::SelectedLine() const {
  const LISTPANE::ROW* row = m_list ? m_list->Selected() : nullptr;
  SVRSYSTEM* root = ServerSystem;
  if (!row || !root) return nullptr;
  // The key is only compared, never read through, so a row whose line is no longer among the
  // records gives null.
  for (int n = 1; n <= kLineRecords; ++n)
    if (root->lines.Line(n) == row->key) return root->lines.Line(n);
  return nullptr;
}

void NETWORKPANE::FillRowMenu(KITMENU& menu) {
  menu.AppendItem(1281, ShellText(kStrSettings));
  LINEINTERFACE* line = SelectedLine();
  if (!line || !line->IsConfigured()) return;
  LINKINTERFACE* link = HoldLink(line->number);
  const int active = line->active || (link && link->up);
  if (active) {
    menu.AppendItem(1289, ShellText(line->dialUp ? kStrHangup : kStrDisconnect));
    if (link && link->satellite && !link->satelliteUp && !link->satelliteConnecting)
      menu.AppendItem(1292, ShellText(kStrSatellite));
  } else {
    menu.AppendItem(1288, ShellText(line->dialUp ? kStrDial : kStrConnect));
  }
  LinkRelease(link);
}

int NETWORKPANE::OnCommand(uint32_t id, LPARAM) {
  if (CommonCommand(id)) return 1;
  // An id outside this list returns 0, not handled. After the switch each path returns 1, also
  // when the gate refuses or no line is selected.
  switch (id) {
    case 1281:
    case 1360:
    case 1288:
    case 1289:
    case 1292:
      break;
    default:
      return 0;
  }
  SVRSYSTEM* root = ServerSystem;
  if (!Gate(id) || !root || !m_owner) return 1;
  LINEINTERFACE* line = SelectedLine();
  if (!line) return 1;
  if (id == 1281 || id == 1360) {
    if (m_owner->RunDialog(DLG_LINE_PROPERTIES)) {
      m_owner->OnCommand(CMD_APPLY_LINES, 0);
      Poll();
    }
    return 1;
  }
  // While the gateway stops only a running first line may still be dialled or hung up.
  LINEINTERFACE* first = root->lines.Line(1);
  if (root->shutdownInProgress && !(first && first->active)) return 1;
  if (!line->IsConfigured()) {
    // On yes the settings command is posted instead of run here, and the dial request itself is
    // dropped.
    if (ShellBox(ShellText(kStrConfigureCaption), ShellText(kStrConfigureText), MB_YESNO | MB_ICONQUESTION,
                 IDNO) == IDYES)
      m_owner->Port()->PostCommand(1281, 0);
    return 1;
  }
  // 1289 passes 0 to hang up; 1288 and 1292 both pass 1.
  root->lines.ConnectLine(line->number, id == 1289 ? 0 : 1, 0);
  if (line->number >= 1 && line->number <= 8)
    m_owner->Port()->PostCommand(CMD_LINE_MENU_FIRST + uint32_t(line->number) - 1, 0);
  Poll();
  return 1;
}
