// The HTTP service definition: the one configured proxy service with its web
// cache (the site store "HTTP Web Sites", the memory and disk levels, the
// allocator of cached objects, the sites kept after their last object went),
// the pool of idle server connections, the queue of documents waiting for a
// background parser, and the inbound side made at start.
//
// Lock order: the definition's section (`lock`), then the site store's mutex
// (which both cache levels and the saved empty sites share). The idle pool and
// the parse queue have mutexes of their own, taken last.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "gateways/telappl.h"
#include "http/httpcach.h"
#include "platform/allocato.h"
#include "platform/dataobj.h"
#include "platform/idcontrol.h"
#include "platform/pgmthrea.h"

// The users whose banner was shown: the browser's repeat that follows clears the
// mark and goes through. Several workers serve one user at once, so each turn is
// The numeric addresses the upstream proxies were reached at, one per kind of
// request: the first connection to a proxy records its peer's, later requests
// to that proxy connect there, and proxy options applied forget them (looked up
// again). Workers read them while others record or forget: a reader takes one
// whole record, which is never written once published. A change publishes a
// new one and the replaced ones stay until the holder goes (one per address
// recorded, a handful per run).
class PROXYADDRESSES {
 public:
  enum KIND { kHttp, kFtp, kTunnel, kKinds };
  struct RECORD {
    char address[kKinds][16] = {};
  };
  PROXYADDRESSES();
  PROXYADDRESSES(const PROXYADDRESSES&) = delete;
  PROXYADDRESSES& operator=(const PROXYADDRESSES&) = delete;

  const RECORD& Current() const { return *m_current.load(std::memory_order_acquire); }
  // The address recorded for the kind; "" while none is.
  const char* Known(KIND kind) const { return Current().address[kind]; }
  // Records the peer's address for the kind unless one is recorded; 1 when so.
  int Record(KIND kind, const char* peer);
  // Every address is looked up again.
  void Forget();

 private:
  // Publishes the record (under m_lock).
  void Publish(const RECORD& record);

  std::mutex m_lock;  // the changes, one at a time
  std::vector<std::unique_ptr<RECORD>> m_kept;
  std::atomic<const RECORD*> m_current{nullptr};
};

// taken whole under the lock.
class BANNERTURNS {
 public:
  // 1 when the user was marked (the mark is cleared); else 0, and the user is
  // marked when `due` says the banner is shown now.
  int Take(const std::string& user, const std::function<bool()>& due) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_users.erase(user)) return 1;
    if (due && due()) m_users.insert(user);
    return 0;
  }
  int Marked(const std::string& user) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_users.count(user) ? 1 : 0;
  }

 private:
  mutable std::mutex m_lock;
  std::set<std::string> m_users;
};

class DATACONNECTION;
class DISKCACHE;
class HTMLDOCPARSED;
class HTTPAPPINSTANCE;
class HTTPCFG;
class HTTPCONNECTION;
class HTTPOBJECT;
class HTTPREQMONITOR;
class HTTPREQUEST;
class HTTPRESPONSE;
class HTTPSITE;
class MEMCACHE;
struct APPCACHE;
struct APPPROXIES;

// Kinds of outbound connection events that end in a refusal page.
inline constexpr int kOutboundClosedBeforeReply = 3;
inline constexpr int kOutboundConnectFailed = 4;
inline constexpr int kOutboundDroppedReceiving = 5;

// The listen backlog of the service: browsers open many connections at once,
// so the queue is as long as "TCP/IP Connections" allows, up to this.
inline constexpr int32_t kHttpListenBacklog = 128;
// Seconds a browser has to send a whole request head on a new connection (the
// activity time-out when that is shorter).
inline constexpr int32_t kHttpRequestHeadSeconds = 20;

// The numeric "TCP/IP Outbound Port" of the running service (0 before a start).
extern int32_t HttpOutboundPort;

class HTTPDEFINITION : public TELDEFINITION, public OBJECTOWNER {
  WD_CLASSINFO(HTTPDEFINITION, "HTTPDEFINITION", "HDEF")
 public:
  // Entry block of the cached-object allocator.
  static constexpr size_t kObjectBlockSize = 65492;

  // Builds the cache (levels opened unless the server runs in set-up mode) and,
  // with the flag, the first instance.
  HTTPDEFINITION(APPTYPE* type, int withInstance);
  // Saves an open disk level, then lets every site and object go.
  ~HTTPDEFINITION() override;

