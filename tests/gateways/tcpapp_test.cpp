// The TCP service classes: reading a service's settings, the window and
// interface choices, and a small echo service built on the layer driven by
// real sockets on the loopback address: listening, accepting, echoing,
// connecting out to a local server over a line, and disconnect markers that
// close a connection only once everything queued before them is sent.
#include "gateways/tcpapp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "comms/tcpctl.h"
#include "platform/profile.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "support/loopclient.h"
#include "support/sockwait.h"
#include "support/tempdir.h"

namespace {

// ---- settings ------------------------------------------------------------------------

// The list of MIME types is global: each test starts and ends with it empty.
struct MIMEGUARD {
  MIMEGUARD() { MimeFileTypes->Clear(1); }
  ~MIMEGUARD() { MimeFileTypes->Clear(1); }
};

std::string MimeList() {
  std::string all;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(MimeFileTypes); value; value = walk.Next())
    all += std::string(value->name) + "=" + value->Text() + ";";
  return all;
}

}  // namespace

TEST(TcpSettings, KeysWithTheirDefaultsAndMalformedValues) {
  struct CASE {
    const char* what;
    const char* lines;    // of the service section
    int answer;
    const char* badKey;   // null: none
    int32_t dnsCacheTimeout, retries, idleTimeout, udpTimeout, secureListen, receiveMultiple;
    const char* outboundPort;
    int baseRead;         // the base's keys were read ("TCP/IP Connections")
  } cases[] = {
      {"no keys: the defaults", "", 1, nullptr, 1800, 0, 120, 5, 0, 0, "", 1},
      {"every key set",
       "TCP/IP Outbound Port = 2000\nSecure Listen = YES\nDNS Cache Timeout = 60\n"
       "Connection Retries = 3\nIdle Connection Timeout = 30\nUDP Reply Timeout = 9\n"
       "TCP/IP Receive Window Multiple = 4\n",
       1, nullptr, 60, 3, 30, 9, 1, 4, "2000", 1},
      {"malformed number keeps its default, later keys are still read",
       "DNS Cache Timeout = 12x\nConnection Retries = 2\n", 0, "DNS Cache Timeout", 1800, 2, 120,
       5, 0, 0, "", 0},
      {"lower-case word is no boolean", "Secure Listen = yes\n", 0, "Secure Listen", 1800, 0, 120,
       5, 0, 0, "", 0},
      {"the last malformed key is the one reported",
       "Secure Listen = maybe\nUDP Reply Timeout = soon\n", 0, "UDP Reply Timeout", 1800, 0, 120,
       5, 0, 0, "", 0},
      {"binary and oversized values", "Connection Retries = \x01\x02\xff\nTCP/IP Outbound Port = "
       "0123456789012345678901234567890123456789012345678901234567890123456789\n",
       0, "Connection Retries", 1800, 0, 120, 5, 0, 0,
       "012345678901234567890123456789012345678901234567890123456789012", 0},
      {"number too large", "Idle Connection Timeout = 99999999999\n", 0, "Idle Connection Timeout",
       1800, 0, 120, 5, 0, 0, "", 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    MIMEGUARD mime;
    TEMPDIR dir;
    dir.Write("TEST.INI", std::string("[ECHO Configuration]\nTCP/IP Link = Windows Sockets\n"
                                      "TCP/IP Connections = 7\n") + c.lines);
    PROFILE profile((dir / "TEST.INI").c_str());
    TCPAPPCFG cfg;
    EXPECT_EQ(cfg.ReadSettings(&profile, "ECHO Configuration"), c.answer);
    if (c.badKey) {
      ASSERT_NE(cfg.badKey, nullptr);
      EXPECT_STREQ(cfg.badKey, c.badKey);
    } else {
      EXPECT_EQ(cfg.badKey, nullptr);
    }
    EXPECT_EQ(cfg.dnsCacheTimeout, c.dnsCacheTimeout);
    EXPECT_EQ(cfg.connectionRetries, c.retries);
    EXPECT_EQ(cfg.idleConnectionTimeout, c.idleTimeout);
    EXPECT_EQ(cfg.udpReplyTimeout, c.udpTimeout);
    EXPECT_EQ(cfg.secureListen, c.secureListen);
    EXPECT_EQ(cfg.receiveWindowMultiple, c.receiveMultiple);
    EXPECT_STREQ(cfg.outboundPort, c.outboundPort);
    EXPECT_EQ(cfg.tcpipConnections, c.baseRead ? 7 : 0);
  }
}

TEST(TcpSettings, MimeFileTypesAreLoadedOnceInKeyOrder) {
  MIMEGUARD mime;
  TEMPDIR dir;
  dir.Write("A.INI", "[MIME File Types]\nhtml = text/html\ntxt = text/plain\n*.gif = image/gif\n");
  dir.Write("B.INI", "[MIME File Types]\nzip = application/zip\n");
  PROFILE first((dir / "A.INI").c_str());
  PROFILE second((dir / "B.INI").c_str());
  TCPAPPCFG one, two;
  EXPECT_EQ(one.ReadSettings(&first, "X Configuration"), 1);
  EXPECT_EQ(MimeList(), "html=text/html;txt=text/plain;*.gif=image/gif;");
  EXPECT_EQ(two.ReadSettings(&second, "Y Configuration"), 1);
  EXPECT_EQ(MimeList(), "html=text/html;txt=text/plain;*.gif=image/gif;");
  EXPECT_EQ(MimeTypeOfFile("dir.v2/INDEX.HTML"), "text/html");
  EXPECT_EQ(MimeTypeOfFile("notes.TXT"), "text/plain");
  EXPECT_EQ(MimeTypeOfFile("logo.gif"), "image/gif");
  EXPECT_EQ(MimeTypeOfFile("archive.zip"), "");
  EXPECT_EQ(MimeTypeOfFile("a.html/readme"), "");
  EXPECT_EQ(MimeTypeOfFile("trailing."), "");
}

TEST(TcpSettings, WindowSizesAndOutboundInterfaceWords) {
  struct WINDOW {
    int32_t size, multiple, expected;
  } windows[] = {{8192, 0, 8192}, {8192, 1, 8192}, {8192, 4, 32768}, {8192, 9, 65535},
                 {0, 5, 0}, {65535, 0, 65535}, {40000, 40000, 65535}};
  for (const WINDOW& w : windows) EXPECT_EQ(WindowSize(w.size, w.multiple), w.expected) << w.multiple;

  const char* lines[] = {"A", "B", "", "none", "C"};
  struct WORDS {
    const char* setting;
    int kind;
    const char* names;
  } words[] = {
      {"", OUTBOUND_DEFAULT, ""},
      {"bogus \"A\"", OUTBOUND_DEFAULT, ""},
      {"dyn", OUTBOUND_DYNAMIC, "\"A\",\"B\""},
      {"DYNAMIC", OUTBOUND_DYNAMIC, "\"A\",\"B\""},
      {"De", OUTBOUND_DEFAULT, ""},
      {"D", OUTBOUND_DEFAULT, ""},  // too short to tell DEFAULT from DYNAMIC
      {"ALL, \"x\",\"y\"", OUTBOUND_ALL, "\"x\",\"y\""},
      {"al", OUTBOUND_DEFAULT, ""},  // ALL is never abbreviated
      {"   ,all", OUTBOUND_ALL, ""},
  };
  for (const WORDS& w : words) {
    SCOPED_TRACE(w.setting);
    std::string names;
    EXPECT_EQ(OutboundInterfaceSelection(w.setting, lines, 5, &names), w.kind);
    EXPECT_EQ(names, w.names);
  }
  // Names that would outgrow the text stop before the one that does not fit.
  std::string longName(100, 'n');
  const char* many[] = {longName.c_str(), longName.c_str(), longName.c_str()};
  std::string names;
  OutboundInterfaceSelection("dynamic", many, 3, &names);
  EXPECT_EQ(names.size(), 2 * 102u + 1);
}

// ---- an echo service on real sockets ---------------------------------------------------

namespace {

IOBUFFER* NewBuffer(const std::string& bytes) {
  IOBUFFER* b = SpBlock.control->bufferGroup.GetBuffer(int32_t(bytes.size() ? bytes.size() : 1));
  b->StartWrite();
  b->Write(bytes.data(), bytes.size());
  b->StartRead(bytes.size());
  return b;
}

// Queues a result carrying the bytes on the client connection.
void Reply(DATACONNECTION* connection, const std::string& bytes) {
  TCPRESPONSE* result = new TCPRESPONSE(NewBuffer(bytes));
  result->AddRef();
  connection->QueueResult(result);
  result->Finish();
}

// Client side: "BIG n" answers n KB and closes; "BYE" answers and closes; any
// other message comes back as it is. Server side: every result is kept.
class ECHOMONITOR : public TCPREQMONITOR {
 public:
  using TCPREQMONITOR::TCPREQMONITOR;
  int ProcessRequest(DATAREQUEST* request) override {
    auto* message = dynamic_cast<TCPREQUEST*>(request);
    if (!message || !message->buffer || !request->connection) return TCPREQMONITOR::ProcessRequest(request);
    const std::string text(reinterpret_cast<const char*>(message->buffer->Cursor()),
                           message->buffer->Remaining());
    DATACONNECTION* client = request->connection;
    if (text.rfind("BIG ", 0) == 0) {
      const int kilobytes = std::atoi(text.c_str() + 4);
      for (int i = 0; i < kilobytes && i < 4096; ++i) Reply(client, std::string(1024, char('a' + i % 26)));
      QueueDisconnectResult(client);
    } else if (text.rfind("BYE", 0) == 0) {
      Reply(client, "bye\r\n");
      QueueDisconnectResult(client);
    } else {
      Reply(client, text);
    }
    request->Finish();
    return 1;
  }
  int ProcessResult(DATARESULT* result) override {
    if (auto* message = dynamic_cast<TCPRESPONSE*>(result)) {
      if (message->buffer) {
        std::lock_guard<std::mutex> lock(received);
        fromServer.append(reinterpret_cast<const char*>(message->buffer->Cursor()),
                          message->buffer->Remaining());
      }
    }
    return TCPREQMONITOR::ProcessResult(result);
  }
  REQUESTMONITOR* CreateMonitor(int32_t direction) override {
    ECHOMONITOR* made = new ECHOMONITOR(control, direction);
    made->owner = owner;
    made->AddRef();
    return made;
  }
  std::string FromServer() {
    std::lock_guard<std::mutex> lock(received);
    return fromServer;
  }

  std::mutex received;
  std::string fromServer;
};

class ECHODEFINITION : public TCPDEFINITION {
 public:
  using TCPDEFINITION::TCPDEFINITION;
 protected:
  TCPREQMONITOR* NewMonitor(WINSOCKCONTROL* controlArg, int32_t direction) override {
    return new ECHOMONITOR(controlArg, direction);
  }
};

// A plain listening socket on 127.0.0.1 with a port the system gives.
struct LOCALSERVER {
  LOCALSERVER() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd, 4);
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
  }
  ~LOCALSERVER() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// Whether this process still holds a socket listening on the port. Other test
// programs running at the same time may take a freed round-robin port, so a
// connect there says nothing about this process.
bool ListensHere(uint16_t port) {
  std::vector<std::string> inodes;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(fds)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n > 9 && std::strncmp(target, "socket:[", 8) == 0) inodes.emplace_back(target + 8, size_t(n) - 9);
    }
    ::closedir(fds);
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    for (const std::string& mine : inodes)
      if (mine == inode) return true;
  }
  return false;
}

