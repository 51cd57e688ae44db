// Result processing of the HTTP service: every answer to a browser's request
// passes here, whether it came from a server, the cache, the pseudo-host, a
// status page or the FTP client, and so does the failure of a server
// connection or the departure of the browser. It decides whether the request is
// retried, waits, or is answered; applies the content checks and link
// retrieval, the cache store and the split start, the persistence of both
// connections and the following of redirects for local requests; and queues
// the answer on the browser's connection.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comms/commlink.h"
#include "comms/tcpiface.h"
#include "gateways/ftpclient.h"
#include "gateways/telframe.h"
#include "http/htmlftp.h"
#include "http/htmlpars.h"
#include "http/httpsite.h"
#include "http/httpappl.h"
#include "http/httpcach.h"
#include "http/httpcfg.h"
#include "http/httpcmds.h"
#include "http/httpconn.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"
#include "http/httpresp.h"
#include "http/httpsplt.h"
#include "platform/diskcach.h"
#include "platform/memcache.h"
#include "platform/strutil.h"
#include "platform/timevalu.h"
#include "platform/trace.h"
#include "server/appuser.h"
#include "server/localreq.h"
#include "server/locsched.h"
#include "server/svrsys.h"

namespace {

constexpr uint32_t kControlTrace = 1;

// The error of a server link that ended before the announced body length.
constexpr int32_t kTruncated = 9985;

HTTPDEFINITION* DefinitionOf(HTTPAPPINSTANCE* instance) {
  return instance ? dynamic_cast<HTTPDEFINITION*>(instance->definition) : nullptr;
}


int IsOpen(DATACONNECTION* connection) {
  if (!connection || connection->closeRequested) return 0;
  COMMLINK* link = connection->HoldLink();
  if (!link) return 0;
  const int open = link->IsConnected() && !link->closing;
  link->Release();
  return open;
}

// A name is one of the failure pages a retry may cure.
int IsRetryName(const char* name, int onlyDropped) {
  if (std::strcmp(name, "467") == 0) return 1;
  if (onlyDropped) return 0;
  return std::strcmp(name, "466") == 0 || std::strcmp(name, "470") == 0;
}

// The received bytes of the reply go into the object the request fills, so the
// cache keeps what the browser gets.
void MoveBodyIntoObject(HTTPRESPONSE* response, HTTPOBJECT* object) {
  DATAOBJECT* received = response->body;
  if (!object || received == object) return;
  if (received) {
    object->SetData(std::string_view(received->Data()), 1);
    if (received->complete) object->SetComplete(1, 0);
    else object->SetPartial(1);
    received->Release();
  }
  object->AddRef();
  response->body = object;
}

// Tells the requests waiting on an object how it goes (done: it ended; else
// bytes came), under the definition's section, which guards their browser
// connections, and the store's mutex, which guards the object's waiters.
void TellWaiters(HTTPDEFINITION* definition, HTTPOBJECT* object, int done, int failed) {
  definition->lock.Enter();
  {
    MSEMLOCK lock(definition->webCache.Mutex());
    NotifyObjectWaiters(object, done, nullptr, failed, TIMEVALUE(CurrentTime()));
  }
  definition->lock.Leave();
}

// A local run's FILTER excludes the document it fetched: by its address, as
// a link's is tested before it is fetched, and by its size, which stands for
// the level of a pattern with a range (so ".zip-1000000" excludes an archive
// of a million bytes or more). A size not told (chunks, or to the close) is
// judged by the address alone.
int RunFilterExcludes(APPREQUEST* process, HTTPREQUEST* request, HTTPRESPONSE* response) {
  LOCALREQUEST* local = LocalRequestOf(process);
  if (!local || !request || !response || process->inbound || response->generated) return 0;
  // A copy the cache answers with costs no transfer and stays kept for others.
  HTTPOBJECT* held = request->cacheUse ? request->cacheUse->object : nullptr;
  if ((held && held->ownerRequest != process) || (request->cacheUse && request->cacheUse->waiting)) return 0;
  int64_t size = response->ContentLength();
  if (size <= 0 && response->body && response->body->complete)
    size = int64_t(response->body->DataLength()) + int64_t(response->body->AltDataLength());
  if (size <= 0 && response->body && response->body->expectedTotal > 0) size = response->body->expectedTotal;
  const std::string url = request->FormatUrl(0, request->ftp, 1, 1, 1);
  const int32_t level = int32_t(std::clamp<int64_t>(size, 0, INT32_MAX));
  return local->MatchFilter(url.c_str(), 0, level, 1, 0);
}

}  // namespace

int MayStreamReply(HTTPREQUEST* request, HTTPRESPONSE* reply) {
  // (A reply without head streams too: its bytes go out as they came, and
  // the browser's connection ends with it.)
  if (!request || !reply || !reply->hasBody || reply->headOnly) return 0;
  // (A page whose links are fetched is read by the link parser as it passes;
  // the rating check reads only its head, held back until it is there.)
  // Whatever its status, and a range the browser asked for too; but not the
  // rest of a stored document fetched to complete it, which the browser gets
  // whole from the object.
  if (request->requestKind || request->continuing || request->firstPart || request->secondPartMark ||
      request->splitHeadMark || request->splitTailMark || (request->result && request->result != reply))
    return 0;
  // A browser's request; or a local request's, which has no browser: its
  // document fills its object as it comes, for the cache levels and for the
  // run's output file, which is written as it arrives (see OnObjectData).
  auto* process = dynamic_cast<APPREQUEST*>(request->process);
  if (process && !process->inbound && LocalRequestOf(process)) return 1;
  return process && process->inbound ? 1 : 0;
}

int IsKeepAliveFramed(HTTPRESPONSE* response) {
  if (!response || response->simple) return 0;
  if (!response->hasBody || response->noBody || response->headOnly) return 1;
  const int32_t status = response->StatusNumber();
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) return 1;
  if (response->HasHeader("Content-Length")) return 1;
  DATAOBJECT* body = response->body;
  if (body && body->complete) {
    // A whole body sent as it was received is framed by its length.
    response->SetHeader("Content-Length", std::to_string(body->DataLength()).c_str());
    return 1;
  }
  return 0;
}

