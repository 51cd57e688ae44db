// The cache pages: the site list, one site's objects with the review limit and
// continue-from, the removal forms, the extension and size selections, and
// planted names holding markup shown escaped.
#include "http/htmlcach.h"

#include <gtest/gtest.h>

#include <string>

#include "http/htmlpage.h"
#include "http/httpcmds.h"
#include "pagefix.h"

namespace {

// Fills a store with sites and objects through the fixture's helpers, has HTMLCACHEDOC build pages
// from it and compares the HTML as text. The tests call Page after their sites stand, with removal
// 0 for links that show objects or 1 for links that delete them. The selector decides what is
// listed: "*" gives the sites alone, null the objects of each site, a name the objects of that
// site. Expected administration links start with admin, which SetUp makes after the base fixture's
// own setup.
class CachePages : public PageFixture {
 protected:
  // The page of a build, or "" when none was built.
  std::string Page(int removal, const char* site, const char* extension = nullptr, uint32_t continueFrom = 0,
                   const int32_t* range = nullptr, uint32_t* next = nullptr) {
    // The object lives only for this call, so continueFrom is read and the page text copied out
    // before the return.
    HTTPOBJECT object(nullptr, nullptr, "page");
    HTMLCACHEDOC* document =
        HTMLCACHEDOC::Create(definition, &object, removal, site, extension, continueFrom, range);
    if (!document) return std::string();
    EXPECT_EQ(object.document, document);
    // Written only when a page was built; otherwise the caller's value stays as it was.
    if (next) *next = document->continueFrom;
    return PageOf(&object);
  }
  void SetUp() override {
    PageFixture::SetUp();
    // The links carry the administration key, never the password.
    admin = "http://Wendrake/Gateway-Administration?pswd=" + AdminLinkCredential();
  }
  std::string admin;
};

TEST_F(CachePages, TheSiteListCountsObjectsAndLinksEachSite) {
  HTTPSITE* one = Site("one.test");
  Object(one, "/index.html", 10);
  // In the display list a site with ranges set gets a "*" before its name and one with restart
  // set, like two.test below, a "+". The "*-" inside the links is there for both and is no such
  // mark.
  one->ranges = 1;
  HTTPSITE* two = Site("two.test");
  Object(two, "/a", 1);
  Object(two, "/b", 2);
  Object(two, "/hidden", 3, 0);  // not storable: not counted
  two->restart = 1;

  // Object counts decide the wording: one.test holds 1 Item, while two.test shows 2 Items, since
  // its third object is left out.
  const std::string display = Page(0, "*");
  EXPECT_EQ(display,
            "<HTML><HEAD><TITLE>Contents of the HTTP cache ...</TITLE></HEAD>\r\n<BODY>"
            "<H3>Select a site from the list below to display its contents.</H3>\r\n"
            "<H2><P>Web Site <A HREF=\"" + admin + "&Gateway-Cache=*-one.test\">*one.test</A>"
            " <FONT SIZE=+1>(1 Item)</FONT> ...</H2>\r\n"
            "<H2><P>Web Site <A HREF=\"" + admin + "&Gateway-Cache=*-two.test\">+two.test</A>"
            " <FONT SIZE=+1>(2 Items)</FONT> ...</H2>\r\n"
            "</BODY></HTML>");
  // The removal list links with Cache-Remove-List instead of Gateway-Cache and shows the bare
  // name, without the "*" that the display put before one.test.
  const std::string removal = Page(1, "*");
  EXPECT_NE(removal.find("<TITLE>Remove items from the HTTP Cache ...</TITLE>"), std::string::npos);
  EXPECT_NE(removal.find("<A HREF=\"" + admin + "&Cache-Remove-List=*-one.test\">one.test</A>"), std::string::npos)
      << removal;
  EXPECT_EQ(removal.find("Total"), std::string::npos);
}

TEST_F(CachePages, AllSitesListObjectsWithTotalsAndLinksForEachMode) {
  HTTPSITE* site = Site("h.test");
  HTTPOBJECT* page = Object(site, "/dir/page.htm", 120);
  page->prepared = 1;
  // 784111777 seconds after the start of 1970 is Sun, 06 Nov 1994 08:49:37 GMT, and 86400 more is
  // the same time on Monday, so both date columns can be checked as fixed text.
  page->added = TIMEVALUE(784111777);
  page->expiry = TIMEVALUE(784111777 + 86400);
  HTTPOBJECT* file = Object(site, "ftp:/pub/file.zip", 30);
  file->complete = 0;  // still arriving
  file->prepared = 1;
  // An empty time leaves the created cell blank, whereas the expiry, which is not set here, shows
  // as "-".
  file->added = TIMEVALUE();
  const std::string display = Page(0, nullptr);
  EXPECT_NE(display.find("<H3>Select a site from the list below to display its contents.</H3>\r\n"
                         "<H2><P>Web Site h.test ...</H2>\r\n<HR>\r\n"
                         "<table width=100% cols=4 border=0><tr><td width=34%>NAME</td><td width=11%>SIZE</td>"
                         "<td width=27%>CREATED/UPDATED</td><td width=28%>EXPIRES</td></tr>\r\n"),
            std::string::npos)
      << display;
  EXPECT_NE(display.find("<tr><td width=34%><A HREF=\"http://h.test/dir/page.htm\" TARGET=\"Wendrake Cached "
                         "Image\">/dir/page.htm</A></td><td width=11%>120</td>"
                         "<td width=27%>Sun, 06 Nov 1994 08:49:37 GMT</td>"
                         "<td width=28%>Mon, 07 Nov 1994 08:49:37 GMT</td></tr>\r\n"),
            std::string::npos)
      << display;
  EXPECT_NE(display.find("<A HREF=\"ftp://h.test/pub/file.zip\" TARGET=\"Wendrake Cached Image\">ftp:/pub/file.zip"
                         "</A></td><td width=11%>30 (Receiving)</td><td width=27%></td><td width=28%>-</td>"),
            std::string::npos)
      << display;
  // The object still arriving counts with its 30 bytes, so 120 + 30 = 150. With one site listed,
  // the site's total and the total of the list are equal.
  EXPECT_NE(display.find("</table>\r\n<P>... Total Size = 150\r\n<HR>\r\n"
                         "<P>... Total Size of the Listed Cache = 150\r\n</BODY>"),
            std::string::npos)
      << display;

  const std::string removal = Page(1, nullptr);
  EXPECT_NE(removal.find("<H3>Select an object from the list below to delete it from the cache.</H3>\r\n"
                         "<H2><P>Web Site <A HREF=\"" + admin + "&Cache-Remove-Site=h.test\">h.test</A> ...</H2>"),
            std::string::npos)
      << removal;
  EXPECT_NE(removal.find("<A HREF=\"" + admin + "&Cache-Remove-Item=h.test/dir/page.htm\">/dir/page.htm</A>"),
            std::string::npos);
  // A removal link joins host and stored name with a slash and keeps the "ftp:" inside the name,
  // unlike the display link, which turns it into a URL.
  EXPECT_NE(removal.find("<A HREF=\"" + admin + "&Cache-Remove-Item=h.test/ftp:/pub/file.zip\">"),
            std::string::npos);
  EXPECT_EQ(removal.find("TARGET"), std::string::npos);

  // With advancedReview set, the display link no longer leads to the object's URL but names the
  // object by two hex numbers, the site's owner number and the object's own.
  cfg->advancedReview = 1;
  const std::string advanced = Page(0, "h.test");
  EXPECT_NE(advanced.find("<A HREF=\"" + admin + "&Gateway-Cache-Item=" + PageHex(site->GetOwnerNumber()) + "," +
                          PageHex(page->Number()) + "\" TARGET=\"Wendrake Cached Image\">/dir/page.htm</A>"),
            std::string::npos)
      << advanced;
}

TEST_F(CachePages, TheReviewLimitEndsALongSiteWithAMoreLinkThatContinuesIt) {
  // The limit counts listed objects: with 3, a site of three objects fits on one page and a fourth
  // brings the "more" link.
  cfg->reviewLimit = 3;
  HTTPSITE* site = Site("long.test");
  HTTPOBJECT* objects[4] = {};
  for (int i = 0; i < 3; ++i) objects[i] = Object(site, ("/o" + std::to_string(i)).c_str(), 10);
  Site("other.test");
  Object(Site("other.test"), "/x", 5);

  // Exactly the limit: every object, no link, the totals.
  uint32_t next = 99;
  std::string page = Page(0, "long.test", nullptr, 0, nullptr, &next);
  // The title row also starts with the 34% cell, so the "<A " in the pattern is what keeps it out
  // of the count.
  EXPECT_EQ(Occurrences(page, "<tr><td width=34%><A "), 3);
  EXPECT_EQ(page.find("... more ..."), std::string::npos);
  EXPECT_NE(page.find("<P>... Total Size = 30\r\n"), std::string::npos);
  EXPECT_EQ(page.find("other.test"), std::string::npos);
  EXPECT_EQ(next, 0u);

  // One more: the link carries the fourth object's number; no totals.
  objects[3] = Object(site, "/o3", 10);
  // All four objects have 10 bytes and lie inside 5 to 500, so the limit alone cuts the list. The
  // range must also reappear in the link as ",5-500", or the next page would select differently.
  const int32_t range[2] = {5, 500};
  page = Page(0, "long.test", nullptr, 0, range, &next);
  // continueFrom is the number of the first object not listed, and 0 when the list reached its
  // end.
  EXPECT_EQ(next, objects[3]->Number());
  EXPECT_NE(page.find("<P><A HREF=\"" + admin + "&Gateway-Cache=*-long.test,." + PageHex(objects[3]->Number()) +
                      ",5-500\">... more ...</A></BODY>"),
            std::string::npos)
      << page;
  // A page that shows only part of a site gives no totals, as the sum would cover the listed part
  // alone.
  EXPECT_EQ(page.find("Total"), std::string::npos);
  EXPECT_EQ(page.find(">/o3<"), std::string::npos);
  // Without a range the link ends right after the object's number.
  const std::string removal = Page(1, "long.test");
  EXPECT_NE(removal.find("&Cache-Remove-List=*-long.test,." + PageHex(objects[3]->Number()) + "\">... more ..."),
            std::string::npos)
      << removal;

  // Continued from it: the rest, no totals.
  page = Page(0, "long.test", nullptr, objects[3]->Number(), nullptr, &next);
  // Listing starts with the numbered object itself, so /o3 appears here and is neither lost nor
  // repeated between the two pages.
  EXPECT_EQ(Occurrences(page, "<tr><td width=34%><A "), 1);
  EXPECT_NE(page.find(">/o3</A>"), std::string::npos);
  EXPECT_EQ(page.find("Total"), std::string::npos);
  EXPECT_EQ(next, 0u);
}

TEST_F(CachePages, ExtensionAndSizeSelectObjects) {
  HTTPSITE* site = Site("sel.test");
  Object(site, "/a.htm", 10);
  Object(site, "/b.HTM", 20);
  Object(site, "/c.html", 30);
  Object(site, "/noext", 40);
  Object(site, "/d.x.htm", 500);
  struct CASE {
    // Null selects by no extension, while "" selects only names without one. The comparison is by
    // exact case and takes the part after the last dot: "htm" finds /d.x.htm but not /b.HTM.
    const char* extension;
    // Both ends belong to the range: 20 to 40 lists the objects of 20, 30 and 40 bytes. A maximum
    // of 0 sets no upper limit, so 100 to 0 finds the one of 500.
    int32_t minimum, maximum;
    const char* shown;  // names in order, joined by blanks
  } cases[] = {
      {nullptr, 0, 0, "/a.htm /b.HTM /c.html /noext /d.x.htm"},
      {"htm", 0, 0, "/a.htm /d.x.htm"},
      {"HTM", 0, 0, "/b.HTM"},
      {"", 0, 0, "/noext"},
      {nullptr, 20, 40, "/b.HTM /c.html /noext"},
      {nullptr, 0, 25, "/a.htm /b.HTM"},
      {nullptr, 100, 0, "/d.x.htm"},
      {"htm", 11, 499, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.extension ? c.extension : "(none)") + " " + std::to_string(c.minimum) + "-" +
                 std::to_string(c.maximum));
    const int32_t range[2] = {c.minimum, c.maximum};
    const std::string page = Page(0, "sel.test", c.extension, 0, range);
    std::string shown;
    for (size_t at = page.find("Cached Image\">"); at != std::string::npos; at = page.find("Cached Image\">", at + 1)) {
      // The marker `Cached Image">` that ends each display link's tag is 14 characters long, so
      // the name starts 14 further on and runs to the closing </A>.
      const size_t start = at + 14;
      shown += (shown.empty() ? "" : " ") + page.substr(start, page.find("</A>", start) - start);
    }
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(CachePages, ASiteWithNothingToListShowsItsHeadingAndInRemovalTheTitleRow) {
  HTTPSITE* site = Site("empty.test");
  Object(site, "/gone", 10, 0);
  // The site's only object is not storable. The display then leaves the table out entirely, but
  // the removal page still writes the title row and closes the table.
  const std::string display = Page(0, "empty.test");
  EXPECT_NE(display.find("<H2><P>Web Site empty.test ...</H2>\r\n"), std::string::npos);
  EXPECT_EQ(display.find("<table"), std::string::npos);
  const std::string removal = Page(1, "empty.test");
  EXPECT_NE(removal.find("<td width=28%>EXPIRES</td></tr>\r\n</table>\r\n"), std::string::npos) << removal;
  // An empty store: the heading and no site.
  const std::string none = Page(0, "no.such.test");
  // A site name that matches nothing still gives a page, with the wording for choosing an object
  // rather than a site.
  EXPECT_NE(none.find("<H3>Select an object from the list below to display it in your browser.</H3>\r\n<HR"),
            std::string::npos)
      << none;
}

TEST_F(CachePages, PlantedNamesWithMarkupAreShownEscaped) {
  const char* evil = "x\"><script>alert(1)</script>.test";
  HTTPSITE* site = Site(evil);
  Object(site, "/\"><img src=x onerror=alert(2)>.htm", 7);
  // Each selector runs in both modes because names are written in different places: as link text,
  // inside HREF values and in headings.
  for (const char* selector : {"*", static_cast<const char*>(nullptr), evil}) {
    for (int removal = 0; removal < 2; ++removal) {
      SCOPED_TRACE(std::string(selector ? selector : "(all)") + (removal ? " removal" : " display"));
      const std::string page = Page(removal, selector);
      ASSERT_FALSE(page.empty());
      EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
      EXPECT_EQ(page.find("<img"), std::string::npos) << page;
      // A quote and bracket followed by a new tag would mean that a name had ended the HREF value
      // early.
      EXPECT_EQ(page.find("\"><"), std::string::npos) << page;
      // The escaped form must be present too; a page that merely dropped the name would pass the
      // checks above.
      EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos) << page;
      EXPECT_EQ(page.find("pw&"), std::string::npos) << page;
    }
  }
}

TEST_F(CachePages, WithoutDefinitionOrObjectNoPageIsBuilt) {
  HTTPOBJECT object(nullptr, nullptr, "page");
  EXPECT_EQ(HTMLCACHEDOC::Create(nullptr, &object, 0, "*", nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(HTMLCACHEDOC::Create(definition, nullptr, 0, "*", nullptr, 0, nullptr), nullptr);
  // A refused build leaves nothing bound to the object.
  EXPECT_EQ(object.document, nullptr);
}

}  // namespace
