// Split downloads: the start of a tail request for a document still arriving,
// the joining of head and tail in the one object, and the one move of the
// split point once the tail's connection is up.
#include "http/httpsplt.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "comms/dialer.h"
#include "comms/tcpiface.h"
#include "comms/tcpsockl.h"
#include "gateways/ftpclient.h"
#include "http/httpappl.h"
#include "http/httpcach.h"
#include "http/httpcfg.h"
#include "http/httpflow.h"
#include "http/httpconn.h"
#include "http/httpdefi.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/timevalu.h"
#include "platform/trace.h"
#include "server/appinst.h"
#include "server/localreq.h"

// ---- decisions

SPLITKIND SplitKind(const SPLITOFFER& offer, int32_t* rangesConfirmed) {
  if (rangesConfirmed) *rangesConfirmed = 0;
  if (!offer.enabled || !offer.schemeEnabled || offer.rangeRequest) return SPLIT_NONE;
  if (offer.status != 200 || offer.privateHeader || !offer.isGet || offer.hasQuery) return SPLIT_NONE;
  if (!offer.hasObject || offer.objectHasAltData) return SPLIT_NONE;
  if (!offer.hasSite) return SPLIT_ORDINARY;
  if (offer.siteState == 0) return SPLIT_NONE;
  if (offer.ftp || !offer.hasAcceptRanges) return SPLIT_ORDINARY;
  if (offer.acceptRanges.size() == 5 && strncasecmp(offer.acceptRanges.c_str(), "bytes", 5) == 0) {
    if (rangesConfirmed) *rangesConfirmed = 1;
    return SPLIT_ORDINARY;
  }
  if (offer.tryAllServers && !offer.hasQuery && offer.siteTrials < 2) return SPLIT_TRIAL;
  return SPLIT_NONE;
}

int64_t SplitThreshold(int64_t rateBps, int64_t bpsMultiple, int64_t minimumSize) {
  const int64_t byRate = std::max<int64_t>(rateBps, 0) * std::max<int64_t>(bpsMultiple, 0);
  return std::max(byRate, std::max<int64_t>(minimumSize, 0));
}

int SplitSizeAllowed(int64_t total, int64_t threshold, int64_t maximumSize) {
  if (threshold <= 0 || total <= 0 || total < threshold) return 0;
  return maximumSize == 0 || total <= maximumSize;
}

int IsBadServer(const std::vector<std::string>& badServers, std::string_view server) {
  if (server.empty()) return 0;
  for (const std::string& word : badServers)
    if (word == server) return 1;
  return 0;
}

namespace {

// The rates of two lines in thousands of bits per second, both 1 when either
// has none.
void RatePair(int64_t rate1Bps, int64_t rate2Bps, int64_t* r1, int64_t* r2) {
  *r1 = std::max<int64_t>(rate1Bps, 0) / 1000;
  *r2 = std::max<int64_t>(rate2Bps, 0) / 1000;
  if (*r1 == 0 || *r2 == 0) *r1 = *r2 = 1;
}

// a × b / c without overflow for sizes of the object store and any rate.
int64_t Proportion(int64_t a, int64_t b, int64_t c) {
  return int64_t((__int128(a) * b) / c);
}

}  // namespace

int64_t SplitPoint(int64_t total, int64_t rate1Bps, int64_t rate2Bps, int64_t adjustment) {
  if (total <= 0) return -1;
  int64_t r1, r2;
  RatePair(rate1Bps, rate2Bps, &r1, &r2);
  const int64_t split = Proportion(total, r1, r1 + r2) + adjustment;
  return split > 0 && split < total ? split : -1;
}

int64_t AdjustedSplitPoint(int64_t total, int64_t received, int64_t current, int64_t rate1Bps,
                           int64_t rate2Bps) {
  if (total <= 0 || received < 0 || received >= current) return -1;
  int64_t r1, r2;
  RatePair(rate1Bps, rate2Bps, &r1, &r2);
  const int64_t moved = Proportion(total - received, r1, r1 + r2) + received + 1024;
  if (moved <= current || moved + 1024 >= total) return -1;
  return moved;
}

int64_t LineRate(LINKINTERFACE* line) {
  auto* faced = dynamic_cast<WINSOCKINTERFACE*>(line);
  return faced ? int64_t(faced->connectSpeed) : 0;
}

