// Dial-up lines. WINSOCKINTERFACE is one line of the gateway as the system sees
// it: a phonebook entry dialled through remote access, a network connection
// through a LAN adapter, or a satellite (another PC of the network that lends its
// modem). The lines are made from the configured names; phonebook entries are
// dialled and hung up here, followed through their connection states to their
// projected address, and every state change goes to the line status callback.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comms/tcpiface.h"
#include "os/osras.h"
#include "platform/sysserv.h"

class WINSOCKCONTROL;
class WINSOCKDLL;

// The remote-access, entry-property and IP helper entry points, resolved at start.
struct RASFUNCTIONS {
  int available = 0;           // every remote-access entry was found
  int entryProperties = 0;     // RasGet/SetEntryPropertiesA were found
  int ipHelper = 0;            // the IP helper entries were found
  int alternateDialer = 0;     // RasDialA comes from the multi-line extension
  HMODULE rasModule = nullptr;
  HMODULE propertiesModule = nullptr;
  HMODULE ipHelperModule = nullptr;
  HMODULE alternateModule = nullptr;
  decltype(&::RasCreatePhonebookEntryA) RasCreatePhonebookEntryA = nullptr;
  decltype(&::RasDialA) RasDialA = nullptr;
  decltype(&::RasEditPhonebookEntryA) RasEditPhonebookEntryA = nullptr;
  decltype(&::RasEnumConnectionsA) RasEnumConnectionsA = nullptr;
  decltype(&::RasEnumEntriesA) RasEnumEntriesA = nullptr;
  decltype(&::RasGetConnectStatusA) RasGetConnectStatusA = nullptr;
  decltype(&::RasGetEntryDialParamsA) RasGetEntryDialParamsA = nullptr;
  decltype(&::RasSetEntryDialParamsA) RasSetEntryDialParamsA = nullptr;
  decltype(&::RasGetErrorStringA) RasGetErrorStringA = nullptr;
  decltype(&::RasGetProjectionInfoA) RasGetProjectionInfoA = nullptr;
  decltype(&::RasHangUpA) RasHangUpA = nullptr;
  decltype(&::RnaGetDevicePort) RnaGetDevicePort = nullptr;
  decltype(&::RasGetEntryPropertiesA) RasGetEntryPropertiesA = nullptr;
  decltype(&::RasSetEntryPropertiesA) RasSetEntryPropertiesA = nullptr;
  uint32_t (*CreateIpForwardEntry)(const struct IPFORWARDROW*) = nullptr;
  uint32_t (*GetIpAddrTable)(struct IPADDRTABLE*, uint32_t*, int32_t) = nullptr;
  uint32_t (*GetIfEntry)(struct IFROW*) = nullptr;
  uint32_t (*GetIfTable)(struct IFTABLE*, uint32_t*, int32_t) = nullptr;
  uint32_t (*GetIpNetTable)(struct IPNETTABLE*, uint32_t*, int32_t) = nullptr;
  uint32_t (*GetIpForwardTable)(struct IPFORWARDTABLE*, uint32_t*, int32_t) = nullptr;
  uint32_t (*SetIpForwardEntry)(const struct IPFORWARDROW*) = nullptr;
};
extern RASFUNCTIONS RemoteAccess;

// Reads an IP helper table that is asked for twice: first into a buffer of
// `firstSize` bytes, then once more at the size the call asks for (at most
// `limit`). The number of whole rows of ROW in the buffer, or -1 on failure.
template <class TABLE, class ROW>
int32_t ReadIpTable(uint32_t (*call)(TABLE*, uint32_t*, int32_t), std::vector<uint8_t>& buffer,
                    uint32_t firstSize, uint32_t limit) {
  if (!call) return -1;
  buffer.assign(firstSize, 0);
  uint32_t size = firstSize;
  uint32_t rc = call(reinterpret_cast<TABLE*>(buffer.data()), &size, 0);
  if (rc == 122 && size > firstSize && size <= limit) {
    buffer.assign(size, 0);
    rc = call(reinterpret_cast<TABLE*>(buffer.data()), &size, 0);
  }
  if (rc != 0 || buffer.size() < 4) return -1;
  uint32_t count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  uint32_t fit = uint32_t((buffer.size() - 4) / sizeof(ROW));
  return int32_t(count < fit ? count : fit);
}

// Probes "RASAPI32.DLL", "RNAPH.DLL", "IPHLPAPI.DLL" and, with "Use Alternate
// Dialer", "WKRASEXT.DLL"; frees them again. Module start and end (tests call them).
void ProbeRemoteAccess();
void ReleaseRemoteAccess();

// The dial-credentials callback of the shell: fills user name (257), password (257)
// and domain (16) and the save flag; 1 on OK, 0 on Cancel. None until installed.
using DIALCREDENTIALSFN = int (*)(LINKINTERFACE* line, char* userName, char* password,
                                  char* domain, int32_t* savePassword);
extern DIALCREDENTIALSFN DialCredentialsCallback;

// The dial extension of the sockets library, reached through its control: the
// sockets library's own operations (tests may put in others; without a start
// operation a dial through the extension cannot start).
struct DIALEXTENSIONOPS {
  int (*start)(WINSOCKCONTROL* control) = nullptr;  // StartDialExtension
  void (*hangUp)(WINSOCKCONTROL* control, int wait) = nullptr;
  int (*busy)(WINSOCKCONTROL* control) = nullptr;   // dialing or hanging up
  int (*online)(WINSOCKCONTROL* control) = nullptr; // IsDialerOnline
  void (*stop)(WINSOCKCONTROL* control) = nullptr;  // StopWinsock with release
};
extern DIALEXTENSIONOPS DialExtension;

