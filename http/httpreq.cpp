/*
 * Turns the text of a client's request into its target, version and headers, and writes it out
 * again as the head to send on. Parsing moves one shared cursor over the target and then the
 * headers, and a framing check follows; the request line, the URL and the cache questions are
 * later answered from the fields this fills. For an object held only in part, the request is
 * rewritten to ask for the missing bytes. The last part answers and pairs the two connections of a
 * tunnel and records the address that was reached.
 */
#include "http/httpreq.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "comms/commlink.h"
#include "comms/tcpsockl.h"
#include "http/httpcach.h"
#include "http/httpconn.h"
#include "http/httpdefi.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/strutil.h"
#include "platform/timevalu.h"
#include "server/appinst.h"
#include "http/httpmeth.h"

namespace {

// Stands in for a request made without settings. Settings() hands out a reference to it, so it has
// to live as long as the program.
const HTTPCFG g_defaults{};

int IsBlank(char c) { return c == ' ' || c == '\t'; }
int IsLineEnd(char c) { return c == '\r' || c == '\n'; }
// Characters that end the first word of a target (the scheme) or a method.
int EndsWord(char c) {
  return IsBlank(c) || IsLineEnd(c) || c == ';' || c == '/' || c == '?' || c == ':' || c == '@' ||
         c == '&' || c == '=';
}

// Copies text into a span as the "buffer" answers of the request model do.
char* CopyOut(TEXTSPAN* buffer, std::string_view text) {
  // A span without text or room answers null, which callers must tell apart from an empty answer.
  if (!buffer) return nullptr;
  if (!buffer->text || buffer->length <= 0) return nullptr;
  CopyCut(buffer->text, buffer->length, text);
  return buffer->text;
}

}  // namespace

HTTPREQUEST::HTTPREQUEST(HTTPDEFINITION* definitionArg, const HTTPCFG* settingsArg,
                         const char* text, const char* endArg, int makesObjectArg,
                         int replyCacheableArg, int asteriskTargetArg)
    : TCPREQUEST(nullptr, nullptr),
      HTTPMSGBASE(text, endArg && text ? int32_t(endArg - text) : -1),
      definition(definitionArg),
      settings(settingsArg),
      asteriskTarget(asteriskTargetArg),
      replyCacheable(replyCacheableArg),
      makesObject(makesObjectArg) {}

// The parsed target and the parsed mark are taken over as they stand. cacheUse and splitObject are
// not copied here: the destructor lets go of both, so two requests sharing one pointer would let
// it go twice.
HTTPREQUEST::HTTPREQUEST(HTTPREQUEST& other)
    : BASEITEM(),
      TCPREQUEST(nullptr, nullptr),
      HTTPMSGBASE(other, 0),
      definition(other.definition),
      settings(other.settings),
      absolute(other.absolute),
      ftp(other.ftp),
      asteriskTarget(other.asteriskTarget),
      replyCacheable(other.replyCacheable),
      makesObject(other.makesObject),
      port(other.port),
      hasParams(other.hasParams),
      hasQuery(other.hasQuery),
      host(other.host),
      path(other.path),
      params(other.params),
      query(other.query) {
  userInfo = other.userInfo;
  std::memcpy(method, other.method, sizeof(method));
  parsed = other.parsed;
  other.CopyHeaders(this);
}

HTTPREQUEST::~HTTPREQUEST() {
  // An FTP partner not yet answered is let go with the request.
  if (ftp && peerLink) {
    // Both links are cut before the release, so a partner that lives on keeps no pointer to a
    // request being destroyed. The back link is cleared only while it still names this request.
    DATAREQUEST* partner = peerLink;
    peerLink = nullptr;
    if (partner->peerBackLink == this) partner->peerBackLink = nullptr;
    partner->Release();
  }
  ReleaseSplitObject();
  if (cacheUse) {
    cacheUse->Clear();
    delete cacheUse;
  }
}

// Made on the first call, so a request that never asks carries none. The request owns it, and the
// reference is good no longer than the request.
HTTPCACHEUSE& HTTPREQUEST::CacheUse() {
  if (!cacheUse) cacheUse = new HTTPCACHEUSE;
  return *cacheUse;
}

void HTTPREQUEST::ReleaseSplitObject() {
  if (!splitObject) return;
  splitObject->Release();
  splitObject = nullptr;
}

const HTTPCFG& HTTPREQUEST::Settings() const { return settings ? *settings : g_defaults; }

