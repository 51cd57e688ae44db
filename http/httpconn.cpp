/*
 * Keeps the counted references and the progress counters of one connection. The setters count the
 * new object before releasing the old, so passing the one already held is harmless. Two paired
 * streaming ends count each other, a cycle that keeps both alive until one side is cleared,
 * normally through EndStreamPairing. The progress getters squeeze 64-bit counters into 32-bit
 * figures.
 */
#include "http/httpconn.h"

#include "comms/commlink.h"
#include "http/httpreq.h"
#include "os/ossock.h"
#include "http/httpresp.h"
#include "server/appinst.h"
#include "server/appstat.h"

HTTPCONNECTION::~HTTPCONNECTION() {
  ForgetMessages();
  SetStreamPeer(nullptr);
  if (uploadRequest) uploadRequest->Release();
  for (APPREQUEST* held : heldRequests) held->Release();
}

void HTTPCONNECTION::SetStreamPeer(HTTPCONNECTION* peer) {
  if (peer) peer->AddRef();
  HTTPCONNECTION* old;
  {
    std::lock_guard<std::mutex> lock(streamLock);
    old = streamPeer;
    streamPeer = peer;
  }
  // Released outside the lock: a last release destroys the peer, which then drops its own peer,
  // possibly this connection.
  if (old) old->Release();
}

HTTPCONNECTION* HTTPCONNECTION::HoldStreamPeer() {
  std::lock_guard<std::mutex> lock(streamLock);
  if (streamPeer) streamPeer->AddRef();
  return streamPeer;
}

void HTTPCONNECTION::EndStreamPairing() {
  HTTPCONNECTION* peer = HoldStreamPeer();
  SetStreamPeer(nullptr);
  if (!peer) return;
  HTTPCONNECTION* back = peer->HoldStreamPeer();
  // A peer already paired with another connection keeps that pairing. The two stream locks are
  // never held together, so both ends may do this at once.
  if (back == this) peer->SetStreamPeer(nullptr);
  if (back) back->Release();
  peer->Release();
}

void HTTPCONNECTION::ForgetMessages() {
  SetCurrentRequest(nullptr);
  SetCurrentResponse(nullptr);
}

void HTTPCONNECTION::SetCurrentRequest(HTTPREQUEST* request) {
  if (request) request->AddRef();
  HTTPREQUEST* old = m_request;
  m_request = request;
  // The inherited pointer follows only while it matches the old request; one set to something else
  // is left alone.
  if (currentRequest == old) {
    // The old one may be released now: it no longer names this connection.
    LetGoOfCurrentRequest();
    currentRequest = request;
  }
  if (old) old->Release();
}

void HTTPCONNECTION::SetCurrentResponse(HTTPRESPONSE* response) {
  if (response) response->AddRef();
  HTTPRESPONSE* old = m_response;
  m_response = response;
  if (old) old->Release();
}

int32_t HTTPCONNECTION::BytesRemaining() {
  const int64_t left = expectedLength - bodyCount;
  if (left <= 0) return 0;
  // With 5000000000 bytes expected and none received this answers 2147483647.
  return left > INT32_MAX ? INT32_MAX : int32_t(left);
}

namespace {
uint32_t Cut32(int64_t value) { return value <= 0 ? 0 : value > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(value); }
}  // namespace

uint32_t HTTPCONNECTION::ReceivedBytes() { return idleNode ? 0 : receivedBytes; }

uint32_t HTTPCONNECTION::EstimatedSize() {
  if (idleNode || relay) return 0;
  return Cut32(expectedSize ? expectedSize : expectedLength);
}

uint32_t HTTPCONNECTION::TotalSize() {
  if (idleNode || relay) return 0;
  return Cut32(totalSize ? totalSize : expectedLength);
}

void HTTPCONNECTION::ResetForReuse() {
  ++useCount;
  streamingReply = 0;
  streamedBytes = 0;
  streamPaused = 0;
  byteParts.reset();
  bytePartsRead = 0;
  receivedBytes = 0;
  sentBytes = 0;
  bodyCount = 0;
  expectedSize = 0;
  totalSize = 0;
  answeredFromCache = 0;
  reusable = 0;
  expectedLength = 0;
  lengthUnknown = 0;
  lengthReached = 0;
  readingBody = 0;
  messageEnded = 0;
  chunkedBody = 0;
  framerState = 0;
  firstBytesChecked = 0;
  headReceived = 0;
  headless = 0;
  nulFix = 0;
  // Leftover bytes would otherwise be taken for the start of the next reply.
  pendingInput.clear();
  pendingBody.clear();
  STATUSROW held{this};
  if (auto* row = dynamic_cast<APPCONNSTATUS*>(held.get())) row->Attach(this);
}

int LinkEndedBadly(DATACONNECTION* connection, int noLink) {
  COMMLINK* link = connection ? connection->HoldLink() : nullptr;
  if (!link) return noLink;
  // Read before the release, since the link may not outlive it.
  const int bad = link->EndedBadly();
  link->Release();
  return bad;
}