// Lines dialled and not yet connected or failed.
extern std::atomic<int32_t> DialsInProgress;

// Remote-access connection states of a line.
inline constexpr uint32_t kRasConnected = RASCS_Connected;
inline constexpr uint32_t kRasDisconnected = RASCS_Disconnected;

class WINSOCKINTERFACE : public TCPINTERFACE {
  WD_CLASSINFO(WINSOCKINTERFACE, "TCPINTERFACE", "TCPI")
 public:
  explicit WINSOCKINTERFACE(const char* lineName = nullptr);
  // A line still counted as dialling has its connection record marked "Failed".
  ~WINSOCKINTERFACE() override;

  // The control that dials the line, and whether through the sockets library's
  // dial extension.
  void SetDialControl(WINSOCKCONTROL* control, int viaExtension);

  int IsActive(int poll) override;
  // A network line whose adapter the host reports down (administratively or not
  // operational, or not found). Lines whose adapter is not known are taken as up.
  int AdapterDown();
  // Dials; 1 when a dial was started (or a network line became connected). A
  // network line whose adapter is down fails (LINE_FAILED) and stays down.
  int Connect(int trigger) override;
  // Hangs up, waiting (with wait) at most 4 s for remote access to let go.
  int Disconnect(int reason, int wait) override;
  void MarkDown() override;
  void OnDisconnected() override;
  void OnConnected() override;
  void Refresh() override {}

  int32_t countedDialling = 0;
  int32_t twoStageDial = 0;
  int32_t secondStage = 0;
  int32_t gatewayOptionChanged = 0;
  int32_t wantsDefaultRoute = 0;
  int32_t defaultRouteSet = 0;
  int32_t routesUpdated = 0;
  HRASCONN connectionHandle = 0;
  // Set by the dial workers and the hang-up, read by the line refresh.
  std::atomic<uint32_t> rasState{kRasDisconnected};
  uint32_t dialError = 0;
  uint32_t extendedError = 0;
  int32_t extensionEntry = 0;
  uint32_t interfaceIndex = 0;
  uint8_t conversionOutput[20] = {};
  RASDIALPARAMSA dialParams = {};
  uint32_t connectSpeed = 0;   // bits per second, set when the line connects
  uint32_t connectSpeedK = 0;  // the same in thousands

 private:
  // Hangs up the connection handle and waits (with wait) until it is gone.
  void HangUpHandle(int wait);
  int DialThroughExtension(int trigger);
};

// Opens the system's entry dialogs; there are none here, so false.
int CreatePhonebookEntry(void* window);
int EditPhonebookEntry(void* window, const char* entry);
// The entry's properties in a block of `size` bytes (free it with FreeEntryProperties),
// or null when they cannot be read.
RASENTRYA* GetEntryProperties(const char* entry);
void FreeEntryProperties(RASENTRYA* properties);
// -1 unreadable; 0 the entry names its own name server; 1 otherwise.
int PhonebookEntryNeedsDns(const char* entry);
// Every connectable name, each ended by a NUL and the list by another, in a block
// from the main pool (free it with FreeConnectionNames); null when there is none.
char* ListConnectionNames();
void FreeConnectionNames(char* list);
// The address (network order) of the LAN adapter named by the text; 0 when none.
uint32_t GetInterfaceAddress(WINSOCKINTERFACE* line, const char* adapterText);
// Makes or finds the lines of the list (names separated by blanks or commas);
// the number of named lines other than dial-up lines that are up afterwards.
int CreateLines(const char* names);
void ReportDialError(WINSOCKINTERFACE* line);
// The host's own addresses (network order) through the default sockets library.
std::vector<uint32_t> HostAddresses();
// The host's addresses as dotted texts, each ended by a NUL and the list by another,
// copied into the buffer while they fit (a null buffer asks for the size); with
// withoutDialLines the addresses of up dial-up lines are left out. The length of the
// whole list.
int32_t ListHostAddresses(char* buffer, int32_t size, int withoutDialLines);
// Rebuilds the line list: -1 (nothing done) while a line is being dialled. With
// names every line is made again from them (mode 3 makes them; the result is
// CreateLines's count), lines no longer named are removed (a network line is shown
// "FREED" first), a line dialled through the dial extension keeps its place, and
// with "Local Host Routing" the host's addresses outside every known subnet get
// local interfaces.
int RefreshLinkInterfaces(int mode, const char* names);
// The connection state machine; see the dialer's source.
int UpdateRemoteAccessState(WINSOCKINTERFACE* line, uint32_t state, int known, int notify);
void LineAddressKnown(WINSOCKINTERFACE* line, const char* addressText);
// The dial notifier given to remote access.
void DialNotifier(HRASCONN connection, uint32_t message, uint32_t state, uint32_t error,
                  uint32_t extendedError);
// The sockets library's event window hands its dial messages (1126 to 1129) here.
int DialMessageHandler(WINSOCKDLL* library, HWND window, uint32_t message, WPARAM wParam,
                       LPARAM lParam);

// The dialer's module: the first instance registers the remote-access and IP helper
// libraries, installs the phonebook of the configuration directory and the handler
// of the sockets library's dial messages, and probes the libraries; the last one
// hangs up what is still dialled and frees them.
class DDIALER_INIT {
 public:
  DDIALER_INIT();
  ~DDIALER_INIT();
};
static DDIALER_INIT ddialer_init;
