// FTP listing pages: Unix and DOS listings as tables (folders, text files,
// links, the parent row), names holding markup escaped, and listings that are
// malformed, truncated, binary or oversized either read safely or left as text.
#include "http/htmlftp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "http/httpcmds.h"
#include "http/httpmeth.h"
#include "http/httpreq.h"
#include "pagefix.h"
#include "platform/profile.h"

namespace {

// Reads FTP listings with ParseFtpListing and builds pages from them with HTMLFTPDOC, comparing
// both with exact text. The parser tests need no fixture: Rows flattens the entries into one
// string, so that a whole listing is checked at once. The page tests put a listing into an object,
// make a request from a URL and read back the HTML. The icon prefix serves both the expected page
// and the search that matches linked icons with the picture files.
const std::string kIcon = "<IMG ALIGN=absbottom BORDER=0 HEIGHT=16 WIDTH=16 HSPACE=5 SRC=\"http://Wendrake/";

// The rows of a listing as "kind|name|link|date|size", joined by newlines.
std::string Rows(const std::string& listing, const char* path, int* style = nullptr) {
  std::vector<FTPLISTENTRY> entries;
  // The path is the listed directory; it goes before each name to form the row's link.
  const int found = ParseFtpListing(listing, path, &entries);
  if (style) *style = found;
  std::string out;
  for (const FTPLISTENTRY& e : entries)
    out += std::to_string(e.kind) + "|" + e.name + "|" + e.link + "|" + e.date + "|" + e.size + "\n";
  return out;
}

// Kind 2 is the parent row, 3 a folder, 1 a text file and 0 another file. Of the links, latest,
// pointing to pub/v2/, gets kind 4 and a closing slash, and info.txt, pointing to docs/info.txt,
// kind 5 without one. Folders and links show no size.
TEST(FtpListing, UnixLinesBecomeRowsOfTheirKind) {
  // The total line and the entries "." and ".." give no rows. Blanks around a name are dropped but
  // those inside are kept, two in a row included. notes.Txt comes out as kind 0: .txt and, in the
  // DOS test, .TXT count as text, the mixed spelling does not.
  const std::string listing =
      "total 12\r\n"
      "drwxr-xr-x   2 ftp  ftp      4096 Jan  1  2020 pub\r\n"
      "-rw-r--r--   1 ftp  ftp       120 Mar  3 10:15 README.txt\r\n"
      "-rw-r--r--   1 ftp  ftp        99 Mar  3 10:15 notes.Txt\r\n"
      "lrwxrwxrwx   1 ftp  ftp         5 Mar  3 10:15 latest -> pub/v2/\r\n"
      "lrwxrwxrwx   1 ftp  ftp         5 Mar  3 10:15 info.txt -> docs/info.txt\r\n"
      "-rw-r--r--   1 ftp  ftp         7 Mar  3 10:15   name with  blanks  \r\n"
      "drwxr-xr-x   2 ftp  ftp      4096 Jan  1  2020 .\r\n"
      "drwxr-xr-x   2 ftp  ftp      4096 Jan  1  2020 ..\r\n"
      "-rw-r--r--   1 ftp  ftp         1 Mar  3 10:15 a#b?c%d e\r\n";
  int style = -2;
  EXPECT_EQ(Rows(listing, "/files/", &style),
            "2||/||\n"
            "3|pub|/files/pub/|Jan  1  2020|\n"
            "1|README.txt|/files/README.txt|Mar  3 10:15|120\n"
            "0|notes.Txt|/files/notes.Txt|Mar  3 10:15|99\n"
            "4|latest|/files/latest/|Mar  3 10:15|\n"
            "5|info.txt|/files/info.txt|Mar  3 10:15|\n"
            "0|name with  blanks|/files/name%20with%20%20blanks|Mar  3 10:15|7\n"
            "0|a#b?c%d e|/files/a%23b%3Fc%25d%20e|Mar  3 10:15|1\n");
  EXPECT_EQ(style, FTPLIST_UNIX);
}

// A server names its rows as it likes: a name holding "/" (or made of dot
// segments) stays one name, and its link never leaves the listed directory.
TEST(FtpListing, NoRowLinksOutsideTheListedDirectory) {
  const std::string listing =
      "-rw-r--r--   1 ftp  ftp        10 Mar  3 10:15 ../../etc/passwd\r\n"
      "drwxr-xr-x   2 ftp  ftp      4096 Jan  1  2020 a/b\r\n"
      "-rw-r--r--   1 ftp  ftp        10 Mar  3 10:15 /etc/shadow\r\n"
      "lrwxrwxrwx   1 ftp  ftp         5 Mar  3 10:15 ../up -> /\r\n"
      "-rw-r--r--   1 ftp  ftp        10 Mar  3 10:15 ..\\..\\boot.ini\r\n";
  std::vector<FTPLISTENTRY> entries;
  ParseFtpListing(listing, "/files/", &entries);
  ASSERT_EQ(entries.size(), 6u);  // the parent row first
  // Slashes inside a name become %2F and backslashes %5C, so a browser sees one path component and
  // does not climb with the dots.
  EXPECT_EQ(entries[1].link, "/files/..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(entries[2].link, "/files/a%2Fb/");
  EXPECT_EQ(entries[3].link, "/files/%2Fetc%2Fshadow");
  EXPECT_EQ(entries[4].link, "/files/..%2Fup/");
  EXPECT_EQ(entries[5].link, "/files/..%5C..%5Cboot.ini");
  // Starts at 1 because the parent row's link, "/", does lead out of the directory on purpose.
  for (size_t i = 1; i < entries.size(); ++i) {
    std::string rest = entries[i].link.substr(std::string("/files/").size());
    // A folder or directory link ends in one slash of its own, which is taken off first: "a%2Fb/"
    // becomes "a%2Fb", and any slash still left would have come from the name.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    EXPECT_EQ(rest.find('/'), std::string::npos) << entries[i].link;
  }
}

TEST(FtpListing, DosLinesBecomeRowsOfTheirKind) {
  // Columns are split at blanks: date, time, then size or <DIR>, and the rest is the name. In the
  // last line "AM-extra-long-date" therefore lands in the size and "5 odd" in the name.
  const std::string listing =
      "01-02-20  10:15AM       <DIR>          pub\r\n"
      "  01-02-20  10:16AM                  120 README.TXT\r\n"
      "01-02-20  10:17AM                   99 setup.exe\r\n"
      "01-02-20  10:18AM       <DIR>          .\r\n"
      "01-02-2020 10:18:00 AM-extra-long-date 5 odd\r\n";
  int style = -2;
  // The listed directory is the root, so no parent row comes first.
  EXPECT_EQ(Rows(listing, "/", &style),
            "3|pub|/pub/|01-02-20  10:15AM|\n"
            "1|README.TXT|/README.TXT|01-02-20  10:16AM|120\n"
            "0|setup.exe|/setup.exe|01-02-20  10:17AM|99\n"
            "0|5 odd|/5%20odd|01-02-2020 10:18:00|AM-extra-long-date\n");
  EXPECT_EQ(style, FTPLIST_DOS);
}

TEST(FtpListing, MalformedTruncatedBinaryAndOversizedListings) {
  // A Unix name of this length is kept whole, while a DOS name is cut to 255 characters.
  const std::string longName(100000, 'n');
  // A listing in neither style gives no rows at all, not even the parent row, but an empty one
  // counts as a Unix listing of an empty directory. The mode column must have ten characters, each
  // a known letter: nine, or one "q", make the text no listing.
  const struct {
    const char* what;
    std::string listing;
    int style;
    // A Unix line with too few columns is not lost: it becomes a file whose name is the whole
    // line. One cut inside the date keeps its size 77 and takes "Jan 1" as the name, and one that
    // ends after the size gives no row.
    std::string rows;  // for the path "/d/"
  } cases[] = {
      {"empty", "", FTPLIST_UNIX, "2||/||\n"},
      {"total only", "total 0\n", FTPLIST_UNIX, "2||/||\n"},
      {"total cut", "total", FTPLIST_UNIX, "2||/||\n"},
      {"prose", "Welcome to the archive\nno listing here\n", FTPLIST_NONE, ""},
      {"html", "<html><body>hi</body></html>", FTPLIST_NONE, ""},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), FTPLIST_NONE, ""},
      {"nine letters", "-rw-r--r- 1 a b 1 Jan 1 2020 x\n", FTPLIST_NONE, ""},
      {"bad letter", "-rw-r--r-q 1 a b 1 Jan 1 2020 x\n", FTPLIST_NONE, ""},
      {"short line", "-rw-r--r-- 1 a b\n-rw-r--r-- 1\n", FTPLIST_UNIX,
       "2||/||\n0|-rw-r--r-- 1 a b|/d/-rw-r--r--%201%20a%20b||\n0|-rw-r--r-- 1|/d/-rw-r--r--%201||\n"},
      {"cut in the date", "-rw-r--r-- 1 a b 77 Jan 1\n-rw-r--r-- 1 a b 77\n", FTPLIST_UNIX,
       "2||/||\n0|Jan 1|/d/Jan%201||77\n"},
      {"zero byte ends it", std::string("-rw-r--r-- 1 a b 1 Jan 1 2020 x\n\0-rw-r--r-- 1 a b 1 Jan 1 2020 y\n", 66),
       FTPLIST_UNIX, "2||/||\n0|x|/d/x|Jan 1 2020|1\n"},
      {"binary name", "-rw-r--r-- 1 a b 1 Jan 1 2020 \x01\xff<b>\n", FTPLIST_UNIX,
       "2||/||\n0|\x01\xff<b>|/d/%01%FF%3Cb%3E|Jan 1 2020|1\n"},
      {"oversized name", "-rw-r--r-- 1 a b 1 Jan 1 2020 " + longName + "\n", FTPLIST_UNIX,
       "2||/||\n0|" + longName + "|/d/" + longName + "|Jan 1 2020|1\n"},
      {"oversized DOS name", "01-02-20  10:17AM 99 " + longName + "\n", FTPLIST_DOS,
       "2||/||\n0|" + longName.substr(0, 255) + "|/d/" + longName.substr(0, 255) + "|01-02-20  10:17AM|99\n"},
      {"DOS short line", "01-02-20  10:17AM 99\n01-02-20\n", FTPLIST_DOS, "2||/||\n"},
      {"no line end", "drwxr-xr-x 2 a b 0 Jan 1 2020 last", FTPLIST_UNIX, "2||/||\n3|last|/d/last/|Jan 1 2020|\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int style = -2;
    EXPECT_EQ(Rows(c.listing, "/d/", &style), c.rows);
    EXPECT_EQ(style, c.style);
  }
}

TEST(FtpListing, TheParentDirectoryDropsTheLastComponent) {
  // A closing slash makes no difference: /a/b/c/ and /a/b/c both give /a/b/. Where no component is
  // left to drop, as for "", "name" or "//", the result is the root.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c/", "/a/b/"}, {"/a/b/c", "/a/b/"}, {"/a/", "/"}, {"/", "/"}, {"", "/"}, {"name", "/"}, {"//", "/"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(ParentDirectory(path), parent) << path;
  std::vector<FTPLISTENTRY> entries;
  ParseFtpListing("", "/", &entries);
  EXPECT_TRUE(entries.empty());  // no parent row at the root
}

// Turns listings into pages. The object belongs to the test, which can then look at its headers,
// data and document after the build.
class FtpListingPage : public PageFixture {
 protected:
  // The listing in a new object, turned into a page for the URL (null: no request).
  std::string Page(const std::string& listing, const char* url, HTTPOBJECT* object) {
    object->SetData(std::string_view(listing));
    HTTPREQUEST* request = nullptr;
    if (url) {
      const std::string text = std::string("GET ") + url + " HTTP/1.0\r\n\r\n";
      char code[4] = {};
      request = MakeHttpRequest(definition, cfg, text.data(), int32_t(text.size()), 0, code);
      EXPECT_NE(request, nullptr);
    }
    HTMLFTPDOC* document = HTMLFTPDOC::Create(object, request);
    // The request can go before the page is read, since Create has already written the text into
    // the object.
    if (request) request->Release();
    // Tells a listing that was left as text from a page that came out empty.
    if (!document) return "(none)";
    EXPECT_EQ(object->document, document);
    return PageOf(object);
  }
};

TEST_F(FtpListingPage, APageWithHeaderRowsAndIconsNamesEscaped) {
  HTTPOBJECT object(nullptr, nullptr, "listing");
  const std::string page = Page(
      "total 3\n"
      "drwxr-xr-x 2 a b 0 Jan 1 2020 sub\n"
      "-rw-r--r-- 1 a b 5 Jan 1 2020 \"><script>alert(1)</script>.txt\n",
      "ftp://ftp.test/pub/dir", &object);
  // The URL's path has no closing slash, yet the page lists /pub/dir/ and its parent is /pub/. The
  // planted name is encoded twice in different ways: percent codes in the HREF, where its own
  // slash becomes %2F, and HTML entities in the text.
  EXPECT_EQ(page,
            "<HTML><HEAD><TITLE>ftp.test</TITLE></HEAD>\r\n<BODY>"
            "<H1>Directory of ftp.test</H1>\r\n<H2>Current directory is /pub/dir/</H2>\r\n<HR>\r\n"
            "<table width=100% cols=3 border=0><tr><td width=25%>NAME</td><td width=25%>LAST MODIFIED</td>"
            "<td width=10%>SIZE</td></tr>\r\n"
            "<tr><td width=25%>" + kIcon + "arrow.gif\"><A HREF=\"/pub/\">Parent Directory</A></td></tr>\r\n"
            "<tr><td width=25%>" + kIcon + "folder.gif\"><A HREF=\"/pub/dir/sub/\">sub/</A></td>"
            "<td width=25%>Jan 1 2020</td><td width=10%>-</td></tr>\r\n"
            "<tr><td width=25%>" + kIcon + "text.gif\"><A HREF=\"/pub/dir/%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E.txt\">"
            "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;.txt</A></td>"
            "<td width=25%>Jan 1 2020</td><td width=10%>5</td></tr>\r\n"
            "</table><HR>\r\n</BODY></HTML>");
  char type[32] = {};
  EXPECT_EQ(object.GetHeader(TEXTSPAN(type, sizeof type), "Content-Type"), 1);
  EXPECT_STREQ(type, "text/html");
}

// Five rows and the parent row cover the kinds of entry, so an icon that a page names but the
// document folder lacks is noticed here.
TEST_F(FtpListingPage, EveryIconAPageLinksIsShippedAsAPicture) {
  HTTPOBJECT object(nullptr, nullptr, "listing");
  const std::string page = Page(
      "drwxr-xr-x 2 a b 0 Jan 1 2020 sub\n"
      "-rw-r--r-- 1 a b 5 Jan 1 2020 notes.txt\n"
      "-rw-r--r-- 1 a b 5 Jan 1 2020 setup.exe\n"
      "lrwxrwxrwx 1 a b 5 Jan 1 2020 latest -> sub\n"
      "lrwxrwxrwx 1 a b 5 Jan 1 2020 info.txt -> notes.txt\n",
      "ftp://ftp.test/pub/", &object);
  // The icons as a fresh installation's map finds them in its document folder.
  const std::string config = WENDRAKE_DEFAULT_CONFIG;
  PROFILE profile((config + "/KESTRIL.INI").c_str());
  // The document folder is taken from the default configuration's own setting, so the check
  // follows it if the folder is renamed there.
  const LOCALDIRS dirs{"", config + "/" + profile.Get("HTTP Configuration", "Document Directory"), config, &profile};
  std::set<std::string> icons;
  for (size_t at = page.find(kIcon); at != std::string::npos; at = page.find(kIcon, at + 1)) {
    // The prefix ends with the server's address, so the file name runs from here to the closing
    // quote. The set keeps one of each, since several rows can share an icon.
    const size_t name = at + kIcon.size();
    icons.insert(page.substr(name, page.find('"', name) - name));
  }
  EXPECT_EQ(icons, (std::set<std::string>{"arrow.gif", "binary.gif", "folder.gif", "text.gif"}));
  for (const std::string& icon : icons) {
    SCOPED_TRACE(icon);
    std::string path, type;
    ASSERT_EQ(ResolveLocalPath(dirs, icon.c_str(), 1, 0, 0, &path, &type), 1);
    EXPECT_EQ(type, "image/gif");
    std::ifstream in(path, std::ios::binary);
    const std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A GIF starts with a six-byte signature, then width and height as two bytes each, low byte
    // first; "\x10\0" is 16. With fewer than ten bytes those fields would be incomplete, so the
    // test stops here.
    ASSERT_GE(picture.size(), 10u) << path;
    EXPECT_EQ(picture.substr(0, 6), "GIF89a");
    // 16 by 16 pixels, as the page's IMG tags say.
    EXPECT_EQ(picture.substr(6, 4), std::string("\x10\0\x10\0", 4));
  }
}

TEST_F(FtpListingPage, WithoutRequestNoIconsAndAListingInNeitherStyleStaysText) {
  HTTPOBJECT object(nullptr, nullptr, "listing");
  const std::string page = Page("-rw-r--r-- 1 a b 5 Jan 1 2020 f\n", nullptr, &object);
  // With no request the icons are left out and the link is the bare name, relative to wherever the
  // page is shown.
  EXPECT_EQ(page.find("<IMG"), std::string::npos);
  EXPECT_NE(page.find("<A HREF=\"f\">f</A>"), std::string::npos) << page;

  HTTPOBJECT text(nullptr, nullptr, "listing");
  EXPECT_EQ(Page("This is not a listing.\n", "ftp://ftp.test/", &text), "(none)");
  // The refusal must leave the object as it came, so that the text can still be sent as it is.
  EXPECT_EQ(text.Data(), "This is not a listing.\n");
  EXPECT_EQ(text.document, nullptr);
}

TEST_F(FtpListingPage, ADocumentOfAnotherKindIsReplaced) {
  HTTPOBJECT object(nullptr, nullptr, "listing");
  ASSERT_NE(HTMLDOC::Create(&object, "status", nullptr, nullptr, nullptr), nullptr);
  EXPECT_NE(Page("-rw-r--r-- 1 a b 5 Jan 1 2020 f\n", "ftp://ftp.test/", &object).find(">f</A>"), std::string::npos);
  // The status document made first has given way to the listing's own kind.
  EXPECT_EQ(object.document->ClassTag(), MakeTag("HTMF"));
}

}  // namespace
