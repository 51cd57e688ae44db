// The web cache at work: replies kept in the memory level, else on disk, found
// again after the cache is closed and opened again; a body cut short never
// served; a second browser waiting on a document still arriving and served as
// its data comes; revalidation; eviction by size.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/httpcach.h"
#include "http/httpcfg.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/diskcach.h"
#include "platform/memcache.h"
#include "platform/trace.h"
#include "server/appinst.h"
#include "server/localreq.h"
#include "support/tempdir.h"

namespace {

constexpr uint32_t kNow = 1'700'000'000;

std::string HttpDate(uint32_t seconds) {
  char text[kTimeTextSize];
  return TIMEVALUE(seconds).Format(text, 0, 1);
}

// A request's step: what the cache hands it and how often it was restarted.
class STEP : public APPREQUEST {
  WD_CLASSINFO(STEP, "STEP", "TSTP")
 public:
  int Restart(int, DATAOBJECT*) override {
    ++restarts;
    return 1;
  }
  int restarts = 0;
};

// One browser request with its step and what the cache left bound to it.
struct BROWSER {
  HTTPREQUEST* request = nullptr;
  STEP* step = new STEP;
  HTTPCACHEUSE use;

  BROWSER(const HTTPCFG* settings, const std::string& text) {
    step->AddRef();
    char code[4] = {};
    request = MakeHttpRequest(nullptr, settings, text.data(), int32_t(text.size()), 0, code);
    EXPECT_NE(request, nullptr) << text;
    if (request) {
      request->process = step;
      step->message = request;
    }
  }
  ~BROWSER() {
    use.Clear();
    if (step->waiting) step->StopWaiting(0);
    if (request) {
      if (request->result) request->result->Release();
      request->process = nullptr;
      request->Release();
    }
    step->message = nullptr;
    step->Release();
  }
  HTTPRESPONSE* Answer() const { return request ? dynamic_cast<HTTPRESPONSE*>(request->result) : nullptr; }
};

std::string Get(const char* url, const char* extra = "") {
  return std::string("GET ") + url + " HTTP/1.0\r\n" + extra + "\r\n";
}

// The web cache over a directory: the site store, a memory level above a disk level.
struct WEBCACHE {
  explicit WEBCACHE(const std::string& directory, int32_t memoryLimit = 1 << 20, int32_t memoryThreshold = 0,
                    int32_t diskLimit = 1 << 22, int ioThread = 0) {
    settings.cacheEnabled = 1;
    settings.cacheRefreshMethod = 1;
    ids = new IDCONTROL(0, 1);
    sites = new DATASTORE(1, "HTTP", "HTTP Web Sites", nullptr, nullptr, 0, ids);
    memory = new MEMCACHE(memoryLimit, memoryThreshold);
    memory->AddRef();
    disk = new DISKCACHE(diskLimit, 0, directory.c_str(), ".DEF", ".DAT");
    disk->AddRef();
    disk->ownerSubdirectories = 1;
    memory->SetLower(disk);
    cache.settings = &settings;
    cache.siteStore = sites;
    cache.memory = memory;
    cache.disk = disk;
    cache.objectAllocator = &allocator;
    cache.InstallCallbacks();
    EXPECT_EQ(memory->Open(nullptr, 0), 1);
    // With the I/O thread the disk level writes its index when it closes.
    EXPECT_EQ(disk->Open(nullptr, ioThread), 1);
  }
  ~WEBCACHE() {
    Close(1);
    // Every object leaves its site and the levels before the sites go.
    for (int32_t left = sites->Rows().Count(); left > 0 && !sites->Rows().IsEmpty(); --left) {
      HTTPSITE* site = sites->Rows().First()->As<HTTPSITE>();
      if (!site) break;
      for (int32_t objects = site->objects->Rows().Count(); objects > 0 && !site->objects->Rows().IsEmpty();
           --objects) {
        DATAOBJECT* object = site->objects->Rows().First()->As<DATAOBJECT>();
        object->AddRef();
        site->objects->RemoveObject(object, 1);
      }
      sites->RemoveObject(site, 1);
    }
    sites->Release();
    memory->Release();
    disk->Release();
    ids->Release();
  }
  void Close(int discard) {
    if (closed) return;
    closed = 1;
    memory->Close(discard);
    disk->Close(discard);
  }

  // A server's reply to the browser's request, its body filling the bound object.
  HTTPRESPONSE* Reply(BROWSER& browser, const std::string& head, const std::string& body) {
    HTTPRESPONSE* response = new HTTPRESPONSE(browser.request, head.c_str(), -1, 0);
    response->AddRef();
    EXPECT_EQ(response->ParseHead(), 1) << head;
    if (browser.use.object) {
      response->body = browser.use.object;
      browser.use.object->AddRef();
      browser.use.object->SetData(body);
      browser.use.object->prepared = 1;
      browser.use.object->expectedTotal = response->ContentLength();
    }
    return response;
  }
  // Looks the browser's request up; the answer stays paired with it.
  HTTPRESPONSE* Lookup(BROWSER& browser, TIMEVALUE now = TIMEVALUE(kNow)) {
    return LookupCache(&cache, browser.request, &browser.use, now);
  }
  // Receives a whole reply for the browser and keeps it.
  void Fetch(BROWSER& browser, const std::string& head, const std::string& body, int failed = 0) {
    HTTPRESPONSE* response = Reply(browser, head, body);
    HTTPRESPONSE* sent = StoreResponse(&cache, browser.request, &browser.use, response, 1, failed, TIMEVALUE(kNow));
    if (sent) sent->Release();
  }
  DATAOBJECT* Find(const char* site, const char* name) {
    HTTPSITE* found = dynamic_cast<HTTPSITE*>(sites->FindObject(site));
    return found ? found->objects->FindObject(name, 1) : nullptr;
  }

