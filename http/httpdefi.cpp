/*
 * Ties the HTTP service together around one store of web sites, each of which holds its own store
 * of cached objects. A memory level and a disk level keep those objects and share the site store's
 * mutex, so whoever waits for the disk level's thread must do so without holding that mutex. Idle
 * server connections and responses queued for parsing have guards of their own. Much of the code
 * follows one pattern: entries are taken off a chain under its lock, with a reference held, and
 * are closed, restarted or released after the lock is dropped. Starting binds the disk level to
 * the inbound monitor last, and stopping first keeps the instances from taking requests, then
 * empties the pool and joins the parser threads.
 */
#include "http/httpdefi.h"
#include "http/httpflow.h"

#include <climits>
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <vector>

#include "comms/tcpsockl.h"
#include "gateways/telframe.h"
#include "http/httpappl.h"
#include "http/httpcfg.h"
#include "http/httpconn.h"
#include "http/httplent.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/diskcach.h"
#include "platform/memcache.h"
#include "platform/pgmthrea.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "platform/trace.h"
#include "server/appsecur.h"
#include "server/appstat.h"
#include "server/svropts.h"
#include "server/svrsys.h"

// Turns typed text into a request by completing the line in a writable copy, letting the monitor
// parse it, and then filling in what a browser would have sent. The result is null when the line
// can't be completed or parsed. Otherwise the reference made with the request passes to the
// caller, as the early Release on the failed path shows.
HTTPREQUEST* MakeSubmittedRequest(HTTPREQMONITOR* monitor, const char* text) {
  if (!monitor || !text) return nullptr;
  // Room for the method and the scheme put in front.
  std::vector<char> line(std::strlen(text) + 64);
  std::memcpy(line.data(), text, std::strlen(text) + 1);
  if (!CompleteRequestLine(line.data(), int32_t(line.size()))) return nullptr;
  char code[4];
  std::string parsed;
  size_t bodyAt = 0;
  HTTPREQUEST* request = monitor->CreateRequestFromText(line.data(), -1, code, 1, &parsed, &bodyAt);
  if (!request) return nullptr;
  if (!request->parsed) {
    request->Release();
    return nullptr;
  }
  if (!request->FindHeader("Host")) {
    // A bare request line: the headers a browser would have sent.
    request->AddHeader("Host", request->Host().c_str());
    if (!request->FindHeader("Accept")) request->AddHeader("Accept", "*/*");
    if (!request->FindHeader("Referer")) {
      // The directory of the URL (a trailing "/" dropped first), never less
      // than the site's root.
      std::string url = request->FormatUrl(0, 1, 1, 1, 1);
      // The shorter form of the URL is used to find the site's root: the path's length is cut off
      // its end, which relies on this form ending with the path. A path that doesn't begin with
      // "/" is not cut.
      const std::string base = request->FormatUrl(0, 1, 1, 0, 0);
      const std::string& path = request->Path();
      std::string site = base.substr(0, !path.empty() && path[0] == '/' ? base.size() - path.size()
                                                                        : base.size());
      if (site.empty() || site.back() != '/') site += '/';
      if (!url.empty() && url.back() == '/') url.pop_back();
      size_t slash = url.rfind('/');
      if (slash != std::string::npos && slash + 1 >= site.size()) url.resize(slash + 1);
      else url = site;
      request->AddHeader("Referer", url.c_str());
    }
  }
  if (request->ClassTag() == MakeTag("HTRC") && !request->FindHeader("Max-Forwards"))
    request->AddHeader("Max-Forwards", "1");
  // Text behind the header block is the body.
  if (request->BodyLength() > 0 && bodyAt < parsed.size()) {
    size_t from = bodyAt;
    // Only one newline is skipped, so a body that begins with blank lines of its own keeps the
    // others.
    if (parsed[from] == '\n') ++from;
    TEXTSPAN rest(parsed.data() + from, int32_t(parsed.size() - from));
    request->SetBodyFromText(rest, 0);
  }
  return request;
}

// Maps a failed exchange to a three-digit code kept as text. The error is looked for in the HTTP
// connection's failure code, then in the open error, then on the link, and the first one that is
// not zero counts. A missing connection gives an empty string, and so does a kind not handled
// here, unless the error alone decides the code.
std::string OutboundFailureCode(int kind, DATACONNECTION* connection) {
  if (!connection) return "";
  auto* http = dynamic_cast<HTTPCONNECTION*>(connection);
  COMMLINK* link = connection->HoldLink();
  int32_t error = http && http->failureCode ? http->failureCode : connection->openError;
  if (!error && link) error = link->errorCode;
  // A connect time-out overrides the kind the caller passed, so it ends as "466" even when it was
  // reported as a drop, unless a more specific error below matches first.
  if (error == kLinkConnectTimeout) kind = kOutboundConnectFailed;
  std::string code;
  // Tested before the kind, so a refused target gives "403" whatever stage the exchange had
  // reached.
  if (error == kRefusedTargetError) {
    code = "403";
  } else if (kind == kOutboundClosedBeforeReply) {
    code = "465";
  } else if (kind == kOutboundConnectFailed || kind == kOutboundDroppedReceiving) {
    if (error == kLinkLineDown || error == 9990) {
      code = "470";
    } else if (error == 9996) {
      code = "456";
    } else if (auto* tcp = dynamic_cast<TCPSOCKLINK*>(link)) {
      // The socket error numbers come from the link's own table. The test against zero keeps "no
      // error" from matching an entry that is zero.
      if (error != 0 && error == tcp->values.hostNotFound) code = "469";
      else if (error != 0 && error == tcp->values.connectionRefused) code = "471";
    }
    if (code.empty()) code = kind == kOutboundConnectFailed ? "466" : "467";
  }
  if (link) link->Release();
  return code;
}

// Returns 0 and leaves the buffer untouched when the text has no line break, so the caller can go
// on using the original text. Each newline adds three characters: "a\nb" (3) becomes "a<BR>b" (6),
// which the buffer has to allow for. A result of 1 doesn't tell whether everything fitted.
int LineBreaksToHtml(const char* text, char* buffer, int32_t size) {
  if (!text || !buffer || size <= 0 || !std::strchr(text, '\n')) return 0;
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n')
      out += "<BR>";
    else
      out += *p;
  }
  CopyCut(buffer, size, out);
  return 1;
}

// ---- the definition ----------------------------------------------------------

int32_t HttpOutboundPort = 0;

namespace {

constexpr char kDefinitionExtension[] = ".DEF";
constexpr char kDataExtension[] = ".DAT";
constexpr uint32_t kPoolTrace = 1;
// Set as the link's error just before LineStateChanged disconnects a transfer that is to be
// retried, which sets that close apart from other link errors.
constexpr int32_t kRetryClosedCode = 9993;
// The event that tells the main window a long cache change has ended.
constexpr uint32_t kEventProgressEnded = 3216;

// Fits a 64-bit setting into the 32-bit limits of the cache levels: -5 becomes 0 and 3000000000
// becomes 2147483647, where a plain cast could turn negative.
int32_t Clamp32(int64_t value) {
  return value <= 0 ? 0 : value > INT32_MAX ? INT32_MAX : int32_t(value);
}

int InSetupMode() { return ServerSystem && ServerSystem->setupMode; }

// How many cache levels hold the object.
int32_t LevelsHolding(DATAOBJECT* object) {
  // Each level that has the object accounts for one reference. RemoveCachedObject compares this
  // sum with the reference count to see whether anything else still uses the object.
  return (object->memoryLevel ? 1 : 0) + (object->diskLevel ? 1 : 0);
}

}  // namespace

