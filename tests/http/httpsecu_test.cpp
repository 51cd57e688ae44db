// The content checks: PICS labels of a document's META values against fixture
// rating systems, labels saved for the site and its referrer, the Voluntary
// Content Rating, the site list, the refusal pages and their challenges, and
// the override by the security password.
#include "http/httpsecu.h"
#include "http/httpsite.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gateways/tcpsecur.h"
#include "http/htmlpars.h"
#include "http/httpdefi.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "platform/strutil.h"
#include "server/appinst.h"
#include "exchange.h"
#include "support/configdir.h"

namespace {

// The one rating system the tests load. Its category "v" knows the values 0, 1 and 3, and SetUp
// sets the limit for it to 1, so "v 0" passes and "v 3" is refused. The service address must equal
// the default one in Label, or labels would count as coming from an unknown service.
constexpr const char kFirst[] = R"(((PICS-version 1.1)
 (rating-system "http://ratings.example.invalid/system")
 (rating-service "http://ratings.example.invalid/v1")
 (name "First")
 (category (transmit-as "v") (name "Violence")
   (label (name "None") (value 0)) (label (name "Fighting") (value 1))
   (label (name "Killing") (value 3))))
)";

// The quotes are written as entities because the label ends up inside an HTML attribute; the
// document parser turns them back. Label("v 3") gives a PICS-1.1 list for the fixture's service
// that ends in "l r (v 3))".
std::string Label(const std::string& ratings, const char* service = "http://ratings.example.invalid/v1") {
  return "(PICS-1.1 &quot;" + std::string(service) + "&quot; l r (" + ratings + "))";
}
// CONTENT is held in single quotes, so a label passed in must not contain an apostrophe.
std::string Meta(const std::string& label) {
  return "<META HTTP-EQUIV=\"PICS-Label\" CONTENT='" + label + "'>";
}

// SetUp loads no rating system for this service, so its ratings cannot be judged at all.
std::string UnknownServiceMeta() { return Meta(Label("x 1", "http://unknown.example.invalid/")); }

// Base64 makes four characters of every started group of three bytes, plus one for the closing
// zero: the 11 bytes of "user:secret" need 4 * ((11 + 2) / 3) + 1 = 17.
std::string Basic(const std::string& credentials) {
  std::vector<char> out(4 * ((credentials.size() + 2) / 3) + 1);
  Base64Encode(credentials.c_str(), out.data());
  return std::string("Basic ") + out.data();
}

// A request with its reply, the reply's document parsed for its META values.
struct CHECKED : EXCHANGE {
  // Each header passed in must bring its own line end, as only the blank line that closes the head
  // is added here. The URL is absolute, as in a request to a proxy.
  CHECKED(const std::string& headers, const std::string& html,
          const char* url = "http://www.example.invalid/page.html")
      : EXCHANGE(std::string("GET ") + url + " HTTP/1.0\r\n" + headers + "\r\n", html) {
    // Scan takes a writable buffer, so it works on a copy and the caller's text stays as it was.
    std::string text = html;
    GetParsedDocument(object)->Scan(text.data(), text.size(), nullptr, kParseMeta);
  }
};

// The refusal page the checks asked for: its code and explanation.
struct REFUSAL {
  std::string code;
  std::string html;
};
// RecordRefusal has no parameter for a context, so it finds the running test's record through this
// pointer. SetUp must set it before a check can refuse, and TearDown clears it because the record
// dies with the fixture.
REFUSAL* lastRefusal = nullptr;

// Stands in for the real refusal page: it keeps the code and explanation for the test to compare
// and answers with a status response built without the explanation. The caller has to release that
// response.
HTTPRESPONSE* RecordRefusal(HTTPREQUEST* request, const char* code, const char* html) {
  lastRefusal->code = code;
  lastRefusal->html = html;
  return BuildStatusResponse(request, code, nullptr, 0, 0);
}

