// Service types and definitions: the contract between the server core and every
// service. A type makes exactly one definition; the definition owns its instances,
// its client connections and the chain of its active requests.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/chain.h"
#include "platform/semaphor.h"
#include "platform/textspan.h"

class PROFILE;
class APPCFG;
class APPLOG;
class APPLOCAL;
class APPDEFINITION;
class APPINSTANCE;
class APPREQUEST;
class APPCONNECTION;
class APPSECURITY;
class APPRATINGSYS;
class APPUSER;
class DATAREQUEST;
class DATARESULT;
class DATACONNECTION;
class LINKINTERFACE;
struct APPCACHE;
struct APPPROXIES;

class APPTYPE : public STORABLE {
  WD_CLASSINFO(APPTYPE, "APPTYPE", "APTP")
 public:
  static constexpr int kNameSize = 64;

  explicit APPTYPE(const char* name = nullptr);
  ~APPTYPE() override;

  // Slot order after the class information: CreateDefinition, ClearCache, WriteContents.
  // No default: the base abends "PVF001".
  virtual APPDEFINITION* CreateDefinition();
  virtual void ClearCache() {}
  virtual void WriteContents(const char* fileName, int detailed, int flag) {
    (void)fileName;
    (void)detailed;
    (void)flag;
  }
  // The service's keys read again while it runs (a changed service row).
  virtual void ReadSettingsAgain(PROFILE* profile, const char* section);

  char name[kNameSize] = {};         // "HTTP", "TELNET", "FTP"; "TCPIP" in the TCP layer
  PROFILE* profile = nullptr;        // always null: no service INI of its own
  APPCFG* configuration = nullptr;   // made by the derived type's constructor; owned
  APPLOG* log = nullptr;             // owned
  APPLOCAL* localHandler = nullptr;  // local-request commands, or null; owned
  int32_t applicationStatus = 0;     // from [Server Startup] "Application Status" at each start
  APPDEFINITION* definition = nullptr;
};

// Direction of CacheOptions/ProxyOptions: 0 fills the record from the service,
// 1 takes it into the service and saves. SecurityOptions: 0 takes the record into
// the service, 1 fills the record from the service. The apply flag of
// ServerNameChanged is 1 from a page, 0 at server start.
class APPDEFINITION : public STORABLE {
  WD_CLASSINFO(APPDEFINITION, "APPDEFINITION", "APPD")
 public:
  static constexpr int kNameSize = 9;  // at most 8 characters
  static constexpr uint32_t kDefaultAccessBit = 0x00100000;

  // Looks the access bit up by the type's name (application table, then the
  // application-servers table, else 0x00100000 and the unlisted flag of the type's settings).
  explicit APPDEFINITION(APPTYPE* type = nullptr);
  ~APPDEFINITION() override;

  // The contract every service implements, in slot order.
  virtual DATAREQUEST* CreateRequest(TEXTSPAN* requestLine);
  virtual int32_t CancelRequests();
  virtual void* ReservedOperation();
  virtual int CheckResponse(APPREQUEST* request);
  virtual int CheckRequest(APPREQUEST* request);
  virtual int WriteIndex(const char* fileName);
  virtual int WriteStatistics(const char* fileName, int append);
  virtual void Terminate();
  virtual const char* UserName(APPCONNECTION* connection);
  virtual APPRATINGSYS* CreateRatingSystem(const char* ratingFileName);
  virtual void NetworkSettingsChanged(int applied);
  virtual void LineStateChanged(LINKINTERFACE* line);
  virtual int SubmitRequest(DATAREQUEST* request);
  virtual int QueueRequest(APPREQUEST* request);
  virtual void RenameUser(const char* oldName, const char* newName);
  virtual int ResumeRequest(DATAREQUEST* request);
  virtual const char* ResultSuppressed(DATARESULT* result);
  virtual int SaveData(int final, void* window, uint32_t doneCommand, uintptr_t extra);
  virtual int PrepareShutdown();
  virtual int LoadData();
  virtual int PrepareNetwork();
  virtual void ViewOpened(void* pane, int32_t viewCode);
  virtual void ViewClosing(void* pane, int32_t viewCode);
  virtual void ServerReady();
  virtual int StartApplication();
  virtual int StopApplication();
  virtual int LineConnectRequested(LINKINTERFACE* line);
  virtual int LineHangupRequested(LINKINTERFACE* line);
  virtual int32_t LoadSiteList(const char* fileName, int flag);
  virtual void CacheOptions(APPCACHE* record, int direction);
  virtual void ProxyOptions(APPPROXIES* record, int direction);
  virtual void SecurityOptions(APPSECURITY* record, int direction);
  virtual void ServerNameChanged(TEXTSPAN* serverName, int apply);
  virtual void UserChanged(APPUSER* user, const char* text, int removed);
  virtual void OptionsChanged(uint32_t noticeCode);
  virtual int32_t UserLogin(APPCONNECTION* connection, int login);

  // The single place where a request's line goes to the service log.
  int LogRequest(APPREQUEST* request);
  int StartInstances();
  int StopInstances();
  // Hook the TCP layer installs on its request monitors.
  static void OnConnectionEvent(DATACONNECTION* connection, int event);
  // Timer callback of a deferred logout (data: the APPUSER).
  static void DeferredLogout(void* user);

  CSEMAPHORE lock;                         // the service's own; a stop ends its requests under it
  char name[kNameSize] = {};               // "TCPIP", "TELNET", "FTP", "HTTP"
  CHAIN<APPINSTANCE> instances;            // Lock order: instance queue after this chain
  CHAIN<APPCONNECTION> connections;
  CHAIN<APPREQUEST> activeRequests;        // every request taken from a queue at least once
  APPTYPE* type = nullptr;
  APPSECURITY* security = nullptr;         // null in the base; set by the TCP layer
  MSEMAPHORE* userTableLock = nullptr;     // null in the base; set by the TCP layer
  uint32_t accessBit = kDefaultAccessBit;
  int32_t instanceCount = 1;
  int32_t clientListChanged = 0;
  int32_t sharedMonitor = 1;               // instances run on "App-Request-Monitor"
  int32_t hasWork = 0;                     // cleared by "App-Request-Monitor" when scanned
  // Requests taken from a queue for the first time, and those of them whose
  // processing has ended (freed, or destroyed unfreed). The activity probe finds
  // the service busy while the two differ; a finished request that something
  // still holds a reference to is not work in progress.
  std::atomic<int32_t> requestsInProgress{0};
  std::atomic<int32_t> requestsSettled{0};
  int Busy() const {
    return requestsInProgress.load(std::memory_order_acquire) !=
           requestsSettled.load(std::memory_order_acquire);
  }
  // What the start made of the service, for the one who started the program: 1
  // once it runs; the port it listens on ("" when none); why it did not start.
  int32_t running = 0;
  char listenPort[16] = {};
  char startProblem[128] = {};
};

// Notice codes of OptionsChanged: the four characters in memory order.
inline constexpr uint32_t kNoticeAdminOptions = MakeTag("SVOA");
inline constexpr uint32_t kNoticeMailOptions = MakeTag("SVOM");
