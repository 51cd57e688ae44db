// Throughput of the TELNET relay against a direct transfer: 256 MB from a client
// to a server that reads them and answers, once straight to the server and once
// through the TELNET service on 127.0.0.1 (its relay, framing and flow control).
// What is timed is the same transfer both ways: the direct run from its connect
// to the server's answer; the relayed run from the client's "open" command
// (the service's connect to the server, then every byte) to the answer. The
// service's welcome and prompt before the command are not part of a direct
// transfer and are read before the clock starts.
// Each is taken as the best of a few runs; the ratio relay / direct throughput
// is printed at the end (1.00 = as fast; higher is better). The service's loops
// run on their own threads; "shared" as the third argument runs them on the
// data manager's thread, as in the program. WD_BENCH_SEND_LIMIT=<bytes> in the
// environment sets the service's send limit (what one send call carries at
// most) in place of its default.
// The CPU time the whole process spends on each transfer (client, service and
// sink alike) is printed too: on a busy machine the threads of a transfer
// seldom run side by side, and the rates then follow the CPU time per byte,
// which varies much less from run to run than the rates do.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include "comms/reqmon.h"
#include "gateways/telappl.h"
#include "gateways/telpeers.h"
#include "os/ossock.h"
#include "platform/pgmthrea.h"
#include "platform/strutil.h"
#include "server/appmgr.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

// The bytes of one transfer and the runs of each kind; the command line may
// give others (MB, runs) for a longer look, e.g. under a profiler. The relayed
// run's connect is a fixed cost of a few milliseconds: a transfer of some tens
// of milliseconds would show it as lost throughput, so the default is long
// enough for the rate to be the relay's own.
size_t g_total = size_t(256) << 20;
int g_runs = 3;

// Every PC is a user: the client table plays no part in the figure.
class BENCHTELNET : public TELDEFINITION {
 public:
  using TELDEFINITION::TELDEFINITION;
  int32_t UserLogin(APPCONNECTION* connection, int login) override {
    if (login && connection && !connection->user) {
      auto* user = new APPUSER(connection->clientName, "pc");
      user->AddRef();
      connection->user = user;
    }
    return APPDEFINITION::UserLogin(connection, login);
  }
};

// Reads until what arrived ends with the text; in reads of what is there, as the
// peer sends nothing more until it is answered. False at an end or a time-out.
bool ReadThrough(int fd, const std::string& text) {
  std::string got;
  char chunk[4096];
  // Each turn takes at least a byte or gives up (reads time out).
  while (got.size() < text.size() || got.compare(got.size() - text.size(), text.size(), text) != 0) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    got.append(chunk, size_t(n));
  }
  return true;
}

// The CPU seconds the process has spent so far, all its threads together.
double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct TRANSFERTIMES {
  double seconds = -1;  // -1: the transfer failed
  double cpu = 0;       // CPU seconds of the process over the same span
};