class ContentChecks : public ::testing::Test {
 protected:
  // The files are written first because the loads below read them. LoadSiteList must report 2, one
  // for each line of SITES.LST; "wendrake" is listed on purpose, so that a test can show the
  // gateway's own pages pass all the same.
  void SetUp() override {
    config.dir.Write("FIRST.RAT", kFirst);
    config.dir.Write("FIRST.INI", "[Violence]\nvalue=1\n");
    config.dir.Write("SITES.LST", "bad.example.invalid\nwendrake\n");
    security = new TCPSECURITY;
    // The fixture's own reference, given back in TearDown. The pointer in checks is set without a
    // further one, so the checks must not be used after that.
    security->AddRef();
    ASSERT_NE(security->AddRatingSystem("FIRST.RAT"), nullptr);
    ASSERT_EQ(security->LoadSiteList("SITES.LST", 1), 2);
    security->password = PASSWORD("secret");
    checks.security = security;
    checks.refusalPage = RecordRefusal;
    lastRefusal = &refusal;
  }
  void TearDown() override {
    lastRefusal = nullptr;
    security->Release();
  }

  // "" when the response passes, else the refusal's code; the response is checked
  // for the challenge the code asks for.
  std::string Judge(HTTPRESPONSE* (*check)(APPREQUEST*, const CONTENTCHECKS&), EXCHANGE& exchange,
                    const char* realm) {
    // Cleared first, so that a code or explanation left by an earlier case cannot be taken for
    // this one's.
    refusal = REFUSAL();
    HTTPRESPONSE* answer = check(exchange.app, checks);
    // A refusal is made for the request: the reply under test stays its result.
    exchange.request->result = exchange.response;
    if (!answer) return "";
    // The header is read before the answer is released. Codes that start with "401", such as
    // "401_b", must carry a challenge with exactly this realm; the 474 codes must carry none, or
    // the browser would ask for a password that cannot help.
    const std::string challenge = answer->HeaderValue("WWW-Authenticate");
    if (refusal.code.compare(0, 3, "401") == 0)
      EXPECT_EQ(challenge, std::string("Basic realm = \"") + realm + "\"");
    else
      EXPECT_EQ(challenge, "");
    answer->Release();
    return refusal.code;
  }

  CONFIGDIR config;
  TCPSECURITY* security = nullptr;
  CONTENTCHECKS checks;
  REFUSAL refusal;
};

// The realm tells the user which refusal the password would lift. Label checks, on a response or
// on saved labels, use the first; the site list uses the second.
constexpr const char* kRatingRealm = "Wendrake Content Rating Override";
constexpr const char* kSiteRealm = "Wendrake Blocked Site Override";

