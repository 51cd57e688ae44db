// The list views' common part, the no-view pane, and the communication activity
// view: one line per open connection, read from the connection rows of the main
// window's pool when they changed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "comms/commlink.h"
#include "comms/dataconn.h"
#include "kit/kitmenu.h"
#include "platform/sysserv.h"
#include "server/appinst.h"
#include "server/appstat.h"
#include "server/svrsys.h"
#include "shell/formapp.h"
#include "shell/views.h"

// ---- the no-view pane -------------------------------------------------------------------

BMPSHOWPANE::BMPSHOWPANE(FORMAPP* owner) : m_owner(owner) {
  m_panel.onMouseDown = [this](int button, int x, int y) { return MousePress(button, x, y); };
}

int BMPSHOWPANE::MousePress(int button, int x, int y) {
  if (button != KITPANEL::BUTTON_LEFT && button != KITPANEL::BUTTON_RIGHT) return 0;
  // CommandGate may take a while to return; a press arriving meanwhile is swallowed as handled
  // instead of starting a second dialing control.
  if (m_guard || !m_owner) return 1;
  m_guard = 1;
  m_panel.ToScreen(&x, &y);
  if (m_owner->CommandGate(299, 0, 0)) PostDialingControl(m_owner, x, y);
  m_guard = 0;
  return 1;
}

// ---- list views ---------------------------------------------------------------------------

LISTVIEW::LISTVIEW(FORMAPP* owner, int32_t code, int columns) : STATUSPANE(owner, code, columns) {
  // Nothing is read while the main window is hidden or minimised: what changed
  // meanwhile is read once it shows again.
  m_poll = std::make_unique<KITTIMER>([this] {
    if (m_rowsLive && !(m_owner && m_owner->IsHiddenOrMinimized())) Poll();
  });
}

LISTVIEW::~LISTVIEW() {
  // The timer's callback reaches the list through Poll, so the timer stops before the list goes.
  m_poll->Stop();
  m_list.reset();
}

void LISTVIEW::CreateDataPane(int) {
  m_font.ApplyDisplayFont();
  // The list is given the addresses of this view's columns and font, so both must stay in place as
  // long as the list lives.
  m_list = std::make_unique<LISTPANE>(m_owner, &m_columns, &m_font);
  m_background = PaneBackground();
  if (m_background) m_list->Panel().SetBackgroundBitmap(m_background.get());
  m_list->showRowMenu = [this](int x, int y) { RowMenu(x, y); };
  m_list->showPaneMenu = [this](int x, int y) { PaneMenuOrDial(x, y); };
}

void LISTVIEW::SetRowsLive(int on) {
  STATUSPANE::SetRowsLive(on);
  if (on) {
    // Read at once, so the rows do not wait out the first timer period.
    Poll();
    m_poll->Start(kPollMs);
  } else {
    m_poll->Stop();
  }
}

void LISTVIEW::Show(int on) {
  if (!on && m_list) m_list->CloseDetail();
}

void LISTVIEW::RowMenu(int x, int y) {
  KITMENU menu;
  FillRowMenu(menu);
  if (const uint32_t id = ChooseFromMenu(DataPanel(), menu, x, y)) OnCommand(id, 0);
}

void LISTVIEW::PaneMenuOrDial(int x, int y) {
  KITMENU menu;
  FillPaneMenu(menu);
  // A view that adds no entries of its own gets the common pane menu instead.
  if (menu.Count() == 0) {
    PaneMenu(DataPanel(), x, y);
    return;
  }
  if (m_menuGuard) return;
  m_menuGuard = 1;
  const uint32_t id = ChooseFromMenu(DataPanel(), menu, x, y);
  // Cleared before the command runs: the guard covers only the time the menu is open, so a command
  // may bring up a menu itself.
  m_menuGuard = 0;
  if (id) OnCommand(id, 0);
}

// ---- communication activity ----------------------------------------------------------------

namespace {
constexpr uint32_t kStrTitle = 402, kStrConnection = 429, kStrCommand = 430, kStrResult = 431, kStrCmd = 436;
constexpr uint32_t kStrOf = 461, kStrSent = 462, kStrStopsAt = 463;
constexpr uint32_t kStrRowDetails = 6105, kStrRowReset = 6107, kStrDialing = 480;
constexpr uint32_t kFirstLabel = 450;
constexpr int kRowWaitMs = 5;  // a row whose writer holds it longer keeps what it showed
}  // namespace

// Shows progress while bytes are moving, otherwise the status text, or the state when the status
// is empty. Sending 500 of 2000 bytes gives "500", the sent string, the "of" string and "2000"; an
// unknown total of 0 leaves the last two out.
std::string ConnectionResultText(const CONNROWCOPY& row) {
  const uint32_t count = row.sending ? row.sentBytes : row.receivedBytes;
  if (count == 0 || row.idle)
    return !row.columns[CC_STATUS].empty() ? row.columns[CC_STATUS] : row.columns[CC_STATE];
  std::string text = std::to_string(count);
  if (row.sending) text += ShellText(kStrSent);
  const uint32_t total = row.sending ? row.sendTotal : row.totalSize;
  if (total > 0) text += ShellText(kStrOf) + std::to_string(total);
  return text;
}

