/*
 * Dials, watches and hangs up the gateway's lines, which run over the system's remote access
 * library, a LAN adapter or a dial extension. ProbeRemoteAccess must fill the RemoteAccess table
 * first; CreateLines and RefreshLinkInterfaces then build the lines of LinkInterfaces from a list
 * of names. Connect only starts a dial. Its progress arrives through DialNotifier, IsActive or the
 * window messages, and UpdateRemoteAccessState settles the line as connecting, up or failed.
 * Threads share the list, so it is walked under its mutex, and a refresh is refused while a dial
 * is counted in DialsInProgress.
 */
#include "comms/dialer.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comms/phonebk.h"
#include "comms/routes.h"
#include "comms/tcpctl.h"
#include "comms/winsockc.h"
#include "comms/winsockd.h"
#include "os/osiphlp.h"
#include "os/osroute.h"
#include "platform/profile.h"
#include "platform/spsystem.h"
#include "platform/trace.h"

// The flags available, entryProperties and ipHelper say which group of these pointers was
// resolved. Test the group's flag before a call through it, as a host may offer one group and lack
// another.
RASFUNCTIONS RemoteAccess;
// Optional. Connect asks it when the phone book entry has no user name or no saved password; an
// answer of 0 gives up the dial with LINE_CREDENTIALS_REFUSED.
DIALCREDENTIALSFN DialCredentialsCallback = nullptr;
namespace {
void StopDialControl(WINSOCKCONTROL* control) { StopWinsock(control, 1); }
}  // namespace
// The built-in operations, which can be replaced one by one: the line tests each pointer before it
// calls it. The initializer is positional, so its order must follow the members of the struct.
DIALEXTENSIONOPS DialExtension{&StartDialExtension, &HangUpDialExtension, &IsDialExtensionBusy,
                               &IsDialerOnline, &StopDialControl};
// Raised by Connect just before the dial, and lowered by the destructor for a line that is still
// counted. While it is above 0, RefreshLinkInterfaces answers -1, IsActive does not poll idle
// dial-up lines, and with dialingLimit set a further dial ends as LINE_BUSY.
std::atomic<int32_t> DialsInProgress{0};

namespace {

constexpr uint32_t kDefaultMask = 0x00FFFFFFu;  // 255.255.255.0 in network order
constexpr int64_t kHangUpWaitMs = 4000;
// ListConnectionNames builds names with this prefix and ClassifyLine takes them apart again, so
// both must use the same text. "Network Connection (via Dynamic IP Address)" gives the inner text
// "Dynamic IP Address".
constexpr char kNetworkPrefix[] = "Network Connection (via ";
constexpr char kSatellitePrefix[] = "Wendrake Satellite (via ";
std::atomic<bool> g_helperDeviceChecked{false};

// Lets the library loader store an address into a typed function pointer: the field's own address
// is handed over as a void**, so a DLLFUNCTION row fills the RemoteAccess member directly.
template <class F>
void** Target(F& field) {
  return reinterpret_cast<void**>(&field);
}

void Wipe(void* p, size_t n) { std::memset(p, 0, n); }

// Cuts a longer text to the array's size and still ends it with a zero; null gives an empty text.
// The source must not be the field itself, because snprintf does not allow overlapping buffers.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text ? text : "");
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The text inside "<prefix>text)", or false when the name is not of that form.
bool InnerText(const std::string& name, const char* prefix, std::string* inner) {
  size_t p = std::strlen(prefix);
  // The size test makes sure that the closing bracket lies behind the prefix. A name with nothing
  // between the two still matches and gives an empty inner text, which the callers have to refuse
  // themselves.
  if (!StartsWith(name, prefix) || name.size() < p + 1 || name.back() != ')') return false;
  *inner = name.substr(p, name.size() - p - 1);
  return true;
}

// The descriptions of the host's LAN adapters, numbered when repeated, with their
// interface index and hardware address.
struct ADAPTER {
  std::string description;
  IFROW row;
};
std::vector<ADAPTER> LanAdapters() {
  std::vector<ADAPTER> out;
  if (!RemoteAccess.ipHelper) return out;
  std::vector<uint8_t> buf;
  int32_t count = ReadIpTable<IFTABLE, IFROW>(RemoteAccess.GetIfTable, buf, IfTableSize(8), 4u << 20);
  auto* table = reinterpret_cast<IFTABLE*>(buf.data());
  for (int32_t i = 0; i < count; ++i) {
    const IFROW& r = table->rows[i];
    if (r.type != OSIF_ETHERNET) continue;
    // The reported length and the size of the array both bound the text, so neither a length that
    // is too large nor a missing final zero reads past the row.
    std::string d(r.description, strnlen(r.description, std::min<uint32_t>(r.descriptionLength,
                                                                             sizeof r.description)));
    // These are the adapters remote access shows for its own connections. Their lines come from
    // the phone book, so listing them here would offer a dialled line a second time as a network
    // line.
    if (StartsWith(d, "PPP Adapter") || StartsWith(d, "NdisWan Adapter")) continue;
    // Counts this adapter plus the earlier ones of the same description, numbered or not. The
    // third adapter called X finds "X" and "X #2", reaches 3 and becomes "X #3". The numbers
    // follow the order of the system's table.
    int seen = 1;
    for (const ADAPTER& a : out)
      if (a.description == d || StartsWith(a.description, (d + " #").c_str())) ++seen;
    if (seen > 1) d += " #" + std::to_string(seen);
    out.push_back({d, r});
  }
  return out;
}

// The first address of an interface index from the address table; 0 when none.
uint32_t AddressOfIndex(uint32_t index) {
  std::vector<uint8_t> buf;
  int32_t count =
      ReadIpTable<IPADDRTABLE, IPADDRROW>(RemoteAccess.GetIpAddrTable, buf, IpAddrTableSize(16), 1u << 20);
  auto* table = reinterpret_cast<IPADDRTABLE*>(buf.data());
  for (int32_t i = 0; i < count; ++i)
    if (table->rows[i].index == index && table->rows[i].address) return table->rows[i].address;
  return 0;
}

// The line, under the chain's lock, that holds the connection handle; referenced.
WINSOCKINTERFACE* LineOfHandle(HRASCONN handle) {
  if (!LinkInterfaces || !handle) return nullptr;
  MSEMLOCK lock(LinkInterfaces->Mutex());
  for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode(); n = n->next) {
    auto* line = dynamic_cast<WINSOCKINTERFACE*>(n->As<LINKINTERFACE>());
    if (line && line->connectionHandle == handle) {
      // The reference is taken while the mutex is still held; otherwise a refresh on another
      // thread could remove and release the line before the caller uses it. ReleaseLine gives it
      // back.
      line->AddRef();
      return line;
    }
  }
  return nullptr;
}

// Gives back the reference from LineOfHandle under the lines' mutex, so that a last release does
// not run while another thread walks the list.
void ReleaseLine(WINSOCKINTERFACE* line) {
  MSEMLOCK lock(LinkInterfaces->Mutex());
  line->Release();
}

// Remote access states without a code of their own keep the current one, so the shown state stands
// still during intermediate steps instead of falling back.
int32_t StateCodeOf(uint32_t rasState, int32_t current) {
  switch (rasState) {
    case RASCS_OpenPort: return LINE_OPENING;
    case RASCS_ConnectDevice: return LINE_DEVICE_CONNECTING;
    case RASCS_DeviceConnected: return LINE_DEVICE_CONNECTED;
    case RASCS_Authenticate: return LINE_AUTHENTICATING;
    case RASCS_Authenticated: return LINE_AUTHENTICATED;
    default: return current;
  }
}

// The line came up: shown as connected.
void LineConnected(WINSOCKINTERFACE* line) {
  line->projectionFailed = 0;
  line->connecting = 0;
  line->MarkUp();
  line->rasState = kRasConnected;
  line->SetState(LINE_CONNECTED);
  line->changeMark = 1;
  NotifyLineStatus(line, nullptr);
}