// The definition comes back with one reference, which is the caller's, and already has its first
// application instance.
HTTPDEFINITION* NewHttpDefinition(APPTYPE* type) {
  auto* made = new HTTPDEFINITION(type, 1);
  made->AddRef();
  return made;
}

// The order of the steps matters: the store needs the id control, both cache levels borrow the
// store's mutex, and MakeDiskLevel writes into the memory level, so that one must exist first.
// Missing settings give sizes of 0 and an empty directory rather than a failure.
HTTPDEFINITION::HTTPDEFINITION(APPTYPE* typeArg, int withInstance)
    : TELDEFINITION(typeArg, 0),
      objectAllocator(MakeTag("HTOB"), sizeof(HTTPOBJECT), kObjectBlockSize, 1) {
  siteIds = new IDCONTROL(0, 1);
  siteIds->AddRef();
  siteStore = new DATASTORE(1, "HTTP", "HTTP Web Sites", nullptr, nullptr, 0, siteIds);
  siteStore->AddRef();
  ownerStore = siteStore;
  data = nullptr;
  CopyText(name, "HTTP", sizeof name);
  auto* holder = new TCPSECURITY;
  holder->AddRef();
  security = holder;
  const HTTPCFG* cfg = Settings();
  if (cfg && cfg->useSiteIndices) siteStore->CreateNameIndex();
  memoryCache = new MEMCACHE(Clamp32(cfg ? cfg->memoryCacheSize : 0),
                             Clamp32(cfg ? cfg->memoryCacheThreshold : 0));
  memoryCache->AddRef();
  // The level uses the site store's mutex instead of one of its own, so a single lock covers the
  // sites, their objects and what the levels hold. The disk level is given the same one.
  memoryCache->mutex = &siteStore->Mutex();
  MakeDiskLevel(cfg ? cfg->diskCacheDirectory : "");
  OpenCacheLevels();
  if (withInstance) {
    // Made last, because the instance is handed this definition and should find its stores and
    // caches in place.
    auto* first = new HTTPAPPINSTANCE(this);
    first->AddRef();
    instances.Append(first);
  }
}

// Takes things down from the users to what they use: the index is written while the disk level is
// still open, then threads, instances and connections end, then the sites go, and only then the
// levels. The site store is released after both levels because they lock its mutex, and the id
// control after the store that was built on it.
HTTPDEFINITION::~HTTPDEFINITION() {
  if (diskCache && diskCache->open && !diskCache->IsClosed()) SaveData(1, nullptr, 0, 0);
  // Parser threads queue their requests on the instances again: they end first.
  parsers.Join(-1);
  instances.Clear(1);
  StopApplication();
  ReleaseSites(1, 0);
  ReleaseSavedSites();
  {
    std::lock_guard<std::mutex> guard(m_parseGuard);
    parseQueue.Clear(0);
  }
  DropDiskLevel();
  if (memoryCache) {
    memoryCache->Close(1);
    memoryCache->Release();
    memoryCache = nullptr;
  }
  if (security) security->Release();
  security = nullptr;
  siteStore->Release();
  siteStore = nullptr;
  siteIds->Release();
  siteIds = nullptr;
}

// May return null, which callers meet by falling back to 0 or an empty value. ChangeSettings puts
// a new copy in place, so a method that needs several values should take the pointer once, or it
// could mix old and new settings.
const HTTPCFG* HTTPDEFINITION::Settings() const {
  if (auto* httpType = dynamic_cast<HTTPAPPTYPE*>(type)) return httpType->Current();
  return type ? dynamic_cast<HTTPCFG*>(type->configuration) : nullptr;
}

HTTPREQMONITOR* HTTPDEFINITION::InboundMonitor() const { return dynamic_cast<HTTPREQMONITOR*>(monitor); }

// Makes the disk level and links it to the memory level, but opens nothing; OpenCacheLevels does
// that. The old pointer is overwritten without a release, so DropDiskLevel must run first when a
// level already exists.
void HTTPDEFINITION::MakeDiskLevel(const char* directory) {
  const HTTPCFG* cfg = Settings();
  const int64_t diskSize = cfg ? cfg->diskCacheSize : 0;
  diskCache = new DISKCACHE(Clamp32(diskSize), Clamp32(cfg ? cfg->diskCacheThreshold : 0),
                            directory ? directory : "", kDefinitionExtension, kDataExtension);
  diskCache->AddRef();
  diskCache->mutex = &siteStore->Mutex();
  diskCache->diskFullHandler = &DiskFullCallback;
  diskCache->ownerSubdirectories = cfg ? cfg->useSubDirectories : 0;
  // Memory passes its evicted objects down only to a disk level with room.
  if (diskSize > 0) memoryCache->lower = diskCache;
  // The link upwards depends on the memory size, just as the link downwards depends on the disk
  // size. With a size of 0 on one side, the other level works alone.
  if (cfg && cfg->memoryCacheSize > 0) diskCache->upper = memoryCache;
  // A second pointer to the same level, without a reference of its own. DropDiskLevel has to clear
  // it together with diskCache.
  data = static_cast<OBJECTSTORE*>(diskCache);
}

// Gives the inbound monitor access to the disk level, or takes it away when bind is 0. It unbinds
// in either case, so it can be called repeatedly, and it stays unbound when the level is missing
// or not open. Without an inbound monitor it does nothing, so it has to follow the monitor's
// creation.
void HTTPDEFINITION::BindMonitorToDisk(int bind) {
  HTTPREQMONITOR* inbound = InboundMonitor();
  if (!inbound) return;
  // Unbound first: once that returned no send uses the level any more.
  inbound->BindDisk(nullptr);
  m_diskBinding.disk = nullptr;
  if (!bind || !diskCache || !diskCache->open || diskCache->IsClosed()) return;
  // Filled in before the monitor gets the address, so that a send starting at once finds the level
  // set.
  m_diskBinding.disk = diskCache;
  inbound->BindDisk(&m_diskBinding);
}

// The monitor is unbound before the level closes, and the links from memory and data are cut
// before the release, so nothing here keeps a pointer to a level that may be gone. A second call
// finds a null pointer and returns.
void HTTPDEFINITION::DropDiskLevel() {
  if (!diskCache) return;
  BindMonitorToDisk(0);
  if (diskCache->open && !diskCache->IsClosed()) diskCache->Close(1);
  if (memoryCache && memoryCache->lower == diskCache) memoryCache->lower = nullptr;
  data = nullptr;
  diskCache->Release();
  diskCache = nullptr;
}

// Binds the web cache even in setup mode, but opens no level then. It runs both at construction
// and after the options have replaced the disk level.
void HTTPDEFINITION::OpenCacheLevels() {
  BindWebCache();
  if (InSetupMode()) return;
  memoryCache->closed = 0;
  memoryCache->Open(nullptr, 0);
  if (!diskCache) return;
  // Opening may report failure while the level is nevertheless open, so work stops only when both
  // say no.
  if (!diskCache->Open(nullptr, 1) && !diskCache->open) return;
  // The buffers' swap files go into the cache directory only when that one is named and can be
  // written to. Otherwise null is passed instead of a directory.
  const char* swapDirectory = diskCache->readOnly || diskCache->Directory().empty()
                                  ? nullptr
                                  : diskCache->Directory().c_str();
  if (ServerSystem) ServerSystem->OpenBufferFiles(swapDirectory);
}

// ---- requests -----------------------------------------------------------------