void ApplyPersistence(const HTTPCFG& cfg, HTTPREQUEST* request, HTTPRESPONSE* response, int success,
                      DATACONNECTION* client, DATACONNECTION* server) {
  // A tunnel's answer: both sides stay as the pairing left them.
  if (auto* tunnel = dynamic_cast<TELCONNECTION*>(client); tunnel && tunnel->relay) return;
  const int http11Client = request && request->IsHttp11();
  // The server's own version and word on its connection, before the reply is
  // rewritten for the browser.
  const int http11Server = response->IsHttp11();
  const std::string said = response->HeaderValue("Connection");
  const int mayKeep = success && client && http11Client && cfg.persistentClientConnections;
  int framed = IsKeepAliveFramed(response);
  DATAOBJECT* body = response->body;
  if (mayKeep && !framed && (response->streaming || response->moreData) && response->hasBody &&
      !response->noBody && !response->headOnly && body && !body->complete) {
    // A body still arriving with no length is told to a kept HTTP/1.1
    // browser in chunks, each piece as it is sent.
    response->chunkFraming = 1;
    response->SetHeader("Transfer-Encoding", "chunked");
    framed = 1;
  }
  const int keepAlive = mayKeep && framed;
  if (keepAlive) {
    client->closeAfterReply = 0;
    if (request->version[0]) response->SetVersionText(request->version, 19);
  } else if (client) {
    client->closeAfterReply = 1;
  }
  // An older browser reads the reply in its own version (it knows the
  // connection ends after it).
  if (request && !http11Client && request->version[0] && !response->simple)
    response->SetVersionText(request->version, 19);
  const int hadHeader = response->FindHeader("Connection") != nullptr;
  if (hadHeader) {
    if (keepAlive) response->OmitHeader("Connection");
    else response->SetHeader("Connection", "close");
  } else if (http11Client && !keepAlive) {
    response->SetHeader("Connection", "close");
  }
  if (success && server && cfg.persistentServerConnections) {
    int keep;
    if (http11Server) keep = strcasecmp(said.c_str(), "close") != 0;
    else keep = cfg.http10Persistence && strcasecmp(said.c_str(), "Keep-Alive") == 0;
    // A body that ran to the close leaves nothing to reuse; nor does a server
    // that sent more than its reply.
    if (auto* http = dynamic_cast<HTTPCONNECTION*>(server); http && (http->serverClosed || http->surplusDropped))
      keep = 0;
    // Nor one that was answered before it had all of the body passed on.
    if (request && request->bodyStreams && !request->bodySent) keep = 0;
    if (keep) server->reusable = 1;
  }
}