char* HTTPREQUEST::GetVersion(TEXTSPAN* buffer) { return CopyOut(buffer, statusCode); }

// Fills the status code, not the HTTP version, which SetVersionText sets. Clearing the whole field
// and leaving its last byte alone keeps it zero-terminated, as strncpy adds no zero to a code that
// fills the room.
void HTTPREQUEST::SetVersion(const char* code) {
  std::memset(statusCode, 0, sizeof(statusCode));
  if (code) std::strncpy(statusCode, code, sizeof(statusCode) - 1);
  statusNumber = 0;
}

char* HTTPREQUEST::GetCommandWord(TEXTSPAN* buffer, int) {
  const char* name = method[0] ? method : HttpMethodName(ClassTag());
  return CopyOut(buffer, name ? name : "");
}

// Called without text, it only reports the length of the head, not counting the closing zero, so a
// caller sizing a buffer must add one byte. With text, the length becomes that of what was
// written.
char* HTTPREQUEST::GetCommand(TEXTSPAN* buffer) {
  if (!buffer) return nullptr;
  std::string head = Head(1);
  if (!buffer->text) {
    buffer->length = int32_t(head.size());
    return nullptr;
  }
  char* out = CopyOut(buffer, head);
  if (out) buffer->length = int32_t(std::strlen(out));
  return out;
}

void HTTPREQUEST::Reset(int keepResult) {
  ended = 0;
  upstreamProxy = 0;
  SetVersion(nullptr);
  // The remembered pointer and the looked mark go together with the header; otherwise the pointer
  // would name an entry that has been removed.
  RemoveHeader(kPrivateHeader);
  privateHeader = nullptr;
  privateLooked = 0;
  // Only a result that already has a body can be continued. Without one, keepResult has no effect
  // and the full reset is done.
  if (keepResult && result && result->body) {
    continuing = 1;
    DATAREQUEST::Reset(1);
  } else {
    DATAREQUEST::Reset(0);
  }
}

int HTTPREQUEST::Parse() { return CommonParse(); }

int HTTPREQUEST::CommonParse() {
  // The request line must be text: no control character but a tab, and a
  // carriage return only before its line feed.
  for (const char* p = cursor; p < end && *p != '\n'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\r' && (p + 1 == end || p[1] == '\n')) continue;
    if ((c < 0x20 && c != '\t') || c == 0x7f) return 0;
  }
  // The order matters: the headers are read from where the target left the cursor, and the framing
  // check needs the header chain filled. A simple request is its first line alone, so neither step
  // follows.
  if (!ParseTarget()) return 0;
  if (simple) return 1;
  if (!ParseHeaders()) return 0;
  return CheckFraming();
}

// Looks at the last word of the line only, so blanks inside a path do no harm: "GET /a b HTTP/1.1"
// gives "HTTP/1.1", and "GET /a" gives an empty view. The view points into the caller's text, and
// ParseVersion uses it as a position there.
std::string_view RequestLineVersion(const char* line, const char* lineEnd) {
  const char* wordEnd = lineEnd;
  if (wordEnd > line && wordEnd[-1] == '\r') --wordEnd;
  // Blanks after the version are no word of their own.
  while (wordEnd > line && IsBlank(wordEnd[-1])) --wordEnd;
  const char* word = wordEnd;
  while (word > line && word[-1] != ' ') --word;
  if (wordEnd - word >= 5 && std::strncmp(word, "HTTP/", 5) == 0) return std::string_view(word, size_t(wordEnd - word));
  return {};
}

// Returns where the version word begins, or null when the line has none. It moves the cursor past
// the word, so a caller that still has to read the target must save the cursor and put it back.
const char* HTTPREQUEST::ParseVersion() {
  const char* lineEnd = cursor;
  while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
  if (const std::string_view word = RequestLineVersion(cursor, lineEnd); !word.empty()) {
    SetVersionText(word.data(), int32_t(word.size()));
    if (std::strcmp(version, "HTTP/0.9") == 0) simple = 1;
    cursor = word.data() + word.size();
    return word.data();
  }
  // Submitted text without a version gets the one the settings call for; any other line without
  // one is taken as a simple request.
  if (fromSubmittedText) {
    SetVersionText(Settings().persistentServerConnections ? "HTTP/1.1" : "HTTP/1.0");
  } else {
    simple = 1;
  }
  return nullptr;
}