// Runs a table of documents through CheckResponse. Without authentication a refusal is a 474 code,
// with it a 401 code. The ending tells the cause: "_b" for a label that decided, "_a" or nothing
// for a document without one.
TEST_F(ContentChecks, DocumentsAreJudgedByTheirLabels) {
  struct CASE {
    const char* label;
    std::string html;
    int viewNonRated;
    int authenticate;
    int vcrLevel;  // 0: VCR off
    const char* code;
    const char* explanation;  // a part of the page's explanation
  };
  // With the limit at 1, the value 0 is within it and 3 is over it. The third label names a
  // service without a loaded rating system.
  const std::string allowed = Meta(Label("v 0"));
  const std::string blocked = Meta(Label("v 3"));
  const std::string unknown = Meta(Label("x 1", "http://unknown.example.invalid/"));
  // Viewing non-rated sites lets missing and invalid PICS labels pass, but not a valid label over
  // the limits. Where a document has several labels the first one that can be judged settles it,
  // so allowed + blocked passes while blocked + allowed gives "474_b".
  const CASE cases[] = {
      {"no label", "<p>hi</p>", 0, 0, 0, "474", ""},
      {"no label, authentication on", "<p>hi</p>", 0, 1, 0, "401_a", ""},
      {"no label, non-rated sites viewed", "<p>hi</p>", 1, 0, 0, "", ""},
      {"label within the limits", allowed, 0, 0, 0, "", ""},
      {"label over the limits", blocked, 1, 0, 0, "474_b", ""},
      {"label over the limits, authentication on", blocked, 0, 1, 0, "401_b", ""},
      {"an accepted label decides before a later one", allowed + blocked, 0, 0, 0, "", ""},
      {"a blocking label decides before a later one", blocked + allowed, 0, 0, 0, "474_b", ""},
      {"invalid label", Meta("(PICS-1.1 broken"), 0, 0, 0, "474_b",
       "PICS label-list is invalid. The label was: (PICS-1.1 broken"},
      {"invalid label, non-rated sites viewed", Meta("(PICS-1.1 broken"), 1, 0, 0, "", ""},
      {"only an unknown service", unknown, 0, 0, 0, "474_b",
       "Document rated with services not currently supported by Wendrake:<BR>"
       "http://unknown.example.invalid/"},
      {"VCR label allowed", "<meta name=\"Voluntary Content Rating\" content=\"adult\">", 0, 0, 1, "", ""},
      {"VCR label blocked", "<meta name=\"Voluntary Content Rating\" content=\"'adult\">", 1, 0, 2, "474_b",
       ""},
      {"VCR label unknown", "<meta name=\"Voluntary Content Rating\" content=\"odd\">", 1, 1, 2, "401_b",
       "odd"},
      {"PICS decides before VCR", allowed + "<meta name=\"Voluntary Content Rating\" content=\"adult\">", 0,
       0, 2, "", ""},
  };
  security->contentRatingEnabled = 1;
  for (const CASE& c : cases) {
    // All rows share one security object, so each row sets every switch it depends on; otherwise
    // it would inherit the values of the row before.
    SCOPED_TRACE(c.label);
    security->viewNonRatedSites = c.viewNonRated;
    security->authenticateCensoredSites = c.authenticate;
    security->vcrRatingEnabled = c.vcrLevel ? 1 : 0;
    // Level 1 lets "adult" pass. When VCR is off the level is still set to 2, so that a row
    // passing with VCR off does not owe it to a lenient level.
    security->vcr->level = uint8_t(c.vcrLevel ? c.vcrLevel : 2);
    CHECKED exchange("", c.html);
    EXPECT_EQ(Judge(CheckResponse, exchange, kRatingRealm), c.code);
    // An empty text is found at position 0 of any string, so rows without an explanation test the
    // code alone.
    EXPECT_NE(refusal.html.find(c.explanation), std::string::npos) << refusal.html;
  }
}

TEST_F(ContentChecks, ResponsesWithoutAParsedDocumentOrChecksPass) {
  security->contentRatingEnabled = 1;
  CHECKED parsed("", "<p>no label</p>");
  // The refusal comes first as a control: it proves that this very exchange is refused while its
  // document is there, so the pass after SetDocument(nullptr) can only come from the missing
  // document.
  EXPECT_EQ(Judge(CheckResponse, parsed, kRatingRealm), "474");
  parsed.object->SetDocument(nullptr);
  EXPECT_EQ(Judge(CheckResponse, parsed, kRatingRealm), "");
  CHECKED generated("", "<p>no label</p>");
  // A reply marked as generated is not judged, although its document has no label and would
  // otherwise get "474".
  generated.object->generated = 1;
  EXPECT_EQ(Judge(CheckResponse, generated, kRatingRealm), "");
  security->contentRatingEnabled = 0;
  CHECKED off("", "<p>no label</p>");
  EXPECT_EQ(Judge(CheckResponse, off, kRatingRealm), "");
  // Without a security object there is nothing to judge by, and the response passes.
  checks.security = nullptr;
  EXPECT_EQ(Judge(CheckResponse, off, kRatingRealm), "");
}

