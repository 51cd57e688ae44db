/*
 * Reads the server's INI profile into the fields of SVRCFG and the options of the global
 * ServerSystem, and applies the registry values and system file lines that the profile lists. Load
 * must succeed first; ReadConfiguration then runs the section readers in a fixed order, and Close
 * puts saved user registry values back before it unloads the profile. The readers share errorKey,
 * which names the last bad key and decides their result. Most plain switches come from tables that
 * pair a key with a member, while values with ranges, lists or fallbacks are read one by one.
 */
#include "server/svrcfg.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/keyword.h"
#include "platform/password.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "server/appcfg.h"
#include "server/appmgr.h"
#include "server/appsvc.h"
#include "server/svrsys.h"

SVRCFG::SVRCFG() : PROFILE(nullptr, 0, 0) {
  // The program INI holds passwords: a new one is readable by its owner only.
  SetFileMode(0600);
}

SVRCFG::~SVRCFG() = default;

// Refuses an empty name and a profile that is already loaded. The loaded flag is set only after a
// successful read, and ReadConfiguration, ReadMessageCenterText and Close do nothing without it.
int SVRCFG::Load(const char* fileName) {
  if (!fileName || !*fileName || IsLoaded()) return 0;
  if (Read(fileName, 1) != 0) return 0;
  // The mode set in the constructor is for a newly created file; this call deals with one that
  // already exists.
  MakeOwnerOnly(fileName);
  loaded = 1;
  return 1;
}

// Copies the key because callers pass short-lived buffers, such as the "Line3 Color" text built on
// the stack. A later error replaces an earlier one, so the last bad key is the one that remains.
void SVRCFG::SetErrorKey(const char* key) {
  CopyText(errorKeyText, key, sizeof(errorKeyText));
  errorKey = errorKeyText;
}

// Reads into a local so that the field changes only on answer 0; with another answer it keeps its
// earlier value, which serves as the default. Answer 1 marks a bad value and is recorded when
// report is set. The answer is passed on so that callers can tell a bad value from a negative
// answer, for which ReadLineSections tries an older key.
int SVRCFG::ReadBool(const char* section, const char* key, int32_t* field, int report) {
  int32_t value = 0;
  int answer = GetBool(section, key, &value);
  if (answer == 0) *field = value;
  if (answer == 1 && report) SetErrorKey(key);
  return answer;
}

int SVRCFG::ReadInt(const char* section, const char* key, int32_t* field, int report) {
  int32_t value = 0;
  int answer = GetInt(section, key, &value);
  if (answer == 0) *field = value;
  if (answer == 1 && report) SetErrorKey(key);
  return answer;
}

// A negative found leaves the field untouched, so an earlier default survives. Otherwise the field
// is overwritten, even by an empty text, which is why some callers also test the first character
// before they use a fallback.
int SVRCFG::ReadText(const char* section, const char* key, char* field, int size) {
  int found = 0;
  std::string value = Get(section, key, &found);
  if (found < 0) return -1;
  CopyText(field, value.c_str(), size_t(size));
  return found;
}