int HTTPREQUEST::ParseTarget() {
  SkipBlanks(1);
  const char* wordStart = cursor;
  while (cursor < end && !EndsWord(*cursor)) ++cursor;
  std::string word(wordStart, size_t(cursor - wordStart));
  for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (!word.empty() && cursor < end && *cursor == ':') {
    absolute = 1;
    if (word == "FTP") {
      ftp = 1;
    } else if (word != "HTTP") {
      // "host:80" without a scheme ends here too, because its host is read as the scheme.
      return 0;
    }
    SkipBlanks(0);
    ++cursor;  // the ':'
    SkipBlanks(0);
    if (end - cursor < 2 || cursor[0] != '/' || cursor[1] != '/') return 0;
    cursor += 2;
    const char* authority = cursor;
    while (cursor < end && !IsBlank(*cursor) && !IsLineEnd(*cursor) && *cursor != ';' &&
           *cursor != '/' && *cursor != '?' && *cursor != '&' && *cursor != '=')
      ++cursor;
    const char* authorityEnd = cursor;
    // "user:password@" before the host is no part of it (the last separator
    // ends it: the host holds none).
    const char separator = Settings().hostSeparator[0] ? Settings().hostSeparator[0] : '@';
    for (const char* at = authorityEnd; at > authority; --at) {
      if (at[-1] != '@' && at[-1] != separator) continue;
      userInfo.assign(authority, size_t(at - 1 - authority));
      authority = at;
      break;
    }
    const char* p = authorityEnd;
    while (p > authority && std::isdigit(static_cast<unsigned char>(p[-1]))) --p;
    if (p > authority && p[-1] == ':') {
      // Five digits at most keep the sum far from overflow, and 99999 then fails the range test.
      // "host:" passes with port 0, which the URL and the request line leave out.
      if (authorityEnd - p > 5) return 0;
      port = 0;
      for (const char* d = p; d < authorityEnd; ++d) port = port * 10 + (*d - '0');
      if (port > 65535) return 0;
      host.assign(authority, size_t(p - 1 - authority));
    } else {
      host.assign(authority, size_t(authorityEnd - authority));
    }
  } else {
    cursor = wordStart;
  }
  const char* here = cursor;
  // Looked for ahead of the path because a path may hold blanks, so only the start of the version
  // word tells where the path ends.
  const char* versionWord = ParseVersion();
  cursor = here;
  SkipBlanks(0);
  const char* pathStart = cursor;
  while (cursor < end && *cursor != '?' && *cursor != ';' && !IsLineEnd(*cursor) &&
         (!versionWord || cursor < versionWord))
    ++cursor;
  // Blanks inside the path are kept, those before the version or the line end not.
  const char* pathEnd = cursor;
  // For "/a b HTTP/1.1" the scan stops at the version with "/a b " in hand, and the last blank is
  // dropped here. When ";" or "?" ended the path, its blanks stay.
  if ((versionWord && cursor >= versionWord) || cursor >= end || IsLineEnd(*cursor)) {
    while (pathEnd > pathStart && IsBlank(pathEnd[-1])) --pathEnd;
  }
  path.assign(pathStart, size_t(pathEnd - pathStart));
  if (path.empty()) path = "/";
  SkipBlanks(0);
  if (cursor < end && *cursor == ';' && (!versionWord || cursor < versionWord)) {
    const char* start = cursor;
    while (cursor < end && !IsBlank(*cursor) && *cursor != '?' && !IsLineEnd(*cursor)) ++cursor;
    params.assign(start, size_t(cursor - start));
    hasParams = 1;
  }
  SkipBlanks(0);
  if (cursor < end && *cursor == '?' && (!versionWord || cursor < versionWord)) {
    const char* start = cursor;
    while (cursor < end && !IsBlank(*cursor) && !IsLineEnd(*cursor)) ++cursor;
    query.assign(start, size_t(cursor - start));
    hasQuery = 1;
  }
  // A line without a target ("GET HTTP/1.1") names nothing to fetch.
  if (!absolute && pathStart == pathEnd && !hasParams && !hasQuery) return 0;
  if (versionWord) {
    while (cursor < end && *cursor != '\n') ++cursor;
  } else {
    SkipBlanks(0);
  }
  if (cursor < end && *cursor == '\r') ++cursor;
  if (cursor < end && *cursor == '\n') ++cursor;
  return 1;
}