  // ---- the service contract -------------------------------------------------
  // A request from a submitted or scheduled request text (MakeSubmittedRequest
  // through the inbound monitor); null before the start or for no request.
  DATAREQUEST* CreateRequest(TEXTSPAN* requestLine) override;
  // Ends every running request (lent-line requests excepted) through the
  // worker; the count of requests failed now or before.
  int32_t CancelRequests() override;
  // Whether a request is still in flight: taken by the service, not yet
  // answered and let go, nor failed (lent-line requests, which live as long as
  // the loan, do not count). The stop waits for these before it saves the cache.
  int IsBusy();
  // The content checks (filled by the content-check unit): 1 passes.
  int CheckResponse(APPREQUEST* request) override;
  int CheckRequest(APPREQUEST* request) override;
  int CheckSavedLabels(APPREQUEST* request);
  int HasContentOverride(HTTPREQUEST* request, const char* password);
  // The refusals behind those checks: the reply that replaces the response (or
  // answers the request), one reference for the caller; null when it passes.
  // The refusal is made for the request, so it is the request's result now.
  HTTPRESPONSE* RefuseResponse(APPREQUEST* request);
  HTTPRESPONSE* RefuseBySavedLabels(APPREQUEST* request);
  HTTPRESPONSE* RefuseRequest(APPREQUEST* request);
  // The reply's document parsed for the kinds the request wants (or the forced
  // ones); large documents go to the parser threads. Null when nothing is parsed.
  HTMLDOCPARSED* ParseResponseDocument(APPREQUEST* request, int forcedKinds);
  // The site store's name-index answer.
  int WriteIndex(const char* fileName) override;
  // The cache statistics block; 0 when the file cannot be opened.
  int WriteStatistics(const char* fileName, int append) override;
  // With the line up (state 9): requests receiving over it are retried.
  void LineStateChanged(LINKINTERFACE* line) override;
  // A result the monitor did not deliver: its request is restarted or let go.
  // Null without a result; otherwise an empty text.
  const char* ResultSuppressed(DATARESULT* result) override;
  // Closes the memory level, then the disk level with the four words; 0 when
  // the disk level does not close, or closes on its own thread and posts the
  // done command to the window when it has.
  int SaveData(int final, void* window, uint32_t doneCommand, uintptr_t extra) override;
  int PrepareShutdown() override;
  // Rebuilds the store from the disk level's directory; 0 (the disk level then
  // closed) when that fails; 1 without a disk level.
  int LoadData() override;
  void ServerReady() override {}
  int StartApplication() override;
  int StopApplication() override;
  // Direction 1 applies the record: new limits; a new disk level (reloaded)
  // when its directory changed, else an import when value2 asks for one with
  // "directory[,filter]" in text. value1 answers whether a disk level is open,
  // or whether the import succeeded.
  void CacheOptions(APPCACHE* record, int direction) override;
  void ProxyOptions(APPPROXIES* record, int direction) override;
  TCPAPPINSTANCE* NewInstance(TCPAPPINSTANCE* parent) override;

  // ---- results ---------------------------------------------------------------
  // Must the result processing hold the response for inspection?
  int NeedsInspection(HTTPRESPONSE* response);

  // ---- the pool of idle server connections ----------------------------------
  // The most recently parked connection to the site (name as the worker forms
  // it, case ignored) over the line (any when null), connected and not closing:
  // taken out of the pool, reset for its next exchange, one reference for the
  // caller. Null when none. A connection that carried credentials is reused only
  // for the same user; with a port, only a connection to that port.
  HTTPCONNECTION* ReuseOutbound(const char* siteName, LINKINTERFACE* line,
                                const char* userName = nullptr, const char* port = nullptr);
  // Takes the connection out of the pool when parked there; its timer stopped
  // and its idle mark cleared in any case.
  void ReleaseOutbound(DATACONNECTION* connection);
  // Parks a connection after a completed exchange (closed when persistence is
  // off); the oldest connections beyond "Maximum Persistent Connections" close.
  void SaveOutbound(DATACONNECTION* connection);
  int32_t IdleOutboundCount();

