// The outbound dispatch: an admitted request that needs a server has its
// headers cleaned, CONNECT checked, an upstream proxy or the FTP client
// chosen, an idle server connection reused or a new one made, a line chosen
// (or waited for), and is sent.
//
// No request loops back into the gateway: a target at the gateway's own
// address on its proxy port is answered by the gateway's own pages, other
// targets at the gateway itself (loopback among them) are refused to clients
// from other PCs and to everyone on the gateway's service ports.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comms/tcpiface.h"
#include "comms/tcpsockl.h"
#include "gateways/ftpclient.h"
#include "gateways/tcpapp.h"
#include "gateways/telappl.h"
#include "gateways/telframe.h"
#include "http/httpappl.h"
#include "http/httpcfg.h"
#include "http/httpconn.h"
#include "http/htmlpars.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/strutil.h"
#include "platform/timevalu.h"
#include "platform/trace.h"
#include "server/appinst.h"
#include "server/appuser.h"
#include "server/localreq.h"
#include "server/svrsys.h"

namespace {

constexpr uint32_t kTunnelBit = 0x40000000u;
constexpr uint32_t kTagConnect = MakeTag("HCON");
constexpr uint32_t kTagGet = MakeTag("HGET");
constexpr uint32_t kTagPut = MakeTag("HPUT");
constexpr uint32_t kTagTrace = MakeTag("HTRC");
constexpr uint32_t kTagOptions = MakeTag("HOPT");
// The error of a request that cannot get a line.
constexpr int32_t kNoLineError = 9990;
constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order

uint32_t AccessMaskOf(const APPUSER* user) {
  if (!user) return 0;
  return user->linkedEntry ? user->linkedEntry->accessMask : user->accessMask;
}

int Answer(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* request, const char* code,
           const char* text = nullptr) {
  instance->ProcessResult(process, ErrorReply(instance, code, request, text));
  return 0;
}

// The address a target names without a look-up: dotted numbers or "localhost".
int LiteralAddress(const std::string& host, uint32_t* address) {
  if (ParseIpAddress(host.c_str(), address)) return 1;
  const size_t size = host.size();
  const char* suffix = ".localhost";
  if (strcasecmp(host.c_str(), "localhost") == 0 ||
      (size > 10 && strcasecmp(host.c_str() + size - 10, suffix) == 0)) {
    *address = kLoopback;
    return 1;
  }
  return 0;
}

int TunnelPortAllowed(const HTTPCFG& cfg, int32_t port) {
  for (int32_t allowed : cfg.tunnelPorts)
    if (allowed == port) return 1;
  return 0;
}

// "%XX" escapes decoded; 0 when an escape is malformed.
int DecodePercent(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return 0;
    const char hex[3] = {text[i + 1], text[i + 2], 0};
    char* end = nullptr;
    const long value = std::strtol(hex, &end, 16);
    if (end != hex + 2) return 0;
    *out += char(value);
    i += 2;
  }
  return 1;
}

// Every request queued on the connection is taken off it and let go.
void TakeQueuedRequests(DATACONNECTION* connection) {
  for (int32_t guard = connection->QueuedRequests(); guard > 0; --guard) {
    int finishAfter = 0;
    DATAREQUEST* queued = connection->DequeueRequest(&finishAfter);
    if (!queued) break;
    DATACONNECTION::ReleaseDequeued(queued, finishAfter);
  }
}

int HasControl(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return 1;
  return 0;
}

}  // namespace

int32_t DefaultPortOf(const HTTPREQUEST* request, const HTTPCFG* cfg) {
  if (request->ftp) return FtpOutboundPort() > 0 ? FtpOutboundPort() : 21;
  const int32_t port = std::atoi(cfg->outboundPort);
  return port > 0 ? port : 80;
}

int RequestStanding(HTTPREQUEST* request) {
  if (!request) return 0;
  if (request->clientIsGateway >= 0) return request->clientIsGateway;
  int standing = 0;
  if (auto* client = dynamic_cast<HTTPCONNECTION*>(request->connection)) {
    standing = IsGatewayClientOf(client);
  } else if (LOCALREQUEST* local = LocalRequestOf(dynamic_cast<APPREQUEST*>(request->process))) {
    standing = local->ForGatewayPc();
  } else {
    // Neither a browser's nor run for a PC: the gateway's own.
    standing = 1;
  }
  request->clientIsGateway = standing;
  return standing;
}

