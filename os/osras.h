// Remote access: dialling phonebook entries, following a connection through its
// states, hanging up, and the entries' dial parameters and properties. Offered as
// the built-in libraries "RASAPI32.DLL" and "RNAPH.DLL" (entry properties).
//
// The phonebook itself is not kept here: the program installs a RASPHONEBOOK that
// reads and writes the entries (tests install one of their own). Each entry names
// its backend:
//   "command"   runs the entry's connect command, follows the entry's network
//               interface until it has an IPv4 address (the projected address),
//               and runs the disconnect command at hang-up. The user name and the
//               password reach the command on its standard input ("user\npassword\n"),
//               never on its command line.
//   "simulated" a modem that walks through the dial states after configurable
//               delays, with a configurable connect rate, address and failures
//               (busy, no answer, credentials refused, a line drop after connecting).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using HRASCONN = uint32_t;

// Connection states reported to the dial notifier and by RasGetConnectStatusA.
enum RASCONNSTATE : uint32_t {
  RASCS_OpenPort = 0,
  RASCS_PortOpened = 1,
  RASCS_ConnectDevice = 2,
  RASCS_DeviceConnected = 3,
  RASCS_AllDevicesConnected = 4,
  RASCS_Authenticate = 5,
  RASCS_Authenticated = 14,
  RASCS_Connected = 0x2000,
  RASCS_Disconnected = 0x2001,
};

// Error numbers of remote access.
enum : uint32_t {
  RASERR_NONE = 0,
  RASERR_INVALID_HANDLE = 6,
  RASERR_NOT_SUPPORTED = 50,
  RASERR_BUFFER_TOO_SMALL = 603,
  RASERR_CANNOT_FIND_ENTRY = 623,
  RASERR_PORT_DISCONNECTED = 629,
  RASERR_HARDWARE_FAILURE = 631,
  RASERR_DEVICE_IN_USE = 633,
  RASERR_LINE_BUSY = 676,
  RASERR_NO_ANSWER = 678,
  RASERR_NO_CARRIER = 679,
  RASERR_NO_DIALTONE = 680,
  RASERR_AUTHENTICATION_FAILURE = 691,
  RASERR_PPP_TIMEOUT = 718,
  RASERR_PPP_NO_PROTOCOLS = 720,
  RASERR_PROTOCOL_NOT_CONFIGURED = 731,
  RASERR_PPP_LCP_TERMINATED = 734,
  RASERR_SECOND_STAGE = 1003,
  RASERR_NO_NETWORK = 1157,
};

// Protocol numbers of RasGetProjectionInfoA.
enum : uint32_t { RASP_PppIp = 0x8021, RASP_Slip = 0x20000 };

inline constexpr int RAS_MaxEntryName = 256;
inline constexpr int RAS_MaxPhoneNumber = 128;
inline constexpr int RAS_MaxCallbackNumber = 128;
inline constexpr int RAS_MaxUserName = 256;
inline constexpr int RAS_MaxPassword = 256;
inline constexpr int RAS_MaxDomain = 15;
inline constexpr int RAS_MaxDeviceType = 16;
inline constexpr int RAS_MaxDeviceName = 128;
inline constexpr int RAS_MaxIpAddress = 15;

struct RASDIALPARAMSA {
  uint32_t dwSize;
  char szEntryName[RAS_MaxEntryName + 1];
  char szPhoneNumber[RAS_MaxPhoneNumber + 1];
  char szCallbackNumber[RAS_MaxCallbackNumber + 1];
  char szUserName[RAS_MaxUserName + 1];
  char szPassword[RAS_MaxPassword + 1];
  char szDomain[RAS_MaxDomain + 1];
  uint32_t dwSubEntry;
  uint32_t dwCallbackId;
};
static_assert(sizeof(RASDIALPARAMSA) == 1060);

struct RASCONNSTATUSA {
  uint32_t dwSize;
  uint32_t rasconnstate;
  uint32_t dwError;
  char szDeviceType[RAS_MaxDeviceType + 1];
  char szDeviceName[RAS_MaxDeviceName + 1];
};

struct RASPPPIPA {
  uint32_t dwSize;
  uint32_t dwError;
  char szIpAddress[RAS_MaxIpAddress + 1];
  char szServerIpAddress[RAS_MaxIpAddress + 1];
};
static_assert(sizeof(RASPPPIPA) == 40);

struct RASSLIPA {
  uint32_t dwSize;
  uint32_t dwError;
  char szIpAddress[RAS_MaxIpAddress + 1];
};
static_assert(sizeof(RASSLIPA) == 24);

struct RASENTRYNAMEA {
  uint32_t dwSize;
  char szEntryName[RAS_MaxEntryName + 1];
};
static_assert(sizeof(RASENTRYNAMEA) == 264);

struct RASCONNA {
  uint32_t dwSize;
  HRASCONN hrasconn;
  char szEntryName[RAS_MaxEntryName + 1];
  char szDeviceType[RAS_MaxDeviceType + 1];
  char szDeviceName[RAS_MaxDeviceName + 1];
};

