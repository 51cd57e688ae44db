// Client admission: which PC gets which entry of the client table (exact
// addresses, host names, "?" entries by reverse lookup, "a.b.c.*" patterns,
// the gateway PC, blocked and unknown PCs), lookups that never hold the table
// for other admissions, addresses that expire, keeping the table in line with
// the user store, USERS.LOG, and PCs on 127.0.0.2, 127.0.0.3 ... connecting to
// a TCP service over real sockets.
#include "gateways/tcpclien.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "comms/tcpctl.h"
#include "comms/tcpsockl.h"
#include "gateways/ftpappl.h"
#include "gateways/tcpapp.h"
#include "gateways/tcpconn.h"
#include "gateways/telappl.h"
#include "gateways/telframe.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/appmgr.h"
#include "server/svrsys.h"
#include "support/configdir.h"
#include "support/sockwait.h"

// After the sockets stand-in, whose names these system headers would otherwise hide.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Name lookups from tables; a lookup of `gateName` waits until the gate opens.
class TABLERESOLVER : public CLIENTRESOLVER {
 public:
  std::string AddressOf(const std::string& host) override {
    std::unique_lock<std::mutex> hold(lock);
    ++forwardLookups[host];
    if (host == gateName) {
      inGate = 1;
      changed.notify_all();
      changed.wait_for(hold, std::chrono::seconds(30), [&] { return gateOpen != 0; });
    }
    auto found = forward.find(host);
    return found == forward.end() ? std::string() : found->second;
  }
  std::string NameOf(const std::string& address) override {
    std::lock_guard<std::mutex> hold(lock);
    ++reverseLookups;
    auto found = reverse.find(address);
    return found == reverse.end() ? std::string() : found->second;
  }
  int Describe(COMMLINK* link, CLIENTSIDE* side) override {
    if (useLink) {
      const int described = CLIENTRESOLVER::Describe(link, side);
      // These PCs reached the gateway over one of its outside lines.
      if (outsidePeers.count(side->peerAddress)) side->outside = 1;
      return described;
    }
    side->localAddress = localAddress;
    side->localHostName = "gateway-host";
    side->outside = outside;
    return 1;
  }
  int64_t NowMs() override { return nowMs; }

  // Waits (bounded) until a lookup stands at the gate.
  bool WaitInGate() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return inGate != 0; });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> hold(lock);
    gateOpen = 1;
    changed.notify_all();
  }

  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::string> forward, reverse;
  std::map<std::string, int> forwardLookups;
  int reverseLookups = 0;
  std::string gateName;
  int inGate = 0;
  int gateOpen = 0;
  std::string localAddress = "127.0.0.1";
  int outside = 0;
  int useLink = 0;  // the side from the connection's real link
  std::set<std::string> outsidePeers;
  int64_t nowMs = 1000;
};

// A TCP service as far as admission goes (no type: it is never started).
class ADMITDEFINITION : public TCPDEFINITION {
 public:
  ADMITDEFINITION() : TCPDEFINITION(nullptr, 0) {}
};

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    previousRoot = ServerSystem;
    ServerSystem = new SVRSYSTEM;
    ServerSystem->AddRef();
    ServerSystem->serversStarted = 1;
    CopyText(Users().localUserName, "Local User", sizeof(Users().localUserName));
    SetClientResolver(&resolver);
    resolver.forward["bobpc"] = "127.0.0.3";
    resolver.reverse["127.0.0.5"] = "CAROL";
    Account("alice", "127.0.0.2");
    Account("bob", "bobpc");
    Account("lab", "127.0.1.*");
    Account("carol", "?");
    Account("mallory", "127.0.0.6", 0);
  }
  void TearDown() override {
    for (APPCONNECTION* connection : connections) connection->Release();
    connections.clear();
    ServerSystem->manager.definitions.Clear(0);
    if (definition) definition->Release();
    SetClientResolver(nullptr);
    ServerSystem->Release();
    ServerSystem = previousRoot;
  }

  USEROPTIONS& Users() { return ServerSystem->options.users; }
  void Account(const char* name, const char* address, uint32_t mask = APPUSER::kAllServices,
               int quiet = 1) {
    APPUSER* user = new APPUSER(address, name, nullptr, 0, Users().Store());
    user->AddRef();
    user->accessMask = mask;
    Users().AddUser(user, 0, quiet);
    user->Release();
  }
  // The service, made once the accounts are in place (it copies them in).
  ADMITDEFINITION* Service() {
    if (!definition) {
      definition = new ADMITDEFINITION;
      definition->AddRef();
      ServerSystem->manager.definitions.Append(definition);  // told of account changes
    }
    return definition;
  }
  // A client connection from the address, as the services log clients in.
  APPCONNECTION* Client(const char* address) {
    auto* connection = new TCPCONNECTION(nullptr, "client", address, "2323");
    connection->AddRef();
    connection->definition = Service();
    connection->protocol = kProtocolByNumber;
    CopyText(connection->clientName, address, sizeof(connection->clientName));
    connections.push_back(connection);
    return connection;
  }
  // The login state and the name of the entry the client got ("" for none).
  std::pair<int32_t, std::string> Admit(const char* address) {
    APPCONNECTION* connection = Client(address);
    int32_t state = connection->Login(address, nullptr, nullptr);
    return {state, connection->user ? connection->user->name : ""};
  }

  TABLERESOLVER resolver;
  ADMITDEFINITION* definition = nullptr;
  std::vector<APPCONNECTION*> connections;
  SVRSYSTEM* previousRoot = nullptr;
};

}  // namespace

