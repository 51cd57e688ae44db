// The HTTP service in a server core of its own on 127.0.0.1: it starts,
// listens, stops cleanly and starts again; its web cache is found again after
// a restart; cache and proxy options are applied while it runs; idle server
// connections are parked, reused and dropped; the cache listings.
#include "http/httpappl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "../gateways/telpeers.h"
#include "comms/datareq.h"
#include "comms/linkctl.h"
#include "http/httpcfg.h"
#include "http/httpconn.h"
#include "http/httpdefi.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "os/ossock.h"
#include "platform/chain.h"
#include "platform/diskcach.h"
#include "platform/memcache.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appcfg.h"
#include "server/appmgr.h"
#include "server/svrsys.h"
#include "support/sockwait.h"
#include "support/tempdir.h"
#include "support/tracerec.h"
#include "httpcore.h"

namespace {

// A listening socket on 127.0.0.1 that accepts on demand.
struct LISTENER {
  LISTENER() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd, 8);
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
  }
  ~LISTENER() {
    for (int peer : peers) ::close(peer);
    ::close(fd);
  }
  int Accept() {
    const int peer = ::accept(fd, nullptr, nullptr);
    if (peer >= 0) {
      BoundSocket(peer);
      peers.push_back(peer);
    }
    return peer;
  }
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> peers;
};

// The peer closed its side (bounded wait).
bool PeerClosed(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// Reads until the peer ends the connection, closed or reset (bounded by the
// socket's time-out).
bool ReadsToTheEnd(int fd) {
  char chunk[4096];
  for (int reads = 0; reads < 1000; ++reads) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
  return false;
}

// A server connection of the instance to the listener, connected; its peer
// socket in *peer. Null when it did not connect.
HTTPCONNECTION* ConnectedTo(HTTPAPPINSTANCE* instance, LISTENER& server, int* peer) {
  auto* connection = dynamic_cast<HTTPCONNECTION*>(instance->NewConnection(1));
  if (!connection) return nullptr;
  std::snprintf(connection->port, sizeof connection->port, "%u", unsigned(server.port));
  // The site name as the worker gives it.
  CopyText(connection->host, "127.0.0.1", sizeof connection->host);
  *peer = instance->ConnectToServer(connection, nullptr, "127.0.0.1") == 1 ? server.Accept() : -1;
  const bool up = *peer >= 0 && WaitFor([&] {
    COMMLINK* link = connection->HoldLink();
    const int connected = link && link->IsConnected();
    if (link) link->Release();
    return connected;
  });
  if (!up) {
    connection->Disconnect(1, 0);
    connection->Release();
    return nullptr;
  }
  return connection;
}

// A worker busy with a request when its service stops: once the stop has
// begun it parks a server connection, as a request ending does, and is done.
HTTPDEFINITION* g_stoppingService = nullptr;
HTTPCONNECTION* g_parkedLate = nullptr;
std::atomic<int> g_parkedWhileStopping{0};

void ParksOnceTheStopBegins(APPINSTANCE* instance) {
  APPREQUEST* request = instance->TakeRequest();
  if (!request) return;
  WaitFor([&] { return std::atomic_ref<int32_t>(instance->stop).load() != 0; }, 10000);
  g_stoppingService->SaveOutbound(g_parkedLate);
  g_parkedWhileStopping = 1;
  instance->DoneWith(request);
}

// The service started with a pool of two parked server connections kept a
// minute, and a server to connect to.
class HttpServicePool : public HttpServiceCore {
 protected:
  HTTPAPPINSTANCE* StartPooled() {
    cfg->maximumPersistentConnections = 2;
    cfg->persistentConnectionTimeout = 60;
    Make();
    Start();
    return Instance();
  }
  LISTENER server;
};

}  // namespace

TEST_F(HttpServiceCore, TheModuleRegistersTheType) {
  ASSERT_NE(HttpTypeHolder, nullptr);
  EXPECT_STREQ(HttpTypeHolder->name, "HTTP");
  EXPECT_NE(dynamic_cast<HTTPCFG*>(HttpTypeHolder->configuration), nullptr);
  EXPECT_NE(HttpTypeHolder->log, nullptr);
  EXPECT_EQ(LookUpAccessBit("HTTP", nullptr), 0x80000000u);
}

