/*
 * Reads, keeps, edits and writes the header lines of one HTTP message as a chain of named values
 * in arrival order. ParseHeaders fills the chain from the text between cursor and end; look-ups,
 * edits and omit marks then work on the chain, and HeaderText turns the entries not marked omitted
 * back into lines. AddHeader and SetHeader check name and value before storing them, while
 * NewHeader stores unchecked, so its callers answer for the text. The chain holds one reference to
 * each entry, and the look-ups hand out pointers without adding another. The private header is
 * also remembered outside the chain, and removals keep the two in step.
 */
#include "http/httpmsg.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "http/httpfresh.h"
#include "http/httpmeth.h"
#include "platform/textcase.h"

namespace {

// Stored with release and loaded with acquire, so a thread that reads the pointer also sees the
// settings written before it was stored. Nothing here frees them: they must live as long as a
// message may ask for them.
std::atomic<const HTTPCFG*> g_typeSettings{nullptr};

int IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

const HTTPCFG* HttpTypeSettings() { return g_typeSettings.load(std::memory_order_acquire); }
void SetHttpTypeSettings(const HTTPCFG* settings) { g_typeSettings.store(settings, std::memory_order_release); }

int HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and count as below 0x20; the
    // cast lets bytes from 0x80 up pass.
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return 1;
  }
  return 0;
}

std::string TrimBlanks(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && IsBlank(text[a])) ++a;
  while (b > a && IsBlank(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

int64_t ParseDecimalValue(std::string_view text) {
  // Eighteen nines still fit an int64_t, so the sum below cannot overflow. A sign or a blank fails
  // the digit test, so -1 can only mean failure.
  if (text.empty() || text.size() > 18) return -1;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::vector<std::string> SplitHeaderList(std::string_view value) {
  std::vector<std::string> items;
  size_t at = 0;
  // The last item ends at size(), which moves at to size() + 1 and ends the loop. "a, ,b" gives
  // "a" and "b"; a comma inside quotes splits too.
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    if (comma == std::string_view::npos) comma = value.size();
    std::string item = TrimBlanks(value.substr(at, comma - at));
    if (!item.empty()) items.push_back(item);
    at = comma + 1;
  }
  return items;
}

int CopyCut(char* buffer, int32_t size, std::string_view text) {
  if (!buffer || size <= 0) return 0;
  // One byte is kept for the NUL: with size 4, "abc" is copied whole and answers 1, while "abcd"
  // becomes "abc" and answers 0.
  size_t n = text.size() < size_t(size) ? text.size() : size_t(size) - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return text.size() < size_t(size) ? 1 : 0;
}

int IsHeaderName(std::string_view name) {
  if (name.empty()) return 0;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == ':') return 0;
  }
  return 1;
}

HTTPMSGBASE::HTTPMSGBASE(const char* text, int32_t textLength) : cursor(text) {
  if (!text) text = "";
  cursor = text;
  end = text + (textLength < 0 ? int32_t(std::strlen(text)) : textLength);
  created = TIMEVALUE(CurrentTime());
}

HTTPMSGBASE::HTTPMSGBASE(const HTTPMSGBASE& other, int) {
  // An empty range rather than null pointers: ParseHeaders on such a message is at the end at once
  // and answers 1.
  cursor = end = "";
  simple = other.simple;
  std::memcpy(version, other.version, sizeof(version));
  created = TIMEVALUE(CurrentTime());
}

HTTPMSGBASE::~HTTPMSGBASE() { headers.Clear(1); }

void HTTPMSGBASE::SetVersionText(const char* text, int32_t n) {
  if (!text) text = "";
  size_t count = n < 0 ? std::strlen(text) : size_t(n);
  if (count > sizeof(version) - 1) count = sizeof(version) - 1;
  std::memcpy(version, text, count);
  version[count] = 0;
}

void HTTPMSGBASE::SkipBlanks(int cr) {
  while (cursor < end && (IsBlank(*cursor) || (cr && *cursor == '\r'))) ++cursor;
}

