/*
 * Turns the text of an HTTP request into a parsed object of the class that fits its method.
 * MakeHttpRequest isolates the first word, looks up its tag in the method table, constructs the
 * class for that tag on the text behind the word and then runs Parse. The constructors pass their
 * method's settings to the base class and store its name; CONNECT adds its own reading of the
 * target and its own request line, and methods that may carry a body share one Parse. The same
 * table also leads back from a tag to a name.
 */
#include "http/httpmeth.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Both lookups read the found row without a null check, so they count on a failed search giving a
// row that is not live, as the empty last row is.
constexpr KEYWORDREC kMethods[] = {
    {"CONNECT", 0, 1, int32_t(MakeTag("HCON")), 0, 0}, {"GET", 0, 1, int32_t(MakeTag("HGET")), 0, 0},
    {"HEAD", 0, 1, int32_t(MakeTag("HHED")), 0, 0},    {"POST", 0, 1, int32_t(MakeTag("HPST")), 0, 0},
    {"PUT", 0, 1, int32_t(MakeTag("HPUT")), 0, 0},     {"DELETE", 0, 1, int32_t(MakeTag("HDEL")), 0, 0},
    {"OPTIONS", 0, 1, int32_t(MakeTag("HOPT")), 0, 0}, {"TRACE", 0, 1, int32_t(MakeTag("HTRC")), 0, 0},
    {"*", 0, 1, int32_t(MakeTag("HCMD")), 0, 0},       {"", 0, 0, 0, 0, 0},
};

// Line ends are not blanks here, so scans that must stop at them test for them separately.
int IsBlank(char c) { return c == ' ' || c == '\t'; }

void SetMethod(HTTPREQUEST* request, const char* name) {
  // The last byte of the field is not written, so it must already be zero for a name that fills
  // the rest to be terminated.
  std::strncpy(request->method, name, sizeof(request->method) - 1);
}

}  // namespace

const KEYWORDREC* HttpMethodTable() { return kMethods; }

const char* HttpMethodName(uint32_t tag) {
  const KEYWORDREC* row = FindKeywordByCode(kMethods, int32_t(tag));
  return row->live ? row->name : nullptr;
}

// Null and words outside the table get the general command tag, so the caller always has a class
// to construct.
uint32_t HttpMethodTag(const char* word) {
  const KEYWORDREC* row = FindKeyword(kMethods, word ? word : "", 0, 0);
  return row->live ? uint32_t(row->value) : MakeTag("HCMD");
}

// ---- method classes ------------------------------------------------------------------

HTTPCONNECTREQUEST::HTTPCONNECTREQUEST(HTTPDEFINITION* d, const HTTPCFG* s, const char* text,
                                       const char* end)
    : HTTPREQUEST(d, s, text, end, 0, 1, 0) {
  SetMethod(this, "CONNECT");
}

// Reads "host:port" and the version behind it: "example.com:443 HTTP/1.1" gives the host
// "example.com" and the port 443. Unlike a URL, the target has no default port, so a missing colon
// fails.
int HTTPCONNECTREQUEST::ParseTarget() {
  SkipBlanks(1);
  const char* start = cursor;
  while (cursor < end && !IsBlank(*cursor) && *cursor != ':' && *cursor != '\r' && *cursor != '\n')
    ++cursor;
  if (cursor == start) return 0;
  // A bracketed address literal is no host this gateway can reach.
  if (*start == '[') return 0;
  host.assign(start, size_t(cursor - start));
  absolute = 1;
  SkipBlanks(0);
  if (cursor >= end || *cursor != ':') {
    cursor = start;
    return 0;
  }
  ++cursor;
  const char* digits = cursor;
  while (cursor < end && !IsBlank(*cursor) && *cursor != ';' && *cursor != '/' && *cursor != '?' &&
         *cursor != ':' && *cursor != '@' && *cursor != '&' && *cursor != '=' && *cursor != '\r' &&
         *cursor != '\n')
    ++cursor;
  // Five digits at most keep the sum below 100000, so it cannot overflow; "70000" passes here and
  // is refused by the range check after the loop.
  if (cursor == digits || cursor - digits > 5) return 0;
  int32_t value = 0;
  for (const char* d = digits; d < cursor; ++d) {
    if (!std::isdigit(static_cast<unsigned char>(*d))) return 0;
    value = value * 10 + (*d - '0');
  }
  if (value > 65535) return 0;
  port = value;
  // The simple form without a version is refused too, as a tunnel request has to name one.
  if (!ParseVersion() || simple) return 0;
  SkipBlanks(0);
  // Takes at most one line end, with either character optional, and leaves the cursor at the start
  // of what follows.
  if (cursor < end && *cursor == '\r') ++cursor;
  if (cursor < end && *cursor == '\n') ++cursor;
  return 1;
}

