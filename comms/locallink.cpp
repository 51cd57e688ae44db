/*
 * Pairs two links of the same process by name and passes buffers between them by relinking, not
 * copying. Open either leaves a link waiting in LocalLinks or ties it to a waiting one, setting
 * peer on both sides; Flush then feeds the peer's receive chain and posts its wake event, and
 * Close unties both. Pairing and transfer run under the one chain mutex, so the chain must exist
 * before a link is constructed.
 */
#include "comms/locallink.h"

#include <cstring>

#include "platform/abend.h"

CHAIN<LOCALLINK>* LocalLinks = nullptr;

namespace {
int g_localModules = 0;

void PostWake(COMMLINK* link) {
  if (link && link->wakeEvent) link->wakeEvent->Post();
}
}  // namespace

LOCALLINK::LOCALLINK(int32_t kind, const char* linkName) : COMMLINK(kind, nullptr) {
  queued = 1;
  size_t n = 0;
  if (linkName)
    while (n < sizeof name - 1 && linkName[n]) ++n;
  if (n) std::memcpy(name, linkName, n);
  name[n] = 0;
  if (!LocalLinks) Abend("STG101", this);
  chainMutex = &LocalLinks->Mutex();
}

LOCALLINK::~LOCALLINK() {
  // Without this, a peer would keep a pointer to the destroyed link.
  if (!discarded) Close(1);
}

LOCALLINK* FindLocalLink(const char* linkName) {
  if (!LocalLinks || !linkName) return nullptr;
  CITERATOR<LOCALLINK> it;
  for (LOCALLINK* link = it.First(LocalLinks); link; link = it.Next()) {
    if (std::strcmp(link->name, linkName) == 0) {
      it.End();
      return link;
    }
  }
  return nullptr;
}

LOCALLINK* LOCALLINK::Peer() {
  MSEMLOCK lock(*chainMutex);
  return peer;
}

int LOCALLINK::Open(const char* partner, BUFFERGROUP* bufferPool, int32_t limit) {
  MSEMLOCK lock(*chainMutex);
  if (peer) return kLinkAlreadyOpen;
  int result = COMMLINK::Open(partner, bufferPool, limit);
  if (result) return result;
  // An empty partner means listening, so a link with an empty name can't be reached by name.
  if (partner && partner[0]) {
    LOCALLINK* listener = FindLocalLink(partner);
    if (!listener || listener == this || listener->peer) return kLinkAlreadyOpen;
    peer = listener;
    listener->peer = this;
    connection = 1;
    listener->connection = 1;
    listener->pending = 0;
    PostWake(listener);
  } else {
    pending = 1;
  }
  if (!registration) registration = LocalLinks->Append(this);
  return errorCode;
}

int LOCALLINK::Close(int discard) {
  {
    MSEMLOCK lock(*chainMutex);
    if (peer) {
      LOCALLINK* other = peer;
      other->peer = nullptr;
      other->connection = 0;
      PostWake(other);
      peer = nullptr;
      connection = 0;
    }
    if (registration && LocalLinks && !LocalLinks->IsClearing()) {
      LocalLinks->Remove(registration);
      registration = nullptr;
    }
  }
  // The base close runs after the block above has released the chain mutex.
  return COMMLINK::Close(discard);
}

int LOCALLINK::IsConnected(STORABLE*) {
  {
    MSEMLOCK lock(*chainMutex);
    connection = peer ? 1 : 0;
  }
  return COMMLINK::IsConnected(nullptr);
}

int LOCALLINK::SendPending(int force) {
  // With force, the override first refreshes connection from peer; otherwise only the base test
  // runs.
  if (!(force ? IsConnected(nullptr) : COMMLINK::IsConnected(nullptr))) return 0;
  MSEMLOCK lock(*chainMutex);
  if (!peer) return 0;
  // A limit of 0 means unbounded; with a limit of 4, three waiting buffers give 1 and four give 0.
  return peer->sendQueueLimit == 0 || peer->receiveChain.Count() < peer->sendQueueLimit ? 1 : 0;
}

int LOCALLINK::Flush() {
  MSEMLOCK lock(*chainMutex);
  if (!peer) return 0;
  int32_t moved = 0;
  // The starting count bounds the loop.
  for (int32_t guard = sendChain.Count(); guard > 0 && !sendChain.IsEmpty(); --guard) {
    IOBUFFER* buffer = sendChain.RemoveFirst();
    int64_t n = int64_t(buffer->Remaining());
    bytes += n;
    peer->bytes += n;
    peer->receiveChain.Append(buffer);
    ++peer->buffersReceived;
    ++buffersSent;
    ++moved;
  }
  queuedSends -= moved;
  if (queuedSends < 0) queuedSends = 0;
  PostWake(peer);
  return 1;
}

DLOCLINK_INIT::DLOCLINK_INIT() {
  // Only the first instance creates the chain, and the last one destroyed tears it down.
  if (g_localModules++ != 0) return;
  LocalLinks = new CHAIN<LOCALLINK>(1);
  LocalLinks->AddRef();
}

DLOCLINK_INIT::~DLOCLINK_INIT() {
  if (--g_localModules != 0) return;
  CHAIN<LOCALLINK>* links = LocalLinks;
  {
    // Links still open forget their place in the chain before it goes.
    CITERATOR<LOCALLINK> it;
    // With registration null, a later Close skips the removal.
    for (LOCALLINK* link = it.First(links); link; link = it.Next()) link->registration = nullptr;
  }
  links->Clear(0);
  LocalLinks = nullptr;
  links->Release();
}
