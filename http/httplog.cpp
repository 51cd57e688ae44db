/*
 * Builds one system log line from an HTTP request and its result, with the secrets in it masked.
 * LogRequestTo checks the log's level, GatherFacts copies what the line needs from the request,
 * its result and their connections into an HTTPLOGFACTS, and ComposeLine joins those facts with
 * texts of the string table before Write takes the line. The two middle steps are static and share
 * only that structure, so an empty field is how the first tells the second to use a substitute
 * text. The handler of local requests at the end only sets up its buffer and command words.
 */
#include "http/httplog.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "http/httpreq.h"
#include "http/httpresp.h"
#include "platform/abend.h"
#include "platform/memorypo.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/appstat.h"

namespace {

// The table is handed out as a bare pointer without a count, so the row with the empty name has to
// stay last.
constexpr KEYWORDREC kLocalCommands[] = {
    {"FTP", 0, 1, 0, 0, 0},  {"HTTP", 0, 1, 0, 0, 0}, {"DELETE", 0, 1, 0, 0, 0},
    {"GET", 0, 1, 0, 0, 0},  {"HEAD", 0, 1, 0, 0, 0}, {"POST", 0, 1, 0, 0, 0},
    {"PUT", 0, 1, 0, 0, 0},  {"TRACE", 0, 1, 0, 0, 0}, {"", 0, 0, 0, 0, 0},
};

// Texts of the log lines, by string number.
enum : uint32_t {
  kFor = 7128, kResultIs = 7129, kClient = 7130, kRequestFrom = 7131, kTo = 7132,
  kCommandMissing = 7133, kServer = 7134, kResultFrom = 7135, kStatus = 7136, kId = 7137,
  kMovedTo = 7138, kAttempt = 7139,
};

// A string of the table, cut to 255 characters (the room a loaded string has).
std::string_view Text(uint32_t id) {
  // A number without a string yields an empty view, so that piece simply drops out of the line.
  // The view points into the table's own text; nothing is copied.
  const char* text = FindStringResource(id);
  return text ? std::string_view(text, strnlen(text, 255)) : std::string_view();
}

// Lower-case digits without leading zeros: 255 gives "ff". A 32-bit value needs at most eight
// digits, so 16 bytes are enough.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

// Masks the value after each "name" up to one of the stop characters.
void MaskAfter(std::string& text, const char* name, const char* stops) {
  // With the name "pswd=" the text "pswd=abc&x=1" is found at 0, its value runs from 5 to 8, and
  // the result is "pswd=****&x=1" with the search going on at 9.
  size_t n = std::strlen(name);
  size_t at = 0;
  // Only a position holding the name's first letter in either case is compared.
  const char lower = char(std::tolower(static_cast<unsigned char>(name[0])));
  const char upper = char(std::toupper(static_cast<unsigned char>(name[0])));
  for (int guard = 0; guard < 100000 && at < text.size(); ++guard) {
    size_t found = std::string::npos;
    // The bound keeps the whole name inside the text, so the comparison never reads past its end.
    for (size_t i = at; i + n <= text.size(); ++i) {
      if (text[i] != lower && text[i] != upper) continue;
      if (strncasecmp(text.c_str() + i, name, n) == 0) {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) return;
    size_t start = found + n;
    size_t stop = start;
    while (stop < text.size() && !std::strchr(stops, text[stop])) ++stop;
    if (stop > start) text.replace(start, stop - start, "****");
    // The search resumes behind the four asterisks, or directly behind the name when the value is
    // empty. Either way it moves forward by at least the name's length.
    at = start + (stop > start ? 4 : 0);
  }
}

// Whether the text ends in the word, letters compared without case.
bool EndsWithNoCase(std::string_view text, std::string_view word) {
  // The sizes are compared first because the subtraction would wrap around for a text shorter than
  // the word.
  return text.size() >= word.size() && strncasecmp(text.data() + text.size() - word.size(), word.data(), word.size()) == 0;
}

// Whether a mask could change the text: only a URL's user information (behind
// an '@'), a credential header ("...Authorization:", "...Cookie:") or a
// "pswd=" parameter is masked. Most lines hold none of them and are taken as
// they are.
bool MayHoldSecret(std::string_view text) {
  // Each separator is judged by the word right before it. In "a:b pswd=x" the colon follows "a"
  // and is passed over, then the equals sign at 8 follows "pswd" and the answer is yes.
  for (size_t at = text.find_first_of(":=@"); at != std::string_view::npos; at = text.find_first_of(":=@", at + 1)) {
    const std::string_view before = text.substr(0, at);
    switch (text[at]) {
      case '@': return true;
      case ':':
        if (EndsWithNoCase(before, "authorization") || EndsWithNoCase(before, "cookie")) return true;
        break;
      default:
        if (EndsWithNoCase(before, "pswd")) return true;
        break;
    }
  }
  return false;
}

}  // namespace

std::string MaskLogSecrets(std::string_view input) {
  // This test decides whether the masks run at all, so a new kind of secret needs a case in
  // MayHoldSecret as well as a mask here.
  if (!MayHoldSecret(input)) return std::string(input);
  std::string text = MaskSecrets(input);
  MaskAfter(text, "pswd=", "& \t\r\n#;");
  return text;
}

const KEYWORDREC* HttpLocalCommands() { return kLocalCommands; }

HTTPLOG::HTTPLOG() : APPLOG("HTTP") { ownLevels = 1; }

HTTPLOG::~HTTPLOG() = default;

void HTTPLOG::LogRequest(APPREQUEST* request, const char* applicationName, const char* userName,
                         const char* cacheMark) {
  // The cache mark serves as the target text: it replaces the host in a request line and the
  // server's name in a result line.
  LogRequestTo(request, applicationName, userName, cacheMark);
}

void HTTPLOG::LogRequestTo(APPREQUEST* request, const char* applicationName, const char* userName,
                           const char* target) {
  // Checked before anything is gathered, so the levels that write no request lines cost nothing
  // more than this comparison.
  if (level >= LOG_SITES) return;
  HTTPLOGFACTS facts;
  // The same level goes to both steps, because ComposeLine can only show what GatherFacts
  // collected for that level.
  if (!GatherFacts(request, applicationName, userName, target, &facts, level)) return;
  std::string line = ComposeLine(facts, level);
  if (!line.empty()) Write(line.c_str());
}

int HTTPLOG::GatherFacts(APPREQUEST* appRequest, const char* applicationName,
                         const char* userName, const char* target, HTTPLOGFACTS* facts, int detail) {
  if (!appRequest || !facts) return 0;
  HTTPREQUEST* request = dynamic_cast<HTTPREQUEST*>(appRequest->message);
  if (!request) return 0;
  HTTPRESPONSE* result = dynamic_cast<HTTPRESPONSE*>(request->result);
  APPCONNECTION* client = dynamic_cast<APPCONNECTION*>(request->connection);
  // The second part of a split download logs its partner's connection.
  if (!client && !userName && request->secondPartMark && request->peerLink)
    client = dynamic_cast<APPCONNECTION*>(request->peerLink->connection);
  APPCONNECTION* resultConnection = result ? dynamic_cast<APPCONNECTION*>(result->connection) : nullptr;
  // After a reset the result may have no connection of its own; the outbound one then supplies the
  // host and the application name.
  if (!resultConnection && result && request->resetCount) resultConnection = appRequest->outbound;

  facts->hasResult = result != nullptr;
  if (userName) {
    facts->user = userName;
  } else if (client && client->definition) {
    // The caller's user name comes first, then the one the definition knows. If neither exists the
    // field stays empty and ComposeLine writes the client text.
    const char* name = client->definition->UserName(client);
    if (name) facts->user = name;
  }
  APPCONNECTION* named = result && resultConnection ? resultConnection : client;
  if (applicationName)
    facts->application = applicationName;
  else if (named && named->definition && named->definition->name[0])
    facts->application = named->definition->name;
  else
    facts->application = "HTTP";
  facts->requestId = request->requestId.id;
  facts->resetCount = request->resetCount;
  // The request's own line names its target and command, the brief line the
  // URL; a line of one level gathers only what it shows.
  const int requestLine = detail < 0 || (detail == LOG_FULL && !result);
  // The port a URL names is part of where it goes: services on one host differ by it.
  if (requestLine)
    facts->target = target ? target : request->port ? request->Host() + ":" + std::to_string(request->port)
                                                    : request->Host();
  if (detail < 0 || detail == LOG_BRIEF) facts->hostAndPath = request->FormatUrl(0, 0, 1, 0, 0);

  if (requestLine && !client) {
    // Without a client connection there is no status row to read, so only submitted text can
    // supply the command. Otherwise it stays empty and the line says that it is missing.
    if (request->fromSubmittedText) facts->command = request->Head(1);
  } else if (requestLine) {
    // The status pointer comes out of this row object, so the request text is copied while the
    // object is still in scope.
    STATUSROW held{client};
    if (APPCONNSTATUS* status = dynamic_cast<APPCONNSTATUS*>(held.get()))
      facts->command = status->CopyRequestText();
  }

  if (result) {
    if (target)
      facts->server = target;
    else if (resultConnection && resultConnection->host[0])
      facts->server = resultConnection->host;
    else if (result->generated)
      facts->server = "Wendrake";
    char text[256] = {};
    TEXTSPAN out(text, int32_t(sizeof(text)));
    // Once the request was reset, the number and the text are both taken from the request instead
    // of the result, so the two always belong together.
    if (request->resetCount == 0) {
      facts->status = result->statusCode;
      result->GetStatusText(&out);
    } else {
      facts->status = request->statusCode;
      request->GetStatusText(&out);
    }
    facts->statusText = text;
    int32_t code = result->StatusNumber();
    if (code == 301 || code == 302 || code == 305) facts->location = result->HeaderValue("Location", 1024);
    if (request->ClassTag() == MakeTag("HOPT") && result->IsSuccess()) facts->optionsHead = result->Head();
  }
  return 1;
}

std::string HTTPLOG::ComposeLine(const HTTPLOGFACTS& facts, int detail) {
  // The pieces go into one string as they are named.
  std::string line;
  line.reserve(256);
  // Each part is appended before the call ends, which lets callers pass views of temporary strings
  // such as the one from Hex.
  auto add = [&line](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) line.append(part);
  };
  const std::string_view user = facts.user.empty() ? Text(kClient) : std::string_view(facts.user);
  if (detail == LOG_FULL && !facts.hasResult) {
    add({facts.application, Text(kRequestFrom), user, Text(kTo)});
    add({facts.target.empty() ? std::string_view("?") : std::string_view(facts.target)});
    add({Text(kId), Hex(facts.requestId), "),  "});
    add({facts.command.empty() ? Text(kCommandMissing) : std::string_view(facts.command)});
  } else if (detail == LOG_FULL) {
    add({facts.application});
    // The count holds resets, the line shows attempts: a count of 2 is written as 3, and a first
    // attempt is not mentioned.
    if (facts.resetCount) add({Text(kAttempt), std::to_string(facts.resetCount + 1)});
    add({Text(kResultFrom), facts.server.empty() ? Text(kServer) : std::string_view(facts.server)});
    add({Text(kTo), user, Text(kId), Hex(facts.requestId), "),  "});
    add({Text(kStatus), facts.status, " ", facts.statusText});
    if (!facts.location.empty()) add({", ", Text(kMovedTo), facts.location});
    if (!facts.optionsHead.empty()) add({", ", facts.optionsHead});
  } else if (detail == LOG_BRIEF && facts.hasResult) {
    // Brief detail writes request and result as one line, so a request still without a result
    // leaves the line empty and LogRequestTo writes nothing.
    add({facts.application, Text(kRequestFrom), user, Text(kFor), facts.hostAndPath});
    if (facts.resetCount) add({";", Text(kAttempt), std::to_string(facts.resetCount + 1)});
    add({Text(kResultIs), facts.status, " ", facts.statusText});
  }
  // Masking works on the finished line and so covers every piece. It comes before the cut because
  // "****" can be longer than the value it replaces, which would push the line past the limit
  // again.
  if (MayHoldSecret(line)) line = MaskLogSecrets(line);
  if (line.size() > size_t(kLineSize)) line.resize(size_t(kLineSize));
  return line;
}

HTTPLOCAL::HTTPLOCAL(APPTYPE* typeArg) : APPLOCAL(typeArg) {
  // A missing pool and a failed allocation both end up as a null buffer and go to Abend, ahead of
  // the first store into it.
  buffer = SpBlock.mainPool ? static_cast<char*>(SpBlock.mainPool->Alloc(size_t(kBufferSize))) : nullptr;
  if (!buffer) Abend("STG101", kBufferSize);
  buffer[0] = 0;
  bufferSize = kBufferSize;
  // The cast only fits the member's type. The table is constant, so nothing may write through this
  // pointer.
  commands = const_cast<KEYWORDREC*>(kLocalCommands);
}

HTTPLOCAL::~HTTPLOCAL() = default;
