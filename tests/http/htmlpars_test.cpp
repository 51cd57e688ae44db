// The HTML link parser: links resolved against the document, the kinds asked,
// META values, entities, credentials only for the document's own host, the
// stored form, and text of any shape (malformed, cut, binary, oversized).
#include "http/htmlpars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpdefi.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"
#include "http/httpresp.h"
#include "exchange.h"
#include "platform/objstrea.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/localreq.h"
#include "support/streamrec.h"
#include "support/tracerec.h"

namespace {

using ENTRIES = std::vector<std::string>;  // "NAME url"

ENTRIES Entries(CHAIN<DATAVALUE>& list) {
  ENTRIES out;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&list); value; value = walk.Next())
    out.push_back(std::string(value->name) + " " + value->Value());
  return out;
}

HTMLDOCORIGIN Origin(const char* host = "www.host.lan", const char* path = "/dir/page.html") {
  HTMLDOCORIGIN origin;
  origin.host = host;
  origin.path = path;
  return origin;
}

struct SCANNED {
  int answer;
  ENTRIES embedded;
  ENTRIES links;
  ENTRIES equiv;
  ENTRIES names;
};

SCANNED Scan(std::string html, int kinds, const HTMLDOCORIGIN* origin) {
  HTMLDOCPARSED document(nullptr);
  SCANNED out;
  out.answer = document.Scan(html.data(), html.size(), origin, kinds);
  out.embedded = Entries(document.embeddedList);
  out.links = Entries(document.linkList);
  out.equiv = Entries(document.httpEquivList);
  out.names = Entries(document.metaNameList);
  return out;
}

constexpr int kAll = kParseEmbedded | kParseLinks | kParseMeta;

struct RESOLVECASE {
  const char* label;
  const char* html;
  int kinds;
  ENTRIES embedded;
  ENTRIES links;
};

TEST(HtmlLinks, ValuesResolveAgainstTheDocument) {
  const RESOLVECASE cases[] = {
      {"up one directory", "<a href=\"../x.html\">", kAll, {}, {"A http://www.host.lan/x.html"}},
      {"same directory", "<A HREF=./y.html>", kAll, {}, {"A http://www.host.lan/dir/y.html"}},
      {"fragment dropped", "<a href=\"a.html#part\">", kAll, {}, {"A http://www.host.lan/dir/a.html"}},
      {"unquoted fragment dropped", "<a href=a.html#p>", kAll, {}, {"A http://www.host.lan/dir/a.html"}},
      {"root relative", "<img src=/i/p.gif>", kAll, {"IMG http://www.host.lan/i/p.gif"}, {}},
      {"above the root stays at the root", "<a href='../../../r.html'>", kAll, {},
       {"A http://www.host.lan/r.html"}},
      {"image on another host always taken", "<img src=\"http://cdn.other.lan/p.png\">", kAll,
       {"IMG http://cdn.other.lan/p.png"}, {}},
      {"hyperlink to another host left out", "<a href=http://other.lan/>", kAll, {}, {}},
      {"hyperlink to another host with other sites asked", "<a href=http://other.lan/>",
       kAll | kParseOtherSites, {}, {"A http://other.lan/"}},
      {"sibling domain is another host", "<a href=http://shop.host.lan/x>", kAll, {}, {}},
      {"same host in other case", "<a href=HTTP://WWW.HOST.LAN/z>", kAll, {}, {"A HTTP://WWW.HOST.LAN/z"}},
      {"frame, input and area", "<frame src=f.html><input type=image src=b.gif><area href=m.html>",
       kAll, {}, {"FRAME http://www.host.lan/dir/f.html", "INPUT http://www.host.lan/dir/b.gif",
                  "AREA http://www.host.lan/dir/m.html"}},
      {"body background", "<body bgcolor=white background=\"bg.jpg\">", kAll,
       {"BODY http://www.host.lan/dir/bg.jpg"}, {}},
      {"mail and other schemes skipped",
       "<a href=mailto:x@y><a href=\"javascript:go()\"><a href=https://www.host.lan/s><a href=news:c>",
       kAll, {}, {}},
      {"attribute without value before the wanted one", "<img ismap src=p.gif>", kAll,
       {"IMG http://www.host.lan/dir/p.gif"}, {}},
      {"attribute named in another's value", "<img alt=\"src=no.gif\" src=yes.gif>", kAll,
       {"IMG http://www.host.lan/dir/yes.gif"}, {}},
      {"empty value skips the tag", "<a href=\"\"><img src=>", kAll, {}, {}},
      {"entity amp in a value", "<a href=\"q?a=1&amp;b=2\">", kAll, {},
       {"A http://www.host.lan/dir/q?a=1&b=2"}},
      {"entities decoded once", "<a href=\"q?x=&amp;lt;&amp;amp;\">", kAll, {},
       {"A http://www.host.lan/dir/q?x=&lt;&amp;"}},
      {"base cut at its first blank", "<base href=\"http://b.lan/a%20b/ c.html\"><img src=i.gif>", kAll,
       {"IMG http://b.lan/a%20b/i.gif"}, {}},
      {"blank inside a quoted value", "<a href=\" my page.html \">", kAll, {},
       {"A http://www.host.lan/dir/my%20page.html"}},
      {"only embedded kinds", "<a href=a.html><img src=i.gif>", kParseEmbedded,
       {"IMG http://www.host.lan/dir/i.gif"}, {}},
      {"only hyperlinks", "<a href=a.html><img src=i.gif>", kParseLinks, {},
       {"A http://www.host.lan/dir/a.html"}},
      {"below the directory only", "<a href=sub/a.html><a href=/top.html>",
       kAll | kParseBelowDirectory, {}, {"A http://www.host.lan/dir/sub/a.html"}},
      {"base moves later links",
       "<a href=a.html><base href=\"http://b.lan/other/doc.html\"><img src=i.gif>", kAll,
       {"IMG http://b.lan/other/i.gif"}, {"A http://www.host.lan/dir/a.html"}},
      {"base without path", "<base href=http://b.lan><img src=i.gif>", kAll,
       {"IMG http://b.lan/i.gif"}, {}},
      {"relative base is ignored", "<base href=\"/x/\"><img src=i.gif>", kAll,
       {"IMG http://www.host.lan/dir/i.gif"}, {}},
  };
  const HTMLDOCORIGIN origin = Origin();
  for (const RESOLVECASE& c : cases) {
    SCOPED_TRACE(c.label);
    SCANNED got = Scan(c.html, c.kinds, &origin);
    EXPECT_EQ(got.embedded, c.embedded);
    EXPECT_EQ(got.links, c.links);
    EXPECT_EQ(got.answer, int(c.embedded.size() + c.links.size()));
  }
}