TEST(ClientEntries, AddressesEndingInDotStarArePatterns) {
  struct CASE {
    const char* address;
    int pattern;
    int32_t length;
    const char* kept;
  } cases[] = {
      {"192.168.1.*", 1, 10, "192.168.1."}, {"*.*", 1, 2, "*."},  {"1.*", 1, 2, "1."},
      {".*", 0, 0, ".*"},                   {"192.168.1.7", 0, 0, "192.168.1.7"},
      {"pc*", 0, 0, "pc*"},                 {"?", 0, 0, "?"},     {"", 0, 0, "?"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.address);
    auto* entry = new TCPUSER(c.address, "pc", 0);
    entry->AddRef();
    EXPECT_EQ(entry->pattern, c.pattern);
    EXPECT_EQ(entry->patternLength, c.length);
    EXPECT_STREQ(entry->address, c.kept);
    entry->Release();
  }
}

TEST_F(Admission, EachPcGetsItsEntryOrIsRefused) {
  struct CASE {
    const char* client;
    int dynamicLookup;
    int userSecurity;
    int32_t state;
    const char* entry;
  } cases[] = {
      {"127.0.0.2", 0, 1, LOGIN_OK, "alice"},        // exact address
      {"127.0.0.3", 0, 1, LOGIN_OK, "bob"},          // host-name entry, looked up
      {"127.0.1.7", 0, 1, LOGIN_OK, "lab7"},         // pattern: a new entry of its own
      {"127.0.1.7", 0, 1, LOGIN_OK, "lab7"},         // ... found by address next time
      {"127.0.0.5", 0, 1, LOGIN_BLOCKED, ""},        // "?" entry without reverse lookups
      {"127.0.0.5", 1, 1, LOGIN_OK, "carol"},        // ... and with them
      {"127.0.0.6", 0, 1, LOGIN_BLOCKED, ""},        // an entry admitted to nothing
      {"127.0.0.9", 0, 1, LOGIN_BLOCKED, ""},        // unknown
      {"127.0.0.9", 1, 1, LOGIN_BLOCKED, ""},        // unknown to the reverse lookup too
      {"127.0.0.9", 0, 0, LOGIN_OK, ""},             // "User Security" off
      {"127.0.0.1", 0, 1, LOGIN_OK, "Local User"},   // the gateway PC itself
      {"127.0.10.1", 0, 1, LOGIN_BLOCKED, ""},       // outside the pattern
  };
  Service();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.client + std::string(c.dynamicLookup ? " dynamic" : "") +
                 (c.userSecurity ? "" : " open"));
    ServerSystem->configuration.dynamicUserNameLookup = c.dynamicLookup;
    ServerSystem->configuration.userSecurity = c.userSecurity;
    auto [state, name] = Admit(c.client);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(name, c.entry);
  }
  // The pattern's PC has a stored account of its own at its address.
  APPUSER* stored = Users().FindUser("lab7");
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored->address, "127.0.1.7");
  EXPECT_EQ(stored->automaticallyAdded, 1);
  TCPUSER* entry = FindClientByName("lab7");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->ipAddress, "127.0.1.7");
  EXPECT_EQ(entry->account, stored);
  EXPECT_EQ(entry->temporary, 0);
  // The "?" entry remembers the address the reverse lookup gave it.
  EXPECT_STREQ(FindClientByName("carol")->ipAddress, "127.0.0.5");
  // The gateway PC was entered once, and the definition told of it.
  EXPECT_EQ(definition->clientListChanged, 1);
  EXPECT_EQ(resolver.forwardLookups["bobpc"], 1);
}