int LearnFromTailAnswer(int32_t status, int32_t trial, int32_t* rangesState, int32_t* trials) {
  if (!rangesState || !trials) return 0;
  if (status == 505 || status == 416 || status == 501) {
    const int changed = *rangesState != 0;
    *rangesState = 0;
    return changed;
  }
  if (status != 200) return 0;
  if (trial) {
    ++*trials;
    return 1;
  }
  if (*rangesState == -1) {
    *rangesState = 0;
    return 1;
  }
  if (*rangesState == 1) {
    *rangesState = -1;
    return 1;
  }
  return 0;
}

int ContinuesObject(HTTPRESPONSE* reply, int64_t asked, DATAOBJECT* object) {
  if (!reply || reply->StatusNumber() != 206 || reply->rangeStart < 0 || int64_t(reply->rangeStart) != asked)
    return 0;
  if (!object) return 1;
  // The same document: a Last-Modified the reply tells is the object's date
  // (one the object does not know cannot be shown to be the same).
  constexpr uint32_t kDateText = 42;
  if (reply->HasHeader("Last-Modified")) {
    const std::string told = reply->HeaderValue("Last-Modified", kDateText);
    const TIMEVALUE date(TIMEVALUE().Parse(told.c_str(), 0));
    if (!date.IsSet() || !object->modified.IsSet() || date != object->modified) return 0;
  }
  // An entity tag both have is the same tag.
  char kept[256] = {};
  auto* stored = dynamic_cast<TCPOBJECT*>(object);
  if (stored && stored->GetHeader(TEXTSPAN(kept, int32_t(sizeof kept)), "ETag") && kept[0] &&
      reply->HasHeader("ETag") && reply->HeaderValue("ETag", sizeof kept - 1) != kept)
    return 0;
  return 1;
}

// ---- the operations

void ReleaseFtpPartner(HTTPREQUEST* request) {
  if (!request || !request->ftp || !request->peerLink) return;
  DATAREQUEST* partner = request->peerLink;
  request->peerLink = nullptr;
  if (FtpClientHooks && FtpClientHooks->FtpCancel)
    FtpClientHooks->FtpCancel(static_cast<FTPFILEREQUEST*>(partner), 1);
  partner->Release();
}