  HTTPCFG settings;
  IDCONTROL* ids;
  DATASTORE* sites;
  MEMCACHE* memory;
  DISKCACHE* disk;
  ALLOCATOR allocator{MakeTag("HTOB"), sizeof(HTTPOBJECT), 65492, 1};
  HTTPWEBCACHE cache;
  int closed = 0;
};

// A server's reply head; its document is kept for an hour unless the extra
// lines say how long.
std::string Head(int length, const char* extra = "") {
  const std::string lines = extra;
  const bool says = lines.find("Cache-Control") != std::string::npos || lines.find("Expires") != std::string::npos;
  return "HTTP/1.1 200 OK\r\nDate: " + HttpDate(kNow) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + (says ? "" : "Cache-Control: max-age=3600\r\n") + extra + "\r\n";
}

std::string BodyOf(HTTPRESPONSE* response) {
  return response && response->body ? response->body->Data() : std::string();
}

TEST(HttpStore, RepliesAreKeptInMemoryOrOnDiskAndFoundAfterAReopen) {
  TEMPDIR dir;
  const std::string big(5000, 'b');
  {
    WEBCACHE web(dir.Path(), 1 << 20, 1000, 1 << 22, 1);  // above 1000 bytes: the disk level
    BROWSER small(&web.settings, Get("http://www.example.com/small.txt"));
    EXPECT_EQ(web.Lookup(small), nullptr);
    ASSERT_NE(small.use.object, nullptr);
    DATAOBJECT* smallObject = small.use.object;
    web.Fetch(small, Head(5), "hello");
    EXPECT_NE(smallObject->memoryLevel, nullptr);

    BROWSER large(&web.settings, Get("http://WWW.example.com:8080/large.bin", "Authorization: Basic YTpi\r\n"));
    EXPECT_EQ(web.Lookup(large), nullptr);
    DATAOBJECT* largeObject = large.use.object;
    // Fetched with credentials: kept for others only as the server allows.
    web.Fetch(large, Head(int(big.size()), "Cache-Control: public, max-age=3600\r\n"), big);
    EXPECT_EQ(largeObject->memoryLevel, nullptr);
    EXPECT_NE(largeObject->diskLevel, nullptr);

    // A second browser gets the kept copy.
    BROWSER again(&web.settings, Get("http://www.example.com/small.txt"));
    HTTPRESPONSE* hit = web.Lookup(again);
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->GetStatus(), "200");
    EXPECT_EQ(BodyOf(hit), "hello");
    EXPECT_EQ(hit->HeaderValue("Content-Length"), "5");
    EXPECT_EQ(hit->HeaderValue("Content-Type"), "text/plain");
    hit->Release();
    web.Close(0);
  }
  EXPECT_TRUE(dir.Exists(kStoreIndexName));
  {
    WEBCACHE web(dir.Path());
    web.settings.cacheRefreshMethod = 2;  // no check upstream after the restart
    EXPECT_LT(web.cache.LoadDiskCacheIndex(nullptr, nullptr, 0), 1);
    struct CASE {
      const char* what;
      std::string text;
      std::string body;
    } cases[] = {
        {"small", Get("http://www.example.com/small.txt"), "hello"},
        {"large, with its Authorization", Get("http://www.example.com:8080/large.bin", "Authorization: Basic YTpi\r\n"),
         big},
    };
    for (const CASE& c : cases) {
      SCOPED_TRACE(c.what);
      BROWSER browser(&web.settings, c.text);
      HTTPRESPONSE* hit = web.Lookup(browser);
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(BodyOf(hit), c.body);
      hit->Release();
    }
    // The Authorization the object was fetched with came back with it.
    BROWSER stranger(&web.settings, Get("http://www.example.com:8080/large.bin", "Authorization: Basic Yzpk\r\n"));
    EXPECT_EQ(web.Lookup(stranger), nullptr);
    BROWSER nobody(&web.settings, Get("http://www.example.com:8080/large.bin"));
    EXPECT_EQ(web.Lookup(nobody), nullptr);
  }
}

