#include "http/htmlpars.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "gateways/tcpsecur.h"
#include "http/httpcfg.h"
#include "http/httpflow.h"
#include "http/httpmsg.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "platform/objstrea.h"
#include "platform/strutil.h"
#include "platform/trace.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/localreq.h"

namespace {

// The tags the scan looks at. Kind 0x08 marks a tag that ends the head.
constexpr uint8_t kEndsHead = 0x08;
enum LISTKIND { LIST_NONE, LIST_EMBEDDED, LIST_LINK, LIST_META };
struct TAGROW {
  const char* name;
  const char* attribute;
  LISTKIND list;
  uint8_t kind;
};
constexpr TAGROW kTags[] = {
    {"IMG", "SRC", LIST_EMBEDDED, kParseEmbedded},
    {"BODY", "BACKGROUND", LIST_EMBEDDED, kParseEmbedded},
    {"FRAME", "SRC", LIST_LINK, kParseEmbedded},
    {"INPUT", "SRC", LIST_LINK, kParseEmbedded},
    {"A", "HREF", LIST_LINK, kParseLinks},
    {"AREA", "HREF", LIST_LINK, kParseLinks},
    {"BASE", "HREF", LIST_NONE, kParseEmbedded},
    {"META", nullptr, LIST_META, kParseMeta},
    {"/HEAD", nullptr, LIST_NONE, kEndsHead},
};

const TAGROW* FindTag(std::string_view name) {
  for (const TAGROW& row : kTags)
    if (name.size() == std::strlen(row.name) && strncasecmp(name.data(), row.name, name.size()) == 0)
      return &row;
  return nullptr;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsSeparator(char c) { return c == ' ' || c == '=' || c == '\t' || c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of "http://" or "ftp://" at the start, 0 for neither.
size_t AbsoluteSchemeLength(std::string_view value) {
  if (StartsNoCase(value, "http://")) return 7;
  if (StartsNoCase(value, "ftp://")) return 6;
  return 0;
}

// A value that names a scheme of its own ("https:", "javascript:", "news:"...)
// before any "/", "?" or "#": no link the proxy can retrieve.
bool HasOtherScheme(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ':') return i > 0;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

// The host and port part of an absolute URL (after the scheme and any blanks,
// up to the next "/").
std::string_view UrlAuthority(std::string_view url) {
  size_t at = AbsoluteSchemeLength(url);
  while (at < url.size() && url[at] == ' ') ++at;
  size_t end = url.find('/', at);
  if (end == std::string_view::npos) end = url.size();
  return url.substr(at, end - at);
}

// Scheme and authority of an absolute URL: what two URLs of one site share.
std::string_view UrlSite(std::string_view url) {
  std::string_view authority = UrlAuthority(url);
  return url.substr(0, size_t(authority.data() - url.data()) + authority.size());
}

// What decides whether two URLs are of one site: scheme and authority in
// lower case, the scheme's own port ("http://h:80", "ftp://h:21") written as none.
std::string SiteKey(std::string_view url) {
  std::string key(UrlSite(url));
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view defaultPort = StartsNoCase(key, "ftp://") ? ":21" : ":80";
  if (key.size() > defaultPort.size() && key.compare(key.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
    key.resize(key.size() - defaultPort.size());
  return key;
}

// A tab counts too: a URL is one word.
bool HasAnyControlCharacter(std::string_view text) {
  return HasControlCharacter(text) || text.find('\t') != std::string_view::npos;
}

// One attribute value: the next word, or a quoted text without its quotes, its
// fragment, its tabs and line ends and its trailing blanks, entities decoded.
std::string TakeValue(const char*& p, const char* end) {
  std::string value;
  if (p < end && (*p == '"' || *p == '\'')) {
    const char quote = *p++;
    const char* close = static_cast<const char*>(std::memchr(p, quote, size_t(end - p)));
    const char* stop = close ? close : end;
    for (const char* q = p; q < stop; ++q)
      if (*q != '\t' && *q != '\r' && *q != '\n') value += *q;
    p = close ? close + 1 : end;
    const size_t hash = value.find('#');
    if (hash != std::string::npos) value.resize(hash);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    size_t lead = 0;
    while (lead < value.size() && value[lead] == ' ') ++lead;
    value.erase(0, lead);
  } else {
    const char* start = p;
    while (p < end && !IsBlank(*p) && *p != '#' && *p != '>') ++p;
    value.assign(start, size_t(p - start));
    // A fragment is left out; the rest of the word is no other attribute.
    while (p < end && !IsBlank(*p)) ++p;
  }
  value.resize(DecodeHtmlEntities(value.data(), 1));
  return value;
}

// The value of the named attribute in the tag's attribute text; false when the
// tag has no such attribute.
bool FindAttribute(const char* p, const char* end, const char* wanted, std::string* value) {
  for (int guard = 0; p < end && guard < 100000; ++guard) {
    while (p < end && IsSeparator(*p)) ++p;
    if (p >= end) break;
    const char* nameStart = p;
    while (p < end && !IsSeparator(*p)) ++p;
    const std::string_view name(nameStart, size_t(p - nameStart));
    while (p < end && IsBlank(*p)) ++p;
    const bool hasValue = p < end && *p == '=';
    if (hasValue) {
      ++p;
      while (p < end && IsBlank(*p)) ++p;
    }
    if (EqualNoCase(name, wanted)) {
      *value = hasValue ? TakeValue(p, end) : std::string();
      return true;
    }
    if (hasValue) TakeValue(p, end);
  }
  return false;
}

// Drops the directory the text ends in: "http://h/a/b/" becomes "http://h/a/".
// False when only the site's root is left.
bool DropLastDirectory(std::string* base, size_t siteLength) {
  if (base->size() <= siteLength + 1) return false;
  size_t slash = base->rfind('/', base->size() - 2);
  if (slash == std::string::npos || slash < siteLength) return false;
  base->resize(slash + 1);
  return true;
}

// Appends the credential line when it fits the entry.
void AppendCredential(std::string* entry, const char* name, const std::string& value) {
  if (value.empty()) return;
  std::string line = std::string("\r\n") + name + ": " + value;
  if (line.size() > kMaxCredentialLine || entry->size() + line.size() > kMaxLinkUrl) return;
  *entry += line;
}

DATAVALUE* NewValue(const char* name) { return new DATAVALUE(name); }

}  // namespace

size_t DecodeHtmlEntities(char* text, int compact) {
  if (!text) return 0;
  static const struct {
    const char* name;
    char value;
  } kEntities[] = {{"quot", '"'}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}};
  char* out = text;
  char* in = text;
  while (*in) {
    if (*in == '&') {
      char decoded = 0;
      size_t used = 0;
      if (in[1] == '#') {
        int code = 0;
        size_t digits = 0;
        while (digits < 4 && std::isdigit(static_cast<unsigned char>(in[2 + digits]))) {
          code = code * 10 + (in[2 + digits] - '0');
          ++digits;
        }
        // A zero byte cannot stand in a text; "&#0;" stays as it is.
        if (digits > 0 && in[2 + digits] == ';' && code >= 1 && code <= 255) {
          decoded = char(code);
          used = 3 + digits;
        }
      } else {
        for (const auto& entity : kEntities) {
          const size_t n = std::strlen(entity.name);
          if (std::strncmp(in + 1, entity.name, n) == 0 && in[1 + n] == ';') {
            decoded = entity.value;
            used = n + 2;
            break;
          }
        }
      }
      if (used) {
        *out++ = decoded;
        if (!compact)
          for (size_t i = 1; i < used; ++i) *out++ = ' ';
        in += used;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = '\0';
  return size_t(out - text);
}

bool CleanLinkValue(std::string* value) {
  if (HasAnyControlCharacter(*value)) return false;
  std::string clean;
  for (char c : *value) {
    if (c == ' ') clean += "%20";
    else clean += c;
  }
  *value = std::move(clean);
  return true;
}

HTMLDOCORIGIN OriginOfRequest(HTTPREQUEST* request) {
  HTMLDOCORIGIN origin;
  if (!request) return origin;
  origin.ftp = request->ftp;
  origin.host = request->Host();
  origin.port = request->port;
  origin.path = request->Path();
  if (origin.path.empty() || origin.path[0] != '/') origin.path.insert(0, "/");
  if (DATAVALUE* value = request->Authorization()) origin.authorization = value->Value();
  if (DATAVALUE* value = request->Cookie()) origin.cookie = value->Value();
  return origin;
}

// ---- the document ---------------------------------------------------------------------

// Where a scan stands: the base its relative links resolve against, and,
// for a scan fed piece by piece, the tag a piece cut.
struct HTMLDOCPARSED::SCANSTATE {
  HTMLDOCORIGIN origin;
  int hasOrigin = 0;
  int kinds = 0;
  std::string base;
  size_t siteLength = 0;
  std::string documentSite;
  std::string documentDirectory;
  size_t directoryPathLength = 0;
  int ftpDocument = 0;
  std::string carry;  // from a "<" whose ">" has not come yet
  std::string scratch;  // a tag read with its zero bytes as blanks
  int skipping = 0;   // a tag too long to hold: passed over up to its ">"
  int stopped = 0;
  int added = 0;

  SCANSTATE(const HTMLDOCORIGIN* from, int kindsArg) : kinds(kindsArg) {
    // The base: scheme, host (and port), then the document's directory.
    if (from) {
      origin = *from;
      hasOrigin = 1;
    }
    if (from && !from->host.empty()) {
      base = from->ftp ? "ftp://" : "http://";
      base += from->host;
      if (from->port) base += ":" + std::to_string(from->port);
      siteLength = base.size();
      documentSite = base;
      base += from->path.empty() ? std::string("/") : from->path;
      if (base.back() != '/') base.resize(base.rfind('/') + 1);
    }
    documentDirectory = base;
    directoryPathLength = base.size() - siteLength;
    ftpDocument = from && from->ftp;
  }
};

HTMLDOCPARSED::HTMLDOCPARSED(HTTPOBJECT* objectArg) : HTMLDOC(objectArg) {}

HTMLDOCPARSED::~HTMLDOCPARSED() {
  delete feed;
  Clear();
}

int HTMLDOCPARSED::Clear() {
  httpEquivList.Clear(1);
  embeddedList.Clear(1);
  linkList.Clear(1);
  metaNameList.Clear(1);
  doneKinds = 0;
  return 1;
}

int HTMLDOCPARSED::AddEntry(CHAIN<DATAVALUE>* list, const char* name, std::string_view value) {
  DATAVALUE* entry = NewValue(name);
  entry->AddRef();
  entry->SetValue(value);
  list->Append(entry);
  return 1;
}

uint32_t HTMLDOCPARSED::BodySize(int forHeader) {
  if (forHeader) return 0;
  uint32_t size = 4 * 4 + 1;
  for (CHAIN<DATAVALUE>* list : {&embeddedList, &linkList, &httpEquivList, &metaNameList}) {
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* value = walk.First(list); value; value = walk.Next())
      size += value->BodySize(0) + 16;
  }
  return size;
}

int HTMLDOCPARSED::WriteBody(STREAMBUF* buffer) {
  CHAIN<DATAVALUE>* lists[] = {&embeddedList, &linkList, &httpEquivList, &metaNameList};
  int ok = 1;
  for (CHAIN<DATAVALUE>* list : lists) ok &= buffer->WriteWord(uint32_t(list->Count()));
  ok &= buffer->Write(&doneKinds, 1) == 1;
  for (CHAIN<DATAVALUE>* list : lists) {
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* value = walk.First(list); value; value = walk.Next())
      if (!buffer->WriteObject(value)) ok = 0;
  }
  if (!ok) ErrorWord() = 1;
  return ErrorWord() ? 0 : 1;
}

int HTMLDOCPARSED::ReadBody(STREAMBUF* buffer) {
  Clear();
  CHAIN<DATAVALUE>* lists[] = {&embeddedList, &linkList, &httpEquivList, &metaNameList};
  uint32_t counts[4] = {};
  for (uint32_t& count : counts)
    if (!buffer->ReadWord(&count)) ErrorWord() = 1;
  if (!ErrorWord() && buffer->Read(&doneKinds, 1) != 1) ErrorWord() = 1;
  for (int i = 0; i < 4 && !ErrorWord(); ++i) {
    // Every value takes at least its header's bytes: a count beyond what is
    // left cannot be real, and reading stops at the first value that fails.
    for (uint32_t n = 0; n < counts[i] && !ErrorWord(); ++n) {
      DATAVALUE* value = NewValue("");
      value->AddRef();
      if (!buffer->ReadObject(value) || value->m_errorCode) {
        value->Release();
        ErrorWord() = 1;
        break;
      }
      lists[i]->Append(value);
    }
  }
  if (ErrorWord()) doneKinds = 0;
  return ErrorWord() ? 0 : 1;
}

DATAVALUE* HTMLDOCPARSED::FindValue(HTMLDOCPARSED* document, const char* name, CHAIN<DATAVALUE>* list) {
  if (!document || !name || !list) return nullptr;
  return FindNamedValue(list, name, nullptr, 1);
}

int HTMLDOCPARSED::GetValue(HTMLDOCPARSED* document, std::string* out, const char* name,
                            CHAIN<DATAVALUE>* list) {
  DATAVALUE* value = FindValue(document, name, list);
  if (!value) return 0;
  if (out) *out = value->Value();
  return 1;
}

int HTMLDOCPARSED::GetHttpEquiv(HTMLDOCPARSED* document, std::string* out, const char* name) {
  if (!document || !GetValue(document, out, name, &document->httpEquivList)) return 0;
  if (out) out->resize(DecodeHtmlEntities(out->data(), 1));
  return 1;
}

int HTMLDOCPARSED::GetMetaName(HTMLDOCPARSED* document, std::string* out, const char* name) {
  if (!document || !GetValue(document, out, name, &document->metaNameList)) return 0;
  if (out) out->resize(DecodeHtmlEntities(out->data(), 1));
  return 1;
}

int HTMLDOCPARSED::ParseMeta(HTMLDOCPARSED* document, const char* attributes) {
  if (!document || !attributes) return 0;
  const char* p = attributes;
  const char* end = p + std::strlen(p);
  while (p < end && IsBlank(*p)) ++p;
  const char* nameStart = p;
  while (p < end && *p != ' ' && *p != '=' && !IsBlank(*p)) ++p;
  const std::string_view kind(nameStart, size_t(p - nameStart));
  CHAIN<DATAVALUE>* list = nullptr;
  if (EqualNoCase(kind, "HTTP-EQUIV")) list = &document->httpEquivList;
  else if (EqualNoCase(kind, "NAME")) list = &document->metaNameList;
  if (!list) return 0;
  while (p < end && (IsBlank(*p) || *p == '=')) ++p;
  std::string name;
  if (p < end && (*p == '"' || *p == '\'')) {
    const char quote = *p++;
    const char* close = static_cast<const char*>(std::memchr(p, quote, size_t(end - p)));
    const char* stop = close ? close : end;
    name.assign(p, size_t(stop - p));
    p = close ? close + 1 : end;
  } else {
    const char* start = p;
    while (p < end && !IsSeparator(*p)) ++p;
    name.assign(start, size_t(p - start));
  }
  if (name.empty()) return 0;
  while (p < end && IsBlank(*p)) ++p;
  const char* contentName = p;
  while (p < end && !IsSeparator(*p)) ++p;
  if (!EqualNoCase(std::string_view(contentName, size_t(p - contentName)), "CONTENT")) return 0;
  while (p < end && (IsBlank(*p) || *p == '=')) ++p;
  std::string_view content(p, size_t(end - p));
  while (!content.empty() && IsBlank(content.back())) content.remove_suffix(1);
  if (!content.empty() && (content.front() == '"' || content.front() == '\'')) {
    // A quoted content ends at its closing quote: attributes or a "/" behind it
    // are no part of it.
    const char quote = content.front();
    content.remove_prefix(1);
    const size_t close = content.find(quote);
    if (close != std::string_view::npos) content = content.substr(0, close);
  }
  if (content.size() > kMaxMetaContent) return 0;
  return document->AddEntry(list, name.c_str(), content);
}

int HTMLDOCPARSED::Parse(HTMLDOCPARSED* document, char* text, HTTPREQUEST* request, int kinds) {
  if (!document || !text) return -1;
  const size_t length = std::strlen(text);
  if (!request) return document->Scan(text, length, nullptr, kinds);
  const HTMLDOCORIGIN origin = OriginOfRequest(request);
  return document->Scan(text, length, &origin, kinds);
}

int HTMLDOCPARSED::Scan(char* text, size_t length, const HTMLDOCORIGIN* origin, int kinds) {
  if (!text) return -1;
  // A zero byte is no end of the document.
  for (size_t i = 0; i < length; ++i)
    if (text[i] == '\0') text[i] = ' ';
  SCANSTATE state(origin, kinds);
  ScanText(&state, text, length, 1);
  if (ErrorWord()) return -1;
  doneKinds = uint8_t(doneKinds | kinds);
  return state.added;
}

int HTMLDOCPARSED::BeginFeed(const HTMLDOCORIGIN& origin, int kinds) {
  EndFeed(0);
  feed = new SCANSTATE(&origin, kinds);
  feeding.store(1, std::memory_order_release);
  return 1;
}

void HTMLDOCPARSED::Feed(std::string_view piece) {
  if (!feed || feed->stopped || piece.empty()) return;
  // The piece is read where it lies; only a tag a piece cut is held (and
  // read whole once its ">" has come).
  size_t from = 0;
  if (feed->skipping || !feed->carry.empty()) {
    const size_t close = piece.find('>');
    if (close == std::string_view::npos) {
      if (!feed->skipping && feed->carry.size() + piece.size() <= kMaxHeldTag) {
        feed->carry.append(piece);
      } else {
        feed->carry.clear();
        feed->skipping = 1;
      }
      return;
    }
    from = close + 1;
    if (!feed->skipping) {
      feed->carry.append(piece.substr(0, from));
      ScanText(feed, feed->carry.data(), feed->carry.size(), 1);
    }
    feed->carry.clear();
    feed->skipping = 0;
  }
  ScanText(feed, piece.data() + from, piece.size() - from, 0);
}

int HTMLDOCPARSED::EndFeed(int whole) {
  if (!feed) return 0;
  SCANSTATE* state = feed;
  feed = nullptr;
  feeding.store(0, std::memory_order_release);
  const int added = state->added;
  if (whole && !ErrorWord()) {
    doneKinds = uint8_t(doneKinds | state->kinds);
  } else {
    // What a dropped scan added is no document's whole list.
    if (state->kinds & kParseEmbedded) embeddedList.Clear(1);
    if (state->kinds & kParseLinks) linkList.Clear(1);
    if (state->kinds & kParseMeta) {
      httpEquivList.Clear(1);
      metaNameList.Clear(1);
    }
    doneKinds = uint8_t(doneKinds & ~state->kinds);
  }
  delete state;
  return whole ? added : 0;
}

void HTMLDOCPARSED::ScanText(SCANSTATE* state, const char* text, size_t length, int last) {
  const char* p = text;
  const char* end = text + length;
  while (!ErrorWord() && !state->stopped) {
    const char* open = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
    if (!open) break;
    const char* close = static_cast<const char*>(std::memchr(open + 1, '>', size_t(end - open - 1)));
    if (!close) {
      // A tag the piece cuts: held for the next one, within its bound.
      if (!last) {
        if (size_t(end - open) <= kMaxHeldTag) state->carry.assign(open, size_t(end - open));
        else state->skipping = 1;
      }
      break;
    }
    p = close + 1;
    // A zero byte is no end of the document: a tag holding one is read with
    // blanks in its place.
    if (std::memchr(open, '\0', size_t(close - open))) {
      std::string& tag = state->scratch;
      tag.assign(open, size_t(close - open + 1));
      for (char& c : tag)
        if (c == '\0') c = ' ';
      if (!TakeTag(state, tag.data() + 1, tag.data() + tag.size() - 1)) state->stopped = 1;
    } else if (!TakeTag(state, open + 1, close)) {
      state->stopped = 1;
    }
  }
}

int HTMLDOCPARSED::TakeTag(SCANSTATE* state, const char* nameStart, const char* close) {
  const int kinds = state->kinds;
  const HTMLDOCORIGIN* origin = state->hasOrigin ? &state->origin : nullptr;
  std::string& base = state->base;
  size_t& siteLength = state->siteLength;
  const std::string& documentSite = state->documentSite;
  const std::string& documentDirectory = state->documentDirectory;
  const size_t directoryPathLength = state->directoryPathLength;
  const int ftpDocument = state->ftpDocument;
  int& added = state->added;
  const char* nameEnd = nameStart;
  while (nameEnd < close && !IsBlank(*nameEnd)) ++nameEnd;
  const TAGROW* row = FindTag(std::string_view(nameStart, size_t(nameEnd - nameStart)));
  if (!row) return 1;
  if ((row->kind == kEndsHead || std::strcmp(row->name, "BODY") == 0) && (kinds & 0x1f) == kParseMeta)
    return 0;
  if (!(row->kind & kinds)) return 1;
  if (row->list == LIST_META) {
    const std::string attributes(nameEnd, size_t(close - nameEnd));
    added += ParseMeta(this, attributes.c_str());
    return 1;
  }
  std::string value;
  if (!FindAttribute(nameEnd, close, row->attribute, &value) || value.empty()) return 1;
  if (value.size() > kMaxLinkUrl) value.resize(kMaxLinkUrl);
  const bool hyperlink = row->kind == kParseLinks;
  const bool isBase = row->list == LIST_NONE;
  if (isBase) value.resize(std::min(value.size(), value.find(' ')));
  if (!CleanLinkValue(&value)) return 1;

  std::string url;
  bool sameSite = false;
  const size_t schemeLength = AbsoluteSchemeLength(value);
  if (isBase) {
    if (!schemeLength) return 1;
    const std::string_view site = UrlSite(value);
    siteLength = site.size();
    base = value;
    if (base.size() == siteLength) base += '/';
    else base.resize(base.rfind('/') + 1);
    return 1;
  }
  if (StartsNoCase(value, "mailto:")) return 1;
  if (ftpDocument && value.size() > 16 && StartsNoCase(value, "http://Wendrake/")) return 1;
  if (value[0] == '/') {
    if (base.empty() || siteLength + value.size() > kMaxLinkUrl) return 1;
    if (ftpDocument && value.size() <= directoryPathLength) return 1;
    url = base.substr(0, siteLength) + value;
  } else if (schemeLength) {
    // Bounded as it goes out, its blanks escaped.
    if (value.size() > kMaxLinkUrl) return 1;
    url = value;
  } else if (HasOtherScheme(value)) {
    return 1;
  } else {
    if (base.empty()) return 1;
    std::string resolved = base;
    std::string_view rest(value);
    for (int guard = 0; guard < int(kMaxLinkUrl); ++guard) {
      if (rest.substr(0, 2) == "./") {
        rest.remove_prefix(2);
      } else if (rest.substr(0, 3) == "../") {
        rest.remove_prefix(3);
        DropLastDirectory(&resolved, siteLength);  // never above the site's root
      } else {
        break;
      }
    }
    url = resolved + std::string(rest);
    if (url.size() > kMaxLinkUrl) return 1;
  }
  // The document's own URL may hold a tab (a browser's path keeps its
  // blanks): a link made with it would not be one word.
  if (HasAnyControlCharacter(url)) return 1;
  // Credentials go only to the very site the document came from.
  sameSite = !documentSite.empty() && SiteKey(url) == SiteKey(documentSite);
  if (hyperlink && !sameSite && !(kinds & kParseOtherSites)) return 1;
  if (hyperlink && (kinds & kParseBelowDirectory) && !StartsNoCase(url, documentDirectory)) return 1;
  // Absolute URLs of embedded objects and frames carry none.
  if (sameSite && origin && (hyperlink || !schemeLength)) {
    AppendCredential(&url, "Authorization", origin->authorization);
    AppendCredential(&url, "Cookie", origin->cookie);
  }
  added += AddEntry(row->list == LIST_LINK ? &linkList : &embeddedList, row->name, url);
  return 1;
}

std::string RedirectRequestText(HTTPREQUEST* request, std::string_view location) {
  if (!request || location.empty() || HasAnyControlCharacter(location)) return {};
  const HTMLDOCORIGIN origin = OriginOfRequest(request);
  std::string site = std::string(origin.ftp ? "ftp://" : "http://") + origin.host;
  if (origin.port) site += ":" + std::to_string(origin.port);
  const std::string url = location[0] == '/' ? site + std::string(location) : std::string(location);
  std::string text = std::string(request->method[0] ? request->method : "GET") + " " + EscapeLiteral(url);
  // The credentials the request was made with go to that same site alone.
  if (SiteKey(url) == SiteKey(site)) {
    if (!origin.authorization.empty()) text += "\r\nAuthorization: " + EscapeLiteral(origin.authorization);
    if (!origin.cookie.empty()) text += "\r\nCookie: " + EscapeLiteral(origin.cookie);
  }
  return text;
}

// ---- attachment and asking ------------------------------------------------------------

HTMLDOCPARSED* GetParsedDocument(HTTPOBJECT* object) {
  if (!object) return nullptr;
  if (object->document && object->document->ClassTag() == HTTPOBJECT::kTagParsedDoc)
    return static_cast<HTMLDOCPARSED*>(object->document);
  object->SetDocument(nullptr);
  auto* document = new HTMLDOCPARSED(object);
  document->AddRef();  // the object's reference
  return document;
}

LOCALREQUEST* LocalRequestOf(APPREQUEST* request) {
  if (!request || request->ClassTag() != MakeTag("LOCA")) return nullptr;
  return static_cast<LOCALAPPREQUEST*>(request)->localRequest;
}

namespace {

HTTPREQUEST* HttpRequestOf(APPREQUEST* request) {
  return request ? dynamic_cast<HTTPREQUEST*>(request->message) : nullptr;
}

HTTPOBJECT* ReplyObjectOf(APPREQUEST* request) {
  auto* response = request ? dynamic_cast<HTTPRESPONSE*>(request->GetResult()) : nullptr;
  return response ? dynamic_cast<HTTPOBJECT*>(response->body) : nullptr;
}

}  // namespace

int32_t RequestLinkLevel(APPREQUEST* request, const PARSESETUP& setup) {
  if (!request) return -1;
  if (LOCALREQUEST* local = LocalRequestOf(request)) return local->linkLevel < 0 ? 0 : local->linkLevel;
  HTTPOBJECT* object = ReplyObjectOf(request);
  if (object && !object->generated && setup.settings && setup.settings->retrieveHtmlLinks)
    return setup.settings->htmlLinkLevel;
  return -1;
}

int WantedParseKinds(APPREQUEST* request, const PARSESETUP& setup) {
  int kinds = 0;
  const int32_t level = RequestLinkLevel(request, setup);
  if (level >= 0) kinds |= kParseEmbedded;
  if (level > 0) kinds |= kParseLinks;
  HTTPOBJECT* object = ReplyObjectOf(request);
  if (setup.security && object && !object->generated &&
      (setup.security->contentRatingEnabled || setup.security->vcrRatingEnabled))
    kinds |= kParseMeta;
  if (LOCALREQUEST* local = LocalRequestOf(request)) {
    if (local->reparse) kinds |= kParseOtherSites;
    if (local->sameSite) kinds |= kParseBelowDirectory;
  }
  return kinds;
}

HTMLDOCPARSED* ParseResponseDocument(APPREQUEST* request, int forcedKinds, const PARSESETUP& setup) {
  HTTPREQUEST* http = HttpRequestOf(request);
  HTTPOBJECT* object = ReplyObjectOf(request);
  if (!http || !object) return nullptr;
  const int wanted = forcedKinds ? forcedKinds : WantedParseKinds(request, setup);
  if (!wanted) return nullptr;
  HTMLDOCPARSED* document = GetParsedDocument(object);
  if (!document) return nullptr;
  int kinds = wanted & ~document->doneKinds;
  // Still read as it passes: only its META values are read now, from the
  // head that has come (the feed reads none).
  if (document->Feeding()) kinds &= kParseMeta;
  if (!kinds) return document;
  if (kinds & kParseOtherSites) {
    // Other sites were left out before: both link lists are made again, with
    // what they held before and what is wanted now.
    kinds |= (wanted | document->doneKinds) & (kParseEmbedded | kParseLinks);
    document->embeddedList.Clear(1);
    document->linkList.Clear(1);
    document->doneKinds = uint8_t(document->doneKinds & ~(kParseEmbedded | kParseLinks));
  }
  const int64_t size = int64_t(object->DataLength()) + object->AltDataLength();
  if (!forcedKinds && setup.parserPool && setup.settings && size > setup.settings->backgroundThreshold &&
      !document->InProgress() && kinds != kParseMeta) {
    document->InProgress() = 1;
    if (setup.parserPool(request)) return document;
    document->InProgress() = 0;
  }
  std::string text = object->Data();
  const HTMLDOCORIGIN origin = OriginOfRequest(http);
  const int result = document->Scan(text.data(), text.size(), &origin, kinds);
  WD_TRACE(TRC_APP, 1, "cppppboiil", "HTML Document Parsed", static_cast<void*>(request),
           static_cast<void*>(http), static_cast<void*>(object), static_cast<void*>(document),
           kinds, uint32_t(document->InProgress()), result, RequestLinkLevel(request, setup),
           http->requestId.id);
  document->InProgress() = 0;
  if (result < 0) {
    object->SetDocument(nullptr);
    return nullptr;
  }
  return document;
}

int BeginLinkFeed(APPREQUEST* request, const PARSESETUP& setup) {
  HTTPREQUEST* http = HttpRequestOf(request);
  HTTPOBJECT* object = ReplyObjectOf(request);
  if (!http || !object || RequestLinkLevel(request, setup) < 0) return 0;
  // The links only: META values are read from the head once it has come.
  const int kinds = WantedParseKinds(request, setup) & ~kParseMeta;
  if (!(kinds & (kParseEmbedded | kParseLinks))) return 0;
  HTMLDOCPARSED* document = GetParsedDocument(object);
  if (!document || document->InProgress()) return 0;
  document->embeddedList.Clear(1);
  document->linkList.Clear(1);
  document->doneKinds = uint8_t(document->doneKinds & ~kinds);
  return document->BeginFeed(OriginOfRequest(http), kinds);
}

HTMLDOCPARSED* FeedingDocument(DATAOBJECT* object) {
  auto* cached = dynamic_cast<HTTPOBJECT*>(object);
  if (!cached || !cached->document || cached->document->ClassTag() != HTTPOBJECT::kTagParsedDoc) return nullptr;
  auto* document = static_cast<HTMLDOCPARSED*>(cached->document);
  return document->Feeding() ? document : nullptr;
}

void FeedLinkScan(DATAOBJECT* object, std::string_view piece) {
  if (HTMLDOCPARSED* document = FeedingDocument(object)) document->Feed(piece);
}

int QueueLinksOfFedPage(APPREQUEST* request, DATAOBJECT* object, const PARSESETUP& setup) {
  HTMLDOCPARSED* document = FeedingDocument(object);
  if (!document) return 0;
  // Held: once its reading ended, the document may leave its object.
  document->AddRef();
  int made = 0;
  if (EndLinkFeed(object, 1) && !document->ErrorWord() && RequestLinkLevel(request, setup) >= 0)
    made = HTMLDOCPARSED::QueueLinkRequests(document, request);
  document->Release();
  return made;
}

int EndLinkFeed(DATAOBJECT* object, int whole) {
  HTMLDOCPARSED* document = FeedingDocument(object);
  if (!document) return 0;
  document->EndFeed(whole);
  return whole;
}

// ---- follow-up requests ---------------------------------------------------------------

int SubmitLinkRequest(APPTYPE* type, const char* text, int32_t level, LOCALREQUEST* caller, int standing) {
  LOCALREQUEST* made = ParseRequestLine(type, text, level, caller, 1, nullptr, nullptr, 0, 0);
  if (!made) return 0;
  // Fetched for the PC the page was fetched for.
  if (!caller) made->standing = standing;
  if (!made->Queue(0, 0)) {
    made->Release();
    return 0;
  }
  return 1;
}

LINKSUBMITFN LinkRequestSubmitter = SubmitLinkRequest;

int HTMLDOCPARSED::QueueLinkRequests(HTMLDOCPARSED* document, APPREQUEST* request) {
  HTTPREQUEST* http = HttpRequestOf(request);
  if (!document || !http) return 0;
  LOCALREQUEST* local = LocalRequestOf(request);
  APPTYPE* type = local ? local->type
                        : request->instance && request->instance->definition
                              ? request->instance->definition->type
                              : nullptr;
  if (!type || !LinkRequestSubmitter) return 0;
  PARSESETUP setup;
  setup.settings = http->settings;
  const int32_t ownLevel = RequestLinkLevel(request, setup);
  const int32_t level = ownLevel - 1;
  const std::string referer =
      std::string("Referer: ") + (http->ftp ? "ftp://" : "http://") + http->Host() +
      (http->Path().empty() || http->Path()[0] != '/' ? "/" : "") + http->Path();
  const int standing = RequestStanding(http);
  int made = 0;
  for (int embedded = 1; embedded >= 0; --embedded) {
    CHAIN<DATAVALUE>* list = embedded ? &document->embeddedList : &document->linkList;
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* entry = walk.First(list); entry; entry = walk.Next()) {
      // The entry is taken from a page: its backslashes are no escapes of the
      // submitted text, and a URL holding a control character goes nowhere.
      const std::string value = entry->Value();
      std::string url = value.substr(0, value.find('\r'));
      if (HasAnyControlCharacter(url)) continue;
      std::string text = EscapeLiteral(value);
      if (StartsNoCase(url, "http://")) url.erase(0, 7);
      if (local) {
        if (local->MatchFilter(url.c_str(), int32_t(url.size()), 0, 1, embedded)) continue;
        if (!RecordVisitedLink(local, url.c_str(), int32_t(url.size()))) continue;
      }
      text += "\r\n" + EscapeLiteral(referer) + "\r\n";
      const int32_t childLevel = std::strcmp(entry->name, "FRAME") == 0 ? ownLevel : level;
      const int one = LinkRequestSubmitter(type, text.c_str(), childLevel, local, standing);
      made += one;
    }
  }
  return made;
}