namespace {

HTTPREQUEST* RequestOf(APPREQUEST* process) {
  return process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
}

APPREQUEST* ProcessOf(HTTPREQUEST* request) {
  return request ? dynamic_cast<APPREQUEST*>(request->process) : nullptr;
}

HTTPCONNECTION* OutboundOf(APPREQUEST* process) {
  return process ? dynamic_cast<HTTPCONNECTION*>(process->outbound) : nullptr;
}

const HTTPCFG& SettingsOf(HTTPAPPINSTANCE* instance, HTTPREQUEST* request) {
  static const HTTPCFG defaults;
  if (request && request->settings) return *request->settings;
  auto* definition = instance ? dynamic_cast<HTTPDEFINITION*>(instance->Definition()) : nullptr;
  const HTTPCFG* settings = definition ? definition->Settings() : nullptr;
  return settings ? *settings : defaults;
}

// A reply is still receiving while its body streams in (the monitor clears
// the mark at its end) or while its connection reads its body.
int StillReceiving(HTTPRESPONSE* response) {
  if (!response) return 0;
  if (response->moreData) return 1;
  auto* connection = dynamic_cast<HTTPCONNECTION*>(response->connection);
  return connection && connection->readingBody && !connection->messageEnded;
}

// The head's connection delivers what it holds once its body count reaches
// the size (0: the whole reply).
void SetExpectedSize(HTTPCONNECTION* connection, int64_t size) {
  if (!connection) return;
  connection->expectedSize = size;
  if (STATUSROW row{connection}) row->Refresh(0);
}

FTPFILEREQUEST* FtpPartnerOf(HTTPREQUEST* request) {
  return request && request->ftp ? dynamic_cast<FTPFILEREQUEST*>(request->peerLink) : nullptr;
}

// The line a request's transfer goes over: an ftp:// request's is its FTP
// partner's.
LINKINTERFACE* LineOf(HTTPREQUEST* request, APPREQUEST* process) {
  if (FTPFILEREQUEST* partner = FtpPartnerOf(request)) return partner->line;
  if (request && request->line) return request->line;
  HTTPCONNECTION* outbound = OutboundOf(process);
  return outbound && outbound->link ? outbound->link->line : nullptr;
}

void UnlinkHalves(HTTPREQUEST* head, HTTPREQUEST* tail) {
  if (head) {
    head->splitHeadMark = 0;
    head->splitTail = nullptr;
  }
  if (tail) {
    tail->splitTailMark = 0;
    tail->splitHead = nullptr;
  }
}

// Winds a request's process down: its worker finishes it as failed.
void AbortProcess(APPREQUEST* process) {
  if (!process) return;
  process->AddRef();
  ++process->holdCount;  // the restart gives this hold back
  if (HTTPREQUEST* request = RequestOf(process)) request->noRetry = 1;
  process->resultFailed = 1;
  process->cancelled = 1;
  process->Restart(1, nullptr);
  process->Release();
}

// A tail that never got a process of its own ends with its result.
void AbandonTail(HTTPREQUEST* tail) {
  if (!tail) return;
  if (APPREQUEST* process = ProcessOf(tail)) {
    AbortProcess(process);
    return;
  }
  if (DATARESULT* result = tail->result) result->Finish();
  tail->Finish();
}

// Under the store's mutex, which guards the object's waiters (the caller
// holds the definition's section).
void Notify(HTTPAPPINSTANCE* instance, DATAOBJECT* object, int done, HTTPRESPONSE* response, int failed) {
  auto* cached = dynamic_cast<HTTPOBJECT*>(object);
  if (!cached) return;
  auto* definition = instance ? dynamic_cast<HTTPDEFINITION*>(instance->definition) : nullptr;
  if (definition) {
    MSEMLOCK lock(definition->webCache.Mutex());
    NotifyObjectWaiters(cached, done, response, failed, TIMEVALUE(CurrentTime()));
  } else {
    NotifyObjectWaiters(cached, done, response, failed, TIMEVALUE(CurrentTime()));
  }
}

// The FTP client's transfer for an ftp:// head: marked while a tail fills the
// rest (the end of its data connection then does not complete the object),
// unmarked when the head goes on alone.
void TellFtpPartner(HTTPREQUEST* head, int started) {
  FTPFILEREQUEST* partner = FtpPartnerOf(head);
  if (!partner || !FtpClientHooks) return;
  if (started && FtpClientHooks->FtpSplitStarted) FtpClientHooks->FtpSplitStarted(partner);
  if (!started && FtpClientHooks->FtpSplitStopped) FtpClientHooks->FtpSplitStopped(partner);
}

// The head goes on alone: the second piece is dropped and the connection
// delivers the whole reply again.
void HeadGoesOnAlone(HTTPREQUEST* head, APPREQUEST* headProcess, DATAOBJECT* object,
                     HTTPRESPONSE* response) {
  if (object) object->DropAltData();
  if (head) {
    head->splitHeadMark = 0;
    head->splitTail = nullptr;
    TellFtpPartner(head, 0);
  }
  if (response) response->ratingDeferred = 0;
  SetExpectedSize(OutboundOf(headProcess), 0);
}

int MergeHead(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* head,
              HTTPRESPONSE* response, DATAOBJECT* object);
int MergeFailure(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* request,
                 HTTPRESPONSE* response, DATAOBJECT* object, int failed);
int MergeTail(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* tail,
              HTTPRESPONSE* response, DATAOBJECT* object);

}  // namespace

