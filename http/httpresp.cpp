/*
 * Reads the head of a server's reply and decides how its body ends, and also builds the replies
 * the proxy makes itself. ParseHead drives the reading: status line, header lines, CheckFraming,
 * then the body and length decisions, each resting on marks set by the step before. IsCacheable,
 * StartMultipart and IsHtml then answer from the parsed headers, and Head and WriteHead write them
 * out again. Generated replies take the same path: a status text from one of the tables below is
 * parsed like a server's, then given its page and headers.
 */
#include "http/httpresp.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "http/htmldoc.h"
#include "http/httpfresh.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "platform/strtable.h"

namespace {

// IsCacheable records its finding in cacheDirective with these same HTTP_CC_ flags.
constexpr KEYWORDREC kDirectives[] = {
    {"no-cache", 0, 1, HTTP_CC_NOCACHE, 0, 0},
    {"no-store", 0, 1, HTTP_CC_NOSTORE, 0, 0},
    {"max-age", 0, 1, HTTP_CC_MAXAGE, 0, 0},
    {"private", 0, 1, HTTP_CC_PRIVATE, 0, 0},
    {"public", 0, 1, HTTP_CC_PUBLIC, 0, 0},
    {"must-revalidate", 0, 1, HTTP_CC_MUSTREVALIDATE, 0, 0},
    {"proxy-revalidate", 0, 1, HTTP_CC_PROXYREVALIDATE, 0, 0},
    {"", 0, 0, 0, 0, 0},
};

// The key chooses the row and need not be the status sent: "L201" answers 200 and "R200" answers
// 473, while "474", "474_b" and "474_c" differ only in their page. FindStatusRow takes the first
// match and stops at the null key, so new rows go before the last one. Each text ends in two line
// feeds because ParseHead reads it as a whole head, the second being the blank line.
constexpr HTTPSTATUSROW kStatus[] = {
    {"200", "HTTP/1.0 200 OK\n\n", nullptr, 0, 0},
    {"201", "HTTP/1.0 201 Created\n\n", nullptr, 0, 0},
    {"206", "HTTP/1.0 206 Partial Content\n\n", nullptr, 0, 0},
    {"301", "HTTP/1.0 301 MOVED\n\n", nullptr, 0, 0},
    {"302", "HTTP/1.0 302 FOUND\n\n", nullptr, 0, 0},
    {"304", "HTTP/1.0 304 NOT MODIFIED\n\n", nullptr, 0, 0},
    {"305", "HTTP/1.0 305 USE PROXY\n\n", nullptr, 0, 0},
    {"404", "HTTP/1.0 404 Not Found\n\n", "notfound.htm", 0, 0},
    {"E404", "HTTP/1.0 404 Not Found\n\n", "endlist.htm", 0, 0},
    {"455", "HTTP/1.0 455 No Connection\n\n", "noconnct.htm", 0, 0},
    {"456", "HTTP/1.0 456 Invalid Response\n\n", "inv_resp.htm", 0, 0},
    {"457", "HTTP/1.0 457 Invalid Request\n\n", "inv_req.htm", 0, 0},
    {"458", "HTTP/1.0 458 Invalid FTP Request\n\n", "inv_ftp.htm", 0, 0},
    {"459", "HTTP/1.0 459 User Not Authorized\n\n", "bad_user.htm", 0, 0},
    {"465", "HTTP/1.0 465 No Connection\n\n", "noconncl.htm", 0, 0},
    {"466", "HTTP/1.0 466 No Connection\n\n", "noconnfa.htm", 0, 0},
    {"467", "HTTP/1.0 467 No Connection\n\n", "noconndr.htm", 0, 0},
    {"469", "HTTP/1.0 469 No Connection\n\n", "noconnnh.htm", 0, 0},
    {"470", "HTTP/1.0 470 No Connection\n\n", "noconnnn.htm", 0, 0},
    {"471", "HTTP/1.0 471 No Connection\n\n", "noconnhr.htm", 0, 0},
    {"468", "HTTP/1.0 468 Invalid Password\n\n", "inv_pswd.htm", 0, 0},
    {"472", "HTTP/1.0 472 Gateway Not Ready\n\n", "notready.htm", 0, 0},
    {"480", "HTTP/1.0 480 Wendrake Gateway is Dialing\n\n", "dialing.htm", 0, 0},
    {"480_a", "HTTP/1.0 480 Wendrake Gateway is Dialing\n\n", "dialwind.htm", 0, 0},
    {"482", "HTTP/1.0 482 Wendrake Gateway is Dialed\n\n", "dialed.htm", 0, 0},
    {"481", "HTTP/1.0 481 Wendrake Welcome\n\n", "welcome.htm", 0, 0},
    {"L200", "HTTP/1.0 200 OK\n\n", "locreqok.htm", 0, 0},
    {"L201", "HTTP/1.0 200 OK\n\n", "schedule.htm", 0, 0},
    {"L202", "HTTP/1.0 200 OK\n\n", "wensched.htm", 0, 0},
    {"L203", "HTTP/1.0 200 OK\n\n", "wenlines.htm", 0, 0},
    {"R200", "HTTP/1.0 473 Invalid Submitted Request\n\n", "inv_loc.htm", 0, 0},
    {"474", "HTTP/1.0 474 Response Blocked\n\n", "notrated.htm", 0, 0},
    {"474_b", "HTTP/1.0 474 Response Blocked\n\n", "censored.htm", 0, 0},
    {"401_a", "HTTP/1.0 401 Unauthorized\n\n", "notrated.htm", 0, 0},
    {"401_b", "HTTP/1.0 401 Unauthorized\n\n", "censored.htm", 0, 0},
    {"474_c", "HTTP/1.0 474 Response Blocked\n\n", "blocked.htm", 0, 0},
    {"401_c", "HTTP/1.0 401 Unauthorized\n\n", "blocked.htm", 0, 0},
    {"401_d", "HTTP/1.0 401 Unauthorized\n\n", "notauths.htm", 0, 0},
    {"401_e", "HTTP/1.0 401 Unauthorized\n\n", "adminaut.htm", 0, 0},
    {"475", "HTTP/1.0 475 Request Blocked\n\n", "nohttps.htm", 0, 0},
    {"403", "HTTP/1.0 403 Forbidden\n\n", "forbiddn.htm", 0, 0},
    {"405", "HTTP/1.0 405 Method Not Allowed\n\n", "methodno.htm", 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Rows for replies whose page is built from string resources instead of a page file. The last two
// numbers are the message and title ids that BuildErrorResponse loads; with 0 there is no text and
// so no page, as for "200", which goes out as a bare head.
constexpr HTTPSTATUSROW kFallback[] = {
    {"456", "HTTP/1.0 456 Invalid Response\n\n", nullptr, 7020, 7021},
    {"457", "HTTP/1.0 457 Invalid Request\n\n", nullptr, 7022, 7023},
    {"474", "HTTP/1.0 474 Response Blocked\n\n", nullptr, 7024, 7025},
    {"474_b", "HTTP/1.0 474 Response Blocked\n\n", nullptr, 7024, 7025},
    {"401_a", "HTTP/1.0 401 Unauthorized\n\n", nullptr, 7024, 7025},
    {"401_b", "HTTP/1.0 401 Unauthorized\n\n", nullptr, 7024, 7025},
    {"401_e", "HTTP/1.0 401 Unauthorized\n\n", nullptr, 7028, 7028},
    {"200", "HTTP/1.0 200 Connection established\n\n", nullptr, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// "Allow" needs the 405 row in the fallback table too: the monitor answers
// refused methods from it.
constexpr HTTPSTATUSROW kMethodNotAllowed = {"405", "HTTP/1.0 405 Method Not Allowed\n\n",
                                             nullptr, 0, 0};

// The string resource whose text becomes the "Expires" value of the pages BuildErrorResponse
// makes.
constexpr int32_t kExpiresStringId = 7106;

int IsBlank(char c) { return c == ' ' || c == '\t'; }

// Empty for an id of 0 or below and for a string that does not load. BuildErrorResponse takes an
// empty message to mean a reply without a page.
std::string LoadText(int32_t id) {
  char buffer[256] = {};
  if (id <= 0 || LoadStringResource(uint32_t(id), buffer, int(sizeof(buffer))) <= 0) return {};
  return buffer;
}

// The reason text of a row's "HTTP/1.0 4xx Reason" status line; empty for a
// status other than a refusal.
std::string RefusalReason(const HTTPSTATUSROW* row) {
  if (!row) return {};
  std::string_view line(row->statusText);
  line = line.substr(0, line.find('\n'));
  // For "HTTP/1.0 404 Not Found" the blank is at 8, so the '4' is tested at 9, the blank behind
  // the code at 12, and the reason starts at 13.
  const size_t code = line.find(' ');
  if (code == std::string_view::npos || code + 5 > line.size() || line[code + 1] != '4' ||
      line[code + 4] != ' ')
    return {};
  return std::string(line.substr(code + 5));
}

}  // namespace

const KEYWORDREC* HttpCacheDirectives() { return kDirectives; }

// The byte count of a chunk-size line, or -1 when it is unusable. Anything from a ';' on is a
// chunk extension and is ignored: "1A;x=1" gives 26.
int64_t ParseChunkSize(std::string_view line) {
  size_t semi = line.find(';');
  std::string size = TrimBlanks(line.substr(0, semi));
  while (!size.empty() && (size.back() == '\r' || size.back() == '\n')) size.pop_back();
  // Trimmed a second time, since blanks in front of the line end show only once CR and LF are
  // gone, as in "1a \r\n".
  size = TrimBlanks(size);
  if (size.empty() || size.size() > 16) return -1;
  int64_t n = 0;
  for (char c : size) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
    if (digit < 0) return -1;
    n = n * 16 + digit;
    // Tested after every digit, so n stays far from overflowing 64 bits. "7FFFFFFF" is the largest
    // size taken and "80000000" gives -1.
    if (n > INT32_MAX) return -1;
  }
  return n;
}
const HTTPSTATUSROW* HttpStatusTable() { return kStatus; }
const HTTPSTATUSROW* HttpFallbackStatusTable() { return kFallback; }

// Null for a null table, a null key or no match. BuildStatusResponse looks codes up without regard
// to case, BuildErrorResponse with exact case.
const HTTPSTATUSROW* FindStatusRow(const HTTPSTATUSROW* table, const char* key, int ignoreCase) {
  if (!table || !key) return nullptr;
  for (const HTTPSTATUSROW* row = table; row->key; ++row) {
    if (ignoreCase ? strcasecmp(row->key, key) == 0 : std::strcmp(row->key, key) == 0) return row;
  }
  return nullptr;
}

// Goes over the text once, so an '&' already in it is escaped too: "&lt;" becomes "&amp;lt;" and
// shows as it was written. Both quote characters are covered, so the result also fits inside an
// attribute value.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- HTTPRESPONSE --------------------------------------------------------------------

HTTPRESPONSE::HTTPRESPONSE(HTTPREQUEST* forRequest, const char* text, int32_t textLength,
                           int continuationMark)
    : DATARESULT(forRequest), HTTPMSGBASE(text, textLength), continuation(continuationMark) {}

// The copy is paired with no request, so Request() gives null on it and whatever depends on the
// request takes its unpaired branch. Body bytes already held are copied into an object of the
// copy's own; a storable object that has no bytes yet is shared under a further reference.
HTTPRESPONSE::HTTPRESPONSE(HTTPRESPONSE& other)
    : BASEITEM(), DATARESULT(nullptr), HTTPMSGBASE(other, 0) {
  std::memcpy(statusCode, other.statusCode, sizeof(statusCode));
  statusNumber = other.statusNumber;
  hasBody = other.hasBody;
  generated = other.generated;
  char reason[256] = {};
  TEXTSPAN out(reason, int32_t(sizeof(reason)));
  if (other.GetStatusText(&out) && reason[0]) SetStatusText(reason);
  other.CopyHeaders(this);
  DATAOBJECT* source = other.body;
  if (source && source->DataLength() > 0) {
    std::string bytes = source->Data();
    // Only a full read is copied, because the new object is marked complete below and a shorter
    // one would pass for the whole body.
    if (bytes.size() == source->DataLength()) {
      body = new DATAOBJECT(nullptr, nullptr, 0, 0);
      body->AddRef();
      if (body->SetData(std::string_view(bytes)) == int32_t(bytes.size())) {
        body->SetComplete(1, 0);
      } else {
        body->Release();
        body = nullptr;
      }
    }
  } else if (source && source->storable) {
    body = source;
    body->AddRef();
  }
}

HTTPRESPONSE::~HTTPRESPONSE() = default;

// Null when no request is paired or when it is not an HTTPREQUEST; callers have to test for it.
HTTPREQUEST* HTTPRESPONSE::Request() const { return dynamic_cast<HTTPREQUEST*>(request); }

// Writes into the caller's buffer and answers its text. On failure the span's text and length are
// both cleared, so a caller that must free the buffer needs its own pointer to it.
char* HTTPRESPONSE::GetStatusLine(TEXTSPAN* buffer) {
  if (!buffer) return nullptr;
  if (!buffer->text || buffer->length <= 0 || !FormatStatusLine(buffer->text, buffer->length)) {
    buffer->text = nullptr;
    buffer->length = 0;
    return nullptr;
  }
  return buffer->text;
}

void HTTPRESPONSE::SetStatus(const char* status) {
  std::memset(statusCode, 0, sizeof(statusCode));
  // The first three characters of the code at most; the field keeps its end.
  if (status) std::memcpy(statusCode, status, strnlen(status, sizeof(statusCode) - 1));
  // The number belonged to the former code and must not outlive it.
  statusNumber = 0;
}

// Takes "HTTP/1.1 200 OK" apart into version, code and reason. If the first word does not start
// with "HTTP/" or the code is not exactly three digits, the cursor goes back to where it began and
// the reply is marked simple, so that no byte of what is then plain body is lost.
void HTTPRESPONSE::ParseStatusLine() {
  const char* start = cursor;
  SkipBlanks(1);
  const char* word = cursor;
  while (cursor < end && !IsBlank(*cursor) && *cursor != '\r' && *cursor != '\n') ++cursor;
  std::string_view first(word, size_t(cursor - word));
  if (first.size() < 5 || first.substr(0, 5) != "HTTP/" || HasControlCharacter(first)) {
    cursor = start;
    simple = 1;
    return;
  }
  SkipBlanks(0);
  const char* digits = cursor;
  while (cursor < end && std::isdigit(static_cast<unsigned char>(*cursor))) ++cursor;
  size_t n = size_t(cursor - digits);
  // The digits must end at a blank, a line end or the end of the text: "2000" and "200x" are
  // refused, and so is "099" for its leading zero. The first digit is looked at only once three
  // are known to be there.
  int valid = n == 3 && (cursor == end || IsBlank(*cursor) || *cursor == '\r' || *cursor == '\n') &&
              digits[0] != '0';
  if (!valid) {
    cursor = start;
    simple = 1;
    return;
  }
  // Version and code are stored only after both have passed, so a line that is refused leaves
  // neither behind.
  SetVersionText(word, int32_t(first.size()));
  SetStatus(std::string(digits, 3).c_str());
  SkipBlanks(0);
  const char* text = cursor;
  while (cursor < end && *cursor != '\n') ++cursor;
  const char* textEnd = cursor;
  if (textEnd > text && textEnd[-1] == '\r') --textEnd;
  std::string reason(text, size_t(textEnd - text));
  // The reason phrase goes back to the browser on one line.
  for (char& c : reason)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = ' ';
  if (!reason.empty()) SetStatusText(reason.c_str());
  // Steps over the line feed, so that ParseHeaders starts at the first header line.
  if (cursor < end) ++cursor;
}

// Answers 0 when the header lines or the framing are broken; a simple reply counts as parsed, with
// no headers read. HasBodyByStatus has to come before ContentLength, which clears hasBody again
// for an announced length of 0.
int HTTPRESPONSE::ParseHead() {
  ParseStatusLine();
  if (simple) return 1;
  if (!ParseHeaders()) return 0;
  if (!CheckFraming()) return 0;
  hasBody = HasBodyByStatus();
  if (hasBody) ContentLength();
  return 1;
}

// Decides how the body is delimited: chunked, running to the close, or by Content-Length. Answers
// 0 when the lengths are unusable or contradict each other, which makes ParseHead fail. Headers
// that must not go on are flagged as omitted and stay in the list.
int HTTPRESPONSE::CheckFraming() {
  framingChecked = 1;
  // What concerns the server's connection alone is neither passed on nor kept.
  OmitHopByHop();
  std::vector<DATAVALUE*> lengths;
  std::string lastCoding;
  int codings = 0;
  {
    CITERATOR<DATAVALUE> walk;
    // The walk only gathers the lengths, because whether they count depends on a Transfer-Encoding
    // that may stand on a later line.
    for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
      // A line that is no header (no colon, a name with a blank) is not passed on.
      if ((entry->Flags() & kHeaderBare) || !IsHeaderName(entry->name)) {
        entry->SetFlags(kHeaderOmitted);
        continue;
      }
      if (strcasecmp(entry->name, "Content-Length") == 0) lengths.push_back(entry);
      if (strcasecmp(entry->name, "Transfer-Encoding") == 0) {
        ++codings;
        std::vector<std::string> items = SplitHeaderList(entry->Value());
        // Only the coding applied last decides the framing, and a later line replaces what an
        // earlier one gave: "gzip, chunked" ends by its chunks, "chunked" followed by a line
        // "gzip" ends at the close.
        if (!items.empty()) lastCoding = items.back();
      }
    }
  }
  if (codings) {
    // A transfer coding outranks any length, which is then not forwarded.
    for (DATAVALUE* entry : lengths) entry->SetFlags(kHeaderOmitted);
    if (strcasecmp(lastCoding.c_str(), "chunked") == 0) {
      chunked = 1;
    } else {
      runsToClose = 1;
    }
    OmitHeader("Transfer-Encoding");
    return 1;
  }
  int64_t length = -1;
  for (DATAVALUE* entry : lengths) {
    int64_t n = ParseDecimalValue(TrimBlanks(entry->Text(127)));
    // Repeated lengths must agree: 42 and 42 is taken and the second line omitted, 42 and 43
    // refuses the reply, since the two would put the end of the body in different places. A length
    // over INT32_MAX is refused as well, as it would not fit the length field.
    if (n < 0 || n > INT32_MAX || (length >= 0 && n != length)) return 0;
    if (length >= 0) entry->SetFlags(kHeaderOmitted);
    length = n;
  }
  return 1;
}

// Judges by the request's class and the status alone, without looking at any length. A reply to an
// "HHED" request has no body whatever its status; one to an "HCON" request has none for 2xx but
// may have one for 403.
int HTTPRESPONSE::HasBodyByStatus() {
  HTTPREQUEST* paired = Request();
  if (paired) {
    uint32_t tag = paired->ClassTag();
    // A tunnel's answer has no body when it stands; a refusal has its page.
    if (tag == MakeTag("HHED") || (tag == MakeTag("HCON") && statusCode[0] == '2')) return 0;
  }
  if (statusCode[0] == '1') return 0;
  int32_t status = StatusNumber();
  if (status == 204 || status == 205 || status == 304) return 0;
  return 1;
}

// Reads Content-Length and Content-Range once and answers from the stored length afterwards, so a
// header added later is not noticed. With chunked or close-delimited framing neither header is
// read.
int32_t HTTPRESPONSE::ContentLength() {
  if (lengthRecorded || chunked || runsToClose) return length;
  lengthRecorded = 1;
  if (!framingChecked && !CheckFraming()) return 0;
  if (chunked || runsToClose) return 0;
  DATAVALUE* contentLength = FindHeader("Content-Length");
  int haveLength = 0;
  if (contentLength) {
    int64_t n = ParseDecimalValue(TrimBlanks(contentLength->Text(127)));
    if (n >= 0 && n <= INT32_MAX) {
      length = int32_t(n);
      // The size of the whole document as far as Content-Length tells it; a valid Content-Range
      // below replaces it with its own total.
      totalSize = n;
      haveLength = 1;
      if (n == 0) hasBody = 0;
    }
  }
  DATAVALUE* range = FindHeader("Content-Range");
  if (range) {
    // Stays -1 when a Content-Range is present but cannot be used, which sets it apart from a
    // range that starts at 0.
    rangeStart = -1;
    std::string value = range->Text(127);
    size_t at = 0;
    while (at < value.size() && IsBlank(value[at])) ++at;
    std::string_view v = std::string_view(value).substr(at);
    if (v.substr(0, 6) == "bytes ") {
      v.remove_prefix(6);
      size_t dash = v.find('-'), slash = v.find('/');
      if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
        int64_t first = ParseDecimalValue(v.substr(0, dash));
        int64_t last = ParseDecimalValue(v.substr(dash + 1, slash - dash - 1));
        int64_t total = ParseDecimalValue(v.substr(slash + 1));
        // "bytes 100-199/1000" gives start 100, range length 100 and total size 1000. The total
        // must lie beyond the last byte and within INT32_MAX, which also keeps the casts below in
        // range.
        if (first >= 0 && last >= first && total > last && total <= INT32_MAX) {
          rangeStart = int32_t(first);
          rangeLength = int32_t(last - first + 1);
          totalSize = total;
          // An announced Content-Length stays the length of the body; the range supplies it only
          // when there is none.
          if (!haveLength) length = rangeLength;
        }
      }
    }
  }
  // Without a usable range the whole body counts as the range.
  if (rangeLength <= 0) rangeLength = length;
  return length;
}

// Besides its answer, this sets maxAge and, unless allCachedRetrieves is on, cacheDirective. That
// setting passes over the server's own refusals, but not the statuses excluded first nor a request
// whose replyCacheable is off.
int HTTPRESPONSE::IsCacheable() {
  int32_t status = StatusNumber();
  HTTPREQUEST* paired = Request();
  int allCached = paired && paired->settings ? paired->settings->allCachedRetrieves : 0;
  if (status == 204 || status == 205 || status == 206) return 0;
  // Every "Cache-Control", "Pragma", "Expires" and "Vary" line counts.
  const HTTPREPLYRULES rules = ReadReplyRules(headers);
  // The shared-cache age outranks max-age: with s-maxage=60 and max-age=600, maxAge becomes 60.
  // Values beyond INT32_MAX are clipped to it.
  if (rules.maxAge >= 0 || rules.sMaxAge >= 0)
    maxAge = int32_t(std::min<int64_t>(rules.sMaxAge >= 0 ? rules.sMaxAge : rules.maxAge, INT32_MAX));
  const int stated = rules.Explicit();
  if (!allCached) {
    if (rules.pragmaNoCache) return 0;
    if (rules.noCache || rules.noStore || rules.isPrivate) {
      // When several directives forbid keeping the reply, the strictest is recorded: no-store
      // before private before no-cache.
      cacheDirective = rules.noStore ? HTTP_CC_NOSTORE : rules.isPrivate ? HTTP_CC_PRIVATE : HTTP_CC_NOCACHE;
      return 0;
    }
    cacheDirective = rules.mustRevalidate ? HTTP_CC_MUSTREVALIDATE
                     : rules.isPublic     ? HTTP_CC_PUBLIC
                     : rules.maxAge >= 0  ? HTTP_CC_MAXAGE
                                          : 0;
    // A reply chosen by request headers ("Vary") could be served to a client that
    // asked for something else.
    if (rules.varyAny || !rules.vary.empty()) return 0;
    // An answer to a user's credentials is that user's, unless the server says
    // a shared cache may keep it.
    if (paired && paired->FindHeader("Authorization") && !rules.isPublic && rules.sMaxAge < 0 &&
        !rules.mustRevalidate)
      return 0;
  }
  if (paired && !paired->replyCacheable) return 0;
  // The whole chain of || is the condition of the ?:, so one reason is enough. A success without a
  // body, such as the reply to an "HHED" request, falls through to the final 0.
  if (IsSuccess() && HasBodyByStatus())
    return allCached || stated || rules.isPublic || HeuristicallyCacheable(status) ? 1 : 0;
  if (status == 301 || status == 305) return 1;
  // A temporary redirect is kept only while it says how long it holds.
  if (status == 302) return stated;
  return 0;
}

namespace {

// The kind of multipart a Content-Type value names: 0 none, 1 byte ranges,
// 2 another.
int MultipartKind(const std::string& value) {
  // Matched as prefixes and without regard to case, so "multipart/byteranges" gives 1 and
  // "multipart/x-mixed-replace" gives 2.
  if (strncasecmp(value.c_str(), "multipart/", 10) != 0) return 0;
  const char* subtype = value.c_str() + 10;
  return strncasecmp(subtype, "byterange", 9) == 0 || strncasecmp(subtype, "x-byterange", 11) == 0 ? 1 : 2;
}

}  // namespace

int HTTPRESPONSE::IsMultipartStream() { return MultipartKind(HeaderValue("Content-Type", 255)) == 2; }

// Answers 1 when the reply can go on as a multipart. For byte ranges it keeps the boundary, sets
// multipart and takes the Content-Type away, so a second call answers 0. For another kind it
// changes nothing and only checks that the paired request asked for no range or first part.
int HTTPRESPONSE::StartMultipart() {
  if (multipart) return 0;
  DATAVALUE* type = FindHeader("Content-Type");
  if (!type) return 0;
  std::string value = type->Text(255);
  const int kind = MultipartKind(value);
  if (kind == 0) return 0;
  if (kind == 2) {
    HTTPREQUEST* paired = Request();
    return paired && !paired->rangeRequest && !paired->firstPart ? 1 : 0;
  }
  size_t semi = value.find(';');
  if (semi == std::string::npos) return 0;
  size_t at = semi + 1;
  while (at < value.size() && IsBlank(value[at])) ++at;
  // The boundary must be the first parameter: "multipart/byteranges; boundary=abc" gives "abc".
  if (value.compare(at, 9, "boundary=") != 0) return 0;
  boundary = value.substr(at + 9);
  if (boundary.empty()) return 0;
  multipart = 1;
  // IsHtml may have kept an answer from the Content-Type that is removed here, so it has to look
  // again.
  htmlTested = 0;
  RemoveEntry(type);
  return 1;
}

// The answer is kept in isHtml, so code that changes the Content-Type must clear htmlTested. Both
// words have to occur: "text/html; charset=utf-8" is HTML, "application/xhtml+xml" is not.
int HTTPRESPONSE::IsHtml() {
  if (!htmlTested) {
    std::string type = HeaderValue("Content-Type", 255);
    isHtml = type.find("text") != std::string::npos && type.find("html") != std::string::npos;
    htmlTested = 1;
  }
  return isHtml;
}

int HTTPRESPONSE::FormatStatusLine(char* buffer, int32_t size) {
  if (!buffer || size <= 0) return 0;
  char reason[256] = {};
  TEXTSPAN out(reason, int32_t(sizeof(reason)));
  GetStatusText(&out);
  return CopyCut(buffer, size, std::string(version) + " " + statusCode + " " + reason + "\r\n");
}

std::string HTTPRESPONSE::Head() {
  char line[512];
  FormatStatusLine(line, int32_t(sizeof(line)));
  return std::string(line) + HeaderText();
}

// The buffer needs room for a closing zero byte that the resulting length leaves out: a head of
// 100 bytes needs a length of at least 101 and comes back with 100. If it does not fit, nothing is
// written and the span is cleared.
int HTTPRESPONSE::WriteHead(TEXTSPAN* buffer) {
  if (!buffer) return 0;
  std::string head = Head();
  if (!buffer->text || head.size() + 1 > size_t(buffer->length)) {
    buffer->text = nullptr;
    buffer->length = 0;
    return 0;
  }
  std::memcpy(buffer->text, head.data(), head.size() + 1);
  buffer->length = int32_t(head.size());
  return 1;
}

// ---- replies made by the proxy -------------------------------------------------------

HTTPRESPONSE* BuildStatusResponse(HTTPREQUEST* request, const char* code, DATAOBJECT* object,
                                  int useFallback, int forceBody) {
  const HTTPSTATUSROW* row =
      FindStatusRow(useFallback ? HttpFallbackStatusTable() : HttpStatusTable(), code, 1);
  if (!row && useFallback && code && std::strcmp(code, "405") == 0) row = &kMethodNotAllowed;
  if (!row) return nullptr;
  HTTPRESPONSE* response = new HTTPRESPONSE(request, row->statusText, -1, 0);
  response->AddRef();
  if (!response->ParseHead()) {
    response->Release();
    return nullptr;
  }
  if (object) {
    response->body = object;
    response->bodyBorrowed = 0;
    // The status text carries no length and may stand for a status without a body, so forceBody
    // sets the mark by hand. It also keeps a reply to an "HHED" request from being marked
    // headOnly.
    if (forceBody) response->hasBody = 1;
    if (request && request->ClassTag() == MakeTag("HHED") && !forceBody) response->headOnly = 1;
  } else {
    response->noBody = 1;
  }
  response->AddVia();
  response->generated = 1;
  return response;
}

// Makes a refusal with a small built-in page, with one reference for the caller. The wording comes
// from the fallback row's string resources, else from the reason in the status table, so "404"
// gives a page saying "Not Found". A code known to neither table, or one that is no 4xx status,
// gives null. A fallback row without a message, like that of "405", gives a reply without a page.
HTTPRESPONSE* BuildErrorResponse(HTTPREQUEST* request, const char* code, const char* extra,
                                 const HTTPCFG* settings, int extraIsHtml) {
  const HTTPSTATUSROW* row = FindStatusRow(HttpFallbackStatusTable(), code, 0);
  if (!row && code && std::strcmp(code, "405") == 0) row = &kMethodNotAllowed;
  const bool fromFallback = row != nullptr;
  std::string message, title;
  if (row) {
    message = LoadText(row->messageId);
    title = LoadText(row->titleId);
  } else {
    // Any other refusal of the status table: its reason text is the page's
    // title and message.
    row = FindStatusRow(HttpStatusTable(), code, 0);
    title = message = RefusalReason(row);
    if (message.empty()) return nullptr;
  }
  if (!row) return nullptr;
  HTTPOBJECT* object = nullptr;
  if (!message.empty()) {
    // Extra text is escaped here unless the caller says it is HTML; then it goes into the page as
    // it stands and the caller must have escaped whatever needs it.
    std::string extraText = !extra ? std::string() : extraIsHtml ? std::string(extra) : HtmlEscape(extra);
    object = new HTTPOBJECT(nullptr, nullptr, nullptr, 0, 0);
    object->AddRef();
    // The page (with its "Content-Type") as every generated document is built; the
    // reply carries the page alone, without the zero byte that ends such data.
    if (!HTMLDOC::Create(object, title.c_str(), title.c_str(), message.c_str(),
                         extra ? extraText.c_str() : nullptr) ||
        !object->TruncateData(GeneratedPageLength(object))) {
      object->Release();
      return nullptr;
    }
    object->generated = 0;
    object->AddHeader("Expires", LoadText(kExpiresStringId).c_str());
    object->SetComplete(1, 0);
  }
  // Looks in the same table the row came from, so the status line matches the wording of the page.
  HTTPRESPONSE* response = BuildStatusResponse(request, code, object, fromFallback, 0);
  if (!response) {
    if (object) object->Release();
    return nullptr;
  }
  if (std::strcmp(code, "405") == 0)
    response->AddAllow(settings ? settings : request ? request->settings : nullptr);
  if (object) {
    response->hasBody = 1;
    // The page is sent with its length, so the browser knows where it ends.
    std::string pageLength = std::to_string(object->DataLength());
    response->AddHeader("Content-Length", pageLength.c_str());
    // Stored by hand because ContentLength may already have run in ParseHead, before this header
    // existed, and would not read it again.
    response->length = int32_t(object->DataLength());
    response->lengthRecorded = 1;
  }
  return response;
}