int HTTPAPPINSTANCE::ProcessResult(APPREQUEST* process, HTTPRESPONSE* response) {
  HTTPDEFINITION* definition = DefinitionOf(this);
  static const HTTPCFG defaults{};
  const HTTPCFG& cfg = definition && definition->Settings() ? *definition->Settings() : defaults;
  auto* request = process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
  // The reply is, or becomes, the request's paired reply (its own reference,
  // given back by its finish); this routine holds one more while it works.
  // A reply still being received on the server's connection is not yet one.
  auto* server = dynamic_cast<HTTPCONNECTION*>(process ? process->outbound : nullptr);
  // The FTP client's answer becomes the reply.
  if (!response && request && request->ftp && request->peerLink && request->peerLink->result)
    response = ProcessFtpResult(process, request->peerLink->result);
  if (!response && request) {
    if (definition) definition->lock.Enter();
    response = dynamic_cast<HTTPRESPONSE*>(request->result);
    // (A reply handed on at its head, whose body still arrives, is.)
    if (response && server && server->CurrentResponse() == response && !response->moreData) response = nullptr;
    if (definition) definition->lock.Leave();
  }
  if (response && request && request->result != response) {
    if (request->result) request->result->Finish();
    request->result = response;
    response->request = request;
  }
  if (response) response->AddRef();
  auto dropResponse = [](HTTPRESPONSE*& reply) {
    if (!reply) return;
    reply->Finish();
    reply->Release();
    reply = nullptr;
  };
  if (!process) {
    dropResponse(response);
    return 0;
  }
  auto* client = dynamic_cast<HTTPCONNECTION*>(process->inbound);
  if (client) client->AddRef();
  if (server) server->AddRef();
  int retried = 0;
  int connectFailure = 0;
  // The FTP client's transfer broke before its answer went out: another
  // attempt, as after a server connection's failure.
  if (request && request->ftpRetryDue && !response) {
    request->ftpRetryDue = 0;
    retried = connectFailure = 1;
  }

  // A browser's departure and a server connection's failure are settled under
  // the service's lock. An answer without a server connection (a cache hit, a
  // page of the gateway's own) to a request still wanted has neither: workers
  // answering hits at once do not wait on each other or on the loop for it.
  // A departure marked after this look is one that came after the lock was
  // given back; the delivery below looks again.
  // A local run whose FILTER excludes the document ends here, as one whose
  // browser went away would: nothing of it is kept, the server side stops.
  if (response && !response->processed && !process->cancelled && !process->resultFailed &&
      RunFilterExcludes(process, request, response)) {
    WD_TRACE(TRC_CACHE, 1, "cpp", "Local Request Aborted", static_cast<void*>(process),
             static_cast<void*>(response->body));
    if (HTTPOBJECT* object = request->cacheUse ? request->cacheUse->object : nullptr; object && definition) {
      MSEMLOCK lock(definition->webCache.Mutex());
      if (object->waiting.IsEmpty()) object->usable = 0;
    }
    if (definition) definition->lock.Enter();
    process->cancelled = 1;
    if (definition) definition->lock.Leave();
  }
  const int settle = server || process->cancelled.Load();
  if (definition && settle) definition->lock.Enter();
  WD_TRACE(TRC_APP, kControlTrace, "cppppppooo", "Process Result", static_cast<void*>(process),
           static_cast<void*>(request), static_cast<void*>(server), static_cast<void*>(response),
           static_cast<void*>(response ? response->body : nullptr), static_cast<void*>(client),
           uint32_t(process->connectFailed), uint32_t(process->resultFailed), uint32_t(process->cancelled));

  // The browser went away: nothing is answered and the server side ends.
  // (A page the link parser read as it passed and which had come whole by
  // then still has its links fetched, below.)
  int linksOfPageLeft = 0;
  if (process->cancelled && !(request && request->woundDown)) {
    linksOfPageLeft = !process->resultFailed && response && !response->moreData && response->body &&
                      response->body->complete && (!response->ratingWanted || response->ratingDone);
    if (request) request->woundDown = 1;
    if (client) {
      if (client->ownerRequest == process) client->ownerRequest = nullptr;
      process->SetConnection(APPREQUEST::INBOUND, nullptr);
      if (request) request->connection = nullptr;
    }
    process->resultFailed = 1;
    if (server) {
      if (server->currentRequest == request) server->LetGoOfCurrentRequest();
      process->connectFailed = 0;
      if (!server->closeRequested && !server->failureCode && !LinkEndedBadly(server, 1)) server->Disconnect(1, 1);
    }
    // An FTP transfer for it ends now rather than at the end of the file.
    ReleaseFtpPartner(request);
    // The object it filled ends unfinished, and so does the service of those
    // waiting on it; one it only read stays as it is for its filler. One whose
    // every byte came before the browser went is kept.
    if (request && request->cacheUse && request->cacheUse->object && !request->cacheUse->waiting && definition &&
        KeepFillOfLeftRequest(&definition->webCache, request, request->cacheUse, TIMEVALUE(CurrentTime()))) {
    } else if (request && request->cacheUse && request->cacheUse->object && !request->cacheUse->waiting) {
      HTTPOBJECT* object = request->cacheUse->object;
      const int filled = object->ownerRequest == process;
      object->EndRequest(process, nullptr, 0);
      object->usable = 0;
      if (filled && definition) TellWaiters(definition, object, 1, 1);
    }
    if (process->waiting) process->StopWaiting(0);
    // Half of a split download: the other half goes on alone (a head's
    // tail is abandoned, a tail's head keeps the object).
    if (request && (request->splitHeadMark || request->splitTailMark))
      MergeSplit(this, process, nullptr, request->cacheUse ? request->cacheUse->object : nullptr, 1);
  }

  // A server connection that failed: the failure page, or another attempt.
  if (server && process->connectFailed && request && !request->failureHandled) {
    connectFailure = 1;
    int allowed = !request->noRetry;
    if (server->currentRequest == request) server->LetGoOfCurrentRequest();
    int32_t error = process->resultCode;
    if (!error) {
      if (COMMLINK* link = server->HoldLink()) {
        error = link->errorCode;
        link->Release();
      }
    }
    char name[8];
    CopyText(name, server->failureName, sizeof name);
    if (error == kTruncated) {
      CopyText(name, "466", sizeof name);
      if (response && !cfg.tryAllServers) allowed = 0;
    }
    if (server->closeRequested && server->lastEvent != CONN_CLOSED && server->lastEvent != CONN_OPEN_FAILED)
      allowed = 0;
    if (std::strcmp(request->method, "GET") != 0) allowed = 0;
    // A transfer that made progress (at least "Retry Receive Threshold"
    // bytes since its last attempt) starts its count of attempts again.
    if (response && cfg.retryReceiveThreshold > 0 &&
        ReceivedForRetry(request, response->body) - request->retryBase >= int64_t(cfg.retryReceiveThreshold))
      request->retryCount = 0;
    const int underMaximum = request->retryCount < cfg.maximumRetryCount;
    if (response) {
      // The transfer broke after the reply began.
      if (cfg.retryFailedRequests && allowed && name[0] && response->IsSuccess() && underMaximum &&
          IsRetryName(name, 0)) {
        retried = 1;
      } else {
        process->resultFailed = 1;
      }
    } else {
      const char* code = name[0] ? name : "467";
      HTTPRESPONSE* page = ErrorReply(this, code, request, nullptr);
      // Without its page the status line alone still tells the browser.
      if (!page) page = BuildStatusResponse(request, code, nullptr, 0, 0);
      if (page) {
        page->AddRef();  // this routine's, beside the pairing's
        request->result = page;
        page->request = request;
        response = page;
      }
      process->resultFailed = 0;
      if (cfg.retryFailedRequests && allowed && name[0] && underMaximum && IsRetryName(name, 1))
        retried = 1;
      // The line went down: another line is tried, unless the gateway works
      // offline or no line is up any more (the page answers then).
      if (error == kLinkLineDown && allowed && !request->firstPart && !request->secondPartMark &&
          !(ServerSystem && ServerSystem->lines.offline) && LinesUp.load() > 0)
        retried = 1;
    }
    if (!retried) request->failureHandled = 1;
  }
  // A reply whose body still arrives is answered now and stays with the
  // request; its end brings the request back for the store and the close.
  int streamingPass =
      response && response->moreData && !retried && !process->resultFailed && !process->cancelled;
  if (definition && settle) definition->lock.Leave();
  if (linksOfPageLeft && definition)
    QueueLinksOfFedPage(process, response->body, PARSESETUP{definition->Settings(), definition->Security(), nullptr});

  // A request answered from an object another request fills: its reply goes
  // to its browser now and takes the bytes as they arrive; the object's end
  // brings the request back for the last time.
  HTTPCACHEUSE* waited = request && request->cacheUse && request->cacheUse->waiting ? request->cacheUse : nullptr;
  if (response && waited && process->waiting && response->body == waited->object && !retried &&
      !process->resultFailed && !process->cancelled) {
    if (!response->processed) {
      response->processed = 1;
      process->Completed(definition);
      ApplyPersistence(cfg, request, response, response->IsSuccess(), client, nullptr);
    }
    HTTPRESPONSE* refusal =
        !response->sentMark && response->IsSuccess() && definition ? definition->RefuseBySavedLabels(process)
                                                                   : nullptr;
    if (!refusal) {
      if (client && IsOpen(client)) {
        if (definition) definition->lock.Enter();
        response->sentMark = 1;
        if (definition) definition->lock.Leave();
        client->QueueResult(response);
      }
      if (server) server->Release();
      if (client) client->Release();
      response->Release();
      return 1;
    }
    // Refused: it leaves the object, and the refusal (now its reply) answers.
    process->StopWaiting(0);
    response->Finish();
    response->Release();
    response = refusal;
    response->AddRef();
  }

  // A page on its way whose head has come: the rating check reads it, and
  // the page goes out once it passed.
  if (streamingPass && response->processed && response->sentMark && !retried && !process->cancelled) {
    const int due = response->ratingWanted && !response->ratingDone && response->labelsSeen;
    HTTPRESPONSE* checked = due ? InspectResponse(process, response, 1) : response;
    if (checked == response) {
      if (due && client && IsOpen(client)) client->QueueResult(response);
      if (server) server->Release();
      if (client) client->Release();
      response->Release();
      return 1;
    }
    // Refused: the transfer ends and the refusal answers.
    if (server) server->Disconnect(1, 1);
    response->Release();
    response = checked;
    if (response) response->AddRef();
    streamingPass = 0;
  }

  // The checks, the store and the split.
  int failed = process->resultFailed;
  if (response && !retried && !process->cancelled) {
    const int success = !failed && response->IsSuccess();
    if (!response->processed) {
      response->processed = 1;
      process->Completed(definition);
      ApplyPersistence(cfg, request, response, success, client, server);
    }
    if (request && process->resultCode == kTruncated && client) client->closeAfterReply = 1;
    int inspected = 0;
    if (streamingPass) {
      // The checks that need no body are made before the head goes out; a
      // page whose labels are still to come is held for them.
      const int holding = response->ratingWanted && !response->labelsSeen;
      HTTPRESPONSE* checked = success && !holding ? InspectResponse(process, response, 1) : response;
      if (checked == response) {
        StreamResponse(process, response, client);
        // A large document may have its later part fetched at the same time
        // over another line; only one the object keeps whole (its sent bytes
        // are not given back) can hold the second piece.
        if (success && request && !request->splitHeadMark && !request->splitTailMark &&
            !request->secondPartMark && response->moreData && !response->trimInterval && definition) {
          definition->lock.Enter();
          StartSplit(this, process, response);
          definition->lock.Leave();
        }
        if (server) server->Release();
        if (client) client->Release();
        response->Release();
        return 1;
      }
      // Refused: the transfer ends and the refusal answers.
      if (server) server->Disconnect(1, 1);
      ReleaseFtpPartner(request);
      response->Release();
      response = checked;
      if (response) response->AddRef();
      streamingPass = 0;
      inspected = 1;
    }
    // A reply already on its way to the browser is not checked again (one
    // held for the rating check whose head never came is checked whole); a
    // page read by the link parser as it passed has its links fetched now,
    // when it came whole.
    const int linksRead = response && !response->moreData && EndLinkFeed(response->body, success);
    if (response && success &&
        (!response->sentMark || (response->ratingWanted && !response->ratingDone) || linksRead) && !inspected) {
      HTTPRESPONSE* inspected = InspectResponse(process, response, 1);
      if (!inspected && !process->resultFailed) {
        // The document is parsed on a parser thread; the request comes back.
        if (server) server->Release();
        if (client) client->Release();
        response->Release();
        return 1;
      }
      if (inspected && inspected != response) {
        response->Release();  // finished by the inspection; the refusal is paired
        response = inspected;
        response->AddRef();
      }
    }
    if (response && request && request->splitHeadMark) {
      // A head whose reply ended before the split was settled: joined, left
      // waiting for the tail, or failed (and its tail abandoned).
      if (definition) definition->lock.Enter();
      MergeSplit(this, process, response, response->body, failed);
      if (definition) definition->lock.Leave();
      failed = process->resultFailed;
      if (process->waiting && !failed) {
        if (server) server->Release();
        if (client) client->Release();
        response->Release();
        return 1;
      }
    }
    if (!response) {
    } else if (waited) {
      // It only read what another request filled and stored: it lets go.
      if (waited->object && definition) {
        MSEMLOCK lock(definition->webCache.Mutex());
        waited->object->Release();
        waited->object = nullptr;
      }
      waited->waiting = 0;
    } else if (request && (request->secondPartMark || request->splitTailMark)) {
      if (definition) definition->lock.Enter();
      const int merged = MergeSplit(this, process, response, response->body, failed);
      if (definition) definition->lock.Leave();
      (void)merged;
    } else if (request && request->cacheUse && definition && response->generated) {
      // A page the gateway made (a failure page) is never stored: the object
      // the request was to fill is let go.
      if (HTTPOBJECT* object = request->cacheUse->object) {
        object->EndRequest(process, nullptr, 0);
        object->usable = 0;
      }
    } else if (request && request->cacheUse && definition) {
      HTTPCACHEUSE& use = *request->cacheUse;
      if (!failed) EndChangedCopies(&definition->webCache, request, response);
      if (use.object && response->body && !failed) MoveBodyIntoObject(response, use.object);
      if (use.object && failed && response->body != use.object) use.object->usable = 0;
      response->AddRef();  // the one the store gives back when it answers another reply
      HTTPRESPONSE* kept = StoreResponse(&definition->webCache, request, &use, response, 1, failed,
                                         TIMEVALUE(CurrentTime()));
      if (kept == response) {
        response->Release();
      } else if (kept) {
        dropResponse(response);
        response = kept;  // the reference the store gave
        // The browser gets the kept copy (the server said it is still good):
        // its connection is kept or closed by that answer, as by any other.
        ApplyPersistence(cfg, request, response, !failed && response->IsSuccess(), client, nullptr);
        if (request->result != kept) {
          if (request->result) request->result->Finish();
          request->result = kept;
          kept->request = request;
          kept->AddRef();  // the pairing's
        }
      }
      if (response && !failed && response->IsSuccess() && request->PrivateHeader()) {
        if (response->PrivateHeader()) {
          // Its own private header goes on to the gateway that asked.
          response->SetHeader(kPrivateHeader, response->HeaderValue(kPrivateHeader).c_str());
        } else if (response->body) {
          response->SetPrivateHeader(("Split=" + std::to_string(response->body->altStart)).c_str());
        }
      }
    }
    // A local request follows redirects itself.
    const int32_t status = response ? response->StatusNumber() : 0;
    if ((status == 301 || status == 302 || status == 305) && LocalRequestOf(process) && definition) {
      std::string text = RedirectRequestText(request, response->HeaderValue("Location", 480));
      if (!text.empty()) {
        if (text.size() > 511) text.resize(511);
        const int32_t level = RequestLinkLevel(process, PARSESETUP{definition->Settings(), definition->Security(), nullptr});
        ParseRequestLine(definition->type, text.c_str(), level, LocalRequestOf(process), 0, nullptr, nullptr, 1, 1);
      }
    }
  }

  // The server connection: parked for the next exchange, or closed.
  if (server) {
    // The keep mark is used up here: left on the connection, the monitor would
    // hold it parked at its link's close rather than let it go. The monitor
    // reads the mark under the same lock; a close it handled first parked the
    // connection with its chain's reference, which is given back here.
    if (definition) definition->lock.Enter();
    if (server->currentRequest == request) server->LetGoOfCurrentRequest();
    const int keep = server->reusable;
    server->reusable = 0;
    const int closedWhileKept = server->parked;
    server->parked = 0;
    if (definition) definition->lock.Leave();
    if (closedWhileKept) {
      server->Release();
    } else if (IsOpen(server) && !server->relay) {
      if (keep && !process->connectFailed && !process->resultFailed && !retried && definition) {
        process->SetConnection(APPREQUEST::OUTBOUND, nullptr);
        definition->SaveOutbound(server);
      } else {
        // Let go first, so the close is not taken for a failure of this request.
        process->SetConnection(APPREQUEST::OUTBOUND, nullptr);
        server->Disconnect(1, 0);
      }
    }
  }

  if (retried) {
    // Another attempt: the request starts again, after "Retry Delay" when the
    // server could not be reached.
    ++request->retryCount;
    // What the next attempt receives is counted from what is held now.
    request->retryBase = ReceivedForRetry(request, response ? response->body : nullptr);
    dropResponse(response);
    request->Reset(0);
    if (STATUSROW row{client}) row->SetRequest(request);
    process->Retry(connectFailure);
    int delayed = 0;
    if (connectFailure && cfg.retryDelay > 0) {
      ++process->holdCount;
      delayed = process->DelayRestart(cfg.retryDelay, 0);
      if (!delayed) --process->holdCount;
    }
    if (!delayed) process->Restart(0, nullptr);
    if (server) server->Release();
    if (client) client->Release();
    return 1;
  }

  // A run's output file takes the document now that it ended (one handed on
  // as it arrived has been written as it came), whole and a success only.
  if (auto* run = dynamic_cast<LOCALAPPREQUEST*>(process); run && process->saveOutput) {
    DATAOBJECT* body = response ? response->body : nullptr;
    run->EndOutput(body, body && !process->resultFailed && !process->cancelled && response->IsSuccess() &&
                             body->complete);
  }

  // Lent lines: what a lender or a borrower answered (or that it did not) is
  // read for the line the request was made for.
  if (request && request->requestKind && definition)
    definition->LentLineResult(request, process->resultFailed ? nullptr : response);

  // Delivery on the browser's connection.
  int delivered = 0;
  if (response && client && !process->cancelled && IsOpen(client)) {
    // A body cut short goes as far as it came when the browser can tell it is
    // short (by the length it was told); otherwise an orderly close would pass
    // it off as whole, so the connection is dropped.
    const int cutUnframed =
        process->resultCode == kTruncated && (response->simple || !response->HasHeader("Content-Length"));
    if (process->resultFailed && (process->resultCode != kTruncated || cutUnframed)) {
      client->Disconnect(1, 1);
    } else {
      if (client->ownerRequest == process) client->ownerRequest = nullptr;
      if (!client->relay && !client->persistent) client->closeAfterReply = 1;
      if (request && request->result == response) {
        request->result = nullptr;
        response->request = nullptr;
      }
      response->sentMark = 1;
      if (QueueFinished(response, client, 1)) delivered = 1;
      else response->Finish();
    }
  } else if (client && !response && IsOpen(client)) {
    client->Disconnect(1, 1);
  }
  if (response && !delivered) response->Finish();
  if (response) response->Release();
  // A local request's message is its own (kept for the next run, finished
  // with it); any other request ends here. With a server connection, under
  // the service's lock: that connection's events look at the request it
  // serves and its message under the lock, and find them whole or let go.
  const int guarded = server && definition;
  if (guarded) definition->lock.Enter();
  if (request && !LocalRequestOf(process)) request->Finish();
  process->Free(0);
  if (guarded) definition->lock.Leave();
  if (server) server->Release();
  if (client) client->Release();
  return delivered;
}