int HTTPREQUEST::FormatRequestLine(char* buffer, int32_t size, int absoluteForm) {
  if (!buffer || size <= 0) return 0;
  const char* name = method[0] ? method : HttpMethodName(ClassTag());
  if (!name) {
    buffer[0] = 0;
    return 0;
  }
  std::string line = name;
  line += ' ';
  if (absolute && absoluteForm) {
    line += ftp ? "ftp://" : "http://";
    // An upstream proxy logs in to an FTP server with the URL's credentials.
    if (ftp && absoluteForm == kUpstreamForm && !userInfo.empty()) line += userInfo + "@";
    line += host;
    if (port) line += ":" + std::to_string(port);
  }
  // The star is written only while the target is still the bare root. With a path, params or a
  // query there is something to name, and the normal form is used.
  if (asteriskTarget && !absoluteForm && path == "/" && params.empty() && query.empty()) {
    line += '*';
  } else {
    // The target goes on as one word that begins with "/": a path taken with
    // blanks inside must not split the line or run into the host.
    if (path.empty() || path[0] != '/') line += '/';
    for (char c : path) {
      if (c == ' ')
        line += "%20";
      else if (c == '\t')
        line += "%09";
      else
        line += c;
    }
  }
  // These need no escaping, unlike the path: ParseTarget ends both at the first blank.
  line += params;
  line += query;
  if (version[0]) {
    line += ' ';
    line += version;
  }
  line += "\r\n";
  return CopyCut(buffer, size, line);
}

std::string HTTPREQUEST::Head(int absoluteForm) {
  std::string line(2048, '\0');
  // The room starts at 2048 bytes and grows fourfold after a line that does not fit, so the eighth
  // and last try has 32 MB. The resize below then cuts off the unused zeros.
  for (int tries = 0; tries < 8; ++tries) {
    if (FormatRequestLine(line.data(), int32_t(line.size()), absoluteForm)) break;
    line.assign(line.size() * 4, '\0');
  }
  line.resize(std::strlen(line.c_str()));
  if (simple) return line;
  return line + HeaderText();
}

// Writes the whole head or nothing, so a caller never sends one that was cut. A head of 100 bytes
// needs a length of 101 for the closing zero and reports 100; if it does not fit, the text is
// empty and the length 0.
int HTTPREQUEST::WriteHead(TEXTSPAN* buffer, int absoluteForm) {
  if (!buffer || !buffer->text || buffer->length <= 0) return 0;
  std::string head = Head(absoluteForm);
  if (head.size() + 1 > size_t(buffer->length)) {
    buffer->text[0] = 0;
    buffer->length = 0;
    return 0;
  }
  std::memcpy(buffer->text, head.data(), head.size() + 1);
  buffer->length = int32_t(head.size());
  return 1;
}

// Lowers the case of the host alone, as paths and queries may differ by case. Params and query are
// added as stored, with their own ";" and "?", and the user information is left out.
std::string HTTPREQUEST::FormatUrl(int lowerCaseHost, int withScheme, int withPort,
                                   int withParams, int withQuery) const {
  std::string url;
  if (withScheme) url += ftp ? "ftp://" : "http://";
  std::string h = host;
  if (lowerCaseHost)
    for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
  url += h;
  if (withPort && port) url += ":" + std::to_string(port);
  if (path.empty() || path[0] != '/') url += '/';
  url += path;
  if (withParams) url += params;
  if (withQuery) url += query;
  return url;
}

// The looked mark remembers a missing header as well as a found one, so the chain is searched
// once. A header added or removed afterwards goes unnoticed here until the mark is cleared. A
// given span is emptied when there is no header.
DATAVALUE* HTTPREQUEST::Authorization(TEXTSPAN* out) {
  if (!authorizationLooked) {
    authorization = FindHeader("Authorization");
    authorizationLooked = 1;
  }
  if (out && out->text && out->length > 0) {
    if (authorization)
      authorization->GetValue(*out, 1);
    else
      out->text[0] = 0;
  }
  return authorization;
}

DATAVALUE* HTTPREQUEST::Cookie(TEXTSPAN* out) {
  if (!cookieLooked) {
    cookie = FindHeader("Cookie");
    cookieLooked = 1;
  }
  if (out && out->text && out->length > 0) {
    if (cookie)
      cookie->GetValue(*out, 1);
    else
      out->text[0] = 0;
  }
  return cookie;
}

namespace {

// Two missing headers count as equal, but a missing one and an empty one do not. The values are
// compared byte for byte.
int SameValue(DATAVALUE* a, DATAVALUE* b) {
  if (!a && !b) return 1;
  if (!a || !b) return 0;
  return a->Value() == b->Value() ? 1 : 0;
}

}  // namespace