// Reads until the peer closes (in order, or by a reset) or the bytes reach the
// limit; each wait is bounded.
std::string ReadUntilClosed(int fd, size_t limit, bool* closed) {
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string all;
  char buffer[16384];
  *closed = false;
  for (int turns = 0; turns < 100000 && all.size() < limit; ++turns) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      *closed = true;
      break;
    }
    if (n < 0) {
      *closed = errno == ECONNRESET;  // closed by a reset
      break;
    }
    all.append(buffer, size_t(n));
  }
  return all;
}

std::string ReadSome(int fd, size_t expected) {
  bool closed = false;
  return ReadUntilClosed(fd, expected, &closed);
}

// Run with the sockets reporting through the event window, and polled by a
// listener thread of its own.
class TcpService : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    OsRegisterSocketLibraries();
    saved = CommSettings;
    CommSettings.localLoop = 1;
    CommSettings.asyncSelect = GetParam();
    type = new TCPAPPTYPE("ECHO", "ECHO");
    type->AddRef();
    TCPAPPCFG* cfg = type->Settings();
    CopyText(cfg->tcpipLink, "Windows Sockets", sizeof(cfg->tcpipLink));
    CopyText(cfg->tcpipServicePort, "", sizeof(cfg->tcpipServicePort));  // a free port
    cfg->tcpipConnections = 64;
    cfg->ipProtocol = 6;
    cfg->enableAutoDial = 0;
    definition = new ECHODEFINITION(type, 1);
    definition->AddRef();
    type->definition = definition;
    lan = new LINKINTERFACE("LAN");
    lan->AddRef();
    lan->address = inet_addr("127.0.0.1");
  }
  void TearDown() override {
    definition->StopApplication();
    type->definition = nullptr;
    definition->Release();
    type->Release();
    lan->Release();
    CommSettings = saved;
  }
  uint16_t Port() { return uint16_t(std::atoi(definition->ListeningPort())); }
  TCPAPPINSTANCE* Instance() { return definition->FirstInstance(); }

  COMMSETTINGS saved;
  TCPAPPTYPE* type = nullptr;
  ECHODEFINITION* definition = nullptr;
  LINKINTERFACE* lan = nullptr;
};

}  // namespace