std::string ConnectionCountText(const CONNROWCOPY& row) {
  std::string text = std::to_string(row.sending ? row.sentBytes : row.receivedBytes);
  if (row.sending) text += ShellText(kStrSent);
  const uint32_t total = row.sending ? row.sendTotal : row.totalSize;
  if (total > 0) text += ShellText(kStrOf) + std::to_string(total);
  // The stopping point is added only when receiving and only if it tells more than the total: an
  // estimate of 4096 shows beside a total of 9000, but not beside a total of 4096.
  if (!row.sending && row.estimatedSize > 0 && row.estimatedSize != total)
    text += ShellText(kStrStopsAt) + std::to_string(row.estimatedSize);
  return text;
}

CONNECTIONPANE::CONNECTIONPANE(FORMAPP* owner) : LISTVIEW(owner, kViewActivity, 3) {}

void CONNECTIONPANE::CreateColumns() {
  m_columns.charactersPerLine = 60;
  m_columns.SetColumn(0, 49, ShellText(kStrConnection), ShellText(kStrConnection), COL_LEFT | COL_HEAD_LEFT);
  m_columns.SetColumn(1, 18, ShellText(kStrCommand), ShellText(kStrCmd), COL_CUT_AT_DASH);
  m_columns.SetColumn(2, 33, ShellText(kStrResult), ShellText(kStrResult), COL_LEFT | COL_HEAD_LEFT);
}

void CONNECTIONPANE::CreateDataPane(int show) {
  LISTVIEW::CreateDataPane(show);
  // Six labels, strings 450 to 455, in the same order as the six values detailValues returns;
  // change both together.
  for (uint32_t i = 0; i < 6; ++i) m_list->detailLabels.push_back(ShellText(kFirstLabel + i));
  m_list->detailTitle = [](const LISTPANE::ROW& row) {
    std::string title = ShellText(kStrTitle);
    SVRSYSTEM* root = ServerSystem;
    if (root && root->configuration.technicalSupport) {
      char id[32];
      std::snprintf(id, sizeof id, " (%llx)", static_cast<unsigned long long>(row.serial));
      title += id;
    }
    return title.substr(0, 128);
  };
  // Finds the row's copy through its key. m_keys and m_copies run in parallel, so the index found
  // in one is valid in the other; a row no longer among them gives an empty list.
  m_list->detailValues = [this](const LISTPANE::ROW& row) {
    std::vector<std::string> values;
    auto it = std::find(m_keys.begin(), m_keys.end(), row.key);
    if (it == m_keys.end()) return values;
    const CONNROWCOPY& c = m_copies[size_t(it - m_keys.begin())];
    std::string status = c.columns[CC_STATE];
    if (!c.columns[CC_STATUS].empty()) status += "  " + c.columns[CC_STATUS];
    // The request's first line: its header lines do not belong on one line.
    const std::string request = c.requestText.substr(0, c.requestText.find_first_of("\r\n"));
    values = {c.columns[CC_CLIENT].substr(0, 127), c.columns[CC_PEER].substr(0, 127), request.substr(0, 127),
              status.substr(0, 127), ConnectionCountText(c), c.columns[CC_PORT].substr(0, 127)};
    return values;
  };
}

// Rebuilds the whole list from snapshots of the pool's rows, but only when the pool's generation
// differs from the one last read. The timer, SetRowsLive and HandleEvent all come through here, so
// repeated calls without a change cost little.
void CONNECTIONPANE::Poll() {
  FORMAPP* form = m_owner;
  if (!form || !m_list) return;
  CONNSTATUSPOOL& pool = form->statusRecords;
  const uint64_t generation = pool.Generation();
  if (generation == m_generation) return;
  // Noted before the rows are read, so a change of generation during the loop is seen by the next
  // Poll and not lost.
  m_generation = generation;
  SVRSYSTEM* root = ServerSystem;
  const int lineCount = root ? root->lines.lineCount : 0;
  std::vector<LISTENTRY> entries;
  std::vector<CONNROWCOPY> copies;
  std::vector<const void*> keys;
  for (APPCONNSTATUS* record : pool.Rows()) {
    CONNROWCOPY copy;
    const int read = record->Snapshot(&copy, 1, kRowWaitMs);
    if (!read) {
      // The row's writer holds it: the line keeps what it showed.
      auto it = std::find(m_keys.begin(), m_keys.end(), record);
      // A row already listed reuses its old copy. A new one has nothing to show yet, so it is
      // marked free and left out this turn.
      if (it != m_keys.end()) copy = m_copies[size_t(it - m_keys.begin())];
      else copy.free = 1;
      // Read again at the next turn.
      m_generation = ~uint64_t(0);
    }
    // Released ahead of the skip below, so that free rows give up their reference too.
    record->Release();
    if (copy.free) continue;
    LISTENTRY entry;
    // After the release the key serves only as an address to compare; it must not be dereferenced.
    entry.key = record;
    entry.serial = copy.serial;
    entry.cells = {copy.columns[CC_PEER], copy.columns[CC_COMMAND], ConnectionResultText(copy)};
    if (copy.lineValue >= 1 && int(copy.lineValue) <= lineCount && copy.lineValue <= 16)
      entry.colour = root->configuration.lineColors[copy.lineValue - 1];
    else
      entry.keepColour = 1;
    entries.push_back(std::move(entry));
    keys.push_back(record);
    copies.push_back(std::move(copy));
  }
  // Keys and copies are swapped together, before the list is updated, so detail lookups from then
  // on match the new rows.
  m_keys.swap(keys);
  m_copies.swap(copies);
  m_list->Update(entries);
}