int HTTPREQUEST::SameAuthorization(HTTPREQUEST* other) {
  if (!other) return 0;
  return SameValue(Authorization(), other->Authorization());
}

int HTTPREQUEST::SameCookie(HTTPREQUEST* other) {
  if (!other) return 0;
  return SameValue(Cookie(), other->Cookie());
}

// Reads the header on the first call and answers from the kept time afterwards. The date may be
// followed by a length: "; length=1234" after it sets imsLength to 1234. The answer depends on the
// date alone, whatever the length says.
int HTTPREQUEST::IfModifiedSince() {
  if (ClassTag() != MakeTag("HGET")) return 0;
  if (!imsParsed) {
    imsParsed = 1;
    std::string value = HeaderValue("If-Modified-Since", 127);
    if (!value.empty()) {
      size_t semi = value.find(';');
      std::string date = value.substr(0, semi);
      ifModifiedSince = TIMEVALUE(TIMEVALUE().Parse(date.c_str(), 0));
      if (semi != std::string::npos) {
        const char* rest = value.c_str() + semi + 1;
        while (IsBlank(*rest)) ++rest;
        if (strncasecmp(rest, "length=", 7) == 0) {
          long n = 0;
          int digits = 0;
          for (const char* d = rest + 7; std::isdigit(static_cast<unsigned char>(*d)) && digits < 10;
               ++d, ++digits)
            n = n * 10 + (*d - '0');
          if (digits && n <= INT32_MAX) imsLength = int32_t(n);
        }
      }
    }
  }
  return ifModifiedSince.IsSet() ? 1 : 0;
}

int HTTPREQUEST::IsQueryCacheable() {
  if (hasParams) return 0;
  // A lone "?" has size 1 and counts as no query.
  if (!hasQuery || query.size() <= 1) return 1;
  return Settings().cacheQueryResponses ? 1 : 0;
}

int HTTPREQUEST::IsTextTarget() {
  if (!parsed) return 0;
  // A path ending in "/" has no file name to take a type from and counts as text.
  if (!path.empty() && path.back() == '/') return 1;
  return MimeTypeOfFile(path.c_str()).rfind("text/", 0) == 0 ? 1 : 0;
}

// close wins over keepAlive; with neither, the "Connection" headers are removed and none is added.
void HTTPREQUEST::SetPersistence(int close, int keepAlive) {
  const char* wanted = close ? "close" : keepAlive ? "Keep-Alive" : nullptr;
  OmitHopByHop();
  // At most one "Connection" header stays, with the wanted value.
  std::vector<DATAVALUE*> connections;
  {
    // The entries are gathered first and changed after the walk is over, so the walk never stands
    // on an entry being removed.
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next())
      if (strcasecmp(entry->name, "Connection") == 0) connections.push_back(entry);
  }
  DATAVALUE* kept = nullptr;
  for (DATAVALUE* entry : connections) {
    if (!wanted || kept) {
      RemoveEntry(entry);
      continue;
    }
    if (strcasecmp(entry->Text(127).c_str(), wanted) != 0) entry->SetValue(std::string_view(wanted));
    // An entry still marked as omitted would not be sent on, even with the right value in it.
    entry->ClearFlags(kHeaderOmitted | kHeaderBare);
    kept = entry;
  }
  if (!kept && wanted) AddHeader("Connection", wanted);
}

int HTTPREQUEST::IsBannerAgent() {
  std::string agent = HeaderValue("User-Agent", 127);
  if (agent.empty()) return 0;
  for (const std::string& word : Settings().bannerUserAgents)
    if (!word.empty() && agent.find(word) != std::string::npos) return 1;
  return 0;
}