TEST_F(Admission, PcsFromOutsideGetTemporaryEntriesAndNoAccount) {
  resolver.outside = 1;
  auto [state, name] = Admit("127.0.1.8");
  EXPECT_EQ(state, LOGIN_OK);
  EXPECT_EQ(name, "lab8");
  auto* external = dynamic_cast<TCPCONNECTION*>(connections.back());
  ASSERT_NE(external, nullptr);
  EXPECT_EQ(external->arrivedFromOutside, 1);
  EXPECT_EQ(Users().FindUser("lab8"), nullptr);
  EXPECT_EQ(FindClientByName("lab8")->temporary, 1);
  // Its last connection ends: the entry goes with it.
  connections.back()->Release();
  connections.pop_back();
  EXPECT_EQ(FindClientByName("lab8"), nullptr);
}

TEST_F(Admission, TwoPcsWithTheSameLastNumberNeverShareAnAccount) {
  Account("any", "*.*");
  EXPECT_EQ(Admit("127.0.2.7").second, "any7");
  EXPECT_EQ(Admit("127.0.3.7").second, "any127.0.3.7");
  EXPECT_EQ(Admit("127.0.4.7").second, "any127.0.4.7");
  // A name already taken by an unrelated account is not replaced either.
  Account("lab9", "127.0.0.99");
  EXPECT_EQ(Admit("127.0.1.9").second, "lab127.0.1.9");
  for (const char* name : {"any7", "any127.0.3.7", "any127.0.4.7", "lab9", "lab127.0.1.9"})
    EXPECT_NE(Users().FindUser(name), nullptr) << name;
  EXPECT_STREQ(Users().FindUser("any7")->address, "127.0.2.7");
  EXPECT_STREQ(Users().FindUser("lab9")->address, "127.0.0.99");
}

TEST_F(Admission, ASlowLookupDoesNotHoldUpOtherAdmissions) {
  Service();
  EXPECT_EQ(Admit("127.0.0.3").second, "bob");
  Account("slow", "slowpc", APPUSER::kAllServices, 0);
  resolver.forward["slowpc"] = "127.0.0.20";
  resolver.gateName = "slowpc";
  APPCONNECTION* waiting = Client("127.0.0.20");
  int32_t waitingState = -1;
  std::thread first([&] { waitingState = waiting->Login("127.0.0.20", nullptr, nullptr); });
  ASSERT_TRUE(resolver.WaitInGate());
  // While that lookup runs, other PCs are admitted (and unknown ones refused)
  // without waiting for it.
  EXPECT_EQ(Admit("127.0.0.2"), std::make_pair(int32_t(LOGIN_OK), std::string("alice")));
  EXPECT_EQ(Admit("127.0.0.3"), std::make_pair(int32_t(LOGIN_OK), std::string("bob")));
  EXPECT_EQ(Admit("127.0.0.20").first, LOGIN_BLOCKED);
  resolver.OpenGate();
  first.join();
  EXPECT_EQ(waitingState, LOGIN_OK);
  EXPECT_STREQ(waiting->user->name, "slow");
  EXPECT_EQ(resolver.forwardLookups["slowpc"], 1);
}

TEST_F(Admission, AnAddressFoundForAHostNameExpires) {
  EXPECT_EQ(Admit("127.0.0.3").second, "bob");
  // The PC moves; until the address expires the old one stands.
  resolver.forward["bobpc"] = "127.0.0.4";
  resolver.nowMs += (int64_t(ClientAddressLifetimeSeconds) - 1) * 1000;
  EXPECT_EQ(Admit("127.0.0.3").second, "bob");
  resolver.nowMs += 2000;
  // Then the PC that got the old address is no longer taken for it.
  EXPECT_EQ(Admit("127.0.0.3").first, LOGIN_BLOCKED);
  EXPECT_EQ(Admit("127.0.0.4").second, "bob");
  EXPECT_EQ(resolver.forwardLookups["bobpc"], 2);
}