// The reference taken here is the chain's, given back when the entry is removed; if the append
// fails it is released at once. The caller gets the pointer without a reference of its own.
DATAVALUE* HTTPMSGBASE::NewHeader(const char* name, std::string_view value) {
  DATAVALUE* entry = new DATAVALUE();
  entry->AddRef();
  entry->SetName(name);
  entry->SetValue(value);
  if (headers.Append(entry) == EndNode()) {
    entry->Release();
    return nullptr;
  }
  return entry;
}

// Each round of the loop takes one header with all its continuation lines. On failure the entries
// already appended stay in the chain, so an answer of 0 does not mean an empty chain.
int HTTPMSGBASE::ParseHeaders() {
  int lines = 0;
  // The chain's lock once for the whole block, not once per line appended.
  MSEMLOCK hold(headers.Mutex());
  for (;;) {
    // 1: a blank line (or the end of the head) completes the block.
    SkipBlanks(1);
    if (AtEnd() || *cursor == '\n') return 1;
    if (*cursor == 0) return 0;  // binary inside the head
    // Continuation lines are not counted here. The value limit bounds them instead, since each
    // fold adds at least one blank to the value.
    if (++lines > kMaxHeaderLines) return 0;
    // 2: the name, blanks kept.
    const char* nameStart = cursor;
    while (cursor < end && *cursor != ':' && *cursor != '\r' && *cursor != '\n') {
      if (*cursor == 0) return 0;
      ++cursor;
    }
    if (AtEnd()) return 0;
    std::string name(nameStart, size_t(cursor - nameStart));
    // Judged on the length received, before the name is cut below, so the mark tells of the cut
    // even though the stored name no longer shows it.
    if (name.size() >= sizeof(DATAVALUE::name)) cutHeaderName = 1;
    if (name.size() > size_t(kMaxHeaderNameRead)) name.resize(size_t(kMaxHeaderNameRead));
    // 3 and 4.
    DATAVALUE* entry = nullptr;
    // The search for a colon skips carriage returns. Without one, the bare-line branch goes back
    // to this place to check that a carriage return is followed directly by the line feed.
    const char* nameEnd = cursor;
    SkipBlanks(1);
    if (cursor < end && *cursor == ':') {
      ++cursor;
      SkipBlanks(0);
      // The value runs over continuation lines; their line ends become blanks,
      // so no value ever holds a line end.
      std::string value;
      for (;;) {
        const char* start = cursor;
        while (cursor < end && *cursor != '\n' && *cursor != 0) ++cursor;
        if (cursor < end && *cursor == 0) return 0;
        const char* lineEnd = cursor;
        // Only the one carriage return next to the line feed belongs to the line end; the loop
        // below refuses any other, so "a\r\r\n" fails.
        if (lineEnd > start && lineEnd[-1] == '\r') --lineEnd;
        for (const char* p = start; p < lineEnd; ++p) {
          if (*p == '\r') return 0;  // a lone carriage return inside a line
        }
        value.append(start, size_t(lineEnd - start));
        if (value.size() > size_t(kMaxHeaderValue)) return 0;
        // Text that ends inside a value is accepted: the value is stored and the next round finds
        // the end.
        if (AtEnd()) break;
        // cursor on the line feed: a continuation begins with a blank.
        if (cursor + 1 < end && IsBlank(cursor[1])) {
          // Noted here because the joined value no longer shows that it was folded.
          if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) foldedTransferCoding = 1;
          // One blank for each byte of the line end, and the continuation keeps its own leading
          // blank: "a", CR LF, " b" becomes "a", three blanks, "b".
          value.append(size_t(cursor - lineEnd) + 1, ' ');
          ++cursor;
          continue;
        }
        ++cursor;
        break;
      }
      // A value that begins on a continuation line begins at its first non-blank.
      size_t first = value.find_first_not_of(" \t");
      value.erase(0, first == std::string::npos ? value.size() : first);
      // A line that begins with a colon is read to its end, folds included, but leaves no entry.
      if (!name.empty()) {
        entry = NewHeader(name.c_str(), value);
        if (!entry) return 0;
      }
      continue;
    }
    // 5: no colon, a bare line: the name holds it whole.
    cursor = nameEnd;
    if (name.empty()) return 0;
    entry = NewHeader(name.c_str(), std::string_view());
    if (!entry) return 0;
    entry->SetFlags(kHeaderBare);
    if (cursor < end && *cursor == '\r') {
      ++cursor;
      if (cursor < end && *cursor != '\n') return 0;
    }
    if (cursor < end && *cursor == '\n') ++cursor;
  }
}