TEST_F(ContentChecks, TheRefusalPageShowsTheExplanationEscapedWithLineBreaks) {
  security->contentRatingEnabled = 1;
  checks.refusalPage = nullptr;  // the plain page of the code
  // The entities become real angle brackets when the attribute is parsed, so the label reaches the
  // page as markup unless it is escaped again. Its outer parenthesis is never closed, which makes
  // it invalid and gets its text quoted in the explanation.
  CHECKED exchange("", Meta("(PICS-1.1 &lt;script&gt;alert(1)&lt;/script&gt;") + UnknownServiceMeta());
  HTTPRESPONSE* answer = CheckResponse(exchange.app, checks);
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer->statusCode, "474");
  ASSERT_NE(answer->body, nullptr);
  const std::string text = answer->body->Data();
  EXPECT_EQ(text.find("<script>"), std::string::npos) << text;
  EXPECT_NE(text.find("&lt;script&gt;alert(1)"), std::string::npos) << text;
  // The length must be that of the finished page, after escaping and line breaks have made the
  // text longer.
  EXPECT_EQ(answer->HeaderValue("Content-Length"), std::to_string(text.size()));
  auto* page = dynamic_cast<TCPOBJECT*>(answer->body);
  ASSERT_NE(page, nullptr);
  char expires[64] = {};
  // An expiry date in the past makes caches treat the page as stale, so a refusal is not shown
  // again once the settings or the password would let the document through.
  EXPECT_EQ(page->GetHeader(TEXTSPAN(expires, sizeof expires), "Expires"), 1);
  EXPECT_STREQ(expires, "Mon, 01 Jan 1990 00:00:00 GMT");
  answer->Release();

  // Two lines of explanation are shown joined by "<BR>".
  CHECKED unknown("", UnknownServiceMeta());
  // This test calls CheckResponse without Judge, so it puts the reply back as the request's result
  // itself.
  exchange.request->result = exchange.response;
  answer = CheckResponse(unknown.app, checks);
  ASSERT_NE(answer, nullptr);
  EXPECT_NE(answer->body->Data().find("Wendrake:<BR>http://unknown.example.invalid/"), std::string::npos)
      << answer->body->Data();
  answer->Release();
}

// Follows the order in which labels are asked: the document's own, then those saved for its site,
// then those of the referring page's site. Each step empties the site's store first, so that only
// the labels it adds can decide.
TEST_F(ContentChecks, SavedLabelsOfTheSiteAndOfTheReferrerDecide) {
  security->contentRatingEnabled = 1;
  SITELABELS site;
  SITELABELS referrer;
  checks.siteLabels = &site;
  int lookups = 0;
  // Plays the service's site table: it runs the given test on the labels of the one host it knows
  // and answers -1 for a host without saved labels. The counter shows that the checks really
  // asked.
  checks.referringSite = [&](const std::string& host, const std::function<int(SITELABELS&)>& test) {
    ++lookups;
    return host == "ref.example.invalid" ? test(referrer) : -1;
  };
  // Labels for a whole site, received with one of its pages.
  auto generic = [](const std::string& ratings, const char* page) {
    std::string text = "(PICS-1.1 \"http://ratings.example.invalid/v1\" gen true l r (" + ratings + "))";
    auto* list = new PICSLABELLIST(text.c_str(), page);
    list->AddRef();
    return list;
  };
  auto clear = [](SITELABELS& labels) {
    labels.specific.Clear(1);
    labels.generic.Clear(1);
  };

  // A document of the site without labels of its own: the site's saved labels decide.
  PICSLABELLIST* blocking = generic("v 3", "http://www.example.invalid/other.html");
  ASSERT_EQ(blocking->valid, 1);
  ASSERT_EQ(site.AddLabelList(blocking), 1);
  // The return value is 1 when the store gained something and 0 when the same list comes again.
  EXPECT_EQ(site.AddLabelList(blocking), 0);  // nothing new
  {
    CHECKED exchange("", "<p>no label</p>");
    EXPECT_EQ(Judge(CheckResponse, exchange, kRatingRealm), "474_b");
    EXPECT_EQ(Judge(CheckSavedLabels, exchange, kRatingRealm), "474_b");
  }
  // Emptying the store does not end the list, as the test holds its own reference until the end.
  clear(site);
  PICSLABELLIST* passing = generic("v 0", "http://www.example.invalid/other.html");
  site.AddLabelList(passing);
  {
    CHECKED exchange("", "<p>no label</p>");
    EXPECT_EQ(Judge(CheckResponse, exchange, kRatingRealm), "");
    EXPECT_EQ(Judge(CheckSavedLabels, exchange, kRatingRealm), "");
  }
  clear(site);

  // The referring page's labels may let it pass; another referrer's may not.
  PICSLABELLIST* referring = generic("v 0", "http://ref.example.invalid/start.html");
  EXPECT_EQ(referrer.AddLabelList(referring), 1);
  referring->Release();
  {
    // The host is written in capitals while the lookup compares with "ref.example.invalid", so
    // this passes only if the host is put in lower case before the lookup.
    CHECKED exchange("Referer: http://REF.example.invalid/start.html\r\n", "<p>no label</p>");
    EXPECT_EQ(Judge(CheckResponse, exchange, kRatingRealm), "");
    EXPECT_EQ(Judge(CheckSavedLabels, exchange, kRatingRealm), "");
    CHECKED other("Referer: http://elsewhere.invalid/\r\n", "<p>no label</p>");
    // With no label found anywhere the two checks differ: CheckResponse reports an unrated
    // document with "474", CheckSavedLabels answers "474_b".
    EXPECT_EQ(Judge(CheckResponse, other, kRatingRealm), "474");
    EXPECT_EQ(Judge(CheckSavedLabels, other, kRatingRealm), "474_b");
  }
  EXPECT_GT(lookups, 0);

  // A document's own label is offered to the site's store.
  {
    CHECKED exchange("", Meta(Label("v 0")));
    EXPECT_EQ(Judge(CheckResponse, exchange, kRatingRealm), "");
    // The store was emptied above, so the labels it has now can only come from this document.
    EXPECT_EQ(site.HasLabels(), 1);
  }
  blocking->Release();
  passing->Release();
}