HTTPRESPONSE* HTTPAPPINSTANCE::InspectResponse(APPREQUEST* process, HTTPRESPONSE* response, int final) {
  HTTPDEFINITION* definition = DefinitionOf(this);
  if (!response || !response->body || !definition || !process) return response;
  HTTPRESPONSE* refusal = nullptr;
  if (!response->IsHtml()) {
    refusal = definition->RefuseBySavedLabels(process);
  } else if (!final || response->body->partial) {
    // A page still on its way, or of which only a part is held (a range, the
    // first part of a document): rated from the labels of what is there (its
    // head) rather than passed unrated; its links wait for the whole.
    if (!response->ratingDone) {
      HTMLDOCPARSED* document = definition->ParseResponseDocument(process, kParseMeta);
      if (document && !document->InProgress()) refusal = definition->RefuseResponse(process);
    }
  } else {
    HTMLDOCPARSED* document = definition->ParseResponseDocument(process, 0);
    if (document && document->InProgress()) return nullptr;  // on a parser thread
    if (!response->ratingDone) refusal = definition->RefuseResponse(process);
    // (A page still on its way has its links fetched once it is whole.)
    const PARSESETUP setup{definition->Settings(), definition->Security(), nullptr};
    if (!refusal && document && !document->Feeding() && RequestLinkLevel(process, setup) >= 0)
      HTMLDOCPARSED::QueueLinkRequests(document, process);
  }
  if (!refusal) {
    response->ratingDone = 1;
    return response;
  }
  // The refusal answers in place of the response.
  if (!final) {
    if (DATACONNECTION* server = process->outbound) server->Disconnect(1, 1);
  }
  if (!response->body->complete) response->body->storable = 0;
  // The refusal is the request's reply now (its reference is the pairing's);
  // the replaced response is finished.
  response->Finish();
  return refusal;
}

