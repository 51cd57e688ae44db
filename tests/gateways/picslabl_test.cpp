/*
 * Exercises the parser for PICS label lists and the lookups on its result, through the public
 * interface of PICSLABELLIST. Most tests build a list from text, check its valid flag, find a
 * service entry by URL and then query that entry's labels, options or error report. Tables of
 * cases drive the larger tests, with a trace naming the case that failed. The entries and labels
 * they look at are raw pointers reached through the list, so they are used only while the LIST
 * holder is in scope.
 */
#include "gateways/picslabl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The expected reports in the entry-problem test and the texts in the first test spell this URL
// out, so a change here has to be made there as well.
constexpr const char kService[] = "http://ratings.example.invalid/v1";

// Holds one reference to a list for the length of a scope: AddRef on construction, Release on
// destruction. Pass it by reference only, since a copy would release the same reference a second
// time.
struct LIST {
  explicit LIST(const std::string& text, const char* url = nullptr) : list(new PICSLABELLIST(text.c_str(), url)) {
    list->AddRef();
  }
  ~LIST() { list->Release(); }
  PICSLABELLIST* operator->() const { return list; }
  PICSLABELLIST* list;
};

std::string Rating(PICSSINGLELABEL* label, const char* name) {
  std::string value;
  return label && label->GetRating(name, &value) ? value : "<none>";
}

}  // namespace

// Each text is a different legal spelling that must give a valid list. In the two-services case
// the wanted entry comes second, so v is 5 only if the lookup passes over the first service and
// its rating a.
TEST(PicsLabelList, ParsesShortAndLongFormsWithLabelAndServiceOptions) {
  struct Case {
    const char* name;
    std::string text;
    const char* version;
    int labels;
    const char* v;  // rating of v in the first label
  } cases[] = {
      {"short keywords", "(PICS-1.0 \"http://ratings.example.invalid/v1\" l r (v 2 lang 0))", "1.0", 1, "2"},
      {"long keywords", "(PICS-1.1 \"http://ratings.example.invalid/v1\" labels ratings (v 3 lang 0))", "1.1", 1, "3"},
      {"label options", "(PICS-1.1 \"http://ratings.example.invalid/v1\" l gen true comment \"c\" for "
                        "\"http://Www.Example.invalid/docs\" on \"1997.06.30T14:21-0500\" r (v 1))",
       "1.1", 1, "1"},
      {"service options", "(PICS-1.1 \"http://ratings.example.invalid/v1\" by \"someone\" gen true l r (v 0))",
       "1.1", 1, "0"},
      {"parenthesised labels", "(PICS-1.1 \"http://ratings.example.invalid/v1\" l ((r (v 1)) (for \"x.invalid\" r (v 4))))",
       "1.1", 2, "1"},
      {"multivalue and extension",
       "(PICS-1.1 \"http://ratings.example.invalid/v1\" l extension (optional \"http://e.invalid\" \"d (x)\") r (v (1 3)))",
       "1.1", 1, "1 3"},
      {"two services", "(PICS-1.1 \"http://other.invalid/\" l r (a 1) \"http://ratings.example.invalid/v1\" l r (v 5))",
       "1.1", 1, "5"},
      {"no outer parentheses", "PICS-1.1 \"http://ratings.example.invalid/v1\" l r (v 2)", "1.1", 1, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LIST list(c.text);
    // A failed ASSERT leaves the whole test, not just this case, so the cases after it do not run.
    ASSERT_EQ(list->valid, 1);
    EXPECT_STREQ(list->version, c.version);
    // The texts hold this URL in lower case, so the lookup has to ignore case. The rating name is
    // checked the same way below, with V against v.
    PICSSERVICEINFO* entry = list->FindService("HTTP://RATINGS.EXAMPLE.INVALID/V1");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->labels.labels.Count(), c.labels);
    EXPECT_EQ(Rating(entry->labels.labels.FirstObject(), "V"), c.v);
    // An entry without problems returns 0, and a null message pointer is accepted when the caller
    // wants only the result.
    EXPECT_EQ(entry->ReportErrors(nullptr), 0);
  }
}