// Asks for bytes first to last, both included, on condition that the document is still the one the
// stored bytes came from: by its ETag if it has one, else by its modification time. Without that
// condition, pieces of two versions could be joined into one object.
void HTTPREQUEST::PrepareRangeFetch(DATAOBJECT* stored, int32_t first, int32_t last) {
  char etag[256] = {};
  TCPOBJECT* object = dynamic_cast<TCPOBJECT*>(stored);
  if (object && object->GetHeader(TEXTSPAN(etag, int32_t(sizeof(etag))), "ETag") && etag[0]) {
    SetHeader("If-Match", etag, 1);
    for (const char* name : {"Accept", "Accept-Encoding", "Accept-Language", "Accept-Charset"})
      OmitHeader(name);
  } else {
    char date[kTimeTextSize] = {};
    if (stored) stored->modified.Format(date, 0, 1);
    SetHeader("If-Unmodified-Since", date, 1);
    OmitHeader("If-Match");
  }
  // A "not modified" answer would bring no bytes, so the client's own condition must not go along.
  OmitHeader("If-Modified-Since");
  OmitHeader("If-Range");
  SetHeader("User-Agent", kRangeFetchAgent);
  SetVersionText("HTTP/1.1");
  std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  SetHeader("Range", range.c_str(), 1);
  OmitHeader("Request-Range");
  SetHeader("Pragma", "no-cache");
}

// The body always gets exactly the announced length: with 10 announced and 6 present, four zero
// bytes follow, and text beyond the length is left out. With fromCursor the copy starts where
// parsing stopped, past one line feed, provided the cursor lies within the span.
int HTTPREQUEST::SetBodyFromText(const TEXTSPAN& span, int fromCursor) {
  const char* spanEnd = span.text ? span.text + (span.length > 0 ? span.length : 0) : nullptr;
  const char* from = span.text;
  if (fromCursor && cursor >= span.text && cursor <= spanEnd) {
    from = cursor;
    if (from < spanEnd && *from == '\n') ++from;
  }
  const int32_t wanted = BodyLength();
  std::string bytes(size_t(wanted > 0 ? wanted : 0), '\0');
  if (from && spanEnd && from < spanEnd)
    std::memcpy(bytes.data(), from, std::min(bytes.size(), size_t(spanEnd - from)));
  // A body made here is the request's own, so it takes a reference and is no longer marked as
  // borrowed.
  if (!body) {
    body = new DATAOBJECT(nullptr, nullptr, 0, 0);
    body->AddRef();
    bodyBorrowed = 0;
  }
  if (body->SetData(std::string_view(bytes)) != int32_t(bytes.size())) return 0;
  body->SetComplete(1, 0);
  evaluated = 1;
  return 1;
}

// Answers 1 when nothing has to be fetched and 0 when something is missing or there is no object.
// The object may hold a front run from byte 0 and one separate piece further on; the fetch is
// chosen to fill in around them. With checkOnly neither the object nor the requested range is
// changed.
int HTTPREQUEST::PlanRangeFetch(DATAOBJECT* object, int checkOnly) {
  gapFetch = 0;
  if (!object) return 0;
  const int64_t held = object->DataLength();
  int64_t pieceStart = object->altStart;
  int64_t pieceEnd = pieceStart + int64_t(object->AltDataLength()) - 1;
  if (!object->altData || object->AltDataLength() == 0) pieceStart = pieceEnd = 0;
  // Without an expected total, the number of bytes held in both places serves as the total.
  const int64_t total =
      object->expectedTotal > 0 ? object->expectedTotal : held + int64_t(object->AltDataLength());
  int64_t start = requestedStart;
  int64_t last;
  if (start < 0) {
    start = 0;
    last = total - 1;
  } else {
    if (total < start) return 1;
    int64_t wanted = requestedLength;
    // An open length, or one reaching past the end, is cut to the end: start 4000 and length 2000
    // of 5000 give 1000 bytes, with last 4999.
    if (wanted < 0 || start + wanted > total) wanted = total - start;
    last = start + wanted - 1;
  }
  const int64_t wantedLast = last;
  // Once the front run has grown into the piece, the piece is left out of the plan; the object
  // itself keeps it. From here on, a pieceStart of 0 means there is none.
  if (pieceStart && held - 1 >= pieceStart) pieceStart = pieceEnd = 0;
  if (held - 1 >= last) return 1;
  int64_t first;
  // Take 1000 bytes held in front, a piece at 3000-3999 and a total of 5000. A request for
  // 3500-4499 starts inside the piece, so only 4000-4499 is fetched.
  if (pieceStart && (start >= pieceStart || held >= pieceStart)) {
    if (pieceEnd >= last) return 1;
    first = pieceEnd + 1;
  } else if (pieceStart && last >= pieceStart) {
    // With the same numbers, a request for the whole document fetches the gap 1000-2999 first. The
    // bytes after the piece are still missing, and gapFetch records that. A request for 0-1999
    // ends before the piece and takes the last branch, fetching 1000-1999.
    first = held;
    last = pieceStart - 1;
    if (pieceEnd < wantedLast && !linkedRequest && !checkOnly) gapFetch = 1;
  } else {
    first = held;
  }
  if (checkOnly) return 0;
  continuing = 1;
  rangeRequest = 1;
  SetRangeFlag(1);
  // The client's range is overwritten by the one to fetch, so whoever needs the original must read
  // it before this call.
  requestedStart = int32_t(first);
  requestedLength = int32_t(last - first + 1);
  object->complete = 0;
  PrepareRangeFetch(object, int32_t(first), int32_t(last));
  return 0;
}