void HTTPAPPINSTANCE::StreamResponse(APPREQUEST* process, HTTPRESPONSE* response, HTTPCONNECTION* client) {
  HTTPDEFINITION* definition = DefinitionOf(this);
  auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
  // The object is kept whole only when the cache will have it; otherwise the
  // bytes every reader has sent are given back as the transfer goes on.
  int kept = 0;
  HTTPCACHEUSE* use = request ? request->cacheUse : nullptr;
  if (use && use->object && response->body == use->object && definition && response->IsCacheable() &&
      use->mayStore) {
    MSEMLOCK lock(definition->webCache.Mutex());
    kept = use->object->usable &&
           AcceptForSize(definition->webCache.memory, definition->webCache.disk, use->object,
                         use->object->expectedTotal) >= 0;
  }
  if (!kept) {
    response->trimInterval = kStreamTrimInterval;
    if (use && use->object && response->body == use->object) {
      use->object->usable = 0;
      // Those waiting on it fetch it for themselves: what is sent of it is given back.
      if (definition) {
        MSEMLOCK lock(definition->webCache.Mutex());
        ReleaseObjectWaiters(use->object);
      }
    }
  } else {
    // Kept whole for the cache: with a disk cache, what every reader has sent
    // goes to the swap files while the rest arrives.
    if (definition->webCache.disk) response->trimToSwap = kStreamTrimInterval;
    // Its head is known: those waiting on it are answered from it as it fills.
    HTTPOBJECT* object = use->object;
    {
      MSEMLOCK lock(definition->webCache.Mutex());
      if (object->headers.Count() == 0) KeepReplyHeaders(response, object, TIMEVALUE(CurrentTime()));
      object->status = response->StatusNumber();
      object->prepared = 1;
    }
    TellWaiters(definition, object, 0, 0);
  }
  if (!client || !IsOpen(client)) return;  // a browser that went away brings the request back
  // The head goes now; the object's data callback queues the reply again as
  // bytes arrive, and its end for the last time.
  if (definition) definition->lock.Enter();
  response->sentMark = 1;
  if (definition) definition->lock.Leave();
  client->QueueResult(response);
}