int StartSplit(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPRESPONSE* response) {
  HTTPREQUEST* head = RequestOf(process);
  if (!head || !response || head->splitHeadMark || head->splitTailMark) return 0;
  const HTTPCFG& cfg = SettingsOf(instance, head);
  DATAOBJECT* object = response->body;
  HTTPSITE* site = head->site;

  SPLITOFFER offer;
  offer.enabled = cfg.splitEnabled;
  offer.ftp = head->ftp;
  offer.schemeEnabled = head->ftp ? cfg.splitFtpRequests : cfg.splitHttpRequests;
  offer.rangeRequest = head->rangeRequest;
  offer.status = response->StatusNumber();
  offer.privateHeader = response->PrivateHeader() != nullptr;
  offer.isGet = std::strcmp(head->method, "GET") == 0;
  offer.hasQuery = head->hasQuery || !head->GetRequestQuery().empty();
  offer.hasObject = object != nullptr;
  offer.objectHasAltData = object && object->altData;
  offer.hasSite = site != nullptr;
  offer.siteState = site ? (head->ftp ? site->restart : site->ranges) : -1;
  offer.siteTrials = site ? site->trials : 0;
  offer.hasAcceptRanges = response->HasHeader("Accept-Ranges");
  offer.acceptRanges = response->HeaderValue("Accept-Ranges", 127);
  offer.tryAllServers = cfg.tryAllServers;
  int32_t confirmed = 0;
  const SPLITKIND kind = SplitKind(offer, &confirmed);
  if (kind == SPLIT_NONE) return 0;
  if (confirmed && site) site->ranges = 1;

  LINKINTERFACE* first = LineOf(head, process);
  if (!first) return 0;
  const int64_t total = response->ContentLength();
  if (!SplitSizeAllowed(total, SplitThreshold(LineRate(first), cfg.bpsMultiple, cfg.splitMinimumSize),
                        cfg.splitMaximumSize))
    return 0;

  LINKINTERFACE* second = nullptr;
  if (!cfg.restrictToLine && instance) {
    COMMLINK* clientLink = process->inbound ? process->inbound->HoldLink() : nullptr;
    second = SelectLine(instance->control, dynamic_cast<TCPSOCKLINK*>(clientLink), first,
                        head->PrivateHeader() == nullptr, 0);
    if (clientLink) clientLink->Release();
  }
  if (!second) {
    if (!cfg.splitOnSingleLine) return 0;
    second = first;
  }
  if (IsBadServer(cfg.badServers, response->HeaderValue("Server", 255))) return 0;
  const int64_t split = SplitPoint(total, LineRate(first), LineRate(second), cfg.positionAdjustment);
  if (split < 0) return 0;

  auto* tail = new HTTPREQUEST(*head);
  tail->AddRef();
  std::strcpy(tail->method, "GET");
  object->AddRef();
  tail->site = site;
  tail->line = second;
  // Its bytes go into the head's object, never into one of its own.
  tail->makesObject = 0;
  tail->splitObject = object;
  tail->requestedStart = int32_t(split);
  tail->requestedLength = int32_t(total - split);
  tail->PrepareRangeFetch(object, int32_t(split), int32_t(total - 1));
  tail->trialMark = kind == SPLIT_TRIAL;
  tail->SetPersistence(!cfg.persistentServerConnections,
                       cfg.persistentServerConnections && cfg.http10Persistence);

  APPDEFINITION* definition = instance ? instance->definition : nullptr;
  const char* user = definition && process->inbound ? definition->UserName(process->inbound) : nullptr;
  LOCALREQUEST* local =
      definition ? CreateLocalRequest(definition->type, tail, -1, 0, user, nullptr, 0, 0) : nullptr;
  if (!local) {
    tail->ReleaseSplitObject();
    tail->Release();
    return 0;
  }
  // From here the local request owns the tail (its reference taken over).
  // It is fetched for the head's PC.
  local->standing = RequestStanding(head);

  // The object takes the tail's piece beside its data; one that cannot hold
  // a second piece is not split.
  if (!object->PrepareAltData(int32_t(split), int32_t(total))) {
    local->Release();
    return 0;
  }
  tail->splitHead = head;
  tail->splitTailMark = 1;
  tail->secondPartMark = 1;
  head->splitTail = tail;
  head->splitHeadMark = 1;
  HTTPCONNECTION* outbound = OutboundOf(process);
  SetExpectedSize(outbound, split);
  WD_TRACE(TRC_APP, 1, "pppppppii", "Split Request", static_cast<void*>(process),
           static_cast<void*>(head), static_cast<void*>(outbound), static_cast<void*>(response),
           static_cast<void*>(object), static_cast<void*>(tail), static_cast<void*>(local),
           int32_t(split), int32_t(total));

  // Queued, the request runs on its own and ends with its run.
  if (local->Queue(1, 0)) {
    if (STATUSROW row{outbound}) row->Refresh(0);
    TellFtpPartner(head, 1);
    return 1;
  }
  object->DropAltData();
  UnlinkHalves(head, tail);
  SetExpectedSize(outbound, 0);
  local->Cancel(0);
  local->Release();
  return 0;
}