TEST_F(ContentChecks, TheSiteListRefusesListedSitesButNeverTheGatewaysOwnPages) {
  struct CASE {
    const char* url;
    int enabled;
    int authenticate;
    const char* code;
  };
  // The same listed host gives "474_c" or "401_c" depending on authentication, and passes when
  // site blocking is off. The last row's host is in the list too, yet it is the gateway's own name
  // and must stay reachable.
  const CASE cases[] = {
      {"http://bad.example.invalid/x.html", 1, 0, "474_c"},
      {"http://bad.example.invalid/x.html", 1, 1, "401_c"},
      {"http://bad.example.invalid/x.html", 0, 0, ""},
      {"http://good.example.invalid/", 1, 0, ""},
      {"http://Wendrake/Gateway-Status", 1, 0, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.url);
    security->siteBlockingEnabled = c.enabled;
    security->authenticateCensoredSites = c.authenticate;
    CHECKED exchange("", "", c.url);
    EXPECT_EQ(Judge(CheckRequest, exchange, kSiteRealm), c.code);
    if (*c.code) {
      // The explanation has to name the site that was refused.
      EXPECT_NE(refusal.html.find("bad.example.invalid"), std::string::npos) << refusal.html;
    }
  }
}

TEST_F(ContentChecks, TheSecurityPasswordGrantsTheOverrideAndGoesNoFurther) {
  struct CASE {
    const char* label;
    std::string authorization;  // the request's own; empty: none
    const char* saved;          // the user's saved one for the site, or null
    const char* password;
    int granted;
  };
  // Either part of the credentials may hold the password, and it must match exactly. The substr(6)
  // calls cut off "Basic " so that a row can write the scheme or the blanks after it in its own
  // way. With an empty security password nothing is granted, even though the empty parts of ":"
  // would equal it.
  const CASE cases[] = {
      {"password part", Basic("user:secret"), nullptr, "secret", 1},
      {"user name part", Basic("secret:anything"), nullptr, "secret", 1},
      {"case counts", Basic("user:Secret"), nullptr, "secret", 0},
      {"scheme case counts", "basic " + Basic("user:secret").substr(6), nullptr, "secret", 0},
      {"blanks and line ends before the value", "Basic \t " + Basic("user:secret").substr(6), nullptr,
       "secret", 1},
      {"no colon: the whole is the user name", Basic("secret"), nullptr, "secret", 1},
      {"a zero byte cuts the part", Basic(std::string("u:secret\0x", 10)), nullptr, "secret", 1},
      {"other scheme", "Digest secret", nullptr, "secret", 0},
      {"malformed base64", "Basic !!!!", nullptr, "secret", 0},
      {"saved credentials of the user", "", "Basic c2VjcmV0Ong=", "secret", 1},
      {"own credentials come before the saved ones", Basic("a:b"), "Basic c2VjcmV0Ong=", "secret", 0},
      {"empty security password grants nothing", Basic(":"), nullptr, "", 0},
      {"empty parts never match an empty password", Basic("user:"), nullptr, "", 0},
  };
  {
    // The request's general words belong to other uses: none of them grants it.
    CHECKED exchange("", "");
    for (int32_t& word : exchange.request->words) word = 1;
    EXPECT_EQ(HasContentOverride(exchange.request, "secret"), 0);
  }
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.label);
    CHECKED exchange(c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n", "");
    const std::string saved = c.saved ? c.saved : "";
    // A null pointer means that the user has no saved credentials. They are looked at only when
    // the request brings none, which is why "a:b" is refused although the saved ones would do.
    EXPECT_EQ(HasContentOverride(exchange.request, c.password, c.saved ? &saved : nullptr), c.granted);
    // The head as it would be sent on to the server.
    const std::string upstream = exchange.request->Head(1);
    if (c.granted && !c.authorization.empty()) {
      // The credential was for the gateway: it is not forwarded.
      EXPECT_EQ(upstream.find("Authorization"), std::string::npos) << upstream;
      // The header is gone by now and no saved credentials are passed, so this second grant must
      // come from what the request itself remembers. Later checks of the same request depend on
      // that.
      EXPECT_EQ(HasContentOverride(exchange.request, c.password), 1);  // remembered
    } else if (!c.authorization.empty()) {
      // Credentials that do not match may be meant for the origin server, so they have to stay in
      // the request.
      EXPECT_NE(upstream.find("Authorization"), std::string::npos) << upstream;
    }
  }
}