namespace {

// A local request's document fills its object for the cache levels: the
// object is offered to them again at its size as it grows. One that no level
// keeps is of no use to a run without an output file and is not held (it
// ends the run), except where no level could ever keep it (no cache), which
// holds it up to the bound of a reply held whole. A run with an output file
// has written what came into it: the object gives back what it no longer
// needs, and the document goes on to its end however large. 1 when the run
// ends here.
int LocalObjectOutgrown(HTTPDEFINITION* definition, APPREQUEST* process, HTTPRESPONSE* response,
                        DATAOBJECT* object) {
  if (!object || object->complete) return 0;
  const int64_t held = int64_t(object->DataLength()) + int64_t(object->AltDataLength());
  const int64_t size = std::max<int64_t>(object->expectedTotal, held);
  auto* cached = dynamic_cast<HTTPOBJECT*>(object);
  const HTTPCFG* cfg = definition ? definition->Settings() : nullptr;
  int kept = 0;
  if (cached && cfg && cfg->cacheEnabled) {
    MSEMLOCK lock(definition->webCache.Mutex());
    if (cached->usable && AcceptForSize(definition->webCache.memory, definition->webCache.disk, cached, size) < 0)
      cached->usable = 0;
    kept = cached->usable;
  }
  if (kept) {
    // Kept: with a disk cache, what came so far goes to the swap files while
    // the rest arrives, as it does once a browser has been sent it.
    if (response && response->trimToSwap > 0) response->TrimSentBuffers(nullptr);
    return 0;
  }
  if (process->saveOutput) {
    if (response) {
      if (response->trimInterval <= 0 && cached && definition) {
        // Those waiting on it fetch it for themselves: what is written goes.
        MSEMLOCK lock(definition->webCache.Mutex());
        ReleaseObjectWaiters(cached);
      }
      response->trimInterval = kStreamTrimInterval;
      response->TrimSentBuffers(nullptr);
    }
    return 0;
  }
  if (!cached || !cfg || !cfg->cacheEnabled) return size > int64_t(kMaxHeldReply);
  return 1;
}

// A browser's document kept for the cache whose length was not told (chunks,
// or to the close) was accepted at the size it then had: it is offered to the
// levels again as it grows. Once none keeps it, it is held no longer: what
// every reader has sent is given back from then on (neither kept in memory
// nor written to the swap files for a store that will not come).
void OfferGrowingObject(HTTPDEFINITION* definition, APPREQUEST* process, DATAOBJECT* object) {
  auto* cached = dynamic_cast<HTTPOBJECT*>(object);
  if (!cached || cached->complete || cached->expectedTotal > 0 || cached->ownerRequest != process) return;
  definition->lock.Enter();
  auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
  auto* response = request ? dynamic_cast<HTTPRESPONSE*>(request->result) : nullptr;
  // Decided kept when it went out (sent) and given back by nobody yet.
  if (response && (response->body != object || !response->sentMark || response->trimInterval > 0 ||
                   process->cancelled))
    response = nullptr;
  if (response) response->AddRef();
  definition->lock.Leave();
  if (!response) return;
  int refused = 0;
  {
    MSEMLOCK lock(definition->webCache.Mutex());
    const int64_t held = int64_t(cached->DataLength()) + int64_t(cached->AltDataLength());
    if (cached->usable && AcceptForSize(definition->webCache.memory, definition->webCache.disk, cached, held) < 0) {
      refused = 1;
      // Those waiting on it fetch it for themselves: what is sent of it goes.
      ReleaseObjectWaiters(cached);
    }
  }
  if (refused) {
    WD_TRACE(TRC_CACHE, 1, "cppi", "Object Outgrew The Cache", static_cast<void*>(process), static_cast<void*>(cached),
             int32_t(cached->DataLength()));
    response->trimInterval = kStreamTrimInterval;
  }
  response->Release();
}

}  // namespace

void OnObjectData(APPREQUEST* process, int32_t added, DATAOBJECT* object) {
  (void)added;
  auto* instance = process ? dynamic_cast<HTTPAPPINSTANCE*>(process->instance) : nullptr;
  HTTPDEFINITION* definition = DefinitionOf(instance);
  if (LocalRequestOf(process) && definition) {
    definition->lock.Enter();
    auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
    auto* response = request ? dynamic_cast<HTTPRESPONSE*>(request->result) : nullptr;
    if (response) response->AddRef();
    const int live = !process->cancelled && response && response->body == object;
    definition->lock.Leave();
    // The run's output file takes what came before the object gives any of it back.
    auto* run = dynamic_cast<LOCALAPPREQUEST*>(process);
    const int unwritable = live && run && process->saveOutput && !run->OutputArrived(object);
    const int outgrown = live && (unwritable || LocalObjectOutgrown(definition, process, response, object));
    if (response) response->Release();
    if (outgrown) {
      WD_TRACE(TRC_CACHE, 1, "cpp", "Local Request Aborted", static_cast<void*>(process),
               static_cast<void*>(object));
      // The worker ends it as it ends a request whose browser went away.
      definition->lock.Enter();
      process->cancelled = 1;
      process->Restart(0, nullptr);
      definition->lock.Leave();
      return;
    }
  } else if (definition) {
    OfferGrowingObject(definition, process, object);
  }
  // The requests answered from the object take the new bytes.
  if (auto* cached = dynamic_cast<HTTPOBJECT*>(object);
      cached && definition && cached->prepared && cached->ownerRequest == process)
    TellWaiters(definition, cached, 0, 0);
  HTTPRESPONSE* response = nullptr;
  HTTPCONNECTION* client = nullptr;
  if (definition) definition->lock.Enter();
  auto* request = dynamic_cast<HTTPREQUEST*>(process->message);
  response = request ? dynamic_cast<HTTPRESPONSE*>(request->result) : nullptr;
  // The head of a split download: at the split point it is joined with the
  // tail's piece, waits for the tail, or goes on alone. An ftp:// head joined
  // here let its FTP transfer go: its reply is whole, and the request comes
  // back to end it.
  int joined = 0;
  if (request && request->splitHeadMark && object && object->altData && !process->cancelled &&
      MergeSplit(instance, process, response, object, 0) && request->ftp && response) {
    response->moreData = 0;
    response->streaming = 0;
    joined = 1;
  }
  client = dynamic_cast<HTTPCONNECTION*>(process->inbound);
  if (!response || !response->sentMark || !client || process->cancelled) {
    response = nullptr;
    client = nullptr;
  }
  if (response) response->AddRef();
  if (client) client->AddRef();
  if (definition) definition->lock.Leave();
  if (response && client) client->QueueResult(response);
  if (response) response->Release();
  if (client) client->Release();
  if (joined) process->Restart(0, nullptr);
}

const void* FtpBrowserBehind(APPREQUEST* process, DATAOBJECT* object) {
  if (!process) return nullptr;
  auto* instance = dynamic_cast<HTTPAPPINSTANCE*>(process->instance);
  HTTPDEFINITION* definition = DefinitionOf(instance);
  HTTPCONNECTION* client = nullptr;
  if (definition) definition->lock.Enter();
  if (!process->cancelled) client = dynamic_cast<HTTPCONNECTION*>(process->inbound);
  if (client) client->AddRef();
  if (definition) definition->lock.Leave();
  if (!client) return nullptr;
  const void* behind = nullptr;
  if (COMMLINK* link = client->HoldLink()) {
    // The bytes of the object not yet handed to the browser count only while
    // its link is still sending: queued buffers, or the one the socket has
    // taken in part (the browser is not reading; the reply waits behind it).
    // Once that is out the reply hands the browser those bytes, and their
    // send ends in the drain that reads on.
    const int32_t waiting = link->SendCount();
    const int sending = waiting > 0 || link->HasSendWork(nullptr);
    const int64_t ahead = object ? int64_t(object->DataLength()) - int64_t(client->bodyBytesSent) : 0;
    if (waiting >= kStreamWindowBuffers || (sending && ahead > kStreamAheadBytes)) behind = link;
    link->Release();
  }
  client->Release();
  return behind;
}

// ---- the FTP client's answer ---------------------------------------------------------

