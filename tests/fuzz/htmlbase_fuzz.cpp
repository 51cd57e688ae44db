// The HTML link parser against a document whose own URL comes from the input,
// and the follow-up texts made of what a page names (its links, a Location):
// every entry is a bounded URL without control characters, its text reads back
// through the submitted-text decoding byte for byte, and a redirect's text
// decodes to one request line with no header lines but the request's own
// credentials.
//
// Input: a byte of flags (the parse kinds, credentials, ftp), the document's
// URL without its scheme ("host[:port]/path") up to the first line feed, then
// the document; its first 480 bytes are also tried as a Location.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz.h"
#include "http/htmlpars.h"
#include "http/httpmeth.h"
#include "http/httpreq.h"
#include "platform/strutil.h"

namespace {

// What the submitted-text decoding makes of a text; false when it refuses it.
bool Decoded(const std::string& text, std::string* out) {
  std::vector<char> room(text.size() + 16);
  const int n = EscapeDecode(text.c_str(), TEXTSPAN(room.data(), int32_t(room.size())), 0);
  if (n < 0) return false;
  out->assign(room.data(), size_t(n));
  return true;
}

bool HasControl(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

void CheckEntries(CHAIN<DATAVALUE>& list, const HTMLDOCORIGIN& origin) {
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&list); value; value = walk.Next()) {
    const std::string text = value->Value();
    FUZZ_CHECK(text.size() <= kMaxLinkUrl);
    const std::string url = text.substr(0, text.find("\r\n"));
    FUZZ_CHECK(!HasControl(url));
    FUZZ_CHECK(strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "ftp://", 6) == 0);
    // Credential lines only when the document had them, each a whole line.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
      const std::string line = text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
      FUZZ_CHECK((line.compare(0, 15, "Authorization: ") == 0 && !origin.authorization.empty()) ||
                 (line.compare(0, 8, "Cookie: ") == 0 && !origin.cookie.empty()));
    }
    // As a follow-up text, the entry reads back as it is.
    std::string back;
    FUZZ_CHECK(Decoded(EscapeLiteral(text), &back) && back == text);
  }
}

void CheckRedirect(HTTPREQUEST* request, const std::string& location) {
  const std::string text = RedirectRequestText(request, location);
  if (text.empty()) return;
  FUZZ_CHECK(!location.empty() && !HasControl(location));
  std::string decoded;
  FUZZ_CHECK(Decoded(text, &decoded));
  const size_t lineEnd = decoded.find("\r\n");
  const std::string first = decoded.substr(0, lineEnd);
  FUZZ_CHECK(first.compare(0, 4, "GET ") == 0);
  FUZZ_CHECK(first.size() >= location.size() &&
             first.compare(first.size() - location.size(), location.size(), location) == 0);
  FUZZ_CHECK(first.find('\r') == std::string::npos && first.find('\n') == std::string::npos);
  for (size_t at = lineEnd; at != std::string::npos; at = decoded.find("\r\n", at + 2)) {
    const std::string line = decoded.substr(at + 2, decoded.find("\r\n", at + 2) - at - 2);
    FUZZ_CHECK(line == "Authorization: Basic dTpw" || line == "Cookie: c=1");
  }
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t newline = input.find('\n');
  std::string base = input.substr(0, newline);
  std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  HTMLDOCORIGIN origin;
  origin.ftp = (data[0] & 0x80) != 0;
  const size_t slash = base.find('/');
  std::string authority = base.substr(0, slash);
  origin.path = slash == std::string::npos ? "/" : base.substr(slash);
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    origin.port = int32_t(std::strtol(authority.c_str() + colon + 1, nullptr, 10) & 0xffff);
    authority.resize(colon);
  }
  origin.host = authority;
  if (data[0] & 0x08) origin.authorization = "Basic dTpw";
  if (data[0] & 0x10) origin.cookie = "c=1";
  const int kinds = data[0] & 0x67;

  // The same text read piece by piece as it passes gives the same lists.
  HTMLDOCPARSED fed(nullptr);
  fed.BeginFeed(origin, kinds);
  const size_t piece = 1 + size % 97;
  for (size_t at = 0; at < text.size(); at += piece) fed.Feed(std::string_view(text).substr(at, piece));
  const int fedAdded = fed.EndFeed(1);

  HTMLDOCPARSED document(nullptr);
  const int added = document.Scan(text.data(), text.size(), &origin, kinds);
  FUZZ_CHECK(added >= 0);
  CheckEntries(document.embeddedList, origin);
  CheckEntries(document.linkList, origin);
  FUZZ_CHECK(fedAdded == added);
  for (auto [whole, pieces] : {std::pair{&document.embeddedList, &fed.embeddedList},
                               std::pair{&document.linkList, &fed.linkList},
                               std::pair{&document.httpEquivList, &fed.httpEquivList},
                               std::pair{&document.metaNameList, &fed.metaNameList}}) {
    CITERATOR<DATAVALUE> one;
    CITERATOR<DATAVALUE> other;
    DATAVALUE* a = one.First(whole);
    DATAVALUE* b = other.First(pieces);
    for (; a && b; a = one.Next(), b = other.Next())
      FUZZ_CHECK(std::string(a->name) == b->name && a->Value() == b->Value());
    FUZZ_CHECK(!a && !b);
  }

  // The same URL as a request that was redirected: to each link, and to the
  // document's own first bytes.
  const std::string head = std::string("GET ") + (origin.ftp ? "ftp://" : "http://") + base +
                           " HTTP/1.0\r\nAuthorization: Basic dTpw\r\nCookie: c=1\r\n\r\n";
  char code[4] = {};
  HTTPREQUEST* request = MakeHttpRequest(nullptr, nullptr, head.data(), int32_t(head.size()), 0, code);
  if (!request) return;
  if (request->parsed) {
    CITERATOR<DATAVALUE> walk;
    for (DATAVALUE* value = walk.First(&document.linkList); value; value = walk.Next()) {
      const std::string entry = value->Value();
      CheckRedirect(request, entry.substr(0, entry.find("\r\n")));
    }
    const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1 < 480 ? size - 1 : 480);
    CheckRedirect(request, raw.substr(0, raw.find('\0')));
  }
  request->Release();
}

std::vector<std::string> FuzzSeeds() {
  const char* inputs[] = {
      "www.host.lan/dir/page.html\n<a href=\"x\\r\\nX-Injected: 1\"><img src=/i.gif><a href=http://o.lan/>",
      "h.test:8093/a/\n<base href=\"http://b.lan:81/\"><a href=\"../../up\"><a href='c d'>",
      "H.TEST:80\n<a href=\"HTTP://h.test/z\"><frame src=\"\\x0d\\x0a\">",
      "files.lan/pub/\n<a href=\"a/b\"><a href=\"ftp://files.lan:21/x\">",
  };
  std::vector<std::string> seeds;
  for (const char* input : inputs)
    for (char first : {'\x07', '\x1f', '\x67', '\xff'}) seeds.push_back(std::string(1, first) + input);
  return seeds;
}
