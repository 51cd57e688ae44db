// Web sites of the cache: site keys, the site's own store and the request
// headers saved for a site, which go out only with their own user's requests,
// and the label lists kept for a site.
#include "http/httpsite.h"

#include <gtest/gtest.h>

#include <string>

#include "gateways/picslabl.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "platform/idcontrol.h"

namespace {

TEST(HttpSite, Keys) {
  const struct {
    const char* host;
    int port;
    const char* key;
  } cases[] = {
      {"WWW.Example.COM", 80, "www.example.com"},
      {"www.example.com", 8080, "www.example.com:8080"},
      {"host", 0, "host"},
      {"wendrake", 80, "wendrake"},
      {"", 81, ":81"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpSiteKey(c.host, c.port), c.key) << c.host;
  // The third argument takes the place of 80 as the port left out of the key, so 21 disappears
  // here.
  EXPECT_EQ(HttpSiteKey("ftp.host", 21, 21), "ftp.host");
}

// Members are initialised in declaration order, so ids must stay above store, whose constructor
// takes it. The tests release their site before this goes out of scope.
struct SITES {
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "HTTP", "HTTP Web Sites", nullptr, nullptr, 0, ids);
  ~SITES() {
    store->Release();
    ids->Release();
  }
};

TEST(HttpSite, OwnStoreSharesTheSiteStoresMutexAndNumbers) {
  SITES sites;
  HTTPSITE* site = new HTTPSITE(sites.store, nullptr, "www.example.com", 1);
  site->AddRef();
  EXPECT_EQ(site->Name(), "www.example.com");
  // -1 means not known yet, as distinct from the learned answers 0 and 1.
  EXPECT_EQ(site->ranges, -1);
  EXPECT_EQ(site->restart, -1);
  EXPECT_EQ(site->requests, 0);
  ASSERT_NE(site->objects, nullptr);
  // Addresses are compared, so this proves one shared mutex and not merely a similar one.
  EXPECT_EQ(&site->objects->Mutex(), &sites.store->Mutex());
  EXPECT_EQ(site->objects->Ids(), sites.store->Ids());
  EXPECT_NE(site->GetOwnerNumber(), 0u);
  EXPECT_EQ(site->owner.ownerStore, site->objects);
  EXPECT_EQ(sites.store->FindObject("www.example.com"), site);

  // The store is passed to operator new as well as to the constructor. No separate insert call
  // follows, yet the lookup below finds the object by its path.
  HTTPOBJECT* object = new (site->objects) HTTPOBJECT(site->objects, site, "/index.html");
  object->AddRef();
  EXPECT_EQ(object->IsBlocked(), 0);  // no object allocator given
  EXPECT_EQ(site->objects->FindObject("/index.html"), object);
  object->Release();
  site->Release();
}

TEST(HttpSite, SavedHeadersBelongToTheirUser) {
  SITES sites;
  HTTPSITE* site = new HTTPSITE(sites.store, nullptr, "shop.example");
  site->AddRef();
  site->SaveHeader("alice", "Authorization", "Basic YWxpY2U6cA==");
  site->SaveHeader("alice", "Cookie", "s=1");
  // Because this replaces "s=1", alice ends with two saved headers, which is why her plain request
  // below has 2 applied.
  site->SaveHeader("alice", "cookie", "s=2");  // replaces, ignoring case
  site->SaveHeader("bob", "Cookie", "b=9");

  std::string value;
  EXPECT_EQ(site->GetSavedHeader(&value, "alice", "COOKIE"), 1);
  EXPECT_EQ(value, "s=2");
  EXPECT_EQ(site->HasSavedHeader("alice", "authorization"), 1);
  EXPECT_EQ(site->HasSavedHeader("alice", "Authorization", "Basic b3RoZXI6cA=="), 0);
  EXPECT_EQ(site->HasSavedHeader("alice", "Authorization", "BASIC YWXPY2U6CA=="), 1);
  EXPECT_EQ(site->HasSavedHeader("bob", "Authorization"), 0);
  EXPECT_EQ(site->GetSavedHeader(&value, "carol", "Cookie"), 0);
  // Only the first 4 characters count, so "Auth" finds "Authorization" whatever follows; a name
  // shorter than that length, like "Au" below, finds nothing.
  ASSERT_NE(site->FindSavedHeader("alice", "Authxxx", 4), nullptr);
  EXPECT_EQ(site->FindSavedHeader("alice", "Authxxx", 4)->name, "Authorization");
  EXPECT_EQ(site->FindSavedHeader("alice", "Au", 4), nullptr);

  const struct {
    const char* user;
    const char* request;
    // Counts only headers really added: a request that brings its own Cookie keeps "own=1", so
    // alice's count drops from 2 to 1.
    int applied;
    const char* authorization;  // expected afterwards, or null for none
    const char* cookie;
  } cases[] = {
      {"alice", "GET http://shop.example/ HTTP/1.0\r\n\r\n", 2, "Basic YWxpY2U6cA==", "s=2"},
      {"alice", "GET http://shop.example/ HTTP/1.0\r\nCookie: own=1\r\n\r\n", 1, "Basic YWxpY2U6cA==",
       "own=1"},
      {"bob", "GET http://shop.example/ HTTP/1.0\r\n\r\n", 1, nullptr, "b=9"},
      {"carol", "GET http://shop.example/ HTTP/1.0\r\n\r\n", 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    char code[4] = {};
    const std::string text = c.request;
    HTTPREQUEST* request = MakeHttpRequest(nullptr, nullptr, text.data(), int32_t(text.size()), 0, code);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(site->ApplySavedHeaders(request, c.user), c.applied);
    DATAVALUE* auth = request->FindHeader("Authorization");
    DATAVALUE* cookie = request->FindHeader("Cookie");
    // "-" stands for a missing header on both sides, which keeps a null pointer from ever being
    // turned into a string.
    EXPECT_EQ(auth ? auth->Value() : std::string("-"), c.authorization ? c.authorization : "-");
    EXPECT_EQ(cookie ? cookie->Value() : std::string("-"), c.cookie ? c.cookie : "-");
    request->Release();
  }
  site->Release();
}

}  // namespace

namespace {

// A parsed label list for a document; the test's reference.
PICSLABELLIST* Labels(const char* service, int generic, const char* url) {
  std::string text = std::string("(PICS-1.1 \"") + service + "\" l " + (generic ? "gen true " : "") + "r (v 1))";
  auto* list = new PICSLABELLIST(text.c_str(), url);
  list->AddRef();
  EXPECT_EQ(list->valid, 1) << text;
  return list;
}

// The rows run against one site and build on each other, so their order matters. Labels marked
// "gen true" land in specificLabels and are told apart by service; the others land in
// genericLabels and are told apart by service and page, ignoring the URL's case.
TEST(HttpSite, LabelListsAreKeptOnlyWhenTheyBringSomethingNew) {
  constexpr const char* kOne = "http://ratings-one.example.invalid/v1";
  constexpr const char* kTwo = "http://ratings-two.example.invalid/v1";
  constexpr const char* kPage = "http://site.example/a.html";
  SITES sites;
  HTTPSITE* site = new HTTPSITE(sites.store, nullptr, "site.example");
  site->AddRef();
  struct CASE {
    const char* what;
    const char* service;
    int generic;
    const char* url;
    int kept;
    // Sizes of the two lists after the row, not what the row added: a repeated label leaves them
    // unchanged.
    size_t specific, general;
  } cases[] = {
      {"a generic label: specific list", kOne, 1, kPage, 1, 1, 0},
      {"the same again", kOne, 1, kPage, 0, 1, 0},
      {"another service", kTwo, 1, kPage, 1, 2, 0},
      {"a label for the page: generic list", kOne, 0, kPage, 1, 2, 1},
      {"the same page in other letters", kOne, 0, "HTTP://SITE.EXAMPLE/a.html", 0, 2, 1},
      {"another page", kOne, 0, "http://site.example/b.html", 1, 2, 2},
      {"another service for the page", kTwo, 0, kPage, 1, 2, 3},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    PICSLABELLIST* list = Labels(c.service, c.generic, c.url);
    EXPECT_EQ(site->AddLabelList(list), c.kept);
    EXPECT_EQ(site->specificLabels.size(), c.specific);
    EXPECT_EQ(site->genericLabels.size(), c.general);
    // Drops only the test's reference; kept lists are still looked up after the loop, so the site
    // must hold its own.
    list->Release();
  }
  // Index 1 is kTwo's list, because lists stay in the order they were added.
  EXPECT_EQ(site->FindSpecificLabels(kPage, kTwo), site->specificLabels[1]);
  EXPECT_EQ(site->FindSpecificLabels(kPage, "http://none.example.invalid/"), nullptr);
  // "B.HTML" matches the list kept for b.html, the second one added, and must not stop at a.html's
  // list from the same service.
  EXPECT_EQ(site->FindGenericLabels("http://site.example/B.HTML", kOne), site->genericLabels[1]);
  EXPECT_EQ(site->FindGenericLabels("http://site.example/c.html", kOne), nullptr);
  EXPECT_EQ(site->AddLabelList(nullptr), 0);
  site->Release();  // the kept lists go with the site
}

}  // namespace
