/*
 * Reads a service type's settings from a profile section and writes the service's log lines.
 * APPCFG::ReadSettings fills the fields key by key, goes on past malformed values and reports them
 * through badKey and its result. APPLOG writes to a LOGFILE that is either lent to it or its own,
 * and ownsFile decides who opens, closes and deletes it. BindTypeLog joins the two halves by
 * passing the configured backup count to the log. A log needs Bind first, then SetLevel, then
 * Enable before Write has an effect.
 */
#include "server/appcfg.h"

#include <cstring>
#include <string>

#include "comms/dataconn.h"
#include "platform/logfile.h"
#include "platform/profile.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/textspan.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/appuser.h"
#include "server/svrsys.h"

// The closing row carries -1, the same value ipProtocol has while no protocol is set.
KEYWORDREC ProtocolKeywords[] = {
    {"TCP", 3, 1, 6, 0, 0},
    {"UDP", 3, 1, 17, 0, 0},
    {"", 0, 0, -1, 0, 0},
};

KEYWORDREC LogFormatKeywords[] = {
    {"FULL", 2, 1, LOG_FULL, 0, 0},   {"BRIEF", 2, 1, LOG_BRIEF, 0, 0},
    {"SITES", 2, 1, LOG_SITES, 0, 0}, {"NONE", 2, 1, LOG_NONE, 0, 0},
    {"", 0, 0, LOG_FULL, 0, 0},
};

namespace {

// The title the service logs of their own carry.
constexpr uint32_t kProgramTitleString = 16;

// A boolean key: a malformed value becomes the bad key and the default stays.
void ReadFlag(PROFILE* profile, const char* section, const char* key, int32_t* field,
              const char** badKey) {
  // The lookup works on a copy, so the field changes only on result 0. A negative result leaves
  // both the field and the bad key alone.
  int32_t value = *field;
  const int found = profile->GetBool(section, key, &value);
  if (found == 0)
    *field = value;
  else if (found > 0)
    *badKey = key;
}

// An integer key: a malformed value becomes the bad key (when a bad key is kept
// for it) and the field keeps its value.
void ReadNumber(PROFILE* profile, const char* section, const char* key, int32_t* field,
                const char** badKey) {
  int32_t value = *field;
  const int found = profile->GetInt(section, key, &value);
  if (found == 0)
    *field = value;
  else if (found > 0 && badKey)
    *badKey = key;
}

// A text key cut to its field; a missing key leaves the field as it is.
void ReadText(PROFILE* profile, const char* section, const char* key, char* field, size_t size) {
  // Results from 0 up copy the value, so only a negative one counts as missing.
  int found = -1;
  const std::string value = profile->Get(section, key, &found);
  if (found >= 0) CopyText(field, value.c_str(), size);
}

}  // namespace

APPCFG::APPCFG() = default;
APPCFG::~APPCFG() = default;