TEST(HtmlLinks, AnFtpDocumentKeepsItsLinksBelowItsDirectory) {
  HTMLDOCORIGIN origin = Origin("files.lan", "/pub/sub/");
  origin.ftp = 1;
  SCANNED got = Scan(
      "<a href=/pub/><a href=/pub/sub/x.zip><a href=\"http://Wendrake/Gateway-Cache\"><a href=y.txt>",
      kAll, &origin);
  EXPECT_EQ(got.links, (ENTRIES{"A ftp://files.lan/pub/sub/x.zip", "A ftp://files.lan/pub/sub/y.txt"}));
}

TEST(HtmlLinks, APortOfTheDocumentStaysInItsLinks) {
  HTMLDOCORIGIN origin = Origin("h.lan", "/a/b");
  origin.port = 8080;
  SCANNED got = Scan("<a href=c><a href=http://h.lan/d><a href=http://h.lan:8080/e>", kAll, &origin);
  // The same host on another port is another site.
  EXPECT_EQ(got.links, (ENTRIES{"A http://h.lan:8080/a/c", "A http://h.lan:8080/e"}));
}

TEST(HtmlLinks, CredentialsGoOnlyWithLinksToTheDocumentsOwnHost) {
  HTMLDOCORIGIN origin = Origin("shop-a.co.uk", "/");
  origin.authorization = "Basic dTpw";
  origin.cookie = "s=1";
  const std::string creds = "\r\nAuthorization: Basic dTpw\r\nCookie: s=1";
  SCANNED got = Scan(
      "<a href=x.html><img src=http://shop-a.co.uk/i.gif><a href=http://shop-b.co.uk/y>"
      "<a href=http://SHOP-A.co.uk/z><img src=/top.gif>"
      "<img src=http://cdn.lan/c.gif><base href=http://other.lan/><img src=r.gif>",
      kAll | kParseOtherSites, &origin);
  EXPECT_EQ(got.links, (ENTRIES{"A http://shop-a.co.uk/x.html" + creds, "A http://shop-b.co.uk/y",
                                "A http://SHOP-A.co.uk/z" + creds}));
  // Absolute URLs of embedded objects carry none, even to the same host;
  // relative ones below a base on another host carry nothing either.
  EXPECT_EQ(got.embedded, (ENTRIES{"IMG http://shop-a.co.uk/i.gif", "IMG http://shop-a.co.uk/top.gif" + creds,
                                   "IMG http://cdn.lan/c.gif", "IMG http://other.lan/r.gif"}));
}