TEST(HttpStore, ABodyCutShortIsNeverServed) {
  struct CASE {
    const char* what;
    std::string head;
    std::string body;
    int failed;
  } cases[] = {
      {"fewer bytes than announced", Head(10), "abcd", 0},
      {"a fill that failed", "HTTP/1.1 200 OK\r\nDate: " + HttpDate(kNow) + "\r\n\r\n", "abcd", 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    WEBCACHE web(dir.Path());
    BROWSER first(&web.settings, Get("http://cut.example/file"));
    EXPECT_EQ(web.Lookup(first), nullptr);
    HTTPOBJECT* object = first.use.object;
    object->AddRef();
    web.Fetch(first, c.head, c.body, c.failed);
    EXPECT_EQ(object->usable, 0);
    EXPECT_EQ(object->memoryLevel, nullptr);
    EXPECT_EQ(object->diskLevel, nullptr);
    EXPECT_EQ(web.Find("cut.example", "/file"), nullptr);
    object->Release();
    BROWSER second(&web.settings, Get("http://cut.example/file"));
    EXPECT_EQ(web.Lookup(second), nullptr);  // fetched afresh
    ASSERT_NE(second.use.object, nullptr);
    EXPECT_EQ(second.use.object->complete, 0);
  }
}

TEST(HttpStore, AFillThatEndsWithoutAReplyLeavesTheObjectPartial) {
  struct CASE {
    const char* what;
    int32_t expected;
    int cachePartial;
    int ranges;
    int usable;
  } cases[] = {
      {"unknown length", 0, 0, 1, 0},
      {"known length", 10, 0, 1, 0},
      {"kept for a site that serves ranges", 10, 1, 1, 1},
      {"not kept for a site that ignores ranges", 10, 1, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    WEBCACHE web(dir.Path());
    web.settings.cachePartialObjects = c.cachePartial;
    HTTPSITE* site = web.cache.SiteFor("partial.example");
    site->ranges = c.ranges;
    HTTPOBJECT* object = web.cache.NewObject(site, "/p", 1, 1, 0);
    object->SetData(std::string("abcd"));
    object->prepared = 1;
    object->expectedTotal = c.expected;
    object->EndRequest(nullptr, nullptr, 0);
    EXPECT_EQ(object->complete, 1);
    EXPECT_EQ(object->partial, 1);
    EXPECT_EQ(object->usable, c.usable);
    object->Release();
  }
}

TEST(HttpStore, ASecondBrowserWaitsAndIsServedAsTheDataArrives) {
  TEMPDIR dir;
  WEBCACHE web(dir.Path());
  BROWSER first(&web.settings, Get("http://slow.example/movie"));
  EXPECT_EQ(web.Lookup(first), nullptr);
  HTTPOBJECT* object = first.use.object;
  ASSERT_NE(object, nullptr);

  // Nothing has arrived yet: the second browser waits without an answer, and
  // the trace says it waits for the object.
  TRACETABLE* ring = PlatformTraceTable();
  ASSERT_EQ(ring->Enable(TRC_CACHE, 65536), 1);
  BROWSER second(&web.settings, Get("http://slow.example/movie"));
  EXPECT_EQ(web.Lookup(second), nullptr);
  int deferred = 0;
  for (int32_t at = 0, n = 0; at < ring->NextOffset() && n < 1000; ++n) {
    TRACERECORD record;
    std::memcpy(&record, ring->Ring() + at, sizeof record);
    if (record.length == 0) break;
    if (record.category == TRC_CACHE && record.event == kCacheDeferredEvent && record.argCount == 3) ++deferred;
    at += record.length;
  }
  ring->Disable();
  EXPECT_EQ(deferred, 1);
  EXPECT_EQ(second.use.waiting, 1);
  EXPECT_EQ(second.step->waiting, 1);
  EXPECT_EQ(object->waiting.Count(), 1);
  // Another user's credentials never share the download.
  BROWSER other(&web.settings, Get("http://slow.example/movie", "Authorization: Basic eDp5\r\n"));
  EXPECT_EQ(web.Lookup(other), nullptr);
  EXPECT_EQ(other.use.waiting, 0);

  // The head and the first bytes: the waiting browser gets an answer over the object so far.
  HTTPRESPONSE* response = web.Reply(first, Head(10), "01234");
  HTTPRESPONSE* sent = StoreResponse(&web.cache, first.request, &first.use, response, 0, 0, TIMEVALUE(kNow));
  EXPECT_EQ(sent, response);
  EXPECT_EQ(second.step->restarts, 1);
  HTTPRESPONSE* answer = second.Answer();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->body, object);
  EXPECT_EQ(answer->streaming, 1);  // more follows
  EXPECT_EQ(BodyOf(answer), "01234");
  // Once its answer is on its way, more bytes go out behind it: it is not
  // brought back for them (without a browser here nothing is queued).
  answer->sentMark = 1;
  object->SetData(std::string("0123456"));
  EXPECT_EQ(NotifyObjectWaiters(object, 0, nullptr, 0, TIMEVALUE(kNow)), 1);
  EXPECT_EQ(second.step->restarts, 1);
  EXPECT_EQ(second.step->waiting, 1);

  // The rest, and the end.
  object->SetData(std::string("0123456789"));
  sent = StoreResponse(&web.cache, first.request, &first.use, sent, 1, 0, TIMEVALUE(kNow));
  sent->Release();
  EXPECT_EQ(second.step->restarts, 2);
  EXPECT_EQ(second.step->waiting, 0);
  EXPECT_EQ(object->waiting.Count(), 0);
  EXPECT_EQ(second.Answer(), answer);
  EXPECT_EQ(answer->streaming, 0);
  EXPECT_EQ(BodyOf(answer), "0123456789");
  EXPECT_NE(web.Find("slow.example", "/movie"), nullptr);
}

TEST(HttpStore, AWaitingBrowserOfAFailedFillIsFailedToo) {
  TEMPDIR dir;
  WEBCACHE web(dir.Path());
  BROWSER first(&web.settings, Get("http://gone.example/x"));
  EXPECT_EQ(web.Lookup(first), nullptr);
  BROWSER second(&web.settings, Get("http://gone.example/x"));
  EXPECT_EQ(web.Lookup(second), nullptr);
  ASSERT_EQ(second.use.waiting, 1);
  web.Fetch(first, Head(10), "012", 1);
  EXPECT_EQ(second.step->restarts, 1);
  EXPECT_EQ(second.step->waiting, 0);
  EXPECT_EQ(second.step->resultFailed, 1);
  EXPECT_EQ(web.Find("gone.example", "/x"), nullptr);
}

TEST(HttpStore, RevalidationKeepsTheCopyOnNotModifiedAndReplacesItOnANewDocument) {
  struct CASE {
    const char* what;
    std::string head;
    std::string body;
    std::string served;
  } cases[] = {
      {"not modified", "HTTP/1.1 304 Not Modified\r\nDate: " + HttpDate(kNow + 60) + "\r\n\r\n", "", "old!"},
      {"no line", "HTTP/1.0 470 No Connection\r\n\r\n", "", "old!"},
      {"a new document", Head(4), "new!", "new!"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    WEBCACHE web(dir.Path());
    web.settings.cacheRefreshMethod = 0;  // every hit is checked
    BROWSER first(&web.settings, Get("http://news.example/today"));
    EXPECT_EQ(web.Lookup(first), nullptr);
    web.Fetch(first, Head(4, ("Last-Modified: " + HttpDate(kNow - 3600) + "\r\n").c_str()), "old!");
    DATAOBJECT* old = web.Find("news.example", "/today");
    ASSERT_NE(old, nullptr);

    BROWSER second(&web.settings, Get("http://news.example/today"));
    EXPECT_EQ(web.Lookup(second), nullptr);  // goes upstream
    ASSERT_NE(second.use.revalidationReply, nullptr);
    ASSERT_NE(second.use.object, nullptr);
    EXPECT_NE(second.use.object, old);
    // Asked with the kept Last-Modified as it is: a plain HTTP date.
    EXPECT_EQ(second.request->HeaderValue("If-Modified-Since"), HttpDate(kNow - 3600));

    // Handled as result processing handles it: the server's reply (paired
    // with the request) is held while it is processed, and once more for the
    // store, which gives that one back, or lets it go when it answers with
    // another reply.
    HTTPRESPONSE* response = web.Reply(second, c.head, c.body);
    response->AddRef();
    response->AddRef();
    HTTPRESPONSE* sent = StoreResponse(&web.cache, second.request, &second.use, response, 1, 0, TIMEVALUE(kNow));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(second.Answer(), sent);
    EXPECT_EQ(BodyOf(sent), c.served);
    if (sent == response) {
      sent->Release();
    } else {
      // Answered with the kept copy: the server's reply is finished and let go.
      response->Finish();
      response->Release();
    }
    // Delivered: the answer's pairing goes with its finish, the reference
    // held while it was processed after it.
    sent->Finish();
    EXPECT_EQ(second.Answer(), nullptr);
    EXPECT_EQ(BodyOf(sent), c.served);
    sent->Release();
    DATAOBJECT* kept = web.Find("news.example", "/today");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->Data(), c.served);
    EXPECT_EQ(dynamic_cast<HTTPOBJECT*>(kept)->verified, 1);
  }
}

TEST(HttpStore, TheLeastRecentlyUsedObjectsLeaveWhenTheDiskLevelIsFull) {
  TEMPDIR dir;
  WEBCACHE web(dir.Path(), 1500, 0, 2500);  // memory: one object; disk: two
  for (const char* name : {"/a", "/b", "/c", "/d"}) {
    BROWSER browser(&web.settings, Get((std::string("http://full.example") + name).c_str()));
    EXPECT_EQ(web.Lookup(browser), nullptr);
    web.Fetch(browser, Head(1000), std::string(1000, name[1]));
  }
  EXPECT_EQ(web.Find("full.example", "/a"), nullptr);
  for (const char* name : {"/b", "/c", "/d"}) EXPECT_NE(web.Find("full.example", name), nullptr) << name;
  BROWSER again(&web.settings, Get("http://full.example/a"));
  EXPECT_EQ(web.Lookup(again), nullptr);
  BROWSER kept(&web.settings, Get("http://full.example/b"));
  HTTPRESPONSE* hit = web.Lookup(kept);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(BodyOf(hit), std::string(1000, 'b'));
  hit->Release();
}

}  // namespace

