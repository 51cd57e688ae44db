// The HTML link parser: any document scans without fault; every entry is a URL
// of bounded length without control characters (credentials only on lines of
// their own behind it), and the parsed document reads back as it was stored.
#include <cstring>

#include "fuzz.h"
#include "fuzzstream.h"
#include "http/htmlpars.h"

namespace {

// One name=value line per entry in walk order, so comparing two results also catches a changed
// order or a lost duplicate.
std::string Entries(CHAIN<DATAVALUE>& list) {
  std::string all;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&list); value; value = walk.Next())
    all += std::string(value->name) + "=" + value->Value() + "\n";
  return all;
}

// The length bound covers the whole text, credential lines included; the other checks stop at the
// first CR LF. Without one, find gives npos and substr keeps everything.
void CheckUrls(CHAIN<DATAVALUE>& list) {
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&list); value; value = walk.Next()) {
    const std::string text = value->Value();
    FUZZ_CHECK(text.size() <= kMaxLinkUrl);
    const std::string url = text.substr(0, text.find("\r\n"));
    FUZZ_CHECK(!url.empty());
    for (char c : url) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // The first byte picks the kinds and whether the document has credentials.
  const int kinds = data[0] & 0x67;
  // The bits tested below, 0x80, 0x08 and 0x10, lie outside the 0x67 mask, so scheme and
  // credentials vary independently of the kinds.
  HTMLDOCORIGIN origin;
  origin.ftp = (data[0] & 0x80) != 0;
  origin.host = "www.host.lan";
  origin.path = "/dir/sub/page.html";
  if (data[0] & 0x08) origin.authorization = "Basic dTpw";
  if (data[0] & 0x10) origin.cookie = "c=1";
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  HTMLDOCPARSED document(nullptr);
  const int added = document.Scan(text.data(), text.size(), &origin, kinds);
  FUZZ_CHECK(added >= 0);
  // The document is new, so the count from Scan must account for every entry in the four lists.
  FUZZ_CHECK(added == document.embeddedList.Count() + document.linkList.Count() +
                          document.httpEquivList.Count() + document.metaNameList.Count());
  CheckUrls(document.embeddedList);
  CheckUrls(document.linkList);

  const std::string stored = FuzzEncode(&document);
  HTMLDOCPARSED back(nullptr);
  // Starts at 1 so that the zero checked below has to come from the read, which must use the
  // record up to its last byte.
  size_t left = 1;
  FUZZ_CHECK(FuzzDecode(stored, &back, &left) == 1);
  FUZZ_CHECK(left == 0);
  // Without entries the list comparisons below match trivially, so doneKinds is compared on its
  // own.
  FUZZ_CHECK(back.doneKinds == document.doneKinds);
  FUZZ_CHECK(Entries(back.embeddedList) == Entries(document.embeddedList));
  FUZZ_CHECK(Entries(back.linkList) == Entries(document.linkList));
  FUZZ_CHECK(Entries(back.httpEquivList) == Entries(document.httpEquivList));
  FUZZ_CHECK(Entries(back.metaNameList) == Entries(document.metaNameList));
}

std::vector<std::string> FuzzSeeds() {
  const char* documents[] = {
      "<html><head><meta http-equiv=\"PICS-Label\" content='(PICS-1.1 \"http://r.lan/\" l r (s 1))'>"
      "<meta name=\"Voluntary Content Rating\" content=\"2\"></head>"
      "<body background=bg.gif><a href=\"../x.html#top\">x</a><img src=/i/p.gif>"
      "<frame src=f.html><area href=\"http://other.lan/m\"><input src=b.gif></body></html>",
      "<base href=\"http://b.lan/other/doc.html\"><a href='./y.html'>y</a><a href=\"q?a=1&amp;b=2\">",
      "<!-- <img src=c.gif> --><a href=mailto:x@y><a href=\"a&#13;&#10;b\"><img src=\"",
      "<a href=http://Wendrake/Gateway-Cache><a href=/pub/><a href=\"s p a c e.html\">",
  };
  std::vector<std::string> seeds;
  // Each document is tried with four first bytes: 0x07 gives kinds 0x07 and no credentials, 0x1f
  // the same kinds with both credentials, 0x67 kinds 0x67 without credentials, and 0xff kinds 0x67
  // with both and an ftp origin.
  for (const char* document : documents)
    for (char first : {'\x07', '\x1f', '\x67', '\xff'}) seeds.push_back(std::string(1, first) + document);
  return seeds;
}