// A null section keeps the one remembered from an earlier call. A null profile is remembered too,
// so WriteSettings then answers 0 as well.
int APPCFG::ReadSettings(PROFILE* profileArg, const char* sectionArg) {
  profile = profileArg;
  if (sectionArg) CopyText(section, sectionArg, sizeof(section));
  // Reset for each read, because the result at the end depends on it. A later malformed key
  // overwrites an earlier one, and reading continues so that the well-formed values still take
  // effect.
  badKey = nullptr;
  if (!profile) return 0;

  ReadFlag(profile, section, "Connect Banner", &connectBanner, &badKey);
  ReadFlag(profile, section, "Allow Multiple Hosts", &allowMultipleHosts, &badKey);
  // No bad key is passed here, so a malformed backup count keeps the old value and does not make
  // the read fail.
  ReadNumber(profile, section, "Backup Files", &backupFiles, nullptr);
  int found = -1;
  const std::string protocolWord = profile->Get(section, "TCP/IP Protocol", &found);
  if (found > 0) {
    const KEYWORDREC* row = FindKeyword(ProtocolKeywords, protocolWord.c_str(), 1, 1);
    // A word whose row is not live leaves ipProtocol as it was and sets no bad key.
    if (row->live) ipProtocol = row->value;
  }
  ReadFlag(profile, section, "Enable Auto-Dial", &enableAutoDial, &badKey);
  ReadNumber(profile, section, "Receive Throttle", &receiveThrottle, &badKey);
  ReadNumber(profile, section, "Restrict To Line", &restrictToLine, &badKey);
  ReadText(profile, section, "Named Pipe Link", namedPipeLink, sizeof(namedPipeLink));

  const std::string separator = profile->Get(section, "Host Separator", &found);
  if (found >= 0) {
    // The view points into separator, so that string must outlive it.
    std::string_view text(separator);
    // Quotes go only as a matching pair: a quoted slash, three characters long, becomes the slash
    // alone. A single quote character by itself is too short for this and stays as the separator.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front())
      text = text.substr(1, text.size() - 2);
    hostSeparator[0] = text.empty() ? 0 : text[0];
    // At most two characters are kept. With both in use there is no room for a NUL, so the field
    // has to be read by position and not as a C string.
    hostSeparator[1] = hostSeparator[0] && text.size() > 1 ? text[1] : 0;
  }

  ReadText(profile, section, "Successful Response", successfulResponse, sizeof(successfulResponse));
  ReadText(profile, section, "Error Response", errorResponse, sizeof(errorResponse));
  ReadFlag(profile, section, "Retry Failed Requests", &retryFailedRequests, &badKey);
  ReadNumber(profile, section, "Maximum Retry Count", &maximumRetryCount, &badKey);
  ReadNumber(profile, section, "Retry Delay", &retryDelay, &badKey);
  ReadNumber(profile, section, "Retry Receive Threshold", &retryReceiveThreshold, &badKey);
  // This depends on the link having been read above. Without a link the connection count is not
  // looked up, so a malformed one goes unreported.
  if (namedPipeLink[0])
    ReadNumber(profile, section, "Named Pipe Connections", &namedPipeConnections, &badKey);
  ReadText(profile, section, "Request File", requestFile, sizeof(requestFile));
  ReadText(profile, section, "TCP/IP Link", tcpipLink, sizeof(tcpipLink));
  ReadText(profile, section, "TCP/IP Service Port", tcpipServicePort, sizeof(tcpipServicePort));
  // The same rule applies here: the link must be read before these three keys, which are ignored
  // while it is empty.
  if (tcpipLink[0]) {
    ReadNumber(profile, section, "TCP/IP Connections", &tcpipConnections, &badKey);
    ReadNumber(profile, section, "TCP/IP Dynamic Ports", &tcpipDynamicPorts, &badKey);
    ReadNumber(profile, section, "TCP/IP Send Limit", &tcpipSendLimit, &badKey);
  }
  return badKey ? 0 : 1;
}

int APPCFG::WriteSettings() {
  // The profile comes from ReadSettings, which must have run before.
  if (!profile) return 0;
  profile->SetString(section, "Allow Multiple Hosts", allowMultipleHosts ? "YES" : "NO");
  return 1;
}

int APPCFG::ServerName(char* text) {
  if (text) {
    text[0] = 0;
  }
  return 0;
}

int APPCFG::SetServerName(const char* text) {
  (void)text;
  return 0;
}

// ---------------------------------------------------------------- APPLOG

APPLOG::APPLOG(const char* nameArg) {
  if (nameArg) {
    CopyText(name, nameArg, sizeof(name));
  }
}

APPLOG::~APPLOG() {
  // Only a file created by Bind is closed and deleted; a lent one stays open for its owner.
  if (ownsFile && file) {
    file->Close();
    delete file;
  }
  file = nullptr;
  ownsFile = 0;
}

void APPLOG::Bind(LOGFILE* fileArg, PROFILE* backups, int count) {
  // Binding again first disposes of a file owned until now, unless it is the very one being passed
  // in.
  if (ownsFile && file && file != fileArg) {
    file->Close();
    delete file;
  }
  file = nullptr;
  ownsFile = 0;
  if (fileArg) {
    file = fileArg;
  } else {
    char title[128] = {};
    LoadStringResource(kProgramTitleString, title, sizeof(title));
    file = new LOGFILE(name, title, 1);
    ownsFile = 1;
    // A log of its own lives beside the system's other files.
    if (ServerSystem && ServerSystem->configDirectory[0])
      file->SetDirectory(ServerSystem->configDirectory);
    if (backups && count > 0) file->SetBackups(backups, count);
  }
  file->SetEscape(1);
}

void APPLOG::SetLevel(int levelArg) {
  // Without ownLevels, FULL and BRIEF are lowered to SITES, so SetLevel(0) stores 2, while NONE is
  // kept.
  if (!ownLevels && (levelArg == LOG_FULL || levelArg == LOG_BRIEF)) levelArg = LOG_SITES;
  level = levelArg;
}

void APPLOG::Enable(int on) {
  // Nothing is recorded without a file, so a call made before Bind has no effect.
  if (!file) return;
  // Write looks only at enabled, not at the level, so LOG_NONE takes effect here: even a request
  // to switch on becomes off.
  if (level == LOG_NONE) on = 0;
  // Reduced to 0 or 1 so that the comparison below recognises a repeated call whatever nonzero
  // value is passed; opening or closing then happens only on a real change.
  on = on ? 1 : 0;
  if (enabled == on) return;
  enabled = on;
  // The system log is opened and closed by its owner.
  if (!ownsFile) return;
  if (on)
    file->Open(0);
  else
    file->Close();
}

