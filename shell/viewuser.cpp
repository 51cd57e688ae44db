// The users view: the authorised users (PCs) with their address, their logged-in
// connections and their last access; the gateway PC's own users first, then the
// others by name. The store tells the view of every user added, changed or removed
// (UserRowHook); the hook only notes the user under the view's own list lock, and
// the view reads the users' texts on the GUI thread.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "kit/kitbox.h"
#include "kit/kitmenu.h"
#include "platform/sysserv.h"
#include "platform/diskstor.h"
#include "platform/timevalu.h"
#include "server/appuser.h"
#include "server/svropts.h"
#include "server/svrsys.h"
#include "shell/formapp.h"
#include "shell/shelldlg.h"
#include "shell/views.h"

namespace {
constexpr uint32_t kStrCannotCaption = 174, kStrConfirmCaption = 173;
constexpr uint32_t kStrUserActive = 300, kStrReallyDelete = 301, kStrNewUser = 302;
constexpr uint32_t kStrEdit = 6551, kStrAdd = 6552, kStrDelete = 6553, kStrCopy = 6554, kStrDialing = 480;

// The users view's list lock: the hook notes changes here for the view.
struct USERLIST {
  std::mutex lock;
  int live = 0;  // the users view is shown with live rows
  struct CHANGE {
    APPUSER* user;  // one reference
    int removed;
  };
  std::vector<CHANGE> changes;
};
USERLIST& UserList() {
  static USERLIST list;
  return list;
}

void ReleaseChanges(std::vector<USERLIST::CHANGE>& changes) {
  for (USERLIST::CHANGE& c : changes) c.user->Release();
  changes.clear();
}

int UserActive(const APPUSER* user) { return user->loggedIn || user->sessions || user->deferredLogout; }
}  // namespace

void UserRowHook(APPUSER* user, int removed) {
  if (!user) return;
  USERLIST& list = UserList();
  std::lock_guard<std::mutex> hold(list.lock);
  if (!list.live) return;
  user->AddRef();
  list.changes.push_back(USERLIST::CHANGE{user, removed ? 1 : 0});
}

USERPANE::USERPANE(FORMAPP* owner) : LISTVIEW(owner, kViewUsers, 4) {}

USERPANE::~USERPANE() {
  SetRowsLive(0);
  for (APPUSER* user : m_order) user->Release();
  m_order.clear();
}

void USERPANE::CreateColumns() {
  m_columns.charactersPerLine = 82;
  m_columns.SetColumn(0, 30, "User-name", "Name", COL_LEFT | COL_HEAD_LEFT);
  m_columns.SetColumn(1, 28, "PC Address", "Address", COL_LEFT | COL_HEAD_LEFT);
  m_columns.SetColumn(2, 15, "Connections", "Conns", COL_RIGHT | COL_HEAD_RIGHT);
  m_columns.SetColumn(3, 27, "Last-Login", "Login", COL_RIGHT | COL_HEAD_RIGHT);
}

void USERPANE::SetRowsLive(int on) {
  USERLIST& list = UserList();
  std::vector<USERLIST::CHANGE> dropped;
  {
    std::lock_guard<std::mutex> hold(list.lock);
    list.live = on;
    dropped.swap(list.changes);
  }
  ReleaseChanges(dropped);
  if (on && m_order.empty()) Fill();
  LISTVIEW::SetRowsLive(on);
}

void USERPANE::Fill() {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  std::vector<APPUSER*> others, local;
  for (APPUSER* user : root->options.users.HeldUsers()) (user->IsLocalPC() ? local : others).push_back(user);
  // Names in byte order, a shorter name before a longer one with the same start.
  std::stable_sort(others.begin(), others.end(),
                   [](const APPUSER* a, const APPUSER* b) { return std::string(a->name) < std::string(b->name); });
  m_order = local;
  m_order.insert(m_order.end(), others.begin(), others.end());
}

void USERPANE::Forget(APPUSER* user) {
  auto it = std::find(m_order.begin(), m_order.end(), user);
  if (it == m_order.end()) return;
  (*it)->Release();
  m_order.erase(it);
}

