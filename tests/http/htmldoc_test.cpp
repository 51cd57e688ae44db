// Generated documents: the exact skeleton, the two-pass build into one buffer,
// escaping of outside texts, reuse and refusal of a built document.
#include "http/htmldoc.h"

#include <gtest/gtest.h>

#include <string>

#include "http/httpobj.h"
#include "http/httpresp.h"

namespace {

// Builds small pages with HTMLDOC::Create and checks both the bytes left in the object and the
// binding between object and document. A PAGE row holds the inputs of one build and the exact
// result. The later tests call Create again on an object that already has a document, where the
// outcome depends on that document's kind and on whether it was built.
struct PAGE {
  const char* what;
  const char* title;
  const char* heading;
  // Unlike title and heading, the two texts go into the body as markup, so a caller must escape
  // outside words in them beforehand.
  const char* text1;
  const char* text2;
  // Written without the closing zero byte, which the checks add.
  std::string html;
};

TEST(HtmlDocument, PagesAreExactAndEndInOneZeroByte) {
  const std::string head = "<HTML><HEAD><TITLE>";
  const PAGE cases[] = {
      {"skeleton", "", nullptr, nullptr, nullptr,
       head + "</TITLE></HEAD>\r\n<BODY></BODY></HTML>"},
      {"title and heading", "Not Found", "Not Found", nullptr, nullptr,
       head + "Not Found</TITLE></HEAD>\r\n<BODY><H1>Not Found</H1></BODY></HTML>"},
      {"two texts", "T", nullptr, "<P>one</P>", "<P>two</P>",
       head + "T</TITLE></HEAD>\r\n<BODY><P>one</P><P>two</P></BODY></HTML>"},
      {"outside title and heading escaped", "<script>x</script>", "a&b \"q\" 'r'", nullptr, nullptr,
       head + "&lt;script&gt;x&lt;/script&gt;</TITLE></HEAD>\r\n<BODY><H1>a&amp;b &quot;q&quot; "
              "&#39;r&#39;</H1></BODY></HTML>"},
  };
  for (const PAGE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPOBJECT object(nullptr, nullptr, "page");
    HTMLDOC* document = HTMLDOC::Create(&object, c.title, c.heading, c.text1, c.text2);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(object.document, document);
    EXPECT_EQ(object.generated, 1);
    EXPECT_EQ(object.Data(), c.html + std::string(1, '\0'));
    // The document's size counts the zero byte, as does the object's data; GeneratedPageLength
    // leaves it out and gives the length of the HTML alone.
    EXPECT_EQ(document->size, int32_t(c.html.size() + 1));
    EXPECT_EQ(GeneratedPageLength(&object), c.html.size());
    char type[32] = {};
    EXPECT_EQ(object.GetHeader(TEXTSPAN(type, sizeof type), "Content-Type"), 1);
    EXPECT_STREQ(type, "text/html");
  }
}

// Five characters are replaced: both quotes, both angle brackets and the ampersand. Bytes from
// 0x80 up pass unchanged.
TEST(HtmlDocument, EscapeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"><script>alert(1)</script>", "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a=1&b=2", "a=1&amp;b=2"},
      {"it's", "it&#39;s"},
      {"\x80\xff", "\x80\xff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HtmlEscape(in), out);
}

TEST(HtmlDocument, BuiltDocumentRefusesASecondBuildAndKeepsItsPage) {
  HTTPOBJECT object(nullptr, nullptr, "page");
  HTMLDOC* first = HTMLDOC::Create(&object, "one", nullptr, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  const std::string page = object.Data();
  // The second Create finds the built document still bound, refuses and unbinds it. The page and
  // its generated mark stay, and because nothing is bound any more the third Create succeeds.
  EXPECT_EQ(HTMLDOC::Create(&object, "two", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(object.document, nullptr);  // detached and released
  EXPECT_EQ(object.Data(), page);
  EXPECT_EQ(object.generated, 1);
  // A fresh document builds again.
  ASSERT_NE(HTMLDOC::Create(&object, "two", nullptr, nullptr, nullptr), nullptr);
  EXPECT_NE(object.Data().find("two"), std::string::npos);
}

TEST(HtmlDocument, DocumentOfAnotherKindIsReplaced) {
  HTTPOBJECT object(nullptr, nullptr, "page");
  // The constructor binds the document to the object by itself, as the check below shows.
  HTTPDOC* other = new HTTPDOC(&object);
  other->AddRef();
  ASSERT_EQ(object.document, other);
  HTMLDOC* made = HTMLDOC::Create(&object, "t", nullptr, nullptr, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(object.document, made);
  // Without a title the document is only made and bound.
  HTTPOBJECT bare(nullptr, nullptr, "bare");
  // A null title skips the build, whereas the empty title of the skeleton case above gives a whole
  // page.
  HTMLDOC* unbuilt = HTMLDOC::Create(&bare, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(unbuilt, nullptr);
  EXPECT_EQ(bare.DataLength(), 0u);
  EXPECT_EQ(bare.generated, 1);
}

TEST(HtmlDocument, NoObjectNoPage) {
  EXPECT_EQ(HTMLDOC::Create(nullptr, "t", nullptr, nullptr, nullptr), nullptr);
  // No object holds this document, so the test takes its own reference and gives it back.
  HTMLDOC* loose = new HTMLDOC(nullptr);
  loose->AddRef();
  EXPECT_EQ(loose->Build("t", nullptr, nullptr, nullptr), 0);
  loose->Release();
}

}  // namespace
