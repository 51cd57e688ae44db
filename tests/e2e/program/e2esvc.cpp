// A small service for the end-to-end tests of the program, linked into a test build
// of it (wendrake_e2e) in the TELNET slot of the application table until the real
// gateways exist. It listens on its "TCP/IP Service Port" (127.0.0.1) while it runs,
// so a test sees the program ready from outside, and its section says how it
// behaves: "Test Start" NO makes its start fail; on its final save it writes
// "<name>.SAVED" in the configuration directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/strutil.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appmgr.h"
#include "server/svrsys.h"

namespace {

class E2ECFG : public APPCFG {
 public:
  int ReadSettings(PROFILE* profileArg, const char* sectionArg) override {
    const int result = APPCFG::ReadSettings(profileArg, sectionArg);
    int32_t value = 1;
    if (profileArg && profileArg->GetBool(sectionArg, "Test Start", &value) == 1) {
      badKey = "Test Start";
      return 0;
    }
    start = value;
    return result;
  }
  int32_t start = 1;
};

class E2EDEFINITION : public APPDEFINITION {
  WD_CLASSINFO(E2EDEFINITION, "E2EDEFINITION", "e2DF")
 public:
  explicit E2EDEFINITION(APPTYPE* typeArg) : APPDEFINITION(typeArg) {
    CopyText(name, typeArg->name, sizeof name);
  }
  int StartApplication() override {
    auto* cfg = static_cast<E2ECFG*>(type->configuration);
    if (!cfg->start) return 0;
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(std::atoi(cfg->tcpipServicePort)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_socket, 4) != 0) {
      close(m_socket);
      m_socket = -1;
      return 0;
    }
    return 1;
  }
  int StopApplication() override {
    if (m_socket >= 0) close(m_socket);
    m_socket = -1;
    return 1;
  }
  int LoadData() override { return 1; }
  int SaveData(int final, void*, uint32_t, uintptr_t) override {
    if (final && ServerSystem) {
      const std::string path = std::string(ServerSystem->configDirectory) + "/" + name + ".SAVED";
      if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
    }
    return 1;
  }

 private:
  int m_socket = -1;
};

class E2ETYPE : public APPTYPE {
  WD_CLASSINFO(E2ETYPE, "E2ETYPE", "e2TP")
 public:
  explicit E2ETYPE(const char* nameArg) : APPTYPE(nameArg) {
    configuration = new E2ECFG;
    configuration->AddRef();
  }
  APPDEFINITION* CreateDefinition() override {
    auto* made = new E2EDEFINITION(this);
    made->AddRef();
    return made;
  }
};

}  // namespace

// Registers the type; called by the test program's main before the main routine.
void RegisterE2EService() {
  auto* type = new E2ETYPE("TELNET");
  type->AddRef();
  TelnetTypeHolder = type;
}