DATAREQUEST* HTTPDEFINITION::CreateRequest(TEXTSPAN* requestLine) {
  HTTPREQMONITOR* inbound = InboundMonitor();
  if (!inbound || !requestLine || !requestLine->text) return nullptr;
  // The span's length, or up to its NUL when it has none.
  std::string text = requestLine->length > 0
                         ? std::string(requestLine->text, size_t(requestLine->length))
                         : std::string(requestLine->text);
  // A given length may reach past a NUL. "GET /" followed by a NUL and more bytes is cut back to 5
  // characters, so both ways of passing the text end at the first NUL.
  text.resize(std::strlen(text.c_str()));
  return MakeSubmittedRequest(inbound, text.c_str());
}

// Marks the active requests as cancelled while walking the chain and restarts them afterwards. The
// count includes those that had already failed but are still on the chain, so a caller can use it
// to see how much is still ending. Requests on a line lent to a peer are neither touched nor
// counted.
int32_t HTTPDEFINITION::CancelRequests() {
  int32_t count = 0;
  std::vector<APPREQUEST*> ending;
  {
    CITERATOR<APPREQUEST> walk;
    for (APPREQUEST* process = walk.First(&activeRequests); process; process = walk.Next()) {
      // Counted as still ending, but not restarted a second time.
      if (process->resultFailed) {
        ++count;
        continue;
      }
      auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
      if (request && request->lentLineNumber) continue;  // a line lent to a peer stays
      if (!process->AddRefIfLive()) continue;  // its destructor takes it off the chain
      process->resultFailed = 1;
      process->cancelled = 1;
      process->abandoned = 1;
      ending.push_back(process);
      ++count;
    }
  }
  // Restarted outside the chain's lock: the worker ends them.
  for (APPREQUEST* process : ending) {
    process->Restart(0, nullptr);
    process->Release();
  }
  return count;
}

// Tells whether a request is still doing work. Unlike CancelRequests it ignores requests that have
// failed already, and also those whose own reference has been released. Lines lent to a peer don't
// count in either method.
int HTTPDEFINITION::IsBusy() {
  CITERATOR<APPREQUEST> walk;
  for (APPREQUEST* process = walk.First(&activeRequests); process; process = walk.Next()) {
    if (process->resultFailed || process->ownReleased) continue;
    auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
    if (request && request->lentLineNumber) continue;
    // The walk is ended by hand because it is left before its last entry.
    walk.End();
    return 1;
  }
  return 0;
}

// The walk over the definitions can't be broken off, so the busy flag makes the later ones skip
// their own search once one was found busy.
int HttpRequestsInFlight() {
  int busy = 0;
  TellEachDefinition([&busy](APPDEFINITION* d) {
    if (auto* http = dynamic_cast<HTTPDEFINITION*>(d); http && !busy && http->IsBusy()) busy = 1;
  });
  return busy;
}

int HTTPDEFINITION::WriteIndex(const char* fileName) { return siteStore->QueryNameIndex(fileName); }

// Only successful HTML responses qualify. A request made from submitted text is inspected whatever
// the settings say; otherwise rating asks for it when it is switched on and not yet done for this
// response, and failing that the link retrieval setting decides.
int HTTPDEFINITION::NeedsInspection(HTTPRESPONSE* response) {
  if (!response || !response->IsSuccess() || !response->IsHtml()) return 0;
  HTTPREQUEST* request = response->Request();
  if (request && request->fromSubmittedText) return 1;
  const HTTPCFG* cfg = Settings();
  const int retrieveLinks = cfg ? cfg->retrieveHtmlLinks : 0;
  if (!security || response->ratingDone) return retrieveLinks;
  if (!security->contentRatingEnabled && !security->vcrRatingEnabled) return retrieveLinks;
  return 1;
}

// Lets the request behind a result go on although the result itself isn't delivered. The empty
// string tells the caller that a result was suppressed, while null means there was none. The
// reference taken first keeps the process alive through the restart and the checks.
const char* HTTPDEFINITION::ResultSuppressed(DATARESULT* result) {
  if (!result) return nullptr;
  DATAREQUEST* client = result->request;
  auto* process = client ? dynamic_cast<APPREQUEST*>(client->process) : nullptr;
  if (process) {
    process->AddRef();
    ++process->holdCount;
    // The hold is counted before the test, so a count of 1 means that nobody else holds the
    // process. When it is restarted, the hold stays counted on this side; only the last branch,
    // where nothing is restarted, takes it back.
    if (process->active) {
      process->Restart(1, nullptr);
    } else if (process->holdCount == 1 && process->restartFlag) {
      process->Restart(1, nullptr);
    } else {
      --process->holdCount;
    }
    process->Release();
  }
  WD_TRACE(TRC_APP, 1, "cpp", "Return Result Suppressed", static_cast<void*>(result),
           static_cast<void*>(client));
  return "";
}

// ---- statistics -------------------------------------------------------------------

int HTTPDEFINITION::WriteStatistics(const char* fileName, int append) {
  // Writes a report of what the cache holds and returns 0 only when there is no file name or the
  // file can't be opened. The counting runs under the site store's mutex so that sites and objects
  // don't change during the walk, and the totals are printed after it is released.
  if (!fileName) return 0;
  FILE* file = std::fopen(fileName, append ? "a" : "w");
  if (!file) return 0;
  std::fprintf(file, "\n%s\n\nHTTP CACHE STATISTICS ...\n\n", std::string(127, '=').c_str());
  long sites = 0, objects = 0, inlineBytes = 0, buffers = 0, externalBytes = 0, inMemory = 0,
       onDisk = 0;
  {
    MSEMLOCK lock(siteStore->Mutex());
    sites = siteStore->Rows().Count();
    std::fprintf(file, "        Total Number of Web Sites in Cache : %li\n", sites);
    std::fprintf(file, "        Size of a HTTPSITE                 : %li\n", long(sizeof(HTTPSITE)));
    std::fprintf(file, "        Total Memory used for HTTPSITEs    : %li\n",
                 long(sizeof(HTTPSITE)) * sites);
    for (bSPOINTER* node = siteStore->Rows().First(); node != EndNode(); node = node->next) {
      auto* site = node->As<HTTPSITE>();
      if (!site || !site->objects) continue;
      for (bSPOINTER* at = site->objects->Rows().First(); at != EndNode(); at = at->next) {
        auto* object = at->As<DATAOBJECT>();
        if (!object) continue;
        ++objects;
        // An object keeps its data either in buffer chains, which are counted buffer by buffer for
        // both parts, or directly, in which case only the byte lengths are added.
        if (object->bufferChain) {
          for (int part = 0; part < 2; ++part) {
            CHAINDESC* chain = object->DataChain(part);
            if (!chain || !chain->buffers) continue;
            CHAIN<IOBUFFER>& held = chain->buffers->buffers;
            for (bSPOINTER* b = held.First(); b != EndNode(); b = b->next) {
              auto* buffer = b->As<IOBUFFER>();
              if (!buffer) continue;
              ++buffers;
              // Each buffer falls into one of three groups, and those with main pool data appear
              // in the report as bytes, not as a number. With 10 buffers, 3 of them paged out and
              // 2 with main pool data, the report shows 10 used, 5 in memory and 3 on disk.
              if (!buffer->HasData()) {
                ++onDisk;  // paged out to a swap file
              } else if (buffer->DataSource() == IOBUFFER::DATA_MAINPOOL) {
                externalBytes += long(buffer->DataSize());
              } else {
                ++inMemory;
              }
            }
          }
        } else {
          inlineBytes += long(object->DataLength() + object->AltDataLength());
        }
      }
    }
  }
  std::fprintf(file, "\n        Total Number of Cached Objects     : %li\n", objects);
  std::fprintf(file, "        Memory used for non-Pool Data      : %li\n", inlineBytes);
  std::fprintf(file, "        HTTPOBJECT Allocator ...\n");
  WriteAllocatorStatistics(&objectAllocator, file);
  std::fprintf(file, "\n        Total Number of IOBUFFERs used     : %li\n", buffers);
  std::fprintf(file, "        Memory used for non-Pool Data      : %li\n", externalBytes);
  std::fprintf(file, "        Total Number of Buffers in Memory  : %li\n", inMemory);
  std::fprintf(file, "        Total Number of Buffers on Disk    : %li\n", onDisk);
  std::fclose(file);
  return 1;
}

