/*
 * Keeps one table of client PCs that the services share, and decides which PC a new connection
 * belongs to and whether it may log in. OpenClientTable fills the table from the stored accounts
 * on its first call, and the matching last CloseClientTable empties it. In between, AdmitClient
 * turns a connection's address into an entry by address, by address pattern or by reverse name
 * lookup, then hands over to the base login. Account changes reach the same entries through
 * ClientUserChanged and RenameClients. The table's mutex guards the entries and is given up around
 * slow name lookups, so whatever was found before such a gap must be referenced or searched for
 * again.
 */
#include "gateways/tcpclien.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "comms/tcpiface.h"
#include "comms/tcpsockl.h"
#include "gateways/tcpapp.h"
#include "gateways/tcpconn.h"
#include "os/osroute.h"
#include "os/ossock.h"
#include "os/osthread.h"
#include "platform/pgmthrea.h"
#include "platform/strutil.h"
#include "platform/textspan.h"
#include "platform/timevalu.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/appsecur.h"
#include "server/appsvc.h"
#include "server/svrsys.h"

// Seconds a looked-up address stays valid when the caller of AdmitClient passes zero or less.
int32_t ClientAddressLifetimeSeconds = 1800;

namespace {

// Null while no service has the table open, so each search tests it first. g_openLock covers
// creation and the use count; the table's own mutex covers the entries.
CHAIN<TCPUSER>* g_table = nullptr;
// Opens not yet matched by a close: going from 0 to 1 builds the table, going back to 0 deletes
// it.
int32_t g_tableUsers = 0;
std::mutex g_openLock;
// Set by the first UserChanged of a pass that carries an account.
int32_t g_passDone = 0;
// Local addresses for which the gateway PC has been entered.
std::set<std::string> g_gatewayAddresses;
// Replaces the system resolver while set. No ownership is taken, so the object must outlive its
// use here.
CLIENTRESOLVER* g_resolver = nullptr;

// The system's name lookups, each on a worker of its own so that a lookup
// that hangs costs its caller no more than the time-out.
class SYSTEMRESOLVER : public CLIENTRESOLVER {
 public:
  // A dotted address comes back unchanged without starting a thread. An empty answer stands for a
  // failed lookup as well as for one that ran out of time.
  std::string AddressOf(const std::string& host) override {
    uint32_t address = 0;
    if (ParseIpAddress(host.c_str(), &address)) return host;
    return WithTimeout([host] {
      winsock::HOSTENT* entry = winsock::gethostbyname(host.c_str());
      if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) return std::string();
      uint32_t found = 0;
      std::memcpy(&found, entry->h_addr_list[0], 4);
      char text[TCPUSER::kIpAddressSize] = {};
      FormatIpAddress(found, TEXTSPAN(text, sizeof(text)));
      return std::string(text);
    });
  }
  std::string NameOf(const std::string& address) override {
    uint32_t number = 0;
    if (!ParseIpAddress(address.c_str(), &number)) return std::string();
    return WithTimeout([number] {
      winsock::HOSTENT* entry = winsock::gethostbyaddr(reinterpret_cast<const char*>(&number), 4, winsock::AF_INET);
      return entry && entry->h_name ? std::string(entry->h_name) : std::string();
    });
  }

 private:
  // Shared by the waiting caller and the worker through a shared_ptr. A caller that times out
  // drops its share and leaves, and the worker can still store its late answer in valid memory.
  struct LOOKUP {
    std::mutex lock;
    std::condition_variable done;
    int finished = 0;
    std::string answer;
  };