// The word must match as a whole, quoted or not and in either case: t and true count, while the
// prefix tr and the longer trueish do not. An unrecognised word means not generic; it does not
// make the list invalid.
TEST(PicsLabelList, GenericTakesTrueInItsThreeSpellings) {
  struct Case {
    const char* word;
    int generic;
  } cases[] = {{"t", 1}, {"T", 1}, {"TRUE", 1}, {"true", 1}, {"\"true\"", 1},
               {"f", 0}, {"false", 0}, {"tr", 0}, {"trueish", 0}, {"1", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    LIST list(std::string("(PICS-1.1 \"") + kService + "\" l gen " + c.word + " r (v 1))");
    ASSERT_EQ(list->valid, 1);
    EXPECT_EQ(list->FindService(kService)->labels.labels.FirstObject()->IsGeneric(), c.generic);
    // The label has no for option, so whether it applies to an unrelated URL depends on gen alone.
    EXPECT_EQ(list->AppliesTo("http://any.invalid/"), c.generic);
  }
}

// The options stand before the l keyword and so belong to the service entry. The first label has
// none of its own, which means its generic flag can only be inherited.
TEST(PicsLabelList, OptionsAreStoredAndInherited) {
  LIST list(std::string("(PICS-1.1 \"") + kService +
            "\" by \"the rater\" gen true for \"HTTP://Docs.Example.Invalid\" l r (v 1) md5 \"abc\" r (v 2))");
  ASSERT_EQ(list->valid, 1);
  PICSSERVICEINFO* entry = list->FindService(kService);
  ASSERT_NE(entry, nullptr);
  // Zero filled, and its size must agree with the length given to TEXTSPAN below.
  char by[64] = {};
  DATAVALUE* option = entry->options.FindOption("BY");
  ASSERT_NE(option, nullptr);
  option->GetValue(TEXTSPAN(by, 64), 1);
  EXPECT_STREQ(by, "the rater");
  EXPECT_EQ(entry->options.generic, 1);
  // The stored URL is already normalised: scheme dropped, host in lower case and a closing slash
  // added to a bare host.
  EXPECT_EQ(entry->options.forUrl, "docs.example.invalid/");
  PICSSINGLELABEL* label = entry->labels.labels.FirstObject();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->IsGeneric(), 1);
  EXPECT_EQ(label->AppliesTo("http://docs.example.invalid/a/b.html", nullptr), 1);
  EXPECT_EQ(list->AppliesTo("docs.example.invalid/x"), 1);
  EXPECT_EQ(list->AppliesTo("http://elsewhere.invalid/"), 1);  // the entry itself is generic
}

TEST(PicsLabelList, ForUrlsAreComparedInOneNormalForm) {
  struct Case {
    const char* forUrl;
    const char* document;
    int applies;
  } cases[] = {
      {"http://Www.Example.Invalid", "http://www.example.invalid/", 1},
      {"http://Www.Example.Invalid", "HTTP://WWW.EXAMPLE.INVALID/any/page.html", 1},
      {"www.example.invalid/docs", "http://www.example.invalid/docs/a.html", 1},
      {"www.example.invalid/docs", "http://www.example.invalid/docs", 1},
      {"www.example.invalid/docs", "http://www.example.invalid/docsextra/a", 0},
      {"http://www.example.invalid/page.html", "http://www.example.invalid/page.html", 1},
      {"http://www.example.invalid/page.html", "http://www.example.invalid/page.html?x=1", 1},
      {"http://www.example.invalid/Page.html", "http://www.example.invalid/page.html", 0},
      {"ftp://www.example.invalid/", "http://other.example.invalid/", 0},
      {"www.example.invalid:8080/x", "http://www.example.invalid:8080/x/y", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.forUrl) + " " + c.document);
    LIST list(std::string("(PICS-1.1 \"") + kService + "\" l for \"" + c.forUrl + "\" r (v 1))");
    ASSERT_EQ(list->valid, 1);
    std::string message;
    PICSSERVICEINFO* entry = list->FindService(kService);
    PICSSINGLELABEL* found = entry->labels.FindLabel(c.document, 0, &message);
    EXPECT_EQ(found != nullptr, c.applies == 1);
    // The message quotes the normalised for URL, not the text as written in the list.
    if (!c.applies) {
      EXPECT_EQ(message, "The rating label is not valid for this URL. The rating label is for: " +
                             NormalizePicsUrl(c.forUrl));
    }
  }
  EXPECT_EQ(NormalizePicsUrl("http://Mixed.Case.Invalid/Path/Dir"), "mixed.case.invalid/Path/Dir");
  // Blanks and extra slashes between the scheme and the host are skipped.
  EXPECT_EQ(NormalizePicsUrl("https:// \t//Host.Invalid"), "host.invalid/");
  // The limit of 255 characters includes the added slash, so a long host is shortened to leave
  // room for it.
  EXPECT_EQ(NormalizePicsUrl(std::string(400, 'h')).size(), 255u);
  EXPECT_EQ(NormalizePicsUrl(std::string(400, 'h')).back(), '/');
}