// "Dialer Setup": file, section, key and value, written into the dialer's INI file
// in the program's directory. A file name that leaves that directory is refused.
void ApplyDialerSetup() {
  if (!DialerProfile) return;
  std::string setup = DialerProfile->Get("Winsock Control", "Dialer Setup");
  std::vector<std::string> words;
  std::string word;
  // The added comma ends the last word, so no extra step is needed after the loop. Empty words are
  // dropped and blanks also separate: a value with a blank in it makes five words, and the whole
  // setup is then ignored.
  for (char c : setup + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.size() != 4) return;
  const std::string& file = words[0];
  // A leading slash or backslash or a colon would make the path absolute or name a drive, and ".."
  // would climb out of the directory. A subdirectory such as "sub/dial.ini" is still accepted.
  if (file.empty() || file[0] == '/' || file[0] == '\\' || file.find("..") != std::string::npos ||
      file.find(':') != std::string::npos) {
    WD_TRACE(TRC_INTERFACE, 10, "cs", "DialerSetup-Refused", file.c_str());
    return;
  }
  std::string path = SpBlock.control ? std::string(SpBlock.control->configDirectory) : "";
  path = path.empty() ? file : path + "/" + file;
  PROFILE ini(path.c_str(), 0);
  // The file is written only after it was read and the key was set. Writing after a failed read
  // would replace the file with one that holds this single key.
  if (ini.Read(nullptr, 0) == 0 && ini.SetString(words[1].c_str(), words[2].c_str(), words[3].c_str()))
    ini.Write();
}

}  // namespace

// ---- Probing the libraries ---------------------------------------------------------

void ReleaseRemoteAccess() {
  for (HMODULE m : {RemoteAccess.rasModule, RemoteAccess.propertiesModule,
                    RemoteAccess.ipHelperModule, RemoteAccess.alternateModule})
    if (m) FreeDll(m);
  // Clears the flags together with the pointers, so that nothing calls into a library that has
  // just been unloaded.
  RemoteAccess = RASFUNCTIONS{};
}

// Starts from an empty table on each call, so it can be repeated. RASAPI32.DLL is the one that
// counts: without it the probe ends early and ipHelper stays 0 as well, even on a host that has
// the IP helper library.
void ProbeRemoteAccess() {
  ReleaseRemoteAccess();
  RASFUNCTIONS& f = RemoteAccess;
  DLLFUNCTION ras[] = {
      {"RasCreatePhonebookEntryA", 0, Target(f.RasCreatePhonebookEntryA)},
      {"RasDialA", 0, Target(f.RasDialA)},
      {"RasEditPhonebookEntryA", 0, Target(f.RasEditPhonebookEntryA)},
      {"RasEnumConnectionsA", 0, Target(f.RasEnumConnectionsA)},
      {"RasEnumEntriesA", 0, Target(f.RasEnumEntriesA)},
      {"RasGetConnectStatusA", 0, Target(f.RasGetConnectStatusA)},
      {"RasGetEntryDialParamsA", 0, Target(f.RasGetEntryDialParamsA)},
      {"RasSetEntryDialParamsA", 0, Target(f.RasSetEntryDialParamsA)},
      {"RasGetErrorStringA", 0, Target(f.RasGetErrorStringA)},
      {"RasGetProjectionInfoA", 0, Target(f.RasGetProjectionInfoA)},
      {"RasHangUpA", 0, Target(f.RasHangUpA)},
      {"", 0, nullptr},
  };
  f.rasModule = LoadDll("RASAPI32.DLL", ras);
  if (!f.rasModule) {
    // A failed load may have set some of the pointers already; none of them may be left behind.
    RemoteAccess = RASFUNCTIONS{};
    return;
  }
  f.available = 1;
  // This function is optional, so the result of resolving it is ignored and available stays set
  // without it.
  DLLFUNCTION rna[] = {{"RnaGetDevicePort", 0, Target(f.RnaGetDevicePort)}, {"", 0, nullptr}};
  ResolveDllFunctions(f.rasModule, rna, 0);
  DLLFUNCTION props[] = {{"RasGetEntryPropertiesA", 0, Target(f.RasGetEntryPropertiesA)},
                         {"RasSetEntryPropertiesA", 0, Target(f.RasSetEntryPropertiesA)},
                         {"", 0, nullptr}};
  // Some systems export the entry property functions from RASAPI32.DLL itself; RNAPH.DLL is loaded
  // only when they are not found there. Only in that case is there a propertiesModule to free.
  if (ResolveDllFunctions(f.rasModule, props, 0) == 0) {
    f.entryProperties = 1;
  } else {
    f.propertiesModule = LoadDll("RNAPH.DLL", props);
    f.entryProperties = f.propertiesModule ? 1 : 0;
  }
  // One of the two may have been found without the other. Clearing both keeps the pair whole:
  // either both can be called or neither.
  if (!f.entryProperties) f.RasGetEntryPropertiesA = nullptr, f.RasSetEntryPropertiesA = nullptr;
  DLLFUNCTION ip[] = {{"CreateIpForwardEntry", 0, Target(f.CreateIpForwardEntry)},
                      {"GetIpAddrTable", 0, Target(f.GetIpAddrTable)},
                      {"GetIfEntry", 0, Target(f.GetIfEntry)},
                      {"GetIfTable", 0, Target(f.GetIfTable)},
                      {"GetIpNetTable", 0, Target(f.GetIpNetTable)},
                      {"GetIpForwardTable", 0, Target(f.GetIpForwardTable)},
                      {"SetIpForwardEntry", 0, Target(f.SetIpForwardEntry)},
                      {"", 0, nullptr}};
  f.ipHelperModule = LoadDll("IPHLPAPI.DLL", ip);
  f.ipHelper = f.ipHelperModule ? 1 : 0;
  if (CommSettings.alternateDialer) {
    // Resolved into a local first, so a failed load leaves the system's RasDialA in place. The
    // other functions keep coming from RASAPI32.DLL even when the dial itself goes through the
    // alternate library.
    decltype(f.RasDialA) alternate = nullptr;
    DLLFUNCTION alt[] = {{"RasDialA", 0, Target(alternate)}, {"", 0, nullptr}};
    f.alternateModule = LoadDll("WKRASEXT.DLL", alt);
    if (f.alternateModule && alternate) {
      f.RasDialA = alternate;
      f.alternateDialer = 1;
    }
  }
}

// ---- The line -------------------------------------------------------------------------

WINSOCKINTERFACE::WINSOCKINTERFACE(const char* lineName) : TCPINTERFACE(lineName) {}

// A line destroyed in the middle of a dial gives its count back here. Otherwise DialsInProgress
// would stay above 0 and each later RefreshLinkInterfaces would answer -1. The dial parameters are
// wiped because they can hold the password.
WINSOCKINTERFACE::~WINSOCKINTERFACE() {
  if (countedDialling) {
    countedDialling = 0;
    --DialsInProgress;
    SetConnectionStatus("Failed");
  }
  Wipe(&dialParams, sizeof dialParams);
}

// The control and the flag are separate on purpose: a line that does not dial through the
// extension still uses the control to look up host names and to find the event window in
// LineAddressKnown.
void WINSOCKINTERFACE::SetDialControl(WINSOCKCONTROL* control, int viaExtension) {
  dialControl = control;
  viaDialExtension = viaExtension ? 1 : 0;
}

// Resets rasState as well. UpdateRemoteAccessState acts only on a state that differs from
// rasState, so a line that went down with the old value kept would ignore the next report of being
// connected.
void WINSOCKINTERFACE::MarkDown() {
  rasState = kRasDisconnected;
  TCPINTERFACE::MarkDown();
}

void WINSOCKINTERFACE::OnConnected() {
  if (dialUp) UpdateRoutes(this, 1);
}

// Tests routesUpdated and not dialUp, so that routes are taken back only where they were really
// changed.
void WINSOCKINTERFACE::OnDisconnected() {
  if (routesUpdated) UpdateRoutes(this, 0);
}