TEST_F(Admission, AnAddressAReverseLookupGaveExpiresToo) {
  ServerSystem->configuration.dynamicUserNameLookup = 1;
  EXPECT_EQ(Admit("127.0.0.5").second, "carol");
  // Carol's PC moves to another address and another PC gets her old one.
  resolver.reverse.erase("127.0.0.5");
  resolver.reverse["127.0.0.7"] = "CAROL";
  resolver.nowMs += (int64_t(ClientAddressLifetimeSeconds) - 1) * 1000;
  EXPECT_EQ(Admit("127.0.0.5").second, "carol");  // not yet expired
  resolver.nowMs += 2000;
  // Once expired the old address is asked about again and no longer admitted.
  EXPECT_EQ(Admit("127.0.0.5").first, LOGIN_BLOCKED);
  EXPECT_EQ(Admit("127.0.0.7").second, "carol");
  EXPECT_STREQ(FindClientByName("carol")->ipAddress, "127.0.0.7");
}

TEST_F(Admission, ATableWithoutLinkOrMarkRefusesAndLogoutsPassThrough) {
  APPCONNECTION* plain = Client("127.0.0.2");
  plain->protocol = 6;  // neither a link nor the by-number mark
  EXPECT_EQ(plain->Login("127.0.0.2", nullptr, nullptr), LOGIN_NO_USER);
  EXPECT_EQ(plain->user, nullptr);
  APPCONNECTION* alice = Client("127.0.0.2");
  ASSERT_EQ(alice->Login("127.0.0.2", nullptr, nullptr), LOGIN_OK);
  EXPECT_EQ(alice->user->loggedIn, 1);
  alice->Login(nullptr, nullptr, nullptr);
  EXPECT_EQ(FindClientByName("alice")->loggedIn, 0);
  EXPECT_EQ(ServerSystem->manager.activeUsers, 0);
}

// A datagram peer has no connection of its own: its address (the client name
// of the relay made for it) is what the table judges, by the same rules.
TEST_F(Admission, DatagramPeersAreJudgedByTheirAddress) {
  Account("net", "203.0.113.*");
  struct CASE {
    const char* peer;
    int32_t state;
    const char* entry;
    int32_t outside;
  } cases[] = {
      {"127.0.0.2", LOGIN_OK, "alice", 0},
      {"127.0.0.9", LOGIN_BLOCKED, "", 0},
      {"127.0.0.1", LOGIN_OK, "Local User", 0},  // the gateway PC itself
      {"203.0.113.7", LOGIN_OK, "net7", 1},      // beyond every local network
  };
  Service();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.peer);
    APPCONNECTION* peer = Client(c.peer);
    peer->protocol = kProtocolUdp;
    EXPECT_EQ(peer->Login(c.peer, nullptr, nullptr), c.state);
    EXPECT_EQ(std::string(peer->user ? peer->user->name : ""), c.entry);
    EXPECT_EQ(dynamic_cast<TCPCONNECTION*>(peer)->arrivedFromOutside, c.outside);
  }
  // Without an address there is nothing to judge.
  APPCONNECTION* nameless = Client("");
  nameless->protocol = kProtocolUdp;
  EXPECT_EQ(nameless->Login("", nullptr, nullptr), LOGIN_NO_USER);
}

TEST_F(Admission, TheTableFollowsTheUserStore) {
  Service();
  APPCONNECTION* alice = Client("127.0.0.2");
  ASSERT_EQ(alice->Login("127.0.0.2", nullptr, nullptr), LOGIN_OK);

  // A new account, a changed one and a blocked one are told to the services.
  Account("dave", "127.0.0.7", APPUSER::kAllServices, 0);
  Account("bob", "127.0.0.8", APPUSER::kAllServices, 0);
  Account("lab", "127.0.1.*", 0, 0);
  EXPECT_EQ(Admit("127.0.0.7").second, "dave");
  EXPECT_EQ(Admit("127.0.0.8").second, "bob");
  EXPECT_EQ(Admit("127.0.0.3").first, LOGIN_BLOCKED);
  EXPECT_EQ(Admit("127.0.1.4").first, LOGIN_BLOCKED);  // its entry took the empty mask
  EXPECT_EQ(Users().FindUser("lab")->patternMark, 1);
  EXPECT_EQ(Users().FindUser("dave")->patternMark, 0);

  // Removing an account with an open connection keeps its entry alive outside
  // the table until the connection ends.
  APPUSER* stored = Users().FindUser("alice");
  ASSERT_NE(stored, nullptr);
  Users().RemoveUser(stored);
  EXPECT_EQ(FindClientByName("alice"), nullptr);
  EXPECT_EQ(alice->user->temporary, 1);
  EXPECT_EQ(Admit("127.0.0.2").first, LOGIN_BLOCKED);

  definition->RenameUser("dave", "david");
  EXPECT_EQ(FindClientByName("dave"), nullptr);
  EXPECT_STREQ(FindClientByName("david")->address, "127.0.0.7");
  definition->RenameUser("david", "");
  EXPECT_EQ(FindClientByName("david"), nullptr);
}