// ---- the pool of idle server connections ------------------------------------------------

namespace {

// The connection is usable for another exchange: its link stands, connected and
// not closing, over the line asked for (any when null).
int IsReusable(DATACONNECTION* connection, LINKINTERFACE* line) {
  if (connection->closeRequested) return 0;
  COMMLINK* link = connection->HoldLink();
  const int usable = link && link->IsConnected() && !link->closing && (!line || link->line == line);
  if (link) link->Release();
  return usable;
}

}  // namespace

// Looks for a parked connection to the same host and takes it out of the pool, sweeping out dead
// ones in the same pass. The search goes on after a match for the sake of that sweep. As
// SaveOutbound parks at the front, the most recently used match wins. A null port or line matches
// any. The result is null, or a connection whose reference the caller must release.
HTTPCONNECTION* HTTPDEFINITION::ReuseOutbound(const char* siteName, LINKINTERFACE* line,
                                              const char* userName, const char* port) {
  if (!siteName || !*siteName) return nullptr;
  HTTPCONNECTION* found = nullptr;
  std::vector<HTTPCONNECTION*> dead;
  {
    std::lock_guard<std::mutex> guard(m_poolGuard);
    for (bSPOINTER* node = idleOutbound.First(); node != EndNode();) {
      // Read ahead, because the node may be removed from the chain below.
      bSPOINTER* next = node->next;
      auto* connection = node->As<HTTPCONNECTION>();
      if (connection && !IsReusable(connection, nullptr)) {
        // Closed while parked: it leaves the pool now.
        idleOutbound.Remove(node);
        connection->idleNode = nullptr;
        dead.push_back(connection);
      } else if (!found && connection && strcasecmp(connection->host, siteName) == 0 &&
                 (!port || std::strcmp(connection->port, port) == 0) && IsReusable(connection, line) &&
                 (!connection->carriedCredentials ||
                  (userName && connection->credentialUser == userName))) {
        // Only a full match gets here, and that includes the user: a connection that carried the
        // credentials of "ann" is not handed to "bob" or to a request without a user name, while
        // one that carried none goes to anybody.
        idleOutbound.Remove(node);
        connection->idleNode = nullptr;
        found = connection;  // the pool's hold becomes the caller's reference
      }
      node = next;
    }
  }
  // Done after the pool's guard is released, so that timer and release work doesn't run under it.
  // The Release drops the hold the pool had.
  for (HTTPCONNECTION* connection : dead) {
    connection->StartTimer(0, 0);
    connection->SetIdle(0);
    connection->Release();
  }
  if (!found) return nullptr;
  // The time-out for parked connections is still running from SaveOutbound. Left on, it could end
  // the connection in the middle of the next exchange.
  found->StartTimer(0, 0);
  found->SetIdle(0);
  found->ResetForReuse();
  WD_TRACE(TRC_COMM, kPoolTrace, "csp", "Outbound Connect Reused", found->host,
           static_cast<void*>(found));
  return found;
}

// Takes a connection out of the pool without handing it to anyone. A non-null idleNode, read under
// the guard, is the proof that the pool holds a reference, so of two callers only one finds it and
// releases the hold.
void HTTPDEFINITION::ReleaseOutbound(DATACONNECTION* connection) {
  auto* http = dynamic_cast<HTTPCONNECTION*>(connection);
  if (!http) return;
  http->StartTimer(0, 0);
  int parked = 0;
  {
    std::lock_guard<std::mutex> guard(m_poolGuard);
    if (http->idleNode) {
      idleOutbound.Remove(http->idleNode);
      http->idleNode = nullptr;
      parked = 1;
    }
  }
  http->SetIdle(0);
  if (parked) http->Release();
}

// Parks a connection for later use, or disconnects it when the settings allow no persistent
// connections. The newest goes to the front and the trimming works from the back: with a limit of
// 2 and A, B parked, adding C leaves C, A and closes B. As the limit is at least 1 here, the
// connection just parked is never the one trimmed.
void HTTPDEFINITION::SaveOutbound(DATACONNECTION* connection) {
  auto* http = dynamic_cast<HTTPCONNECTION*>(connection);
  if (!http) return;
  const HTTPCFG* cfg = Settings();
  const int32_t limit = cfg ? cfg->maximumPersistentConnections : 0;
  if (limit <= 0) {
    http->Disconnect(1, 0);
    return;
  }
  std::vector<HTTPCONNECTION*> trimmed;
  {
    std::lock_guard<std::mutex> guard(m_poolGuard);
    COMMLINK* link = http->HoldLink();
    // A connection that has lost its link is of no use later, and one already parked must not be
    // added twice: the second hold would have no node to release it by.
    if (!link || http->idleNode) {
      if (link) link->Release();
      return;
    }
    link->Release();
    http->SetIdle(1);
    http->AddRef();  // the pool's hold
    http->idleNode = idleOutbound.InsertBefore(http, idleOutbound.First());
    for (int32_t count = idleOutbound.Count(); count > limit; --count) {
      bSPOINTER* last = idleOutbound.Last();
      auto* oldest = last->As<HTTPCONNECTION>();
      idleOutbound.Remove(last);
      if (oldest) {
        oldest->idleNode = nullptr;
        trimmed.push_back(oldest);
      }
    }
  }
  WD_TRACE(TRC_COMM, kPoolTrace, "csp", "Outbound Connect Saved", http->host, static_cast<void*>(http));
  // The settings can't be null at this point, because missing settings gave a limit of 0 and an
  // early return.
  http->StartTimer(cfg->persistentConnectionTimeout, 0);
  // The oldest beyond the limit close.
  for (HTTPCONNECTION* oldest : trimmed) {
    oldest->StartTimer(0, 0);
    oldest->SetIdle(0);
    oldest->Disconnect(1, 0);
    oldest->Release();
  }
}

int32_t HTTPDEFINITION::IdleOutboundCount() {
  std::lock_guard<std::mutex> guard(m_poolGuard);
  return idleOutbound.Count();
}

// ---- the cache ----------------------------------------------------------------------

HTTPSITE* HTTPDEFINITION::MakeSite(const char* siteName, uint32_t presetNumber) {
  // The single reference added here belongs to the site store, so a caller that keeps the pointer
  // needs to add its own, as TakeSavedSite does. A missing name is treated as an empty one.
  const HTTPCFG* cfg = Settings();
  auto* site = new HTTPSITE(siteStore, this, siteName ? siteName : "", cfg ? cfg->useSiteIndices : 0,
                            presetNumber);
  site->AddRef();  // the store's
  site->objectAllocator = &objectAllocator;
  site->cache = &webCache;
  return site;
}

// The reference is added under the same lock as the search, so the site can't be removed between
// the two. The caller has to release it.
HTTPSITE* HTTPDEFINITION::FindSite(const char* siteName) {
  if (!siteName) return nullptr;
  MSEMLOCK lock(siteStore->Mutex());
  auto* site = dynamic_cast<HTTPSITE*>(siteStore->FindObject(siteName));
  if (site) site->AddRef();
  return site;
}

