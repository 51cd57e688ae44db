// Web sites of the cache: site keys, the site's own store and the request
// headers saved for a site, which go out only with their own user's requests.
#include "http/httpsite.h"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(HttpSiteKey("ftp.host", 21, 21), "ftp.host");
}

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
  EXPECT_EQ(site->ranges, -1);
  EXPECT_EQ(site->restart, -1);
  EXPECT_EQ(site->requests, 0);
  ASSERT_NE(site->objects, nullptr);
  EXPECT_EQ(&site->objects->Mutex(), &sites.store->Mutex());
  EXPECT_EQ(site->objects->Ids(), sites.store->Ids());
  EXPECT_NE(site->GetOwnerNumber(), 0u);
  EXPECT_EQ(site->owner.ownerStore, site->objects);
  EXPECT_EQ(sites.store->FindObject("www.example.com"), site);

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
  ASSERT_NE(site->FindSavedHeader("alice", "Authxxx", 4), nullptr);
  EXPECT_EQ(site->FindSavedHeader("alice", "Authxxx", 4)->name, "Authorization");
  EXPECT_EQ(site->FindSavedHeader("alice", "Au", 4), nullptr);

  const struct {
    const char* user;
    const char* request;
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
    EXPECT_EQ(auth ? auth->Value() : std::string("-"), c.authorization ? c.authorization : "-");
    EXPECT_EQ(cookie ? cookie->Value() : std::string("-"), c.cookie ? c.cookie : "-");
    request->Release();
  }
  site->Release();
}

}  // namespace