// A PC's last logout is kept active for a while. Its account changed meanwhile
// keeps the logout's time; its account removed (or renamed to nothing) lets the
// entry leave the table but not go before that time, when the logout ends and
// counts the user out as always.
TEST_F(Admission, AnAccountChangedOrRemovedDuringItsKeptLogoutEndsItAtItsTime) {
  ASSERT_NE(SpBlock.control, nullptr);
  TIMERCONTROL& timers = SpBlock.control->timers;
  ServerSystem->configuration.keepUserActive = 600;
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed to nothing" : "removed");
    Account("alice", "127.0.0.2", APPUSER::kAllServices, 0);
    APPCONNECTION* alice = Client("127.0.0.2");
    ASSERT_EQ(alice->Login("127.0.0.2", nullptr, nullptr), LOGIN_OK);
    alice->Login(nullptr, nullptr, nullptr);
    TCPUSER* entry = FindClientByName("alice");
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->logoutTimer.IsQueued());
    const TIMEVALUE due = entry->logoutTimer.due;
    EXPECT_EQ(ServerSystem->manager.activeUsers, 1);
    EXPECT_EQ(ServerSystem->manager.deferredLogouts, 1);

    Account("alice", "127.0.0.9", APPUSER::kAllServices, 0);
    ASSERT_EQ(FindClientByName("alice"), entry);
    EXPECT_TRUE(entry->logoutTimer.IsQueued());
    EXPECT_TRUE(entry->logoutTimer.due == due);

    const int32_t queued = timers.Count();
    if (renamed) {
      definition->RenameUser("alice", "");
    } else {
      Users().RemoveUser(Users().FindUser("alice"));
    }
    EXPECT_EQ(FindClientByName("alice"), nullptr);
    // Before, the entry went at once and its logout with it: the user stayed
    // counted active for the rest of the run.
    ASSERT_EQ(timers.Count(), queued) << "the kept logout was dropped with its entry";
    EXPECT_EQ(entry->temporary, 1);
    EXPECT_TRUE(entry->logoutTimer.due == due);
    // Its time comes (as the timer list runs it): the user is counted out and
    // the entry goes.
    timers.RemoveTimer(&entry->logoutTimer);
    entry->logoutTimer.callback(entry->logoutTimer.data);
    timers.RunDueTimers();
    EXPECT_EQ(ServerSystem->manager.activeUsers, 0);
    EXPECT_EQ(ServerSystem->manager.deferredLogouts, 0);
  }
}

TEST_F(Admission, UsersLogListsEveryEntryInItsLayout) {
  CONFIGDIR config;
  Service();
  ASSERT_EQ(Admit("127.0.0.2").first, LOGIN_OK);
  ASSERT_EQ(Admit("127.0.1.7").first, LOGIN_OK);
  TCPUSER* alice = FindClientByName("alice");
  alice->transferCounters[UC_SENT] = 12;
  alice->transferCounters[UC_RECEIVED] = 3456;
  alice->transferCounters[UC_ACCEPTED] = 7;
  alice->transferCounters[UC_RETURNED] = 4294967295u;
  FindClientByName("lab7")->idle = 1;
  ASSERT_EQ(UsersDumpRoutine, &WriteClientTable);
  ASSERT_EQ(UsersDumpRoutine("USERS.LOG", 0), 1);
  std::ifstream in(config.dir / "USERS.LOG", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "User-Name        User-Address     IP-Address       Connections  Sent      Received "
            "Accepted  Returned Status...\n\n"
            "alice            127.0.0.2        127.0.0.2        1            12        3456     "
            "7         4294967295 \n"
            "bob              bobpc            127.0.0.3        0            0         0        "
            "0         0        \n"
            "lab              127.0.1.                          0            0         0        "
            "0         0        \n"
            "carol            ?                                 0            0         0        "
            "0         0        \n"
            "mallory          127.0.0.6        127.0.0.6        0            0         0        "
            "0         0        \n"
            "Local User       127.0.0.1        127.0.0.1        0            0         0        "
            "0         0         AutoAdded\n"
            "lab7             127.0.1.7        127.0.1.7        1            0         0        "
            "0         0         AutoAdded Idle\n"
            "\n");
  // Appending adds a second copy; a file that cannot be opened answers 0.
  ASSERT_EQ(WriteClientTable("USERS.LOG", 1), 1);
  EXPECT_EQ(WriteClientTable((config.dir / "missing/USERS.LOG").c_str(), 0), 0);
}