namespace {

// The value after a keyword of the FTP client's header reply: the blanks,
// colons and equals signs after it skipped, up to the end of the line or the
// comma that ends a pair; "" when the keyword is not there.
std::string FtpReplyValue(const std::string& text, const char* keyword) {
  size_t at = text.find(keyword);
  if (at == std::string::npos) return std::string();
  at += std::strlen(keyword);
  while (at < text.size() && (text[at] == ' ' || text[at] == ':' || text[at] == '=')) ++at;
  const size_t end = text.find_first_of(",\r\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int64_t FtpReplyNumber(const std::string& text, const char* keyword, int64_t absent) {
  const std::string value = FtpReplyValue(text, keyword);
  if (value.empty()) return absent;
  char* end = nullptr;
  const long long number = std::strtoll(value.c_str(), &end, 10);
  return end == value.c_str() ? absent : int64_t(number);
}

// The server's answer to restarting, told in the client's header reply: it
// restarts at a position asked for, or (a start of -1 told) it does not. Its
// site learns it from the file's head already, not only at its end: a split
// started meanwhile (of this file or another of the server's) asks only a
// server that restarts.
void LearnFtpRestart(HTTPSITE* site, const std::string& text, int listing) {
  if (!site || listing) return;
  const int64_t start = FtpReplyNumber(text, "Content-Start", -1);
  if (start >= 0) site->restart = 1;
  if (start < 0 && !FtpReplyValue(text, "Content-Start").empty()) site->restart = 0;
}

}  // namespace

int HTTPAPPINSTANCE::BrokenFtpTransferRetried(APPREQUEST* process, HTTPREQUEST* request, const std::string& text,
                                              int32_t code, DATAOBJECT* object) {
  HTTPDEFINITION* definition = DefinitionOf(this);
  const HTTPCFG* cfg = definition ? definition->Settings() : nullptr;
  // A dropped server connection (525), on a request nothing of whose answer
  // has gone out yet, whole (no half of a split), still wanted.
  if (!cfg || text.compare(0, 3, "525") != 0 || std::strcmp(request->method, "GET") != 0 || request->noRetry ||
      process->cancelled || request->result || request->firstPart || request->secondPartMark ||
      request->splitHeadMark || request->splitTailMark)
    return 0;
  int retry;
  if (code == kLinkLineDown) {
    // The line went down: another line, unless the gateway works offline or
    // no line is up any more.
    request->line = nullptr;
    request->lineNumber = 0;
    retry = !(ServerSystem && ServerSystem->lines.offline) && LinesUp.load() > 0;
  } else {
    // A transfer that made progress (at least "Retry Receive Threshold" bytes
    // since its last attempt) starts its count of attempts again.
    if (cfg->retryReceiveThreshold > 0 &&
        ReceivedForRetry(request, object) - request->retryBase >= int64_t(cfg->retryReceiveThreshold))
      request->retryCount = 0;
    retry = cfg->retryFailedRequests && request->retryCount < cfg->maximumRetryCount;
  }
  if (!retry) return 0;
  WD_TRACE(TRC_APP, 1, "cppi", "FTP Transfer Retried", static_cast<void*>(process), static_cast<void*>(request),
           int32_t(code));
  // The next attempt fetches the file from its start into an object of its
  // own: what this one held is not the document.
  if (request->cacheUse && request->cacheUse->object) request->cacheUse->object->usable = 0;
  request->ftpRetryDue = 1;
  return 1;
}

int FtpBannerDue(HTTPAPPINSTANCE* instance, HTTPREQUEST* request) {
  auto* owner = dynamic_cast<HTTPDEFINITION*>(instance ? instance->definition : nullptr);
  auto* client = request ? dynamic_cast<HTTPCONNECTION*>(request->connection) : nullptr;
  APPUSER* user = client ? client->user : nullptr;
  return owner && user && owner->dialingBannerShown.Marked(user->name);
}

HTTPRESPONSE* HTTPAPPINSTANCE::ProcessFtpResult(APPREQUEST* process, DATARESULT* result) {
  auto* request = process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
  auto* ftp = request ? dynamic_cast<FTPFILEREQUEST*>(request->peerLink) : nullptr;
  if (!request || !ftp || !result) return nullptr;
  const std::string text = ftp->ReplyText();
  const int numeric = text.size() >= 3 && std::isdigit(uint8_t(text[0])) && std::isdigit(uint8_t(text[1])) &&
                      std::isdigit(uint8_t(text[2]));
  const int success = numeric && text[0] == '2' && !process->resultFailed;
  const int put = request->ClassTag() == MakeTag("HPUT");
  // The object the partner filled, with the partner's reference: the cache
  // may let it go once this request is done, long before the partner ends.
  DATAOBJECT* object = ftp->body;
  ftp->body = nullptr;
  const int secondPiece = ftp->secondPiece;
  const int refusedTarget = ftp->resultCode == kRefusedTargetError;
  const int32_t ftpCode = ftp->resultCode;
  HTTPSITE* site = request->cacheUse ? request->cacheUse->site : nullptr;
  if (success && site && !site->address[0] && ftp->serverAddress[0])
    CopyText(site->address, ftp->serverAddress, sizeof site->address);
  if (!request->lineNumber && ftp->lineNumber) request->lineNumber = ftp->lineNumber;
  // The partner has said all it will: it is let go.
  request->peerLink = nullptr;
  ftp->peerBackLink = nullptr;
  ftp->Release();

  // The answer went out at the file's head: it ends here, whole only when
  // every byte (and no more than announced) came and the server said so.
  auto* streamed = dynamic_cast<HTTPRESPONSE*>(request->result);
  if (streamed && streamed->streaming && object && streamed->body == object) {
    object->Release();  // the reply holds its own
    const int64_t announced = streamed->ContentLength();
    // (What was sent of an object not kept is given back: only a kept one
    // still counts every byte.)
    const int whole = success && object->complete &&
                      (announced <= 0 || streamed->trimInterval || int64_t(object->DataLength()) == announced);
    HTTPDEFINITION* owner = DefinitionOf(this);
    if (owner) owner->lock.Enter();
    streamed->moreData = 0;
    streamed->streaming = 0;
    if (owner) owner->lock.Leave();
    if (whole) {
      object->expectedTotal = int32_t(object->DataLength());
    } else {
      // Cut short after its head went out: the browser's connection ends and
      // the object is not kept.
      object->SetComplete(0, 0);
      object->storable = 0;
      process->resultFailed = 1;
      process->resultCode = kTruncated;
      if (request->cacheUse && request->cacheUse->object) request->cacheUse->object->usable = 0;
    }
    return streamed;
  }

  if (!success) {
    if (!put && BrokenFtpTransferRetried(process, request, text, ftpCode, object)) {
      if (object) object->Release();
      return nullptr;
    }
    if (object) object->Release();
    if (!put && request->cacheUse && request->cacheUse->object) request->cacheUse->object->usable = 0;
    // While the user's dialing banner is due, the banner answers: the
    // browser comes back once the line may be up.
    if (!put && FtpBannerDue(this, request)) {
      if (HTTPRESPONSE* banner = HttpBannerReply(this, process, request, "480")) return banner;
    }
    // A server at the gateway itself, refused for this PC once reached.
    if (refusedTarget) {
      HTTPRESPONSE* refused = ErrorReply(this, "403", request, nullptr);
      return refused ? refused : BuildStatusResponse(request, "403", nullptr, 0, 0);
    }
    // The server's own words tell the browser why.
    std::string why = numeric ? " " + HtmlEscape(text.substr(0, text.find_first_of("\r\n"))) : std::string();
    HTTPRESPONSE* page = ErrorReply(this, "458", request, why.c_str());
    return page ? page : BuildStatusResponse(request, "458", nullptr, 0, 0);
  }
  if (put) {
    if (object) object->Release();
    return BuildStatusResponse(request, text.find("Last-Modified") != std::string::npos ? "200" : "201", nullptr,
                               0, 0);
  }
  std::string type = FtpReplyValue(text, "Content-Type");
  const int listing = type.find("text/directory") != std::string::npos;
  const int64_t start = listing ? -1 : FtpReplyNumber(text, "Content-Start", -1);
  LearnFtpRestart(site, text, listing);
  if (secondPiece && object) {
    // A split's tail filled the object's second piece from its split point:
    // its answer is that range, which the merge joins to the head's part.
    HTTPRESPONSE* piece = BuildStatusResponse(request, start > 0 ? "206" : "200", object, 0, 1);
    if (!piece) {
      object->Release();
      return nullptr;
    }
    const int64_t filled = object->AltDataLength();
    piece->SetHeader("Content-Length", std::to_string(filled).c_str());
    piece->rangeStart = int32_t(start);
    piece->rangeLength = int32_t(filled);
    piece->hasBody = 1;
    piece->length = int32_t(filled);
    piece->lengthRecorded = 1;
    return piece;
  }
  const int64_t modified = FtpReplyNumber(text, "Last-Modified", 0);
  if (object && modified > 0) object->modified = TIMEVALUE(uint32_t(modified));
  if (listing) {
    // A directory becomes its listing page; a listing in no known style is
    // sent as the text it is.
    auto* page = dynamic_cast<HTTPOBJECT*>(object);
    type = page && HTMLFTPDOC::Create(page, request) ? "text/html" : "text/plain";
    // The page goes out (and is kept) without the terminator it was built with.
    if (page && type == "text/html") TrimGeneratedPage(page);
  }
  if (type.empty()) type = "application/octet-stream";
  const int64_t held = object ? int64_t(object->DataLength()) : 0;
  const int ranged = start > 0;
  if (object) {
    if (request->rangeRequest) {
      // Only the part the browser asked for came: it is not the URL's document.
      object->storable = 0;
    } else {
      // What the cache answers from now on: the whole document (or page).
      object->expectedTotal = uint32_t(held);
    }
  }
  HTTPRESPONSE* response = BuildStatusResponse(request, ranged ? "206" : "200", object, 0, 1);
  if (!response) {
    if (object) object->Release();
    return nullptr;
  }
  // The server's document (or its listing), kept as a server's reply would be.
  response->generated = 0;
  response->SetHeader("Content-Type", type.c_str());
  // The object holds the whole file (a range: its first part too); the
  // browser gets what it asked for.
  // A resumed document holds its first part too; a browser's range only the range.
  const int64_t sent = ranged && !request->rangeRequest ? held - start : held;
  response->SetHeader("Content-Length", std::to_string(sent > 0 ? sent : 0).c_str());
  if (ranged) {
    const int64_t total = request->rangeRequest ? FtpReplyNumber(text, "Content-Length", -1) : held;
    const std::string range = "bytes " + std::to_string(start) + "-" + std::to_string(start + sent - 1) + "/" +
                              (total > 0 ? std::to_string(total) : std::string("*"));
    response->SetHeader("Content-Range", range.c_str());
    if (!request->rangeRequest) {
      // The object holds the document from its first byte: the range is sent from it.
      response->rangeStart = int32_t(start);
      response->rangeLength = int32_t(sent);
    }
  }
  response->hasBody = 1;
  response->length = int32_t(sent > 0 ? sent : 0);
  response->lengthRecorded = 1;
  return response;
}

HTTPRESPONSE* HTTPAPPINSTANCE::FtpHeadReply(APPREQUEST* process, const std::string& text) {
  auto* request = process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
  auto* ftp = request ? dynamic_cast<FTPFILEREQUEST*>(request->peerLink) : nullptr;
  if (!ftp || request->result || request->ClassTag() == MakeTag("HPUT")) return nullptr;
  // A listing is made into its page at the end; a part of a file (a range, a
  // resumed document) is told by what came.
  const std::string type = FtpReplyValue(text, "Content-Type");
  LearnFtpRestart(request->cacheUse ? request->cacheUse->site : nullptr, text,
                  type.find("text/directory") != std::string::npos);
  if (type.empty() || type.find("text/directory") != std::string::npos ||
      FtpReplyNumber(text, "Content-Start", -1) > 0)
    return nullptr;
  const int64_t length = FtpReplyNumber(text, "Content-Length", -1);
  // The object the partner fills (it keeps its reference until the end), new.
  DATAOBJECT* object = ftp->body;
  HTTPCACHEUSE* use = request->cacheUse;
  if (!object || (use && (use->revalidationReply || (use->object && use->object != object))) ||
      object->partial || object->AltDataLength() > 0 || !object->bufferChain || object->complete ||
      int64_t(length) > INT32_MAX)
    return nullptr;
  // Made and paired under the definition's section: the object's data
  // callback looks for the request's reply from the FTP client's thread.
  HTTPDEFINITION* owner = DefinitionOf(this);
  if (owner) owner->lock.Enter();
  object->AddRef();
  HTTPRESPONSE* response = BuildStatusResponse(request, "200", object, 0, 1);
  if (!response) object->Release();
  if (response) {
    response->SetHeader("Content-Type", type.c_str());
    if (length > 0) {
      response->SetHeader("Content-Length", std::to_string(length).c_str());
      response->length = int32_t(length);
      response->lengthRecorded = 1;
    }
    response->hasBody = 1;
    // The server's document, kept as a server's reply would be.
    response->generated = 0;
    if (MayStreamReply(request, response)) {
      response->streaming = 1;
      response->moreData = 1;
    } else {
      response->Finish();  // unpaired and let go
      response = nullptr;
    }
  }
  if (owner) owner->lock.Leave();
  if (!response) return nullptr;
  const int64_t modified = FtpReplyNumber(text, "Last-Modified", 0);
  if (modified > 0) object->modified = TIMEVALUE(uint32_t(modified));
  // Without a length the object grows to its end.
  object->expectedTotal = int32_t(length > 0 ? length : 0);
  return response;
}

int HTTPAPPINSTANCE::TakeFtpHead(APPREQUEST* process) {
  auto* request = process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
  auto* ftp = request && request->ftp ? dynamic_cast<FTPFILEREQUEST*>(request->peerLink) : nullptr;
  if (!ftp || !FtpClientHooks || !FtpClientHooks->FtpAnswerState) return 0;
  std::string head;
  const int32_t state = FtpClientHooks->FtpAnswerState(ftp, &head);
  if (state == FTPANSWER_DONE) return 0;
  // Still at work: the head of a file lets its answer go out as it arrives
  // (once); the end brings the request back.
  if (state == FTPANSWER_HEAD && !request->result) {
    if (HTTPRESPONSE* response = FtpHeadReply(process, head)) ProcessResult(process, response);
  }
  return 1;
}
