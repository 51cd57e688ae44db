// User accounts and the user store (disk store "USERS", files .USR/.USD), the INI
// user sections and the text import of user lists.
//
// The user store mutex (the DATASTORE's) guards every walk of the accounts.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <cstdint>
#include <vector>

#include "platform/dataobj.h"
#include "platform/idcontrol.h"
#include "platform/password.h"
#include "platform/timer.h"
#include "platform/timevalu.h"

class APPSERVERS;
class APPDEFINITION;
class DISKSTORE;
class FIELD;

class APPUSER : public DATAOBJECT {
  WD_CLASSINFO(APPUSER, "APPUSER", "AUSR")
 public:
  static constexpr int kAddressSize = 128;
  static constexpr int kNameSize = 64;
  static constexpr uint32_t kAllServices = 0xFFFFFFFFu;

  APPUSER(const char* address = nullptr, const char* name = nullptr,
          const char* password = nullptr, int temporary = 0, DATASTORE* store = nullptr);
  // A copy of a model user: address, password, flags, mask, mailbox and, with
  // copyServers, a copy of its servers record; counters and login state start at 0.
  APPUSER(const APPUSER& model, const char* name, int copyServers);
  // A user read back from the disk store, with its stored number.
  APPUSER(DATASTORE* store, const char* name, uint32_t presetNumber);
  ~APPUSER() override;

  // Added operations in slot order.
  virtual const char* LinkAddress();  // empty for a plain user
  virtual const char* Address() { return address; }
  virtual void RecordAccess(const char* target, const char* via);
  virtual void Normalize() {}
  virtual void SetLinkAddress(const char* text) { (void)text; }

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  // The transfer counters: added to by the threads of several connections at
  // once, read and cleared by others.
  void AddTransfer(int counter, uint32_t bytes) {
    std::atomic_ref<uint32_t>(transferCounters[counter]).fetch_add(bytes, std::memory_order_relaxed);
  }
  uint32_t Transfer(int counter) const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(transferCounters[counter])).load(std::memory_order_relaxed);
  }
  void ClearTransfer(int counter) {
    std::atomic_ref<uint32_t>(transferCounters[counter]).store(0, std::memory_order_relaxed);
  }

  void SetName(const char* newName);
  void SetMailbox(int hasMailboxArg, const char* mailboxNameArg, const char* mailboxPasswordArg,
                  int restrict, int internalOnly);
  void SetLastAccess(const TIMEVALUE* time);
  int FirstAccessToday(int clear);
  int IsLocalPC() const;

  APPSERVERS* servers = nullptr;  // owned, or null
  uint32_t transferCounters[5] = {};
  TIMEVALUE lastAccess;           // 0 = never
  int32_t firstAccessToday = 0;
  char address[kAddressSize] = "?";
  char name[kNameSize] = {};
  PASSWORD password;
  // Login state of the user login.
  int32_t loggedIn = 0;
  int32_t sessions = 0;
  int32_t deferredLogout = 0;
  int32_t automaticallyAdded = 0;
  int32_t isNew = 0;
  int32_t temporary = 0;  // a client entry made on the fly: released at its last logout
  int32_t dynamicAddress = 0;
  int32_t dynamicName = 0;
  int32_t patternMark = 0;  // the PCs of an address pattern ("a.b.c.*") share this account
  TIMER logoutTimer;  // deferred logout
  uint32_t accessMask = kAllServices;
  int32_t hasMailbox = -1;  // -1 not set, 0 no, 1 yes
  int32_t internalMailOnly = 0;
  int32_t restrictMailbox = 0;
  char mailboxName[kNameSize] = {};
  PASSWORD mailboxPassword;
  APPDEFINITION* currentDefinition = nullptr;
  APPUSER* linkedEntry = nullptr;
  std::string lastTarget;  // the last target logged for this user (under accessLock)
  // Several workers serving one PC record its accesses at once.
  std::mutex accessLock;
};

class USEROPTIONS : public OBJECTOWNER {
 public:
  static constexpr const char* kStoreName = "Authorized Users";
  static constexpr const char* kDefinitionExtension = ".USR";
  static constexpr const char* kDataExtension = ".USD";

  USEROPTIONS();
  ~USEROPTIONS();

  int Open(const char* directory);
  void Close(int discard);
  // Ownership: the store takes one reference of its own for each user it has; the
  // caller keeps and releases its own. Users of another data store are refused.
  int AddUser(APPUSER* user, int removeOnly, int quiet);
  void RemoveUser(APPUSER* user);
  APPUSER* FindUser(const char* name);
  // "?" never matches; "a.b.c.*" patterns are matched by the client admission.
  APPUSER* FindUserByAddress(const char* address);
  APPUSER* NewUser();
  // Writes synchronously, so a caller may rely on the users being on disk.
  int SaveUsers(int touchedSinceStart);
  void SetLocalUserName(const char* userName);

  // Each under the user store mutex: the first user the test accepts, or null.
  template <class TEST>
  APPUSER* FindFirst(TEST accept);
  // The users in store order, each with a reference the caller releases.
  std::vector<APPUSER*> HeldUsers();
  // The data store, made on first use.
  DATASTORE* Store();

  IDCONTROL ids;
  DATASTORE* users = nullptr;      // "Authorized Users"; its mutex is the user store mutex
  DISKSTORE* diskStore = nullptr;  // .USR/.USD; disk-full callback DiskFullCallback
  char localUserName[256] = {};
};

template <class TEST>
APPUSER* USEROPTIONS::FindFirst(TEST accept) {
  DATASTORE* store = Store();
  MSEMLOCK lock(store->Mutex());
  CITERATOR<ROW> walk;
  for (ROW* row = walk.First(&store->Rows()); row; row = walk.Next()) {
    APPUSER* user = dynamic_cast<APPUSER*>(row);
    if (user && accept(user)) {
      walk.End();
      return user;
    }
  }
  return nullptr;
}

// Refuses empty names and names with ',', TAB, CR, LF, '=', '[', ']', ';', edge
// blanks and the texts " to", " for", " accessed", " sent", " (ID=".
int IsValidUserName(const char* text);

// Counts of a user list import.
// Every line of a user list that is neither skipped (blank, comment) nor after
// the end mark is counted once: added, refused, or updated (it named a user
// already stored).
struct USERIMPORT {
  int32_t added = 0;
  int32_t refused = 0;
  int32_t updated = 0;
};
// 1 when read; the counts of the lines go to `counts` when given.
int ImportUserList(const char* fileName, int addUsers, USERIMPORT* counts = nullptr);

// Shell hook: called with removed 1 when a user leaves the store, 0 when added.
// Null until the main routine installs it; callers test for null.
using USERCHANGEFN = void (*)(APPUSER* user, int removed);
extern USERCHANGEFN UserChangeHook;

// INI user section names and keys.
inline constexpr const char* kSecAuthorizedUsers = "Authorized Users";
inline constexpr const char* kUserSectionPrefix = "USER ";
