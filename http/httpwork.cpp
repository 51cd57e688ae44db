// The HTTP worker: takes the queued requests of the instance and decides for
// each what it waits for, whether it is refused, answered from the cache or by
// the gateway itself, and binds it to its site and cached object before the
// outbound dispatch (httpsend.cpp) sends it on.
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "gateways/tcpconn.h"
#include "http/httpappl.h"
#include "http/httpcach.h"
#include "http/httpcfg.h"
#include "http/httpcmds.h"
#include "http/httpconn.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httplent.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/strutil.h"
#include "platform/trace.h"
#include "server/appinst.h"
#include "server/appuser.h"
#include "server/svrsys.h"

namespace {

constexpr uint32_t kHttpUseBit = 0x80000000u;
// The longest "Range" value read.
constexpr size_t kMaxRangeText = 511;
// Credentials in a URL are taken only when their separator lies before this.
constexpr size_t kMaxUrlCredentials = 192;
// The largest cached body the worker that found it sends itself.
constexpr uint32_t kSendHereBody = 64 * 1024;

// The mask that counts for a user: its linked entry's when it has one.
uint32_t AccessMaskOf(const APPUSER* user) {
  if (!user) return 0;
  return user->linkedEntry ? user->linkedEntry->accessMask : user->accessMask;
}

int WorkOffline() { return ServerSystem && ServerSystem->lines.offline; }

// No line is up: as many lines are being dialled as are active.
int NoLineUp() {
  return ServerSystem && ServerSystem->lines.activeLines == ServerSystem->lines.linesDialing;
}

// Answers the request with the status page of the code.
int AnswerWith(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* request, const char* code,
               const char* text) {
  instance->ProcessResult(process, ErrorReply(instance, code, request, text));
  return 0;
}

// A URL safe inside a quoted HTML attribute: quotes, angle brackets, blanks,
// control and non-ASCII bytes are %-escaped and "&" is written as an entity.
std::string AttributeSafeUrl(const std::string& url) {
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += char(c);
    }
  }
  return out;
}

constexpr uint32_t kTagGet = MakeTag("HGET");

}  // namespace

HTTPRESPONSE* HttpBannerReply(HTTPAPPINSTANCE* instance, APPREQUEST*, HTTPREQUEST* request,
                              const char* code) {
  // The whole URL, however long: a cut line would leave the META unclosed.
  const std::string meta = "<META HTTP-EQUIV=\"refresh\" content=\"0;URL=" +
                           AttributeSafeUrl(request->FormatUrl(0, 1, 1, 1, 1)) + "\">";
  // From its template, else the built-in page with the same refresh line.
  return ErrorReply(instance, code, request, meta.c_str(), 1);
}

int HttpBannerPage(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* request, const char* code) {
  return instance->ProcessResult(process, HttpBannerReply(instance, process, request, code));
}

int ParseRangeRequest(const char* value, int64_t* start, int64_t* length) {
  if (!value) return 0;
  const size_t size = std::strlen(value);
  if (size > kMaxRangeText) return 0;
  std::string_view text(value, size);
  // Leading blanks, tabs, line ends, backspaces and DELs are skipped.
  while (!text.empty() && std::strchr(" \t\r\n\b\x7f", text.front()) && text.front()) text.remove_prefix(1);
  HTTPBYTERANGE range;
  if (!ParseByteRange(text, &range) || range.start < 0) return 0;
  *start = range.start;
  *length = range.length;
  return 1;
}

int UrlCredentialsAuthorization(const std::string& userInfo, std::string* authorization) {
  if (userInfo.find(':') == std::string::npos || userInfo.size() >= kMaxUrlCredentials) return 0;
  char encoded[kMaxUrlCredentials * 2 + 8];
  Base64Encode(userInfo.data(), userInfo.size(), encoded);
  *authorization = std::string("Basic ") + encoded;
  return 1;
}

