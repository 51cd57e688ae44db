// The HTTP service module: the application type (settings, request log and
// local-request owner, the definition, clearing the cache and the cache
// listings), the running instance with its outbound side, and the module's
// initialiser that registers the type with the server core.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gateways/telappl.h"

class DATAOBJECT;
class HTTPCFG;
class HTTPREQUEST;
class HTTPCONNECTION;
class HTTPDEFINITION;
class HTTPRESPONSE;

class HTTPAPPTYPE : public TELAPPTYPE {
  WD_CLASSINFO(HTTPAPPTYPE, "HTTPAPPTYPE", "HATP")
 public:
  // The type "HTTP" with its own settings, log and local-request owner.
  HTTPAPPTYPE();
  ~HTTPAPPTYPE() override;

  // The definition with its instance, remembered as the type's definition.
  APPDEFINITION* CreateDefinition() override;
  // Lets go of the saved empty sites, every cached object no request holds and
  // every site left without objects and requests.
  void ClearCache() override;
  // The cache listing: detailed (sizes, numbers, totals) or one URL a line
  // (a file a request file can read back). Nothing without a definition or
  // when the file cannot be made.
  void WriteContents(const char* fileName, int detailed, int flag) override;

  // The record the settings are read into at start (and the one tests and
  // the start-up code fill in before the service runs).
  HTTPCFG* Settings() const;
  HTTPDEFINITION* Definition() const;

  // The settings the service's threads read: the record above until a change
  // is applied, then the latest copy applied. A copy is never written once
  // published; a change is made on a fresh copy of the current settings that
  // then replaces them whole, so a thread that took the settings once (per
  // request, per lookup) reads one consistent record. Replaced copies stay
  // until the type goes, so a pointer taken before a change stays valid
  // (changes are an administrator's applies: a handful per run).
  const HTTPCFG* Current() const;
  // Applies `edit` to a copy of the current settings and publishes the copy;
  // changes are made one at a time. Answers the published copy.
  const HTTPCFG* Change(const std::function<void(HTTPCFG& next)>& edit);
  // The start-time record for the server core's own readers, and a new copy
  // for the service's threads.
  void ReadSettingsAgain(PROFILE* profile, const char* section) override;

 private:
  std::atomic<const HTTPCFG*> m_published{nullptr};
  std::mutex m_changeLock;
  std::vector<HTTPCFG*> m_copies;  // every copy published (a reference each), the current one last
};

class HTTPAPPINSTANCE : public TELAPPINSTANCE {
  WD_CLASSINFO(HTTPAPPINSTANCE, "HTTPAPPINSTANCE", "HAIN")
 public:
  // The workers the service runs (fewer on a machine with fewer cores). With
  // the browsers' connections read on further event threads, two workers are
  // what limits cache hits; more than four only contend for the cache, the
  // queue and the connections' locks.
  static constexpr int32_t kHttpWorkers = 4;

  explicit HTTPAPPINSTANCE(TCPDEFINITION* definition = nullptr);
  ~HTTPAPPINSTANCE() override;

  // Makes the outbound side (sockets control, HTTP monitor, template
  // connection) once, then the relay start with the routine given or the
  // worker loop (HttpWorkerLoop), run by the service's own workers.
  int Start(APPRUNNER routine) override;
  int Stop() override;
  // Server connections are HTTP connections copied from the template.
  TCPCONNECTION* NewConnection(int32_t deliver) override;
  // Admission and the answers that need no server (refusals, banners, the
  // cache, the gateway's own pages), then the outbound dispatch: 1 when the
  // request goes on elsewhere, 0 when it was finished here.
  int ProcessRequest(APPREQUEST* request) override;
  // Every answer to a request passes here (retry, wait, store, deliver): 1
  // when the request stays alive, 0 when it was finished. The reply given
  // (null: the request's paired reply) is taken over: it becomes the request's
  // paired reply and is finished once delivered or dropped.
  int ProcessResult(APPREQUEST* process, HTTPRESPONSE* response);
  // The response, a refusal page, or null when the request waits for parsing.
  HTTPRESPONSE* InspectResponse(APPREQUEST* process, HTTPRESPONSE* response, int final);
  // The HTTP response for the FTP partner's result, or null when the request
  // was restarted or deferred.
  HTTPRESPONSE* ProcessFtpResult(APPREQUEST* process, DATARESULT* result);
  // A transfer the FTP client's server connection dropped (its reply `text`
  // begins "525", `code` the client's error) before anything of its answer
  // went out: 1 when the request is to be tried again ("Retry Failed
  // Requests" within "Maximum Retry Count"; after the line went down, on
  // another line unless the gateway works offline or no line is up). The
  // request is marked for result processing to restart it.
  int BrokenFtpTransferRetried(APPREQUEST* process, HTTPREQUEST* request, const std::string& text, int32_t code,
                               DATAOBJECT* object);
  // The request's FTP partner is still at work (1): its header reply, once
  // given, lets the answer go out while the file arrives. 0 once the
  // partner's result is in, or for no FTP partner.
  int TakeFtpHead(APPREQUEST* process);
  // The streaming reply for the FTP partner's header reply (paired with the
  // request), or null when the answer waits for the whole file.
  HTTPRESPONSE* FtpHeadReply(APPREQUEST* process, const std::string& text);
  // Hands an ftp:// GET or PUT to the FTP service's client: 1 when accepted.
  int ForwardToFtp(APPREQUEST* process);

  // ---- the outbound dispatch
  // Sends an admitted request on its way (headers, CONNECT, upstream proxy,
  // ftp://, server connection, line): 1 when it is now owned elsewhere, 0 when
  // it was finished here.
  int DispatchOutbound(APPREQUEST* process, int resumed);

  // ---- record-by-record delivery
  // A reply whose body still arrives goes to the browser now: its object is
  // trimmed as it is sent unless the cache keeps it, and the reply is queued.
  void StreamResponse(APPREQUEST* process, HTTPRESPONSE* response, HTTPCONNECTION* client);
};

// The further event windows over which the service spreads the reading of
// its browsers' connections: kHttpEventWindows, fewer on a machine with fewer
// cores, none on one or two (the event window reads them all then). Their
// threads also serve the fresh cache hits they read (answered whole), so
// there are as many as workers.
inline constexpr int32_t kHttpEventWindows = 4;
int32_t HttpEventWindows();

// The module's start: the first initialiser makes the HTTP type and fills the
// server core's type holder; the last one lets it go.
class HTTPCLASS_INIT {
 public:
  HTTPCLASS_INIT();
  ~HTTPCLASS_INIT();
};
static HTTPCLASS_INIT httpclass_init;