// Answers 0 without the header and -1 for a value that does not read, exceeds the limit or
// disagrees with another: 5 and 5 give 5, 5 and 6 give -1. A caller must test for -1 before using
// it as a size.
int32_t HTTPREQUEST::ContentLength() {
  int64_t found = -1;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
    if (strcasecmp(entry->name, "Content-Length") != 0) continue;
    int64_t n = ParseDecimalValue(TrimBlanks(entry->Text(127)));
    if (n < 0 || n > kMaxStreamedBody || (found >= 0 && n != found)) {
      walk.End();
      return -1;
    }
    found = n;
  }
  return found < 0 ? 0 : int32_t(found);
}

int HTTPREQUEST::CheckFraming() {
  // A name cut short would go on as another header.
  if (cutHeaderName) return 0;
  int hosts = 0, lengths = 0, codings = 0;
  chunkedBody = 0;
  {
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
      // Leaving by walk.End() closes the walk before the return.
      if ((entry->Flags() & kHeaderBare) || !IsHeaderName(entry->name)) return walk.End(), 0;
      if (strcasecmp(entry->name, "Transfer-Encoding") == 0) {
        // One plain "chunked" is the only coding a body may come in.
        if (++codings > 1 || foldedTransferCoding ||
            strcasecmp(TrimBlanks(entry->Text(127)).c_str(), "chunked") != 0)
          return walk.End(), 0;
        chunkedBody = 1;
      }
      if (strcasecmp(entry->name, "Host") == 0) ++hosts;
      if (strcasecmp(entry->name, "Content-Length") == 0) ++lengths;
      if (HasControlCharacter(entry->Value())) return walk.End(), 0;
    }
  }
  if (hosts > 1) return 0;
  // Differing lengths are refused at this point, so the ones that reach the last step are known to
  // be equal.
  int32_t announced = ContentLength();
  if (announced < 0) return 0;
  // A method that reads no body must not announce one: its bytes would be
  // taken for the next request here and upstream.
  if (announced > 0 && BodyLength() == 0) return 0;
  // Chunks with a length would be two framings; chunks on a method without a
  // body, bytes taken for the next request; an HTTP/1.0 sender knows no chunks.
  if (chunkedBody && (lengths > 0 || !dynamic_cast<HTTPBODYREQUEST*>(this) || !IsHttp11())) return 0;
  if (lengths > 1) {
    // Equal lengths: the first one is forwarded.
    CITERATOR<DATAVALUE> walk;
    int first = 1;
    for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
      if (strcasecmp(entry->name, "Content-Length") != 0) continue;
      if (!first) entry->SetFlags(kHeaderOmitted);
      first = 0;
    }
  }
  return 1;
}

int CompleteRequestLine(char* line, int32_t size) {
  if (!line || size <= 0) return 0;
  const char* p = line;
  while (IsBlank(*p) || *p == '\r') ++p;
  if (!*p || *p == '\n') return 0;
  const char* wordStart = p;
  while (*p && !EndsWord(*p)) ++p;
  std::string word(wordStart, size_t(p - wordStart));
  if (word.size() > 255) word.resize(255);
  for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
  const KEYWORDREC* row = FindKeyword(HttpMethodTable(), word.c_str(), 0, 0);
  if (row->live) return 1;
  int addScheme = *p != ':';
  const char* url = wordStart;
  if (addScheme)
    while (*url == '/') ++url;
  std::string rebuilt = "GET ";
  if (addScheme) rebuilt += "HTTP://";
  rebuilt += url;
  if (rebuilt.size() + 1 > size_t(size)) return 0;
  std::memcpy(line, rebuilt.c_str(), rebuilt.size() + 1);
  return 1;
}

// ---- CONNECT tunnels