int HTTPCONNECTREQUEST::FormatRequestLine(char* buffer, int32_t size, int) {
  if (!buffer || size <= 0) return 0;
  const char* name = HttpMethodName(ClassTag());
  // A tag without a name leaves an empty string in the buffer and returns 0.
  if (!name) return buffer[0] = 0, 0;
  std::string line = std::string(name) + " " + host + ":" + std::to_string(port) + " " + version;
  return CopyCut(buffer, size, line + "\r\n");
}

HTTPGETREQUEST::HTTPGETREQUEST(HTTPDEFINITION* d, const HTTPCFG* s, const char* text,
                               const char* end)
    : HTTPREQUEST(d, s, text, end, 1, 1, 0) {
  SetMethod(this, "GET");
}

char* HTTPGETREQUEST::GetCommandWord(TEXTSPAN* buffer, int outbound) {
  const char* word = "GET";
  // Only the outbound side sees the part words of a split download. The second test overrides the
  // first, so a request carrying both marks is "Part2".
  if (outbound && firstPart) word = "Part1";
  if (outbound && secondPartMark) word = "Part2";
  if (!buffer || !buffer->text || buffer->length <= 0) return nullptr;
  std::strncpy(buffer->text, word, size_t(buffer->length) - 1);
  // strncpy adds no terminator when the word fills the space, so it is set here; a buffer of 3
  // receives "GE".
  buffer->text[buffer->length - 1] = 0;
  return buffer->text;
}

HTTPHEADREQUEST::HTTPHEADREQUEST(HTTPDEFINITION* d, const HTTPCFG* s, const char* text,
                                 const char* end)
    : HTTPREQUEST(d, s, text, end, 0, 1, 0) {
  SetMethod(this, "HEAD");
}

int HTTPBODYREQUEST::Parse() {
  int ok = CommonParse();
  // A chunked body announces no length, so it needs its own test. MakeHttpRequest reads hasBody
  // after this call to decide whether the request is already evaluated.
  if (ok && (BodyLength() != 0 || chunkedBody)) hasBody = 1;
  return ok;
}

int32_t HTTPBODYREQUEST::BodyLength() {
  // A negative length counts as no body.
  int32_t n = ContentLength();
  return n > 0 ? n : 0;
}

HTTPPOSTREQUEST::HTTPPOSTREQUEST(HTTPDEFINITION* d, const HTTPCFG* s, const char* text,
                                 const char* end)
    : HTTPBODYREQUEST(d, s, text, end, 1, 1, 0) {
  SetMethod(this, "POST");
}

HTTPPUTREQUEST::HTTPPUTREQUEST(HTTPDEFINITION* d, const HTTPCFG* s, const char* text,
                               const char* end)
    : HTTPBODYREQUEST(d, s, text, end, 1, 0, 0) {
  SetMethod(this, "PUT");
}

HTTPDELETEREQUEST::HTTPDELETEREQUEST(HTTPDEFINITION* d, const HTTPCFG* s, const char* text,
                                     const char* end)
    : HTTPBODYREQUEST(d, s, text, end, 0, 1, 0) {
  SetMethod(this, "DELETE");
}

HTTPOPTIONSREQUEST::HTTPOPTIONSREQUEST(HTTPDEFINITION* d, const HTTPCFG* s, const char* text,
                                       const char* end)
    : HTTPREQUEST(d, s, text, end, 1, 0, 1) {
  SetMethod(this, "OPTIONS");
}

HTTPTRACEREQUEST::HTTPTRACEREQUEST(HTTPDEFINITION* d, const HTTPCFG* s, const char* text,
                                   const char* end)
    : HTTPREQUEST(d, s, text, end, 1, 0, 0) {
  SetMethod(this, "TRACE");
}

