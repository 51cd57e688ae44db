/*
 * Saves the server's settings to its INI profile and moves a whole configuration in or out as one
 * text file of {NAME} blocks. The SVRCFG writers defined here each store one group of values,
 * taken from the object itself, from ServerSystem or from their arguments, and do nothing unless
 * CanWrite holds. TransferConfiguration is the entry to the transfer. Export appends the blocks to
 * one file; import splits such a file into staging files and merges the system block into the
 * program INI last. A successful import sets replaced, which stops those writers from then on.
 */
#include "server/cfgwrite.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/password.h"
#include "platform/strutil.h"
#include "server/appcfg.h"
#include "server/appsecur.h"
#include "server/svrcfg.h"
#include "server/svrsys.h"

// Each row ties an INI section and key to a label, a value kind, the allowed range and, in the
// last column but one, the default; yes/no rows leave the range at 0, 0. The 32 elements are 31
// settings plus the null row that marks the end, so a new setting needs a larger array size and
// must stand before that row. Changing a key string leaves values already stored under the old key
// unread.
const MISCSETTING MiscSettings[32] = {
    {"Server Configuration", "Auto Restart", "Automatic Restart Time", MISC_INTEGER, 0, 9999, 5201, 60, 0},
    {"Server Communications", "Connect Speed Check", "Check Modem Connect Speed", MISC_YESNO, 0, 0, 5237, 1, 0},
    {"Server Communications", "TCP/IP Use Asynchronous DNS", "DNS Asynchronous Lookup", MISC_YESNO, 0, 0, 5229, 1, 0},
    {"HTTP Cache", "Saved Empty Sites", "DNS Cache for Empty Sites", MISC_INTEGER, 0, 9999, 5228, 16, 0},
    {"HTTP Configuration", "DNS Cache Timeout", "DNS Cache Timeout", MISC_INTEGER, 0, 999999, 5241, 1800, 0},
    {"Server Communications", "Default Activity Timeout", "Default Activity Timeout", MISC_INTEGER, 0, 9999, 5205, 60, 0},
    {"Server Communications", "Default Connection Retries", "Default Connection Retries", MISC_INTEGER, 0, 9999, 5209, 3, 0},
    {"Server Communications", "Default Connection Timeout", "Default Connection Timeout", MISC_INTEGER, 0, 9999, 5207, 180, 0},
    {"Server Communications", "Default Shutdown Timeout", "Default Shutdown Timeout", MISC_INTEGER, 0, 9999, 5208, 60, 0},
    {"Server Communications", "Default Password Saved", "Dial-Up Save Password Checkbox", MISC_YESNO, 0, 0, 5212, 1, 0},
    {"FTP Configuration", "Use Estimated Size", "FTP Estimated File Size", MISC_YESNO, 0, 0, 5220, 1, 0},
    {"FTP Configuration", "Persistant Connections", "FTP Persistant Connections", MISC_INTEGER, 0, 99, 5218, 1, 0},
    {"FTP Configuration", "Persistant Timeout", "FTP Persistant Timeout", MISC_INTEGER, 1, 9999, 5219, 60, 0},
    {"FTP Configuration", "Secure Listen", "FTP Security Checking", MISC_YESNO, 0, 0, 5221, 1, 0},
    {"HTTP Configuration", "Maximum Retry Count", "Stedfast Retry Count", MISC_INTEGER, 1, 99, 5222, 5, 0},
    {"HTTP Configuration", "Retry Delay", "Stedfast Retry Delay", MISC_INTEGER, 0, 99, 5223, 1, 0},
    {"HTTP Configuration", "Retry Receive Threshold", "Stedfast Reset Threshold", MISC_INTEGER, 0, 999999, 5224, 40000, 0},
    {"HTTP Splitting", "Try All Servers", "HTTP Always Use Download Quillet", MISC_YESNO, 0, 0, 5246, 1, 0},
    {"HTTP Configuration", "Authorization in URL", "HTTP Authorization Accepted in URL", MISC_YESNO, 0, 0, 5225, 1, 0},
    {"HTTP Configuration", "Host Separator", "HTTP Userid Separator", MISC_CHAR, 1, 2, 0, '@', 0},
    {"Server Communications", "Line Utilization Factor", "Line Balancing Utilization Rate", MISC_INTEGER, 0, 999999, 5214, 1400, 0},
    // The dialog's default 0 lies outside 3..99; "Set Default" clamps it into the range.
    {"Server Configuration", "Startup Dialog Time", "Startup Dialog Time", MISC_INTEGER, 3, 99, 5234, 0, 0},
    {"Server Configuration", "Technical Support", "Support Mode Always", MISC_YESNO, 0, 0, 5233, 0, 0},
    {"Server Communications", "Adaptive TCP/IP Receive Window", "TCP/IP Adaptive Receive Window", MISC_YESNO, 0, 0, 5238, 0, 0},
    {"Server Communications", "TCP/IP Block On Shutdown", "TCP/IP Block During Shutdown", MISC_YESNO, 0, 0, 5260, 1, 0},
    {"Server Communications", "TCP/IP Dynamic Routing Update", "TCP/IP Dynamic Routing Update", MISC_YESNO, 0, 0, 5247, 1, 0},
    {"Server Communications", "Default TCP/IP Receive Window Size", "TCP/IP Receive Window Size", MISC_INTEGER, 0, 65535, 5235, 0, 0},
    {"Server Communications", "TCP/IP Fixed Routing Metric", "TCP/IP Routing Metric", MISC_INTEGER, 0, 99, 5261, 0, 0},
    {"Server Communications", "TCP/IP Send Limiting", "TCP/IP Send Limiting", MISC_YESNO, 0, 0, 5259, 1, 0},
    {"Server Communications", "Default TCP/IP Send Window Size", "TCP/IP Send Window Size", MISC_INTEGER, 0, 65535, 5236, 0, 0},
    {"Server Communications", "TCP/IP Use Keep-Alive", "TCP/IP Use Keep-Alives", MISC_YESNO, 0, 0, 5213, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

namespace {

std::string Number(long value) { return std::to_string(value); }

// A level without a live keyword is written as FULL, so the INI gets a format name even for an
// unknown code.
const char* LogFormatName(int32_t level) {
  const KEYWORDREC* entry = FindKeywordByCode(LogFormatKeywords, level);
  return entry->live ? entry->name : "FULL";
}

// Longest "Message Center Text" kept in its encoded form.
constexpr int kMessageCenterEncoded = 32768;

}  // namespace

// Once an import has put a new INI in place, the values in memory are the old ones; writing them
// would undo part of the import.
int SVRCFG::CanWrite() const { return loaded && !replaced; }

// Only the encoded form goes to the INI. If encoding fails, the key keeps the value it had.
void SVRCFG::SetPassword(const char* section, const char* key, const PASSWORD& password) {
  char stored[PASSWORD_ENCODED_SIZE];
  if (password.Encode(TEXTSPAN(stored, int32_t(sizeof(stored))))) SetString(section, key, stored);
}

void SVRCFG::WriteLogOptions() {
  if (!CanWrite()) return;
  // The running system holds the current count, so it is copied into the member first; without a
  // system the member's own value is written.
  if (ServerSystem) backupFiles = ServerSystem->options.accounting.backupFiles;
  SetString(kSecServerConfiguration, "Backup Files", Number(backupFiles).c_str());
  // Two names in one value, the logFormat name first. If neither code has a live keyword the
  // result is "FULL,FULL".
  std::string format = std::string(LogFormatName(logFormat)) + "," + LogFormatName(logFormatSupport);
  SetString(kSecServerConfiguration, "Logfile Format", format.c_str());
}

void SVRCFG::WriteAdminOptions() {
  // The password lives in ServerSystem and is skipped without one; the three switches are members
  // and are written either way.
  if (!CanWrite()) return;
  if (ServerSystem)
    SetPassword(kSecServerConfiguration, "Administrator Password", ServerSystem->options.admin.password);
  SetString(kSecServerConfiguration, "Allow External Users", ProfileYesNo(allowExternalUsers));
  SetString(kSecServerConfiguration, "Start Locked", ProfileYesNo(startLocked));
  SetString(kSecServerCommunications, "TCP/IP Dynamic Routing Update", ProfileYesNo(dynamicRoutingUpdate));
}

void SVRCFG::WriteSecurityOptions() {
  if (!CanWrite() || !ServerSystem || !ServerSystem->options.security) return;
  APPSECURITY* record = ServerSystem->options.security;
  const char* s = kSecContentSecurity;
  SetPassword(s, "Security Password", record->password);
  SetString(s, "Content Rating Enabled", ProfileYesNo(record->contentRatingEnabled));
  SetString(s, "View Non-Rated Sites", ProfileYesNo(record->viewNonRatedSites));
  SetString(s, "Authenticate Censored Sites", ProfileYesNo(record->authenticateCensoredSites));
  SetString(s, "VCR Rating Enabled", ProfileYesNo(record->vcrRatingEnabled));
  SetString(s, "Site Blocking Enabled", ProfileYesNo(record->siteBlockingEnabled));
  SetString(s, "Access Only Sites in List", ProfileYesNo(record->accessOnlySitesInList));
  SetString(s, "Site List", record->siteList);
  SetString(s, "VCR Rating", record->vcrRating);
  // The rating systems have a section of their own, one key per file name, and so need their own
  // pass.
  WriteRatingSystems();
}

// Makes the INI section mirror the record in two passes: first a YES key for every rating system
// in the chain, then removal of the keys whose system is no longer there. It repeats the checks of
// WriteSecurityOptions so that it can also be called alone.
void SVRCFG::WriteRatingSystems() {
  if (!CanWrite() || !ServerSystem || !ServerSystem->options.security) return;
  APPSECURITY* record = ServerSystem->options.security;
  {
    // The inner scope ends this walk before FindRatingSystem starts its own walks over the same
    // chain.
    CITERATOR<APPRATINGSYS> walk;
    for (APPRATINGSYS* system = walk.First(&record->ratingSystems); system; system = walk.Next())
      SetString(kSecRatingSystems, system->fileName, "YES");
  }
  // The lookup ignores case, so a key "ABC.RAT" survives when the record holds "abc.rat".
  for (const std::string& key : ProfileKeyNames(this, kSecRatingSystems))
    if (!record->FindRatingSystem(key.c_str())) Delete(kSecRatingSystems, key.c_str());
}

void SVRCFG::WriteServerNames() {
  if (!CanWrite() || !ServerSystem) return;
  SetString(kSecApplicationServers, "TELNET Server", ServerSystem->options.servers.telnetServer);
  SetString(kSecApplicationServers, "Mail Address", ServerSystem->options.servers.mailAddress);
}

void SVRCFG::WriteConnectSpeedCheck() {
  if (!CanWrite()) return;
  SetString(kSecServerCommunications, "Connect Speed Check", ProfileYesNo(connectSpeedCheck));
}

void SVRCFG::WriteLocalUserName(const char* userName) {
  if (!CanWrite()) return;
  // A null name is stored as an empty value.
  SetString(kSecServerConfiguration, "Local User Name", userName ? userName : "");
}

// Stores the text escaped and then sets newMessageDisplay to tell whether there is one. Each
// failure returns before that flag changes, so it keeps matching the text stored earlier. The flag
// itself reaches the INI through WriteDisplaySettings.
void SVRCFG::WriteMessageCenterText(const char* text) {
  if (!CanWrite()) return;
  if (!text) text = "";
  // Zero-filled, so an empty text skips the encoder and is stored as an empty string.
  std::vector<char> encoded(kMessageCenterEncoded, '\0');
  if (*text) {
    TEXTSPAN in(text, int32_t(std::strlen(text)));
    if (!EscapeEncode(in, TEXTSPAN(encoded.data(), int32_t(encoded.size())), 1)) return;
  }
  if (!SetString(kSecServerConfiguration, "Message Center Text", encoded.data())) return;
  newMessageDisplay = *text ? 1 : 0;
}

// Writes one section per line, for at most kUsedLines lines. Keys that belong only to the first
// line or only to later ones are written just there; any such key already in another section is
// left alone.
void SVRCFG::WriteLines(NETWORKINTERFACE* lines) {
  if (!CanWrite() || !lines) return;
  static const LINEOPTION kOrder[] = {LO_REDIAL, LO_IDLE_DISCONNECT, LO_IDLE_MINUTES, LO_KEEP_ALIVE,
                                      LO_HAS_LOCAL_USERS, LO_REPEAT_DIALING,
                                      LO_REPEAT_DIALING_COUNT, LO_REPEAT_FAILED_CALL,
                                      LO_REPEAT_FAILED_FREQUENCY};
  static const LINEOPTION kFirstLine[] = {LO_CONNECT_WHEN_LAUNCHED, LO_CONNECT_UPON_REQUEST};
  static const LINEOPTION kLaterLines[] = {LO_CONNECT_IN_PARALLEL, LO_CONNECT_IF_DROPS,
                                           LO_CONNECT_IF_COUNT_EXCEEDED, LO_ACTIVE_REQUEST_COUNT};
  for (int n = 1; n <= lines->lineCount && n <= kUsedLines; ++n) {
    LINEINTERFACE* line = lines->Line(n);
    char section[64];
    std::snprintf(section, sizeof(section), kSecLineFormat, n);
    auto put = [&](LINEOPTION option) {
      char key[80];
      std::snprintf(key, sizeof(key), LineOptionKeys[option], n - 1);
      int32_t value = line->options[option];
      SetString(section, key, kLineOptionIsBoolean[option] ? ProfileYesNo(value) : Number(value).c_str());
    };
    SetString(section, "Phonebook Entry", line->phonebookEntry);
    for (LINEOPTION option : kOrder) put(option);
    SetString(section, "Network Connection Rate", Number(line->connectionRate).c_str());
    if (n == 1)
      for (LINEOPTION option : kFirstLine) put(option);
    else
      for (LINEOPTION option : kLaterLines) put(option);
  }
}

void SVRCFG::WriteRequestOptions(int simultaneous, int maximum) {
  if (!CanWrite()) return;
  SetString(kSecApplicationRequests, "Maximum Simultaneous Requests", Number(maximum).c_str());
  SetString(kSecApplicationRequests, "Simultaneous Request Support", ProfileYesNo(simultaneous));
}

void SVRCFG::WriteDisplaySettings() {
  if (!CanWrite()) return;
  char text[160];
  // Five decimal numbers, then the view in hexadecimal: a view of 255 ends the text with ",ff".
  // The cast through uint32_t limits that field to eight digits, where a sign-extended value would
  // print sixteen with a 64-bit long.
  std::snprintf(text, sizeof(text), "%ld,%ld,%ld,%ld,%ld,%lx", long(startupWindow[0]),
                long(startupWindow[1]), long(startupWindow[2]), long(startupWindow[3]),
                long(startupWindow[4]), static_cast<unsigned long>(uint32_t(startupView)));
  SetString(kSecServerConfiguration, "Startup Window", text);
  std::snprintf(text, sizeof(text), "%ld,%ld,%ld,%ld,%ld", long(statusLineWindow[0]),
                long(statusLineWindow[1]), long(statusLineWindow[2]), long(statusLineWindow[3]),
                long(statusLineWindow[4]));
  SetString(kSecServerConfiguration, "Status Line Window", text);
  SetString(kSecServerConfiguration, "New Message Display", ProfileYesNo(newMessageDisplay));
  SetString(kSecServerCommunications, "Status Display", ProfileYesNo(statusDisplay));
  if (ServerSystem)
    SetString(kSecServerCommunications, "Network Sampling Interval",
              Number(ServerSystem->lines.samplingInterval).c_str());
}

// ---- configuration transfer -------------------------------------------------------

namespace {

// Appends a text to a file that already exists; 1 when written and closed.
int AppendLine(const char* path, const char* text) {
  FILE* file = std::fopen(path, "a");
  if (!file) return 0;
  int ok = std::fputs(text, file) >= 0;
  // The close comes first so that it also happens after a failed fputs. Its result counts because
  // buffered text may only reach the disk, or fail to, at that point.
  return (std::fclose(file) == 0) && ok;
}

// The directory part of a path with its separator ("" when none).
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "/a/b.ini" gives "/a/"; a bare "b.ini" gives "", which keeps the side files in the current
  // directory.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct BLOCKTARGET {
  const char* block;
  const char* file;  // null: the program INI
};
// The order is fixed: ImportConfiguration uses these positions as indexes into its seen array,
// with 0 the system block, 1 users, 2 DHCP, 3 NAT and 4 mailboxes. A new block goes at the end,
// and the sizes there must grow with it.
const BLOCKTARGET kBlockTargets[] = {{kBlockSystem, nullptr},
                                     {kBlockUsers, kUsersImportFile},
                                     {kBlockDhcp, kDhcpFile},
                                     {kBlockNat, kNatFile},
                                     {kBlockMailboxes, kMailImportFile}};

// One block's output: written to a staging file beside the target, which
// replaces the target in one rename when the block is complete.
struct BLOCKOUT {
  FILE* file = nullptr;
  std::string target;
  std::string staging;
  int deferred = 0;  // the program INI: replaced only when the whole import succeeds

  int Open(const std::string& path, int defer) {
    target = path;
    // Staging in the target's own directory keeps both on one file system, which rename needs to
    // replace a file in one step.
    staging = path + ".IMP";
    deferred = defer;
    file = OpenOwnerOnly(staging.c_str(), "wb");
    return file != nullptr;
  }
  // With no file open this succeeds, so the import can call it before the first block and again at
  // the end.
  int Close() {
    if (!file) return 1;
    int ok = std::fflush(file) == 0;
    // The data is forced to disk before the rename, so the target's name does not come to point at
    // content still in memory. Each call stands left of "&& ok" so that it runs even after an
    // earlier failure; otherwise the file could stay open.
    ok = ::fsync(fileno(file)) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    file = nullptr;
    if (ok && !deferred) ok = std::rename(staging.c_str(), target.c_str()) == 0;
    // A deferred file that closed well stays in place here, because the import still has to read
    // it and removes it itself.
    if (!ok) std::remove(staging.c_str());
    return ok;
  }
};

// Builds the file in steps that each open the path anew, so every step must have closed it before
// the next begins. A failure returns 0 and leaves the part written so far.
int ExportConfiguration(SVRCFG& cfg, const char* path) {
  FILE* file = OpenOwnerOnly(path, "w");
  if (!file) return 0;
  int ok = std::fputs("{SYSTEM}\n", file) >= 0;
  if (std::fclose(file) != 0 || !ok) return 0;
  // Write reports success as 0, while WriteUsers below reports it as nonzero.
  if (cfg.Write(path, 1) != 0) return 0;
  if (!AppendLine(path, "{USERS}\n")) return 0;
  if (!cfg.WriteUsers(path, 1)) return 0;
  // No service of this system exports mailboxes: the block stays empty.
  return AppendLine(path, "{MAILBOXES}\n");
}

// Copies each block to its staging file line by line, then reads the staged system block as a
// profile, points it at the side files and writes it as the program INI. Returns 1 only when that
// INI has been written; on failure the running configuration is written back.
int ImportConfiguration(SVRCFG& cfg, const char* path) {
  FILE* in = std::fopen(path, "rb");
  if (!in) return 0;
  std::string iniPath = cfg.FileName();
  std::string directory = DirectoryOf(iniPath);
  BLOCKOUT out;
  std::string systemStaging;
  int seen[5] = {};
  int ok = 1;
  char* buffer = nullptr;
  size_t capacity = 0;
  for (;;) {
    ssize_t n = getline(&buffer, &capacity, in);
    // getline returns -1 both at the end of the file and on a read error; only the error fails the
    // import.
    if (n < 0) {
      if (std::ferror(in)) ok = 0;
      break;
    }
    std::string line(buffer, size_t(n));
    // Byte 26 is Ctrl-Z, the DOS end-of-file mark; a line starting with it ends the input.
    if (!line.empty() && line[0] == 26) break;
    // LF goes first and then CR, so lines ending in CR LF and in LF give the same text.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Any line that starts with a brace is a block header, so block content cannot contain such a
    // line.
    if (!line.empty() && line[0] == '{') {
      // The previous block must be finished before out is opened for the next, as Open overwrites
      // its file handle and paths.
      if (!out.Close()) {
        ok = 0;
        break;
      }
      // For "{USERS}" the brace is at 6, so five characters from position 1 give "USERS". Without
      // a closing brace the rest of the line is the name.
      std::string name = line.substr(1, line.find('}') == std::string::npos ? std::string::npos
                                                                             : line.find('}') - 1);
      int index = -1;
      for (int i = 0; i < 5; ++i)
        if (name == kBlockTargets[i].block) index = i;
      // An unknown block name fails the import instead of being skipped.
      if (index < 0) {
        ok = 0;
        break;
      }
      int system = kBlockTargets[index].file == nullptr;
      if (!out.Open(system ? iniPath : directory + kBlockTargets[index].file, system)) {
        ok = 0;
        break;
      }
      // Kept apart because out takes on the paths of the next block.
      if (system) systemStaging = out.staging;
      seen[index] = 1;
      continue;
    }
    // Lines ahead of the first header have no open file and are dropped. Lines inside a block are
    // written back with a plain LF.
    if (out.file && std::fwrite(line.data(), 1, line.size(), out.file) != line.size()) ok = 0;
    if (out.file && std::fputc('\n', out.file) == EOF) ok = 0;
    if (!ok) break;
  }
  std::free(buffer);
  std::fclose(in);
  if (!out.Close()) ok = 0;
  // The system and users blocks are required; the other three are optional.
  ok = ok && seen[0] && seen[1];
  if (ok) {
    PROFILE imported(systemStaging.c_str(), 0);
    // Owner-only access, since the INI holds encoded passwords.
    imported.SetFileMode(0600);
    ok = imported.Read(nullptr, 1) == 0;
    if (ok) {
      // The names in the imported INI may point to other files, so the new INI is set to the one
      // the users block was written to. The optional profiles below are redirected only if their
      // block was present, and otherwise keep what the imported INI says.
      imported.SetString(kSecServerConfiguration, "User Profile", kUsersImportFile);
      if (seen[2]) imported.SetString("DHCP Configuration", "Address Profile", kDhcpFile);
      if (seen[3]) imported.SetString("NAT Configuration", "Port Profile", kNatFile);
      if (seen[4]) imported.SetString("Mail Configuration", "Mail Profile", kMailImportFile);
      ok = imported.Write(iniPath.c_str()) == 0;
    }
  }
  // Needed on success as well as failure: the merged profile is written to the INI separately, so
  // the staging file is never renamed.
  if (!systemStaging.empty()) std::remove(systemStaging.c_str());
  // After an earlier successful import the INI already holds that configuration, and writing the
  // one in memory would overwrite it.
  if (!ok) {
    // The running configuration stays the program INI.
    if (!cfg.replaced) cfg.Write();
    return 0;
  }
  // From here CanWrite is false, so later changes to the running settings do not reach the
  // imported INI, which is meant for the restart requested below.
  cfg.replaced = 1;
  if (ServerSystem) ServerSystem->restartAfterShutdown = 1;
  return 1;
}

}  // namespace

// Returns 1 only when the extension was added; a name that has one, or has no room for it, stays
// unchanged.
int AddDefaultExtension(char* fileName, int fileNameSize) {
  if (!fileName) return 0;
  const char* dot = std::strrchr(fileName, '.');
  // A dot counts only in the last path part: "a.b/save" becomes "a.b/save.cfg", while "a/save.old"
  // is left alone.
  if (dot && !std::strchr(dot, '/') && !std::strchr(dot, '\\')) return 0;
  // Four characters and the terminator must fit: "save" needs a size of at least 9, as 4 + 4 >= 8
  // is refused.
  if (int(std::strlen(fileName)) + 4 >= fileNameSize) return 0;
  AppendText(fileName, ".cfg", size_t(fileNameSize));
  return 1;
}

// May extend fileName in the caller's buffer, so the caller sees the name really used. If the
// extension does not fit, the transfer goes ahead with the name as given.
int TransferConfiguration(char* fileName, int fileNameSize, int type, int addDefaultExtension) {
  if ((type != TRANSFER_IMPORT && type != TRANSFER_EXPORT) || !fileName || !*fileName) return 0;
  if (!ServerSystem || !ServerSystem->configuration.loaded) return 0;
  if (addDefaultExtension) AddDefaultExtension(fileName, fileNameSize);
  SVRCFG& cfg = ServerSystem->configuration;
  return type == TRANSFER_EXPORT ? ExportConfiguration(cfg, fileName) : ImportConfiguration(cfg, fileName);
}