// These lists parse as valid; the problem belongs to the entry, and ReportErrors returns 1 for it.
// An unknown error word is reported as Unknown but keeps its explanation, and an entry without a
// labels keyword reads the same as one with an empty l.
TEST(PicsLabelList, EntryProblemsAreReportedWithTheirTexts) {
  struct Case {
    const char* name;
    std::string entry;
    const char* report;  // nullptr: a problem that writes nothing
  } cases[] = {
      {"request denied", "error (request-denied \"test\")",
       "\nhttp://ratings.example.invalid/v1 Service Error: request-denied Explanation: test"},
      {"service unavailable", "error (service-unavailable)",
       "\nhttp://ratings.example.invalid/v1 Service Error: service-unavailable"},
      {"unknown error", "error (gremlins \"why\")",
       "\nhttp://ratings.example.invalid/v1 Service Error:  Unknown Explanation: why"},
      {"no ratings", "error (no-rating \"nothing here\")", nullptr},
      {"label error", "l error (not-labeled \"http://x.invalid/\")",
       "\nhttp://ratings.example.invalid/v1 Label Error: not-labeled Explanation: http://x.invalid/"},
      {"no labels", "l", "\nhttp://ratings.example.invalid/v1 missing rating label(s)"},
      {"entry ends at once", "", "\nhttp://ratings.example.invalid/v1 missing rating label(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LIST list(std::string("(PICS-1.1 \"") + kService + "\" " + c.entry + ")");
    ASSERT_EQ(list->valid, 1);
    PICSSERVICEINFO* entry = list->FindService(kService);
    ASSERT_NE(entry, nullptr);
    std::string message;
    EXPECT_EQ(entry->ReportErrors(&message), 1);
    // The no-rating case still returns 1 but leaves the message empty, so callers cannot take an
    // empty message to mean no problem.
    EXPECT_EQ(message, c.report ? c.report : "");
  }
  // A no-rating answer sets its own flag and leaves error at 0, which keeps it apart from a
  // service error.
  LIST noRating(std::string("(PICS-1.1 \"") + kService + "\" error (no-rating \"x\"))");
  EXPECT_EQ(noRating->FindService(kService)->noRatings, 1);
  EXPECT_EQ(noRating->FindService(kService)->error, 0);
}

TEST(PicsLabelList, MalformedTruncatedBinaryAndOversizedListsAreInvalid) {
  // A well-formed list; dropping its last 4 characters ends the text right after lang, inside the
  // ratings.
  std::string good = std::string("(PICS-1.1 \"") + kService + "\" l r (v 2 lang 0))";
  // The binary text is cut to 22 bytes, which ends it just after the \xfe name and its space. The
  // deep group is balanced, 5000 opening against 5000 closing, so it is the nesting and not a
  // missing parenthesis that must be refused.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blank", "   \r\n"},
      {"service before version", std::string("(\"") + kService + "\" PICS-1.1 l r (v 2))"},
      {"unknown version", std::string("(PICS-2.0 \"") + kService + "\" l r (v 2))"},
      {"unknown word after the service", std::string("(PICS-1.1 \"") + kService + "\" bogus l r (v 2))"},
      {"unknown word in a label", std::string("(PICS-1.1 \"") + kService + "\" l sigh r (v 2))"},
      {"rating without value", std::string("(PICS-1.1 \"") + kService + "\" l r (v))"},
      {"ratings without parenthesis", std::string("(PICS-1.1 \"") + kService + "\" l r v 2)"},
      {"option without value", std::string("(PICS-1.1 \"") + kService + "\" l for)"},
      {"unclosed extension", std::string("(PICS-1.1 \"") + kService + "\" l extension (optional r (v 2))"},
      {"stray close", ")"},
      {"nested value list", std::string("(PICS-1.1 \"") + kService + "\" l r (v (1 (2))))"},
      {"truncated in ratings", good.substr(0, good.size() - 4)},
      {"truncated after version", "(PICS-1.1"},
      {"truncated open list", "(PICS-1.1 \"" + std::string(kService) + "\" l r (v 2 lang 0)"},
      {"binary", std::string("(PICS-1.1 \x01\xff\x7f\x80 l r (\xfe 2))", 22)},
      {"deep label groups", std::string("(PICS-1.1 \"s\" l ") + std::string(5000, '(') + "r (v 1)" +
                                std::string(5000, ')') + ")"},
      {"oversized", "(PICS-1.1 " + std::string(200000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LIST list(c.text);
    EXPECT_EQ(list->valid, 0);
  }
  // Oversized words are cut, not overrun; the list itself is still read.
  LIST longWords("(PICS-1.1 \"" + std::string(5000, 's') + "\" l comment \"" + std::string(5000, 'c') +
                 "\" r (" + std::string(3000, 'n') + " 1))");
  EXPECT_EQ(longWords->valid, 1);
  // Of the 5000 characters in the service name the first 64 are kept.
  EXPECT_EQ(std::string(longWords->services.FirstObject()->serviceId), std::string(64, 's'));
  LIST nullText(good);
  // LIST takes a std::string, which cannot be built from a null pointer, so this list is made
  // directly and its AddRef and Release are paired by hand.
  PICSLABELLIST* none = new PICSLABELLIST(nullptr);
  none->AddRef();
  EXPECT_EQ(none->valid, 0);
  none->Release();
}
