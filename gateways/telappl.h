// The TELNET service: its type, definition and worker instance, the dialogue
// with a client (admission, the optional fixed target, the commands), opening
// the server connection for a client and the status events of both sides.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "gateways/tcpapp.h"
#include "gateways/telconn.h"

class TELAPPTYPE : public TCPAPPTYPE {
  WD_CLASSINFO(TELAPPTYPE, "TELAPPTYPE", "TATP")
 public:
  // Names default to "TELNET".
  TELAPPTYPE(const char* name = nullptr, const char* logName = nullptr, int withConfig = 1,
             int withLog = 1);
  // A TELDEFINITION with its first instance, kept as the type's definition.
  APPDEFINITION* CreateDefinition() override;
};

class TELDEFINITION : public TCPDEFINITION {
  WD_CLASSINFO(TELDEFINITION, "TELDEFINITION", "TDEF")
 public:
  TELDEFINITION(APPTYPE* type, int withInstance);

  // Makes the inbound side (sockets control, monitor, listening connection with
  // CR LF line ends and the host separator) and installs the relay hooks, then
  // starts as every TCP service does.
  int StartApplication() override;
  int StopApplication() override;
  TCPAPPINSTANCE* NewInstance(TCPAPPINSTANCE* parent) override;

  // "Unable to connect" to the client, with prompt and prefix; the client reads
  // on for another try, or closes after the text when its target was fixed.
  virtual void ReportConnectFailure(DATACONNECTION* connection);
  // The user's "TELNET Server", else the default one; null when both are empty.
  virtual const char* GetTargetHost(DATACONNECTION* connection);
  // The relay never logs in on its own: 0.
  virtual int CheckServerReply(const char* commandWord, const char* replyText);

 protected:
  // Relay monitors: the inbound one hands its status events to
  // HandleClientConnectionEvent, the outbound one to HandleServerConnectionEvent.
  TCPREQMONITOR* NewMonitor(WINSOCKCONTROL* control, int32_t direction) override;
};

class TELAPPINSTANCE : public TCPAPPINSTANCE {
  WD_CLASSINFO(TELAPPINSTANCE, "TELAPPINSTANCE", "TAIN")
 public:
  explicit TELAPPINSTANCE(TCPDEFINITION* definition = nullptr);

  // Makes the outbound side (LF line ends) and installs the hooks, then the TCP
  // start with the routine given or RunRelayInstance.
  int Start(APPRUNNER routine) override;
  int Stop() override;
  TCPCONNECTION* NewConnection(int32_t deliver) override;
  // Dispatch of one queued request by its tag; 1 when it goes on.
  virtual int ProcessRequest(APPREQUEST* request);
  // A datagram of a peer without a relay yet (its sender in the header): the
  // peer is admitted as a client would be, a socket toward the service's target
  // is opened for it (a UDPCONNECTION) and the datagram queued there. 1 when it
  // was taken (the request is then detached from its process).
  virtual int ProcessDatagram(DATAREQUEST* request);
  // The relay of a datagram peer: admitted, its target checked, its line
  // chosen and its socket opened toward the target (held for the caller);
  // null when the peer may not go there or the socket cannot be opened.
  UDPCONNECTION* OpenDatagramSession(APPREQUEST* process, TELCONNECTION* port, uint32_t address,
                                     uint16_t peerPort);
  // A cancelled request taken from the queue: its end call runs, then its process is freed.
  virtual void EndCancelled(APPREQUEST* process);

  // A datagram peer that may not be relayed (refused, no target, no line) is
  // remembered for the quiet time of a relay: its datagrams meanwhile are
  // dropped at the port, without a login or a line choice each.
  void RememberRefusedPeer(uint32_t address, uint16_t peerPort, int32_t seconds);
  int IsRefusedPeer(uint32_t address, uint16_t peerPort);
  static constexpr size_t kMostRefusedPeers = 1024;

 private:
  std::mutex m_refusedGuard;
  std::map<uint64_t, int64_t> m_refusedUntilMs;  // peer -> process clock
};

// A datagram that came to a datagram service's port: queued on the relay of its
// sender when one stands ready, else handed to the service, which opens one.
// The request is always taken (finished when it goes nowhere); 1.
int TakeClientDatagram(DATAREQUEST* request, TELCONNECTION* port, APPDEFINITION* owner);
// A reply of a datagram relay's target: addressed to the relay's peer and
// queued on the service's port; the relay stays open. The result is taken.
void RelayDatagramReply(DATARESULT* result, UDPCONNECTION* session);
// The relay of the peer (address in network order, port in host order) through
// the service's port, held for the caller; with readyOnly only one whose first
// datagram is queued. Null when there is none.
UDPCONNECTION* FindDatagramSession(APPDEFINITION* definition, TELCONNECTION* port, uint32_t address,
                                   uint16_t peerPort, int readyOnly);
// Whether a datagram peer is the gateway PC: it sends from one of the gateway's
// own addresses (a loopback address other than 127.0.0.1 stands for another PC).
int IsGatewayDatagramPeer(uint32_t address);

// The instance loop: one pass over the queue per call.
void RunRelayInstance(APPINSTANCE* instance);
// Status events of client and server connections.
void HandleClientConnectionEvent(DATACONNECTION* connection, int event);
void HandleServerConnectionEvent(DATACONNECTION* connection, int event);

// Would this connected server link take a client where it may not go (the
// gateway itself, its loopback for other PCs, its own service ports)? The
// client's standing is given: whether it is the gateway PC.
int IsRefusedServerTarget(COMMLINK* serverLink, int clientIsGateway);
// The same for a server connection once it stands. The standing given is the
// one kept when the client's request was taken (ClientStanding): a client
// leaving meanwhile takes its link, and with it its address, away.
int IsRefusedServerConnection(DATACONNECTION* server, int clientIsGateway);
// Whether the client link comes from the gateway PC itself.
int IsGatewayClientLink(COMMLINK* clientLink);
// The same for a client connection, from its link now (0 without one).
int IsGatewayClientOf(DATACONNECTION* client);
// The client's standing to keep when its request is taken: the one already
// kept (0 or 1), else (-1) read from its link now.
int ClientStanding(int kept, DATACONNECTION* client);
// The ports of the gateway's services (host order), from one walk over the
// services the manager holds. ServicePorts: every service's configured port
// and the port its listening socket is bound to (where no relay may go).
// ListeningPorts: each TCP service's port as its listening connection names it.
std::vector<uint16_t> ServicePorts();
std::vector<uint16_t> ListeningPorts();
// The peer's and the gateway's own address of a connected socket link
// (network order); 0 when the link is none or its peer is not known.
int LinkAddresses(COMMLINK* link, uint32_t* peer, uint32_t* own);

// The module's start: the first initialiser makes the TELNET type and fills the
// server core's type holder, the last one lets it go.
class TELCLASS_INIT {
 public:
  TELCLASS_INIT();
  ~TELCLASS_INIT();
};
static TELCLASS_INIT telclass_init;