int TakeUrlCredentials(const std::string& hostText, char separator, std::string* authorization,
                       std::string* host) {
  const size_t colon = hostText.find(':');
  if (colon == std::string::npos) return 0;
  const size_t at = hostText.find(separator ? separator : '@', colon + 1);
  if (at == std::string::npos || !UrlCredentialsAuthorization(hostText.substr(0, at), authorization)) return 0;
  *host = hostText.substr(at + 1);
  return 1;
}

HTTPRESPONSE* ErrorReply(HTTPAPPINSTANCE* instance, const char* code, HTTPREQUEST* request, const char* text,
                         int textIsHtml) {
  auto* process = request ? dynamic_cast<APPREQUEST*>(request->process) : nullptr;
  HTTPRESPONSE* reply = instance && process ? ProcessLocalRequest(instance, process, code, text, 1) : nullptr;
  // Without the code's template (the pseudo-host then answers "457") the
  // built-in page of the code serves, else its status line alone.
  if (!reply || (std::strcmp(code, "457") != 0 && std::strcmp(reply->statusCode, "457") == 0)) {
    HTTPRESPONSE* builtIn = BuildErrorResponse(request, code, text, nullptr, textIsHtml);
    if (!builtIn) builtIn = BuildStatusResponse(request, code, nullptr, 0, 0);
    if (builtIn) {
      if (reply) reply->Release();
      reply = builtIn;
    }
  }
  if (!reply) reply = BuildStatusResponse(request, "457", nullptr, 1, 0);
  return reply;
}

void ResumeHeldRequest(HTTPCONNECTION* client) {
  if (!client || client->ownerRequest || client->heldRequests.empty()) return;
  APPREQUEST* next = client->heldRequests.front();
  client->heldRequests.erase(client->heldRequests.begin());
  next->Restart(0, nullptr);
  next->Release();
}

void HttpWorkerLoop(APPINSTANCE* base) {
  auto* instance = dynamic_cast<HTTPAPPINSTANCE*>(base);
  if (!instance) return;
  // Several workers may run this at once: the word is changed as a whole.
  if (instance->definition) {
    std::atomic_ref<int32_t> hasWork(instance->definition->hasWork);
    if (hasWork.load(std::memory_order_relaxed)) hasWork.store(0);
  }
  // The connections' monitors are woken once, after the pass.
  MONITORWAKES wakes;
  // One pass over what is queued now; requests restarted meanwhile wait for the next.
  for (int32_t guard = instance->queue.Count(); guard > 0; --guard) {
    // Held and marked in process until done: a stop meanwhile leaves it alone.
    APPREQUEST* process = instance->TakeRequest();
    if (!process) break;
    ServeTakenRequest(instance, process);
  }
}

void ServeTakenRequest(HTTPAPPINSTANCE* instance, APPREQUEST* process) {
  auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
  if (!request) {
    process->Free(1);
    instance->DoneWith(process);
    return;
  }
  const int resumed = process->serviceFlag2;
  auto* client = dynamic_cast<HTTPCONNECTION*>(process->inbound);
  if (client) client->AddRef();
  // An FTP partner still at work brings the request back only with its head
  // (whose pass may end the request: it is not looked at again).
  const int ftpWorking = !process->serviceFlag && !process->resultFailed && !process->cancelled &&
                         instance->TakeFtpHead(process);
  DATARESULT* paired = nullptr;
  if (!ftpWorking) paired = request->peerLink ? request->peerLink->result : request->result;
  if (ftpWorking) {
  } else if ((paired && !resumed) || process->serviceFlag || process->resultFailed || process->cancelled) {
    instance->ProcessResult(process, nullptr);
  } else {
    instance->ProcessRequest(process);
  }
  if (client) {
    ResumeHeldRequest(client);
    client->Release();
  }
  instance->DoneWith(process);
}

void HttpServeOne(APPINSTANCE* base, APPREQUEST* process) {
  auto* instance = dynamic_cast<HTTPAPPINSTANCE*>(base);
  if (!instance) {
    base->DoneWith(process);
    return;
  }
  MONITORWAKES wakes;
  ServeTakenRequest(instance, process);
}