// RasHangUpA returns before the connection is gone. With wait set, the status is polled every 5
// ms, for at most 4000 ms, until the call fails because the handle is no longer known. The handle
// is cleared in either case, so LineOfHandle finds no line for a late notification about it.
void WINSOCKINTERFACE::HangUpHandle(int wait) {
  if (!connectionHandle) return;
  WD_TRACE(TRC_INTERFACE, 11, "co", "RasHangUp", connectionHandle);
  if (RemoteAccess.available) {
    RemoteAccess.RasHangUpA(connectionHandle);
    auto start = std::chrono::steady_clock::now();
    while (wait && std::chrono::steady_clock::now() - start <
                       std::chrono::milliseconds(kHangUpWaitMs)) {
      RASCONNSTATUSA st{};
      st.dwSize = sizeof st;
      if (RemoteAccess.RasGetConnectStatusA(connectionHandle, &st) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  connectionHandle = 0;
}

// Asking also moves the line on: depending on its kind it checks remote access, the dial extension
// or the adapter and feeds a change into UpdateRemoteAccessState. The order of the cases matters:
// a line that is down is left alone, and a failed projection or a requested disconnect goes before
// a look at the device.
int WINSOCKINTERFACE::IsActive(int poll) {
  if (down) return 0;
  if (projectionFailed) {
    if (viaDialExtension) return 0;
    UpdateRemoteAccessState(this, 0, 0, 1);
  } else if (disconnectRequest) {
    UpdateRemoteAccessState(this, kRasDisconnected, 1, 1);
    return 0;
  } else if (viaDialExtension) {
    // The extension alone knows whether its line is online. An offline answer is normal while the
    // dial is still running, so it takes the line down only when the line is no longer connecting.
    int online = DialExtension.online ? DialExtension.online(dialControl) : 0;
    if (online && !up)
      MarkUp();
    else if (!online && !connecting)
      UpdateRemoteAccessState(this, kRasDisconnected, 1, 1);
  } else if (!dialUp && interfaceIndex && RemoteAccess.ipHelper) {
    // A network line follows its adapter in both directions: it comes up once the adapter works
    // and has an address, and goes down when the adapter does. A working adapter without an
    // address leaves the line as it is.
    if (!AdapterDown()) {
      if (!up && GetInterfaceAddress(this, addressText)) UpdateRemoteAccessState(this, kRasConnected, 1, 1);
      return LINKINTERFACE::IsActive(poll);
    }
    if (up) UpdateRemoteAccessState(this, kRasDisconnected, 1, 1);
  } else if (dialUp && !connecting && DialsInProgress.load() == 0) {
    // With no state given, the function asks remote access about the handle. This is how a dropped
    // connection is noticed when no notification came.
    UpdateRemoteAccessState(this, 0, 0, 1);
  }
  return LINKINTERFACE::IsActive(poll);
}

// An answer of 1 means only that the extension accepted the dial; the line comes up later. The
// reasons for not dialling go to the listener as short texts: "2" without a dialer profile, "3"
// for a two-stage dial that has not reached its second stage. Connect uses "1" when there is no
// remote access. Each failure path clears connecting.
int WINSOCKINTERFACE::DialThroughExtension(int trigger) {
  const char* cannot = nullptr;
  if (!DialerProfile) {
    cannot = "2";
  } else {
    if (!g_helperDeviceChecked.exchange(true)) {
      // The helper device of the dial extension is named in "Helper VxD"; no such
      // device exists here, so it is noted once and the dial goes on without it.
      std::string device = DialerProfile->Get("Winsock Control", "Helper VxD");
      if (!device.empty()) WD_TRACE(TRC_INTERFACE, 10, "cs", "HelperDevice-Absent", device.c_str());
    }
    if (DialExtension.busy && DialExtension.busy(static_cast<WINSOCKCONTROL*>(dialControl))) {
      SetState(LINE_BUSY);
      NotifyLineStatus(this, nullptr);
      connecting = 0;
      return 0;
    }
    if (twoStageDial && !secondStage) {
      // The device libraries of the system are never exchanged here.
      cannot = "3";
    }
  }
  if (cannot) {
    connecting = 0;
    SetState(LINE_CANNOT_DIAL);
    if (trigger) NotifyLineStatus(this, cannot);
    return 0;
  }
  ApplyDialerSetup();
  // The conversion library of the dialer interface is not loaded: the dial
  // parameters (with the password) never go to a library named in the INI file.
  if (trigger) NotifyLineStatus(this, nullptr);
  dialledHere = 1;
  if (!DialExtension.start || !DialExtension.start(static_cast<WINSOCKCONTROL*>(dialControl))) {
    SetConnectionStatus("Failed");
    dialledHere = 0;
    connecting = 0;
    return 0;
  }
  return 1;
}

// Answers 0 also when it cannot tell: for dial-up and satellite lines, for an adapter not yet
// resolved and without the IP helper. Once there is an index, a failed query counts as down, since
// the adapter may have been removed. An adapter that is enabled but not operational is down too.
int WINSOCKINTERFACE::AdapterDown() {
  if (dialUp || satellite || !interfaceIndex || !RemoteAccess.ipHelper || !RemoteAccess.GetIfEntry)
    return 0;
  IFROW row{};
  row.index = interfaceIndex;
  if (RemoteAccess.GetIfEntry(&row) != IPHLP_NONE) return 1;
  return !(row.adminStatus == IPHLP_IF_UP && row.operStatus == IPHLP_IF_OPERATIONAL);
}

// For a dialled line, 1 means that the dial is under way; for a network line the answer is whether
// it is active now. Every path that gives up must clear connecting, because RefreshLinkInterfaces
// answers -1 as long as one line has it set.
int WINSOCKINTERFACE::Connect(int trigger) {
  // Must come before connecting is set below. A repeated call during a running connect keeps
  // secondStage, which DialThroughExtension needs to let a two-stage line through; a fresh connect
  // starts again at the first stage.
  if (!connecting) secondStage = 0;
  SetState(LINE_OPENING);
  MarkDown();
  failed = 0;
  down = 0;
  projectionFailed = 0;
  connecting = 1;
  dialError = extendedError = 0;
  dialledHere = 0;
  WD_TRACE(TRC_INTERFACE, 12, "ci", "Connect", lineNumber);
  if (!dialUp) {
    // A network line whose adapter is down is never declared connected: it fails
    // and stays down until its adapter is back.
    if (AdapterDown()) {
      connecting = 0;
      failed = 1;
      rasState = kRasDisconnected;
      SetState(LINE_FAILED);
      if (trigger) NotifyLineStatus(this, nullptr);
      return 0;
    }
    UpdateRemoteAccessState(this, kRasConnected, 1, trigger);
    return IsActive(0);
  }
  // Waits for the old connection to end, since its port can stay busy for a moment after the
  // hang-up and the new dial would then fail.
  HangUpHandle(1);
  if (viaDialExtension) return DialThroughExtension(trigger);
  if (!RemoteAccess.available) {
    connecting = 0;
    SetState(LINE_CANNOT_DIAL);
    if (trigger) NotifyLineStatus(this, "1");
    return 0;
  }
  if (CommSettings.dialingLimit && DialsInProgress.load() > 0) {
    SetState(LINE_BUSY);
    NotifyLineStatus(this, nullptr);
    connecting = 0;
    return 0;
  }

  // Removes what an earlier dial left behind. Remote access reads dwSize to learn which layout of
  // the record it was given, so it must be set before the call.
  Wipe(&dialParams, sizeof dialParams);
  dialParams.dwSize = sizeof dialParams;
  CopyText(dialParams.szEntryName, name);
  int32_t saved = 0;
  dialError = RemoteAccess.RasGetEntryDialParamsA(nullptr, &dialParams, &saved);
  if (dialError) {
    connecting = 0;
    ReportDialError(this);
    return 0;
  }
  // A user name alone is not enough: without a saved password the callback is asked as well, and
  // is given the known values as a starting point.
  if (DialCredentialsCallback && (!dialParams.szUserName[0] || !saved)) {
    char user[RAS_MaxUserName + 1], password[RAS_MaxPassword + 1], domain[RAS_MaxDomain + 1];
    CopyText(user, dialParams.szUserName);
    CopyText(password, dialParams.szPassword);
    CopyText(domain, dialParams.szDomain);
    int32_t save = 0;
    int given = DialCredentialsCallback(this, user, password, domain, &save);
    if (given) {
      // The callback writes into these arrays, and the copies below read them as texts; a final
      // zero is forced in case it filled one completely.
      user[sizeof user - 1] = password[sizeof password - 1] = domain[sizeof domain - 1] = '\0';
      CopyText(dialParams.szUserName, user);
      CopyText(dialParams.szPassword, password);
      CopyText(dialParams.szDomain, domain);
      // The last argument asks for the password to be removed. Without save the call is still
      // made: it stores the user name and domain and drops a password saved earlier.
      RemoteAccess.RasSetEntryDialParamsA(nullptr, &dialParams, save ? 0 : 1);
    }
    Wipe(password, sizeof password);
    if (!given) {
      Wipe(dialParams.szPassword, sizeof dialParams.szPassword);
      connecting = 0;
      SetState(LINE_CREDENTIALS_REFUSED);
      if (trigger) NotifyLineStatus(this, nullptr);
      return 0;
    }
  }

  RASENTRYA* props = GetEntryProperties(name);
  WriteConnectionRecord(this, props ? props->szLocalPhoneNumber : nullptr);
  if (props) {
    // Copied out because the record is freed a few lines below. When the entry's properties cannot
    // be read, the device and name server fields keep the values they had.
    CopyText(deviceName, props->szDeviceName);
    CopyText(deviceType, props->szDeviceType);
    dnsServer = props->ipaddrDns;
    secondDnsServer = props->ipaddrDnsAlt;
    WD_TRACE(TRC_INTERFACE, 13, "sssll", name, deviceType, deviceName, dnsServer, secondDnsServer);
    FreeEntryProperties(props);
  }

  MarkRoutesForUpdate();
  dialledHere = 1;
  // The count and its mark go together and are set before the dial starts, because DialNotifier
  // can report on another thread before RasDialA has returned.
  countedDialling = 1;
  secondStage = 0;
  ++DialsInProgress;
  // Remote access writes the handle before it reports anything about the dial.
  dialError = RemoteAccess.RasDialA(nullptr, nullptr, &dialParams, 1,
                                    reinterpret_cast<void*>(&DialNotifier), &connectionHandle);
  // The dial call has been given the password by now, so the line's copy is cleared on success and
  // failure alike. The user name stays until the next dial or the destructor.
  Wipe(dialParams.szPassword, sizeof dialParams.szPassword);
  WD_TRACE(TRC_INTERFACE, 14, "cioo", "RasDial", lineNumber, dialError, connectionHandle);
  if (dialError == 0) {
    if (trigger) NotifyLineStatus(this, nullptr);
    return 1;
  }
  UpdateConnectionStatus(this, 0);
  projectionFailed = 1;
  connecting = 0;
  ReportDialError(this);
  CreateLines(nullptr);
  return 0;
}

// Setting down first makes a second call return at once, which matters because
// UpdateRemoteAccessState can call in here again. It also makes DialNotifier ignore reports that
// arrive late for this line. Connect clears the mark.
int WINSOCKINTERFACE::Disconnect(int reason, int wait) {
  if (down) return 0;
  down = 1;
  MarkDown();
  rasState = kRasDisconnected;
  dialledHere = secondStage = connecting = satelliteUp = satelliteConnecting = 0;
  WD_TRACE(TRC_INTERFACE, 15, "ciooo", "Disconnect", lineNumber, rasState.load(), dialError, extendedError);
  if (viaDialExtension) {
    auto* control = static_cast<WINSOCKCONTROL*>(dialControl);
    if (twoStageDial && !secondStage) {
      if (DialExtension.stop) DialExtension.stop(control);
    } else if (DialExtension.hangUp) {
      DialExtension.hangUp(control, wait);
    }
  }
  if (connectionHandle) {
    HangUpHandle(wait);
    MarkRoutesForUpdate();
  }
  if (countedDialling) UpdateConnectionStatus(this, 0);
  return TCPINTERFACE::Disconnect(reason, wait);
}

// ---- The state machine -------------------------------------------------------------

void DialNotifier(HRASCONN connection, uint32_t, uint32_t state, uint32_t error,
                  uint32_t extendedError) {
  // The notification carries only the connection handle, so the line is searched by it. A report
  // for a handle that was already hung up finds no line and is dropped.
  WINSOCKINTERFACE* line = LineOfHandle(connection);
  if (!line) return;
  if (!line->down) {
    if (error) {
      // For a two-stage line this error is the expected end of the first stage and no failure:
      // connecting stays set and the listener learns that the second stage is due.
      if (line->twoStageDial && error == RASERR_SECOND_STAGE) {
        line->secondStage = 1;
        line->SetState(LINE_SECOND_STAGE);
        NotifyLineStatus(line, nullptr);
      } else {
        UpdateConnectionStatus(line, 0);
        line->MarkDown();
        line->projectionFailed = 1;
        line->connecting = 0;
        line->dialError = error;
        line->extendedError = extendedError;
        ReportDialError(line);
      }
    } else if (line->connecting || line->up) {
      // Only a line that is connecting or up gets here. A progress report that follows an error
      // would otherwise set a failed line to connecting again.
      UpdateRemoteAccessState(line, state, 1, 1);
    }
  }
  ReleaseLine(line);
}

// The one place where a remote access state becomes the state of a line. With known 0 the given
// state is ignored and the handle is queried; no handle or a failed query counts as disconnected.
// A state equal to rasState changes no flags and only refreshes the shown code. Answers whether
// the line is up.
int UpdateRemoteAccessState(WINSOCKINTERFACE* line, uint32_t state, int known, int notify) {
  if (!known) {
    if (!RemoteAccess.available) return 0;
    state = kRasDisconnected;
    if (line->connectionHandle) {
      RASCONNSTATUSA st{};
      st.dwSize = sizeof st;
      if (RemoteAccess.RasGetConnectStatusA(line->connectionHandle, &st) == 0) state = st.rasconnstate;
    }
  }
  if (state != line->rasState) {
    line->rasState = state;
    WD_TRACE(TRC_INTERFACE, 16, "cil", "RasState", line->lineNumber, state);
    bool disconnected = state == kRasDisconnected;
    if (state == kRasConnected) {
      if (line->enabled) UpdateConnectionStatus(line, 1);
      if (line->connectionHandle) {
        char address[RAS_MaxIpAddress + 1] = {};
        RASPPPIPA ppp{};
        ppp.dwSize = sizeof ppp;
        uint32_t size = sizeof ppp;
        // The projection gives the address the host received. The call can succeed while the
        // record still carries an error of its own, so both are checked.
        uint32_t rc = RemoteAccess.RasGetProjectionInfoA(line->connectionHandle, RASP_PppIp, &ppp, &size);
        uint32_t err = rc ? rc : ppp.dwError;
        if (!err) CopyText(address, ppp.szIpAddress);
        // Only this error means that the connection does not run PPP, and only then is SLIP asked.
        // Other PPP errors go straight to the failure below.
        if (err == RASERR_PROTOCOL_NOT_CONFIGURED) {
          RASSLIPA slip{};
          slip.dwSize = sizeof slip;
          size = sizeof slip;
          rc = RemoteAccess.RasGetProjectionInfoA(line->connectionHandle, RASP_Slip, &slip, &size);
          err = rc ? rc : slip.dwError;
          if (!err) CopyText(address, slip.szIpAddress);
        }
        if (address[0]) {
          WD_TRACE(TRC_INTERFACE, 17, "cs", "Method:RasProjected", address);
          LineAddressKnown(line, address);
        } else {
          WD_TRACE(TRC_INTERFACE, 17, "co", "Method:RasProjection", err);
          // Connected without an address is of no use to the gateway: the line is marked as a
          // failed projection and handled like a disconnected one, although remote access says
          // otherwise.
          line->projectionFailed = 1;
          disconnected = true;
        }
      } else if (line->dialUp) {
        disconnected = true;
      } else {
        if (!line->address) GetInterfaceAddress(line, line->addressText);
        // A copy is needed because LineAddressKnown writes into line->addressText, and source and
        // destination must not be the same buffer.
        char text[LINKINTERFACE::kAddressTextSize];
        CopyText(text, line->addressText);
        LineAddressKnown(line, text);
      }
      notify = 0;
    }
    if (disconnected) {
      line->rasState = kRasDisconnected;
      line->MarkDown();
      line->failed = 1;
      line->connecting = 0;
      // With a listener and notify set, the line is only marked as failed and reported. After a
      // connected state notify is 0, so a connection without an address is hung up here at once.
      if (!LineStatusCallback || !notify) line->Disconnect(0, 1);
    } else if (state != kRasConnected && !line->up) {
      line->connecting = 1;
    }
  }
  // Up goes before failed, and failed before the progress code, so a failed line keeps showing
  // LINE_FAILED until Connect clears the mark. When the connected message is only posted, the line
  // is not up yet and keeps its current code for now.
  int32_t code = line->up ? LINE_CONNECTED
                 : line->failed ? LINE_FAILED
                                : StateCodeOf(state, line->stateCode);
  line->SetState(code);
  if (line->changeMark && notify) NotifyLineStatus(line, nullptr);
  return line->up;
}

// Stores the address and then brings an enabled line up. It does so even when the text cannot be
// resolved, in which case the address is 0 and the text empty. A line that is not enabled only
// keeps the address.
void LineAddressKnown(WINSOCKINTERFACE* line, const char* addressText) {
  CopyText(line->addressText, addressText);
  uint32_t address = ParseHostAddress(static_cast<WINSOCKCONTROL*>(line->dialControl),
                                      line->addressText);
  if (address == 0xFFFFFFFFu) {
    line->addressText[0] = '\0';
    address = 0;
  }
  line->address = address;
  // Only a line without a mask gets the default, so a mask set earlier survives a new connection.
  if (!line->subnetMask) line->subnetMask = kDefaultMask;
  if (!line->enabled) return;
  auto* control = static_cast<WINSOCKCONTROL*>(line->dialControl);
  WINSOCKDLL* library = control ? control->library : nullptr;
  // With an event thread, the line is marked up there by the kWsLineConnected case of
  // DialMessageHandler. Without a usable window, or when the post fails, LineConnected does it on
  // the calling thread instead.
  if (library && library->windowReady && library->window && library->eventThread &&
      PostMessage(library->window, kWsLineConnected, 0, reinterpret_cast<LPARAM>(line)))
    return;
  LineConnected(line);
}

// Takes the error from dialError, which must be set before the call. A listener gets the system's
// text for the error or, when there is none, the number itself, so 633 becomes "633"; the state
// code tells it which of the two it received.
void ReportDialError(WINSOCKINTERFACE* line) {
  WD_TRACE(TRC_INTERFACE, 18, "coiloo", "DialError", line->connectionHandle, line->enabled,
           line->rasState.load(), line->dialError, line->extendedError);
  if (LineStatusCallback) {
    char text[128] = {};
    if (line->dialError == RASERR_NO_NETWORK) {
      line->SetState(LINE_DIAL_ERROR_1157);
    } else if (RemoteAccess.RasGetErrorStringA &&
               RemoteAccess.RasGetErrorStringA(line->dialError, text, sizeof text) == 0 && text[0]) {
      line->SetState(LINE_DIAL_ERROR_TEXT);
    } else {
      std::snprintf(text, sizeof text, "%u", line->dialError);
      line->SetState(LINE_DIAL_ERROR_NUMBER);
    }
    NotifyLineStatus(line, text);
    return;
  }
  // Reached only without a listener. dialledHere limits the hang-up to a connection this line
  // dialled itself, and clearing it prevents a second one.
  if (line->dialledHere && line->connectionHandle && RemoteAccess.available) {
    WD_TRACE(TRC_INTERFACE, 11, "co", "RasHangUp", line->connectionHandle);
    RemoteAccess.RasHangUpA(line->connectionHandle);
    line->dialledHere = 0;
  }
  line->connectionHandle = 0;
}

// ---- The dial extension's messages ------------------------------------------------

namespace {

constexpr int32_t kHangUpTickMs = 500;
constexpr int32_t kCloseDialerTickMs = 1000;
// Both waits end after this many ticks: links on the line get about 5 seconds (10 times 500 ms),
// and the dialer's window about 10 seconds (10 times 1000 ms) to close.
constexpr int32_t kMostTicks = 10;

WINSOCKINTERFACE* DialLineOf(WINSOCKDLL* library) {
  WINSOCKCONTROL* control = library ? library->dialControl : nullptr;
  return control ? dynamic_cast<WINSOCKINTERFACE*>(control->dialLine) : nullptr;
}

// Whether some other line or a local interface already has the address.
bool AddressKnownLocked(uint32_t address, LINKINTERFACE* except) {
  // The caller holds the mutex of LinkInterfaces, which also guards the walk over LocalInterfaces.
  // The line given as except is passed over, so that its own old address does not count as taken.
  for (CHAIN<LINKINTERFACE>* chain : {LinkInterfaces, LocalInterfaces}) {
    if (!chain) continue;
    for (bSPOINTER* n = chain->First(); n != EndNode(); n = n->next) {
      LINKINTERFACE* l = n->As<LINKINTERFACE>();
      if (l && l != except && l->address == address) return true;
    }
  }
  return false;
}

// The address the dial gave the host: of the host's addresses the first that no
// other line and no local interface has (the LAN address stays the LAN's), else
// the first. 0 when the host has none.
uint32_t DialledAddress(WINSOCKINTERFACE* line) {
  // Looked up before the mutex is taken, because a name lookup can take long and would block each
  // thread that needs the list. With the LAN address on a local interface and one further address,
  // the further one is the answer.
  std::vector<uint32_t> addresses = HostAddresses();
  if (addresses.empty()) return 0;
  if (LinkInterfaces) {
    MSEMLOCK lock(LinkInterfaces->Mutex());
    for (uint32_t a : addresses)
      if (a && !AddressKnownLocked(a, line)) return a;
  }
  return addresses.front();
}

// 1126: dial through the extension (the control's session start dials).
void DialThroughExtensionMessage(WINSOCKDLL* library, HWND window) {
  WINSOCKCONTROL* control = library->dialControl;
  if (!control || library->dialing || library->hangingUp) return;
  // Stays set for the whole of StartWinsock. A hang-up message handled in the meantime sees it,
  // asks the dialer to give up and sets hangingUp, which is tested as soon as StartWinsock
  // returns.
  library->dialing = 1;
  WINSOCKINTERFACE* line = DialLineOf(library);
  const int started = StartWinsock(control, 1, 0) && control->dialResult == 0;
  if (started && !library->hangingUp) {
    library->dialing = 0;
    if (!line) return;
    line->address = 0;
    line->addressText[0] = '\0';
    uint32_t address = DialledAddress(line);
    if (address && address != 0xFFFFFFFFu) {
      line->address = address;
      FormatIpAddress(address, TEXTSPAN(line->addressText, int32_t(sizeof line->addressText)));
    }
    WD_TRACE(TRC_INTERFACE, 19, "cs", "Method:GetHostByName", line->addressText);
    line->SetState(LINE_CONFIGURED);
    NotifyLineStatus(line, nullptr);
    // Sent and not posted, so the line is already marked up when the dialer's window is driven
    // next.
    SendMessage(window, kWsLineConnected, 0, reinterpret_cast<LPARAM>(line));
    DriveDialerWindow(library, nullptr, 0, 0);
    return;
  }
  // The dial did not start, or the extension refused it: the hang-up that follows
  // ends the session and the thread.
  library->dialing = 0;
  // The hang-up message posted below reports the line's disconnection only while started is set.
  // Clearing it leaves the report to the code that follows, which knows why the dial ended.
  control->started = 0;
  PostMessage(window, kWsHangUp, 0, 0);
  if (!line) return;
  SetConnectionStatus("Failed");
  line->projectionFailed = 1;
  line->connecting = 0;
  line->rasState = kRasDisconnected;
  // A hang-up that came during the dial shows as disconnected; without one it was the extension
  // that failed.
  line->SetState(library->hangingUp ? LINE_DISCONNECTED : LINE_EXTENSION_FAILED);
  line->changeMark = 1;
  NotifyLineStatus(line, nullptr);
}

// 1127: hang up through the extension.
void HangUpThroughExtensionMessage(WINSOCKDLL* library, HWND window) {
  WINSOCKCONTROL* control = library->dialControl;
  if (!control) return;
  if (library->dialing) {
    // A dial still under way: the dialer is asked once to give it up.
    if (library->hangingUp) return;
    library->hangingUp = 1;
    int32_t logout = 0;
    if (control->profile) control->profile->GetInt(kWinsockSection, "Logout Command", &logout);
    // The attempts go from mild to firm: "NO", then "OK", and only when both answer 0 the "Logout
    // Command" from the profile, if it is not 0.
    if (!DriveDialerWindow(library, "NO", 1, 0) && !DriveDialerWindow(library, "OK", 1, 0) &&
        logout)
      DriveDialerWindow(library, nullptr, 0, uint32_t(logout));
    return;
  }
  library->hangingUp = 1;
  library->dialOnStart = 1;
  WINSOCKINTERFACE* line = DialLineOf(library);
  // Links still on the line get a few ticks to finish.
  if (line && line->links > 0) {
    // The first pass starts the timer and leaves. Later passes count its ticks and go on with the
    // hang-up after the tenth, even if links are still open.
    if (library->timer != kWsHangUpTimer) {
      StartEventTimer(library, kWsHangUpTimer, kHangUpTickMs);
      return;
    }
    if (++library->timerTicks < kMostTicks) return;
  }
  if (library->timer == kWsHangUpTimer) StopEventTimer(library);
  // Without a started session there is nothing to report, but the cleanup and the closing of the
  // dialer below still run.
  if (control->started) {
    control->started = 0;
    if (line) {
      line->SetState(LINE_DISCONNECTING);
      NotifyLineStatus(line, nullptr);
      line->SetState(LINE_DISCONNECTED);
      line->down = 1;
      line->MarkDown();
    }
  }
  CleanupWinsock(control);
  PostMessage(window, kWsCloseDialer, 0, 0);
}

// 1128: close the dialer's window, leave the library and end the thread. Without a
// dial control the library ends the thread itself.
int CloseDialerMessage(WINSOCKDLL* library, HWND window) {
  WINSOCKCONTROL* control = library->dialControl;
  if (!control) return 0;
  control->hideDialerWindow = 0;
  const bool found = DriveDialerWindow(library, "NO", 1, 0) ||
                     DriveDialerWindow(library, "OK", 1, 0) ||
                     DriveDialerWindow(library, nullptr, 1, 0);
  // The window was there and was asked to close. Each tick looks again, and the thread ends when
  // the window is gone or after ten ticks, so a dialer that stays open cannot hold it for good.
  // The answer 1 says that the message was handled.
  if (found) {
    if (library->timer != kWsCloseDialerTimer) {
      StartEventTimer(library, kWsCloseDialerTimer, kCloseDialerTickMs);
      return 1;
    }
    if (++library->timerTicks < kMostTicks) return 1;
  }
  StopEventTimer(library);
  StopWinsock(control, 1, 1);
  library->hangingUp = 0;
  PostMessage(window, WM_QUIT, 0, 0);
  return 1;
}

}  // namespace

// Runs on the library's event window. An answer of 1 means the message was handled here, 0 leaves
// it to the library. kWsLineConnected is the one message that needs no library, since it brings
// its line in lParam.
int DialMessageHandler(WINSOCKDLL* library, HWND window, uint32_t message, WPARAM,
                       LPARAM lParam) {
  if (!library && message != kWsLineConnected) return 0;
  switch (message) {
    case kWsDial:
      DialThroughExtensionMessage(library, window);
      return 1;
    case kWsHangUp:
      HangUpThroughExtensionMessage(library, window);
      return 1;
    case kWsCloseDialer:
      return CloseDialerMessage(library, window);
    case kWsLineConnected: {
      auto* line = reinterpret_cast<WINSOCKINTERFACE*>(lParam);
      if (!line) return 1;
      line->projectionFailed = 0;
      line->connecting = 0;
      line->MarkUp();
      line->rasState = kRasConnected;
      UpdateConnectionStatus(line, 1);
      line->SetState(LINE_CONNECTED);
      line->changeMark = 1;
      NotifyLineStatus(line, nullptr);
      return 1;
    }
    case WM_QUIT: {
      // The event thread ends without having hung up: the dial failed.
      WINSOCKINTERFACE* line = DialLineOf(library);
      if (!line) return 1;
      SetConnectionStatus("Failed");
      line->connecting = 0;
      // A line already shown as disconnected was reported by the hang-up, so a second notice is
      // left out.
      if (line->stateCode != LINE_DISCONNECTED) NotifyLineStatus(line, nullptr);
      return 1;
    }
    default:
      return 0;
  }
}

// ---- The host's addresses --------------------------------------------------------------

std::vector<uint32_t> HostAddresses() {
  std::vector<uint32_t> out;
  WINSOCKDLL* library = GetDefaultWinsockDll();
  if (!library) return out;
  const WINSOCKFUNCTIONS& f = library->functions;
  char name[256] = {};
  // The array starts out zeroed and its last byte is not offered to gethostname, so the name ends
  // with a zero even when it fills the buffer.
  if (f.gethostname && f.gethostbyname && f.gethostname(name, int(sizeof name) - 1) == 0 &&
      name[0]) {
    winsock::HOSTENT* entry = f.gethostbyname(name);
    if (entry && entry->h_length == 4 && entry->h_addr_list)
      for (int i = 0; i < 64 && entry->h_addr_list[i]; ++i) {
        uint32_t address;
        // Copied byte by byte because the list gives no promise of alignment. The value stays in
        // network order, and it is copied at once because the entry belongs to the socket library,
        // which may reuse it for the next lookup.
        std::memcpy(&address, entry->h_addr_list[i], sizeof address);
        out.push_back(address);
      }
  }
  ReleaseDefaultWinsockDll(library);
  return out;
}

// Writes the addresses as texts that each end with a zero and answers the bytes the whole list
// needs, including one closing zero. Texts of 8 and 12 characters need 1 + 9 + 13 = 23 bytes. A
// null buffer asks for the size alone. Without LinkInterfaces the list is empty and the answer 1.
int32_t ListHostAddresses(char* buffer, int32_t size, int withoutDialLines) {
  std::vector<uint32_t> addresses = HostAddresses();
  std::vector<std::string> texts;
  if (LinkInterfaces) {
    MSEMLOCK lock(LinkInterfaces->Mutex());
    for (uint32_t a : addresses) {
      char text[16];
      FormatIpAddress(a, TEXTSPAN(text, 16));
      bool dialLine = false;
      if (withoutDialLines) {
        auto same = [&](CHAIN<LINKINTERFACE>* chain, bool upLinesOnly) {
          if (!chain) return false;
          for (bSPOINTER* n = chain->First(); n != EndNode(); n = n->next) {
            LINKINTERFACE* l = n->As<LINKINTERFACE>();
            // Of the lines, only dial-up ones that are up and not satellites hide an address; of
            // the local interfaces, dial-up ones do so whether they are up or not.
            if (!l || !l->dialUp || (upLinesOnly && (!l->up || l->satellite))) continue;
            if (std::strcmp(l->addressText, text) == 0) return true;
          }
          return false;
        };
        dialLine = same(LinkInterfaces, true) || same(LocalInterfaces, false);
      }
      if (!dialLine) texts.emplace_back(text);
    }
  }
  int32_t needed = 1;
  for (const std::string& t : texts) needed += int32_t(t.size()) + 1;
  if (!buffer || size <= 0) return needed;
  int32_t at = 0;
  for (const std::string& t : texts) {
    const int32_t length = int32_t(t.size()) + 1;
    // A text is copied whole or not at all. The caller sees from an answer larger than size that
    // the list was cut.
    if (at + length > size) break;
    std::memcpy(buffer + at, t.c_str(), size_t(length));
    at += length;
  }
  if (at < size) buffer[at] = '\0';
  return needed;
}

// ---- Entries and names ---------------------------------------------------------------

int CreatePhonebookEntry(void* window) {
  return RemoteAccess.available && RemoteAccess.RasCreatePhonebookEntryA(window, nullptr) == 0;
}

int EditPhonebookEntry(void* window, const char* entry) {
  return RemoteAccess.available && RemoteAccess.RasEditPhonebookEntryA(window, nullptr, entry) == 0;
}

// The caller owns the record and gives it back with FreeEntryProperties. Null stands for every
// failure: no property functions, no entry name, a size out of range or a failed read.
RASENTRYA* GetEntryProperties(const char* entry) {
  if (!RemoteAccess.entryProperties || !entry) return nullptr;
  uint32_t size = 0;
  // A call without a buffer only fills in the size, which differs between systems and can exceed
  // the declared struct.
  RemoteAccess.RasGetEntryPropertiesA(nullptr, entry, nullptr, &size, nullptr, nullptr);
  if (size <= 1767 || size > (1u << 20)) return nullptr;
  // Taken as raw memory because the record may be longer than RASENTRYA; FreeEntryProperties
  // therefore releases it with the matching raw operator delete.
  auto* block = static_cast<RASENTRYA*>(::operator new(size));
  std::memset(block, 0, size);
  block->dwSize = size;
  if (RemoteAccess.RasGetEntryPropertiesA(nullptr, entry, block, &size, nullptr, nullptr) != 0) {
    ::operator delete(block);
    return nullptr;
  }
  return block;
}

void FreeEntryProperties(RASENTRYA* properties) { ::operator delete(properties); }

// Answers -1 when the entry cannot be read, 0 when it names its own servers and 1 when it needs
// them from elsewhere. The option alone is not enough: with both server addresses 0 the answer is
// still 1.
int PhonebookEntryNeedsDns(const char* entry) {
  RASENTRYA* props = GetEntryProperties(entry);
  if (!props) return -1;
  int own = (props->dwfOptions & RASEO_SpecificNameServers) && (props->ipaddrDns || props->ipaddrDnsAlt);
  FreeEntryProperties(props);
  return own ? 0 : 1;
}

// Answers the names one after the other, each ended by a zero, with one more zero at the end, or
// null when there are none. The caller frees the block with FreeConnectionNames.
char* ListConnectionNames() {
  std::string list;
  if (RemoteAccess.available) {
    uint32_t bytes = 0, count = 0;
    RemoteAccess.RasEnumEntriesA(nullptr, nullptr, nullptr, &bytes, &count);
    if (count && count < 65536) {
      std::vector<RASENTRYNAMEA> names(count);
      // Remote access reads the record size from the first element only. The first call above only
      // asked for the number of entries.
      names[0].dwSize = sizeof(RASENTRYNAMEA);
      bytes = uint32_t(count * sizeof(RASENTRYNAMEA));
      if (RemoteAccess.RasEnumEntriesA(nullptr, nullptr, names.data(), &bytes, &count) == 0)
        for (uint32_t i = 0; i < count && i < names.size(); ++i) {
          // The loop is bounded by the array as well as by count, since the second call writes
          // count again and the phone book may have changed in between.
          list.append(names[i].szEntryName, strnlen(names[i].szEntryName, sizeof names[i].szEntryName));
          list += '\0';
        }
    }
  }
  if (CommSettings.localNetworking) {
    std::vector<std::string> texts;
    // With the IP helper the adapters are offered by description. Otherwise the host's addresses
    // stand for them, without loopback and without those of dial-up lines that are up, which are
    // reached under their phone book names.
    if (RemoteAccess.ipHelper) {
      for (const ADAPTER& a : LanAdapters()) texts.push_back(a.description);
    } else {
      for (const OSNETIF& f : OsNetBackend().Interfaces()) {
        if (!f.address || f.type == OSIF_LOOPBACK) continue;
        bool dialLine = false;
        if (LinkInterfaces) {
          MSEMLOCK lock(LinkInterfaces->Mutex());
          for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode(); n = n->next) {
            LINKINTERFACE* l = n->As<LINKINTERFACE>();
            if (l && l->dialUp && l->up && l->address == f.address) dialLine = true;
          }
        }
        char text[16];
        if (!dialLine) texts.push_back(FormatIpAddress(f.address, TEXTSPAN(text, 16)));
      }
    }
    for (const std::string& t : texts) {
      list += kNetworkPrefix + t + ")";
      list += '\0';
    }
  }
  if (list.empty()) return nullptr;
  char* out = new char[list.size() + 1];
  std::memcpy(out, list.data(), list.size());
  out[list.size()] = '\0';
  return out;
}

void FreeConnectionNames(char* list) { delete[] list; }

// Finds the adapter once by its description and keeps its index, so later calls ignore adapterText
// and only read the current address. Answers 0 when there is no adapter or no address, and then
// leaves the line's stored address as it was.
uint32_t GetInterfaceAddress(WINSOCKINTERFACE* line, const char* adapterText) {
  if (!RemoteAccess.ipHelper || !line) return 0;
  std::string text = adapterText ? adapterText : "";
  if (!line->interfaceIndex && text != "0.0.0.0") {
    for (const ADAPTER& a : LanAdapters()) {
      const std::string& d = a.description;
      // The text also matches when it is exactly one character shorter than the description: "LAN
      // Card" finds "LAN Card2" unless an earlier adapter matched. The first match in table order
      // wins.
      if (d == text || (d.size() == text.size() + 1 && StartsWith(d, text.c_str()))) {
        line->interfaceIndex = a.row.index;
        line->hardwareAddressLength = int32_t(std::min<uint32_t>(a.row.hardwareLength, 8));
        std::memcpy(line->hardwareAddress, a.row.hardware, size_t(line->hardwareAddressLength));
        break;
      }
    }
  }
  if (!line->interfaceIndex) return 0;
  uint32_t address = AddressOfIndex(line->interfaceIndex);
  if (address) {
    line->address = address;
    FormatIpAddress(address, TEXTSPAN(line->addressText, int32_t(sizeof line->addressText)));
  }
  return address;
}

// ---- Making the lines -----------------------------------------------------------------

namespace {

// Splits the list at blanks and commas; double quotes keep a name with blanks whole.
std::vector<std::string> SplitNames(const char* names) {
  // The quotes themselves are dropped: Office "My Provider" gives Office and My Provider. An open
  // quote takes the rest of the list into one name, and empty names are left out.
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (const char* p = names; *p; ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else if (!quoted && (*p == ' ' || *p == ',' || *p == '\t')) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Classifies a line that is not up by its name; false when it must be freed.
bool ClassifyLine(WINSOCKINTERFACE* line) {
  // The form of the name decides the kind: the network prefix makes a LAN line, the satellite
  // prefix a line lent by another gateway, and anything else is taken as a phone book entry to
  // dial. A false answer makes CreateLinesLocked mark the line as freed.
  std::string name = line->name;
  std::string inner;
  if (InnerText(name, kNetworkPrefix, &inner)) {
    line->dialUp = 0;
    line->ownLine = 1;
    line->down = 0;
    if (inner.size() > 255) return false;
    uint32_t address = 0;
    bool found = false;
    if (inner == "Dynamic IP Address") {
      CopyText(line->addressText, "0.0.0.0");
      line->address = 0;
      found = true;
    } else if (RemoteAccess.ipHelper) {
      // A numeric address is taken as it stands and no adapter is looked up for it. Only other
      // texts are searched among the adapter descriptions, and these need an address to be
      // accepted.
      if (ParseIpAddress(inner.c_str(), &address)) {
        found = true;
      } else {
        address = GetInterfaceAddress(line, inner.c_str());
        found = address != 0;
      }
    } else {
      address = ParseHostAddress(static_cast<WINSOCKCONTROL*>(line->dialControl), inner.c_str());
      found = address != 0xFFFFFFFFu && address != 0;
    }
    if (!found) return false;
    if (inner != "Dynamic IP Address") {
      line->address = address;
      FormatIpAddress(address, TEXTSPAN(line->addressText, int32_t(sizeof line->addressText)));
    }
    line->SetState(LINE_CONFIGURED);
    NotifyLineStatus(line, nullptr);
    return true;
  }
  if (InnerText(name, kSatellitePrefix, &inner)) {
    std::string host = inner;
    uint16_t port = 0;
    size_t colon = inner.rfind(':');
    if (colon != std::string::npos) {
      host = inner.substr(0, colon);
      std::string digits = inner.substr(colon + 1);
      // The digit and length tests come before std::stoul, which would throw on other input. Five
      // digits can still be too large, so 70000 is refused by the last test. A name without a
      // colon keeps port 0.
      if (digits.empty() || digits.size() > 5 ||
          digits.find_first_not_of("0123456789") != std::string::npos || std::stoul(digits) > 65535)
        return false;
      port = uint16_t(std::stoul(digits));
    }
    if (host.empty() || host.size() > 255) return false;
    CopyText(line->addressText, host.c_str());
    uint32_t address = 0;
    ParseIpAddress(host.c_str(), &address);
    line->address = address;
    line->port = port;
    line->satellite = 1;
    // A line lent by another gateway starts down: it comes up only when its
    // lender reports its own line connected.
    line->dialUp = 0;
    line->ownLine = 0;
    line->down = 0;
    return true;
  }
  line->dialUp = 1;
  line->ownLine = 1;
  line->satellite = 0;
  return true;
}

// The entries' remote-default-gateway and LCP options follow the routing settings.
void UpdatePhonebookOptions() {
  int changes = 0;
  for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode(); n = n->next) {
    auto* line = dynamic_cast<WINSOCKINTERFACE*>(n->As<LINKINTERFACE>());
    if (!line || line->freed) continue;
    RASENTRYA* props = GetEntryProperties(line->name);
    if (!props) continue;
    // Unless several default routes are allowed, the option is wanted only until one entry has
    // been written successfully in this pass; entries after that one lose it.
    bool wantGateway = changes == 0 || CommSettings.multipleDefaultRoutes;
    uint32_t options = props->dwfOptions;
    if (wantGateway)
      options |= RASEO_RemoteDefaultGateway;
    else
      options &= ~uint32_t(RASEO_RemoteDefaultGateway);
    // dwType exists only in the larger record, so the size is tested first; on a smaller one the
    // read would go past its end.
    if (props->dwSize >= kRasEntrySize && props->dwType < 2) options |= RASEO_DisableLcpExtensions;
    line->wantsDefaultRoute = wantGateway ? 1 : 0;
    if (options != props->dwfOptions) {
      bool gatewayChanged =
          (options ^ props->dwfOptions) & RASEO_RemoteDefaultGateway ? true : false;
      props->dwfOptions = options;
      if (RemoteAccess.RasSetEntryPropertiesA(nullptr, line->name, props, props->dwSize, nullptr,
                                              0) != 0) {
        // The phone book still holds the old options after a failed write, so the line must not
        // count on the default route. The failure is not counted as a change either, which leaves
        // the route open to the next entry.
        line->wantsDefaultRoute = 0;
      } else {
        if (gatewayChanged) line->gatewayOptionChanged = 1;
        ++changes;
      }
    }
    FreeEntryProperties(props);
  }
}

}  // namespace

namespace {

// Whether the address lies in the subnet of a line (not a satellite) or of a local
// interface, each under its own mask, the address under the "Local Subnet Mask".
bool InKnownSubnetLocked(uint32_t address) {
  const uint32_t subnet = address & CommSettings.localSubnetMask;
  for (CHAIN<LINKINTERFACE>* chain : {LinkInterfaces, LocalInterfaces}) {
    if (!chain) continue;
    for (bSPOINTER* n = chain->First(); n != EndNode(); n = n->next) {
      auto* face = dynamic_cast<TCPINTERFACE*>(n->As<LINKINTERFACE>());
      if (!face || (chain == LinkInterfaces && face->satellite)) continue;
      if ((face->address & face->subnetMask) == subnet) return true;
    }
  }
  return false;
}

// "Local Host Routing": a local interface, without a name, for each of the host's
// addresses outside every known subnet. The caller holds the lines' mutex.
void AddLocalHostInterfacesLocked(const std::vector<uint32_t>& addresses) {
  if (!LocalInterfaces) return;
  for (uint32_t address : addresses) {
    // Each new interface joins LocalInterfaces before the next address is checked. Two host
    // addresses in the same new subnet therefore give one interface, for the first of them.
    if (!address || address == 0xFFFFFFFFu || InKnownSubnetLocked(address)) continue;
    auto* face = new WINSOCKINTERFACE(nullptr);
    face->address = address;
    FormatIpAddress(address, TEXTSPAN(face->addressText, int32_t(sizeof face->addressText)));
    face->subnetMask = CommSettings.localSubnetMask;
    face->AddRef();
    LocalInterfaces->Append(face);
  }
}

// The host's addresses when "Local Host Routing" asks for them (looked up before
// the lines' mutex is taken).
std::vector<uint32_t> LocalRoutingAddresses(const char* names) {
  if (!names || !CommSettings.localHostRouting) return {};
  return HostAddresses();
}

// The caller holds the mutex of LinkInterfaces. A name that is in the list and not freed is left
// as it is, a freed one is brought back, and an unknown one gets a new line. Null names change
// nothing. Answers how many of the handled lines are network lines that are already up.
int CreateLinesLocked(const char* names, const std::vector<uint32_t>& hostAddresses) {
  int upCount = 0;
  if (names) {
    int32_t number = 0;
    for (const std::string& name : SplitNames(names)) {
      WINSOCKINTERFACE* line = nullptr;
      bool known = false;
      for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode() && !known; n = n->next) {
        LINKINTERFACE* l = n->As<LINKINTERFACE>();
        if (l && std::strcmp(l->name, name.c_str()) == 0) {
          known = true;
          // Stays null for a known line that is still in use, which the test below takes as the
          // sign to skip the name.
          line = l->freed ? dynamic_cast<WINSOCKINTERFACE*>(l) : nullptr;
        }
      }
      if (known && !line) continue;
      if (!line) {
        if (name.size() >= size_t(LINKINTERFACE::kNameSize)) continue;
        line = new WINSOCKINTERFACE(name.c_str());
        line->AddRef();
        line->dialUp = 1;
        line->ownLine = 1;
        LinkInterfaces->Append(line);
      }
      line->freed = 0;
      line->enabled = 1;
      line->lineNumber = ++number;
      // A line that is up is not classified again, so it keeps its address. When classification
      // fails the number is given back: if the second of three new names fails, the third line
      // becomes number 2. The failed line stays in the list as freed until a refresh removes it.
      if (!line->up && !ClassifyLine(line)) {
        line->freed = 1;
        line->enabled = 0;
        --number;
        continue;
      }
      if (line->up && !line->connecting && !line->dialUp) ++upCount;
    }
    if (RemoteAccess.entryProperties && CommSettings.phonebookRoutingUpdate) UpdatePhonebookOptions();
    if (CommSettings.localHostRouting) AddLocalHostInterfacesLocked(hostAddresses);
  }
  return upCount;
}

}  // namespace

int CreateLines(const char* names) {
  if (!LinkInterfaces) return 0;
  std::vector<uint32_t> hostAddresses = LocalRoutingAddresses(names);
  MSEMLOCK lock(LinkInterfaces->Mutex());
  return CreateLinesLocked(names, hostAddresses);
}

// Answers -1 without touching anything while a line is dialling or connecting. With names, all
// lines are first marked as freed, mode 3 brings back those still named, and what remains marked
// is removed; in other modes nothing is brought back. Without names no line is marked or removed.
int RefreshLinkInterfaces(int mode, const char* names) {
  if (!LinkInterfaces) return 0;
  std::vector<uint32_t> hostAddresses = LocalRoutingAddresses(names);
  MSEMLOCK lock(LinkInterfaces->Mutex());
  if (DialsInProgress.load() > 0) return -1;
  for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode(); n = n->next) {
    LINKINTERFACE* l = n->As<LINKINTERFACE>();
    if (l && l->connecting) return -1;
  }
  // The line dialled through the dial extension keeps its place in the list.
  WINSOCKINTERFACE* kept = nullptr;
  int32_t keptIndex = -1;
  if (names) {
    int32_t index = 0;
    for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode();) {
      bSPOINTER* next = n->next;
      LINKINTERFACE* l = n->As<LINKINTERFACE>();
      if (l) l->freed = 1;
      // Only the first such line is kept. It leaves the list for now, so it can be neither brought
      // back nor removed by the steps below, and keptIndex records how many lines stood before it.
      if (l && !kept && l->viaDialExtension && dynamic_cast<WINSOCKINTERFACE*>(l)) {
        kept = static_cast<WINSOCKINTERFACE*>(l);
        keptIndex = index;
        LinkInterfaces->Remove(n);
      } else {
        ++index;
      }
      n = next;
    }
    if (LocalInterfaces) LocalInterfaces->Clear(1);
  }
  int result = 0;
  // No host addresses are passed here. They are handled at the end, when the freed lines are gone
  // and the kept one is back; until then the subnet of a line about to be removed would still
  // count as known.
  if (mode == 3) result = CreateLinesLocked(names, {});
  if (names) {
    for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode();) {
      bSPOINTER* next = n->next;
      LINKINTERFACE* l = n->As<LINKINTERFACE>();
      if (l && l->freed) {
        if (!l->dialUp) {
          l->SetState(LINE_DISCONNECTING);
          NotifyLineStatus(l, "FREED");
        }
        LinkInterfaces->Remove(n);
        l->Release();
      }
      n = next;
    }
  }
  if (kept) {
    bSPOINTER* at = LinkInterfaces->First();
    for (int32_t i = 0; i < keptIndex && at != EndNode(); ++i) at = at->next;
    if (at != EndNode()) {
      LINKINTERFACE* standing = at->As<LINKINTERFACE>();
      // The kept line takes over the name and number of the line now at its old position and then
      // replaces it, so a running extension dial survives the refresh.
      kept->SetName(standing->name);
      kept->freed = 0;
      kept->lineNumber = standing->lineNumber;
      LinkInterfaces->InsertBefore(kept, at);
      LinkInterfaces->Remove(at);
      standing->Release();
    } else {
      if (kept->up || kept->connecting) kept->Disconnect(0, 1);
      // The new list has no line at that position, so the kept one is ended. The control's pointer
      // to it is cleared before the release, which may destroy the line.
      if (kept->dialControl && kept->dialControl->dialLine == kept) kept->dialControl->dialLine = nullptr;
      kept->Release();
    }
  }
  if (names && CommSettings.localHostRouting) AddLocalHostInterfacesLocked(hostAddresses);
  return result;
}

// ---- The module ---------------------------------------------------------------------

namespace {
int g_dialerModules = 0;
}

// Several of these objects may exist; only the first sets the module up and only the last one to
// go takes it down. The libraries are registered before ProbeRemoteAccess, which loads them by
// name.
DDIALER_INIT::DDIALER_INIT() {
  if (g_dialerModules++ != 0) return;
  OsRegisterRemoteAccessLibraries();
  OsRegisterIpHelperLibrary();
  InstallPhonebook(nullptr);
  SetWinsockDialHandler(&DialMessageHandler);
  ProbeRemoteAccess();
}

DDIALER_INIT::~DDIALER_INIT() {
  if (--g_dialerModules != 0) return;
  OsRasShutdown();
  ReleaseRemoteAccess();
  WSDIALHANDLER installed = SetWinsockDialHandler(nullptr);
  // Removing the handler is the only way to learn which one was installed. If another module had
  // put in its own meanwhile, it is set again.
  if (installed != &DialMessageHandler) SetWinsockDialHandler(installed);
  OsRasSetPhonebook(nullptr);
}