int MergeSplit(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPRESPONSE* response,
               DATAOBJECT* object, int failed) {
  HTTPREQUEST* request = RequestOf(process);
  if (!request) return 0;
  // A tail fills the head's object, whatever body its own reply carries.
  if (request->splitTailMark && request->splitObject) object = request->splitObject;
  const int32_t status = response ? response->StatusNumber() : 0;
  if (!failed && object && request->splitHeadMark && status == 200)
    return MergeHead(instance, process, request, response, object);
  // A tail whose 206 starts elsewhere than asked is a failed tail: its bytes
  // are never placed where the server says.
  const int misplaced = !failed && request->splitTailMark && status == 206 && object &&
                        !ContinuesObject(response, object->altStart, object);
  if (failed || misplaced || !object || !request->splitTailMark || status != 206)
    return MergeFailure(instance, process, request, response, object, failed || misplaced);
  return MergeTail(instance, process, request, response, object);
}

namespace {

int MergeHead(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* head,
              HTTPRESPONSE* response, DATAOBJECT* object) {
  const int64_t split = object->altStart;
  HTTPCONNECTION* outbound = OutboundOf(process);
  if (int64_t(object->DataLength()) < split) {
    if (StillReceiving(response)) return 0;
    // The head ended before the split point.
    head->noRetry = 1;
    process->resultFailed = 1;
    return MergeSplit(instance, process, response, object, 1);
  }
  if (process->waiting) return 0;

  if (HTTPREQUEST* tail = head->splitTail) {
    APPREQUEST* tailProcess = ProcessOf(tail);
    if (tailProcess && object->AltDataLength() > 0) {
      // The tail has data: the head gives its connection up and waits for the
      // tail to complete the object.
      WD_TRACE(TRC_APP, 1, "pppp", "Split Request Waiting", static_cast<void*>(process),
               static_cast<void*>(head), static_cast<void*>(outbound), static_cast<void*>(tail));
      if (outbound) {
        outbound->AddRef();
        process->SetConnection(APPREQUEST::OUTBOUND, nullptr);
        outbound->closeRequested = 1;
        // What the server still sends is no longer read into the object.
        outbound->lengthReached = 1;
        outbound->readingBody = 0;
        outbound->EndStreamPairing();
        // The head no longer names the connection as the one it is current
        // on: the connection goes before the head does.
        if (head->currentOf == outbound) head->currentOf = nullptr;
        outbound->ForgetMessages();
        outbound->currentRequest = nullptr;
        outbound->Disconnect(1, 0);
        outbound->Release();
      } else {
        // An ftp:// head's transfer is its FTP partner's: it ends here.
        ReleaseFtpPartner(head);
      }
      if (response) {
        response->rangeLength = 0;
        response->ratingDeferred = 0;
        // The head's own transfer is over; the tail's end brings it back.
        response->moreData = 0;
      }
      object->TruncateData(uint32_t(split));
      object->partsJoined = 1;
      object->SetOwnerRequest(tailProcess);
      process->WaitForObject(object);
      Notify(instance, object, 0, nullptr, 0);
      return 0;
    }
    WD_TRACE(TRC_APP, 1, "ppp", "Split Request Stopped", static_cast<void*>(process),
             static_cast<void*>(head), static_cast<void*>(tail));
    HeadGoesOnAlone(head, process, object, response);
    tail->splitHead = nullptr;
    tail->splitTailMark = 0;
    AbandonTail(tail);
    return 0;
  }

  if (int64_t(object->AltDataLength()) + split >= int64_t(response ? response->ContentLength() : 0)) {
    // The tail finished first: the head's bytes up to the split point complete it.
    WD_TRACE(TRC_APP, 1, "ppi", "Split Request Complete", static_cast<void*>(process),
             static_cast<void*>(head), object->partsJoined);
    if (object->partsJoined) return 1;
    // The head's connection is not used again: the rest of its reply is
    // never read. (Its monitor ends the reply here and delivers it.)
    if (outbound) {
      outbound->reusable = 0;
      outbound->surplusDropped = 1;
    } else {
      ReleaseFtpPartner(head);
    }
    if (response) {
      response->rangeLength = 0;
      response->ratingDeferred = 0;
    }
    object->TruncateData(uint32_t(split));
    object->partsJoined = 1;
    object->SetComplete(1, 0);
    head->splitHeadMark = 0;
    if (head->site && !head->ftp) head->site->ranges = 1;
    return 1;
  }
  WD_TRACE(TRC_APP, 1, "pp", "Split Request Failed", static_cast<void*>(process),
           static_cast<void*>(head));
  HeadGoesOnAlone(head, process, object, response);
  return 0;
}

int MergeFailure(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* request,
                 HTTPRESPONSE* response, DATAOBJECT* object, int failed) {
  const int32_t status = response ? response->StatusNumber() : 0;
  if (HTTPREQUEST* head = request->splitHead) {
    UnlinkHalves(head, request);
    HTTPSITE* site = head->site;
    if (!failed && site && !head->ftp)
      LearnFromTailAnswer(status, request->trialMark, &site->ranges, &site->trials);
    APPREQUEST* headProcess = ProcessOf(head);
    if (headProcess && headProcess->waiting && object) {
      // The head already gave its connection up: what the tail could not
      // bring ends the object's filling.
      if (auto* cached = dynamic_cast<HTTPOBJECT*>(object)) cached->EndRequest(process, nullptr);
      object->SetOwnerRequest(headProcess);
      Notify(instance, object, 1, response, 1);
    } else {
      HeadGoesOnAlone(head, headProcess, object, response);
      WD_TRACE(TRC_APP, 1, "ppp", "Split Request Stopped", static_cast<void*>(process),
               static_cast<void*>(head), static_cast<void*>(request));
      if (!failed) AbortProcess(process);
    }
    request->ReleaseSplitObject();
  } else if (HTTPREQUEST* tail = request->splitTail) {
    UnlinkHalves(request, tail);
    TellFtpPartner(request, 0);
    if (object) object->DropAltData();
    AbandonTail(tail);
  }
  return 0;
}

int MergeTail(HTTPAPPINSTANCE* instance, APPREQUEST* process, HTTPREQUEST* tail,
              HTTPRESPONSE* response, DATAOBJECT* object) {
  HTTPREQUEST* head = tail->splitHead;
  APPREQUEST* headProcess = ProcessOf(head);
  if (StillReceiving(response) || !head || !headProcess) return 0;
  const int64_t expected = object->expectedTotal > 0
                               ? int64_t(object->expectedTotal)
                               : int64_t(object->DataLength()) + object->AltDataLength();
  if (int64_t(object->AltDataLength()) + object->altStart < expected) {
    // The tail fell short of the end.
    tail->noRetry = 1;
    process->resultFailed = 1;
    return MergeSplit(instance, process, response, object, 1);
  }
  WD_TRACE(TRC_APP, 1, "pppp", "Split Request Finished", static_cast<void*>(process),
           static_cast<void*>(tail), static_cast<void*>(head), static_cast<void*>(object));
  // Only the links go: a head still receiving keeps its mark, and joins the
  // piece once its own bytes reach the split point.
  head->splitTail = nullptr;
  tail->splitHead = nullptr;
  tail->splitTailMark = 0;
  if (head->site && !head->ftp) {
    head->site->ranges = 1;
    if (tail->trialMark) head->site->trials = 0;
  }
  if (headProcess->waiting) {
    head->splitHeadMark = 0;
    object->SetOwnerRequest(headProcess);
    object->SetComplete(1, 0);
    Notify(instance, object, 1, nullptr, 0);
  }
  tail->ReleaseSplitObject();
  return 0;
}

}  // namespace