HTTPOBJECT* HTTPDEFINITION::NewObject(HTTPSITE* site, const char* objectName, int takeNewNumber,
                                      int addToStore, uint32_t presetNumber) {
  if (!site || !site->objects) return nullptr;
  site->objectAllocator = &objectAllocator;
  // The storage comes from the definition's block allocator and the object is then built in place,
  // because an ordinary new expression would have no way to name that allocator. The reference
  // added below is the caller's.
  void* entry = BASEITEM::operator new(sizeof(HTTPOBJECT), &objectAllocator);
  auto* object =
      ::new (entry) HTTPOBJECT(site->objects, site, objectName, takeNewNumber, addToStore, presetNumber);
  object->AddRef();
  return object;
}

// With all set, every object leaves the site's store, even one in use; a request that holds a
// reference keeps it alive. Otherwise RemoveCachedObject decides for each one, and those in use
// stay.
void HTTPDEFINITION::ReleaseSiteObjects(HTTPSITE* site, int all) {
  if (!site || !site->objects) return;
  MSEMLOCK lock(siteStore->Mutex());
  DATASTORE* objects = site->objects;
  for (bSPOINTER* node = objects->Rows().First(); node != EndNode();) {
    bSPOINTER* next = node->next;
    auto* object = node->As<DATAOBJECT>();
    if (object && all) {
      object->AddRef();  // the removal lets go of a store's reference: this one
      objects->RemoveObject(object, 1);
    } else if (object) {
      RemoveCachedObject(dynamic_cast<HTTPOBJECT*>(object), 0);
    }
    node = next;
  }
}

// Returns 1 when the object left its store. One held by both levels with a count of 2 is removed,
// while a count of 3 means someone else uses it and it stays. With markHeld, such an object is
// flagged as neither usable nor storable, so its present user can finish while the flags rule it
// out for others.
int HTTPDEFINITION::RemoveCachedObject(HTTPOBJECT* object, int markHeld) {
  DATASTORE* objects = object ? object->store : nullptr;
  if (!objects) return 0;
  MSEMLOCK lock(siteStore->Mutex());
  // An object lives by its levels and the requests that use it: one held by
  // anything besides its levels (a request, or a write still queued) stays.
  if (object->RefCount() <= LevelsHolding(object)) {
    object->AddRef();  // the removal lets go of a store's reference: this one
    objects->RemoveObject(object, 1);
    return 1;
  }
  if (markHeld) {
    object->usable = 0;
    object->storable = 0;
  }
  return 0;
}

// Empties the sites and then lets go of those left with nothing. With skipObjects set it neither
// removes objects nor waits for the disk level, and only sweeps out sites that are already empty.
// The mutex is taken in separate stretches so that the waits fall between them.
void HTTPDEFINITION::ReleaseSites(int all, int skipObjects) {
  // Writes still queued hold their objects: let them finish first (outside the
  // store's mutex, which the disk level's thread takes).
  if (!skipObjects && diskCache && diskCache->open && !diskCache->IsClosed()) diskCache->WaitIdle(30000);
  if (!skipObjects) {
    MSEMLOCK lock(siteStore->Mutex());
    for (bSPOINTER* node = siteStore->Rows().First(); node != EndNode(); node = node->next)
      if (auto* site = node->As<HTTPSITE>()) ReleaseSiteObjects(site, all);
  }
  // The disk level deletes the files of removed objects on its thread, reading
  // their site's store: the sites go only once it has done so (outside the
  // store's mutex, which that thread takes).
  if (!skipObjects && diskCache && diskCache->open && !diskCache->IsClosed()) diskCache->WaitIdle(30000);
  {
    MSEMLOCK lock(siteStore->Mutex());
    for (bSPOINTER* node = siteStore->Rows().First(); node != EndNode();) {
      bSPOINTER* next = node->next;
      auto* site = node->As<HTTPSITE>();
      // A site without objects may still be in use by a request about to store one, so its request
      // count has to be 0 as well.
      if (site && site->objects && site->objects->Rows().Count() == 0 && site->requests == 0)
        TakeOutLeavingSite(site);
      node = next;
    }
  }
  ReleaseLeavingSites(!skipObjects);
}

// Takes a site that has lost its last object out of the store, but keeps a number of them for
// reuse by TakeSavedSite. A site is in the store, on the saved chain or on the leaving chain, and
// one reference moves along with it.
void HTTPDEFINITION::KeepEmptySite(HTTPSITE* site) {
  if (!site) return;
  const HTTPCFG* cfg = Settings();
  const int32_t keep = cfg ? cfg->savedEmptySites : 0;
  MSEMLOCK lock(siteStore->Mutex());
  // The disk level's deletion of the last object's files and the request or
  // page that emptied the site may both offer it: it leaves the store once.
  if (site->savedSiteNode || !site->storeNode) return;
  if (keep <= 0) {
    TakeOutLeavingSite(site);
  } else {
    // Out of the store, its reference kept for the chain.
    site->AddRef();
    siteStore->RemoveObject(site, 1);
    site->savedSiteNode = savedEmptySites.InsertBefore(site, savedEmptySites.First());
    // The newest is at the front, so the last one has been empty longest. With 3 to be kept, a
    // fourth pushes that one over to the leaving chain.
    for (int32_t count = savedEmptySites.Count(); count > keep; --count) {
      HTTPSITE* oldest = savedEmptySites.Remove(savedEmptySites.Last());
      if (oldest) {
        oldest->savedSiteNode = nullptr;
        leavingSites.Append(oldest);
      }
    }
  }
  // Its callers hold the store's mutex: no waiting here, only a look.
  ReleaseLeavingSites(0);
}

int HTTPDEFINITION::TakeOutLeavingSite(HTTPSITE* site) {
  // KeepEmptySite calls this with the lock already held, so the mutex has to allow the same thread
  // to take it again.
  MSEMLOCK lock(siteStore->Mutex());
  if (!site || site->savedSiteNode || !site->storeNode) return 0;
  // Taken before the removal, which drops the store's reference; without it the site could be
  // destroyed there. It then belongs to the leaving chain until ReleaseLeavingSites.
  site->AddRef();
  siteStore->RemoveObject(site, 1);
  leavingSites.Append(site);
  return 1;
}

// Releases the sites on the leaving chain once the disk level has nothing pending, since its
// thread may still read their stores. If it is still busy the sites stay on the chain for a later
// call. With wait set the caller must not hold the store's mutex, because the disk level's thread
// needs it to finish.
void HTTPDEFINITION::ReleaseLeavingSites(int wait) {
  const int diskOpen = diskCache && diskCache->open && !diskCache->IsClosed();
  if (diskOpen && !diskCache->WaitIdle(wait ? 30000 : 0)) return;
  MSEMLOCK lock(siteStore->Mutex());
  // The count taken at the start bounds the loop, so it ends even if a removal should fail to
  // shorten the chain.
  for (int guard = leavingSites.Count(); guard > 0 && !leavingSites.IsEmpty(); --guard)
    if (HTTPSITE* site = leavingSites.Remove(leavingSites.First())) site->Release();
}

void HTTPDEFINITION::ReleaseSavedSites() {
  ReleaseLeavingSites(1);
  MSEMLOCK lock(siteStore->Mutex());
  for (int guard = savedEmptySites.Count(); guard > 0 && !savedEmptySites.IsEmpty(); --guard) {
    HTTPSITE* site = savedEmptySites.Remove(savedEmptySites.First());
    if (site) {
      site->savedSiteNode = nullptr;
      site->Release();
    }
  }
}

