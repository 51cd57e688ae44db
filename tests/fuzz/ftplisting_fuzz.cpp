// FTP directory listings: any text either reads as a Unix or DOS listing or is
// refused whole; every row has a name other than "." and "..", a link inside
// the directory without a byte that would end or break the URL, and the page
// made from it shows exactly one link per row and no zero byte.
#include <string>
#include <vector>

#include "fuzz.h"
#include "http/htmlftp.h"
#include "http/httpobj.h"

namespace {

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string listing(reinterpret_cast<const char*>(data), size);
  const std::string path = "/d/";
  std::vector<FTPLISTENTRY> entries;
  const int style = ParseFtpListing(listing, path, &entries);
  FUZZ_CHECK(style == FTPLIST_NONE || style == FTPLIST_UNIX || style == FTPLIST_DOS);
  if (style == FTPLIST_NONE) {
    FUZZ_CHECK(entries.empty());
  } else {
    FUZZ_CHECK(!entries.empty() && entries[0].kind == 2 && entries[0].link == "/");
    for (size_t i = 1; i < entries.size(); ++i) {
      const FTPLISTENTRY& e = entries[i];
      FUZZ_CHECK(e.kind >= 0 && e.kind <= 5 && e.kind != 2);
      FUZZ_CHECK(!e.name.empty() && e.name != "." && e.name != "..");
      FUZZ_CHECK(e.link.compare(0, path.size(), path) == 0);
      for (unsigned char c : e.link) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>');
    }
  }
  HTTPOBJECT object(nullptr, nullptr, "listing");
  object.SetData(std::string_view(listing));
  HTMLFTPDOC* document = HTMLFTPDOC::Create(&object, nullptr);
  FUZZ_CHECK((document != nullptr) == (style != FTPLIST_NONE));
  if (!document) return;
  // Without a request the page has no path, so no parent row.
  std::vector<FTPLISTENTRY> rows;
  FUZZ_CHECK(ParseFtpListing(listing, "", &rows) == style);
  const std::string page = object.Data();
  FUZZ_CHECK(!page.empty() && page.back() == '\0');
  const std::string html = page.substr(0, page.size() - 1);
  FUZZ_CHECK(html.find('\0') == std::string::npos);
  FUZZ_CHECK(rows.size() + 1 == entries.size());
  FUZZ_CHECK(Count(html, "<A HREF=") == int(rows.size()));
  FUZZ_CHECK(Count(html, "</A>") == int(rows.size()));
  FUZZ_CHECK(Count(html, "<tr>") == int(rows.size()) + 1);
}

std::vector<std::string> FuzzSeeds() {
  return {
      "total 3\r\ndrwxr-xr-x 2 ftp ftp 4096 Jan  1  2020 pub\r\n-rw-r--r-- 1 ftp ftp 120 Mar  3 10:15 README.txt\r\n"
      "lrwxrwxrwx 1 ftp ftp 5 Mar  3 10:15 latest -> pub/v2/\r\n",
      "01-02-20  10:15AM       <DIR>          pub\r\n01-02-20  10:16AM   120 README.TXT\r\n",
      "-rw-r--r-- 1 a b\n-rw-r--r-- 1 a b 77 Jan 1\n",
      "Welcome\n",
  };
}