TEST_F(HttpServiceCore, StartsListensStopsCleanlyAndStartsAgain) {
  Make();
  EXPECT_STREQ(definition->name, "HTTP");
  EXPECT_EQ(definition->ClassTag(), MakeTag("HDEF"));
  EXPECT_NE(definition->security, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint16_t port = Start();
    ASSERT_NE(port, 0);
    EXPECT_NE(dynamic_cast<HTTPREQMONITOR*>(definition->monitor), nullptr);
    EXPECT_NE(dynamic_cast<HTTPCONNECTION*>(definition->listening), nullptr);
    // Browsers open connections in bursts: the queue of the listening socket is long.
    EXPECT_EQ(definition->control->listenBacklog, kHttpListenBacklog);
    HTTPAPPINSTANCE* instance = Instance();
    ASSERT_NE(instance, nullptr);
    EXPECT_NE(dynamic_cast<HTTPREQMONITOR*>(instance->monitor), nullptr);
    EXPECT_NE(dynamic_cast<HTTPCONNECTION*>(instance->templateConnection), nullptr);
    // A browser reaches it and its request is served to the end.
    int fd = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    BoundSocket(fd);
    ASSERT_TRUE(SendAll(fd, "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(ReadsToTheEnd(fd));
    ::close(fd);
    WaitFor([&] { return definition->monitor->Connections().Count() <= 1; }, 5000);
    EXPECT_EQ(definition->StopApplication(), 1);
    started = 0;
    EXPECT_LT(ConnectFrom("127.0.0.1", port), 0) << "nothing listens after the stop";
  }
}

TEST_F(HttpServiceCore, TheCacheIsFoundAgainAfterARestart) {
  const std::string big(70000, 'b');
  struct CASE {
    const char* site;
    const char* name;
    std::string bytes;
  } objects[] = {
      {"www.example.com", "/index.html", "<html>hello</html>"},
      {"www.example.com", "/big.bin", big},
      {"other.test:8080", "ftp:/pub/file.txt", "ftp bytes"},
  };
  // Files in one directory, or in a directory per site (named by the site's number).
  for (int subdirectories = 0; subdirectories < 2; ++subdirectories) {
    SCOPED_TRACE(subdirectories);
    TEMPDIR where;
    CopyText(cfg->diskCacheDirectory, where.Path().c_str(), sizeof cfg->diskCacheDirectory);
    cfg->useSubDirectories = subdirectories;
    Make();
    ASSERT_NE(definition->diskCache, nullptr);
    ASSERT_EQ(definition->diskCache->open, 1);
    uint32_t siteNumber = 0;
    for (const CASE& c : objects) {
      HTTPSITE* site = Site(c.site);
      ASSERT_NE(site, nullptr);
      if (c.site == objects[0].site) siteNumber = site->GetOwnerNumber();
      Cache(site, c.name, c.bytes)->Release();
      site->Release();
    }
    ASSERT_TRUE(definition->diskCache->WaitIdle(10000));
    EXPECT_EQ(definition->SaveData(1, nullptr, 0, 0), 1);
    Drop();

    Make();
    EXPECT_EQ(definition->LoadData(), 1);
    for (const CASE& c : objects) {
      SCOPED_TRACE(c.name);
      HTTPSITE* owner = definition->FindSite(c.site);
      ASSERT_NE(owner, nullptr);
      if (subdirectories && c.site == objects[0].site) {
        EXPECT_EQ(owner->GetOwnerNumber(), siteNumber) << "the site keeps the number its files carry";
      }
      auto* object = dynamic_cast<HTTPOBJECT*>(owner->objects->FindObject(c.name));
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(object->diskLevel, definition->diskCache);
      EXPECT_EQ(definition->diskCache->Use(object), 1);
      EXPECT_TRUE(object->Data() == c.bytes) << object->DataLength() << " bytes";
      owner->Release();
    }
    EXPECT_EQ(definition->diskCache->Count(), 3);
    Drop();
  }

  // A cache directory that does not exist is no failure: the cache starts empty.
  TEMPDIR other;
  CopyText(cfg->diskCacheDirectory, (other / "none").c_str(), sizeof cfg->diskCacheDirectory);
  Make();
  EXPECT_EQ(definition->LoadData(), 1);
  EXPECT_EQ(definition->FindSite("www.example.com"), nullptr);
}

TEST_F(HttpServiceCore, CacheListingsNameEveryStoredObject) {
  Make();
  {
    HTTPSITE* site = definition->TakeSavedSite("s");
    // Once stored, an object is held by its levels only.
    Cache(site, "ftp:/pub/file.txt", "12345")->Release();
    Cache(site, "/index.html", "abc")->Release();
    Cache(site, "a.html", "")->Release();
    HTTPSITE* ported = definition->TakeSavedSite("host:8080");
    Cache(ported, "/x", "x")->Release();
    ported->Release();
    site->Release();
  }
  const std::string head =
      ";\n; The items listed below are currently cached.\n;\n"
      "; To automatically retrieve them when Wendrake starts,\n; save this file as INITIAL.URL.\n;\n";
  type->WriteContents((cacheDir / "CACHE.URL").c_str(), 0, 0);
  // Each line names its scheme: a site with a port reads back as host and port.
  EXPECT_EQ(cacheDir.Read("CACHE.URL"), head +
                                            "ftp://s/pub/file.txt\n"
                                            "http://s/index.html\n"
                                            "http://s/a.html\n"
                                            "http://host:8080/x\n");
  type->WriteContents((cacheDir / "CACHE.LOG").c_str(), 1, 0);
  const std::string log = cacheDir.Read("CACHE.LOG");
  EXPECT_EQ(log.rfind("Contents of the HTTP cache ...\nWeb Site s (ID=", 0), 0u) << log;
  EXPECT_NE(log.find("... Total Size = 8\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\n... Total Size of Objects in Cache = 9\n"), std::string::npos) << log;

  ASSERT_TRUE(definition->diskCache->WaitIdle(10000));
  // Cleared: objects no request holds go, and with them their sites.
  HTTPSITE* held = definition->FindSite("s");
  auto* kept = held->objects->FindObject("/index.html");
  kept->AddRef();  // a request holds it
  type->ClearCache();
  EXPECT_EQ(held->objects->Rows().Count(), 1);
  EXPECT_EQ(definition->FindSite("host:8080"), nullptr);
  kept->Release();
  held->Release();
  type->ClearCache();
  EXPECT_EQ(definition->siteStore->Rows().Count(), 0);
  type->WriteContents((cacheDir / "CACHE.URL").c_str(), 0, 0);
  EXPECT_EQ(cacheDir.Read("CACHE.URL"), head);
  type->WriteContents((cacheDir / "CACHE.LOG").c_str(), 1, 0);
  EXPECT_EQ(cacheDir.Read("CACHE.LOG"),
            "Contents of the HTTP cache ...\n... Total Size of Objects in Cache = 0\n");
  // A file that cannot be made is left alone; a device that takes no bytes
  // ends the listing at its first failed write.
  type->WriteContents((cacheDir / "no/such/dir/CACHE.LOG").c_str(), 1, 0);
  HTTPSITE* again = Site("full.test");
  Cache(again, "/x", std::string(10000, 'x'))->Release();
  again->Release();
  for (int detailed = 0; detailed < 2; ++detailed) type->WriteContents("/dev/full", detailed, 0);
}

TEST_F(HttpServiceCore, EmptySitesAreKeptUpToTheSettingAndTakenBack) {
  cfg->savedEmptySites = 2;
  Make();
  const char* names[] = {"a.test", "b.test", "c.test"};
  uint32_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    HTTPSITE* site = definition->TakeSavedSite(names[i]);
    numbers[i] = site->GetOwnerNumber();
    definition->KeepEmptySite(site);
    site->Release();
    EXPECT_EQ(definition->FindSite(names[i]), nullptr);
  }
  EXPECT_EQ(definition->savedEmptySites.Count(), 2);  // the oldest went
  HTTPSITE* back = definition->TakeSavedSite("b.test");
  EXPECT_EQ(back->GetOwnerNumber(), numbers[1]) << "a kept site comes back with its number";
  HTTPSITE* found = definition->FindSite("b.test");
  EXPECT_EQ(found, back);
  found->Release();
  back->Release();
  HTTPSITE* fresh = definition->TakeSavedSite("a.test");
  EXPECT_NE(fresh->GetOwnerNumber(), numbers[0]);
  fresh->Release();
  EXPECT_EQ(definition->savedEmptySites.Count(), 1);
}

TEST_F(HttpServiceCore, CacheAndProxyOptionsApplyWhileItRuns) {
  const std::string lower = cacheDir / "cache", upper = cacheDir / "Cache";
  std::filesystem::create_directories(lower);
  std::filesystem::create_directories(upper);
  CopyText(cfg->diskCacheDirectory, lower.c_str(), sizeof cfg->diskCacheDirectory);
  Make();
  const uint16_t port = Start();
  ASSERT_NE(definition->diskCache, nullptr);
  APPCACHE record;
  definition->CacheOptions(&record, 0);
  EXPECT_EQ(record.memoryCacheSize, 64);
  EXPECT_EQ(record.diskCacheSize, 1024);

  struct CASE {
    const char* what;
    int32_t memoryKb;
    int32_t diskKb;
    std::string directory;
    int newLevel;
    int32_t memoryLimit;
  } cases[] = {
      {"sizes only", 128, 2048, lower, 0, 128 * 1024},
      // A memory limit of 0 keeps the level as small as at its start, never unlimited.
      {"memory off", 0, 2048, lower, 0, 8},
      {"letter case of the directory", 64, 1024, upper, 1, 64 * 1024},
      {"back to the first directory", 64, 1024, lower, 1, 64 * 1024},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    DISKCACHE* was = definition->diskCache;
    was->indexUserData = 77;  // marks the level in use before
    definition->CacheOptions(&record, 0);
    record.memoryCacheSize = c.memoryKb;
    record.diskCacheSize = c.diskKb;
    CopyText(record.diskCacheDirectory, c.directory.c_str(), sizeof record.diskCacheDirectory);
    definition->CacheOptions(&record, 1);
    ASSERT_NE(definition->diskCache, nullptr);
    EXPECT_EQ(definition->diskCache->indexUserData != 77, c.newLevel != 0);
    EXPECT_EQ(definition->diskCache->Directory(), c.directory);
    EXPECT_EQ(definition->diskCache->sizeLimit, c.diskKb * 1024);
    EXPECT_EQ(definition->memoryCache->sizeLimit, c.memoryLimit);
    if (c.newLevel) {
      EXPECT_EQ(record.value1, 1);
    }
    EXPECT_EQ(definition->Settings()->diskCacheSize, int64_t(c.diskKb) * 1024);
  }
  // A directory that cannot be opened leaves the service without a disk level.
  CopyText(record.diskCacheDirectory, (cacheDir / "file").c_str(), sizeof record.diskCacheDirectory);
  cacheDir.Write("file", "not a directory");
  definition->CacheOptions(&record, 1);
  EXPECT_EQ(record.value1, 0);
  EXPECT_EQ(definition->diskCache, nullptr);
  EXPECT_EQ(definition->LoadData(), 1);

  APPPROXIES proxies;
  ASSERT_EQ(definition->proxyAddresses.Record(PROXYADDRESSES::kHttp, "10.0.0.1"), 1);
  proxies.proxies = 1;
  CopyText(proxies.httpAddress, "proxy.test", sizeof proxies.httpAddress);
  proxies.httpPort = 3128;
  definition->ProxyOptions(&proxies, 1);
  EXPECT_EQ(definition->Settings()->proxiesEnabled, 1);
  EXPECT_STREQ(definition->Settings()->proxyHttpAddress, "proxy.test");
  EXPECT_EQ(definition->Settings()->proxyHttpPort, 3128);
  EXPECT_STREQ(definition->proxyAddresses.Known(PROXYADDRESSES::kHttp), "") << "the resolved address is looked up again";
  APPPROXIES back;
  definition->ProxyOptions(&back, 0);
  EXPECT_STREQ(back.httpAddress, "proxy.test");

  // The service still takes browsers.
  int fd = ConnectFrom("127.0.0.1", port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// Settings applied while other threads read them: a thread that took the
// settings once reads one whole record that never changes under it (the one
// before the change or the one after, never a mix), and the service's
// readers (the cache, the monitors, the messages) all reach the latest.
TEST_F(HttpServiceCore, SettingsAppliedWhileThreadsReadThemReachThemAsOneWholeRecord) {
  Make();
  Start();
  ASSERT_NE(definition->InboundMonitor(), nullptr);
  APPCACHE first, second;
  definition->CacheOptions(&first, 0);
  first.splitMinimumSize = 1;
  first.splitMaximumSize = 2;
  first.expiredObjectAge = 10;
  second = first;
  second.splitMinimumSize = 3;
  second.splitMaximumSize = 4;
  second.expiredObjectAge = 30;
  definition->CacheOptions(&first, 1);

  std::atomic<int> stop{0}, torn{0}, changed{0}, reads{0};
  auto reader = [&](int which) {
    // Bounded by the count and by the writer's end.
    for (int n = 0; n < 200000 && !stop.load(); ++n) {
      const HTTPCFG* taken = which == 0   ? definition->Settings()
                             : which == 1 ? definition->webCache.Settings()
                                          : &definition->InboundMonitor()->Settings();
      const int32_t low = taken->splitMinimumSize;
      std::this_thread::yield();
      const int32_t high = taken->splitMaximumSize;
      const int32_t age = taken->expiredObjectAge;
      if (!((low == 1024 && high == 2048 && age == 10) || (low == 3072 && high == 4096 && age == 30))) ++torn;
      if (taken->splitMinimumSize != low) ++changed;
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int which = 0; which < 3; ++which) readers.emplace_back(reader, which);
  for (int n = 0; n < 400; ++n) {
    APPCACHE record = n % 2 ? first : second;
    definition->CacheOptions(&record, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = 1;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "a record read while a change was applied mixed both";
  EXPECT_EQ(changed.load(), 0) << "a record changed while a thread read it";

  // The last change applied is what every reader now takes.
  APPCACHE last = second;
  definition->CacheOptions(&last, 1);
  EXPECT_EQ(definition->Settings()->splitMinimumSize, 3072);
  EXPECT_EQ(definition->webCache.Settings(), definition->Settings());
  EXPECT_EQ(&definition->InboundMonitor()->Settings(), definition->Settings());
  EXPECT_EQ(HttpTypeSettings(), definition->Settings());
  // The options dialog is filled from it.
  APPCACHE back;
  definition->CacheOptions(&back, 0);
  EXPECT_EQ(back.splitMinimumSize, 3);
  EXPECT_EQ(back.expiredObjectAge, 30);
}

// The upstream proxies' recorded addresses: the first recorded for a kind
// stands until the proxy options forget them all; workers that read them while
// others record and forget take one whole record that never changes under them.
TEST(ProxyAddresses, ReadersTakeOneWholeRecordWhileOthersRecordAndForget) {
  PROXYADDRESSES addresses;
  EXPECT_STREQ(addresses.Known(PROXYADDRESSES::kHttp), "");
  EXPECT_EQ(addresses.Record(PROXYADDRESSES::kHttp, "127.0.0.9"), 1);
  EXPECT_EQ(addresses.Record(PROXYADDRESSES::kHttp, "127.0.0.8"), 0) << "the first one stands";
  EXPECT_EQ(addresses.Record(PROXYADDRESSES::kTunnel, ""), 0);
  EXPECT_EQ(addresses.Record(PROXYADDRESSES::kKinds, "127.0.0.7"), 0);
  EXPECT_STREQ(addresses.Known(PROXYADDRESSES::kHttp), "127.0.0.9");
  EXPECT_STREQ(addresses.Known(PROXYADDRESSES::kFtp), "");
  addresses.Forget();
  EXPECT_STREQ(addresses.Known(PROXYADDRESSES::kHttp), "");

  // Two addresses of different lengths: a mix of both is seen as torn.
  const std::string shortText = "127.0.0.1", longText = "127.100.200.254";
  std::atomic<int> stop{0}, torn{0}, changed{0}, reads{0};
  auto reader = [&] {
    // Bounded by the count and by the writer's end.
    for (int n = 0; n < 200000 && !stop.load(); ++n) {
      const PROXYADDRESSES::RECORD& taken = addresses.Current();
      const std::string http = taken.address[PROXYADDRESSES::kHttp];
      std::this_thread::yield();
      const std::string ftp = taken.address[PROXYADDRESSES::kFtp];
      for (const std::string& text : {http, ftp})
        if (!(text.empty() || text == shortText || text == longText)) ++torn;
      if (http != taken.address[PROXYADDRESSES::kHttp]) ++changed;
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int n = 0; n < 3; ++n) readers.emplace_back(reader);
  for (int n = 0; n < 2000; ++n) {
    const std::string& text = n % 2 ? shortText : longText;
    addresses.Record(PROXYADDRESSES::kHttp, text.c_str());
    addresses.Record(PROXYADDRESSES::kFtp, text.c_str());
    addresses.Forget();
  }
  stop = 1;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "an address read while another was recorded mixed both";
  EXPECT_EQ(changed.load(), 0) << "an address changed while a worker read it";
}

TEST_F(HttpServicePool, IdleServerConnectionsAreReusedAndDropped) {
  HTTPAPPINSTANCE* instance = StartPooled();
  ASSERT_NE(instance, nullptr);
  // Three connections to the server, each with its peer socket.
  std::vector<HTTPCONNECTION*> made;
  std::vector<int> peers;
  for (int i = 0; i < 3; ++i) {
    int peer = -1;
    HTTPCONNECTION* connection = ConnectedTo(instance, server, &peer);
    ASSERT_NE(connection, nullptr);
    connection->expectedLength = 500;
    connection->bodyCount = 100;
    made.push_back(connection);
    peers.push_back(peer);
  }
  EXPECT_EQ(made[0]->BytesRemaining(), 400);
  made[0]->bodyCount = 900;
  EXPECT_EQ(made[0]->BytesRemaining(), 0) << "never below 0";

  for (HTTPCONNECTION* connection : made) definition->SaveOutbound(connection);
  EXPECT_EQ(definition->IdleOutboundCount(), 2);
  EXPECT_EQ(made[0]->idleNode, nullptr);
  EXPECT_TRUE(PeerClosed(peers[0])) << "the oldest beyond the limit closes";
  // Parked connections show no progress.
  EXPECT_EQ(made[2]->ReceivedBytes(), 0u);
  EXPECT_EQ(made[2]->EstimatedSize(), 0u);
  EXPECT_EQ(made[2]->TotalSize(), 0u);

  EXPECT_EQ(definition->ReuseOutbound("other.test", nullptr), nullptr);
  HTTPCONNECTION* reused = definition->ReuseOutbound("127.0.0.1", nullptr);
  EXPECT_EQ(reused, made[2]) << "the most recently parked first";
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->useCount, 1);
  EXPECT_EQ(reused->expectedLength, 0);
  EXPECT_EQ(reused->idleNode, nullptr);
  EXPECT_EQ(definition->IdleOutboundCount(), 1);

  // A connection that carried credentials serves only their user again.
  reused->carriedCredentials = 1;
  reused->credentialUser = "alice";
  definition->SaveOutbound(reused);
  reused->Release();
  HTTPCONNECTION* other = definition->ReuseOutbound("127.0.0.1", nullptr, "bob");
  EXPECT_EQ(other, made[1]);
  if (other) other->Release();
  EXPECT_EQ(definition->ReuseOutbound("127.0.0.1", nullptr, "bob"), nullptr);
  HTTPCONNECTION* again = definition->ReuseOutbound("127.0.0.1", nullptr, "alice");
  EXPECT_EQ(again, made[2]);
  EXPECT_EQ(again ? again->useCount : 0, 2);

  // A server that closes a parked connection: it is dropped, never reused.
  definition->SaveOutbound(again);
  again->Release();
  ::shutdown(peers[2], SHUT_RDWR);
  EXPECT_TRUE(WaitFor([&] {
    COMMLINK* link = made[2]->HoldLink();
    const int up = link && link->IsConnected();
    if (link) link->Release();
    return !up;
  }));
  EXPECT_EQ(definition->ReuseOutbound("127.0.0.1", nullptr, "alice"), nullptr);
  EXPECT_EQ(definition->IdleOutboundCount(), 0);

  // With persistence off a connection closes at once; the stop closes the pool.
  definition->SaveOutbound(made[1]);
  EXPECT_EQ(definition->IdleOutboundCount(), 1);
  cfg->maximumPersistentConnections = 0;
  made[0]->Release();
  made[2]->Release();
  EXPECT_EQ(definition->StopApplication(), 1);
  started = 0;
  EXPECT_EQ(definition->IdleOutboundCount(), 0);
  EXPECT_TRUE(PeerClosed(peers[1]));
  made[1]->Release();
}

TEST_F(HttpServicePool, AStopLetsTheRequestsInProcessEndBeforeItClosesTheParkedConnections) {
  HTTPAPPINSTANCE* instance = StartPooled();
  ASSERT_NE(instance, nullptr);
  int peer = -1;
  HTTPCONNECTION* connection = ConnectedTo(instance, server, &peer);
  ASSERT_NE(connection, nullptr);
  g_stoppingService = definition;
  g_parkedLate = connection;
  g_parkedWhileStopping = 0;
  instance->runner = &ParksOnceTheStopBegins;
  auto* process = new APPREQUEST(instance);
  process->AddRef();
  instance->Queue(process, 0);
  instance->Wake();
  ASSERT_TRUE(WaitFor([&] { return std::atomic_ref<int32_t>(process->inProcess).load() == 1; }));
  EXPECT_EQ(definition->StopApplication(), 1);
  started = 0;
  EXPECT_EQ(g_parkedWhileStopping.load(), 1);
  // What the request parked on its way out is closed with the rest of the pool.
  EXPECT_EQ(definition->IdleOutboundCount(), 0);
  EXPECT_TRUE(PeerClosed(peer));
  process->Release();
  connection->Release();
}

TEST(HttpRetry, ARequestReceivingOverTheLineThatCameBackIsRetried) {
  HTTPRETRYFACTS base;
  base.line = 2;
  base.requestLine = 2;
  base.receiving = 1;
  base.hasConnection = 1;
  base.threshold = 1000;
  base.attempts = 1;
  base.maximumRetries = 3;
  base.remaining = 5000;
  base.sinceLastAttempt = 0;
  struct CASE {
    const char* what;
    void (*change)(HTTPRETRYFACTS&);
    int retried;
  } cases[] = {
      {"all met", [](HTTPRETRYFACTS&) {}, 1},
      {"another line", [](HTTPRETRYFACTS& f) { f.requestLine = 1; }, 0},
      {"not receiving", [](HTTPRETRYFACTS& f) { f.receiving = 0; }, 0},
      {"no connection", [](HTTPRETRYFACTS& f) { f.hasConnection = 0; }, 0},
      {"threshold off", [](HTTPRETRYFACTS& f) { f.threshold = 0; }, 0},
      {"no attempt yet", [](HTTPRETRYFACTS& f) { f.attempts = 0; }, 0},
      {"little left", [](HTTPRETRYFACTS& f) { f.remaining = 999; }, 0},
      {"retries used up", [](HTTPRETRYFACTS& f) { f.attempts = 3; }, 0},
      {"retries used up, much received since",
       [](HTTPRETRYFACTS& f) {
         f.attempts = 3;
         f.sinceLastAttempt = 1000;
       },
       1},
  };
  for (const CASE& c : cases) {
    HTTPRETRYFACTS facts = base;
    c.change(facts);
    EXPECT_EQ(ShouldRetryOnReconnect(facts), c.retried) << c.what;
  }
}

namespace {

// A definition whose parse step records what it parsed.
class PARSINGHTTP : public HTTPDEFINITION {
 public:
  using HTTPDEFINITION::HTTPDEFINITION;
  // The parser threads call the override: they end before this part goes.
  ~PARSINGHTTP() override { parsers.Join(-1); }
  int ParseQueuedDocument(APPREQUEST* request) override {
    if (parseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(parseMs));
    std::lock_guard<std::mutex> hold(guard);
    parsed.push_back(request);
    return 1;
  }
  std::mutex guard;                 // several parser threads may write
  std::vector<APPREQUEST*> parsed;
  int parseMs = 0;                  // each parse takes this long
};

// Records in the thread list with that name.
int ListedThreads(const char* name) {
  int count = 0;
  CITERATOR<PGMTHREAD> it;
  for (PGMTHREAD* t = it.First(&SpBlock.control->threads); t; t = it.Next())
    if (std::strcmp(t->Name(), name) == 0) ++count;
  return count;
}

HTTPRESPONSE* Reply(HTTPREQUEST* request, const char* head) {
  auto* reply = new HTTPRESPONSE(request, head, -1, 0);
  reply->AddRef();
  reply->ParseHead();
  return reply;
}

}  // namespace

TEST_F(HttpServiceCore, ResponsesAreHeldForInspectionWhenChecksOrLinksNeedThem) {
  Make();
  char code[4];
  const std::string browserText = "GET http://h.test/ HTTP/1.0\r\n\r\n";
  HTTPREQUEST* browser = MakeHttpRequest(definition, cfg, browserText.data(), -1, 0, code);
  HTTPREQUEST* submitted = MakeHttpRequest(definition, cfg, browserText.data(), -1, 1, code);
  ASSERT_NE(browser, nullptr);
  ASSERT_NE(submitted, nullptr);
  APPSECURITY* security = definition->security;
  struct CASE {
    const char* what;
    HTTPREQUEST* request;
    const char* head;
    int rating;
    int retrieveLinks;
    int inspected;
    int held;
  } cases[] = {
      {"not HTML", browser, "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\n\r\n", 1, 1, 0, 0},
      {"not a success", browser, "HTTP/1.0 404 No\r\nContent-Type: text/html\r\n\r\n", 1, 1, 0, 0},
      {"submitted request", submitted, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", 0, 0, 0, 1},
      {"no checks, no links", browser, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", 0, 0, 0, 0},
      {"no checks, links", browser, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", 0, 1, 0, 1},
      {"rating on", browser, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", 1, 0, 0, 1},
      {"rating on, inspected", browser, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", 1, 0, 1, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    security->contentRatingEnabled = c.rating;
    cfg->retrieveHtmlLinks = c.retrieveLinks;
    HTTPRESPONSE* reply = Reply(c.request, c.head);
    reply->ratingDone = c.inspected;
    EXPECT_EQ(definition->NeedsInspection(reply), c.held);
    reply->Release();
  }
  EXPECT_EQ(definition->NeedsInspection(nullptr), 0);
  browser->Release();
  submitted->Release();
}

TEST_F(HttpServiceCore, SubmittedTextsBecomeRequestsOnlyWhileItRuns) {
  Make();
  std::string text = "http://h.test/a/b.html";
  TEXTSPAN span(text.data(), int32_t(text.size()));
  EXPECT_EQ(definition->CreateRequest(&span), nullptr) << "no monitor before the start";
  Start();
  auto* request = dynamic_cast<HTTPREQUEST*>(definition->CreateRequest(&span));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->Path(), "/a/b.html");
  EXPECT_EQ(request->HeaderValue("Referer"), "http://h.test/a/");
  EXPECT_EQ(request->HeaderValue("Accept"), "*/*");
  request->Release();
  // Empty, binary, a cut escape, and longer than any request head.
  const std::string refused[] = {std::string(), std::string("\x01\x02 x", 4),
                                 "GET http://h.test/ HTTP/1.0\\x", "http://h.test/" + std::string(40000, 'a')};
  for (const std::string& bad : refused) {
    std::string copy = bad;
    TEXTSPAN badSpan(copy.data(), int32_t(copy.size()));
    EXPECT_EQ(definition->CreateRequest(&badSpan), nullptr);
  }
}

TEST_F(HttpServiceCore, StatisticsCountSitesObjectsAndAreAppended) {
  Make();
  HTTPSITE* site = Site("stats.test");
  // Objects in no level live while something holds them: the test does.
  HTTPOBJECT* first = definition->NewObject(site, "/a");
  first->SetData(std::string(100, 'a'));
  HTTPOBJECT* second = definition->NewObject(site, "/b");
  site->Release();
  const std::string path = cacheDir / "STATS.TXT";
  ASSERT_EQ(definition->WriteStatistics(path.c_str(), 0), 1);
  ASSERT_EQ(definition->WriteStatistics(path.c_str(), 1), 1);
  const std::string text = cacheDir.Read("STATS.TXT");
  size_t blocks = 0;
  for (size_t at = text.find("HTTP CACHE STATISTICS ..."); at != std::string::npos;
       at = text.find("HTTP CACHE STATISTICS ...", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u);
  EXPECT_NE(text.find("Total Number of Web Sites in Cache : 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Total Number of Cached Objects     : 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n" + std::string(127, '=') + "\n"), std::string::npos);
  EXPECT_EQ(definition->WriteStatistics((cacheDir / "no/such/STATS.TXT").c_str(), 0), 0);
  first->Release();
  second->Release();
}

TEST_F(HttpServiceCore, CancelledRequestsGoBackToTheWorkerToBeEnded) {
  // Not started: nothing runs the queue, so it shows what was sent back.
  Make();
  APPINSTANCE* instance = Instance();
  std::vector<APPREQUEST*> running;
  for (int i = 0; i < 3; ++i) {
    auto* process = new APPREQUEST(instance);
    process->AddRef();
    process->Dequeued(instance);  // taken from the queue once: running
    running.push_back(process);
  }
  running[0]->resultFailed = 1;  // failed already: counted, not sent back
  EXPECT_EQ(definition->CancelRequests(), 3);
  const int32_t queued[] = {0, 1, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(running[i]->resultFailed, 1) << i;
    EXPECT_EQ(running[i]->queuedCount, queued[i]) << i;
  }
  for (int guard = instance->queue.Count(); guard > 0; --guard) instance->NextRequest();
  for (APPREQUEST* process : running) process->Release();
}

// The stop saves the cache once the service is no longer busy: a request
// taken and still running keeps it busy; one that failed, one answered and let
// go, and the request of a line lent to a peer (it lives as long as the loan)
// do not.
TEST_F(HttpServiceCore, OnlyARequestStillRunningKeepsTheServiceBusy) {
  Make();
  Start();  // submitted texts become requests only while it runs
  APPINSTANCE* instance = Instance();
  EXPECT_EQ(definition->IsBusy(), 0) << "nothing taken";
  struct CASE {
    const char* what;
    int failed, letGo, lentLine;
    int busy;
  } cases[] = {
      {"running", 0, 0, 0, 1},
      {"failed", 1, 0, 0, 0},
      {"answered and let go", 0, 1, 0, 0},
      {"lent line", 0, 0, 1, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "http://h.test/a";
    TEXTSPAN span(text.data(), int32_t(text.size()));
    auto* request = dynamic_cast<HTTPREQUEST*>(definition->CreateRequest(&span));
    ASSERT_NE(request, nullptr);
    request->lentLineNumber = c.lentLine;
    auto* process = new APPREQUEST(instance);
    process->AddRef();  // the test's
    process->AddRef();  // its own, which Free gives back
    process->message = request;
    process->Dequeued(instance);  // taken from the queue once: on the active chain
    process->resultFailed = c.failed;
    if (c.letGo) process->Free(0);
    EXPECT_EQ(definition->IsBusy(), c.busy);
    if (!c.letGo) process->Free(0);
    process->Release();
    request->Release();
    EXPECT_EQ(definition->IsBusy(), 0) << "gone";
  }
}

TEST(HttpParseQueue, QueuedDocumentsAreParsedOnBackgroundThreadsAndRestarted) {
  auto* type = new HTTPAPPTYPE;
  type->AddRef();
  HTTPCFG* cfg = type->Settings();
  struct CASE {
    int32_t threads;
    int queued;
  } cases[] = {{0, 0}, {1, 1}, {3, 1}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.threads);
    TRACEREC trace(TRC_APP);
    cfg->backgroundThreads = c.threads;
    auto* definition = new PARSINGHTTP(type, 1);
    definition->AddRef();
    APPINSTANCE* instance = definition->instances.FirstObject();
    std::vector<APPREQUEST*> requests;
    for (int i = 0; i < 5; ++i) {
      auto* process = new APPREQUEST(instance);
      process->AddRef();
      requests.push_back(process);
      EXPECT_EQ(definition->QueueForParsing(process), c.queued);
    }
    // Every queued request is parsed once and queued on its instance again.
    EXPECT_TRUE(WaitFor([&] { return definition->ParseQueueCount() == 0 && definition->ParserThreadCount() == 0; }));
    EXPECT_EQ(definition->parsed.size(), c.queued ? requests.size() : 0u);
    // A deferred request is told in the trace.
    EXPECT_EQ(trace.Has("Request Deferred for Parsing"), c.queued != 0);
    for (APPREQUEST* process : requests) {
      EXPECT_EQ(process->queuedCount, c.queued);
      EXPECT_EQ(process->holdCount, 0);
      EXPECT_EQ(process->deferred, 0);
    }
    for (int guard = instance->queue.Count(); guard > 0; --guard) instance->NextRequest();
    for (APPREQUEST* process : requests) process->Release();
    definition->Release();
  }
  type->Release();
}

TEST(HttpParseQueue, StoppingWhileParsersAreBusyEndsThemWithTheirRecords) {
  auto* type = new HTTPAPPTYPE;
  type->AddRef();
  type->Settings()->backgroundThreads = 3;
  constexpr size_t kDocuments = 12;
  auto* definition = new PARSINGHTTP(type, 1);
  definition->AddRef();
  definition->parseMs = 5;
  APPINSTANCE* instance = definition->instances.FirstObject();
  std::vector<APPREQUEST*> requests;
  for (size_t i = 0; i < kDocuments; ++i) {
    auto* process = new APPREQUEST(instance);
    process->AddRef();  // its own, given back when the stop ends it
    process->AddRef();  // the test's, to look at it after the stop
    requests.push_back(process);
    EXPECT_EQ(definition->QueueForParsing(process), 1);
  }
  definition->StopApplication();
  // Every queued document was parsed, and no parser thread is left, not even one
  // still giving back its record.
  EXPECT_EQ(definition->ParseQueueCount(), 0);
  EXPECT_EQ(definition->parsed.size(), kDocuments);
  EXPECT_EQ(ListedThreads("HTML-Parser"), 0);
  for (int guard = instance->queue.Count(); guard > 0; --guard) instance->NextRequest();
  for (APPREQUEST* process : requests) process->Release();
  definition->Release();
  type->Release();
}

TEST_F(HttpServiceCore, DamagedCacheFilesAreDroppedAndTheRestIsFoundAgain) {
  struct CASE {
    const char* what;
    int target;  // 0: b's definition file, 2: the index, 3: a stray file
    std::string (*damage)(const std::string& bytes);
    int bKept;
  } cases[] = {
      {"definition cut in half", 0, [](const std::string& b) { return b.substr(0, b.size() / 2); }, 0},
      {"definition empty", 0, [](const std::string&) { return std::string(); }, 0},
      {"definition of binary junk", 0,
       [](const std::string& b) {
         std::string junk(b.size(), '\0');
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = char((i * 151 + 7) & 0xFF);
         return junk;
       },
       0},
      {"definition grown to a megabyte", 0, [](const std::string& b) { return b + std::string(1 << 20, '\xFF'); }, 1},
      {"index cut short", 2, [](const std::string& b) { return b.substr(0, b.size() / 3); }, 1},
      {"index of junk", 2, [](const std::string& b) { return std::string(b.size(), '\x7F'); }, 1},
      {"a stray definition file", 3, [](const std::string&) { return std::string("not a record"); }, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR where;
    CopyText(cfg->diskCacheDirectory, where.Path().c_str(), sizeof cfg->diskCacheDirectory);
    Make();
    HTTPSITE* site = Site("damage.test");
    Cache(site, "/a", "first object")->Release();
    HTTPOBJECT* b = Cache(site, "/b", std::string(5000, 'b'));
    site->Release();
    ASSERT_TRUE(definition->diskCache->WaitIdle(10000));
    const std::string files[] = {definition->diskCache->DefinitionPath(b), definition->diskCache->DataPath(b),
                                 where / kStoreIndexName, where / "12345678.DEF"};
    b->Release();
    EXPECT_EQ(definition->SaveData(1, nullptr, 0, 0), 1);
    Drop();
    const std::string& path = files[c.target];
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.damage(bytes);
    }

    Make();
    EXPECT_EQ(definition->LoadData(), 1);
    HTTPSITE* found = definition->FindSite("damage.test");
    ASSERT_NE(found, nullptr);
    DATAOBJECT* a = found->objects->FindObject("/a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(definition->diskCache->Use(a), 1);
    EXPECT_EQ(a->Data(), "first object");
    // A damaged copy may still be listed from the index, but it never reads
    // as prepared, so it is never served.
    DATAOBJECT* again = found->objects->FindObject("/b");
    if (again) definition->diskCache->Use(again);
    const bool usable = again && again->prepared;
    EXPECT_EQ(usable, c.bKept != 0);
    if (usable) {
      EXPECT_EQ(again->Data(), std::string(5000, 'b'));
    }
    found->Release();
    Drop();
  }
}

namespace {

// A client request for h.test held by a new request process of the instance
// (the caller releases both), or null.
APPREQUEST* HeldRequest(HTTPDEFINITION* definition, const HTTPCFG* cfg, APPINSTANCE* instance) {
  char code[4];
  HTTPREQUEST* request = MakeHttpRequest(definition, cfg, "GET http://h.test/ HTTP/1.0\r\n\r\n", -1, 0, code);
  if (!request) return nullptr;
  auto* process = new APPREQUEST(instance);
  process->AddRef();
  process->message = request;
  return process;
}

// The facts the worker would give: every request receives over line 2 through
// the one server connection of the test.
HTTPCONNECTION* g_retryServer = nullptr;
int TestRetryFacts(APPREQUEST*, HTTPRETRYFACTS* facts, DATACONNECTION** server) {
  facts->requestLine = 2;
  facts->receiving = 1;
  facts->hasConnection = 1;
  facts->threshold = 1000;
  facts->attempts = 1;
  facts->maximumRetries = 3;
  *server = g_retryServer;
  return 1;
}

}  // namespace

// The worker gives the facts of its own requests: the line, the reply still
// coming in, the server connection, the settings and the bytes since the
// attempt began.
TEST_F(HttpServiceCore, TheWorkerGivesTheRetryFactsOfItsRequests) {
  Make();
  ASSERT_EQ(HttpRetryFacts, &WorkerRetryFacts);
  cfg->retryReceiveThreshold = 1000;
  cfg->maximumRetryCount = 3;
  APPREQUEST* process = HeldRequest(definition, cfg, Instance());
  ASSERT_NE(process, nullptr);
  auto* request = static_cast<HTTPREQUEST*>(process->message);
  HTTPRETRYFACTS facts;
  DATACONNECTION* server = nullptr;
  ASSERT_EQ(WorkerRetryFacts(process, &facts, &server), 1);
  EXPECT_EQ(facts.attempts, 0) << "not sent yet";
  EXPECT_EQ(facts.receiving, 0) << "no reply yet";
  EXPECT_EQ(facts.hasConnection, 0);

  auto* connection = new HTTPCONNECTION;
  connection->AddRef();
  process->SetConnection(APPREQUEST::OUTBOUND, connection);
  request->sent = 1;
  request->lineNumber = 2;
  request->retryCount = 1;
  request->retryBase = 400;
  auto* reply = new HTTPRESPONSE(request, "HTTP/1.0 200 OK\r\n\r\n", -1, 0);
  reply->AddRef();
  auto* object = new HTTPOBJECT(nullptr, nullptr, "page");
  object->AddRef();
  object->SetData(std::string(1500, 'x'));
  reply->body = object;
  ASSERT_EQ(WorkerRetryFacts(process, &facts, &server), 1);
  EXPECT_EQ(server, connection);
  EXPECT_EQ(facts.requestLine, 2);
  EXPECT_EQ(facts.receiving, 1);
  EXPECT_EQ(facts.hasConnection, 1);
  EXPECT_EQ(facts.threshold, 1000);
  EXPECT_EQ(facts.attempts, 2);
  EXPECT_EQ(facts.maximumRetries, 3);
  EXPECT_EQ(facts.sinceLastAttempt, 1100);
  object->SetComplete(1, 0);
  ASSERT_EQ(WorkerRetryFacts(process, &facts, &server), 1);
  EXPECT_EQ(facts.receiving, 0) << "the reply is whole";

  EXPECT_EQ(WorkerRetryFacts(nullptr, &facts, &server), 0);
  process->SetConnection(APPREQUEST::OUTBOUND, nullptr);
  connection->Release();
  request->result = nullptr;
  reply->request = nullptr;
  reply->Release();
  process->message = nullptr;
  request->Release();
  process->Release();
}

TEST_F(HttpServiceCore, RequestsReceivingOverALineThatCameBackAreRetried) {
  Make();
  APPINSTANCE* instance = Instance();
  APPREQUEST* process = HeldRequest(definition, cfg, instance);
  ASSERT_NE(process, nullptr);
  auto* request = static_cast<HTTPREQUEST*>(process->message);
  process->Dequeued(instance);
  const HTTPRETRYFN workerFacts = HttpRetryFacts;
  HttpRetryFacts = &TestRetryFacts;
  struct CASE {
    const char* what;
    int32_t lineNumber;
    int32_t state;
    int64_t stillExpected;
    int closed;
  } cases[] = {
      {"another line came up", 1, LINE_CONNECTED, 5000, 0},
      {"the line is only dialling", 2, LINE_OPENING, 5000, 0},
      {"little left to receive", 2, LINE_CONNECTED, 10, 0},
      {"its line is back", 2, LINE_CONNECTED, 5000, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    g_retryServer = new HTTPCONNECTION;
    g_retryServer->AddRef();
    g_retryServer->expectedLength = c.stillExpected;
    auto* line = new LINKINTERFACE("Line");
    line->AddRef();
    line->lineNumber = c.lineNumber;
    line->stateCode = c.state;
    definition->LineStateChanged(line);
    EXPECT_EQ(g_retryServer->closeRequested, c.closed);
    line->Release();
    g_retryServer->Release();
    g_retryServer = nullptr;
  }
  HttpRetryFacts = workerFacts;
  definition->LineStateChanged(nullptr);
  process->message = nullptr;
  request->Release();
  process->Release();
}

TEST_F(HttpServiceCore, ASuppressedResultSendsItsRequestBackToTheWorker) {
  Make();
  APPINSTANCE* instance = Instance();
  EXPECT_EQ(definition->ResultSuppressed(nullptr), nullptr);
  char code[4];
  HTTPREQUEST* request = MakeHttpRequest(definition, cfg, "GET http://h.test/ HTTP/1.0\r\n\r\n", -1, 0, code);
  auto* process = new APPREQUEST(instance);
  process->AddRef();
  process->message = request;
  request->process = process;
  auto* result = new DATARESULT(request);
  result->AddRef();
  // Not running yet: only this hold, no restart pending: it is let go.
  EXPECT_NE(definition->ResultSuppressed(result), nullptr);
  EXPECT_EQ(process->queuedCount, 0);
  EXPECT_EQ(process->holdCount, 0);
  // Running: queued again for the worker.
  process->Dequeued(instance);
  EXPECT_NE(definition->ResultSuppressed(result), nullptr);
  EXPECT_EQ(process->queuedCount, 1);
  EXPECT_EQ(process->holdCount, 0);
  instance->NextRequest();
  result->Release();
  request->process = nullptr;
  process->message = nullptr;
  request->Release();
  process->Release();
}

TEST_F(HttpServiceCore, ClearingTheCacheNeverRemovesAnObjectARequestHolds) {
  Make();
  HTTPSITE* site = Site("held.test");
  HTTPOBJECT* held = Cache(site, "/held", "bytes a request is reading");  // the request's reference
  Cache(site, "/free", "bytes nobody reads")->Release();
  HTTPOBJECT* memoryOnly = definition->NewObject(site, "/memory");
  memoryOnly->SetData(std::string("in memory"));
  memoryOnly->SetComplete(1, 0);
  ASSERT_EQ(definition->memoryCache->Add(memoryOnly), 1);
  definition->ReleaseSites(0, 0);
  auto stored = [&](const char* name) {
    MSEMLOCK lock(definition->StoreMutex());
    return site->objects->FindObject(name) != nullptr;
  };
  EXPECT_TRUE(stored("/held"));
  EXPECT_TRUE(stored("/memory"));
  EXPECT_FALSE(stored("/free"));
  EXPECT_EQ(held->Data(), "bytes a request is reading");
  held->Release();
  memoryOnly->Release();
  definition->ReleaseSites(0, 0);
  EXPECT_FALSE(stored("/held"));
  EXPECT_FALSE(stored("/memory"));
  site->Release();
}

TEST_F(HttpServiceCore, ASiteLeavesOnlyOnceTheDiskLevelHasDeletedTheFilesOfItsObjects) {
  cfg->savedEmptySites = 0;
  Make();
  // Writes queued first keep the disk level's thread busy.
  HTTPSITE* busy = Site("busy.test");
  for (int i = 0; i < 300; ++i) Cache(busy, ("/b" + std::to_string(i)).c_str(), std::string(8192, 'b'))->Release();
  busy->Release();
  HTTPSITE* gone = Site("gone.test");
  Cache(gone, "/o", "gone")->Release();
  // Its last object leaves: the deletion of its files is queued behind the writes.
  definition->ReleaseSiteObjects(gone, 1);
  definition->KeepEmptySite(gone);
  gone->Release();
  EXPECT_EQ(definition->FindSite("gone.test"), nullptr) << "out of the store at once";
  ASSERT_TRUE(definition->diskCache->WaitIdle(30000));
  EXPECT_FALSE(cacheDir.Exists("gone.test")) << "nothing of it is left";
  definition->ReleaseSites(0, 1);
  EXPECT_EQ(definition->leavingSites.Count(), 0);
  HTTPSITE* again = definition->TakeSavedSite("gone.test");
  EXPECT_EQ(again->objects->Rows().Count(), 0);
  again->Release();
}

// A reply sent to a browser may still hold an object of its site after the
// object left the site's store (a reply not kept) and the site, empty, left
// the cache: the object keeps its site until it goes. The disk level's
// deletion of a stored object's files offers the emptied site to leave too,
// before or after the reply's side does: the site leaves once.
TEST_F(HttpServiceCore, AnObjectAReplyStillHoldsOutlivesItsSiteLeavingTheCache) {
  cfg->savedEmptySites = 0;
  Make();
  struct CASE {
    const char* host;
    bool stored;          // in the disk level before it left the store
    bool filesGoneFirst;  // the disk level deleted its files before the site was offered
  };
  const CASE cases[] = {
      {"unstored.test", false, false},
      {"stored.test", true, false},
      {"deleted-first.test", true, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.host);
    HTTPSITE* site = Site(c.host);
    HTTPOBJECT* held = c.stored ? Cache(site, "/o", "the reply's bytes") : definition->NewObject(site, "/o");
    if (!c.stored) held->SetData(std::string("the reply's bytes"));
    {
      MSEMLOCK lock(definition->StoreMutex());
      site->objects->RemoveObject(held, 0);
    }
    if (c.filesGoneFirst) {
      ASSERT_TRUE(definition->diskCache->WaitIdle(30000));
    }
    definition->KeepEmptySite(site);
    site->Release();
    ASSERT_TRUE(definition->diskCache->WaitIdle(30000));
    definition->ReleaseSites(0, 1);
    EXPECT_EQ(definition->FindSite(c.host), nullptr);
    EXPECT_EQ(definition->leavingSites.Count(), 0);
    EXPECT_EQ(held->Data(), "the reply's bytes");
    EXPECT_NE(held->Settings(), nullptr) << "its site is still there";
    EXPECT_EQ(held->site->objects, held->store);
    held->Release();
  }
}