namespace {

// The address the browser reached the gateway at, one of the gateway's own
// (all ones when the request has no browser connection).
uint32_t ReachedAddress(HTTPREQUEST* request) {
  uint32_t peer = 0, own = 0;
  auto* client = dynamic_cast<HTTPCONNECTION*>(request->connection);
  COMMLINK* link = client ? client->HoldLink() : nullptr;
  if (!link || !LinkAddresses(link, &peer, &own)) own = 0xFFFFFFFFu;
  if (link) link->Release();
  return own;
}

}  // namespace

int TargetAtGateway(HTTPDEFINITION* owner, HTTPREQUEST* request, const std::string& host, int32_t port) {
  const int standing = RequestStanding(request);
  uint32_t target = 0;
  if (!LiteralAddress(host, &target)) return 0;
  const uint32_t own = ReachedAddress(request);
  if (owner && IsGatewayAddress(target, own) && port == std::atoi(owner->ListeningPort())) return 1;
  const std::vector<uint16_t> ports = ListeningPorts();
  return IsRefusedTarget(target, uint16_t(port), own, standing, ports.data(), ports.size()) ? -1 : 0;
}

int MayServeFromSite(HTTPREQUEST* request, const char* siteAddress, int32_t port) {
  uint32_t target = 0;
  if (!request || !siteAddress || !ParseIpAddress(siteAddress, &target)) return 1;
  const std::vector<uint16_t> ports = ListeningPorts();
  return IsRefusedTarget(target, uint16_t(port), ReachedAddress(request), RequestStanding(request), ports.data(),
                         ports.size())
             ? 0
             : 1;
}