// Entry option bits.
enum : uint32_t {
  RASEO_SpecificNameServers = 0x00000004,
  RASEO_RemoteDefaultGateway = 0x00000010,
  RASEO_DisableLcpExtensions = 0x00000020,
};

// Entry types (below 2: a phone line).
enum : uint32_t { RASET_Phone = 1, RASET_Vpn = 2, RASET_Direct = 3 };

// An entry's properties. Addresses are in network byte order.
struct RASENTRYA {
  uint32_t dwSize;
  uint32_t dwfOptions;
  uint32_t dwType;
  uint32_t ipaddrDns;
  uint32_t ipaddrDnsAlt;
  char szLocalPhoneNumber[RAS_MaxPhoneNumber + 1];
  char szDeviceType[RAS_MaxDeviceType + 1];
  char szDeviceName[RAS_MaxDeviceName + 1];
  char reserved[1500];
};
// The size a caller needs for the long form (with the entry type).
inline constexpr uint32_t kRasEntrySize = sizeof(RASENTRYA);
// The short form ends before the entry type; callers treat 1767 bytes or less as
// "not available".
inline constexpr uint32_t kRasEntryShortSize = 8;
static_assert(sizeof(RASENTRYA) > 1767);

// The dial notifier of notifier type 1.
using RASDIALFUNC1 = void (*)(HRASCONN connection, uint32_t message, uint32_t state,
                              uint32_t error, uint32_t extendedError);

// --- The phonebook -------------------------------------------------------------

// One phonebook entry as the backends see it. `settings` holds the backend's own
// keys ("Connect Command", "Simulated Result", ...), names compared as written.
struct RASPBENTRY {
  std::string name;
  std::string backend;  // "command" or "simulated"
  std::string deviceType;
  std::string deviceName;
  std::string phoneNumber;
  std::string userName;
  std::string password;
  std::string domain;
  int passwordSaved = 0;
  uint32_t options = 0;
  uint32_t entryType = RASET_Phone;
  uint32_t dns = 0;
  uint32_t dnsAlt = 0;
  std::map<std::string, std::string> settings;

  std::string Setting(const char* key, const char* fallback = "") const;
  int64_t Number(const char* key, int64_t fallback) const;
};

class RASPHONEBOOK {
 public:
  virtual ~RASPHONEBOOK() = default;
  // False when there is no such entry (names compared without case).
  virtual bool ReadEntry(const std::string& name, RASPBENTRY* out) = 0;
  // Replaces the stored entry of that name; false when it cannot be written.
  virtual bool WriteEntry(const RASPBENTRY& entry) = 0;
  virtual std::vector<std::string> EntryNames() = 0;
};

// Installs the phonebook every call uses (null: none, every entry is unknown).
// The caller keeps it alive while installed.
void OsRasSetPhonebook(RASPHONEBOOK* phonebook);

// Registers "RASAPI32.DLL" and "RNAPH.DLL" with the library loader.
void OsRegisterRemoteAccessLibraries();

// Hangs up every connection and waits for the dial threads (module end, tests).
void OsRasShutdown();

// Where the command backend looks for an interface's IPv4 address; null restores
// the system's interface list. Answers 0 when the interface has no address.
using RASIFADDRFN = uint32_t (*)(const char* interfaceName);
void OsRasSetInterfaceProbe(RASIFADDRFN probe);

// --- The calls (the libraries' entry points) -----------------------------------

uint32_t RasDialA(void* extensions, const char* phonebook, RASDIALPARAMSA* params,
                  uint32_t notifierType, void* notifier, HRASCONN* connection);
uint32_t RasHangUpA(HRASCONN connection);
uint32_t RasGetConnectStatusA(HRASCONN connection, RASCONNSTATUSA* status);
uint32_t RasGetProjectionInfoA(HRASCONN connection, uint32_t protocol, void* buffer,
                               uint32_t* size);
uint32_t RasGetEntryDialParamsA(const char* phonebook, RASDIALPARAMSA* params,
                                int32_t* passwordSaved);
uint32_t RasSetEntryDialParamsA(const char* phonebook, RASDIALPARAMSA* params,
                                int32_t removePassword);
uint32_t RasGetErrorStringA(uint32_t error, char* buffer, uint32_t size);
uint32_t RasEnumEntriesA(const char* reserved, const char* phonebook, RASENTRYNAMEA* entries,
                         uint32_t* bytes, uint32_t* count);
uint32_t RasEnumConnectionsA(RASCONNA* connections, uint32_t* bytes, uint32_t* count);
uint32_t RasCreatePhonebookEntryA(void* window, const char* phonebook);
uint32_t RasEditPhonebookEntryA(void* window, const char* phonebook, const char* entry);
uint32_t RasGetEntryPropertiesA(const char* phonebook, const char* entry, RASENTRYA* properties,
                                uint32_t* size, void* deviceInfo, uint32_t* deviceInfoSize);
uint32_t RasSetEntryPropertiesA(const char* phonebook, const char* entry,
                                const RASENTRYA* properties, uint32_t size, void* deviceInfo,
                                uint32_t deviceInfoSize);
// The connect rate of a connection in bits per second (0 while unknown).
uint32_t RnaGetDevicePort(HRASCONN connection, uint32_t* bitsPerSecond);