  // ---- the cache ---------------------------------------------------------------
  // Lets go of every object no request holds (every object with `all`) and of
  // every site left without objects and requests; with `skipObjects` only sites.
  void ReleaseSites(int all, int skipObjects);
  void ReleaseSiteObjects(HTTPSITE* site, int all);
  // A site that lost its last object: kept among the saved empty sites (the
  // oldest beyond "Saved Empty Sites" released), or released. A site already
  // out of the store (kept, or leaving) is left as it is.
  void KeepEmptySite(HTTPSITE* site);
  // Takes a site still in the store out of it onto the leaving sites, the
  // store's reference going with it; 0 when it is no longer in the store (it
  // left once already: a second leave would give that reference back twice).
  // Under the store's mutex.
  int TakeOutLeavingSite(HTTPSITE* site);
  // The saved empty site of that name back in the store, else a new site; a
  // reference for the caller; null only when memory is short.
  HTTPSITE* TakeSavedSite(const char* siteName);
  // The site of that name in the store (a reference for the caller), or null.
  HTTPSITE* FindSite(const char* siteName);
  // A new site in the store (the store's reference only), its objects' store
  // numbered as given (0: a new number), objects from the object allocator.
  HTTPSITE* MakeSite(const char* siteName, uint32_t presetNumber);
  // A cached object of the site from the object allocator, one reference.
  HTTPOBJECT* NewObject(HTTPSITE* site, const char* objectName, int takeNewNumber = 1,
                        int addToStore = 1, uint32_t presetNumber = 0);
  // Rebuilds the store from a cache directory (its own, or an imported one with
  // a filter); the reader's code: below 1 is success.
  int LoadDiskCacheIndex(const char* directory, const char* filter, int import);
  // Puts both levels under the store's mutex with the callbacks and opens
  // them (unless in set-up mode), with the buffer swap files.
  void OpenCacheLevels();

  // ---- background parsing --------------------------------------------------------
  // Queues the request's document for a parser thread; 0 when nothing runs it.
  int QueueForParsing(APPREQUEST* request);
  // The parse itself (the link parser fills it); 1 when the document parsed.
  virtual int ParseQueuedDocument(APPREQUEST* request);
  int32_t ParseQueueCount();
  // The parser threads running (parserThreads, read under its lock).
  int32_t ParserThreadCount();
  // Lets go of the saved empty sites.
  void ReleaseSavedSites();

  // ---- the cache use -----------------------------------------------------------
  // The cache's pieces as lookups, stores, the cache reader and the level
  // callbacks see them; filled, and the callbacks given to both levels,
  // whenever the levels are made again.
  HTTPWEBCACHE webCache;
  void BindWebCache();

  // The settings as the service's threads read them (the type's current
  // copy): take them once per request or lookup and keep that pointer.
  const HTTPCFG* Settings() const;
  // Makes a change to the settings as a new copy that replaces them whole
  // (see HTTPAPPTYPE::Change) and hands it to the cache; null without an
  // HTTP type.
  const HTTPCFG* ChangeSettings(const std::function<void(HTTPCFG& next)>& edit);
  HTTPREQMONITOR* InboundMonitor() const;
  MSEMAPHORE& StoreMutex() { return siteStore->Mutex(); }

  IDCONTROL* siteIds = nullptr;
  DATASTORE* siteStore = nullptr;     // "HTTP Web Sites"
  CHAIN<HTTPSITE> savedEmptySites;    // newest first, under the store's mutex
  PROXYADDRESSES proxyAddresses;
  CHAIN<APPREQUEST> parseQueue;
  CHAIN<DATACONNECTION> idleOutbound;  // newest first
  MEMCACHE* memoryCache = nullptr;
  DISKCACHE* diskCache = nullptr;
  ALLOCATOR objectAllocator;
  int32_t parserThreads = 0;
  PGMTHREADSET parsers;  // the parser threads, ended before the definition stops

  // ---- removing one cached object ---------------------------------------------
  // Removes the object from its site and its levels when nothing but its
  // levels holds it (1). Otherwise (0) it stays, with markHeld no longer found
  // nor listed: it goes once its last holder lets it go. The site's store holds
  // no reference of its own. Under the store's mutex.
  int RemoveCachedObject(HTTPOBJECT* object, int markHeld);

  // ---- sites out of the store whose objects' files may still be deleted ------
  // A site that leaves while the disk level still has work queued (the
  // deletion of its objects' files reads the site) waits here, one reference
  // each, under the store's mutex.
  CHAIN<HTTPSITE> leavingSites;
  // Lets go of the leaving sites once the disk level has nothing queued; with
  // wait it first waits for that (never under the store's mutex).
  void ReleaseLeavingSites(int wait);