int HTTPAPPINSTANCE::DispatchOutbound(APPREQUEST* process, int resumed) {
  auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
  auto* owner = dynamic_cast<HTTPDEFINITION*>(definition);
  const HTTPCFG* cfg = owner ? owner->Settings() : nullptr;
  if (!request || !cfg) {
    process->Free(1);
    return 0;
  }
  auto* client = dynamic_cast<HTTPCONNECTION*>(request->connection);
  APPUSER* user = client ? client->user : nullptr;
  const uint32_t tag = request->ClassTag();
  const int tunnel = tag == kTagConnect;

  // The headers that concern this hop only go; the target names the host.
  if (!resumed) {
    request->OmitHeader("Proxy-Connection");
    request->OmitHeader("Keep-Alive");
    // A page of the gateway's own carries the administration key in its
    // links: a Referer naming the gateway never leaves it.
    if (IsFromAdminPage(request, 0)) request->OmitHeader("Referer");
    if (request->PrivateHeader()) request->OmitHeader(kPrivateHeader);
    if (request->IsHttp11())
      request->SetPersistence(!cfg->persistentServerConnections, cfg->http10Persistence);
    else
      request->SetPersistence(1, 0);
    if (cfg->useGatewayIdentification) request->AddVia();
    if (!tunnel && !request->Host().empty()) {
      std::string value = request->Host();
      if (request->port && request->port != DefaultPortOf(request, cfg)) value += ":" + std::to_string(request->port);
      request->SetHeader("Host", value.c_str());
    }
    if (tag == kTagTrace || tag == kTagOptions) {
      const std::string hops = request->HeaderValue("Max-Forwards", 31);
      char* end = nullptr;
      const long count = hops.empty() ? 0 : std::strtol(hops.c_str(), &end, 10);
      if (count > 0 && end && !*end) request->SetHeader("Max-Forwards", std::to_string(count - 1).c_str());
    }
  }

  // CONNECT: only with "HTTP Security", for users allowed to tunnel, to the
  // ports tunnels may reach.
  if (tunnel) {
    const int allowed = cfg->httpSecurity && (!user || (AccessMaskOf(user) & kTunnelBit)) &&
                        TunnelPortAllowed(*cfg, request->port);
    if (!allowed) return Answer(this, process, request, "475");
    request->portText = std::to_string(request->port);
  }

  // An upstream proxy of the request's scheme.
  std::string connectHost = request->Host();
  const int mayUseLines = request->requestKind == 0;
  if (cfg->proxiesEnabled && mayUseLines && !request->upstreamProxy) {
    const char* address = cfg->proxyHttpAddress;
    int32_t port = cfg->proxyHttpPort;
    int32_t remote = cfg->proxyHttpRemote;
    // One whole record of the addresses recorded (kept while the definition is).
    const PROXYADDRESSES::RECORD& recorded = owner->proxyAddresses.Current();
    const char* known = recorded.address[PROXYADDRESSES::kHttp];
    if (request->ftp) {
      address = cfg->proxyFtpAddress, port = cfg->proxyFtpPort, remote = cfg->proxyFtpRemote;
      known = recorded.address[PROXYADDRESSES::kFtp];
    } else if (tunnel) {
      address = cfg->proxySslAddress, port = cfg->proxySslPort, remote = cfg->proxySslRemote;
      known = recorded.address[PROXYADDRESSES::kTunnel];
    }
    if (address[0] && port) {
      request->upstreamProxy = 1;
      request->proxyIsLocal = !remote;
      request->viaGateway = 0;
      connectHost = known[0] ? known : address;
      request->portText = std::to_string(port);
    }
  } else if (request->upstreamProxy && !request->viaGateway) {
    connectHost = request->Host();
  }

  if (request->ftp && !request->upstreamProxy) {
    // The user's dialing banner alternates: due now while no line is up, so
    // that a failure answers with it; the browser's repeat then clears it.
    if (user)
      owner->dialingBannerShown.Take(user->name, [&] {
        return cfg->dialingBanner && LinesUp.load() == 0 && !request->requestKind && request->IsTextTarget() &&
               request->IsBannerAgent() && tag == kTagGet;
      });
    return ForwardToFtp(process);
  }

  // Never back into the gateway itself.
  if (!request->upstreamProxy) {
    const int32_t port = request->port ? request->port : DefaultPortOf(request, cfg);
    const int where = TargetAtGateway(owner, request, request->Host(), port);
    // A tunnel into the gateway's own proxy port would only loop.
    if (where > 0 && tunnel) return Answer(this, process, request, "403");
    if (where > 0) {
      HTTPRESPONSE* answer = HandleLocalRequest(this, process);
      if (!answer) answer = ErrorReply(this, "404", request, request->Path().c_str());
      ProcessResult(process, answer);
      return 0;
    }
    if (where < 0) return Answer(this, process, request, "403");
  }

  HTTPOBJECT* object = request->CacheUse().object;
  LINKINTERFACE* line = request->line;
  const char* userName = user ? user->name : nullptr;

  // An idle connection to the same server, else a new one.
  HTTPCONNECTION* server = nullptr;
  int reused = 0;
  if (!request->upstreamProxy) {
    server = owner->ReuseOutbound(request->Host().c_str(), line, userName, request->portText.c_str());
    if (server) {
      reused = 1;
      process->connectFailed = 0;
    }
  }
  if (!server) {
    server = dynamic_cast<HTTPCONNECTION*>(NewConnection(1));
    if (!server) {
      process->Free(1);
      return 0;
    }
    CopyText(server->host, request->Host().c_str(), sizeof server->host);
  }
  if (server->user != user) {
    if (server->user) server->user->Release();
    server->user = user;
    if (user) user->AddRef();
  }
  server->simpleRequest = request->simple;
  if (request->Authorization() || request->Cookie()) {
    server->carriedCredentials = 1;
    server->credentialUser = userName ? userName : "";
  }
  process->SetConnection(APPREQUEST::OUTBOUND, server);
  server->ownerRequest = process;
  if (object) object->SetOwnerRequest(process);
  if (!server->QueueRequest(request)) {
    process->SetConnection(APPREQUEST::OUTBOUND, nullptr);
    request->CacheUse().Clear();
    process->connectFailed = 0;
    HandleOutboundEvent(server, kOutboundConnectFailed);
    server->Release();
    return 0;
  }
  if (reused) {
    process->serviceFlag = 1;
    server->Release();
    return 1;
  }

  // The line: the request's own, else one chosen for the client.
  LINECHOICE choice;
  choice.request = process;
  choice.line = line;
  choice.noLine = request->proxyIsLocal || request->requestKind || !mayUseLines;
  choice.mayDial = !request->PrivateHeader();
  if (!ChooseLine(&choice, connectHost.c_str(), 0, resumed, choice.mayDial, request->lineNumber)) {
    const int canDial = cfg->enableAutoDial && !process->connectFailed && ServerSystem;
    // Off the connection: the request waits for the line without it.
    process->SetConnection(APPREQUEST::OUTBOUND, nullptr);
    server->ownerRequest = nullptr;
    TakeQueuedRequests(server);
    if (!canDial) {
      server->failureCode = kNoLineError;
      server->openError = kNoLineError;
      process->connectFailed = 0;
      process->SetConnection(APPREQUEST::OUTBOUND, server);
      HandleOutboundEvent(server, kOutboundConnectFailed);
      server->Release();
      return 0;
    }
    server->Release();
    // A banner while the line comes, for a browser that asks for a page.
    if (!request->requestKind && !resumed && (cfg->dialingBanner || cfg->loginBanner) &&
        request->IsTextTarget() && !request->fromSubmittedText && request->IsBannerAgent() &&
        tag == kTagGet && user) {
      const std::string who = user->name;
      const char* page = nullptr;
      if (owner->dialingBannerShown.Take(who, [&] { return cfg->dialingBanner != 0; })) {
        page = nullptr;
      } else if (cfg->dialingBanner) {
        page = "480";  // marked by the turn just taken
      } else if (user->FirstAccessToday(1) && cfg->loginBanner) {
        page = "481";
      }
      if (page) {
        HttpBannerPage(this, process, request, page);
        return 1;
      }
    }
    if (resumed) process->serviceFlag2 = 1;
    ServerSystem->lines.WantLine(process, resumed, request->lineNumber ? request->lineNumber : cfg->restrictToLine);
    if (process->queuedCount > 0 || process->ContainerCount() > 0) return 1;
    // No line can come after all.
    return Answer(this, process, request, "470");
  }
  line = choice.line;
  request->line = line;
  if (line && !request->lineNumber) request->lineNumber = line->lineNumber;
  if (line && line->satellite) {
    // Over a line another gateway lends: through that gateway as a proxy.
    request->upstreamProxy = request->proxyIsLocal = request->viaGateway = 1;
    connectHost = line->addressText;
    request->portText = cfg->outboundPort;
    if (DATAVALUE* mark = request->PrivateHeader()) {
      mark->ClearFlags(kHeaderOmitted);
    } else {
      auto* headClient = request->splitHead ? request->splitHead->connection : request->connection;
      auto* named = dynamic_cast<APPCONNECTION*>(headClient);
      const std::string value = std::string("Client=") + (named && named->clientName[0] ? named->clientName : "none");
      request->SetPrivateHeader(value.c_str());
    }
  }

  // Send.
  CopyText(server->port, request->portText.c_str(), sizeof server->port);
  if (request->requestKind) server->connectTimeout = ServerSystem && ServerSystem->shutdownInProgress ? 10 : 20;
  process->connectFailed = 0;
  process->serviceFlag = 1;
  HTTPSITE* site = request->CacheUse().site;
  std::string address = connectHost;
  if (!request->upstreamProxy && cfg->optimizeDnsLookup && site && site->lookupTime.IsSet()) {
    if (int64_t(CurrentTime()) - int64_t(site->lookupTime.value) > cfg->dnsCacheTimeout) {
      site->address[0] = 0;
      site->words[0] = -1;
      site->lookupTime = TIMEVALUE();
    } else if (site->address[0]) {
      address = site->address;
    }
  }
  WD_TRACE(TRC_APP, 1, "cppss", "Send Request", static_cast<void*>(process), static_cast<void*>(server),
           address.c_str(), server->port);
  const int opened = ConnectToServer(server, line, address.c_str());
  if (!opened) {
    process->serviceFlag = 0;
    process->SetConnection(APPREQUEST::OUTBOUND, nullptr);
    server->ownerRequest = nullptr;
    TakeQueuedRequests(server);
    server->Release();
    return Answer(this, process, request, "466");
  }
  server->Release();
  return 1;
}