int HTTPREQUEST::AnswerTunnel(const char* code) {
  auto* owner = dynamic_cast<APPREQUEST*>(process);
  if (!owner || !owner->instance || result) return 0;
  // The reply is built paired with this request (its reference is the pairing's).
  HTTPRESPONSE* reply = BuildErrorResponse(this, code, nullptr, &Settings());
  if (!reply) reply = BuildStatusResponse(this, code, nullptr, 0, 0);
  if (!reply) return 0;
  auto* server = dynamic_cast<HTTPCONNECTION*>(owner->outbound);
  reply->connection = server;
  // The lock covers both the handover and its undoing, so that whoever takes it next does not find
  // a refused reply still bound to the request. Finish comes after the lock is left, and only for
  // a reply that was not handed over.
  if (definition) definition->lock.Enter();
  const int handed = owner->Restart(0, nullptr);
  if (!handed && result == reply) {
    result = nullptr;
    reply->request = nullptr;
  }
  if (definition) definition->lock.Leave();
  if (!handed) reply->Finish();
  return handed;
}

// Joins the browser's and the server's connection so that each passes its bytes to the other, then
// sends the answer named by code. If that answer cannot be handed over, the joining is undone and
// 0 returned.
int HTTPREQUEST::PairTunnel(const char* code, const char* label) {
  auto* owner = dynamic_cast<APPREQUEST*>(process);
  auto* client = owner ? dynamic_cast<HTTPCONNECTION*>(owner->inbound) : nullptr;
  auto* server = owner ? dynamic_cast<HTTPCONNECTION*>(owner->outbound) : nullptr;
  if (!client || !server || !owner->instance) return 0;

  // Nothing of the server's reaches the browser before its answer: neither
  // what its link has read already nor what it would read.
  server->receiveSuspended = 1;
  // HoldLink gives a reference of its own, which has to be released even though the link stays in
  // use.
  if (COMMLINK* link = server->HoldLink()) {
    link->PauseReceive();
    link->Release();
  }
  TELCONNECTION::Pair(client, server);
  TELCONNECTION::Pair(server, client);
  client->relay = 1;
  server->relay = 1;
  HalfCloseLink(client);
  HalfCloseLink(server);
  // The server's bytes go to the browser, no longer to a waiting request.
  server->userValue = 0;
  // The connections must outlive the reply that opens the tunnel.
  client->closeAfterReply = 0;
  server->closeAfterReply = 0;
  client->relayPending = 1;
  if (label) {
    for (HTTPCONNECTION* side : {client, server})
      if (STATUSROW row{side}) row->SetLabel(label);
  }
  // Without a code the pairing stands and no answer is sent from here. The server's receiving was
  // suspended above, and this method itself resumes it only when undoing.
  if (!code) return 1;

  const int handed = AnswerTunnel(code);
  if (handed) return 1;

  // Undone: both sides end once what they hold is sent.
  client->Unpair();
  client->relay = 0;
  server->relay = 0;
  client->relayPending = 0;
  client->closeAfterReply = 1;
  server->closeAfterReply = 1;
  server->ResumeReceive();
  return 0;
}

// Files the address really connected to: under the upstream proxy's addresses if one was used,
// otherwise with the request's site.
void HTTPREQUEST::RecordPeerAddress(DATACONNECTION* connection) {
  auto* link = connection ? dynamic_cast<TCPSOCKLINK*>(connection->HoldLink()) : nullptr;
  if (!link) return;
  char peer[TCPHOST::kAddressSize] = {};
  link->GetPeerAddressText(TEXTSPAN(peer, int32_t(sizeof peer)));
  link->Release();
  auto* owner = dynamic_cast<HTTPDEFINITION*>(definition);
  if (upstreamProxy) {
    // A lending gateway's address is neither the proxy's nor the site's.
    if (viaGateway || !owner || !peer[0]) return;
    // FTP is tested before the class tag, so an FTP request is filed as FTP whatever its method.
    owner->proxyAddresses.Record(ftp                                 ? PROXYADDRESSES::kFtp
                                 : ClassTag() == MakeTag("HCON") ? PROXYADDRESSES::kTunnel
                                                                 : PROXYADDRESSES::kHttp,
                                 peer);
    return;
  }
  HTTPSITE* bound = CacheUse().site;
  // An address the site already has is kept.
  if (!bound || bound->address[0]) return;
  CopyText(bound->address, peer, sizeof bound->address);
  bound->words[0] = -1;
  // With no peer text the lookup time stays unset, so an empty address does not pass for a fresh
  // one.
  bound->lookupTime = peer[0] ? TIMEVALUE(CurrentTime()) : TIMEVALUE();
}