int HttpMayServeHere(APPINSTANCE* instance, const APPREQUEST* process) {
  // A browser's GET or HEAD without a body that the cache answers as it
  // stands (a fresh copy held whole in memory) goes out at once from the
  // thread that read it. Everything else stays with the workers: misses and
  // checks upstream (the connect, the name look-up, the exchange), the
  // cache's disk reads, pages of the gateway's own, tunnels and uploads.
  auto* request = process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
  auto* owner = instance ? dynamic_cast<HTTPDEFINITION*>(instance->definition) : nullptr;
  if (!request || !owner || request->hasBody || request->requestKind || !request->connection) return 0;
  const uint32_t tag = request->ClassTag();
  if (tag != kTagGet && tag != MakeTag("HHED")) return 0;
  if (IsLocalRequest(request)) return 0;
  return HoldsFreshCopy(&owner->webCache, request, TIMEVALUE(CurrentTime()), &request->CacheUse());
}

int HTTPAPPINSTANCE::ProcessRequest(APPREQUEST* process) {
  auto* request = process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
  if (!request) {
    if (process) process->Free(1);
    return 0;
  }
  auto* owner = dynamic_cast<HTTPDEFINITION*>(definition);
  const HTTPCFG* cfg = owner ? owner->Settings() : nullptr;
  if (!owner || !cfg) {
    process->Free(1);
    return 0;
  }
  auto* client = dynamic_cast<HTTPCONNECTION*>(request->connection);
  int resumed = process->serviceFlag2;
  const int prepared = request->upstreamProxy || request->requestKind || resumed;
  WD_TRACE(TRC_APP, 1, "cpppooo", "Process Request", static_cast<void*>(process), static_cast<void*>(request),
           static_cast<void*>(client), uint32_t(process->waiting), uint32_t(resumed), uint32_t(prepared));
  request->process = process;
  if (client && process->inbound != client) process->SetConnection(APPREQUEST::INBOUND, client);
  process->deferred = 0;
  process->serviceFlag2 = 0;

  // One request at a time per browser connection: a request pipelined behind
  // one still being served waits until that one's answer is on its way.
  int external = 0;
  if (client) {
    APPREQUEST* earlier = client->ownerRequest;
    if (earlier && earlier != process) {
      if (!client->IsOpen()) {
        process->SetConnection(APPREQUEST::INBOUND, nullptr);
        process->Free(1);
        return 0;
      }
      if (resumed) process->serviceFlag2 = 1;
      if (earlier->queuedCount > 0) {
        process->Restart(0, nullptr);
      } else {
        // Taken up again once the earlier one has been answered (ResumeHeldRequest).
        process->AddRef();
        client->heldRequests.push_back(process);
      }
      return 1;
    }
    client->ownerRequest = process;
    external = client->arrivedFromOutside;
  }

  // The private header is another gateway's: trusted only on a request from a
  // gateway this one lends lines to or borrows them from. A browser's (or a
  // submitted text's) is dropped before anything reads it.
  if (!prepared && request->PrivateHeader()) {
    LOCALPEER peer;
    if (!client || !LocalPeerOf(process, &peer) || !IsPeerGateway(peer.peerAddress.c_str()))
      request->DropPrivateHeader();
  }

  // Admission.
  if (client && !resumed) {
    if (!client->IsOpen()) {
      client->ownerRequest = nullptr;
      process->SetConnection(APPREQUEST::INBOUND, nullptr);
      if (!process->abandoned) process->Free(1);
      return 0;
    }
    APPUSER* user = client->user;
    const int admitted = client->loginState == LOGIN_OK && (!user || (AccessMaskOf(user) & kHttpUseBit));
    if (!admitted) {
      WD_TRACE(TRC_APP, 1, "cppoi", "User Login Failed", static_cast<void*>(owner), static_cast<void*>(client),
               uint32_t(external), client->loginState);
      // Told, then closed: a refused PC keeps no connection (nor its slot).
      client->persistent = 0;
      client->closeAfterReply = 1;
      client->GiveUpSlot();
      return AnswerWith(this, process, request, client->loginState == LOGIN_SERVER_DOWN ? "472" : "459",
                        nullptr);
    }
  }
  process->LogRequest(owner);

  const int forGateway = !prepared && IsLocalRequest(request);
  APPUSER* user = client ? client->user : nullptr;

  // The banner of the day's first access.
  if (!request->requestKind && !resumed && !forGateway && cfg->loginBanner && user &&
      user->FirstAccessToday(1) && (WorkOffline() || !NoLineUp()) && request->IsTextTarget() &&
      request->IsBannerAgent() && request->ClassTag() == kTagGet) {
    HttpBannerPage(this, process, request, "481");
    return 0;
  }

  // The site list. The gateway's own pages (its pseudo-host, or its own
  // address on its own port) are never refused by it.
  if (!forGateway && !owner->CheckRequest(process)) {
    ProcessResult(process, owner->RefuseRequest(process));
    return 0;
  }

  // Proxy loops: a request that came through another proxy, unless cascading is allowed.
  if (!cfg->allowProxyCascading && request->HasHeader("Via") && !request->PrivateHeader())
    return AnswerWith(this, process, request, "403", nullptr);

  // Range.
  if (DATAVALUE* range = request->FindHeader("Range")) {
    request->rangeRequest = 1;
    int64_t start = 0, length = 0;
    if (ParseRangeRequest(range->Text(kMaxRangeText + 1).c_str(), &start, &length) && start <= INT32_MAX) {
      request->requestedStart = int32_t(start);
      request->requestedLength = length > INT32_MAX ? INT32_MAX : int32_t(length);
    }
  }

  // Credentials in the URL: an Authorization when the settings let URLs carry
  // one; a Host header the browser wrote with them loses them.
  std::string urlAuthorization;
  if (!request->UserInfo().empty()) {
    const std::string cut = request->UserInfo();
    if (DATAVALUE* given = request->FindHeader("Host")) {
      const std::string value = given->Value();
      if (value.size() > cut.size() && strncasecmp(value.c_str(), cut.c_str(), cut.size()) == 0)
        given->SetValue(std::string_view(value).substr(cut.size() + 1));
    }
    if (cfg->authorizationInUrl && UrlCredentialsAuthorization(cut, &urlAuthorization) &&
        !request->FindHeader("Authorization")) {
      request->AddHeader("Authorization", urlAuthorization.c_str());
      request->authorizationFromUrl = 1;
      request->authorization = nullptr;
      request->authorizationLooked = 0;
    }
  }

  // Never into the gateway itself for another PC: refused before the cache,
  // which may hold a copy fetched for the gateway PC. (A tunnel holds no
  // copy: its own checks come first.)
  if (!prepared && !forGateway && request->ClassTag() != MakeTag("HCON")) {
    const int32_t port = request->port ? request->port : DefaultPortOf(request, cfg);
    if (TargetAtGateway(owner, request, request->Host(), port) < 0)
      return AnswerWith(this, process, request, "403", nullptr);
  }

  // The cache.
  HTTPRESPONSE* cached = nullptr;
  HTTPCACHEUSE& use = request->CacheUse();
  // The gateway's own pages are made for each request and a tunnel carries no
  // document: neither is looked up in the cache, nor given a cache object its
  // reply (or failure page) would be stored into.
  // Nor is a request whose URL names a log-in of its own: a copy one log-in
  // fetched is no answer for another, and the log-in is no part of a name.
  if (!prepared && !forGateway && request->ClassTag() != MakeTag("HCON") && request->UserInfo().empty()) {
    cached = LookupCache(&owner->webCache, request, &use, TIMEVALUE(CurrentTime()), WorkOffline(), 0);
    if (process->waiting || process->queuedCount > 0) {
      if (cached) cached->Release();
      if (resumed) process->serviceFlag2 = 1;
      return 1;
    }
  }
  HTTPSITE* site = use.site;
  request->site = site;
  // A copy from a site at the gateway itself only for a PC that could fetch it.
  if (cached && site && !request->upstreamProxy) {
    char address[sizeof site->address] = {};
    {
      MSEMLOCK lock(owner->StoreMutex());
      CopyText(address, site->address, sizeof address);
    }
    const int32_t port = request->port ? request->port : DefaultPortOf(request, cfg);
    if (!MayServeFromSite(request, address, port)) {
      cached->Release();
      return AnswerWith(this, process, request, "403", nullptr);
    }
  }

  // Credentials from the URL are kept for the user at the site.
  if (site && cfg->saveAuthorizationBySite && request->authorizationFromUrl && !urlAuthorization.empty()) {
    MSEMLOCK lock(owner->StoreMutex());
    site->SaveHeader(user ? user->name : "", "Authorization", urlAuthorization);
  }

  // A partly held object: only the missing bytes are fetched.
  HTTPOBJECT* object = use.object;
  if (!object && cached) object = dynamic_cast<HTTPOBJECT*>(cached->body);
  if (object && object->partial && (!cached || cached->statusCode[0] == '2')) {
    if (!request->PlanRangeFetch(object, 0)) {
      if (cached) cached->Release();
      cached = nullptr;
      if (!use.object) {
        object->AddRef();
        use.object = object;
      }
    }
  }

  if (cached || process->resultFailed) {
    if (!process->resultFailed && client) client->answeredFromCache = 1;
    // A small hit held whole goes out from this thread, as the loop would send
    // it, without waking the loop for it; a large one would hold up this
    // worker, which serves every request of the service, and is the loop's.
    DATAOBJECT* body = cached ? cached->body : nullptr;
    if (cached && (!body || (body->complete && body->CacheSize() <= kSendHereBody))) {
      SENDHERE here;
      return ProcessResult(process, cached);
    }
    return ProcessResult(process, cached);
  }

  // Clients from outside are served only when they may be, never by the
  // gateway's own pages.
  if (external && !(ServerSystem && ServerSystem->configuration.allowExternalUsers)) return AnswerWith(this, process, request, "459", nullptr);

  if (forGateway) {
    HTTPRESPONSE* answer = HandleLocalRequest(this, process);
    if (!answer) {
      const std::string path = request->Path();
      answer = ErrorReply(this, "404", request, path.c_str());
    }
    ProcessResult(process, answer);
    return 0;
  }

  if (!prepared && site && user) {
    MSEMLOCK lock(owner->StoreMutex());
    site->ApplySavedHeaders(request, user->name);
  }

  request->portText = request->port ? std::to_string(request->port) : std::string(cfg->outboundPort);

  // A site is kept for the host even without a cache, when empty sites are saved.
  if (!cfg->cacheEnabled && cfg->savedEmptySites && !prepared && !resumed && !use.site) {
    const std::string key = CacheSiteKey(request, owner->webCache);
    HTTPSITE* found = owner->FindSite(key.c_str());
    if (!found) found = owner->TakeSavedSite(key.c_str());
    if (found) {
      MSEMLOCK lock(owner->StoreMutex());
      use.site = found;
      ++found->requests;
      request->site = found;
      found->Release();
    }
  }

  // The object the reply fills.
  if (!resumed && request->makesObject && !use.object) {
    HTTPOBJECT* made = nullptr;
    if (use.site) {
      MSEMLOCK lock(owner->StoreMutex());
      made = owner->NewObject(use.site, CacheObjectKey(request).c_str());
    } else {
      made = new HTTPOBJECT(nullptr, nullptr, CacheObjectKey(request).c_str());
      made->AddRef();
    }
    use.object = made;
  }
  return DispatchOutbound(process, resumed);
}