int HTTPAPPINSTANCE::ForwardToFtp(APPREQUEST* process) {
  auto* request = process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
  if (!request) return 0;
  auto* owner = dynamic_cast<HTTPDEFINITION*>(definition);
  const HTTPCFG* cfg = owner ? owner->Settings() : nullptr;
  // A split's tail is a GET copied from its head, which fills the head's
  // object from its split point.
  const int tail = request->splitTailMark && request->splitObject && std::strcmp(request->method, "GET") == 0;
  const uint32_t tag = tail ? kTagGet : request->ClassTag();
  APPDEFINITION* ftpService = FtpTypeHolder ? FtpTypeHolder->definition : nullptr;
  if (!cfg || (tag != kTagGet && tag != kTagPut) || !FtpClientHooks || !FtpClientHooks->FtpCreateRequest ||
      !ftpService)
    return Answer(this, process, request, "457");

  // The path with its escapes decoded; a control character there would put a
  // command of its own on the FTP control connection.
  std::string raw = request->Path();
  if (request->hasParams) raw += request->GetRequestParams();
  // "/?login" asks the FTP client for the server's log-in replies only.
  if (request->hasQuery) raw += request->GetRequestQuery();  // from its "?" on
  std::string path;
  if (!DecodePercent(raw, &path) || HasControl(path) || HasControl(request->Host()))
    return Answer(this, process, request, "457");

  DATAOBJECT* object = tail                ? request->splitObject
                       : tag == kTagGet ? static_cast<DATAOBJECT*>(request->CacheUse().object)
                                        : request->body;
  HTTPOBJECT* standalone = nullptr;
  if (!object) {
    standalone = new HTTPOBJECT(nullptr, nullptr, path.c_str());
    standalone->AddRef();
    object = standalone;
  }
  int64_t start = -1, length = -1;
  if (tag == kTagPut) {
    start = 0;
    length = request->BodyLength();
  } else if (request->rangeRequest) {
    start = request->requestedStart;
    length = request->requestedLength;
  } else if (tail) {
    // A tail without a second piece to fill (the split was undone) fetches nothing useful.
    if (object->altStart <= 0) return Answer(this, process, request, "457");
    start = object->altStart;
    if (object->expectedTotal > object->altStart) length = object->expectedTotal - object->altStart;
  } else if (request->secondPartMark && object->altStart > 0) {
    start = object->altStart;
  } else if (cfg->splitEnabled && cfg->splitFtpRequests && request->CacheUse().site &&
             request->CacheUse().site->restart != 0) {
    start = 0;
  }

  // Basic credentials become the FTP log-in.
  std::string userName, password;
  const std::string given = request->HeaderValue("Authorization", 127);
  if (given.size() > 6 && strncasecmp(given.c_str(), "Basic ", 6) == 0) {
    size_t at = 6;
    while (at < given.size() && given[at] == ' ') ++at;
    char decoded[256] = {};
    if (Base64Decode(given.c_str() + at, decoded) > 0) {
      const std::string pair = decoded;
      const size_t colon = pair.find(':');
      userName = pair.substr(0, colon);
      if (colon != std::string::npos) password = pair.substr(colon + 1);
    }
  }
  if (HasControl(userName) || HasControl(password)) {
    if (standalone) standalone->Release();
    return Answer(this, process, request, "457");
  }
  HTTPSITE* site = request->CacheUse().site;
  const char* cachedAddress = site && site->address[0] ? site->address : nullptr;

  // "user:password@" written before the host names the log-in; an
  // Authorization header the browser made from it says the same.
  const std::string ftpHost = request->Host();
  if (given.empty() && !request->UserInfo().empty()) {
    const std::string& pair = request->UserInfo();
    const size_t colon = pair.find(':');
    DecodePercent(pair.substr(0, colon), &userName);
    if (colon != std::string::npos) DecodePercent(pair.substr(colon + 1), &password);
    if (HasControl(userName) || HasControl(password)) {
      if (standalone) standalone->Release();
      return Answer(this, process, request, "457");
    }
  }
  // Never into the gateway itself for another PC, nor to its service ports.
  if (TargetAtGateway(owner, request, ftpHost, request->port ? request->port : DefaultPortOf(request, cfg)) != 0) {
    if (standalone) standalone->Release();
    return Answer(this, process, request, "403");
  }
  FTPFILEREQUEST* ftp = FtpClientHooks->FtpCreateRequest(
      tag == kTagPut, ftpHost.c_str(), path.c_str(), object, cachedAddress,
      userName.empty() ? nullptr : userName.c_str(), password.empty() ? nullptr : password.c_str(), request->port);
  if (standalone) standalone->Release();
  if (!ftp) return Answer(this, process, request, "457");
  if (tail) {
    // Its bytes go into the second piece; the head stays the object's filler.
    ftp->secondPiece = 1;
  } else if (tag == kTagGet) {
    object->SetOwnerRequest(process);
    // The file's bytes reach the browser as they come, as a server's do.
    ftp->dataNotice = &OnObjectData;
    // A browser that reads slowly holds the server back.
    ftp->consumerBehind = &FtpBrowserBehind;
  }
  // The partner holds a reference of the request's own until its answer has
  // been taken; the one it was made with goes with its process.
  ftp->AddRef();
  request->PairPeer(ftp);
  ftp->SetRange(start, length);
  // The server connection goes out on the request's line, or one chosen for it.
  ftp->line = request->line;
  ftp->lineNumber = request->lineNumber;
  ftp->noLine = request->requestKind != 0;
  ftp->mayDial = !request->PrivateHeader();
  ftp->clientIsGateway = RequestStanding(request);
  APPINSTANCE* ftpInstance = ftpService->instances.FirstObject();
  APPREQUEST* submitted = ftpInstance ? ftpInstance->SubmitRequest(ftp) : nullptr;
  if (!submitted) {
    request->peerLink = nullptr;
    ftp->peerBackLink = nullptr;
    ftp->Release();
    ftp->Release();
    return Answer(this, process, request, "457");
  }
  return 1;
}