std::string HTTPMSGBASE::HeaderText() {
  std::string text;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
    if (entry->Flags() & kHeaderOmitted) continue;
    text += entry->name;
    if (!(entry->Flags() & kHeaderBare)) {
      text += ": ";
      // The value's bytes straight into the text, without a copy of their own.
      const size_t at = text.size();
      text.resize(at + entry->Length());
      // Cut to the count really read, so a short read leaves no filler bytes in the header block.
      text.resize(at + entry->ReadBytes(0, text.data() + at, entry->Length()));
    }
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

int HTTPMSGBASE::WriteHeaders(char* buffer, int32_t size) {
  if (!buffer || size <= 0) return 0;
  std::string text = HeaderText();
  return CopyCut(buffer, size, text) && text.size() + 2 <= size_t(size) ? 1 : 0;
}

// The entry comes back without a reference added, so it is good only while it stays in the chain.
// Omitted entries are found too, which callers rely on to avoid adding a suppressed header again.
DATAVALUE* HTTPMSGBASE::FindHeader(const char* name, int n) {
  if (!name) return nullptr;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
    if (SameIgnoringCase(entry->name, name, n > 0 ? size_t(n) : SIZE_MAX)) {
      walk.End();
      return entry;
    }
  }
  return nullptr;
}

DATAVALUE* HTTPMSGBASE::FindHeaderAt(const char* name, CITERATOR<DATAVALUE>& walk) {
  return FindValueByName(&headers, name, walk);
}

int HTTPMSGBASE::GetHeader(TEXTSPAN* out, const char* name) {
  DATAVALUE* entry = FindHeader(name);
  if (!entry) return 0;
  // With no buffer the call still answers 1, so it can serve as a plain test for the header.
  if (out && out->text && out->length > 0) entry->GetValue(*out, 1);
  return 1;
}

std::string HTTPMSGBASE::HeaderValue(const char* name, uint32_t maximum) {
  DATAVALUE* entry = FindHeader(name);
  return entry ? entry->Text(maximum) : std::string();
}

int HTTPMSGBASE::HasHeader(const char* name, const char* value) {
  DATAVALUE* entry = FindHeader(name);
  if (!entry) return 0;
  if (!value) return 1;
  // The whole value must match: "close, x" does not equal "close", and a value asked for with more
  // than 127 characters cannot match.
  return strcasecmp(entry->Text(127).c_str(), value) == 0 ? 1 : 0;
}

DATAVALUE* HTTPMSGBASE::AddHeader(const char* name, const char* value) {
  if (!name || !IsHeaderName(name)) return nullptr;
  std::string_view text = value ? std::string_view(value) : std::string_view();
  if (HasControlCharacter(text)) return nullptr;
  return NewHeader(name, text);
}

DATAVALUE* HTTPMSGBASE::SetHeader(const char* name, const char* value, int atFront) {
  if (!name || !IsHeaderName(name)) return nullptr;
  std::string_view text = value ? std::string_view(value) : std::string_view();
  if (HasControlCharacter(text)) return nullptr;
  DATAVALUE* entry = FindHeader(name);
  if (entry) {
    entry->SetValue(text);
    // With the old marks left on, the new value would not be written: an omitted entry is skipped
    // and a bare one gives its name alone. Later entries of the same name are not touched.
    entry->ClearFlags(kHeaderOmitted | kHeaderBare);
    return entry;
  }
  if (!atFront) return NewHeader(name, text);
  entry = new DATAVALUE();
  entry->AddRef();
  entry->SetName(name);
  entry->SetValue(text);
  if (headers.InsertBefore(entry, headers.First()) == EndNode()) {
    entry->Release();
    return nullptr;
  }
  return entry;
}

