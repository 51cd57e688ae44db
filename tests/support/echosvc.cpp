#include "support/echosvc.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "comms/linkopen.h"
#include "comms/objsend.h"
#include "comms/reqmon.h"
#include "comms/tcpctl.h"
#include "comms/winsockd.h"
#include "support/freeport.h"
#include "comms/winsockl.h"
#include "os/ossock.h"

namespace {

ECHOEVENTFN g_onEvent = nullptr;

// Connections of the service carry a serial number, so that their status
// events can be told apart even when memory is reused.
class ECHOCONNECTION : public DATACONNECTION {
 public:
  ECHOCONNECTION(DATACONNECTION& model, int remember, int32_t user, int32_t serialNumber)
      : DATACONNECTION(model, remember, user), serial(serialNumber) {}
  int32_t serial;
};

// Connections accepted without an accepted monitor are plain copies of the
// listening one: they get their serial number with their first event and keep
// it until their last, so a reused address starts a new serial.
std::mutex g_serialsLock;
std::map<DATACONNECTION*, int32_t> g_serials;
std::atomic<int32_t> g_nextSerial{0};

int32_t SerialOf(DATACONNECTION* connection, int event) {
  if (auto* echo = dynamic_cast<ECHOCONNECTION*>(connection)) return echo->serial;
  std::lock_guard<std::mutex> lock(g_serialsLock);
  auto it = g_serials.find(connection);
  int32_t serial = it != g_serials.end() ? it->second : (g_serials[connection] = ++g_nextSerial);
  if (event == CONN_FORCED || event == CONN_OPEN_FAILED || event == CONN_CLOSED) g_serials.erase(connection);
  return serial;
}

void ReportEvent(DATACONNECTION* connection, int event) {
  int32_t serial = SerialOf(connection, event);
  ECHOEVENTFN onEvent = g_onEvent;
  if (onEvent) onEvent(serial, event);
  CallDataConnectionHook(connection, event);
}

class ECHOMONITOR : public REQUESTMONITOR {
 public:
  using REQUESTMONITOR::REQUESTMONITOR;

  DATACONNECTION* CreateConnection(DATACONNECTION* model, int remember, int32_t user) override {
    DATACONNECTION* made = new ECHOCONNECTION(*model, remember, user, ++serials);
    made->AddRef();
    return made;
  }
  DATAREQUEST* CreateRequest(IOBUFFER* buffer, DATACONNECTION*) override {
    DATAREQUEST* request = new DATAREQUEST();
    request->AddRef();
    if (!request->AppendBody(buffer, nullptr, int32_t(buffer->Remaining()))) {
      request->Finish();
      return nullptr;
    }
    return request;
  }
  int ProcessRequest(DATAREQUEST* request) override {
    DATARESULT* result = new DATARESULT(request);
    result->AddRef();
    result->body = request->body;
    result->body->AddRef();
    int queued = request->connection->QueueResult(result);
    result->Finish();
    request->Finish();
    if (queued) ++exchanges;
    return queued;
  }
  int SendResult(DATARESULT* result, DATACONNECTION* connection) override {
    return SendObjectData(result->body, connection, result);
  }
  REQUESTMONITOR* CreateMonitor(int32_t direction) override {
    return new ECHOMONITOR(control, direction);
  }

  std::atomic<int32_t> serials{0};
  std::atomic<int32_t> exchanges{0};
};

}  // namespace

class ECHOSERVICE {
 public:
  explicit ECHOSERVICE(int async) : asyncSelect(async) {
    OsRegisterSocketLibraries();
    saved = CommSettings;
    CommSettings.asyncSelect = asyncSelect;
    CommSettings.localLoop = 1;
    control = new WINSOCKCONTROL;
    control->AddRef();
    // Many clients connect at once: a short listen queue would drop them.
    control->listenBacklog = 1024;
    line = new LINKINTERFACE("loopback");
    line->AddRef();
    line->address = winsock::inet_addr("127.0.0.1");
    monitor = new ECHOMONITOR(control, REQUESTMONITOR::kInbound);
    monitor->AddRef();
    monitor->statusCallback = &ReportEvent;
    monitor->inlineListener = asyncSelect;
    // A port of the tests' own, below the range the system assigns from: a
    // port the system assigned could be one another test's client still
    // connects to (a server of its that ended), whose connections this
    // service would then count as its own.
    const std::string port = std::to_string(PickLoopbackPort());
    listening = new DATACONNECTION(control, "echo", "", port.c_str(), "Windows Sockets");
    listening->AddRef();
    listening->notLooped = 1;
  }
  ~ECHOSERVICE() {
    monitor->Stop();
    // Out of the monitor's chain before the monitor goes; the chain's reference with it.
    listening->ForceDisconnect();
    if (opened) listening->Release();
    listening->Release();
    monitor->Release();
    StopWinsock(control, 1);
    control->Release();
    line->Release();
    CommSettings = saved;
    if (ownManagerThread) DataManager->StopThread();
  }

  bool Start() {
    if (asyncSelect && !DataManager->ThreadRuns()) {
      if (!DataManager->StartThread()) return false;
      ownManagerThread = 1;
    }
    listening->AddRef();  // the monitor chain's
    opened = OpenLink(listening, OPEN_LISTEN, 0, 4096, monitor, nullptr, nullptr, nullptr, line);
    if (!opened) {
      listening->Release();
      return false;
    }
    port = uint16_t(std::atoi(listening->port));
    if (!monitor->StartListener(listening, &ListenerLoop)) return false;
    return monitor->StartLoop(asyncSelect) == 1;
  }

  int asyncSelect;
  int opened = 0;
  int ownManagerThread = 0;
  COMMSETTINGS saved;
  WINSOCKCONTROL* control = nullptr;
  LINKINTERFACE* line = nullptr;
  ECHOMONITOR* monitor = nullptr;
  DATACONNECTION* listening = nullptr;
  uint16_t port = 0;
};

ECHOSERVICE* StartEchoService(int asyncSelect, ECHOEVENTFN onEvent) {
  g_onEvent = onEvent;
  g_nextSerial = 0;
  ECHOSERVICE* service = new ECHOSERVICE(asyncSelect);
  if (!service->Start()) {
    delete service;
    return nullptr;
  }
  return service;
}

void StopEchoService(ECHOSERVICE* service) { delete service; }

uint16_t EchoServicePort(ECHOSERVICE* service) { return service->port; }

int32_t EchoServiceConnections(ECHOSERVICE* service) {
  return service->monitor->Connections().Count() - 1;
}

int32_t EchoServiceSerials(ECHOSERVICE* service) {
  return service->monitor->serials.load() + g_nextSerial.load();
}

int32_t EchoServiceExchanges(ECHOSERVICE* service) { return service->monitor->exchanges.load(); }