namespace {

struct LOOKUPCASE {
  const char* what;
  std::string request;
  std::string storedExtra;  // more reply headers of the stored copy
  int workOffline;
  uint32_t when;            // seconds after the copy was stored
  const char* status;       // null: no answer from the cache
  int revalidates;          // goes upstream with the copy kept aside
  const char* header;       // a header of the answer to check
  const char* value;
};

TEST(HttpStoreLookup, WhatTheCacheAnswers) {
  const std::string lastModified = "Last-Modified: " + HttpDate(kNow - 3600) + "\r\n";
  const LOOKUPCASE cases[] = {
      {"a plain hit", Get("http://h.example/doc"), "", 0, 10, "200", 0, "Content-Length", "10"},
      {"max-age 0 checks the copy", Get("http://h.example/doc", "Cache-Control: max-age=0\r\n"), "", 0, 10, nullptr, 1,
       nullptr, nullptr},
      {"max-age above the copy's age", Get("http://h.example/doc", "Cache-Control: max-age=60\r\n"), "", 0, 10, "200",
       0, nullptr, nullptr},
      {"max-age below the copy's age", Get("http://h.example/doc", "Cache-Control: max-age=60\r\n"), "", 0, 100,
       nullptr, 1, nullptr, nullptr},
      {"no-cache in a list", Get("http://h.example/doc", "Cache-Control: max-age=5, no-cache\r\n"), "", 0, 10, nullptr,
       0, nullptr, nullptr},
      {"pragma no-cache", Get("http://h.example/doc", "Pragma: no-cache\r\n"), "", 0, 10, nullptr, 0, nullptr, nullptr},
      {"expired", Get("http://h.example/doc"), "Expires: " + HttpDate(kNow + 5) + "\r\n", 0, 10, nullptr, 0, nullptr,
       nullptr},
      {"expired, work offline", Get("http://h.example/doc"), "Expires: " + HttpDate(kNow + 5) + "\r\n", 1, 10, "200",
       0, nullptr, nullptr},
      {"expired, only-if-cached", Get("http://h.example/doc", "Cache-Control: only-if-cached\r\n"),
       "Expires: " + HttpDate(kNow + 5) + "\r\n", 0, 10, "200", 0, nullptr, nullptr},
      {"fresh by the reply's max-age", Get("http://h.example/doc"), "Cache-Control: max-age=100\r\n", 0, 50, "200", 0,
       nullptr, nullptr},
      {"stale by the reply's max-age", Get("http://h.example/doc"), "Cache-Control: max-age=100\r\n", 0, 150, nullptr,
       0, nullptr, nullptr},
      {"a reply that set a cookie", Get("http://h.example/doc"), "Set-Cookie: id=1\r\n", 0, 10, nullptr, 0, nullptr,
       nullptr},
      {"not modified since", Get("http://h.example/doc", ("If-Modified-Since: " + HttpDate(kNow - 3600) + "\r\n").c_str()),
       lastModified, 0, 10, "304", 0, "Date", nullptr},
      {"modified since", Get("http://h.example/doc", ("If-Modified-Since: " + HttpDate(kNow - 7200) + "\r\n").c_str()),
       lastModified, 0, 10, "200", 0, nullptr, nullptr},
      {"the first byte", Get("http://h.example/doc", "Range: bytes=0-0\r\n"), "", 0, 10, "206", 0, "Content-Range",
       "bytes 0-0/10"},
      {"a range", Get("http://h.example/doc", "Range: bytes=4-\r\n"), "", 0, 10, "206", 0, "Content-Length", "6"},
      {"a range beyond the end", Get("http://h.example/doc", "Range: bytes=10-20\r\n"), "", 0, 10, "200", 0,
       "Content-Length", "10"},
      {"fetched without credentials: any request", Get("http://h.example/doc", "Authorization: Basic eDp5\r\n"), "",
       0, 10, "200", 0, nullptr, nullptr},
      {"another site", Get("http://h.example:81/doc"), "", 0, 10, nullptr, 0, nullptr, nullptr},
  };
  for (const LOOKUPCASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    WEBCACHE web(dir.Path());
    web.settings.cacheRefreshMethod = 2;  // served without a check unless the request asks
    web.settings.cacheExpiredObjects = 1;
    {
      BROWSER first(&web.settings, Get("http://h.example/doc"));
      EXPECT_EQ(web.Lookup(first), nullptr);
      web.Fetch(first, Head(10, c.storedExtra.c_str()), "0123456789");
    }
    // The look that lets the thread that read a request serve it: a copy
    // served as it stands, never one that goes upstream or is forced. Then the
    // look-up, alone and after that look has kept the copy it found for it:
    // the same answer either way.
    const int asItStands = c.status && !c.workOffline && c.request.find("only-if-cached") == std::string::npos;
    for (const int carried : {0, 1}) {
      SCOPED_TRACE(carried ? "after the look, with its copy" : "alone");
      BROWSER browser(&web.settings, c.request);
      EXPECT_EQ(HoldsFreshCopy(&web.cache, browser.request, TIMEVALUE(kNow + c.when),
                               carried ? &browser.use : nullptr),
                asItStands);
      EXPECT_EQ(browser.use.fresh != nullptr, carried && asItStands);
      HTTPRESPONSE* answer = LookupCache(&web.cache, browser.request, &browser.use, TIMEVALUE(kNow + c.when),
                                         c.workOffline, 0);
      EXPECT_EQ(browser.use.fresh, nullptr);
      if (!c.status) {
        EXPECT_EQ(answer, nullptr) << (answer ? answer->GetStatus() : "");
        EXPECT_EQ(browser.use.revalidationReply != nullptr, c.revalidates != 0);
      } else {
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer->GetStatus(), c.status);
        if (c.header && c.value) {
          EXPECT_EQ(answer->HeaderValue(c.header), c.value);
        } else if (c.header) {
          EXPECT_NE(answer->FindHeader(c.header), nullptr);
        }
        if (std::strcmp(c.status, "200") == 0 && !c.workOffline) {
          EXPECT_EQ(BodyOf(answer), "0123456789");
        }
      }
      if (answer) answer->Release();
    }
  }
}