  template <class WORK>
  static std::string WithTimeout(WORK work) {
    // The socket library is started once, on the first lookup. The result is remembered, so after
    // a failed start later lookups return empty at once.
    static const int started = [] {
      winsock::WSADATA data{};
      return winsock::WSAStartup(0x0101, &data) == 0;
    }();
    if (!started) return std::string();
    auto state = std::make_shared<LOOKUP>();
    // State and work are captured by value because the detached thread may outlive this call. The
    // lookup itself runs before the lock is taken; otherwise the caller could not wake from its
    // timed wait until the lookup ended.
    std::thread([state, work] {
      std::string answer = work();
      std::lock_guard<std::mutex> hold(state->lock);
      state->answer = answer;
      state->finished = 1;
      state->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(state->lock);
    // The predicate covers a worker that finished before the wait began, and wake-ups without a
    // result.
    state->done.wait_for(hold, std::chrono::milliseconds(kClientLookupTimeoutMs),
                         [&] { return state->finished != 0; });
    return state->finished ? state->answer : std::string();
  }
};

// The value LOCKGAP compares with the mutex's owner: the thread record's id when there is one and
// it is not zero, otherwise the system's thread id.
uint32_t CurrentThreadKey() {
  PGMTHREAD* record = PGMTHREAD::Current();
  return record && record->ThreadId() ? record->ThreadId() : OsThreadId();
}

// Gives up every level of the mutex this thread holds for the scope, and takes
// them all again at its end.
class LOCKGAP {
 public:
  // When this thread is not the owner, m_levels stays 0 and the destructor takes nothing. The
  // depth is read before the loop because each release changes it. With depth 2 there are two
  // releases here and two reserves at the end; releasing just one level would keep other threads
  // out.
  explicit LOCKGAP(MSEMAPHORE& mutex) : m_mutex(mutex) {
    if (m_mutex.Owner() != CurrentThreadKey()) return;
    m_levels = m_mutex.Depth();
    for (int32_t level = 0; level < m_levels; ++level) m_mutex.Release();
  }
  ~LOCKGAP() {
    for (int32_t level = 0; level < m_levels; ++level) m_mutex.Reserve(-1);
  }
  // A copy would reserve the same levels a second time on destruction.
  LOCKGAP(const LOCKGAP&) = delete;
  LOCKGAP& operator=(const LOCKGAP&) = delete;

 private:
  MSEMAPHORE& m_mutex;
  int32_t m_levels = 0;
};

int IsDotted(const char* text) {
  uint32_t address = 0;
  return ParseIpAddress(text, &address);
}

// Leaves resolvedAtMs alone; a caller whose address came from a lookup has to set the time itself.
void SetIpText(TCPUSER* entry, const char* text) {
  CopyText(entry->ipAddress, text, sizeof(entry->ipAddress));
}

// Walks the table (its mutex held by the caller): the first entry the test accepts.
template <class TEST>
TCPUSER* FindEntry(TEST accept) {
  // Also serves to visit the whole table, with a test that does its work and returns false. The
  // test must not remove the entry it is given, because the node's next pointer is read
  // afterwards.
  if (!g_table) return nullptr;
  for (bSPOINTER* node = g_table->First(); node != EndNode(); node = node->next) {
    TCPUSER* entry = node->As<TCPUSER>();
    if (entry && accept(entry)) return entry;
  }
  return nullptr;
}

// Appends the entry with the table's reference.
void AppendEntry(TCPUSER* entry) {
  // The stored position lets TakeOut unlink the entry without a search. The caller keeps its own
  // reference and has to release it separately.
  entry->AddRef();
  entry->tablePosition = g_table->Append(entry);
}

// Takes the entry out of the table; the table's reference goes to the caller.
void TakeOut(TCPUSER* entry) {
  // An entry without a position is not in the table, so a second call does nothing.
  if (!g_table || !entry->tablePosition) return;
  bSPOINTER* node = entry->tablePosition;
  entry->tablePosition = nullptr;
  g_table->Remove(node);
}

// An entry that leaves the table (its account removed, or renamed to nothing).
// While the PC still uses it (open connections, or its last logout kept active
// until its time) it lives on outside the table and goes with that use: its
// logout ends when it was due and counts the user out.
void LetGo(TCPUSER* entry) {
  TakeOut(entry);
  entry->LinkAccount(nullptr);
  // In the first case the table's reference is deliberately not released, which keeps the entry
  // alive for its remaining use.
  if (entry->loggedIn > 0 || entry->deferredLogout)
    entry->temporary = 1;
  else
    entry->Release();
}

// Says whether a host name must be resolved now. Patterns, unknown addresses ("?") and dotted
// addresses have nothing to look up, and a pending entry is already claimed by another admission.
int NeedsLookup(const TCPUSER* entry, int64_t now, int32_t lifetimeSeconds) {
  if (entry->pattern || entry->lookupPending || entry->address[0] == '?' || IsDotted(entry->address))
    return 0;
  if (!entry->ipAddress[0] || entry->resolvedAtMs < 0) return 1;
  // With a lifetime of 1800 seconds, an address found at 10000 ms is due again at 1810000 ms. The
  // product is made in 64 bits so that a long lifetime does not overflow.
  return now - entry->resolvedAtMs >= int64_t(lifetimeSeconds) * 1000;
}

// Fills the IP address of every entry that has none yet or whose looked-up
// address has expired. The entries are claimed, then their host names looked
// up with the mutex given up, so other admissions go on meanwhile (passing over
// the claimed entries instead of waiting for them); afterwards only entries that
// still have the same user address take the answer.
void RefreshEntryAddresses(CLIENTRESOLVER* resolver, int32_t lifetimeSeconds) {
  std::vector<TCPUSER*> claimed;
  const int64_t now = resolver->NowMs();
  FindEntry([&](TCPUSER* entry) {
    if (!entry->pattern && entry->address[0] == '?' && entry->ipAddress[0] &&
        (entry->resolvedAtMs < 0 || now - entry->resolvedAtMs >= int64_t(lifetimeSeconds) * 1000)) {
      // The address a reverse lookup gave expires like a looked-up one: the
      // next admission from it asks again, so a PC that later gets the address
      // does not inherit this user's access.
      entry->ipAddress[0] = '\0';
      entry->resolvedAtMs = -1;
    } else if (!entry->pattern && !entry->ipAddress[0] && IsDotted(entry->address)) {
      // Parsed and formatted again so that the text has the formatter's spelling, since
      // FindClientByAddress compares strings and not numbers.
      uint32_t number = 0;
      ParseIpAddress(entry->address, &number);
      FormatIpAddress(number, TEXTSPAN(entry->ipAddress, sizeof(entry->ipAddress)));
    } else if (NeedsLookup(entry, now, lifetimeSeconds)) {
      entry->lookupPending = 1;
      entry->ipAddress[0] = '\0';  // an expired address admits nobody meanwhile
      // The entry may be taken out of the table while the mutex is given up; this reference keeps
      // the pointer valid until the answers are handed out.
      entry->AddRef();
      claimed.push_back(entry);
    }
    return false;
  });
  if (claimed.empty()) return;
  std::vector<std::string> names, answers;
  // The names are copied under the mutex because an account change during the gap can overwrite
  // entry->address.
  for (TCPUSER* entry : claimed) names.emplace_back(entry->address);
  {
    // The names are resolved one after another, so with the system resolver this admission can
    // wait up to one time-out for each claimed name.
    LOCKGAP gap(g_table->Mutex());
    for (const std::string& name : names) answers.push_back(resolver->AddressOf(name));
  }
  const int64_t after = resolver->NowMs();
  for (size_t i = 0; i < claimed.size(); ++i) {
    TCPUSER* entry = claimed[i];
    entry->lookupPending = 0;
    // A changed user address makes the answer belong to the old host, and an address filled in
    // meanwhile is newer than this one. Both cases drop the answer.
    if (names[i] == entry->address && !entry->ipAddress[0]) {
      SetIpText(entry, answers[i].c_str());
      // After a failed lookup the time stays -1, so the next admission tries again without waiting
      // for the lifetime. A good answer counts from the end of the lookups.
      entry->resolvedAtMs = answers[i].empty() ? -1 : after;
    }
    entry->Release();
  }
}

USEROPTIONS* UserStore() { return ServerSystem ? &ServerSystem->options.users : nullptr; }

// Both places are asked because a PC admitted from outside has an entry in the table but no stored
// account.
int NameTaken(const std::string& name) {
  if (FindClientByName(name.c_str())) return 1;
  USEROPTIONS* users = UserStore();
  return users && users->FindUser(name.c_str()) ? 1 : 0;
}

// The name of a PC a pattern admits: the pattern's name and the last part of
// the address; when another entry or account has that name already, the whole
// address, then a counter, so that two PCs never share (and replace) one account.
std::string PatternClientName(const TCPUSER* pattern, const std::string& client) {
  const size_t dot = client.rfind('.');
  const std::string tail = dot == std::string::npos ? client : client.substr(dot + 1);
  auto cut = [](std::string name) {
    if (name.size() > size_t(APPUSER::kNameSize - 1)) name.resize(APPUSER::kNameSize - 1);
    return name;
  };
  std::string name = cut(std::string(pattern->name) + tail);
  if (!NameTaken(name)) return name;
  const std::string whole = cut(std::string(pattern->name) + client);
  if (!NameTaken(whole)) return whole;
  for (int n = 2; n < 1000; ++n) {
    std::string suffix = "-" + std::to_string(n);
    // The base is shortened before the suffix goes on; cutting afterwards could remove the very
    // digits that tell two names apart.
    std::string numbered = cut(whole.substr(0, APPUSER::kNameSize - 1 - suffix.size()) + suffix);
    if (!NameTaken(numbered)) return numbered;
  }
  return std::string();
}

// A PC that matches an address pattern gets an entry (and, unless it came from
// outside, a stored account) of its own.
TCPUSER* AddByPattern(APPDEFINITION* definition, const std::string& client, int outside) {
  // The first match in table order wins. A user address of "*.*" is stored as "*." by
  // ApplyPatternRule, and that text is accepted here for any client, since as a prefix it would
  // match none.
  TCPUSER* pattern = FindEntry([&](TCPUSER* entry) {
    return entry->pattern && (entry->MatchesPattern(client.c_str()) ||
                              std::strcmp(entry->address, "*.") == 0);
  });
  if (!pattern) return nullptr;
  const std::string name = PatternClientName(pattern, client);
  if (name.empty()) return nullptr;
  APPUSER* model = pattern->account ? pattern->account : pattern;
  TCPUSER* entry = new TCPUSER(*model);
  entry->AddRef();
  entry->SetName(name.c_str());
  // This must come before SetIpText because it clears the IP address. It also replaces the
  // pattern's address taken from the model, so the new entry is no pattern itself.
  entry->SetUserAddress(client.c_str());
  SetIpText(entry, client.c_str());
  entry->automaticallyAdded = 1;
  entry->modifiedMark = 1;
  USEROPTIONS* users = UserStore();
  // A PC from outside gets a temporary entry and leaves nothing in the user store.
  if (outside) {
    entry->temporary = 1;
  } else if (users && pattern->account) {
    APPUSER* account = new APPUSER(*pattern->account, name.c_str(), 1);
    account->AddRef();
    CopyText(account->address, client.c_str(), sizeof(account->address));
    account->automaticallyAdded = 1;
    // The entry is not in the table yet, so a refused account needs no more than the two releases.
    if (!users->AddUser(account, 0, 1)) {
      account->Release();
      entry->Release();
      return nullptr;
    }
    // The link holds a reference of its own, which is why the local one is given back next.
    entry->LinkAccount(account);
    account->Release();
  }
  entry->owner = definition;
  AppendEntry(entry);
  entry->Release();  // the table holds it now
  // The pointer carries no reference for the caller; it is good while the table's mutex is held,
  // or until the caller adds one.
  return entry;
}

// The gateway PC itself, once for each of its addresses.
void AddGatewayPc(APPDEFINITION* definition, const CLIENTSIDE& side) {
  const std::string& own = side.localAddress;
  // The insert succeeds once per address, so later admissions through the same local address stop
  // here without walking the table. CloseClientTable clears the set, and a rebuilt table gets its
  // gateway entry again.
  if (own.empty() || !g_gatewayAddresses.insert(own).second) return;
  USEROPTIONS* users = UserStore();
  // The user store's local user name goes first; the host name of the connection's local side
  // stands in when that is empty.
  std::string name = users && users->localUserName[0] ? users->localUserName : side.localHostName;
  if (FindEntry([&](TCPUSER* entry) {
        return own == entry->address || (own == entry->ipAddress && name == entry->name);
      }))
    return;
  TCPUSER* entry = new TCPUSER(own.c_str(), name.c_str(), 0);
  entry->AddRef();
  SetIpText(entry, own.c_str());
  entry->automaticallyAdded = 1;
  entry->modifiedMark = 1;
  entry->owner = definition;
  AppendEntry(entry);
  entry->Release();
  if (definition) definition->clientListChanged = 1;
}

}  // namespace

// ---------------------------------------------------------------- TCPUSER

TCPUSER::TCPUSER(const char* addressArg, const char* nameArg, int temporaryArg)
    : APPUSER(addressArg, nameArg, nullptr, temporaryArg) {
  ApplyPatternRule();
}

TCPUSER::TCPUSER(const APPUSER& model, int clearOwner) : APPUSER(model, model.name, 1) {
  // The owner is carried over when the model is itself a TCPUSER and the caller did not ask for it
  // to be cleared; a plain account has none to give.
  if (const auto* other = dynamic_cast<const TCPUSER*>(&model); other && !clearOwner)
    owner = other->owner;
  ApplyPatternRule();
}

TCPUSER::~TCPUSER() {
  if (tablePosition && owner && g_table && !g_table->IsClearing()) {
    MSEMLOCK hold(g_table->Mutex());
    TakeOut(this);
  }
  LinkAccount(nullptr);
}

void TCPUSER::Normalize() {
  if (address[0] == '?') ipAddress[0] = '\0';
}

void TCPUSER::SetLinkAddress(const char* text) {
  CopyText(linkAddress, text ? text : "", sizeof(linkAddress));
}

void TCPUSER::SetUserAddress(const char* text) {
  // A missing address becomes "?", the mark by which FindClientByHostName recognises an entry that
  // may be bound by its name. The old IP address is dropped too, so the PC that had it is no
  // longer matched.
  CopyText(address, text && *text ? text : "?", sizeof(address));
  ipAddress[0] = '\0';
  resolvedAtMs = -1;
  ApplyPatternRule();
}

void TCPUSER::ApplyPatternRule() {
  const size_t length = std::strlen(address);
  if (length >= 3 && address[length - 2] == '.' && address[length - 1] == '*') {
    address[length - 1] = '\0';
    patternLength = int32_t(length - 1);
    pattern = 1;
  } else {
    patternLength = 0;
    pattern = 0;
  }
}

// The new account is referenced before the old one is released, and the old one goes last, when no
// field points to it any more. Passing null just unlinks.
void TCPUSER::LinkAccount(APPUSER* newAccount) {
  if (newAccount == account) return;
  if (newAccount) newAccount->AddRef();
  APPUSER* old = account;
  account = newAccount;
  linkedEntry = newAccount;
  if (old) old->Release();
}

int TCPUSER::MatchesPattern(const char* clientAddress) const {
  return pattern && patternLength > 0 &&
         std::strncmp(address, clientAddress, size_t(patternLength)) == 0;
}

// ---------------------------------------------------------------- resolver

int CLIENTRESOLVER::Describe(COMMLINK* link, CLIENTSIDE* side) {
  // Other kinds of link give 0 and leave the side as it was, so the caller sees empty addresses.
  auto* socket = dynamic_cast<TCPSOCKLINK*>(link);
  if (!socket || !side) return 0;
  char text[256] = {};
  if (socket->GetPeerAddressText(TEXTSPAN(text, 16))) side->peerAddress = text;
  text[0] = '\0';
  if (socket->GetLocalAddressText(TEXTSPAN(text, 16))) side->localAddress = text;
  text[0] = '\0';
  if (socket->GetLocalHostName(text, sizeof(text), 0) && text[0]) side->localHostName = text;
  side->line = FindLinkInterface(socket->tcpControl, socket, 1);
  // A connection counts as coming from outside when the interface found for its socket has a line
  // of its own.
  side->outside = side->line && side->line->ownLine ? 1 : 0;
  return 1;
}

int64_t CLIENTRESOLVER::NowMs() { return ProcessClockMs(); }

CLIENTRESOLVER* ClientResolver() {
  static SYSTEMRESOLVER system;
  return g_resolver ? g_resolver : &system;
}

// Null brings the system resolver back.
void SetClientResolver(CLIENTRESOLVER* resolver) { g_resolver = resolver; }

// ---------------------------------------------------------------- the table

CHAIN<TCPUSER>* ClientTable() { return g_table; }

// Each call needs one CloseClientTable. With two services the second open just raises the count to
// 2, and the table survives the first close.
CHAIN<TCPUSER>* OpenClientTable() {
  std::lock_guard<std::mutex> hold(g_openLock);
  if (g_tableUsers++ > 0) return g_table;
  g_table = new CHAIN<TCPUSER>(1, 0);
  g_table->AddRef();
  if (USEROPTIONS* users = UserStore()) {
    for (APPUSER* account : users->HeldUsers()) {
      // Built with the owner cleared: entries made from stored accounts belong to no particular
      // service.
      TCPUSER* entry = new TCPUSER(*account, 1);
      entry->AddRef();
      entry->LinkAccount(account);
      if (entry->pattern) account->patternMark = 1;
      {
        MSEMLOCK lock(g_table->Mutex());
        AppendEntry(entry);
      }
      entry->Release();
      // HeldUsers hands out its accounts with a reference each; the entry's link has taken its own
      // by now.
      account->Release();
    }
  }
  UsersDumpRoutine = &WriteClientTable;
  return g_table;
}

void CloseClientTable() {
  std::lock_guard<std::mutex> hold(g_openLock);
  if (g_tableUsers <= 0 || --g_tableUsers > 0) return;
  CHAIN<TCPUSER>* table = g_table;
  {
    MSEMLOCK lock(table->Mutex());
    // Gives back the table's reference for each entry. One that a connection still refers to lives
    // on without a table position.
    while (TCPUSER* entry = table->FirstObject()) {
      TakeOut(entry);
      entry->Release();
    }
  }
  // Cleared before the release so that searches from now on find no table instead of a deleted
  // one.
  g_table = nullptr;
  table->Release();
  g_gatewayAddresses.clear();
  // The dump routine is reset when it is still this one; a routine installed by somebody else
  // stays.
  if (UsersDumpRoutine == &WriteClientTable) UsersDumpRoutine = nullptr;
}

// The result has no reference added. A caller that uses it after the call must hold the table's
// mutex around both, as AdmitClient does. Entries without an IP address are passed over, so an
// empty client address matches nothing.
TCPUSER* FindClientByAddress(const char* address) {
  if (!g_table || !address) return nullptr;
  MSEMLOCK lock(g_table->Mutex());
  return FindEntry([&](TCPUSER* entry) {
    return !entry->pattern && entry->ipAddress[0] && std::strcmp(entry->ipAddress, address) == 0;
  });
}

// Not a pure search: the entry found is bound to the address. The time is stored so that
// RefreshEntryAddresses can undo the binding when its lifetime is over. Names are compared without
// regard to case here, unlike in FindClientByName.
TCPUSER* FindClientByHostName(const char* address, const char* hostName) {
  if (!g_table || !address || !hostName || !*hostName) return nullptr;
  MSEMLOCK lock(g_table->Mutex());
  TCPUSER* entry = FindEntry([&](TCPUSER* candidate) {
    return !candidate->pattern && candidate->address[0] == '?' &&
           strcasecmp(candidate->name, hostName) == 0;
  });
  if (entry) {
    SetIpText(entry, address);
    entry->resolvedAtMs = ClientResolver()->NowMs();
  }
  return entry;
}

TCPUSER* FindClientByName(const char* name) {
  if (!g_table || !name) return nullptr;
  MSEMLOCK lock(g_table->Mutex());
  return FindEntry([&](TCPUSER* entry) { return std::strcmp(entry->name, name) == 0; });
}

// ---------------------------------------------------------------- admission

int IsGatewayPcAddress(uint32_t address) {
  // Copying the bytes in memory order gives network order on any machine, the form the address
  // argument has.
  static const uint8_t kLoopbackBytes[4] = {127, 0, 0, 1};
  uint32_t loopback;
  std::memcpy(&loopback, kLoopbackBytes, 4);
  return address == loopback || (address != 0 && OsIsOwnAddress(address)) ? 1 : 0;
}

// The side is reset first, so an unreadable address leaves it empty and not outside. The gateway's
// own address is entered as the local address, which lets AddGatewayPc make its entry. Of the
// rest, 127.x.x.x and local network addresses count as inside.
void DescribeDatagramPeer(const char* peerAddress, CLIENTSIDE* side) {
  if (!side) return;
  *side = CLIENTSIDE();
  uint32_t address = 0;
  if (!peerAddress || !ParseIpAddress(peerAddress, &address)) return;
  side->peerAddress = peerAddress;
  uint8_t first;
  std::memcpy(&first, &address, 1);  // network order: the first octet comes first
  if (IsGatewayPcAddress(address)) side->localAddress = peerAddress;
  else side->outside = first != 127 && !IsLocalIpAddress(address);
}

int32_t AdmitClient(APPDEFINITION* definition, APPCONNECTION* connection, int login,
                    int32_t addressLifetimeSeconds) {
  if (!definition || !connection) return LOGIN_NO_USER;
  // The qualified name calls the base directly. A virtual call would come back through
  // TCPDEFINITION::UserLogin into this function without end.
  if (!login) return definition->APPDEFINITION::UserLogin(connection, login);
  // A datagram peer has no link of its own: its address is its client name.
  const int datagramPeer =
      !connection->link && connection->protocol == kProtocolUdp && connection->clientName[0];
  if (!g_table || (!connection->link && connection->protocol != kProtocolByNumber && !datagramPeer))
    return LOGIN_NO_USER;
  CLIENTRESOLVER* resolver = ClientResolver();
  // Held through the base login at the end, apart from the gaps for lookups, so the entry chosen
  // below cannot be removed by another thread in between.
  MSEMLOCK lock(g_table->Mutex());

  CLIENTSIDE side;
  if (datagramPeer) DescribeDatagramPeer(connection->clientName, &side);
  else resolver->Describe(connection->link, &side);
  // A name the connection already has is kept; the searches below work on this text, not on the
  // peer address.
  if (!connection->clientName[0] && !side.peerAddress.empty())
    CopyText(connection->clientName, side.peerAddress.c_str(), sizeof(connection->clientName));
  const std::string client = connection->clientName;
  if (side.outside) {
    if (auto* tcp = dynamic_cast<TCPCONNECTION*>(connection)) tcp->arrivedFromOutside = 1;
  }
  AddGatewayPc(definition, side);

  // Comes before the search so that expired addresses admit nobody and newly resolved ones can
  // already match.
  RefreshEntryAddresses(resolver, addressLifetimeSeconds > 0 ? addressLifetimeSeconds
                                                            : ClientAddressLifetimeSeconds);
  TCPUSER* entry = FindClientByAddress(client.c_str());
  if (!entry) entry = AddByPattern(definition, client, side.outside);
  const SVRCFG* settings = ServerSystem ? &ServerSystem->configuration : nullptr;
  if (!entry && settings && settings->dynamicUserNameLookup) {
    std::string hostName;
    {
      // The reverse lookup may take until its time-out, so other admissions must be able to go on.
      LOCKGAP gap(g_table->Mutex());
      hostName = resolver->NameOf(client);
    }
    // Another admission may have entered the PC meanwhile.
    entry = FindClientByAddress(client.c_str());
    if (!entry) entry = FindClientByHostName(client.c_str(), hostName.c_str());
  }

  APPUSER* previous = connection->user;
  // The new entry is referenced before the previous user is released, because both can be the same
  // object.
  if (entry) entry->AddRef();
  connection->user = entry;
  if (previous) previous->Release();
  // With user security switched off a PC without an entry is still passed on, with a null user.
  // Without a server system there are no settings, and an unknown PC is blocked.
  if (entry || (settings && !settings->userSecurity))
    return definition->APPDEFINITION::UserLogin(connection, login);
  return LOGIN_BLOCKED;
}

// The test runs on a connection already logged in, so it can look at the user that the login
// found. Returns 1 when the login stands, 0 when it failed or was taken back.
int LogInUnlessRefused(TCPCONNECTION* connection,
                       const std::function<int(const TCPCONNECTION*)>& refuses) {
  if (!connection) return 0;
  // No other login comes between the login and its taking back.
  MSEMAPHORE* lock = connection->definition ? connection->definition->userTableLock : nullptr;
  if (lock) lock->Reserve(-1);
  SVRAPPMANAGER* manager = ServerSystem ? &ServerSystem->manager : nullptr;
  // Remembered because the trial login may raise the peak number of users.
  const int32_t highestBefore =
      manager ? std::atomic_ref<int32_t>(manager->highestUsers).load() : 0;
  connection->Login(connection->clientName, nullptr, nullptr);
  int admitted = connection->loginState == LOGIN_OK ? 1 : 0;
  if (admitted && refuses(connection)) {
    // The login just counted is taken back at once and never kept active, so
    // the PC counts nowhere while its connection lasts.
    connection->undoLogin = 1;
    connection->Login(nullptr, nullptr, nullptr);
    connection->undoLogin = 0;
    // Set after the logout, so that the connection ends up marked as refused and not merely as
    // logged out.
    connection->loginState = LOGIN_BLOCKED;
    if (manager) {
      std::atomic_ref<int32_t> highest(manager->highestUsers);
      const int32_t active = std::atomic_ref<int32_t>(manager->activeUsers).load();
      // With a peak of 5 and 5 users active, the trial login makes it 6; taking it back stores
      // max(5, 5) = 5. A larger active count is not lowered.
      highest.store(std::max(highestBefore, active));
    }
    admitted = 0;
  }
  if (lock) lock->Release();
  return admitted;
}

// ---------------------------------------------------------------- changes

void ClientUserChanged(APPUSER* account, const char* newName, int removed) {
  // A call without an account starts a new pass. Within a pass the first call with an account does
  // the work and the others return, since the services share one table and would repeat the same
  // change.
  if (!account) {
    g_passDone = 0;
    return;
  }
  if (g_passDone || !g_table) return;
  g_passDone = 1;
  MSEMLOCK lock(g_table->Mutex());
  // Searched by the account's present name; the new name is given to the entry further down.
  TCPUSER* entry = FindEntry([&](TCPUSER* e) { return std::strcmp(e->name, account->name) == 0; });
  if (removed) {
    if (entry) LetGo(entry);
    return;
  }
  if (entry) {
    entry->SetUserAddress(account->address);
    entry->accessMask = account->accessMask;
    if (account->servers) {
      APPSERVERS* copy = new APPSERVERS(*account->servers);
      copy->AddRef();
      if (entry->servers) entry->servers->Release();
      entry->servers = copy;
    }
  } else {
    entry = new TCPUSER(*account, 1);
    entry->AddRef();
    AppendEntry(entry);
    // The table's reference keeps the entry valid for the lines below while the mutex is held.
    entry->Release();
  }
  if (newName && *newName) entry->SetName(newName);
  entry->LinkAccount(account);
  entry->modifiedMark = 1;
  if (entry->pattern) account->patternMark = 1;
}

void RenameClients(const char* oldName, const char* newName) {
  if (!g_table || !oldName) return;
  MSEMLOCK lock(g_table->Mutex());
  // Entries renamed to nothing are collected first and let go after the walk, because removing a
  // node during it would break the step to the next one.
  std::vector<TCPUSER*> dropped;
  FindEntry([&](TCPUSER* entry) {
    if (std::strcmp(entry->name, oldName) != 0) return false;
    if (newName && *newName)
      entry->SetName(newName);
    else
      dropped.push_back(entry);
    return false;
  });
  for (TCPUSER* entry : dropped) LetGo(entry);
}

// ---------------------------------------------------------------- USERS.LOG

int WriteClientTable(const char* fileName, int append) {
  if (!fileName || !*fileName) return 0;
  std::FILE* file = std::fopen(ConfigFilePath(fileName).c_str(), append ? "a" : "w");
  if (!file) return 0;
  int result = std::fputs(
                   "User-Name        User-Address     IP-Address       Connections  Sent      "
                   "Received Accepted  Returned Status...\n\n",
                   file) >= 0;
  if (result && g_table) {
    MSEMLOCK lock(g_table->Mutex());
    // Returning false goes on to the next entry; returning true after a failed write ends the
    // walk.
    FindEntry([&](TCPUSER* entry) {
      char status[129] = {};
      std::snprintf(status, sizeof(status), "%s%s%s", entry->automaticallyAdded ? " AutoAdded" : "",
                    entry->idle ? " Idle" : "", entry->temporary ? " Temporary" : "");
      auto count = [](uint32_t value) { return static_cast<long>(value); };
      if (std::fprintf(file, "%-17s%-17s%-15s  %-8li     %-8li  %-8li %-8li  %-8li %s\n",
                       entry->name, entry->address, entry->ipAddress, long(entry->loggedIn),
                       count(entry->Transfer(UC_SENT)), count(entry->Transfer(UC_RECEIVED)),
                       count(entry->Transfer(UC_ACCEPTED)), count(entry->Transfer(UC_RETURNED)),
                       status) < 0) {
        result = 0;
        return true;
      }
      return false;
    });
  }
  if (result && std::fputs("\n", file) < 0) result = 0;
  // Buffered text may reach the disk as late as the close, so a failure here counts as a failed
  // dump.
  if (std::fclose(file) != 0) result = 0;
  return result;
}

// ---------------------------------------------------------------- the TCP services

void BuildClientTable(TCPDEFINITION*) { OpenClientTable(); }

void ReleaseClientTable() { CloseClientTable(); }

int32_t TCPDEFINITION::UserLogin(APPCONNECTION* connection, int login) {
  // Addresses found for host names are kept as long as the service keeps its DNS answers.
  TCPAPPCFG* settings = Settings();
  // Without settings, or with a DNS cache timeout of 0, AdmitClient falls back to
  // ClientAddressLifetimeSeconds.
  return AdmitClient(this, connection, login, settings ? settings->dnsCacheTimeout : 0);
}

void TCPDEFINITION::RenameUser(const char* oldName, const char* newName) {
  RenameClients(oldName, newName);
}

void TCPDEFINITION::UserChanged(APPUSER* user, const char* text, int removed) {
  ClientUserChanged(user, text, removed);
}