// Moves g_total bytes to a fresh sink, straight or through the relay.
TRANSFERTIMES Transfer(uint16_t relayPort) {
  const std::string chunk(64 * 1024, 'x');
  SCRIPTEDSERVER sink([](int fd) {
    char buffer[65536];
    size_t got = 0;
    while (got < g_total) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    SendAll(fd, "ok\n");
  });
  auto start = std::chrono::steady_clock::now();
  double cpuStart = ProcessCpuSeconds();
  int fd = ConnectFrom(nullptr, relayPort ? relayPort : sink.port);
  if (fd < 0) return {};
  if (relayPort) {
    if (!ReadThrough(fd, "Gateway> ")) {
      ::close(fd);
      return {};
    }
    start = std::chrono::steady_clock::now();
    cpuStart = ProcessCpuSeconds();
    SendAll(fd, "open 127.0.0.1:" + std::to_string(sink.port) + "\r\n");
  }
  for (size_t sent = 0; sent < g_total; sent += chunk.size()) SendAll(fd, chunk);
  const bool ok = ReadThrough(fd, "ok\n");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpuStart;
  ::close(fd);
  if (!ok) return {};
  return {seconds, cpu};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::atoi(argv[1]) > 0) g_total = size_t(std::atoi(argv[1])) << 20;
  if (argc > 2 && std::atoi(argv[2]) > 0) g_runs = std::atoi(argv[2]);
  const bool shared = argc > 3 && std::strcmp(argv[3], "shared") == 0;
  OsRegisterSocketLibraries();
  CommSettings.localLoop = 1;
  CommSettings.asyncSelect = 1;
  ServerSystem = new SVRSYSTEM;
  ServerSystem->AddRef();
  ServerSystem->serversStarted = 1;
  if (shared && !DataManager->StartThread()) {
    std::fprintf(stderr, "the data manager's thread did not start\n");
    return 1;
  }
  auto* type = new TELAPPTYPE("TELNET", "TELNET", 1, 1);
  type->AddRef();
  TCPAPPCFG* cfg = type->Settings();
  CopyText(cfg->tcpipLink, "Windows Sockets", sizeof cfg->tcpipLink);
  cfg->tcpipConnections = 64;
  cfg->ipProtocol = 6;
  cfg->enableAutoDial = 0;
  // The most bytes one send call carries (0: the service's default, 8 KB while
  // send limiting is on), to weigh what the limit costs the relay.
  if (const char* limit = std::getenv("WD_BENCH_SEND_LIMIT")) cfg->tcpipSendLimit = std::atoi(limit);
  auto* definition = new BENCHTELNET(type, 1);
  definition->AddRef();
  type->definition = definition;
  SVRAPPMANAGER& manager = ServerSystem->manager;
  manager.monitorThread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
  manager.monitorThread->AddRef();
  manager.monitorThread->Start(&AppRequestMonitor, &manager);
  bSPOINTER* node = manager.definitions.Append(definition);
  definition->AddRef();
  if (definition->StartApplication() != 1) {
    std::fprintf(stderr, "the TELNET service did not start\n");
    return 1;
  }
  const uint16_t port = uint16_t(std::atoi(definition->ListeningPort()));

  double direct = 1e9, relayed = 1e9, directCpu = 1e9, relayedCpu = 1e9;
  for (int run = 0; run < g_runs; ++run) {
    const TRANSFERTIMES d = Transfer(0), r = Transfer(port);
    if (d.seconds > 0) {
      direct = std::min(direct, d.seconds);
      directCpu = std::min(directCpu, d.cpu);
    }
    if (r.seconds > 0) {
      relayed = std::min(relayed, r.seconds);
      relayedCpu = std::min(relayedCpu, r.cpu);
    }
    std::printf("run %d: direct %.3f s (CPU %.3f s), relay %.3f s (CPU %.3f s)\n", run + 1, d.seconds,
                d.cpu, r.seconds, r.cpu);
  }
  const double mb = double(g_total) / (1 << 20);
  std::printf("\n%.0f MB one way, best of %d%s\ndirect %.1f MB/s\nrelay  %.1f MB/s\n", mb, g_runs,
              shared ? ", loops on the shared thread" : "", mb / direct, mb / relayed);
  std::printf("CPU per MB, least of the runs: direct %.3f ms, relay %.3f ms\n", 1e3 * directCpu / mb,
              1e3 * relayedCpu / mb);
  std::printf("direct / relay CPU: %.2f\n", directCpu / relayedCpu);
  std::printf("relay / direct throughput: %.2f\n", direct / relayed);

  definition->StopApplication();
  manager.StopMonitor();
  if (shared) DataManager->StopThread();
  if (manager.definitions.Remove(node)) definition->Release();
  type->definition = nullptr;
  definition->Release();
  type->Release();
  ServerSystem->Release();
  ServerSystem = nullptr;
  return 0;
}