void USERPANE::Poll() {
  SVRSYSTEM* root = ServerSystem;
  if (!root || !m_list) return;
  std::vector<USERLIST::CHANGE> changes;
  {
    USERLIST& list = UserList();
    std::lock_guard<std::mutex> hold(list.lock);
    changes.swap(list.changes);
  }
  for (const USERLIST::CHANGE& c : changes) {
    if (c.removed) {
      Forget(c.user);
    } else if (std::find(m_order.begin(), m_order.end(), c.user) == m_order.end()) {
      // A user added since the view was built comes at the end.
      c.user->AddRef();
      m_order.push_back(c.user);
    }
  }
  ReleaseChanges(changes);
  // The texts, copied under the user store's mutex (held only for the copy).
  std::vector<LISTENTRY> entries;
  {
    MSEMLOCK lock(root->options.users.Store()->Mutex());
    for (APPUSER* user : m_order) {
      char when[kTimeTextSize] = {};
      if (user->lastAccess.value) user->lastAccess.Format(when, 5, 0);
      LISTENTRY e;
      e.key = user;
      e.serial = 1;
      e.cells = {user->name, user->address, std::to_string(user->loggedIn), when};
      e.keepColour = 1;
      entries.push_back(std::move(e));
    }
  }
  m_list->Update(entries);
}

APPUSER* USERPANE::SelectedUser() const {
  const LISTPANE::ROW* row = m_list ? m_list->Selected() : nullptr;
  if (!row) return nullptr;
  for (APPUSER* user : m_order)
    if (user == row->key) return user;
  return nullptr;
}

void USERPANE::SelectUserRow(APPUSER* user) {
  if (m_list) m_list->SelectKey(user);
}

void USERPANE::FillRowMenu(KITMENU& menu) {
  menu.AppendItem(1451, ShellText(kStrEdit));
  menu.AppendItem(1453, ShellText(kStrDelete));
  menu.AppendSeparator();
  menu.AppendItem(1452, ShellText(kStrAdd));
  menu.AppendItem(1454, ShellText(kStrCopy));
  menu.AppendSeparator();
  menu.AppendItem(213, ShellText(kStrDialing));
}

void USERPANE::FillPaneMenu(KITMENU& menu) {
  menu.AppendItem(1452, ShellText(kStrAdd));
  menu.AppendSeparator();
  menu.AppendItem(213, ShellText(kStrDialing));
}

void USERPANE::EditUser(APPUSER* user, int isNew) {
  SVRSYSTEM* root = ServerSystem;
  if (!root || !m_owner || !user) return;
  if (m_owner->RunDialog(DLG_USER_PROPERTIES)) {
    user->definitionChanged = 1;
    if (root->options.users.diskStore) root->options.users.diskStore->Save(user);
    Poll();
    SelectUserRow(user);
  } else if (isNew) {
    // Cancelled: the new user leaves the store again.
    root->options.users.AddUser(user, 1, 0);
    Poll();
  }
}

void USERPANE::DeleteUser(APPUSER* user) {
  SVRSYSTEM* root = ServerSystem;
  if (!root || !user) return;
  char text[256];
  if (UserActive(user)) {
    std::snprintf(text, sizeof text, ShellText(kStrUserActive), user->name);
    ShellBox(ShellText(kStrCannotCaption), text, MB_OK | MB_ICONWARNING);
    return;
  }
  std::snprintf(text, sizeof text, ShellText(kStrReallyDelete), user->name);
  if (ShellBox(ShellText(kStrConfirmCaption), text, MB_YESNO | MB_ICONQUESTION, IDNO) != IDYES) return;
  // A copy without its servers is handed to the store: it removes the stored user of
  // that name, tells the services and the view.
  APPUSER* copy = new APPUSER(*user, user->name, 0);
  copy->AddRef();
  root->options.users.AddUser(copy, 1, 0);
  copy->Release();
  Poll();
}

int USERPANE::OnCommand(uint32_t id, LPARAM) {
  if (CommonCommand(id)) return 1;
  SVRSYSTEM* root = ServerSystem;
  switch (id) {
    case 1360:
    case 1451:
    case 1452:
    case 1453:
    case 1454:
      break;
    default:
      return 0;
  }
  if (!Gate(id) || !root) return 1;
  APPUSER* selected = SelectedUser();
  switch (id) {
    case 1360:
    case 1451:
      EditUser(selected, 0);
      return 1;
    case 1453:
      DeleteUser(selected);
      return 1;
    case 1452:
    case 1454: {
      // 1454 gives the new user the selected user's properties (not its servers).
      if (id == 1454 && !selected) return 1;
      DATASTORE* store = root->options.users.Store();
      APPUSER* user = id == 1454 ? new APPUSER(*selected, ShellText(kStrNewUser), 0)
                                 : new APPUSER(nullptr, ShellText(kStrNewUser), nullptr, 0, store);
      user->AddRef();
      if (root->options.users.AddUser(user, 0, 0)) {
        Poll();
        EditUser(user, 1);
      }
      user->Release();
      return 1;
    }
    default:
      return 1;
  }
}