// Gets a site for a name from the saved chain, or makes a new one. Either way it ends up in the
// store with the store's reference, and a second one goes to the caller. Sites that are in the
// store already are not searched here, so that is for the caller to do first.
HTTPSITE* HTTPDEFINITION::TakeSavedSite(const char* siteName) {
  if (!siteName) return nullptr;
  {
    MSEMLOCK lock(siteStore->Mutex());
    for (bSPOINTER* node = savedEmptySites.First(); node != EndNode(); node = node->next) {
      auto* site = node->As<HTTPSITE>();
      if (!site || site->Name() != siteName) continue;
      savedEmptySites.Remove(node);
      site->savedSiteNode = nullptr;
      // Back in the store with its own number; the chain's reference is the store's.
      siteStore->AddObject(site, site->added);
      site->AddRef();
      return site;
    }
  }
  HTTPSITE* site = MakeSite(siteName, 0);
  site->AddRef();
  return site;
}

int HTTPDEFINITION::LoadDiskCacheIndex(const char* directory, const char* filter, int import) {
  BindWebCache();
  return webCache.LoadDiskCacheIndex(directory, filter, import);
}

namespace {

// The web cache's hooks onto the definition's saved empty sites.
HTTPSITE* TakeSavedSiteHook(void* owner, const char* key) {
  HTTPSITE* site = static_cast<HTTPDEFINITION*>(owner)->TakeSavedSite(key);
  // The store keeps its own reference; the cache use takes none.
  if (site) site->Release();
  return site;
}

void KeepEmptySiteHook(void* owner, HTTPSITE* site) { static_cast<HTTPDEFINITION*>(owner)->KeepEmptySite(site); }

}  // namespace

// Hands the web cache its pointers to the settings, stores and levels. It holds plain copies of
// them, so this has to run again after the levels are replaced and before an index is loaded. The
// callbacks are installed last, when the fields they depend on are set.
void HTTPDEFINITION::BindWebCache() {
  webCache.settings = Settings();
  webCache.siteStore = siteStore;
  webCache.memory = memoryCache;
  webCache.disk = diskCache;
  webCache.objectAllocator = &objectAllocator;
  webCache.definition = this;
  // A port of 0 or less means none was configured: 0 gives 80, and 8080 stays 8080.
  webCache.outboundPort = HttpOutboundPort > 0 ? HttpOutboundPort : 80;
  webCache.owner = this;
  webCache.takeSavedSite = &TakeSavedSiteHook;
  webCache.keepEmptySite = &KeepEmptySiteHook;
  if (siteStore) webCache.InstallCallbacks();
}

// Having no open disk level counts as success, since there is nothing to load. A positive code
// from the index load closes the level and gives 0, so the service goes on without it.
int HTTPDEFINITION::LoadData() {
  if (!diskCache || !diskCache->open || diskCache->IsClosed()) return 1;
  const int code = LoadDiskCacheIndex(nullptr, nullptr, 0);
  if (code > 0) {
    BindMonitorToDisk(0);
    diskCache->Close(1);
    return 0;
  }
  return 1;
}

// Closes both levels, memory first, while the disk level is still open to take what is passed
// down. A result of 0 means the disk level is still closing on its own thread: the caller has to
// wait for the posted command, and the buffer files are left open until then.
int HTTPDEFINITION::SaveData(int final, void* window, uint32_t doneCommand, uintptr_t extra) {
  if (memoryCache && memoryCache->open && !memoryCache->closed) memoryCache->Close(0);
  if (diskCache && diskCache->open && !diskCache->IsClosed()) {
    BindMonitorToDisk(0);
    // With a window and a command the disk level closes on its own thread and
    // posts the command once its index is written: the caller waits for that
    // (the swap files stay open meanwhile: the writes may page buffers in).
    if (!diskCache->Close(0, window, doneCommand, extra)) return 0;
  }
  (void)final;
  if (ServerSystem) ServerSystem->CloseBufferFiles();
  return 1;
}

int HTTPDEFINITION::PrepareShutdown() {
  ReleaseLentLines();
  return 1;
}

// ---- options ---------------------------------------------------------------------------

const HTTPCFG* HTTPDEFINITION::ChangeSettings(const std::function<void(HTTPCFG& next)>& edit) {
  // Makes an edited copy of the settings current and returns it, or returns null when the type
  // isn't the HTTP one or no copy was made. The pointer is stored with release order, so a lookup
  // that loads it with acquire order sees the finished copy.
  auto* httpType = dynamic_cast<HTTPAPPTYPE*>(type);
  if (!httpType) return nullptr;
  const HTTPCFG* made = httpType->Change(edit);
  // Lookups take the cache's settings once each: from now on, these.
  if (made) webCache.settings.store(made, std::memory_order_release);
  return made;
}

// Fills the record from the settings when direction is 0, and otherwise applies the record.
// Applying sets the limits at once, and then either replaces the disk level, when its directory
// changed, or runs an import the record asks for, but not both. In those two cases value1 carries
// the outcome back.
void HTTPDEFINITION::CacheOptions(APPCACHE* record, int direction) {
  if (!record || !Settings()) return;
  if (!direction) {
    Settings()->FillCacheOptions(*record);
    return;
  }
  // The workers go on reading the settings they took; the change reaches
  // them as a new copy, written to the file from that copy.
  const HTTPCFG* cfg = ChangeSettings([record](HTTPCFG& next) {
    next.ApplyCacheOptions(*record);
    next.WriteCacheSettings();
  });
  if (!cfg) return;
  // A limit of 0 keeps the memory level as small as at construction.
  memoryCache->SetLimits(cfg->memoryCacheSize > 0 ? Clamp32(cfg->memoryCacheSize) : 8,
                         Clamp32(cfg->memoryCacheThreshold));
  if (diskCache) diskCache->SetLimits(Clamp32(cfg->diskCacheSize), Clamp32(cfg->diskCacheThreshold));
  // A missing level also leads here, so after a failed opening the same directory is tried again
  // the next time options are applied.
  if (!diskCache || diskCache->Directory() != cfg->diskCacheDirectory) {
    // Everything tied to the old directory goes first: memory lets go of its objects, the disk
    // level closes, and the buffer files, which may lie in that directory, are closed. Only then
    // are the emptied sites swept out and a level made for the new directory.
    memoryCache->Close(1);
    DropDiskLevel();
    if (ServerSystem) ServerSystem->CloseBufferFiles();
    ReleaseSites(0, 1);
    MakeDiskLevel(cfg->diskCacheDirectory);
    OpenCacheLevels();
    if (!diskCache->open) {
      // A level that didn't open is dropped, so that a null pointer stands for "no disk cache"
      // from here on.
      DropDiskLevel();
    } else {
      // Loading can close the level again when the index is unusable. The binding after it checks
      // for that and then leaves the monitor without a disk level.
      LoadData();
      BindMonitorToDisk(1);
    }
    record->value1 = diskCache && diskCache->open ? 1 : 0;
  } else if (record->value2 && record->text[0]) {
    // An import: "directory[,filter]".
    std::string text = record->text;
    // The request is copied out and cleared first, so the same record passed in again doesn't
    // start the import a second time.
    record->value2 = 0;
    record->text[0] = 0;
    const size_t comma = text.find(',');
    // Only the first comma divides: "cache2,abc" gives the directory "cache2" and the filter
    // "abc". Without a comma the whole text is the directory and the filter is empty.
    const std::string directory = text.substr(0, comma);
    const std::string filter = comma == std::string::npos ? std::string() : text.substr(comma + 1);
    record->value1 = LoadDiskCacheIndex(directory.c_str(), filter.c_str(), 1) < 1 ? 1 : 0;
  }
  if (ServerSystem && ServerSystem->mainWindow)
    PostAppMessage(reinterpret_cast<void*>(ServerSystem->mainWindow), kEventProgressEnded, LPARAM(0));
}