TEST_F(ContentChecks, TheOverrideLetsRefusedResponsesAndRequestsThrough) {
  security->contentRatingEnabled = 1;
  security->siteBlockingEnabled = 1;
  // The password stands in the user name part, which counts just as well as the password part.
  const std::string secret = "Authorization: " + Basic("secret:x") + "\r\n";
  for (int authenticate = 0; authenticate < 2; ++authenticate) {
    SCOPED_TRACE(authenticate);
    security->authenticateCensoredSites = authenticate;
    // The override counts only where the refusal asks for credentials.
    CHECKED response(secret, Meta(Label("v 3")));
    // The same credentials are sent in both rounds. Without authentication they change nothing and
    // the refusal stays a 474; with it the response passes.
    EXPECT_EQ(Judge(CheckResponse, response, kRatingRealm), authenticate ? "" : "474_b");
    CHECKED request(secret, "", "http://bad.example.invalid/");
    EXPECT_EQ(Judge(CheckRequest, request, kSiteRealm), authenticate ? "" : "474_c");
  }
}

}  // namespace

namespace {

// The definition's methods answer 1 for pass and 0 for refuse, where the plain functions return
// null or a response. The refusal itself is built in a separate step, RefuseResponse.
TEST_F(ContentChecks, TheServiceDefinitionAnswersWithItsContentFilter) {
  auto* definition = new HTTPDEFINITION(nullptr, 0);
  definition->AddRef();
  // This is the definition's own security object, not the fixture's, so its rating system, site
  // list and switches have to be set up again. The files are those SetUp wrote.
  TCPSECURITY* own = definition->Security();
  ASSERT_NE(own, nullptr);
  ASSERT_NE(own->AddRatingSystem("FIRST.RAT"), nullptr);
  ASSERT_EQ(own->LoadSiteList("SITES.LST", 1), 2);
  own->contentRatingEnabled = 1;
  own->siteBlockingEnabled = 1;
  {
    CHECKED blocked("", Meta(Label("v 3")));
    EXPECT_EQ(definition->CheckResponse(blocked.app), 0);
    // The reply under test stays the request's result.
    EXPECT_EQ(blocked.request->result, blocked.response);
    HTTPRESPONSE* refusal = definition->RefuseResponse(blocked.app);
    ASSERT_NE(refusal, nullptr);
    EXPECT_STREQ(refusal->statusCode, "474");
    refusal->Release();
    // RefuseResponse builds its answer for the request, so the reply is put back as the result, as
    // Judge does.
    blocked.request->result = blocked.response;
    CHECKED allowed("", Meta(Label("v 0")));
    EXPECT_EQ(definition->CheckResponse(allowed.app), 1);
    CHECKED listed("", "", "http://bad.example.invalid/");
    EXPECT_EQ(definition->CheckRequest(listed.app), 0);
    CHECKED free("", "", "http://good.example.invalid/");
    EXPECT_EQ(definition->CheckRequest(free.app), 1);
  }
  {
    // The labels saved for the request's site, and those of its referrer, are
    // the ones the service keeps with its sites.
    HTTPSITE* site = definition->MakeSite("www.example.invalid", 0);
    HTTPSITE* referrer = definition->MakeSite("ref.example.invalid", 0);
    auto generic = [](const char* ratings, const char* page) {
      const std::string text =
          std::string("(PICS-1.1 \"http://ratings.example.invalid/v1\" gen true l r (") + ratings + "))";
      auto* list = new PICSLABELLIST(text.c_str(), page);
      list->AddRef();
      return list;
    };
    PICSLABELLIST* blocking = generic("v 3", "http://www.example.invalid/other.html");
    PICSLABELLIST* passing = generic("v 0", "http://ref.example.invalid/start.html");
    // The site refuses with "v 3" and the referrer passes with "v 0", so the outcome shows whose
    // labels were asked first.
    ASSERT_EQ(site->labels.AddLabelList(blocking), 1);
    ASSERT_EQ(referrer->labels.AddLabelList(passing), 1);
    blocking->Release();
    passing->Release();
    HTTPSITE* plain = definition->MakeSite("plain.example.invalid", 0);
    // In the first row both hosts have labels and the site's own decide, so it is refused. In the
    // third row the site has none and the referrer's let it pass. The other two find no labels and
    // are refused.
    struct CASE {
      const char* headers;
      HTTPSITE* site;
      int passes;
    } cases[] = {{"Referer: http://ref.example.invalid/start.html\r\n", site, 0},
                 {"", plain, 0},
                 {"Referer: http://ref.example.invalid/start.html\r\n", plain, 1},
                 {"Referer: http://elsewhere.invalid/\r\n", plain, 0}};
    for (const CASE& c : cases) {
      SCOPED_TRACE(c.headers);
      CHECKED unrated(c.headers, "<p>no label</p>", "http://plain.example.invalid/page.html");
      // The site is set by hand and need not match the URL: the first row asks for the plain host
      // but is judged as the blocking site.
      unrated.request->site = c.site;
      EXPECT_EQ(definition->CheckSavedLabels(unrated.app), c.passes);
      // The pointer was set without taking a reference, so it is taken back before the exchange is
      // destroyed.
      unrated.request->site = nullptr;
    }
  }
  {
    // Without a stored parse the definition parses the META values itself.
    CHECKED unparsed("", Meta(Label("v 3")));
    // Drops the parse that CHECKED made, so the definition has to read the reply's body itself to
    // find the label.
    unparsed.object->SetDocument(nullptr);
    HTMLDOCPARSED* document = definition->ParseResponseDocument(unparsed.app, 0);
    ASSERT_NE(document, nullptr);
    // The document holds one META element with HTTP-EQUIV, so exactly one entry is expected.
    EXPECT_EQ(document->httpEquivList.Count(), 1);
    EXPECT_EQ(definition->CheckResponse(unparsed.app), 0);
  }
  // The exchanges above lie in inner blocks and are gone by now, so none of them outlives the
  // definition and its sites.
  definition->Release();
}

}  // namespace
