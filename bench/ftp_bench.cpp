// Throughput of a download through the FTP gateway against the same download
// made directly: a 32 MB file served by a real FTP server (the Python FTP
// server library) on 127.0.0.1, fetched in active mode with RETR, once
// straight from the server and once through the FTP service (its control
// relay, its two data connections and their flow control). Each is taken as
// the best of a few runs; the ratio gateway / direct throughput is printed at
// the end (1.00 = as fast; higher is better). A run whose file does not arrive
// whole counts as failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gateways/ftpappl.h"
#include "gateways/ftprig.h"
#include "os/ossock.h"
#include "platform/pgmthrea.h"
#include "platform/strutil.h"
#include "server/appmgr.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

constexpr size_t kTotal = size_t(32) << 20;
constexpr int kRuns = 3;

// Every PC is a user: the client table plays no part in the figure.
class BENCHFTP : public FTPDEFINITION {
 public:
  using FTPDEFINITION::FTPDEFINITION;
  int32_t UserLogin(APPCONNECTION* connection, int login) override {
    if (login && connection && !connection->user) {
      auto* user = new APPUSER(connection->clientName, "pc");
      user->AddRef();
      connection->user = user;
    }
    return APPDEFINITION::UserLogin(connection, login);
  }
};

// Seconds for one RETR of the file (log-in not counted), straight or through
// the gateway; -1 when the file did not arrive whole.
double Download(uint16_t gatewayPort, uint16_t serverPort, size_t size) {
  FTPTESTCLIENT client(gatewayPort ? gatewayPort : serverPort);
  if (!client.Connected()) return -1;
  client.Reply();
  const std::string user = gatewayPort ? "USER anonymous@127.0.0.1:" + std::to_string(serverPort)
                                       : std::string("USER anonymous");
  if (client.Command(user).compare(0, 3, "331") != 0) return -1;
  if (client.Command("PASS bench").compare(0, 3, "230") != 0) return -1;
  client.Command("TYPE I");
  const auto start = std::chrono::steady_clock::now();
  if (client.Port().compare(0, 3, "200") != 0) return -1;
  FTPTESTCLIENT::TRANSFER t = client.Transfer("RETR big.bin");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client.Command("QUIT");
  return t.data.size() == size ? seconds : -1;
}

}  // namespace

int main() {
  std::string served = (std::filesystem::temp_directory_path() / "wdbench.XXXXXX").string();
  if (!mkdtemp(served.data())) return 1;
  std::ofstream(served + "/big.bin", std::ios::binary) << std::string(kTotal, 'x');
  struct REMOVE {
    std::string path;
    ~REMOVE() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{served};
  PYFTPSERVER server(served);
  if (!server.Running()) {
    std::fprintf(stderr, "the Python FTP server library is not installed\n");
    return 1;
  }
  OsRegisterSocketLibraries();
  CommSettings.localLoop = 1;
  CommSettings.asyncSelect = 1;
  ServerSystem = new SVRSYSTEM;
  ServerSystem->AddRef();
  ServerSystem->serversStarted = 1;
  auto* type = new FTPAPPTYPE;
  type->AddRef();
  auto* cfg = dynamic_cast<FTPCFG*>(type->configuration);
  CopyText(cfg->tcpipLink, "Windows Sockets", sizeof cfg->tcpipLink);
  CopyText(cfg->outboundPort, "21", sizeof cfg->outboundPort);
  cfg->tcpipConnections = 64;
  cfg->ipProtocol = 6;
  cfg->enableAutoDial = 0;
  auto* definition = new BENCHFTP(type);
  definition->AddRef();
  type->definition = definition;
  SVRAPPMANAGER& manager = ServerSystem->manager;
  manager.monitorThread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
  manager.monitorThread->AddRef();
  manager.monitorThread->Start(&AppRequestMonitor, &manager);
  bSPOINTER* node = manager.definitions.Append(definition);
  definition->AddRef();
  if (definition->StartApplication() != 1) {
    std::fprintf(stderr, "the FTP service did not start\n");
    return 1;
  }
  const uint16_t port = uint16_t(std::atoi(definition->ListeningPort()));

  double direct = 1e9, gateway = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    const double d = Download(0, server.port, kTotal), g = Download(port, server.port, kTotal);
    if (d > 0 && d < direct) direct = d;
    if (g > 0 && g < gateway) gateway = g;
    std::printf("run %d: direct %.3f s, gateway %.3f s\n", run + 1, d, g);
  }
  const double mb = double(kTotal) / (1 << 20);
  std::printf("\n32 MB RETR, best of %d\ndirect  %.1f MB/s\ngateway %.1f MB/s\n", kRuns, mb / direct,
              mb / gateway);
  std::printf("gateway / direct throughput: %.2f\n", gateway < 1e9 ? direct / gateway : 0.0);

  definition->StopApplication();
  manager.StopMonitor();
  if (manager.definitions.Remove(node)) definition->Release();
  type->definition = nullptr;
  definition->Release();
  type->Release();
  ServerSystem->Release();
  ServerSystem = nullptr;
  return 0;
}