// ---- admission of PCs connecting over real sockets ------------------------------------

namespace {

IOBUFFER* NewBuffer(const std::string& bytes) {
  IOBUFFER* b = SpBlock.control->bufferGroup.GetBuffer(int32_t(bytes.size()));
  b->StartWrite();
  b->Write(bytes.data(), bytes.size());
  b->StartRead(bytes.size());
  return b;
}

// Logs each client in on its message and answers "<state> <entry name>".
class LOGINMONITOR : public TCPREQMONITOR {
 public:
  using TCPREQMONITOR::TCPREQMONITOR;
  int ProcessRequest(DATAREQUEST* request) override {
    auto* client = dynamic_cast<APPCONNECTION*>(request->connection);
    if (!client || IsDisconnectRequest(request)) return TCPREQMONITOR::ProcessRequest(request);
    const int32_t state = client->Login("client", nullptr, nullptr);
    auto* result = new TCPRESPONSE(NewBuffer(std::to_string(state) + " " +
                                             (client->user ? client->user->name : "") + "\r\n"));
    result->AddRef();
    client->QueueResult(result);
    result->Finish();
    request->Finish();
    return 1;
  }
  REQUESTMONITOR* CreateMonitor(int32_t direction) override {
    auto* made = new LOGINMONITOR(control, direction);
    made->owner = owner;
    made->AddRef();
    return made;
  }
};

class LOGINDEFINITION : public TCPDEFINITION {
 public:
  using TCPDEFINITION::TCPDEFINITION;