// The copy the look found fresh is the one served, counted on its site once:
// the look-up does not look again (a copy taken out of the store between the
// two is still the answer the look promised), and a request given up before
// its look-up gives the copy and its place on the site back.
TEST(HttpStoreLookup, TheCopyFoundFreshIsServedWithoutASecondLook) {
  TEMPDIR dir;
  WEBCACHE web(dir.Path());
  web.settings.cacheRefreshMethod = 2;
  {
    BROWSER first(&web.settings, Get("http://h.example/doc"));
    EXPECT_EQ(web.Lookup(first), nullptr);
    web.Fetch(first, Head(10), "0123456789");
  }
  auto* kept = dynamic_cast<HTTPOBJECT*>(web.Find("h.example", "/doc"));
  ASSERT_NE(kept, nullptr);
  HTTPSITE* site = kept->site;
  ASSERT_NE(site, nullptr);
  const int32_t before = site->requests;
  {
    BROWSER given(&web.settings, Get("http://h.example/doc"));
    EXPECT_EQ(HoldsFreshCopy(&web.cache, given.request, TIMEVALUE(kNow + 5), &given.use), 1);
    EXPECT_EQ(given.use.fresh, kept);
    EXPECT_EQ(site->requests, before + 1);
  }
  EXPECT_EQ(site->requests, before);

  BROWSER browser(&web.settings, Get("http://h.example/doc"));
  EXPECT_EQ(HoldsFreshCopy(&web.cache, browser.request, TIMEVALUE(kNow + 5), &browser.use), 1);
  EXPECT_EQ(site->requests, before + 1);
  {
    // Another browser's DELETE ends the copy's service meanwhile.
    BROWSER change(&web.settings, "DELETE http://h.example/doc HTTP/1.0\r\n\r\n");
    EXPECT_EQ(web.Lookup(change), nullptr);
  }
  ASSERT_EQ(web.Find("h.example", "/doc"), nullptr);
  HTTPRESPONSE* answer = LookupCache(&web.cache, browser.request, &browser.use, TIMEVALUE(kNow + 5));
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer->GetStatus(), "200");
  EXPECT_EQ(BodyOf(answer), "0123456789");
  EXPECT_EQ(site->requests, before + 1);
  answer->Release();
}