TEST(HtmlLinks, ControlCharactersMadeByEntitiesDropTheLink) {
  HTMLDOCORIGIN origin = Origin();
  origin.cookie = "k=v";
  const char* cases[] = {
      "<a href=\"x.html&#13;&#10;Cookie: stolen\">",
      "<a href=x.html&#10;Host:evil>",
      "<img src=\"a&#9;b.gif\">",
      "<a href=\"a&#127;.html\">",
  };
  for (const char* html : cases) {
    SCOPED_TRACE(html);
    SCANNED got = Scan(html, kAll, &origin);
    for (const ENTRIES* list : {&got.links, &got.embedded})
      for (const std::string& entry : *list) {
        const std::string url = entry.substr(0, entry.find('\r'));
        for (char c : url) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << entry;
      }
  }
  // Literal tabs and line ends inside quotes are removed, as browsers do.
  SCANNED got = Scan("<a href=\"a\r\n.html\">", kAll, &origin);
  EXPECT_EQ(got.links, (ENTRIES{"A http://www.host.lan/dir/a.html\r\nCookie: k=v"}));
}

// A browser's path keeps its tabs: a link resolved against it is left out
// rather than made a URL of two words.
TEST(HtmlLinks, ALinkResolvedAgainstAPathHoldingATabIsLeftOut) {
  const HTMLDOCORIGIN origin = Origin("www.host.lan", "/a\tb/page.html");
  SCANNED got = Scan("<a href=x.html><img src=/top.gif><a href=http://www.host.lan/y>", kAll, &origin);
  EXPECT_EQ(got.links, (ENTRIES{"A http://www.host.lan/y"}));
  EXPECT_EQ(got.embedded, (ENTRIES{"IMG http://www.host.lan/top.gif"}));
}