// Works like CacheOptions: direction 0 reads the settings into the record, anything else writes
// them.
void HTTPDEFINITION::ProxyOptions(APPPROXIES* record, int direction) {
  if (!record || !Settings()) return;
  if (!direction) {
    Settings()->FillProxyOptions(*record);
    return;
  }
  ChangeSettings([record](HTTPCFG& next) {
    next.ApplyProxyOptions(*record);
    next.WriteProxySettings();
  });
  // The addresses on record were learned under the previous proxy settings, so they are dropped
  // and can be recorded anew.
  proxyAddresses.Forget();
}

// An empty record is published at once, so readers have one to look at before any address is
// known.
PROXYADDRESSES::PROXYADDRESSES() { Publish(RECORD{}); }

// Readers use the current record without a lock, so a replaced one can't be freed while somebody
// may still be reading it. Each record is therefore kept until this object ends. Growing the
// vector moves only the pointers, not the records. Record and Forget call this with the lock held.
void PROXYADDRESSES::Publish(const RECORD& record) {
  m_kept.push_back(std::make_unique<RECORD>(record));
  m_current.store(m_kept.back().get(), std::memory_order_release);
}

// The first address for a kind wins and later ones are ignored until Forget. Returns 1 only when
// the address was new. The record is changed in a copy and then published whole, so a reader never
// sees a half-written address.
int PROXYADDRESSES::Record(KIND kind, const char* peer) {
  if (kind < 0 || kind >= kKinds || !peer || !peer[0]) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  RECORD next = Current();
  if (next.address[kind][0]) return 0;
  CopyText(next.address[kind], peer, sizeof next.address[kind]);
  Publish(next);
  return 1;
}

// Publishes an empty record only if some address is set. Without that test each call would add
// another record to those kept for good.
void PROXYADDRESSES::Forget() {
  std::lock_guard<std::mutex> guard(m_lock);
  const RECORD& now = Current();
  for (const auto& address : now.address) {
    if (address[0]) {
      Publish(RECORD{});
      return;
    }
  }
}

// ---- service life -------------------------------------------------------------------------

TCPREQMONITOR* HTTPDEFINITION::NewMonitor(WINSOCKCONTROL* controlArg, int32_t direction) {
  auto* made = new HTTPREQMONITOR(controlArg, direction, Settings(), this);
  // The browser side's events log its PCs in and abandon the requests of
  // browsers that went away; the server side's fail the requests they served.
  made->statusCallback = direction == REQUESTMONITOR::kInbound ? &HandleInboundEvent : &HandleOutboundEvent;
  // The browsers' requests are read on several event threads at once when
  // the service spreads its connections over them.
  if (direction == REQUESTMONITOR::kInbound && HttpEventWindows() > 0) made->receivesInParallel = 1;
  return made;
}

// The hooks and limits are put on the control before the base class starts the service, so they
// apply from the first connection. They are set again at each start, even when the control exists
// already. The disk level is bound after the base class has run, because binding does nothing
// without an inbound monitor.
int HTTPDEFINITION::StartApplication() {
  const HTTPCFG* cfg = Settings();
  if (!control) {
    control = new WINSOCKCONTROL;
    control->AddRef();
  }
  control->receiveHook = &FrameHttpStream;
  control->sendFilter = &PrepareSend;
  control->sendFilterKeepsAll = 1;  // it counts what goes out
  control->sendEmptyHook = &ResumeStreamingServer;
  control->listenBacklog = kHttpListenBacklog;
  control->spreadAccepted = HttpEventWindows();
  // A browser sends its request head at once: one that has not within this
  // bound (or the activity time-out, when that is shorter) is closed.
  control->requestTimeout = kHttpRequestHeadSeconds;
  // Text that isn't a number gives 0 here, which BindWebCache later reads as port 80.
  HttpOutboundPort = cfg ? std::atoi(cfg->outboundPort) : 0;
  if (!listening) {
    auto* made = new HTTPCONNECTION(control, name);
    made->AddRef();
    listening = made;
  }
  InstallLentLineHook(this);
  const int started = TELDEFINITION::StartApplication();
  BindMonitorToDisk(1);
  return started;
}

// Can run more than once, as the destructor calls it too: a pool already emptied and threads
// already joined leave those steps nothing to do. The pool is emptied only after the instances
// stopped taking requests, and the base class is stopped last.
int HTTPDEFINITION::StopApplication() {
  // No request is taken from here on, and those in process are done first:
  // a worker still running would otherwise park a server connection in the
  // pool after the pool was closed, or lend a line after the lent lines were
  // forgotten.
  {
    CITERATOR<APPINSTANCE> walk;
    for (APPINSTANCE* instance = walk.First(&instances); instance; instance = walk.Next()) {
      instance->StopTaking();
      if (auto* tcp = dynamic_cast<TCPAPPINSTANCE*>(instance)) {
        CITERATOR<APPINSTANCE> sides;
        for (APPINSTANCE* side = sides.First(&tcp->children); side; side = sides.Next()) side->StopTaking();
      }
    }
  }
  std::vector<HTTPCONNECTION*> pooled;
  {
    std::lock_guard<std::mutex> guard(m_poolGuard);
    for (int guardCount = idleOutbound.Count(); guardCount > 0 && !idleOutbound.IsEmpty(); --guardCount) {
      bSPOINTER* first = idleOutbound.First();
      auto* connection = first->As<HTTPCONNECTION>();
      idleOutbound.Remove(first);
      if (connection) {
        connection->idleNode = nullptr;
        pooled.push_back(connection);
      }
    }
  }
  for (HTTPCONNECTION* connection : pooled) {
    connection->StartTimer(0, 0);
    connection->SetIdle(0);
    // Only a connection that still has its link is disconnected; for the others the release of the
    // pool's hold is enough.
    COMMLINK* link = connection->HoldLink();
    if (link) {
      link->Release();
      connection->Disconnect(1, 0);
    }
    connection->Release();
  }
  // Parser threads end with the queue: wait until each has given back its record.
  parsers.Join(-1);
  ForgetLentLineRequests();
  InstallLentLineHook(nullptr);
  BindMonitorToDisk(0);
  return TELDEFINITION::StopApplication();
}

TCPAPPINSTANCE* HTTPDEFINITION::NewInstance(TCPAPPINSTANCE* parentArg) {
  return AdoptInstance(new HTTPAPPINSTANCE(this), parentArg);
}

// ---- the retry on a reconnected line -----------------------------------------------------

int64_t ReceivedForRetry(const HTTPREQUEST* request, DATAOBJECT* object) {
  // Gives the position reached in the document rather than the bytes of this transfer alone: a
  // tail that starts at 5000 and has 300 bytes so far counts as 5300. Without such a split it is
  // simply the length of the data.
  if (!object) return 0;
  // A split tail's bytes are its ALT-DATA, counted from where it starts.
  if (request->secondPartMark || request->splitTailMark)
    return int64_t(object->altStart) + int64_t(object->AltDataLength());
  return int64_t(object->DataLength());
}