// A run of a local request takes each kept object once (a second time fails the
// request: a link back to a page already had); the next run takes it again. A
// local request marked to read from the cache takes even an expired copy.
TEST(HttpStoreLookup, ALocalRunTakesEachKeptObjectOnce) {
  TEMPDIR dir;
  WEBCACHE web(dir.Path());
  web.settings.cacheRefreshMethod = 2;
  web.settings.cacheExpiredObjects = 1;  // kept, though served only when asked from the cache
  {
    BROWSER first(&web.settings, Get("http://site.example/page"));
    EXPECT_EQ(web.Lookup(first), nullptr);
    web.Fetch(first, Head(4), "page");
    BROWSER old(&web.settings, Get("http://site.example/old"));
    EXPECT_EQ(web.Lookup(old), nullptr);
    web.Fetch(old, Head(3, ("Expires: " + HttpDate(kNow - 60) + "\r\n").c_str()), "old");
  }
  LOCALREQUEST* local = new LOCALREQUEST;
  local->AddRef();
  auto* run = new LOCALAPPREQUEST(local);
  run->AddRef();
  run->done = 1;  // no run of the server's to end
  // Looks the URL up as the local request's run; the answer, or null.
  auto lookUp = [&](const char* url, int* failed) {
    BROWSER browser(&web.settings, Get(url));
    REQUESTPROCESS* own = browser.request->process;
    browser.request->process = run;
    run->resultFailed = 0;
    HTTPRESPONSE* answer = web.Lookup(browser);
    *failed = run->resultFailed && browser.request->noRetry;
    browser.request->process = own;
    std::string body = answer ? BodyOf(answer) : std::string("(none)");
    if (answer) answer->Release();
    return body;
  };
  int failed = 0;
  local->origin = 7;
  EXPECT_EQ(lookUp("http://site.example/page", &failed), "page");
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(lookUp("http://site.example/page", &failed), "(none)");
  EXPECT_EQ(failed, 1) << "the same run a second time";
  local->origin = 8;
  EXPECT_EQ(lookUp("http://site.example/page", &failed), "page");
  EXPECT_EQ(failed, 0) << "a new run";

  // Expired: a browser's lookup would fetch it anew; read from the cache it is had.
  local->revalidate = 1;
  local->origin = 9;
  EXPECT_EQ(lookUp("http://site.example/old", &failed), "old");
  run->Release();
  local->Release();
}

TEST(HttpStoreLookup, ACopyFetchedWithCredentialsServesOnlyThem) {
  struct CASE {
    const char* what;
    const char* headers;
    int workOffline;
    const char* status;
    int challenge;
  } cases[] = {
      {"the same Authorization", "Authorization: Basic YTpi\r\n", 0, "200", 0},
      {"another Authorization", "Authorization: Basic Yzpk\r\n", 0, nullptr, 0},
      {"none", "", 0, nullptr, 0},
      {"another Authorization, work offline", "Authorization: Basic Yzpk\r\n", 1, "401", 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    WEBCACHE web(dir.Path());
    web.settings.cacheRefreshMethod = 2;
    {
      BROWSER first(&web.settings, Get("http://private.example/mail", "Authorization: Basic YTpi\r\n"));
      EXPECT_EQ(web.Lookup(first), nullptr);
      web.Fetch(first, Head(4, "Cache-Control: public, max-age=3600\r\n"), "mail");
    }
    BROWSER browser(&web.settings, Get("http://private.example/mail", c.headers));
    // Whose copy it is, is looked at only on the way that may go upstream.
    EXPECT_EQ(HoldsFreshCopy(&web.cache, browser.request, TIMEVALUE(kNow)), 0);
    HTTPRESPONSE* answer = LookupCache(&web.cache, browser.request, &browser.use, TIMEVALUE(kNow), c.workOffline, 0);
    if (!c.status) {
      EXPECT_EQ(answer, nullptr);
      continue;
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer->GetStatus(), c.status);
    EXPECT_EQ(answer->HeaderValue("WWW-Authenticate") == "Basic realm = \"Saved Document\"", c.challenge != 0);
    if (!c.challenge) {
      EXPECT_EQ(BodyOf(answer), "mail");
    }
    answer->Release();
  }
}

// A reply to a request with credentials is that user's: kept only when the
// server says a shared cache may keep it.
TEST(HttpStoreLookup, AReplyToCredentialsIsKeptOnlyWhenTheServerAllowsIt) {
  struct CASE {
    const char* control;
    bool kept;
  } cases[] = {
      {"max-age=3600", false},
      {"private, max-age=3600", false},
      {"public, max-age=3600", true},
      {"s-maxage=3600", true},
      {"must-revalidate, max-age=3600", true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.control);
    TEMPDIR dir;
    WEBCACHE web(dir.Path());
    BROWSER first(&web.settings, Get("http://private.example/mail", "Authorization: Basic YTpi\r\n"));
    EXPECT_EQ(web.Lookup(first), nullptr);
    web.Fetch(first, Head(4, (std::string("Cache-Control: ") + c.control + "\r\n").c_str()), "mail");
    EXPECT_EQ(web.Find("private.example", "/mail") != nullptr, c.kept);
  }
}

// A copy kept before hop-by-hop lines, cookies and the Age it came with were
// left out is served without them, with its age as it now stands.
TEST(HttpStoreLookup, AnOlderCopysConnectionLinesCookieAndAgeDoNotGoOut) {
  TEMPDIR dir;
  WEBCACHE web(dir.Path());
  {
    BROWSER first(&web.settings, Get("http://old.example/doc"));
    EXPECT_EQ(web.Lookup(first), nullptr);
    web.Fetch(first, Head(4), "kept");
  }
  auto* object = dynamic_cast<HTTPOBJECT*>(web.Find("old.example", "/doc"));
  ASSERT_NE(object, nullptr);
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"Connection", "X-Hop"}, {"X-Hop", "secret"},
                                    {"Keep-Alive", "timeout=5"}, {"Set-Cookie", "id=first"}, {"Age", "7"},
                                    {"Transfer-Encoding", "chunked"}})
    object->AddHeader(name, value);
  object->confirmed = TIMEVALUE(kNow);
  BROWSER again(&web.settings, Get("http://old.example/doc"));
  HTTPRESPONSE* hit = LookupCache(&web.cache, again.request, &again.use, TIMEVALUE(kNow + 30));
  ASSERT_NE(hit, nullptr);
  const std::string head = hit->Head();
  for (const char* name : {"Connection:", "X-Hop:", "Keep-Alive:", "Set-Cookie:", "Transfer-Encoding:"})
    EXPECT_EQ(head.find(name), std::string::npos) << name << " in\n" << head;
  EXPECT_EQ(hit->HeaderValue("Age"), "37") << head;
  EXPECT_EQ(hit->HeaderValue("Content-Length"), "4") << head;
  EXPECT_EQ(BodyOf(hit), "kept");
  hit->Release();
}