 protected:
  TCPREQMONITOR* NewMonitor(WINSOCKCONTROL* controlArg, int32_t direction) override {
    return new LOGINMONITOR(controlArg, direction);
  }
};

// A client on `from` (an address of 127.0.0.0/8) connected to the service.
int ConnectFrom(const char* from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr(from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until what came is enough, the peer closes or a read has waited 10 s
// (at most 100 reads).
template <class ENOUGH>
std::string ReadUntil(int fd, ENOUGH enough) {
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buffer[256];
  for (int turns = 0; turns < 100 && !enough(got); ++turns) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}

// Sends a line and reads the answer up to its line end.
std::string Ask(int fd) {
  if (::send(fd, "who\r\n", 5, 0) != 5) return "<not sent>";
  return ReadUntil(fd,
                   [](const std::string& got) { return got.find("\r\n") != std::string::npos; });
}

// Reads n bytes (fewer when the peer closes first).
std::string ReadBytes(int fd, size_t n) {
  return ReadUntil(fd, [n](const std::string& got) { return got.size() >= n; });
}

// Admission of PCs that connect over loopback sockets, each from an address of
// its own, to a service of the test's on 127.0.0.1.
class SocketAdmission : public Admission {
 protected:
  void SetUp() override {
    Admission::SetUp();
    resolver.useLink = 1;
    OsRegisterSocketLibraries();
    saved = CommSettings;
    CommSettings.localLoop = 1;
  }
  void TearDown() override {
    CommSettings = saved;
    Admission::TearDown();
  }
  // A service's link settings: Windows Sockets on a free port, TCP.
  static void OnLoopback(TCPAPPCFG* cfg) {
    CopyText(cfg->tcpipLink, "Windows Sockets", sizeof(cfg->tcpipLink));
    CopyText(cfg->tcpipServicePort, "", sizeof(cfg->tcpipServicePort));
    cfg->tcpipConnections = 16;
    cfg->ipProtocol = 6;
  }

  COMMSETTINGS saved;
};

class AdmissionOverSockets : public SocketAdmission {
 protected:
  void SetUp() override {
    SocketAdmission::SetUp();
    tcpType = new TCPAPPTYPE("LOGIN", "LOGIN");
    tcpType->AddRef();
    OnLoopback(tcpType->Settings());
    service = new LOGINDEFINITION(tcpType, 1);
    service->AddRef();
    tcpType->definition = service;
  }
  void TearDown() override {
    service->StopApplication();
    tcpType->definition = nullptr;
    service->Release();
    tcpType->Release();
    SocketAdmission::TearDown();
  }

  TCPAPPTYPE* tcpType = nullptr;
  LOGINDEFINITION* service = nullptr;
};

}  // namespace

TEST_F(AdmissionOverSockets, PcsOnTheirOwnAddressesGetTheirEntries) {
  ASSERT_EQ(service->StartApplication(), 1);
  const uint16_t port = uint16_t(std::atoi(service->ListeningPort()));
  struct CASE {
    const char* from;
    const char* answer;
  } cases[] = {
      {"127.0.0.2", "1 alice\r\n"},       {"127.0.0.3", "1 bob\r\n"},
      {"127.0.0.1", "1 Local User\r\n"},  {"127.0.1.7", "1 lab7\r\n"},
      {"127.0.0.6", "3 \r\n"},            {"127.0.0.9", "3 \r\n"},
  };
  std::vector<int> open;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.from);
    int fd = ConnectFrom(c.from, port);
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    EXPECT_EQ(Ask(fd), c.answer);
  }
  // Two PCs at once are told apart by their own addresses.
  int again = ConnectFrom("127.0.0.2", port);
  ASSERT_GE(again, 0);
  EXPECT_EQ(Ask(again), "1 alice\r\n");
  ::close(again);
  for (int fd : open) ::close(fd);
  TCPUSER* local = FindClientByName("Local User");
  ASSERT_NE(local, nullptr);
  EXPECT_STREQ(local->ipAddress, "127.0.0.1");
  EXPECT_EQ(local->automaticallyAdded, 1);
}

// ---- a relay service that refuses a PC the user list admits ------------------------

namespace {

const std::string kTelnetWelcome = std::string(kTelWelcomeText) + kTelPrompt;
const std::string kTelnetRefusal = std::string(kTelNotAuthorizedText) + kTelPrompt;
const std::string kFtpWelcome =
    "220-Welcome to the Wendrake FTP Gateway. Specify the host\r\n"
    "220-to connect to by using the command 'OPEN host-address'\r\n"
    "220 or the user name 'username@host-address'\r\n";
const std::string kFtpRefusal =
    "555 You are not authorized to access the Wendrake FTP Gateway!\r\n";

// The TELNET and FTP gateways on loopback with the client table's admission.
class RelayAdmission : public SocketAdmission {
 protected:
  void SetUp() override {
    SocketAdmission::SetUp();
    ServerSystem->configuration.allowExternalUsers = 0;
  }
  void TearDown() override {
    for (int fd : open) ::close(fd);
    open.clear();
    StopRelay();
    SocketAdmission::TearDown();
  }

  // Starts the gateway; erin's PC (127.0.0.7) may use every service but this one.
  void StartRelay(bool ftp) {
    relayType =
        ftp ? static_cast<TCPAPPTYPE*>(new FTPAPPTYPE) : new TELAPPTYPE("TELNET", "TELNET", 1, 1);
    relayType->AddRef();
    int unlisted = 0;
    Account("erin", "127.0.0.7",
            APPUSER::kAllServices & ~LookUpAccessBit(relayType->name, &unlisted));
    OnLoopback(relayType->Settings());
    relay = ftp ? static_cast<TCPDEFINITION*>(new FTPDEFINITION(relayType))
                : new TELDEFINITION(relayType, 1);
    relay->AddRef();
    relayType->definition = relay;
    ASSERT_EQ(relay->StartApplication(), 1);
    port = uint16_t(std::atoi(relay->ListeningPort()));
  }
  void StopRelay() {
    if (!relay) return;
    relay->StopApplication();
    relayType->definition = nullptr;
    relay->Release();
    relayType->Release();
    relay = nullptr;
    relayType = nullptr;
  }
  // A PC's connection, kept open until the test ends (-1 when it failed).
  int Keep(const char* from) {
    int fd = ConnectFrom(from, port);
    if (fd >= 0) open.push_back(fd);
    return fd;
  }
  void Close(int fd) {
    ::close(fd);
    std::erase(open, fd);
  }
  // The service's connections from PCs (its listening connection left out).
  int32_t ClientConnections() { return relay->monitor->Connections().Count() - 1; }
  // The services change these counts as single atomic steps from their threads.
  int32_t ActiveUsers() { return std::atomic_ref<int32_t>(ServerSystem->manager.activeUsers).load(); }
  int32_t HighestUsers() { return std::atomic_ref<int32_t>(ServerSystem->manager.highestUsers).load(); }

