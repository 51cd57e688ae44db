// The FTP service: its type and module start, its definition (the listening
// side and the pool of parked server connections), its worker instance (the
// outbound side and the dispatcher of the gateway's own requests), the status
// events of client and server connections, and the data connections the
// gateway opens for a transfer: to the client's PORT address, and a port of its
// own that the server connects to.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "gateways/ftpcfg.h"
#include "gateways/ftpconn.h"
#include "gateways/ftpmon.h"
#include "gateways/ftpmsg.h"
#include "gateways/telappl.h"

// What a parked connection's status row says.
inline constexpr char kFtpIdleText[] = "Idle";

class FTPFILEREQUEST;

class FTPAPPTYPE : public TELAPPTYPE {
  WD_CLASSINFO(FTPAPPTYPE, "FTPAPPTYPE", "tfAT")
 public:
  // Named "FTP", with a log and the FTP settings as its configuration.
  FTPAPPTYPE();
  // An FTPDEFINITION with its first instance, kept as the type's definition.
  APPDEFINITION* CreateDefinition() override;
};

class FTPDEFINITION : public TELDEFINITION {
  WD_CLASSINFO(FTPDEFINITION, "FTPDEFINITION", "tfAD")
 public:
  explicit FTPDEFINITION(APPTYPE* type);

  // The listening side: the FTP monitor, a control connection with LF line
  // ends and the FTP framing; the outbound port number is published.
  int StartApplication() override;
  // The FTP client's conversations end first (their proxy told, nothing
  // parked), then the parked connections go, then the relay's stop.
  int StopApplication() override;
  TCPAPPINSTANCE* NewInstance(TCPAPPINSTANCE* parent) override;
  // One "420 Unable to connect" reply, then the client's next line is read.
  void ReportConnectFailure(DATACONNECTION* connection) override;
  // The FTP service has no fixed target.
  const char* GetTargetHost(DATACONNECTION* connection) override;
  // A log-in waits for the server's greeting, which the client never sees.
  int CheckServerReply(const char* commandWord, const char* replyText) override;

  // The service's own settings (defaults before the first read).
  const FTPSETTINGS& FtpSettings() const;
  int32_t SecureListen() const;

  // The pool of server connections kept for reuse (see FTPPOOL).
  FTPCONNECTION* FindPooled(const FTPPOOLKEY& wanted) { return pool.FindPooled(wanted); }
  void Unpool(FTPCONNECTION* connection) { pool.Unpool(connection); }
  // Parks the connection; its status row reads "Idle".
  int Park(FTPCONNECTION* connection, int notClean);

  FTPPOOL pool;

 protected:
  TCPREQMONITOR* NewMonitor(WINSOCKCONTROL* control, int32_t direction) override;
};

class FTPAPPINSTANCE : public TELAPPINSTANCE {
  WD_CLASSINFO(FTPAPPINSTANCE, "FTPAPPINSTANCE", "tfAI")
 public:
  explicit FTPAPPINSTANCE(TCPDEFINITION* definition = nullptr) : TELAPPINSTANCE(definition) {}

  // The outbound side: sockets control with the FTP framing, the template
  // control connection; then the relay instance's start.
  int Start(APPRUNNER routine) override;
  // A server control connection from the template; deliver is its
  // result-delivery mark.
  TCPCONNECTION* NewConnection(int32_t deliver) override;
  // PORT and the commands the gateway handles itself run here and live on with
  // their connection; the rest as the relay dispatches them.
  int ProcessRequest(APPREQUEST* request) override;
  // A cancelled FTP client request ends its conversation (the proxy is told,
  // its connections closed) with its process; the rest as the relay ends them.
  void EndCancelled(APPREQUEST* process) override;

  FTPDEFINITION* FtpDefinition() const;

  // The FTP client's requests whose conversation is under way (one reference
  // each). A request is stepped only under clientRun, on whichever thread;
  // once clientStopped is set every request ends at once.
  std::mutex clientRun;
  std::vector<FTPFILEREQUEST*> clientRequests;
  int32_t clientStopped = 0;
};

// Status events of the inbound side (clients and their data connections) and
// of the outbound side (servers and their data connections).
void HandleFtpClientEvent(DATACONNECTION* connection, int event);
void HandleFtpServerEvent(DATACONNECTION* connection, int event);

// Opens the data connection of a port request: to the client's address and
// port (from the service port minus 1, any port when that one is taken), or a
// port of the gateway's own for one peer, the server (any peer when "Secure
// Listen" is off). Control and data connection are paired; 1 when opened.
int OpenDataConnection(FTPPORTREQUEST* port, FTPAPPINSTANCE* instance);
// The gateway's own PORT for a server connection: a data port opened on the
// address the server connection leaves from. One reference for the caller, or
// null when no port could be opened.
FTPPORTREQUEST* MakeServerDataPort(FTPAPPINSTANCE* instance, FTPCONNECTION* server);
// Unpairs the control connection's data connection and disconnects it.
void DropDataConnection(FTPCONNECTION* control);

// The module's start: the first initialiser makes the FTP type and fills the
// server core's type holder, the last one lets it go.
class FTPCLASS_INIT {
 public:
  FTPCLASS_INIT();
  ~FTPCLASS_INIT();
};
static FTPCLASS_INIT ftpclass_init;