TEST(HttpStoreLookup, AChangingRequestEndsTheCachedCopy) {
  TEMPDIR dir;
  WEBCACHE web(dir.Path());
  {
    BROWSER first(&web.settings, Get("http://forms.example/list"));
    EXPECT_EQ(web.Lookup(first), nullptr);
    web.Fetch(first, Head(4), "list");
  }
  ASSERT_NE(web.Find("forms.example", "/list"), nullptr);
  BROWSER post(&web.settings, "POST http://forms.example/list HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(web.Lookup(post), nullptr);
  EXPECT_EQ(post.use.object, nullptr);
  EXPECT_EQ(web.Find("forms.example", "/list"), nullptr);
}

}  // namespace

namespace {

TEST(HttpStore, ARequestNeverWaitsOnTheObjectItFillsItself) {
  TEMPDIR dir;
  WEBCACHE web(dir.Path());
  BROWSER browser(&web.settings, Get("http://self.example/x"));
  EXPECT_EQ(web.Lookup(browser), nullptr);
  HTTPOBJECT* filling = browser.use.object;
  ASSERT_NE(filling, nullptr);
  filling->AddRef();
  // Looked up again while its own download runs (a retry): no wait on itself.
  EXPECT_EQ(web.Lookup(browser), nullptr);
  EXPECT_EQ(browser.use.waiting, 0);
  EXPECT_EQ(browser.step->waiting, 0);
  EXPECT_EQ(filling->waiting.Count(), 0);
  filling->Release();
}

}  // namespace

namespace {

// A copy the cache gave up on (a fill its browser left before its end, still
// held by the reply being wound down, or a copy gone stale in its level)
// never hides the copy fetched after it: the next browser is answered from
// the new one.
TEST(HttpStore, ACopyGivenUpNeverHidesTheOneFetchedAfterIt) {
  struct CASE {
    const char* what;
    int leftByItsBrowser;  // else kept, then stale when asked again
  } cases[] = {{"a fill its browser left", 1}, {"a copy gone stale in its level", 0}};
  const uint32_t later = kNow + 120;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    WEBCACHE web(dir.Path());
    HTTPOBJECT* old = nullptr;
    {
      BROWSER first(&web.settings, Get("http://gone.example/doc"));
      EXPECT_EQ(web.Lookup(first), nullptr);
      old = first.use.object;
      ASSERT_NE(old, nullptr);
      old->AddRef();  // the reply's, still being wound down
      if (c.leftByItsBrowser) {
        // The fill ends without a reply and the copy is not used.
        HTTPRESPONSE* response = web.Reply(first, Head(5, "Cache-Control: max-age=600\r\n"), "first");
        EXPECT_EQ(KeepFillOfLeftRequest(&web.cache, first.request, &first.use, TIMEVALUE(kNow)), 0);
        old->EndRequest(first.step, nullptr, 0);
        old->usable = 0;
        response->Release();
      } else {
        web.Fetch(first, Head(5, "Cache-Control: max-age=60\r\n"), "first");
        ASSERT_NE(old->memoryLevel, nullptr);
      }
    }
    BROWSER second(&web.settings, Get("http://gone.example/doc"));
    EXPECT_EQ(web.Lookup(second, TIMEVALUE(later)), nullptr);
    ASSERT_NE(second.use.object, nullptr);
    EXPECT_NE(second.use.object, old);
    web.Fetch(second, Head(6, "Cache-Control: max-age=600\r\n"), "second");

    BROWSER third(&web.settings, Get("http://gone.example/doc"));
    HTTPRESPONSE* hit = web.Lookup(third, TIMEVALUE(later));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(BodyOf(hit), "second");
    EXPECT_EQ(third.use.object, nullptr);  // nothing to fill
    hit->Release();
    old->Release();
  }
}