int APPLOG::Write(const char* text, const char* text2) {
  if (!file || !enabled) return 0;
  return file->WriteLine(text, text2);
}

int APPLOG::CopyToFile(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  TEXTSPAN out(buffer, size);
  buffer[0] = 0;
  out.Append(name);
  out.Append(".LOG");
  // Tested after the name is built, so the caller finds the file name in the buffer even when
  // there is no log to copy.
  if (!file) return 0;
  // Only a whole copy lets the viewer open it.
  return file->CopyTo(buffer) == LOGFILE::kCopied ? 1 : 0;
}

void APPLOG::LogLinkEvent(DATACONNECTION* connection, DATAREQUEST* request, const char* text) {
  // The cast gives null when the process is not an APPREQUEST; the event is then logged under the
  // request's own ID and cannot be suppressed.
  APPREQUEST* process = request ? dynamic_cast<APPREQUEST*>(request->process) : nullptr;
  if (process && process->logSuppressed) return;
  char line[128] = {};
  TEXTSPAN out(line, sizeof(line));
  out.Append("Link ");
  if (text) {
    out.Append(text);
    out.Append(" ");
  }
  out.Append("from ");
  out.Append(connection ? connection->host : "");
  out.Append(" (ID=");
  // The number of the client request this request was made for.
  DATAREQUEST* client = process && process->message ? process->message : request;
  if (client)
    out.AppendRadix(long(uint32_t(client->requestId)), 16);
  else
    out.Append("unknown");
  out.Append("), ");
  out.Append("Code = ");
  // The hold keeps the link usable while its codes are read and is given back by Release below.
  // Any return added in between must release it too.
  COMMLINK* link = connection ? connection->HoldLink() : nullptr;
  if (link) {
    // The socket error is preferred as the more specific code. The link's errorCode is used when
    // there is no socket error or when it is kLinkLineDown, which wins even over a nonzero socket
    // error.
    const int32_t code = link->lastSocketError == 0 || link->errorCode == kLinkLineDown
                             ? link->errorCode
                             : link->lastSocketError;
    out.AppendNumber(code);
    link->Release();
  } else {
    out.Append("unknown");
  }
  Write(line);
}

void APPLOG::LogRequest(APPREQUEST* request, const char* applicationName, const char* userName,
                        const char* cacheMark) {
  (void)request;
  (void)applicationName;
  (void)userName;
  (void)cacheMark;
}

int APPLOG::WriteTransferLine(APPUSER* user) {
  if (!user) return 0;
  // The size and the loop bound match the USERCOUNTER values 0 to 4 and must grow with them.
  uint32_t counters[5];
  for (int n = 0; n < 5; ++n) counters[n] = user->Transfer(n);
  // The cache counter is left out, so a nonzero cache count alone writes no line.
  if (!counters[UC_SENT] && !counters[UC_RECEIVED] && !counters[UC_ACCEPTED] &&
      !counters[UC_RETURNED])
    return 0;
  // With counters 300 sent, 900 received, 120 accepted, 950 returned and 0 cached, the text after
  // the name reads "sent 300 bytes outbound, received 900 bytes, 120 bytes accepted, 950 bytes
  // returned, 0 bytes from cache".
  char line[256] = {};
  TEXTSPAN out(line, sizeof(line));
  out.Append("USER ");
  out.Append(user->name);
  out.Append(" sent ");
  out.AppendNumber(long(counters[UC_SENT]));
  out.Append(" bytes outbound,");
  out.Append(" received ");
  out.AppendNumber(long(counters[UC_RECEIVED]));
  out.Append(" bytes, ");
  out.AppendNumber(long(counters[UC_ACCEPTED]));
  out.Append(" bytes accepted, ");
  out.AppendNumber(long(counters[UC_RETURNED]));
  out.Append(" bytes returned, ");
  out.AppendNumber(long(counters[UC_CACHE]));
  out.Append(" bytes from cache");
  return Write(line);
}

void BindTypeLog(APPTYPE* type, LOGFILE* systemLog, int level) {
  if (!type || !type->log) return;
  // Backups are passed only for a log of its own. A type without a configuration counts as 0
  // backups, and Bind then sets none up.
  if (systemLog)
    type->log->Bind(systemLog, nullptr, 0);
  else
    type->log->Bind(nullptr, type->profile,
                    type->configuration ? type->configuration->backupFiles : 0);
  // This neither opens nor closes the file; Enable does that afterwards, using the file and the
  // level set here.
  type->log->SetLevel(level);
}