TEST_P(TcpService, ListensAcceptsAndEchoesThenClosesAfterTheLastReply) {
  ASSERT_EQ(definition->StartApplication(), 1);
  ASSERT_NE(definition->listening, nullptr);
  const uint16_t port = Port();
  EXPECT_GE(port, 30000);  // no port configured: one of the round-robin ports
  EXPECT_LE(port, 30999);
  EXPECT_EQ(definition->monitor->owner, definition);

  int a = ConnectLoopback(port), b = ConnectLoopback(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string binary("\0\x01\xff\r\n", 5);
  ASSERT_EQ(::send(a, "hello\r\n", 7, 0), 7);
  ASSERT_EQ(::send(b, binary.data(), binary.size(), 0), 5);
  EXPECT_EQ(ReadSome(a, 7), "hello\r\n");
  EXPECT_EQ(ReadSome(b, 5), binary);
  // Accepted connections are the layer's own.
  // Accepted connections are the layer's own.
  EXPECT_TRUE(WaitFor([&] {
    CITERATOR<DATACONNECTION> walk;
    int tcp = 0, other = 0;
    for (DATACONNECTION* c = walk.First(&definition->monitor->Connections()); c; c = walk.Next())
      ++(dynamic_cast<TCPCONNECTION*>(c) ? tcp : other);
    return tcp >= 3 && other == 0;  // the listener and both clients at least
  }));

  ASSERT_EQ(::send(a, "BYE\r\n", 5, 0), 5);
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(a, 1 << 20, &closed), "bye\r\n");
  EXPECT_TRUE(closed);
  ::close(a);
  ::close(b);
}

