// The TCP gateway layer's service classes: the type, its TCP/IP settings, the
// configured service with its listening side (sockets control, inbound request
// monitor, listening connection) and the worker instance with its outbound side
// (its own sockets control, outbound monitor and the template every server
// connection is copied from). TELNET, FTP and the HTTP proxy derive from them.
//
// The definition operations that load and apply the content-security settings
// (TCPSECURITY, gateways/tcpsecur.h) live here too.
#pragma once
#include <cstdint>
#include <string>

#include "comms/winsockc.h"
#include "gateways/picssyst.h"
#include "gateways/tcpconn.h"
#include "gateways/tcphost.h"
#include "gateways/tcpsecur.h"
#include "gateways/urlfilt.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/appsecur.h"

class TCPUSER;
class TCPAPPINSTANCE;
class TCPDEFINITION;

class TCPAPPCFG : public APPCFG {
  WD_CLASSINFO(TCPAPPCFG, "TCPAPPCFG", "tcAC")
 public:
  // Loads "MIME File Types" once (while the list is empty), then the keys below
  // in their order; a malformed value leaves the default, becomes the bad key
  // (the last one wins) and fails the read without the base's keys.
  int ReadSettings(PROFILE* profile, const char* section) override;

  char outboundPort[kTextSize] = {};     // "TCP/IP Outbound Port"
  int32_t strictCompliance = 0;          // "Strict Compliance"
  int32_t secureListen = 0;              // "Secure Listen"
  int32_t synchronousAccept = 0;         // "Synchronous Accept"
  int32_t optimizeDnsLookup = 0;         // "Optimize DNS Lookup"
  int32_t dnsCacheTimeout = 1800;        // "DNS Cache Timeout" (seconds)
  int32_t connectionRetries = 0;         // "Connection Retries" (0: the system default)
  int32_t connectionTimeout = 0;         // "Connection Timeout"
  int32_t activityTimeout = 0;           // "Activity Timeout"
  int32_t shutdownTimeout = 0;           // "Shutdown Timeout"
  int32_t idleConnectionTimeout = 120;   // "Idle Connection Timeout" (seconds)
  int32_t udpReplyTimeout = 5;           // "UDP Reply Timeout" (seconds)
  int32_t useIdleDetection = 0;          // "Use Idle Detection"
  int32_t dropIdleConnections = 0;       // "Drop Idle Connections"
  int32_t receiveWindowMultiple = 0;     // "TCP/IP Receive Window Multiple" (0 counts as 1)
  int32_t sendWindowMultiple = 0;        // "TCP/IP Send Window Multiple"
};

// Loads the section's keys into MimeFileTypes when the list is empty; the
// number of pairs loaded.
int32_t LoadMimeFileTypes(PROFILE* profile);

class TCPAPPTYPE : public APPTYPE {
  WD_CLASSINFO(TCPAPPTYPE, "TCPAPPTYPE", "tcAT")
 public:
  TCPAPPTYPE(const char* name = nullptr, const char* logName = nullptr, int withConfiguration = 1,
             int withLog = 1);
  ~TCPAPPTYPE() override;

  APPDEFINITION* CreateDefinition() override;
  TCPAPPCFG* Settings() const { return dynamic_cast<TCPAPPCFG*>(configuration); }
};

// Settings a line choice works on; the service keeps one per outbound request.
struct LINECHOICE {
  APPREQUEST* request = nullptr;
  LINKINTERFACE* line = nullptr;  // the chosen line (none: no line)
  int32_t noLine = 0;             // the request goes out without a line
  int32_t mayDial = 0;
  int32_t waitingForLine = 0;     // sent to wait for a line already
};

// The listen queue of a service's listening socket (the listen call takes the
// smaller of it and the service's connections).
inline constexpr int32_t kTcpListenBacklog = 128;

class TCPDEFINITION : public APPDEFINITION {
  WD_CLASSINFO(TCPDEFINITION, "TCPDEFINITION", "tcDF")
 public:
  // With an instance asked for it makes one; counts the definition; the first
  // definition of the program makes the client-PC table.
  explicit TCPDEFINITION(APPTYPE* type = nullptr, int withInstance = 1);
  // The last definition empties and deletes the client-PC table.
  ~TCPDEFINITION() override;

  // Added after the base's operations.
  virtual TCPAPPINSTANCE* NewInstance(TCPAPPINSTANCE* parent);

  void Terminate() override;
  APPRATINGSYS* CreateRatingSystem(const char* ratingFileName) override;
  void NetworkSettingsChanged(int applied) override;
  void RenameUser(const char* oldName, const char* newName) override;
  int PrepareNetwork() override;
  int StartApplication() override;
  int StopApplication() override;
  int LineConnectRequested(LINKINTERFACE* line) override;
  int LineHangupRequested(LINKINTERFACE* line) override;
  int32_t LoadSiteList(const char* fileName, int clear) override;
  void SecurityOptions(APPSECURITY* record, int direction) override;
  void UserChanged(APPUSER* user, const char* text, int removed) override;
  int32_t UserLogin(APPCONNECTION* connection, int login) override;