int AdjustSplit(HTTPREQUEST* head, HTTPREQUEST* tail) {
  if (!head || !tail) return 0;
  auto* response = dynamic_cast<HTTPRESPONSE*>(head->result);
  APPREQUEST* process = ProcessOf(head);
  HTTPCONNECTION* connection = OutboundOf(process);
  DATAOBJECT* object = tail->splitObject ? tail->splitObject : (response ? response->body : nullptr);
  if (!response || !StillReceiving(response) || !connection || !object) return 0;
  LINKINTERFACE* headLine = LineOf(head, process);
  LINKINTERFACE* tailLine = tail->line;
  if (!headLine || !tailLine || object->AltDataLength() > 0) return 0;
  const int64_t total = response->ContentLength();
  const int64_t moved = AdjustedSplitPoint(total, connection->bodyCount, object->altStart,
                                           LineRate(headLine), LineRate(tailLine));
  if (moved < 0) return 0;
  object->PrepareAltData(int32_t(moved), int32_t(total));
  SetExpectedSize(connection, moved);
  const std::string range = "bytes=" + std::to_string(moved) + "-" + std::to_string(total - 1);
  tail->SetHeader("Range", range.c_str());
  tail->requestedStart = int32_t(moved);
  tail->requestedLength = int32_t(total - moved);
  return 1;
}