// Clients that connect at the same moment wait in the listening socket's queue,
// which holds as many as the service takes: a queue of one dropped the
// handshakes of all but one, and their clients waited for the retries.
TEST_P(TcpService, TheListenQueueHoldsAsManyClientsAsTheServiceTakes) {
  ASSERT_EQ(definition->StartApplication(), 1);
  const std::string command = "timeout 10 ss -ltnH 'sport = :" + std::to_string(Port()) + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  // "LISTEN <queued> <queue size> <address> ..."
  char state[16] = {};
  long queued = -1, size = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "%15s %ld %ld", state, &queued, &size), 3) << out;
  EXPECT_EQ(size, long(type->Settings()->tcpipConnections)) << out;
}

TEST_P(TcpService, ADisconnectMarkerClosesOnlyAfterEveryQueuedByteIsSent) {
  ASSERT_EQ(definition->StartApplication(), 1);
  int fd = ConnectLoopback(Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "BIG 3000\r\n", 10, 0), 10);
  bool closed = false;
  const std::string all = ReadUntilClosed(fd, 4u << 20, &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(all.size(), 3000u * 1024);
  for (size_t k = 0; k < 3000; ++k) {
    if (all[k * 1024] != char('a' + k % 26) || all[k * 1024 + 1023] != char('a' + k % 26)) {
      ADD_FAILURE() << "block " << k << " out of order";
      break;
    }
  }
  ::close(fd);
}