  TCPAPPCFG* Settings() const;
  TCPSECURITY* Security() const { return dynamic_cast<TCPSECURITY*>(security); }
  TCPAPPINSTANCE* FirstInstance();
  // The port the service listens on now ("" while it does not listen).
  const char* ListeningPort() const { return listening ? listening->port : ""; }

  WINSOCKCONTROL* control = nullptr;
  TCPREQMONITOR* monitor = nullptr;
  TCPCONNECTION* listening = nullptr;
  int32_t secondaryLine = 0;          // set by services that may use the secondary line
  CHAIN<TCPUSER>* clientTable = nullptr;

 protected:
  // The monitors a service runs; a service with monitors of its own overrides them.
  virtual TCPREQMONITOR* NewMonitor(WINSOCKCONTROL* control, int32_t direction);

 private:
  friend class TCPAPPINSTANCE;
  int32_t m_listenOpened = 0;
};

class TCPAPPINSTANCE : public APPINSTANCE {
  WD_CLASSINFO(TCPAPPINSTANCE, "TCPAPPINSTANCE", "tcAI")
 public:
  explicit TCPAPPINSTANCE(TCPDEFINITION* definition = nullptr);
  ~TCPAPPINSTANCE() override;

  void RequestStop() override;
  int Start(APPRUNNER routine) override;
  int Stop() override;
  // A server connection copied from the template, with `deliver` as its
  // result-delivery mark and one reference; none without a template.
  virtual TCPCONNECTION* NewConnection(int32_t deliver);
  // 1: connect now (on context->line, or without a line); 0: not now.
  virtual int ChooseLine(LINECHOICE* context, const char* host, int queue, int resume,
                         int mayDial, int32_t lineNumber);

  // Opens a server connection to the host (its port text names the port), on
  // the line when one was chosen; OpenLink's answer. The monitor's chain takes
  // a reference of its own; the caller keeps its own.
  // With a sites log the client PC's access is logged now, or, with logOnConnect,
  // once the connection stands (RecordServerAccess).
  int ConnectToServer(TCPCONNECTION* connection, LINKINTERFACE* line, const char* host, int logOnConnect = 0);
  // The same for a connection that already holds its address.
  int ConnectToServerLink(TCPCONNECTION* connection, LINKINTERFACE* line);

  TCPDEFINITION* Definition() const { return static_cast<TCPDEFINITION*>(definition); }

  TCPREQMONITOR* monitor = nullptr;
  WINSOCKCONTROL* control = nullptr;
  TCPCONNECTION* templateConnection = nullptr;
  TCPAPPINSTANCE* parent = nullptr;
  CHAIN<APPINSTANCE> children;
  int32_t countingMark = 0;  // which request counter of a line ChooseLine increases

 private:
  // The outbound side whose sockets a line uses.
  TCPAPPINSTANCE* SideFor(LINKINTERFACE* line);
  int32_t m_templateOpened = 0;
};

// Interface selection words of "TCP/IP Outbound Interfaces".
enum OUTBOUNDKIND : int { OUTBOUND_ALL = 1, OUTBOUND_DEFAULT = 2, OUTBOUND_DYNAMIC = 3 };
extern const KEYWORDREC OutboundInterfaceKeywords[];
// The kind the setting selects; *names gets what goes with it: for ALL the rest
// of the setting, for DYNAMIC the line names in double quotes separated by
// commas up to the first line named "none" (at most 255 characters).
int OutboundInterfaceSelection(const char* setting, const char* const* lineNames, int lineCount,
                               std::string* names);
// A window size from the system default and the service's multiple (0 counts
// as 1), cut to 65535.
// The sites log's line of a server connection whose access waits to be logged:
// "USER <name> accessed <host>:<port> using <service>" once it stands (reached),
// "USER <name> was refused by <host>:<port> using <service>" when it could not be
// made or the gateway refused the target. Once per connection.
void RecordServerAccess(TCPCONNECTION* server, APPDEFINITION* definition, int reached);

int32_t WindowSize(int32_t systemDefault, int32_t multiple);

// A service's new instance, one reference for the caller; with a parent it joins
// the parent's children (the chain holds a reference of its own).
TCPAPPINSTANCE* AdoptInstance(TCPAPPINSTANCE* made, TCPAPPINSTANCE* parent);
// Whether the gateway's configuration lets clients from outside the LAN in.
int AllowExternalUsers();
// Whether a relay service admits a client connection: logged in as its PC,
// from outside only where that is allowed, its account holding accessBit. A
// login that the service refuses is taken back at once (login state 3).
int AdmitsClient(TCPCONNECTION* client, uint32_t accessBit);

// Client admission (built in its own unit): the table build and release, and
// the admission itself.
void BuildClientTable(TCPDEFINITION* first);
void ReleaseClientTable();