TEST(HtmlLinks, MetaValuesGoToTheirLists) {
  struct CASE {
    const char* label;
    const char* html;
    ENTRIES equiv;
    ENTRIES names;
  };
  const std::string longContent(300, 'x');
  const CASE cases[] = {
      {"http-equiv quoted", "<META HTTP-EQUIV=\"PICS-Label\" CONTENT='(PICS-1.1 \"http://r.lan/\" l r (s 1))'>",
       {"PICS-Label (PICS-1.1 \"http://r.lan/\" l r (s 1))"}, {}},
      {"name unquoted, lower case", "<meta name=Voluntary content=\"x\">", {}, {"Voluntary x"}},
      {"quoted name with blanks", "<meta name=\"Voluntary Content Rating\" content=\"4\">", {},
       {"Voluntary Content Rating 4"}},
      {"no content attribute", "<meta http-equiv=Refresh url=x>", {}, {}},
      {"closing slash behind the content", "<meta name=\"r\" content='(PICS-1.1 \"s\")' />", {},
       {"r (PICS-1.1 \"s\")"}},
      {"attribute behind the content", "<meta name=n content=\"4\" scheme=\"x\">", {}, {"n 4"}},
      {"unquoted content is the rest of the tag", "<meta name=n content=a b>", {}, {"n a b"}},
      {"unknown first attribute", "<meta charset=utf-8>", {}, {}},
      {"empty name", "<meta name=\"\" content=x>", {}, {}},
      {"content too long", nullptr, {}, {}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string html =
        c.html ? std::string(c.html) : "<meta name=n content=\"" + longContent + "\">";
    SCANNED got = Scan(html, kParseMeta, nullptr);
    EXPECT_EQ(got.equiv, c.equiv);
    EXPECT_EQ(got.names, c.names);
  }
}

TEST(HtmlLinks, WithOnlyMetaAskedTheScanEndsWithTheHead) {
  const HTMLDOCORIGIN origin = Origin();
  const char* html = "<meta name=a content=1></HEAD><meta name=b content=2><img src=i.gif>";
  EXPECT_EQ(Scan(html, kParseMeta, &origin).names, (ENTRIES{"a 1"}));
  EXPECT_EQ(Scan("<meta name=a content=1><BODY><meta name=b content=2>", kParseMeta, &origin).names,
            (ENTRIES{"a 1"}));
  SCANNED all = Scan(html, kAll, &origin);
  EXPECT_EQ(all.names, (ENTRIES{"a 1", "b 2"}));
  EXPECT_EQ(all.embedded, (ENTRIES{"IMG http://www.host.lan/dir/i.gif"}));
}

TEST(HtmlLinks, EntityTable) {
  struct CASE {
    const char* in;
    const char* compact;
    const char* spaced;
  };
  const CASE cases[] = {
      {"a&amp;b", "a&b", "a&    b"},
      {"&lt;&gt;&quot;", "<>\"", "<   >   \"     "},
      {"&#65;&#255;", "A\xff", "A    \xff     "},
      {"&#256;&#0;&#;&#x41;", "&#256;&#0;&#;&#x41;", "&#256;&#0;&#;&#x41;"},
      {"&nbsp;&AMP;&amp", "&nbsp;&AMP;&amp", "&nbsp;&AMP;&amp"},
      {"&&amp;;", "&&;", "&&    ;"},
      {"", "", ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.in);
    std::string compact = c.in, spaced = c.in;
    compact.resize(DecodeHtmlEntities(compact.data(), 1));
    spaced.resize(DecodeHtmlEntities(spaced.data(), 0));
    EXPECT_EQ(compact, c.compact);
    EXPECT_EQ(spaced, c.spaced);
  }
}

TEST(HtmlLinks, TextOfAnyShapeEndsTheScanCleanly) {
  const HTMLDOCORIGIN origin = Origin();
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += char((i * 37 + 11) % 255 + 1);
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "<div><a href=n.html>";
  std::string oversized = "<img src=\"http://cdn.lan/" + std::string(5000, 'a') + "\">";
  std::string oversizedRelative = "<img src=\"" + std::string(5000, 'a') + "\">";
  std::string blanks;
  for (int i = 0; i < 150; ++i) blanks += "a b";
  std::string oversizedOnceEscaped = "<img src=\"http://cdn.lan/" + blanks + "\">";
  std::string manyAttributes = "<img";
  for (int i = 0; i < 20000; ++i) manyAttributes += " x=1";
  manyAttributes += " src=m.gif>";
  struct CASE {
    const char* label;
    std::string html;
    size_t embedded;
    size_t links;
  };
  const CASE cases[] = {
      {"unterminated tag", "<img src=a.gif", 0, 0},
      {"unterminated quote", "<img src=\"a.gif>", 1, 0},
      {"unterminated comment", "<!-- <img src=a.gif", 0, 0},
      {"comment hides its tag", "<!-- <a href=x.html> --><img src=b.gif>", 1, 0},
      {"only a bracket", "<", 0, 0},
      {"empty tag", "<>", 0, 0},
      {"closing bracket first", "><a href=x.html>", 0, 1},
      {"nul bytes read as blanks", std::string("<img\0src=a.gif><a href=b.html>", 30), 1, 1},
      {"binary", binary, 0, 0},
      {"deeply nested", nested, 0, 20000},
      {"oversized value cut to the limit", oversized, 1, 0},
      {"oversized relative value left out", oversizedRelative, 0, 0},
      {"absolute value oversized once its blanks are escaped left out", oversizedOnceEscaped, 0, 0},
      {"many attributes", manyAttributes, 1, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.label);
    SCANNED got = Scan(c.html, kAll, &origin);
    EXPECT_GE(got.answer, 0);
    EXPECT_EQ(got.embedded.size(), c.embedded);
    EXPECT_EQ(got.links.size(), c.links);
    for (const ENTRIES* list : {&got.links, &got.embedded})
      for (const std::string& entry : *list) EXPECT_LE(entry.size(), kMaxLinkUrl + 6);
  }
}

// A document read as it passes, piece by piece, gives the lists a scan of the
// whole gives, wherever the pieces cut it; a tag cut between pieces is held
// only up to its bound (a longer one is passed over, the tags after it read).
TEST(HtmlLinks, ADocumentFedInPiecesGivesWhatTheWholeGives) {
  const HTMLDOCORIGIN origin = Origin();
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += char((i * 37 + 11) % 255 + 1);
  std::string nested;
  for (int i = 0; i < 2000; ++i) nested += "<div><a href=n" + std::to_string(i) + ".html>";
  const std::string documents[] = {
      "<html><head><base href=\"http://other.lan/base/x.html\"><meta name=a content=1></head>"
      "<body><img src=\"../up.gif\"><a href='/root.html'>r</a><frame src=f.html><a href=http://www.host.lan/z>",
      "<!-- <a href=x.html> --><img src=b.gif><a href=c.html",
      std::string("<img\0src=a.gif><a href=b.html>", 30),
      "><a href=x.html><<img src=y.gif>>",
      binary,
      nested,
  };
  const size_t steps[] = {1, 2, 7, 64, 4096};
  for (const std::string& html : documents) {
    for (int kinds : {kAll, kParseEmbedded | kParseLinks, int(kParseMeta)}) {
      const SCANNED whole = Scan(html, kinds, &origin);
      for (size_t step : steps) {
        SCOPED_TRACE(html.substr(0, 40) + " step " + std::to_string(step) + " kinds " + std::to_string(kinds));
        HTMLDOCPARSED document(nullptr);
        ASSERT_EQ(document.BeginFeed(origin, kinds), 1);
        for (size_t at = 0; at < html.size(); at += step) document.Feed(std::string_view(html).substr(at, step));
        EXPECT_EQ(document.EndFeed(1), whole.answer);
        EXPECT_EQ(document.Feeding(), 0);
        EXPECT_EQ(document.doneKinds, kinds);
        EXPECT_EQ(Entries(document.embeddedList), whole.embedded);
        EXPECT_EQ(Entries(document.linkList), whole.links);
        EXPECT_EQ(Entries(document.httpEquivList), whole.equiv);
        EXPECT_EQ(Entries(document.metaNameList), whole.names);
      }
    }
  }
  // A tag longer than the bound, cut between pieces, is passed over; the
  // next tag is read.
  HTMLDOCPARSED document(nullptr);
  document.BeginFeed(origin, kAll);
  const std::string longTag = "<img alt=\"" + std::string(2 * kMaxHeldTag, 'x') + "\" src=long.gif>";
  for (size_t at = 0; at < longTag.size(); at += 1000) document.Feed(std::string_view(longTag).substr(at, 1000));
  document.Feed("<img src=after.gif>");
  EXPECT_EQ(document.EndFeed(1), 1);
  EXPECT_EQ(Entries(document.embeddedList), (ENTRIES{"IMG http://www.host.lan/dir/after.gif"}));
  // A feed dropped (the document never came whole) leaves nothing behind.
  HTMLDOCPARSED dropped(nullptr);
  dropped.BeginFeed(origin, kAll);
  dropped.Feed("<img src=a.gif><a href=b.html><meta name=c content=d>");
  EXPECT_EQ(dropped.EndFeed(0), 0);
  EXPECT_EQ(dropped.doneKinds, 0);
  EXPECT_TRUE(dropped.embeddedList.IsEmpty() && dropped.linkList.IsEmpty() && dropped.metaNameList.IsEmpty());
}

// A page read as it passes keeps its feed while its bytes go to the swap
// files or are given back as they are sent: the feed reads the pieces, not
// the object, and the links are there when the page has come whole.
TEST(HtmlLinks, APageReadAsItPassesKeepsItsFeedWhenItsBytesLeaveMemory) {
  for (int external : {0, 1}) {
    SCOPED_TRACE(external);
    auto* object = new HTTPOBJECT(nullptr, nullptr, "/dir/page.html", 1, 0);
    object->AddRef();
    HTMLDOCPARSED* document = GetParsedDocument(object);
    ASSERT_NE(document, nullptr);
    ASSERT_EQ(document->BeginFeed(Origin(), kParseEmbedded | kParseLinks), 1);
    FeedLinkScan(object, "<html><body><img src=first.gif>");
    object->SetDataState(1, external);
    FeedLinkScan(object, "<a href=last.html></body></html>");
    EXPECT_EQ(EndLinkFeed(object, 1), 1);
    ASSERT_EQ(object->document, document);
    EXPECT_EQ(Entries(document->embeddedList), (ENTRIES{"IMG http://www.host.lan/dir/first.gif"}));
    EXPECT_EQ(Entries(document->linkList), (ENTRIES{"A http://www.host.lan/dir/last.html"}));
    // Once read, a document over bytes that left memory goes with them.
    object->SetDataState(1, 1);
    EXPECT_EQ(object->document, nullptr);
    object->Release();
  }
}

// ---- stored form ----------------------------------------------------------------------

TEST(HtmlLinks, TheParsedDocumentReadsBackAsStoredAndADamagedOneIsRefused) {
  HTMLDOCPARSED document(nullptr);
  HTMLDOCORIGIN origin = Origin();
  origin.authorization = "Basic eDp5";
  std::string html =
      "<meta http-equiv=PICS-Label content=\"(PICS-1.1)\"><meta name=n content=v>"
      "<img src=i.gif><a href=a.html><frame src=f.html>";
  ASSERT_EQ(document.Scan(html.data(), html.size(), &origin, kAll), 5);
  const std::string stored = EncodeRecord(&document);

  HTMLDOCPARSED back(nullptr);
  ASSERT_EQ(DecodeRecord(stored, &back), 1);
  EXPECT_EQ(back.ErrorWord(), 0);
  EXPECT_EQ(back.doneKinds, kAll);
  EXPECT_EQ(Entries(back.embeddedList), Entries(document.embeddedList));
  EXPECT_EQ(Entries(back.linkList), Entries(document.linkList));
  EXPECT_EQ(Entries(back.httpEquivList), Entries(document.httpEquivList));
  EXPECT_EQ(Entries(back.metaNameList), Entries(document.metaNameList));

  // Every cut of the record, and counts that promise more than is there.
  for (size_t cut = 0; cut < stored.size(); ++cut) {
    HTMLDOCPARSED damaged(nullptr);
    const int answer = DecodeRecord(stored.substr(0, cut), &damaged);
    if (answer) {
      EXPECT_EQ(damaged.ErrorWord(), 0) << cut;
    } else {
      EXPECT_EQ(damaged.doneKinds, 0) << cut;
    }
  }
  HTMLDOCPARSED empty(nullptr);
  std::string inflated = EncodeRecord(&empty);
  // The first count of the body (behind the record's header) claims millions.
  const size_t countAt = inflated.size() - (4 * 4 + 1);
  const uint32_t huge = 0x7fffffff;
  std::memcpy(inflated.data() + countAt, &huge, 4);
  HTMLDOCPARSED claimed(nullptr);
  EXPECT_EQ(DecodeRecord(inflated, &claimed), 0);
  EXPECT_EQ(claimed.ErrorWord(), 1);
  EXPECT_EQ(claimed.embeddedList.Count(), 0);
}

TEST(HtmlLinks, TheDocumentIsStoredWithItsObject) {
  HTTPOBJECT object(nullptr, nullptr, "page");
  HTMLDOCPARSED* document = GetParsedDocument(&object);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(GetParsedDocument(&object), document);  // reused
  HTMLDOCORIGIN origin = Origin();
  const int kLinks = 200;
  std::string html = "<meta name=n content=v>";
  for (int i = 0; i < kLinks; ++i) html += "<a href=\"link-number-" + std::to_string(i) + ".html\">";
  ASSERT_EQ(document->Scan(html.data(), html.size(), &origin, kAll), kLinks + 1);
  object.SetCookie("c=1");
  object.KeepDataOut(1);

  HTTPOBJECT back(nullptr, nullptr, "page", 0, 0);
  ASSERT_EQ(DecodeRecord(EncodeRecord(&object), &back), 1);
  ASSERT_NE(back.document, nullptr);
  ASSERT_EQ(back.document->ClassTag(), HTTPOBJECT::kTagParsedDoc);
  auto* parsed = static_cast<HTMLDOCPARSED*>(back.document);
  EXPECT_EQ(parsed->linkList.Count(), kLinks);
  EXPECT_EQ(parsed->doneKinds, kAll);
  std::string value;
  EXPECT_EQ(HTMLDOCPARSED::GetMetaName(parsed, &value, "N"), 1);
  EXPECT_EQ(value, "v");
  EXPECT_EQ(back.cookie.value_or(""), "c=1");

  // Another kind of document is replaced by a parsed one.
  HTTPOBJECT page(nullptr, nullptr, "gen");
  ASSERT_NE(HTMLDOC::Create(&page, "T", nullptr, nullptr, nullptr), nullptr);
  HTMLDOCPARSED* made = GetParsedDocument(&page);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(page.document, made);
}

TEST(HtmlLinks, MetaLookUpsDecodeEntities) {
  HTMLDOCPARSED document(nullptr);
  std::string html =
      "<meta http-equiv=\"PICS-Label\" content='(PICS-1.1 &quot;http://r.lan/&quot; l r (s 1))'>";
  ASSERT_EQ(document.Scan(html.data(), html.size(), nullptr, kParseMeta), 1);
  std::string value;
  ASSERT_EQ(HTMLDOCPARSED::GetHttpEquiv(&document, &value, "pics-label"), 1);
  EXPECT_EQ(value, "(PICS-1.1 \"http://r.lan/\" l r (s 1))");
  EXPECT_EQ(HTMLDOCPARSED::GetHttpEquiv(&document, &value, "Refresh"), 0);
  EXPECT_EQ(HTMLDOCPARSED::GetMetaName(&document, &value, "pics-label"), 0);
}

// ---- asking for a parse and the follow-up requests --------------------------------------

TEST(HtmlLinks, AParseIsAskedForTheKindsNotYetDone) {
  EXCHANGE exchange("GET http://www.host.lan/dir/page.html HTTP/1.0\r\n\r\n",
                    "<meta name=n content=v><img src=i.gif><a href=a.html><a href=http://o.lan/>");
  PARSESETUP setup;
  setup.settings = &exchange.settings;
  // A browser's request without link retrieval or content checks wants nothing.
  EXPECT_EQ(WantedParseKinds(exchange.app, setup), 0);
  EXPECT_EQ(ParseResponseDocument(exchange.app, 0, setup), nullptr);

  exchange.settings.retrieveHtmlLinks = 1;
  exchange.settings.htmlLinkLevel = 1;
  EXPECT_EQ(WantedParseKinds(exchange.app, setup), kParseEmbedded | kParseLinks);
  HTMLDOCPARSED* document = ParseResponseDocument(exchange.app, 0, setup);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(exchange.object->document, document);
  EXPECT_EQ(Entries(document->embeddedList), (ENTRIES{"IMG http://www.host.lan/dir/i.gif"}));
  EXPECT_EQ(Entries(document->linkList), (ENTRIES{"A http://www.host.lan/dir/a.html"}));
  EXPECT_EQ(document->metaNameList.Count(), 0);

  // META alone later: the lists stay, the META values join.
  EXPECT_EQ(ParseResponseDocument(exchange.app, kParseMeta, setup), document);
  EXPECT_EQ(document->linkList.Count(), 1);
  EXPECT_EQ(document->metaNameList.Count(), 1);
  // Other sites asked: the link lists are made again, now with the other host.
  TRACEREC trace(TRC_APP);
  EXPECT_EQ(ParseResponseDocument(exchange.app, kParseLinks | kParseOtherSites, setup), document);
  EXPECT_TRUE(trace.Has("HTML Document Parsed"));
  EXPECT_EQ(Entries(document->linkList),
            (ENTRIES{"A http://www.host.lan/dir/a.html", "A http://o.lan/"}));
  EXPECT_EQ(Entries(document->embeddedList), (ENTRIES{"IMG http://www.host.lan/dir/i.gif"}));
}

struct SUBMITTED {
  std::string text;
  int32_t level;
};
std::vector<SUBMITTED>* submitted = nullptr;

int RecordSubmit(APPTYPE*, const char* text, int32_t level, LOCALREQUEST*, int) {
  submitted->push_back({text, level});
  return 1;
}

// The follow-up requests the document's links make, as submitted; *count is
// what the queueing answered.
std::vector<SUBMITTED> FollowUps(HTMLDOCPARSED* document, APPREQUEST* app, int* count = nullptr) {
  std::vector<SUBMITTED> made;
  submitted = &made;
  LINKSUBMITFN saved = LinkRequestSubmitter;
  LinkRequestSubmitter = RecordSubmit;
  const int queued = HTMLDOCPARSED::QueueLinkRequests(document, app);
  LinkRequestSubmitter = saved;
  submitted = nullptr;
  if (count) *count = queued;
  return made;
}

TEST(HtmlLinks, FollowUpRequestsCarryLevelsCredentialsAndTheReferer) {
  auto* type = new APPTYPE;
  type->AddRef();  // the local request's
  LOCALREQUEST* local = new LOCALREQUEST;
  local->AddRef();
  local->type = type;
  local->linkLevel = 1;
  auto* app = new LOCALAPPREQUEST(local);
  {
    EXCHANGE exchange(
        "GET http://www.host.lan/dir/page.html HTTP/1.0\r\nAuthorization: Basic dTpw\r\nCookie: c=1\r\n\r\n",
        "<img src=i.gif><frame src=f.html><a href=a.html><a href=a.html><img src=http://cdn.lan/x.gif>",
        app);
    PARSESETUP setup;
    EXPECT_EQ(WantedParseKinds(exchange.app, setup), kParseEmbedded | kParseLinks);
    HTMLDOCPARSED* document = ParseResponseDocument(exchange.app, 0, setup);
    ASSERT_NE(document, nullptr);

    int count = 0;
    const std::vector<SUBMITTED> made = FollowUps(document, exchange.app, &count);
    app->done = 1;  // no run of the server's to end

    const std::string creds = "\r\nAuthorization: Basic dTpw\r\nCookie: c=1";
    const std::string referer = "\r\nReferer: http://www.host.lan/dir/page.html\r\n";
    ASSERT_EQ(count, 4);  // the second a.html was visited already
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(made[0].text, "http://www.host.lan/dir/i.gif" + creds + referer);
    EXPECT_EQ(made[0].level, 0);
    EXPECT_EQ(made[1].text, "http://cdn.lan/x.gif" + referer);
    EXPECT_EQ(made[2].text, "http://www.host.lan/dir/f.html" + creds + referer);
    EXPECT_EQ(made[2].level, 1);  // a frame keeps the document's level
    EXPECT_EQ(made[3].text, "http://www.host.lan/dir/a.html" + creds + referer);
    EXPECT_EQ(made[3].level, 0);

}
  local->Release();
}

// A follow-up text read back as the gateway reads a submitted request.
HTTPREQUEST* Submitted(const std::string& text) {
  static HTTPREQMONITOR monitor(nullptr, REQUESTMONITOR::kInbound);
  return MakeSubmittedRequest(&monitor, text.c_str());
}

TEST(HtmlLinks, BackslashesInAPageNeverBecomeHeaderLinesOfFollowUps) {
  auto* type = new APPTYPE;
  type->AddRef();
  LOCALREQUEST* local = new LOCALREQUEST;
  local->AddRef();
  local->type = type;
  local->linkLevel = 1;
  auto* app = new LOCALAPPREQUEST(local);
  {
    EXCHANGE exchange("GET http://www.host.lan/dir/page.html HTTP/1.0\r\nCookie: c=1\r\n\r\n",
                      "<a href=\"x\\r\\nX-Injected: 1\"><img src=\"/i\\x0d\\x0aX-Injected: 2\">"
                      "<a href='http://www.host.lan/y\\nX-Injected:3'><a href=z\\q>",
                      app);
    PARSESETUP setup;
    HTMLDOCPARSED* document = ParseResponseDocument(exchange.app, 0, setup);
    ASSERT_NE(document, nullptr);
    const std::vector<SUBMITTED> made = FollowUps(document, exchange.app);
    app->done = 1;

    const char* paths[] = {"/i\\x0d\\x0aX-Injected:%202", "/dir/x\\r\\nX-Injected:%201",
                           "/y\\nX-Injected:3", "/dir/z\\q"};
    ASSERT_EQ(made.size(), 4u);
    for (size_t i = 0; i < made.size(); ++i) {
      SCOPED_TRACE(made[i].text);
      HTTPREQUEST* request = Submitted(made[i].text);
      ASSERT_NE(request, nullptr);
      // The value stays one URL, backslashes and all, and the page's cookie
      // and the referer are still the only header lines it adds.
      EXPECT_EQ(request->Path(), paths[i]);
      EXPECT_EQ(request->FindHeader("X-Injected"), nullptr);
      EXPECT_EQ(request->HeaderValue("Cookie"), "c=1");
      EXPECT_EQ(request->HeaderValue("Referer"), "http://www.host.lan/dir/page.html");
      request->Release();
    }
  }
  local->Release();
}

TEST(HtmlLinks, ARedirectCarriesCredentialsOnlyToTheSameSchemeHostAndPort) {
  struct CASE {
    const char* url;       // of the request that was redirected
    const char* location;
    const char* text;      // the follow-up's text (credentials marked "+": both lines)
  } cases[] = {
      {"http://h.test:8093/a", "/b", "GET http://h.test:8093/b+"},
      {"http://h.test:8093/a", "http://h.test:8093/c?q", "GET http://h.test:8093/c?q+"},
      {"http://h.test:8093/a", "HTTP://H.TEST:8093/c", "GET HTTP://H.TEST:8093/c+"},
      {"http://h.test/a", "http://h.test:80/c", "GET http://h.test:80/c+"},
      {"http://h.test:8093/a", "http://h.test/c", "GET http://h.test/c"},
      {"http://h.test:8093/a", "http://h.test:8094/c", "GET http://h.test:8094/c"},
      {"http://h.test:8093/a", "http://evil.test:8093/c", "GET http://evil.test:8093/c"},
      {"http://h.test:8093/a", "ftp://h.test:8093/c", "GET ftp://h.test:8093/c"},
      {"http://h.test:8093/a", "http://h.test:8093@evil.test/c", "GET http://h.test:8093@evil.test/c"},
      {"http://h.test:8093/a", "http://h.test:8093.evil.test/c", "GET http://h.test:8093.evil.test/c"},
      {"http://h.test:8093/a", "/x\\r\\nX-Injected: 1", "GET http://h.test:8093/x\\\\r\\\\nX-Injected: 1+"},
      {"http://h.test:8093/a", "/x\x01y", ""},
      {"http://h.test:8093/a", "/x\ty", ""},
  };
  const std::string creds = "\r\nAuthorization: Basic dTpw\r\nCookie: c=1";
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " -> " + c.location);
    char code[4] = {};
    const std::string head = std::string("GET ") + c.url +
                             " HTTP/1.0\r\nAuthorization: Basic dTpw\r\nCookie: c=1\r\n\r\n";
    HTTPREQUEST* request = MakeHttpRequest(nullptr, nullptr, head.data(), int32_t(head.size()), 0, code);
    ASSERT_NE(request, nullptr);
    std::string expected = c.text;
    const bool withCredentials = !expected.empty() && expected.back() == '+';
    if (withCredentials) expected.replace(expected.size() - 1, 1, creds);
    const std::string text = RedirectRequestText(request, c.location);
    EXPECT_EQ(text, expected);
    request->Release();
    if (text.empty()) continue;
    HTTPREQUEST* follow = Submitted(text);
    ASSERT_NE(follow, nullptr);
    EXPECT_EQ(follow->FindHeader("X-Injected"), nullptr);
    EXPECT_EQ(follow->FindHeader("Authorization") != nullptr, withCredentials);
    EXPECT_EQ(follow->FindHeader("Cookie") != nullptr, withCredentials);
    follow->Release();
  }
}

}  // namespace