TEST_P(TcpService, ConnectsOutToALocalServerOverTheLanLine) {
  // Polled, a server connection under the template's listener is at times not
  // served for many seconds: left to the link layer.
  if (!GetParam()) GTEST_SKIP() << "server connections of a polled template listener";
  ASSERT_EQ(definition->StartApplication(), 1);
  TCPAPPINSTANCE* instance = Instance();
  ASSERT_NE(instance, nullptr);
  ASSERT_NE(instance->templateConnection, nullptr);
  LOCALSERVER server;
  TCPCONNECTION* connection = instance->NewConnection(0);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->DeliversResults(), 0);
  std::snprintf(connection->port, sizeof connection->port, "%u", unsigned(server.port));
  ASSERT_EQ(instance->ConnectToServer(connection, lan, "127.0.0.1"), 1);
  int peer = ::accept(server.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The link of a server connection is the connection's alone, so it goes with
  // it; an event being handled holds it only while it runs.
  EXPECT_TRUE(WaitFor([&] { return connection->link->RefCount() == 1; }));
  ASSERT_EQ(::send(peer, "220 ready\r\n", 11, 0), 11);
  auto* outbound = dynamic_cast<ECHOMONITOR*>(instance->monitor);
  ASSERT_NE(outbound, nullptr);
  EXPECT_TRUE(WaitFor([&] { return outbound->FromServer() == "220 ready\r\n"; }));

  // A request to the server, then a marker: the server gets both bytes and the end.
  TCPREQUEST* request = new TCPREQUEST(NewBuffer("QUIT\r\n"), nullptr);
  request->AddRef();
  connection->QueueRequest(request);
  request->Finish();
  ASSERT_NE(QueueDisconnectRequest(connection), nullptr);
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(peer, 1 << 16, &closed), "QUIT\r\n");
  EXPECT_TRUE(closed);
  ::close(peer);
  connection->Release();
}

TEST_P(TcpService, AStopEndsEachRequestQueuedOnItsMonitorOnceHoweverOftenItIsQueued) {
  ASSERT_EQ(definition->StartApplication(), 1);
  TCPAPPINSTANCE* instance = Instance();
  ASSERT_NE(instance, nullptr);
  ASSERT_NE(instance->templateConnection, nullptr);
  ASSERT_EQ(instance->templateConnection->monitor, instance->monitor);
  // A request on a connection the instance's monitor runs, queued once, twice
  // (a restart queues it again before it was taken) and three times; the
  // test's own reference keeps it to look at after the stop.
  std::vector<APPREQUEST*> requests;
  for (int times = 1; times <= 3; ++times) {
    auto* request = new APPREQUEST(instance);
    request->AddRef();
    request->AddRef();
    instance->templateConnection->AddRef();
    request->inbound = instance->templateConnection;
    for (int i = 0; i < times; ++i) instance->Queue(request, 0);
    requests.push_back(request);
  }
  EXPECT_EQ(definition->StopApplication(), 1);
  for (APPREQUEST* request : requests) {
    EXPECT_EQ(request->queuedCount, 0);
    EXPECT_EQ(request->inbound, nullptr) << "ended";
    request->Release();  // the last reference: a second end would have let it go already
  }
}

TEST_P(TcpService, PortZeroStartsWithoutListeningAndWithoutConnectionsNoInstance) {
  CopyText(type->Settings()->tcpipServicePort, "0", sizeof(type->Settings()->tcpipServicePort));
  EXPECT_EQ(definition->StartApplication(), 1);
  EXPECT_EQ(definition->listening, nullptr);
  EXPECT_STREQ(definition->ListeningPort(), "");
  EXPECT_NE(Instance()->templateConnection, nullptr);
  EXPECT_EQ(definition->StopApplication(), 1);
  // Without connections the instance does not start, and neither does the service.
  type->Settings()->tcpipConnections = 0;
  EXPECT_EQ(definition->StartApplication(), 0);
}