// Other methods keep their path as sent: "*" stands for "/" only in OPTIONS.
HTTPCOMMANDREQUEST::HTTPCOMMANDREQUEST(HTTPDEFINITION* d, const HTTPCFG* s, const char* word,
                                       const char* text, const char* end)
    : HTTPBODYREQUEST(d, s, text, end, 1, 0, 0) {
  SetMethod(this, word ? word : "");
}


// ---- making a request ----------------------------------------------------------------

HTTPREQUEST* MakeHttpRequest(HTTPDEFINITION* definition, const HTTPCFG* settings,
                             const char* text, int32_t length, int submittedText, char code[4]) {
  // Static because the request is given a pointer to the settings and can outlive this call.
  static const HTTPCFG defaults{};
  if (!settings) settings = &defaults;
  // Preset so that the early returns below report it without setting it again. The code is three
  // digits and a terminator, which fills the caller's four bytes.
  std::strcpy(code, "457");
  if (!text) return nullptr;
  // A negative length means that the text ends at its zero byte.
  const char* end = text + (length < 0 ? int32_t(std::strlen(text)) : length);
  const char* p = text;
  while (p < end && (IsBlank(*p) || *p == '\r' || *p == '\n')) ++p;
  const char* wordStart = p;
  while (p < end && !IsBlank(*p) && *p != '\r' && *p != '\n') {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x21 || c > 0x7e) return nullptr;  // a method is a word of visible text
    ++p;
  }
  size_t n = size_t(p - wordStart);
  if (n == 0 || n > 63) return nullptr;
  std::string word(wordStart, n);
  // Upper case before the lookup, so "get" finds the GET row and an unknown method is stored in
  // upper case as well.
  for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
  uint32_t tag = HttpMethodTag(word.c_str());
  // Without HTTP/1.1 support these two methods are refused by their own code before any object
  // exists.
  if (!settings->supportHttp11 && (tag == MakeTag("HTRC") || tag == MakeTag("HOPT"))) {
    std::strcpy(code, "405");
    return nullptr;
  }
  HTTPREQUEST* request = nullptr;
  // Every class receives the text from just behind the method word. Only the general command also
  // gets the word, since its tag does not tell which method was sent.
  switch (tag) {
    case MakeTag("HCON"): request = new HTTPCONNECTREQUEST(definition, settings, p, end); break;
    case MakeTag("HGET"): request = new HTTPGETREQUEST(definition, settings, p, end); break;
    case MakeTag("HHED"): request = new HTTPHEADREQUEST(definition, settings, p, end); break;
    case MakeTag("HPST"): request = new HTTPPOSTREQUEST(definition, settings, p, end); break;
    case MakeTag("HPUT"): request = new HTTPPUTREQUEST(definition, settings, p, end); break;
    case MakeTag("HDEL"): request = new HTTPDELETEREQUEST(definition, settings, p, end); break;
    case MakeTag("HOPT"): request = new HTTPOPTIONSREQUEST(definition, settings, p, end); break;
    case MakeTag("HTRC"): request = new HTTPTRACEREQUEST(definition, settings, p, end); break;
    default:
      request = new HTTPCOMMANDREQUEST(definition, settings, word.c_str(), p, end);
      break;
  }
  // The caller receives the object with this reference and has to release it.
  request->AddRef();
  request->fromSubmittedText = submittedText ? 1 : 0;
  request->parsed = request->Parse();
  if (request->parsed && !submittedText) {
    // A browser's request line names a target; one without a version is the
    // old simple form, which only GET has.
    const char* target = p;
    while (target < end && IsBlank(*target)) ++target;
    // "GET" followed directly by the line end fails for want of a target, and "HEAD /x" without a
    // version fails because the simple form is left to GET. Submitted text is exempt from both
    // rules.
    if (target == end || *target == '\r' || *target == '\n' || (request->simple && tag != MakeTag("HGET")))
      request->parsed = 0;
  }
  // With no body to wait for, the request counts as evaluated at once. This must follow Parse,
  // which sets hasBody.
  if (!request->hasBody) request->evaluated = 1;
  // An empty code means that an object was made, not that it parsed: after a failed Parse the
  // caller still gets the request, with parsed at 0.
  code[0] = 0;
  return request;
}