namespace {

using INTFIELD = int32_t SVRCFG::*;
// Pairs an INI key with a pointer to an SVRCFG member, so that one loop can fill many fields. The
// boolean flag picks the parser, since both kinds are stored as int32_t and the type alone cannot
// tell them apart.
struct SWITCHKEY {
  const char* key;
  INTFIELD field;
  int boolean;  // 1 boolean, 0 integer
};

// [Server Configuration] switches and numbers read the plain way.
const SWITCHKEY kServerConfiguration[] = {
    {"Auto Terminate", &SVRCFG::autoTerminate, 1},
    {"Auto Restart", &SVRCFG::autoRestart, 0},
    {"Multi-Processor Affinity", &SVRCFG::processorAffinity, 0},
    {"User Security", &SVRCFG::userSecurity, 1},
    {"Dynamic User Name Lookup", &SVRCFG::dynamicUserNameLookup, 1},
    {"Queue Logfile Messages", &SVRCFG::queueLogfileMessages, 1},
    {"Allow External Users", &SVRCFG::allowExternalUsers, 1},
    {"Allow Multiple Copies", &SVRCFG::allowMultipleCopies, 1},
    {"Detachable Status Line", &SVRCFG::detachableStatusLine, 1},
    {"Multi-Line Status", &SVRCFG::multiLineStatus, 1},
    {"New Message Display", &SVRCFG::newMessageDisplay, 1},
    {"Serialize Cleanup", &SVRCFG::serializeCleanup, 1},
    {"Start Locked", &SVRCFG::startLocked, 1},
    {"Keep User Active", &SVRCFG::keepUserActive, 0},
    {"Technical Support", &SVRCFG::technicalSupport, 1},
    {"Debugging Support", &SVRCFG::debuggingSupport, 1},
    {"Test Icon Files", &SVRCFG::testIconFiles, 1},
    {"Use Bitmap Files", &SVRCFG::useBitmapFiles, 1},
    {"Use Icon Tray", &SVRCFG::useIconTray, 1},
    {"OEM Comm. Settings", &SVRCFG::oemCommSettings, 1},
    {"Prerelease Features", &SVRCFG::prereleaseFeatures, 1},
    {"Status Window Background", &SVRCFG::statusWindowBackground, 1},
    {"Log User Statistics", &SVRCFG::logUserStatistics, 1},
    {"Startup Registry Update", &SVRCFG::startupRegistryUpdate, 1},
    {"Font Size", &SVRCFG::fontSize, 0},
    {"Startup Dialog Time", &SVRCFG::startupDialogTime, 0},
};

const SWITCHKEY kServerCommunications[] = {
    {"TCP/IP Dialing Limit", &SVRCFG::dialingLimit, 1},
    {"TCP/IP Dynamic Routing Update", &SVRCFG::dynamicRoutingUpdate, 1},
    {"TCP/IP Phonebook Routing Update", &SVRCFG::phonebookRoutingUpdate, 1},
    {"TCP/IP Multiple Default Routes", &SVRCFG::multipleDefaultRoutes, 1},
    {"TCP/IP Maximum Default Routes", &SVRCFG::maximumDefaultRoutes, 0},
    {"TCP/IP Block On Shutdown", &SVRCFG::blockOnShutdown, 1},
    {"TCP/IP Fixed Routing Metric", &SVRCFG::fixedRoutingMetric, 0},
    {"TCP/IP Use Asynchronous DNS", &SVRCFG::asynchronousDns, 1},
    {"TCP/IP Use Asynchronous Select", &SVRCFG::asynchronousSelect, 1},
    {"TCP/IP Use Keep-Alive", &SVRCFG::useKeepAlive, 1},
    {"TCP/IP Use Local Loop", &SVRCFG::useLocalLoop, 1},
    {"Default Connection Retries", &SVRCFG::connectionRetries, 0},
    {"Default Connection Timeout", &SVRCFG::connectionTimeout, 0},
    {"Default Activity Timeout", &SVRCFG::activityTimeout, 0},
    {"Default Shutdown Timeout", &SVRCFG::shutdownTimeout, 0},
    {"Maximum Buffer Size", &SVRCFG::maximumBufferSize, 0},
    {"Large Buffer Threshold", &SVRCFG::largeBufferThreshold, 0},
    {"Adaptive TCP/IP Receive Window", &SVRCFG::adaptiveReceiveWindow, 1},
    {"Default TCP/IP Receive Window Size", &SVRCFG::receiveWindowSize, 0},
    {"Default TCP/IP Send Window Size", &SVRCFG::sendWindowSize, 0},
    {"TCP/IP Send Limiting", &SVRCFG::sendLimiting, 1},
    {"Use Alternate Dialer", &SVRCFG::useAlternateDialer, 1},
    {"Use Local Networking", &SVRCFG::useLocalNetworking, 1},
    {"Use Proxy Networking", &SVRCFG::useProxyNetworking, 1},
    {"Enable Proxy Networking", &SVRCFG::enableProxyNetworking, 1},
    {"Local Host Routing", &SVRCFG::localHostRouting, 1},
    {"Local Host DNS", &SVRCFG::localHostDns, 1},
    {"Default Password Saved", &SVRCFG::defaultPasswordSaved, 1},
    {"Status Display", &SVRCFG::statusDisplay, 1},
    {"Separate Redial", &SVRCFG::separateRedial, 1},
    {"Default Redial Delay", &SVRCFG::defaultRedialDelay, 0},
    {"Line Utilization Factor", &SVRCFG::lineUtilizationFactor, 0},
    {"Default Local Network Speed", &SVRCFG::defaultLocalNetworkSpeed, 0},
    {"Connect Speed Check", &SVRCFG::connectSpeedCheck, 1},
    {"TCP/IP Secondary Winsock Line", &SVRCFG::secondaryWinsockLine, 0},
    {"TCP/IP Winsock Blocking", &SVRCFG::winsockBlocking, 1},
    {"TCP/IP Winsock Cannot Cancel", &SVRCFG::winsockCannotCancel, 1},
    {"TCP/IP Winsock Cannot Reset", &SVRCFG::winsockCannotReset, 1},
};

const SWITCHKEY kApplications[] = {
    {"SQL", &SVRCFG::appSql, 1},       {"HTTP", &SVRCFG::appHttp, 1},
    {"TELNET", &SVRCFG::appTelnet, 1}, {"FTP", &SVRCFG::appFtp, 1},
    {"SOCKS", &SVRCFG::appSocks, 1},   {"DHCP", &SVRCFG::appDhcp, 1},
    {"DNS", &SVRCFG::appDns, 1},       {"NAT", &SVRCFG::appNat, 1},
    {"RMEDIA", &SVRCFG::appRmedia, 1}, {"RTSP", &SVRCFG::appRtsp, 1},
};

const SWITCHKEY kServerStartup[] = {
    {"Application Status", &SVRCFG::applicationStatus, 1},
    {"Initial Trace State", &SVRCFG::initialTraceState, 1},
    {"Communication Tracing", &SVRCFG::traceComm, 1},
    {"Task Tracing", &SVRCFG::traceTask, 1},
    {"System Function Tracing", &SVRCFG::traceFunction, 1},
    {"Application Request Tracing", &SVRCFG::traceApp, 1},
    {"Cache Tracing", &SVRCFG::traceCache, 1},
    {"Network Interface Tracing", &SVRCFG::traceInterface, 1},
    {"Memory Tracing", &SVRCFG::traceMemory, 1},
    {"Buddy System Tracing", &SVRCFG::traceBudsys, 1},
    {"Timer Tracing", &SVRCFG::traceTimer, 1},
};

// Taking the table by reference lets the compiler supply N, so the tables need no end marker. The
// answers are not looked at here: one bad entry does not keep the later ones from being read.
template <size_t N>
void ReadSwitches(SVRCFG* cfg, const char* section, const SWITCHKEY (&keys)[N]) {
  for (const SWITCHKEY& k : keys) {
    if (k.boolean)
      cfg->ReadBool(section, k.key, &(cfg->*k.field));
    else
      cfg->ReadInt(section, k.key, &(cfg->*k.field));
  }
}

// A whole number in the form of "%li" (decimal, 0x hexadecimal or 0 octal),
// blanks around it allowed. 1 with the value stored.
int ParseCNumber(std::string_view text, long base, int32_t* value) {
  std::string copy(text);
  const char* start = copy.c_str();
  while (*start == ' ' || *start == '\t') ++start;
  if (!*start) return 0;
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(start, &end, int(base));
  // Accepts the signed and the unsigned 32-bit range, so that full-width hexadecimal values fit:
  // with base 0, "0xFFFFFFFF" parses as 4294967295 and is stored as -1. Text without digits and
  // numbers beyond long long are refused as well.
  if (end == start || errno == ERANGE || parsed < INT32_MIN || parsed > UINT32_MAX) return 0;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return 0;
  *value = int32_t(uint32_t(parsed));
  return 1;
}

// Fields of "%ld , %ld , ..." with an optional last field in hexadecimal: counts
// the leading fields that parse, as a scan would.
int ScanNumbers(const std::string& text, int32_t* values, int count, int lastHex) {
  int parsed = 0;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    size_t comma = text.find(',', at);
    std::string field = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    int32_t value = 0;
    if (!ParseCNumber(field, (lastHex && i == count - 1) ? 16 : 10, &value)) break;
    values[i] = value;
    ++parsed;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return parsed;
}

// The configuration directory: where the program INI is.
std::string ConfigurationDirectory(const SVRCFG& cfg) {
  // A bare file name gives an empty directory, which ApplyLocalSystemFiles turns into a path
  // relative to the current directory.
  std::string path = cfg.FileName();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A registry key text "path:value name" of the update lists.
struct REGKEY {
  HKEY root = HKEY_CURRENT_USER;
  std::string path;
  std::string valueName;
};

// Splits the key text; the root is `plain` unless the path begins with "..\",
// which names the other root (after a further `otherPrefix` when present).
int ParseRegistryKey(const std::string& text, HKEY plain, const char* otherPrefix, REGKEY* out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return 0;
  std::string path = text.substr(0, colon);
  while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.pop_back();
  size_t name = colon + 1;
  while (name < text.size() && (text[name] == ' ' || text[name] == '\t')) ++name;
  out->root = plain;
  if (path.compare(0, 3, "..\\") == 0) {
    out->root = plain == HKEY_CURRENT_USER ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    path.erase(0, 3);
    size_t prefix = std::strlen(otherPrefix);
    if (strncasecmp(path.c_str(), otherPrefix, prefix) == 0) path.erase(0, prefix);
  }
  if (path.empty()) return 0;
  out->path = path;
  out->valueName = text.substr(name);
  return 1;
}

// Sets a registry value; the old value (as text) goes to `old`. 1 when set.
int SetRegistryValue(const REGKEY& key, const std::string& value, std::string* old) {
  char buffer[kRegMaxValueBytes + 1] = {};
  int answer = RegistryValue(key.root, key.path.c_str(), key.valueName.c_str(), value.c_str(),
                             TEXTSPAN(buffer, int32_t(sizeof(buffer))));
  if (answer < 0) return 0;
  *old = buffer;
  return 1;
}

}  // namespace

// Indexed by the same option number as LineOptionKeys and the options of a line, so all three must
// keep the same order. A 1 makes ReadLineSections use ReadBool, a 0 ReadInt; a new option below
// LO_COUNT needs an entry here.
const int kLineOptionIsBoolean[15] = {1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1};

// Replaces up to six of "%d", "%i" and "%u", each with an optional "l", by the port:
// "localhost:%ld" with 8080 gives "localhost:8080". The text is scanned by hand because it comes
// from the INI, so a "%s" or a seventh placeholder is copied as it stands instead of being taken
// as a format. A doubled percent sign is no escape: "%%d" gives "%8080".
std::string FillPortPlaceholders(const std::string& format, int32_t port) {
  std::string out;
  int filled = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && filled < 6) {
      size_t j = i + 1;
      if (j < format.size() && format[j] == 'l') ++j;
      if (j < format.size() && (format[j] == 'd' || format[j] == 'i' || format[j] == 'u')) {
        out += std::to_string(format[j] == 'u' ? int64_t(uint32_t(port)) : int64_t(port));
        ++filled;
        i = j;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

// Goes on after a bad value, so one mistake does not cost the other settings. The result reflects
// errorKey as a whole and so includes errors from before the call, unless the caller clears it as
// ReadConfiguration does.
int SVRCFG::ReadServerConfiguration() {
  const char* s = kSecServerConfiguration;
  ReadSwitches(this, s, kServerConfiguration);

  if (ReadText(s, "Logfile Editor", logfileEditor, sizeof(logfileEditor)) <= 0 || !logfileEditor[0])
    LoadStringResource(12, logfileEditor, sizeof(logfileEditor));

  int32_t kilobytes = 0;
  if (ReadInt(s, "Trace Buffer", &kilobytes) == 0) {
    // The INI gives kilobytes and the field holds bytes: 64 becomes 65536, and the upper limit
    // gives 67108864, which still fits an int32_t. Zero is allowed; a value out of range keeps the
    // old size and records the key.
    if (kilobytes == 0 || (kilobytes >= 1 && kilobytes <= 65536))
      traceBuffer = kilobytes * 1024;
    else
      SetErrorKey("Trace Buffer");
  }
  int32_t dataBytes = 0;
  if (ReadInt(s, "Trace Data", &dataBytes) == 0) {
    if (dataBytes == 0 || (dataBytes >= 16 && dataBytes <= 4096))
      traceData = dataBytes;
    else
      SetErrorKey("Trace Data");
  }

  // Absent, the backup count is 0, not the option group's constructed 3.
  backupFiles = 0;
  ReadInt(s, "Backup Files", &backupFiles);

  char localUser[256] = {};
  // A missing or empty name is replaced by string resource 14 and put back into the profile, so
  // that later readers of the key find the same name.
  if (ReadText(s, "Local User Name", localUser, sizeof(localUser)) <= 0 || !localUser[0]) {
    LoadStringResource(14, localUser, sizeof(localUser));
    SetString(s, "Local User Name", localUser);
  }
  ReadText(s, "User Storage Directory", userStorageDirectory, sizeof(userStorageDirectory));

  int found = 0;
  std::string stored = Get(s, "Administrator Password", &found);
  int hasPassword = found > 0;
  PASSWORD adminPassword;
  if (hasPassword && !adminPassword.Decode(stored.c_str())) SetErrorKey("Administrator Password");

  std::string format = Get(s, "Logfile Format", &found);
  // Both start as LOG_FULL, so a missing key leaves full format. The first word sets logFormat and
  // the second logFormatSupport; with one word only the first changes.
  logFormat = logFormatSupport = LOG_FULL;
  if (found > 0) {
    const char* cursor = format.c_str();
    int32_t* targets[2] = {&logFormat, &logFormatSupport};
    for (int32_t* target : targets) {
      char word[64];
      if (ScanWord(&cursor, word, sizeof(word), 1, 1, " \t,", " \t,") < 0) break;
      // A result row that is not live stands for an unknown word and gives LOG_FULL.
      const KEYWORDREC* entry = FindKeyword(LogFormatKeywords, word, 1, 0);
      *target = entry->live ? entry->value : LOG_FULL;
    }
  }

  static const char* const kSoundKeys[6] = {"Connect Sound",       "Disconnect Sound",
                                            "Opened Line1 Sound",  "Closed Line1 Sound",
                                            "Opened Line2 Sound",  "Closed Line2 Sound"};
  for (int i = 0; i < 6; ++i) ReadText(s, kSoundKeys[i], sounds[i], sizeof(sounds[i]));

  std::string fonts = Get(s, "Display Font");
  size_t comma = fonts.find(',');
  // Without a comma, substr up to npos takes the whole text as the first face and the second stays
  // empty. An empty face then falls back to string resource 32 or 33, by its index.
  std::string faces[2] = {fonts.substr(0, comma),
                          comma == std::string::npos ? std::string() : fonts.substr(comma + 1)};
  for (int i = 0; i < 2; ++i) {
    CopyText(displayFonts[i], faces[i].c_str(), sizeof(displayFonts[i]));
    char* face = TrimText(displayFonts[i]);
    // TrimText returns a pointer into the same buffer, so source and target can overlap and memcpy
    // would not do. The extra byte carries the terminator along.
    std::memmove(displayFonts[i], face, std::strlen(face) + 1);
    if (!displayFonts[i][0]) LoadStringResource(32 + uint32_t(i), displayFonts[i], sizeof(displayFonts[i]));
  }

  std::string window = Get(s, "Startup Window", &found);
  if (found > 0) {
    int32_t values[6] = {};
    // Four numbers are enough; a missing fifth or sixth stays 0 from the initializer. With fewer
    // than four, both startupWindow and startupView keep their earlier values. The sixth field is
    // the hexadecimal one.
    if (ScanNumbers(window, values, 6, 1) >= 4) {
      std::memcpy(startupWindow, values, sizeof(startupWindow));
      startupView = values[5];
    }
  }
  std::string statusLine = Get(s, "Status Line Window", &found);
  if (found > 0) {
    int32_t values[5] = {};
    if (ScanNumbers(statusLine, values, 5, 0) >= 4) std::memcpy(statusLineWindow, values, sizeof(values));
  }
  for (int n = 1; n <= 16; ++n) {
    char key[32];
    std::snprintf(key, sizeof(key), "Line%d Color", n);
    std::string colour = Get(s, key, &found);
    if (found < 0) continue;
    // Keys count from 1 and the array from 0, so "Line3 Color" fills lineColors[2]. Base 0 lets a
    // colour be written in decimal, hexadecimal or octal.
    if (!ParseCNumber(colour, 0, &lineColors[n - 1])) SetErrorKey(key);
  }

  // These values belong to the running system's options. Without a ServerSystem the fields of this
  // object are still filled, and the local user name and password are simply not handed on.
  if (ServerSystem) {
    SVROPTIONS& options = ServerSystem->options;
    options.accounting.backupFiles = backupFiles;
    CopyText(options.users.localUserName, localUser, sizeof(options.users.localUserName));
    if (hasPassword) options.admin.password = adminPassword;
  }
  return errorKey == nullptr;
}

int SVRCFG::ReadServerCommunications() {
  const char* s = kSecServerCommunications;
  ReadSwitches(this, s, kServerCommunications);
  ReadText(s, "TCP/IP Outbound Interfaces", outboundInterfaces, sizeof(outboundInterfaces));
  ReadText(s, "Local Subnet Mask", localSubnetMask, sizeof(localSubnetMask));
  ReadText(s, "TCP/IP Inbound Winsock", inboundWinsock, sizeof(inboundWinsock));
  ReadText(s, "TCP/IP Outbound Winsock", outboundWinsock, sizeof(outboundWinsock));
  ReadText(s, "TCP/IP Secondary Winsock Name", secondaryWinsockName, sizeof(secondaryWinsockName));
  ReadText(s, "TCP/IP Secondary Winsock Profile", secondaryWinsockProfile, sizeof(secondaryWinsockProfile));
  ReadText(s, "TCP/IP Secondary Winsock Version", secondaryWinsockVersion, sizeof(secondaryWinsockVersion));

  int32_t interval = 0;
  if (ReadInt(s, "Network Sampling Interval", &interval) == 0 && ServerSystem)
    ServerSystem->lines.samplingInterval = interval;

  int found = 0;
  std::string speeds = Get(s, "Check Connect Speeds", &found);
  // The text is a name followed by up to six decimal numbers. All six speeds are cleared first, so
  // a shorter list does not leave numbers from an earlier read behind.
  if (found > 0) {
    size_t comma = speeds.find(',');
    std::string entry = speeds.substr(0, comma);
    CopyText(connectSpeedEntry, entry.c_str(), sizeof(connectSpeedEntry));
    char* trimmed = TrimText(connectSpeedEntry);
    std::memmove(connectSpeedEntry, trimmed, std::strlen(trimmed) + 1);
    std::memset(connectSpeeds, 0, sizeof(connectSpeeds));
    if (comma != std::string::npos) {
      int32_t values[6] = {};
      std::string numbers = speeds.substr(comma + 1);
      int count = 0;
      // ScanNumbers would return the same count for a short list and a malformed one; this loop
      // records the key for the latter. Numbers before the bad one are kept: "Office,64,x,9"
      // leaves 64 followed by five zeros.
      for (size_t at = 0; count < 6;) {
        size_t next = numbers.find(',', at);
        std::string field = numbers.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (!ParseCNumber(field, 10, &values[count])) {
          SetErrorKey("Check Connect Speeds");
          break;
        }
        ++count;
        if (next == std::string::npos) break;
        at = next + 1;
      }
      std::memcpy(connectSpeeds, values, sizeof(values));
    }
  }
  return errorKey == nullptr;
}

// A null record counts as success, because ReadConfiguration passes null when there is no
// ServerSystem. For the two list texts a negative found keeps what the record already holds.
int SVRCFG::ReadContentSecurity(APPSECURITY* record) {
  if (!record) return 1;
  const char* s = kSecContentSecurity;
  int found = 0;
  std::string stored = Get(s, "Security Password", &found);
  if (found > 0 && !record->password.Decode(stored.c_str())) SetErrorKey("Security Password");
  ReadBool(s, "Content Rating Enabled", &record->contentRatingEnabled);
  ReadBool(s, "View Non-Rated Sites", &record->viewNonRatedSites);
  ReadBool(s, "Authenticate Censored Sites", &record->authenticateCensoredSites);
  ReadBool(s, "VCR Rating Enabled", &record->vcrRatingEnabled);
  ReadBool(s, "Site Blocking Enabled", &record->siteBlockingEnabled);
  ReadBool(s, "Access Only Sites in List", &record->accessOnlySitesInList);
  std::string text = Get(s, "Site List", &found);
  if (found >= 0) record->SetSiteList(text.c_str());
  text = Get(s, "VCR Rating", &found);
  if (found >= 0) record->SetVcrRating(text.c_str());
  return errorKey == nullptr;
}

// Each key name in the section is itself the name of a rating system, and its value switches it
// on. Entries that are off or do not read as a boolean are passed over without an error. Names
// already in the record are skipped, so reading again adds no duplicates; a failed add ends the
// loop.
int SVRCFG::ReadRatingSystems() {
  APPSECURITY* record = ServerSystem ? ServerSystem->options.security : nullptr;
  if (!record || !IsLoaded()) return 1;
  for (const std::string& key : ProfileKeyNames(this, kSecRatingSystems)) {
    int32_t wanted = 0;
    if (GetBool(kSecRatingSystems, key.c_str(), &wanted) != 0 || !wanted) continue;
    if (record->FindRatingSystem(key.c_str())) continue;
    if (!record->AddRatingSystem(key.c_str())) {
      SetErrorKey(kSecRatingSystems);
      return 0;
    }
  }
  return 1;
}

void SVRCFG::ReadApplicationServers() {
  if (!ServerSystem) return;
  APPSERVERS& servers = ServerSystem->options.servers;
  const char* s = kSecApplicationServers;
  ReadText(s, "TELNET Server", servers.telnetServer, sizeof(servers.telnetServer));
  ReadText(s, "Mail Address", servers.mailAddress, sizeof(servers.mailAddress));
  for (const KEYWORDREC* row = ApplicationServersTable; row->live; ++row) {
    char* field = ServerField(&servers, int32_t(row->user1));
    if (!field) continue;
    char key[128];
    ServerKeyName(row->name, key, sizeof(key));
    // ServerField returns a bare pointer, so the size cannot be taken from the field. Every field
    // it can return must hold at least 256 bytes.
    ReadText(s, key, field, 256);
  }
}

// Tells a row that has a value field from one that has only a key name. The Apply methods record
// an error and stop at the first row without a value.
int SVRCFG::HasValue(const char* section, const char* key) {
  ROW* row = FindRow(section, key);
  return row && row->Field(ValueColumn()->Id()) ? 1 : 0;
}

// Sets each listed value on every run and remembers what it replaced, so that Close can restore
// it. With port 8080, the value "localhost:%d" is written as "localhost:8080", and the text found
// before goes to the saved section under the same key. Returns 1 only when such a record was
// added, which tells ReadConfiguration that the profile needs writing.
int SVRCFG::ApplyUserRegistryKeys(int32_t httpPort) {
  int changed = 0;
  for (const std::string& key : ProfileKeyNames(this, kSecUserRegistryKeys)) {
    if (!HasValue(kSecUserRegistryKeys, key.c_str())) {
      SetErrorKey(kSecUserRegistryKeys);
      break;
    }
    std::string value = Get(kSecUserRegistryKeys, key.c_str());
    REGKEY reg;
    std::string old;
    if (!ParseRegistryKey(key, HKEY_CURRENT_USER, "LOCAL\\", &reg)) continue;
    std::string wanted = FillPortPlaceholders(value, httpPort);
    if (!SetRegistryValue(reg, wanted, &old) || old == wanted) continue;
    // The first record keeps the value from before the program ever changed it.
    if (FindRow(kSecSavedUserRegistryKeys, key.c_str())) continue;
    if (SetString(kSecSavedUserRegistryKeys, key.c_str(), old.c_str())) changed = 1;
  }
  return changed;
}

// Unlike the user keys, each of these is set only once: the saved record is looked up before the
// registry is touched, and a key that has one is skipped. Close does not restore them, and port
// placeholders are not filled in. A restart is asked for only if the old value differed.
int SVRCFG::ApplyLocalRegistryKeys() {
  int changed = 0;
  for (const std::string& key : ProfileKeyNames(this, kSecLocalRegistryKeys)) {
    if (!HasValue(kSecLocalRegistryKeys, key.c_str())) {
      SetErrorKey(kSecLocalRegistryKeys);
      break;
    }
    std::string value = Get(kSecLocalRegistryKeys, key.c_str());
    if (FindRow(kSecSavedLocalRegistryKeys, key.c_str())) continue;
    REGKEY reg;
    std::string old;
    if (!ParseRegistryKey(key, HKEY_LOCAL_MACHINE, "USER\\", &reg)) continue;
    if (!SetRegistryValue(reg, value, &old)) continue;
    if (SetString(kSecSavedLocalRegistryKeys, key.c_str(), old.c_str())) changed = 1;
    if (old != value) restartNeeded = 1;
  }
  return changed;
}

// Each key is the name of a file in the system files directory and its value is a line that file
// should contain. A line already there is not added again, and restartNeeded is set only after a
// line was written and the file closed without error.
int SVRCFG::ApplyLocalSystemFiles() {
  int changed = 0;
  std::string directory = ConfigurationDirectory(*this);
  std::string base = (directory.empty() ? std::string() : directory + "/") + kSystemFilesDirectory;
  for (const std::string& key : ProfileKeyNames(this, kSecLocalSystemFiles)) {
    if (!HasValue(kSecLocalSystemFiles, key.c_str())) {
      SetErrorKey(kSecLocalSystemFiles);
      break;
    }
    std::string line = Get(kSecLocalSystemFiles, key.c_str());
    // Only plain names inside the program's own directory for these files.
    if (key.empty() || key.find('/') != std::string::npos || key.find('\\') != std::string::npos ||
        key.find("..") != std::string::npos)
      continue;
    if (FindRow(kSecCheckedSystemFiles, key.c_str())) continue;
    // Recorded before the file is opened, so each name is handled once, whether or not the steps
    // below succeed.
    if (SetString(kSecCheckedSystemFiles, key.c_str(), "")) changed = 1;
    std::string path = base + "/" + key;
    if (FindLineInFile(path.c_str(), line.c_str(), 1) > 0) continue;
    // This mode needs an existing file, so a missing one is skipped and not created. Binary mode
    // keeps the offsets below in plain bytes.
    FILE* file = std::fopen(path.c_str(), "r+b");
    if (!file) continue;
    // The line goes before a final Ctrl-Z when the file ends with one.
    int ok = std::fseek(file, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(file) : -1;
    int endsWithEof = 0;
    if (size > 0 && std::fseek(file, size - 1, SEEK_SET) == 0) {
      endsWithEof = std::fgetc(file) == 26;
      // C requires a repositioning between a read and a write on the same stream, so this seek is
      // needed even when the position would not change. For a final Ctrl-Z it steps back one byte:
      // in a 100-byte file the line overwrites offset 99, and the marker is written again after
      // it.
      std::fseek(file, endsWithEof ? size - 1 : size, SEEK_SET);
    }
    std::string text = line + "\n";
    if (endsWithEof) text += char(26);
    ok = ok && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The close stands first in the condition so that it runs even when the write failed.
    ok = std::fclose(file) == 0 && ok;
    if (ok) restartNeeded = 1;
  }
  return changed;
}

// Goes through the lines in order and stops after the first section with a bad value, leaving
// later lines unread. The reads pass report as 0, because the section name is recorded in place of
// the key: the same keys occur for several lines.
int SVRCFG::ReadLineSections() {
  if (!ServerSystem) return 1;
  NETWORKINTERFACE& lines = ServerSystem->lines;
  for (int n = 1; n <= lines.lineCount && n <= kUsedLines; ++n) {
    LINEINTERFACE* line = lines.Line(n);
    char section[64];
    std::snprintf(section, sizeof(section), kSecLineFormat, n);
    int bad = 0;
    char entry[256] = {};
    if (ReadText(section, "Phonebook Entry", entry, sizeof(entry)) >= 0) {
      static const char kOld[] = "Network Router (via ";
      static const char kNew[] = "Network Connection (via ";
      std::string text = entry;
      // An entry saved with the older wording is renamed on reading: "Network Router (via X)"
      // becomes "Network Connection (via X)". The sizes are reduced by one to leave out the
      // terminator.
      if (text.compare(0, sizeof(kOld) - 1, kOld) == 0) text = kNew + text.substr(sizeof(kOld) - 1);
      CopyText(line->phonebookEntry, text.c_str(), sizeof(line->phonebookEntry));
    }
    for (int option = 0; option < LO_COUNT; ++option) {
      if (n == 1 && (option == LO_CONNECT_IN_PARALLEL || option == LO_CONNECT_IF_DROPS ||
                     option == LO_CONNECT_IF_COUNT_EXCEEDED || option == LO_ACTIVE_REQUEST_COUNT))
        continue;
      if (n > 1 && (option == LO_CONNECT_WHEN_LAUNCHED || option == LO_CONNECT_UPON_REQUEST)) continue;
      char key[80];
      std::snprintf(key, sizeof(key), LineOptionKeys[option], n - 1);
      int32_t* field = &line->options[option];
      int answer = kLineOptionIsBoolean[option] ? ReadBool(section, key, field, 0) : ReadInt(section, key, field, 0);
      if (answer == 1) bad = 1;
      // When the current key gives a negative answer or the field is 0, the older key is tried. It
      // counts in minutes, so 5 is stored as 300.
      if (option == LO_REPEAT_FAILED_FREQUENCY && (answer < 0 || *field == 0)) {
        int32_t minutes = 0;
        int old = ReadInt(section, "Repeat Failed Frequency", &minutes, 0);
        if (old == 1) bad = 1;
        if (old == 0) *field = minutes * 60;
      }
    }
    if (ReadInt(section, "Network Connection Rate", &line->connectionRate, 0) == 1) bad = 1;
    if (bad) {
      SetErrorKey(section);
      return 0;
    }
  }
  return 1;
}

// The order matters. errorKey is cleared first, since each reader's result depends on it, and
// ReadServerConfiguration must run before startupRegistryUpdate is tested, because it reads that
// switch. The results of the single readers are ignored; a bad value in one section does not keep
// the following sections from being read, and errorKey gives the final answer.
int SVRCFG::ReadConfiguration() {
  if (!loaded) return 0;
  errorKey = nullptr;
  ReadServerConfiguration();
  ReadServerCommunications();
  ReadContentSecurity(ServerSystem ? ServerSystem->options.security : nullptr);
  ReadRatingSystems();

  const char* requests = kSecApplicationRequests;
  if (ServerSystem) {
    LOCALREQSTATE& state = ServerSystem->localState;
    ReadInt(requests, "Maximum Simultaneous Requests", &state.maximumSimultaneous);
    ReadBool(requests, "Simultaneous Request Support", &state.simultaneousSupport);
    ReadInt(requests, "Request Delay", &state.requestDelay);
  }
  ReadSwitches(this, kSecApplications, kApplications);
  ReadApplicationServers();

  const char* startup = kSecServerStartup;
  ReadBool(startup, "Log Application Requests", &logApplicationRequests);
  if (ServerSystem) ServerSystem->options.accounting.requestLogging = logApplicationRequests;
  ReadSwitches(this, startup, kServerStartup);
  ReadText(startup, "Initial Request File", initialRequestFile, sizeof(initialRequestFile));
  ReadBool(startup, "Add Local User", &addLocalUser, 0);

  int changed = 0;
  if (startupRegistryUpdate) {
    int32_t httpPort = 0;
    // The port fills the placeholders in the user registry values, so it has to be known before
    // they are applied.
    GetInt("HTTP Configuration", "TCP/IP Service Port", &httpPort);
    changed |= ApplyUserRegistryKeys(httpPort);
    changed |= ApplyLocalRegistryKeys();
    changed |= ApplyLocalSystemFiles();
  }
  // Skipped after an earlier error, so that a bad line section cannot replace the key already
  // recorded.
  if (!errorKey) ReadLineSections();
  // Saves the records just added; without them a later run would take the program's own registry
  // values for the originals.
  if (changed && !replaced) Write();
  return errorKey == nullptr;
}

// Returns the decoded length even when buffer is null, so a caller can measure the text before
// fetching it. The copy is bounded by size, so the result can be larger than what was copied. A
// negative found or a failed decode gives -1, and a profile that is not loaded gives 0.
int SVRCFG::ReadMessageCenterText(char* buffer, int size) {
  if (!loaded) return 0;
  int found = 0;
  std::string stored = Get(kSecServerConfiguration, "Message Center Text", &found);
  if (found < 0) return -1;
  std::vector<char> decoded(stored.size() + 1, '\0');
  int length = EscapeDecode(stored.c_str(), TEXTSPAN(decoded.data(), int32_t(decoded.size())), 1);
  if (length < 0) return -1;
  if (buffer && size > 0) CopyText(buffer, decoded.data(), size_t(size));
  return length;
}

// Restores only the user registry values; the local machine values and system file lines stay in
// place. The loop must come before Unload because the saved texts are read from the profile.
// Clearing loaded first makes a second call return at once.
void SVRCFG::Close() {
  if (!loaded) return;
  loaded = 0;
  if (startupRegistryUpdate) {
    for (const std::string& key : ProfileKeyNames(this, kSecSavedUserRegistryKeys)) {
      REGKEY reg;
      std::string old;
      if (!ParseRegistryKey(key, HKEY_CURRENT_USER, "LOCAL\\", &reg)) continue;
      SetRegistryValue(reg, Get(kSecSavedUserRegistryKeys, key.c_str()), &old);
    }
  }
  // Unloaded, not only emptied: a save arriving after the close (a late command)
  // must not write the INI as an empty file.
  Unload();
}