  // ---- the outbound dispatch
  // Users whose dialing banner was just shown: their next page waits for the line.
  BANNERTURNS dialingBannerShown;
  // ---- lent lines: the borrowing side and the notices to borrowers ----------
  // A lent-line request's exchange has ended (result null when none came):
  // the lender's status read, a borrower that did not take a notice dropped.
  void LentLineResult(HTTPREQUEST* request, DATARESULT* result);
  // Sets the lent line's state from the lender's status text (empty: a status
  // without lines); 0 when the line is not a usable lent line.
  int ReadLenderStatus(LINKINTERFACE* line, std::string_view text);
  // This gateway's status to every borrower when a dial-up line changed (or,
  // without a line, in any case).
  void SendLineNotices(LINKINTERFACE* line);
  // Every lent line brought down, then a notice without body to every borrower.
  void ReleaseLentLines();

 protected:
  // Both monitors are HTTP monitors over the service's settings.
  TCPREQMONITOR* NewMonitor(WINSOCKCONTROL* control, int32_t direction) override;

 private:
  // The update notice to every borrowing gateway: with this gateway's status
  // text (2) or without body (1). One notice at a time goes to a borrower;
  // a change meanwhile sends the status of its time once that one has ended.
  void SendNotices(int32_t body);
  // Drops the disk level: unlinked from the store and the owner part, released.
  void DropDiskLevel();
  // Makes and links the disk level on the directory (no open).
  void MakeDiskLevel(const char* directory);
  // Binds the browsers' monitor to the disk level while that level is open
  // (bind) so that the paged-out parts of the documents it sends come back
  // on the level's thread, never on a sending one; unbinds otherwise. Unbound
  // before the level closes.
  void BindMonitorToDisk(int bind);
  static void ParserThread(void* definition);

  MONITORDISKBINDING m_diskBinding;  // its second word the disk level, while bound
  std::mutex m_poolGuard;   // the idle pool
  std::mutex m_parseGuard;  // the parse queue and the thread count
};

// What the retry on a reconnected line looks at for one request; the worker
// fills it (HttpRetryFacts) since the request's attempts are its own.
struct HTTPRETRYFACTS {
  int32_t line = 0;              // the number of the line that came up
  int32_t requestLine = -1;      // the line the request's server connection runs on
  int32_t receiving = 0;         // its response object is still receiving
  int32_t hasConnection = 0;
  int32_t threshold = 0;         // "Retry Receive Threshold"
  int32_t attempts = 0;
  int32_t maximumRetries = 0;    // "Maximum Retry Count"
  int64_t remaining = 0;         // bytes the connection still expects
  int64_t sinceLastAttempt = 0;  // bytes received since the last attempt
};
// Fills the facts of a request and its server connection (no reference); 0
// when the request has none to give.
using HTTPRETRYFN = int (*)(APPREQUEST* request, HTTPRETRYFACTS* facts, DATACONNECTION** server);
extern HTTPRETRYFN HttpRetryFacts;
// The worker's facts (HttpRetryFacts unless a test puts its own): the request's
// line, its reply object still receiving, its server connection, the service's
// "Retry Receive Threshold" and "Maximum Retry Count", the attempts made and
// the bytes received since the last one began.
int WorkerRetryFacts(APPREQUEST* request, HTTPRETRYFACTS* facts, DATACONNECTION** server);
// The bytes of the reply object a request has received: DATA, or for a split
// tail ALT-DATA and its offset.
int64_t ReceivedForRetry(const HTTPREQUEST* request, DATAOBJECT* object);
// Should the request be retried now that its line is back? Its server link is
// then closed with the retry code.
int ShouldRetryOnReconnect(const HTTPRETRYFACTS& facts);

// Whether an HTTP service of the running server has a request in flight
// (HTTPDEFINITION::IsBusy).
int HttpRequestsInFlight();

// The definition with its instance and one reference ("STG101" when memory is short).
HTTPDEFINITION* NewHttpDefinition(APPTYPE* type);

// A request from a submitted or scheduled request text: the text is completed
// into a request line (a bare URL becomes a GET), parsed by the monitor with
// its escapes decoded, and a bare request line gains "Host", "Accept: */*" and
// a "Referer" of its own directory; TRACE gains "Max-Forwards: 1"; text behind
// the header block becomes the body. Null when the text is no request.
HTTPREQUEST* MakeSubmittedRequest(HTTPREQMONITOR* monitor, const char* text);

// The status code key of the refusal page for an outbound connection that
// failed with the event kind; empty when the kind has none.
std::string OutboundFailureCode(int kind, DATACONNECTION* connection);

// The text with every line feed written as "<BR>", cut to the buffer and
// terminated; 0 (nothing copied) when the text has no line feed.
int LineBreaksToHtml(const char* text, char* buffer, int32_t size);