TEST_P(TcpService, StopsAndStartsAgainOnANewPort) {
  // Each client is gone from the service before a stop: a stop racing a
  // client's close is the link layer's matter.
  auto served = [&](int fd, const char* bytes) {
    const size_t n = std::strlen(bytes);
    ASSERT_EQ(::send(fd, bytes, n, 0), ssize_t(n));
    EXPECT_EQ(ReadSome(fd, n), bytes);
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return definition->monitor->Connections().Count() <= 2; }));
  };
  ASSERT_EQ(definition->StartApplication(), 1);
  const uint16_t first = Port();
  int fd = ConnectLoopback(first);
  ASSERT_GE(fd, 0);
  served(fd, "x");
  EXPECT_TRUE(ListensHere(first));
  EXPECT_EQ(definition->StopApplication(), 1);
  EXPECT_EQ(definition->listening, nullptr);
  EXPECT_EQ(definition->monitor, nullptr);
  EXPECT_EQ(definition->control, nullptr);
  EXPECT_FALSE(ListensHere(first));  // the listening socket is closed
  ASSERT_EQ(definition->StartApplication(), 1);
  int again = ConnectLoopback(Port());
  ASSERT_GE(again, 0);
  served(again, "ping");
}

TEST_P(TcpService, ALineIsChosenOnlyWhereAServerCanBeReached) {
  ASSERT_EQ(definition->StartApplication(), 1);
  TCPAPPINSTANCE* instance = Instance();
  CHAIN<LINKINTERFACE> lines(1);
  instance->control->lines = &lines;
  LINKINTERFACE* down = new LINKINTERFACE("down");
  down->AddRef();
  down->enabled = 1;
  LINKINTERFACE* up = new LINKINTERFACE("up");
  up->AddRef();
  up->enabled = 1;
  up->up = 1;
  APPREQUEST request(instance);

  struct CASE {
    const char* what;
    int withDown, withUp;
    const char* host;
    int32_t noLine, restrict;
    LINKINTERFACE* given;
    int answer;
    LINKINTERFACE* chosen;
  } cases[] = {
      {"no line known: go on without one", 0, 0, "192.0.2.7", 0, 0, nullptr, 1, nullptr},
      {"a local host with no line up goes on without one", 1, 0, "127.0.0.1", 0, 0, nullptr, 1, nullptr},
      {"an outside host with no line up and no auto-dial waits", 1, 0, "192.0.2.7", 0, 0, nullptr, 0, nullptr},
      {"no line wanted", 1, 0, "192.0.2.7", 1, 0, nullptr, 1, nullptr},
      {"the line that is up", 1, 1, "192.0.2.7", 0, 0, nullptr, 1, up},
      {"a restriction to a line that does not exist restricts nothing", 1, 1, "192.0.2.7", 0, 7, nullptr, 1, up},
      {"a given line that is down is dropped", 1, 1, "192.0.2.7", 0, 0, down, 1, up},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    lines.Clear(1);
    if (c.withDown) {
      down->AddRef();
      lines.Append(down);
    }
    if (c.withUp) {
      up->AddRef();
      lines.Append(up);
    }
    type->Settings()->restrictToLine = c.restrict;
    LINECHOICE context;
    context.request = &request;
    context.noLine = c.noLine;
    context.line = c.given;
    EXPECT_EQ(instance->ChooseLine(&context, c.host, 0, 0, 1, 0), c.answer);
    if (c.answer) {
      EXPECT_EQ(context.line, c.chosen);
    }
  }
  LINECHOICE none;
  EXPECT_EQ(instance->ChooseLine(&none, "127.0.0.1", 0, 0, 0, 0), 0);  // no request
  lines.Clear(1);
  instance->control->lines = nullptr;
  down->Release();
  up->Release();
}

// One suite per mode: within one process every test of a mode runs before the
// other mode loads the sockets library its own way.
INSTANTIATE_TEST_SUITE_P(AsynchronousSelect, TcpService, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Poll, TcpService, ::testing::Values(0));