// A browser that goes away once every byte of its reply came (before the
// reply was stored) leaves the copy kept and served to the next browser; one
// that goes while bytes are missing leaves nothing kept.
TEST(HttpStore, AFillWhoseBrowserLeftIsKeptWhenEveryByteCame) {
  struct CASE {
    const char* what;
    int complete;
    int kept;
  } cases[] = {{"every byte came", 1, 1}, {"bytes still missing", 0, 0}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    WEBCACHE web(dir.Path());
    {
      BROWSER first(&web.settings, Get("http://left.example/doc"));
      EXPECT_EQ(web.Lookup(first), nullptr);
      ASSERT_NE(first.use.object, nullptr);
      HTTPRESPONSE* response = web.Reply(first, Head(5, "Cache-Control: max-age=600\r\n"), "bytes");
      first.request->result = response;  // the reply paired with the request
      response->request = first.request;
      if (c.complete) first.use.object->SetComplete(1, 0);
      EXPECT_EQ(KeepFillOfLeftRequest(&web.cache, first.request, &first.use, TIMEVALUE(kNow)), c.kept);
      EXPECT_EQ(first.use.object == nullptr, c.kept == 1);  // kept: the store let it go
    }
    BROWSER next(&web.settings, Get("http://left.example/doc"));
    HTTPRESPONSE* hit = web.Lookup(next);
    EXPECT_EQ(hit != nullptr, c.kept == 1);
    if (hit) {
      EXPECT_EQ(BodyOf(hit), "bytes");
      hit->Release();
    }
  }
}

}  // namespace

namespace {

// The document of a version: its length and letter tell the version.
std::string VersionBody(int version) { return std::string(size_t(100 + version % 50), char('a' + version % 26)); }

// Browsers hit a document while another thread replaces it with a new version
// (a check upstream that brings a new document) or ends it and fetches it
// anew, each time under the store's mutex, so that a hit never finds a copy
// still arriving. A hit holds its copy while its reply is made: every answer is
// a whole version, its headers those of the version its body is, whatever
// became of the copy meanwhile.
TEST(HttpStore, HitsWhileTheirCopyIsReplacedOrEndedAreWholeVersions) {
  TEMPDIR dir;
  WEBCACHE web(dir.Path());
  const char* url = "http://busy.example/doc";
  auto head = [](int version) {
    return Head(int(VersionBody(version).size()), ("X-Version: " + std::to_string(version) + "\r\n").c_str());
  };
  {
    BROWSER first(&web.settings, Get(url));
    EXPECT_EQ(web.Lookup(first), nullptr);
    web.Fetch(first, head(0), VersionBody(0));
  }
  constexpr int kReaders = 3;
  constexpr int kTurns = 400;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> readersLeft{kReaders};
  std::atomic<int> hits{0}, bad{0}, missed{0};
  std::atomic<int> replaced{0};
  std::string firstBad;
  std::mutex badLock;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int turn = 0; turn < kTurns && std::chrono::steady_clock::now() < until; ++turn) {
        BROWSER browser(&web.settings, Get(url));
        HTTPRESPONSE* hit = web.Lookup(browser);
        if (!hit) {
          ++missed;
          continue;
        }
        ++hits;
        const std::string version = hit->HeaderValue("X-Version");
        const std::string body = BodyOf(hit);
        const std::string length = hit->HeaderValue("Content-Length");
        const int whole = std::strcmp(hit->GetStatus(), "200") == 0 && !version.empty() &&
                          body == VersionBody(std::atoi(version.c_str())) && length == std::to_string(body.size());
        if (!whole) {
          ++bad;
          std::lock_guard<std::mutex> hold(badLock);
          if (firstBad.empty()) firstBad = std::string(hit->GetStatus()) + " v" + version + " length " + length + " body " + body;
        }
        hit->Release();
      }
      --readersLeft;
    });
  }
  // The writer: turns alternate between a new version through a check
  // upstream and the copy ended by a changing request, then fetched anew.
  for (int version = 1; version <= 2 * kTurns && readersLeft.load() > 0 && std::chrono::steady_clock::now() < until;
       ++version) {
    MSEMLOCK hold(web.cache.Mutex());
    if (version % 2) {
      BROWSER check(&web.settings, Get(url, "Cache-Control: max-age=0\r\n"));
      EXPECT_EQ(web.Lookup(check), nullptr);
      if (!check.use.revalidationReply || !check.use.object) {
        ADD_FAILURE() << "version " << version << " was not fetched through a check";
        break;
      }
      web.Fetch(check, head(version), VersionBody(version));
    } else {
      BROWSER change(&web.settings, std::string("DELETE ") + url + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(web.Lookup(change), nullptr);
      BROWSER fetch(&web.settings, Get(url));
      EXPECT_EQ(web.Lookup(fetch), nullptr);
      if (!fetch.use.object) {
        ADD_FAILURE() << "version " << version << " was not fetched anew";
        break;
      }
      web.Fetch(fetch, head(version), VersionBody(version));
    }
    ++replaced;
    std::this_thread::yield();
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0) << firstBad;
  EXPECT_EQ(missed.load(), 0);  // the copy is never found half made
  EXPECT_GT(hits.load(), 0);
  EXPECT_GT(replaced.load(), 0);
  // The last version is the one kept and served.
  BROWSER last(&web.settings, Get(url));
  HTTPRESPONSE* hit = web.Lookup(last);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(BodyOf(hit), VersionBody(replaced.load()));
  hit->Release();
}

}  // namespace