int HTTPMSGBASE::OmitHeader(const char* name) {
  if (!name) return 0;
  int count = 0;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
    if (SameIgnoringCase(entry->name, name)) {
      entry->SetFlags(kHeaderOmitted);
      ++count;
    }
  }
  return count;
}

// Works in two passes: the first marks the fixed hop-by-hop names and collects what the
// "Connection" lines list, the second omits the listed names. "Connection: close, X-Foo" thus
// omits the X-Foo lines, while a listed "Content-Length" stays. The exceptions guard only the
// second pass.
void HTTPMSGBASE::OmitHopByHop() {
  // A name listed in "Connection" never drops these.
  static const char* const kNeverDropped[] = {"Content-Length", "Transfer-Encoding", "Host"};
  std::vector<std::string> listed;
  {
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
      if (IsHopByHopHeader(entry->name)) entry->SetFlags(kHeaderOmitted);
      if (SameIgnoringCase(entry->name, "Connection"))
        for (std::string& name : SplitHeaderList(entry->Value())) listed.push_back(std::move(name));
    }
  }
  for (const std::string& name : listed) {
    int kept = 0;
    for (const char* never : kNeverDropped) kept |= SameIgnoringCase(name.c_str(), never);
    if (!kept) OmitHeader(name.c_str());
  }
}

int HTTPMSGBASE::RemoveHeader(const char* name) {
  if (!name) return 0;
  int count = 0;
  // Each round starts a new walk and removes the first match, so no walk goes on from a removed
  // entry. The guard ends the loop after 2001 rounds at the latest.
  for (int guard = 0; guard <= kMaxHeaderLines * 2; ++guard) {
    CITERATOR<DATAVALUE> walk;
    DATAVALUE* entry = FindHeaderAt(name, walk);
    if (!entry) break;
    walk.RemoveCurrent();
    walk.End();
    // Forgotten before the release, or PrivateHeader could hand out an entry that is gone.
    // privateLooked stays set, so the answer is then null.
    if (entry == privateHeader) privateHeader = nullptr;
    entry->Release();
    ++count;
  }
  return count;
}

int HTTPMSGBASE::RemoveEntry(DATAVALUE* entry) {
  if (!entry) return 0;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* each = walk.First(&headers); each; each = walk.Next()) {
    // Compared by address alone, so an entry that is not in this chain is not touched and the
    // answer is 0.
    if (each != entry) continue;
    walk.RemoveCurrent();
    walk.End();
    if (entry == privateHeader) privateHeader = nullptr;
    entry->Release();
    return 1;
  }
  return 0;
}

void HTTPMSGBASE::AddDefaultHeaders(const KEYWORDREC* list) {
  if (!list) return;
  for (const KEYWORDREC* row = list; row->live; ++row) {
    const char* name = reinterpret_cast<const char*>(row->user1);
    // An omitted header also counts as present, so a default does not bring back one that was
    // suppressed.
    if (!name || FindHeader(name)) continue;
    AddHeader(name, row->name);
  }
}

int32_t HTTPMSGBASE::CopyHeaders(HTTPMSGBASE* target) {
  // Copying a message to itself would append to the chain being walked.
  if (!target || target == this) return 0;
  int32_t count = 0;
  CITERATOR<DATAVALUE> walk;
  DATAVALUE* entry = walk.First(&headers);
  // The target's lock once for all of them (after this chain's, as each append took it).
  MSEMLOCK hold(target->headers.Mutex());
  for (; entry; entry = walk.Next()) {
    if (target->NewHeader(entry->name, entry->Value())) ++count;
  }
  return count;
}