int CONNECTIONPANE::HandleEvent(uint32_t code, LPARAM) {
  if (code != EVT_ADD_CONNECTION_ROW) return 0;
  // While the rows are not live the event is only acknowledged; SetRowsLive polls when they are
  // shown again and finds the generation changed.
  if (m_rowsLive) Poll();
  return 1;
}

// Returns the selected row's connection with a reference the caller must release, or null when
// there is no selection, the row has gone or been reused, or its lock is not free within 50 ms.
DATACONNECTION* CONNECTIONPANE::HoldSelectedConnection() {
  const LISTPANE::ROW* row = m_list ? m_list->Selected() : nullptr;
  if (!row || !m_owner) return nullptr;
  DATACONNECTION* held = nullptr;
  // The row is looked up among the rows the pool holds now (one that went is
  // never touched), and its connection taken under the row's lock.
  for (APPCONNSTATUS* record : m_owner->statusRecords.Rows()) {
    // The loop runs on after a match because the remaining records still have to be released.
    if (record == row->key && !held) {
      std::unique_lock<std::recursive_timed_mutex> hold(record->RowLock(), std::defer_lock);
      // The lock comes first, since the tests after it read fields the row's writer may change.
      // The serial tells a record now used for another connection from the one the user selected,
      // as both share an address.
      if (hold.try_lock_for(std::chrono::milliseconds(50)) && !record->free && record->serial == row->serial &&
          record->connection && record->connection->AddRefIfLive())
        held = record->connection;
    }
    record->Release();
  }
  return held;
}

void CONNECTIONPANE::FillRowMenu(KITMENU& menu) {
  menu.AppendItem(1360, ShellText(kStrRowDetails));
  menu.AppendItem(1204, ShellText(kStrRowReset));
  menu.AppendSeparator();
  menu.AppendItem(213, ShellText(kStrDialing));
}

int CONNECTIONPANE::OnCommand(uint32_t id, LPARAM) {
  if (CommonCommand(id)) return 1;
  switch (id) {
    case 1204:
    case 1355:
    case 1356:
    case 1358:
    case 1359:
    case 1360:
      break;
    default:
      // Other ids are reported as not handled, without asking Gate.
      return 0;
  }
  // A refused command still counts as handled.
  if (!Gate(id)) return 1;
  // Details come from the list's own copies, so they need no live connection.
  if (id == 1360) {
    if (m_list) m_list->ShowDetail();
    return 1;
  }
  DATACONNECTION* connection = HoldSelectedConnection();
  if (!connection) return 1;
  if (id == 1204) {
    connection->Disconnect(1, 1);
  } else if (COMMLINK* link = connection->HoldLink()) {
    switch (id) {
      case 1355: link->PauseReceive(); break;
      case 1356: link->ResumeReceiveLocked(); break;
      case 1358: link->SetClosed(1, 0, 9997, 0); break;
      case 1359: link->SetClosed(1, 1, 9993, 0); break;
      default: break;
    }
    // HoldLink and HoldSelectedConnection each took a reference; the link's is given back first,
    // while the connection is still held.
    link->Release();
  }
  connection->Release();
  return 1;
}

// ---- the views by code ----------------------------------------------------------------------

std::unique_ptr<STATUSPANE> MakeView(FORMAPP* owner, int32_t code) {
  if (code == kViewActivity) return std::make_unique<CONNECTIONPANE>(owner);
  if (code == kViewMessages) return std::make_unique<MESSAGEPANE>(owner);
  if (code == kViewUsers) return std::make_unique<USERPANE>(owner);
  if (code == kViewLines) return std::make_unique<NETWORKPANE>(owner);
  // An unknown code gives null, which the caller has to check.
  return nullptr;
}