  TCPAPPTYPE* relayType = nullptr;
  TCPDEFINITION* relay = nullptr;
  uint16_t port = 0;
  std::vector<int> open;
};

}  // namespace

// A PC that the user list admits but the service itself refuses (its access
// bit for the service is off, or it came from outside while outside users are
// not allowed) is told so byte for byte and is never counted as a user: not
// while its connection lasts, and not again when it closes.
TEST_F(RelayAdmission, APcTheServiceRefusesIsNotCountedWhileItsConnectionLasts) {
  struct CASE {
    bool ftp;
    const char* from;
    const char* entry;       // its client-table entry
    int32_t keepUserActive;  // seconds a user's last logout is deferred
  } cases[] = {
      {false, "127.0.0.7", "erin", 0},  // the TELNET bit is off
      {false, "127.0.1.8", "lab8", 0},  // from outside, by the "127.0.1.*" pattern
      {true, "127.0.0.7", "erin", 0},
      {true, "127.0.1.8", "lab8", 0},
      // A refused login is never kept active (alice's own last logout is).
      {false, "127.0.0.7", "erin", 600},
  };
  resolver.outsidePeers.insert("127.0.1.8");
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.ftp ? "FTP " : "TELNET ") + c.from + " keep " +
                 std::to_string(c.keepUserActive));
    ServerSystem->configuration.keepUserActive = c.keepUserActive;
    StartRelay(c.ftp);
    ASSERT_NE(port, 0);
    const std::string& welcome = c.ftp ? kFtpWelcome : kTelnetWelcome;
    const std::string& refusal = c.ftp ? kFtpRefusal : kTelnetRefusal;
    // Alice is in: one active user, the highest count so far.
    ServerSystem->manager.highestUsers = 0;
    int alice = Keep("127.0.0.2");
    ASSERT_GE(alice, 0);
    ASSERT_EQ(ReadBytes(alice, welcome.size()), welcome);
    ASSERT_EQ(ActiveUsers(), 1);
    ASSERT_EQ(HighestUsers(), 1);

    int refused = Keep(c.from);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(ReadBytes(refused, refusal.size()), refusal);
    char more = 0;
    EXPECT_EQ(::recv(refused, &more, 1, 0), 0) << "the text, then the end";
    ASSERT_TRUE(WaitFor([&] { return ClientConnections() == 2; }, 5000));
    EXPECT_EQ(ActiveUsers(), 1);
    EXPECT_EQ(HighestUsers(), 1);
    EXPECT_EQ(ServerSystem->manager.deferredLogouts, 0);
    TCPUSER* entry = FindClientByName(c.entry);
    EXPECT_EQ(entry ? entry->loggedIn : 0, 0);
    if (APPUSER* stored = Users().FindUser(c.entry)) {
      EXPECT_EQ(stored->loggedIn, 0);
    }
    // The refused connection still stands: the counts above were taken while it lasted.
    EXPECT_EQ(ClientConnections(), 2);

    Close(refused);
    ASSERT_TRUE(WaitFor([&] { return ClientConnections() == 1; }, 5000));
    EXPECT_EQ(ActiveUsers(), 1) << "its close logs nobody out";
    Close(alice);
    ASSERT_TRUE(WaitFor([&] { return ClientConnections() == 0; }, 5000));
    // The logout is made as the connection's last reference goes, which may
    // come a little after it left the service's connections.
    const int32_t expected = c.keepUserActive ? 1 : 0;
    EXPECT_TRUE(WaitFor([&] { return ActiveUsers() == expected; }, 5000));
    EXPECT_EQ(ActiveUsers(), expected);
    EXPECT_EQ(FindClientByName("lab8"), nullptr) << "an entry from outside goes with its PC";
    StopRelay();
  }
}