int32_t HTTPMSGBASE::CopyHeadersToObject(TCPOBJECT* object) {
  if (!object) return 0;
  int32_t count = 0;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* entry = walk.First(&headers); entry; entry = walk.Next()) {
    if (entry->Flags() & kHeaderOmitted) continue;
    std::string value = entry->Value();
    int bare = (entry->Flags() & kHeaderBare) != 0;
    if (object->AddHeader(entry->name, bare ? nullptr : value.c_str())) ++count;
  }
  return count;
}

void HTTPMSGBASE::AddVia() {
  if (viaAdded) return;
  const HTTPCFG* settings = HttpTypeSettings();
  if (!settings || !settings->useGatewayIdentification || !settings->gatewayIdentification[0])
    return;
  std::string value;
  DATAVALUE* via = FindHeader("Via");
  if (via) {
    value = via->Text(255);
    if (!value.empty()) value += ", ";
  }
  value += "1.0 ";
  value += settings->gatewayIdentification;
  if (value.size() > 255) value.resize(255);
  // NewHeader makes no check, so the joined text is checked here. viaAdded is set only after the
  // value is stored, so a call that stops earlier can be repeated.
  if (HasControlCharacter(value)) return;
  if (via) {
    via->SetValue(value);
  } else if (!NewHeader("Via", value)) {
    return;
  }
  viaAdded = 1;
}

void HTTPMSGBASE::AddAllow(const HTTPCFG* settings) {
  if (FindHeader("Allow")) return;
  // Without settings, HTTP 1.1 support is assumed and both names are listed.
  int http11 = settings ? settings->supportHttp11 : 1;
  std::string value;
  for (const KEYWORDREC* row = HttpMethodTable(); row->live; ++row) {
    if (!http11 && (std::strcmp(row->name, "OPTIONS") == 0 || std::strcmp(row->name, "TRACE") == 0))
      continue;
    if (!value.empty()) value += ", ";
    value += row->name;
  }
  NewHeader("Allow", value);
}

DATAVALUE* HTTPMSGBASE::PrivateHeader() {
  // privateLooked tells "not looked yet" from "looked and found none", so an absence is remembered
  // too. A private header appended by AddHeader after the first look is not noticed;
  // SetPrivateHeader keeps the remembered entry right.
  if (!privateLooked) {
    privateHeader = FindHeader(kPrivateHeader);
    privateLooked = 1;
  }
  return privateHeader;
}

void HTTPMSGBASE::DropPrivateHeader() {
  RemoveHeader(kPrivateHeader);
  privateHeader = nullptr;
  privateLooked = 1;
}

DATAVALUE* HTTPMSGBASE::SetPrivateHeader(const char* value) {
  DATAVALUE* entry = SetHeader(kPrivateHeader, value);
  // A refused value leaves the remembered entry as it was.
  if (entry) {
    privateHeader = entry;
    privateLooked = 1;
  }
  return entry;
}

int HTTPMSGBASE::IsHttp11Version(const char* text) {
  if (!text) return 0;
  if (std::strncmp(text, "HTTP/", 5) != 0 && std::strncmp(text, "RTSP/", 5) != 0) return 0;
  char major = text[5];
  if (major >= '2' && major <= '9') return 1;
  // Each test guards the next, so a short text such as "HTTP/1" stops at its NUL. "HTTP/1.1" and
  // "RTSP/2.0" answer 1, "HTTP/1.0" answers 0; the prefix must be in capitals.
  return major == '1' && text[6] == '.' && text[7] > '0' ? 1 : 0;
}

int HTTPMSGBASE::IsHttp11() const { return IsHttp11Version(version); }

int32_t HTTPMSGBASE::StatusNumber() {
  // Converted once and kept: "404" gives 4 * 100 + 0 * 10 + 4. Code that changes statusCode later
  // must also set statusNumber to 0, or the old number is answered.
  if (statusNumber == 0) {
    if (statusCode[0] >= '0' && statusCode[0] <= '9' && statusCode[1] >= '0' &&
        statusCode[1] <= '9' && statusCode[2] >= '0' && statusCode[2] <= '9')
      statusNumber = (statusCode[0] - '0') * 100 + (statusCode[1] - '0') * 10 + (statusCode[2] - '0');
  }
  return statusNumber;
}