// Collects what ShouldRetryOnReconnect needs to know about one request. It returns 0 and fills in
// nothing when the request isn't an HTTP one. The line and the remaining bytes are left to
// LineStateChanged. The server pointer comes without a reference, so it is good only while the
// process is held.
int WorkerRetryFacts(APPREQUEST* process, HTTPRETRYFACTS* facts, DATACONNECTION** server) {
  auto* request = process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
  if (!request || !facts || !server) return 0;
  auto* definition = process->instance ? dynamic_cast<HTTPDEFINITION*>(process->instance->definition) : nullptr;
  const HTTPCFG* cfg = definition ? definition->Settings() : nullptr;
  auto* response = dynamic_cast<HTTPRESPONSE*>(request->result);
  DATAOBJECT* object = response ? response->body : nullptr;
  facts->requestLine = request->lineNumber;
  facts->receiving = object && !object->complete ? 1 : 0;
  *server = process->outbound;
  facts->hasConnection = *server ? 1 : 0;
  facts->threshold = cfg ? cfg->retryReceiveThreshold : 0;
  // A request that was never sent has 0 attempts, and one sent and retried twice has 3.
  facts->attempts = request->sent ? request->retryCount + 1 : 0;
  facts->maximumRetries = cfg ? cfg->maximumRetryCount : 0;
  const int64_t received = ReceivedForRetry(request, object);
  // Progress since the last attempt: 5000 received with a base of 3000 gives 2000. Anything below
  // the base counts as no progress instead of a negative number.
  facts->sinceLastAttempt = received > request->retryBase ? received - request->retryBase : 0;
  return 1;
}

// Called through this pointer so that another source of facts can be put in its place.
// LineStateChanged skips the retry check when it is null.
HTTPRETRYFN HttpRetryFacts = WorkerRetryFacts;

// Breaking off and starting again pays only when at least the threshold is still to come. The
// retry limit gives way to good progress: with a threshold of 1000, 4000 bytes remaining and 3 of
// 3 attempts used, 500 bytes since the last attempt refuse another retry, but 1200 allow it.
int ShouldRetryOnReconnect(const HTTPRETRYFACTS& facts) {
  if (facts.requestLine != facts.line || !facts.receiving || !facts.hasConnection) return 0;
  if (facts.threshold <= 0 || facts.attempts < 1) return 0;
  if (facts.remaining < facts.threshold) return 0;
  return facts.attempts < facts.maximumRetries || facts.sinceLastAttempt >= facts.threshold;
}

// Sends the notices for any change of state, and goes on only when the line has just become
// connected. It then visits the active requests, restarting waiting ones that have no client and
// breaking off transfers on this line that are worth retrying. Requests queued for parsing are
// passed over, since their parser thread will restart them.
void HTTPDEFINITION::LineStateChanged(LINKINTERFACE* line) {
  SendLineNotices(line);
  if (!line || line->stateCode != LINE_CONNECTED) return;
  std::vector<APPREQUEST*> visited;
  {
    CITERATOR<APPREQUEST> walk;
    for (APPREQUEST* process = walk.First(&activeRequests); process; process = walk.Next()) {
      if (process->deferred || process->resultFailed) continue;
      // The chain counts no reference: a request whose last reference went is
      // still linked until its destructor gets the chain's lock, and is skipped.
      if (!process->AddRefIfLive()) continue;
      visited.push_back(process);
    }
  }
  for (APPREQUEST* process : visited) {
    if (!process->message) {
      // Without a client request: restarted when it waits and only this visit holds it.
      if (process->RefCount() == 1 && process->restartFlag) process->Restart(0, nullptr);
    } else if (HttpRetryFacts) {
      HTTPRETRYFACTS facts;
      DATACONNECTION* server = nullptr;
      if (HttpRetryFacts(process, &facts, &server)) {
        facts.line = line->lineNumber;
        if (server) {
          facts.remaining = server->BytesRemaining();
          if (ShouldRetryOnReconnect(facts)) {
            if (COMMLINK* link = server->HoldLink()) {
              // Set before the disconnect, so that the code is already there when the close is
              // handled.
              link->errorCode = kRetryClosedCode;
              link->Release();
            }
            server->Disconnect(1, 0);
          }
        }
      }
    }
    process->Release();
  }
}

// ---- background parsing -----------------------------------------------------------------

int32_t HTTPDEFINITION::ParseQueueCount() {
  std::lock_guard<std::mutex> guard(m_parseGuard);
  return parseQueue.Count();
}

int32_t HTTPDEFINITION::ParserThreadCount() {
  std::lock_guard<std::mutex> guard(m_parseGuard);
  return parserThreads;
}

// Returns 1 when a parser thread takes over the request and will restart it, and 0 when the caller
// has to carry on with it itself. The reference, the hold and the deferred mark are set before the
// request is queued, because a running thread may pick it up at once.
int HTTPDEFINITION::QueueForParsing(APPREQUEST* request) {
  const HTTPCFG* cfg = Settings();
  const int32_t threads = cfg ? cfg->backgroundThreads : 0;
  if (!request || threads <= 0) return 0;
  request->AddRef();
  ++request->holdCount;
  request->deferred = 1;
  WD_TRACE(TRC_APP, 1, "cp", "Request Deferred for Parsing", static_cast<void*>(request));
  int start = 0;
  {
    std::lock_guard<std::mutex> guard(m_parseGuard);
    parseQueue.Append(request);
    // The thread is counted under the guard before it is started, so callers arriving together
    // can't exceed the limit. If the start fails, the count is taken back below.
    if (parserThreads < threads) {
      ++parserThreads;
      start = 1;
    }
  }
  if (start) {
    auto* thread = new PGMTHREAD(nullptr, nullptr, nullptr, 1);
    thread->SetName("HTML-Parser");
    thread->SetPriority(0, -1);
    if (!parsers.Start(thread, &HTTPDEFINITION::ParserThread, this)) {
      std::lock_guard<std::mutex> guard(m_parseGuard);
      --parserThreads;
    }
  }
  int running = 1;
  {
    // Taken back only while still queued with no thread to run it: a thread
    // that ran already has restarted it.
    std::lock_guard<std::mutex> guard(m_parseGuard);
    // A count above 0 is enough to leave the request queued: a parser thread lowers the count only
    // under this same guard and only after finding the queue empty, so one that is still counted
    // will get to it.
    if (parserThreads == 0) {
      for (bSPOINTER* node = parseQueue.First(); node != EndNode(); node = node->next) {
        if (node->As<APPREQUEST>() == request) {
          parseQueue.Remove(node);
          running = 0;
          break;
        }
      }
    }
  }
  if (!running) {
    // Undoes the three steps made before queueing, as no thread is going to do it.
    request->deferred = 0;
    --request->holdCount;
    request->Release();
  }
  return running;
}

int HTTPDEFINITION::ParseQueuedDocument(APPREQUEST* request) {
  // On the parser thread: the document is parsed here and now.
  return ParseResponseDocument(request, -1) ? 1 : 0;
}

// Works through the queue and ends when it is empty, so there are no idle parser threads;
// QueueForParsing starts one when it is needed. The count goes down in the same locked stretch
// that finds the queue empty, which leaves no gap in which a new request could be queued and
// forgotten.
void HTTPDEFINITION::ParserThread(void* argument) {
  auto* definition = static_cast<HTTPDEFINITION*>(argument);
  for (;;) {
    APPREQUEST* request = nullptr;
    {
      std::lock_guard<std::mutex> guard(definition->m_parseGuard);
      if (definition->parseQueue.IsEmpty()) {
        --definition->parserThreads;
        return;
      }
      bSPOINTER* first = definition->parseQueue.First();
      request = first->As<APPREQUEST>();
      definition->parseQueue.Remove(first);
    }
    if (!request) continue;
    definition->ParseQueuedDocument(request);
    // Cleared before the restart, because a worker may run the request right away and must not
    // find it still marked as deferred. The Release after it drops the reference taken when the
    // request was queued.
    request->deferred = 0;
    request->Restart(1, nullptr);
    request->Release();
  }
}
