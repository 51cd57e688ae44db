// Sending stored objects down a connection: the object's buffers go onto the
// link as clones that share their data, never as copies; possibly while the
// object is still being filled, possibly only a byte range of it, and with
// paged-out buffers brought back first. The send position lives in the message.
#include "comms/objsend.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "comms/commlink.h"
#include "platform/bufferpo.h"
#include "platform/diskacce.h"
#include "platform/table.h"

namespace {

constexpr int kDataPart = 0;
constexpr int kAltDataPart = 1;

// A page-in brings back every paged-out buffer of the part from where the
// reader stands, not the disk store's usual batch: an object that leaves the
// cache while it is sent gives its swap slots back, so buffers left out for a
// later batch could not come back for a reader part-way through.
constexpr int32_t kWholePart = -1;

// Buffers of a part (0 when it has none).
int32_t PartBuffers(DATAOBJECT* object, int part) {
  CHAINDESC* chain = object->DataChain(part);
  return chain && chain->buffers ? chain->buffers->buffers.Count() : 0;
}

bCHAIN* PartChain(DATAOBJECT* object, int part) {
  CHAINDESC* chain = object->DataChain(part);
  return chain && chain->buffers ? &chain->buffers->buffers : nullptr;
}

// Puts the clone on the link's send chain; the link takes the clone's
// reference whether or not it could queue it.
int QueueClone(COMMLINK* link, IOBUFFER* clone) { return link->QueueSend(clone, 0); }

// The size line that goes before a chunk of `length` bytes (the line end
// after it is written by the caller once the bytes are queued).
int WriteChunkLine(COMMLINK* link, size_t length) {
  char line[24];
  const int n = std::snprintf(line, sizeof line, "%zx\r\n", length);
  return link->Write(TEXTSPAN(line, n), 0);
}

int WriteChunkEnd(COMMLINK* link) {
  char end[] = "\r\n";
  return link->Write(TEXTSPAN(end, 2), 0);
}

// Clamps a byte range against a total: skip at most the total, remaining at
// most what is left after the skip (all of it when remaining is negative).
void ClampRange(DATAREQBASE* message, int32_t total) {
  if (message->skip == 0 && message->remaining < 0) return;
  message->skip = std::clamp(message->skip, 0, std::max(total, 0));
  int32_t left = std::max(total, 0) - message->skip;
  if (message->remaining < 0 || message->remaining > left) message->remaining = left;
}

// Is the node's buffer still without its data?
int IsPagedOut(bSPOINTER* node) {
  if (!node || node == EndNode()) return 0;
  IOBUFFER* buffer = node->As<IOBUFFER>();
  return buffer && !buffer->HasData() ? 1 : 0;
}

// The readers of each object: every message part-way through sending it, with
// the link its buffers go to (held while it reads). A trim gives back only what
// all of them have sent.
struct READER {
  DATAREQBASE* message;
  COMMLINK* link;
};
std::mutex g_readersLock;
std::unordered_multimap<DATAOBJECT*, READER> g_readers;

void StartReading(DATAREQBASE* message, DATAOBJECT* object, COMMLINK* link) {
  if (message->readingObject == object) return;
  StopReading(message);
  link->AddRef();
  std::lock_guard<std::mutex> lock(g_readersLock);
  g_readers.emplace(object, READER{message, link});
  message->readingObject = object;
}

// A complete object that no other message is reading gets its parts packed
// into full buffers before this reader's first buffer goes (once: a packed part
// is left alone). The store's lock keeps the disk store and new readers out
// meanwhile; readers already part-way through stand in the chain and are seen
// in the list.
void PackIfAlone(DATAOBJECT* object, DATAREQBASE* message) {
  if (!object->complete) return;
  MSEMHOLD store(object->store ? &object->store->Mutex() : nullptr);
  std::lock_guard<std::mutex> lock(g_readersLock);
  auto [from, to] = g_readers.equal_range(object);
  for (auto it = from; it != to; ++it)
    if (it->second.message != message) return;
  for (int part : {kDataPart, kAltDataPart}) object->PackData(part);
}

// Pages a sent buffer of a kept object out to its pool's swap file; a buffer
// its pool cannot page stays in memory. 0 when the swap file failed (full).
int PageOutSent(DATAOBJECT* object, int part, IOBUFFER* buffer) {
  FIELD* field = part == kAltDataPart ? object->altData : object->data;
  CHAINDESC* chain = object->DataChain(part);
  if (!field || !chain) return 1;
  if (field->PageOutBuffer(buffer)) {
    // A page-in walks from the chain's start again.
    chain->pageInPosition = nullptr;
    return 1;
  }
  auto* pool = dynamic_cast<DISKBUFFERPOOL*>(buffer->pool);
  return pool && pool->IsSwapOpen() && pool->PagingResult() != 0 ? 0 : 1;
}

// The next page-in of the part starts after `before` (from the first buffer
// when null): where this reader stands, so that the buffers brought back are
// the ones it sends next, whatever another reader brought back before.
void PageInFrom(DATAOBJECT* object, int part, bSPOINTER* before) {
  MSEMHOLD lock(object->store ? &object->store->Mutex() : nullptr);
  if (CHAINDESC* chain = object->DataChain(part)) chain->pageInPosition = before;
}

// Buffers this reader has sent so far: handed to its link and gone from there.
int32_t SentByReader(const DATAREQBASE* message, COMMLINK* link) {
  return link ? message->buffersSent - link->SendCount() : message->buffersSent;
}

}  // namespace

void StopReading(DATAREQBASE* message) {
  if (!message || !message->readingObject) return;
  COMMLINK* link = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_readersLock);
    auto [from, to] = g_readers.equal_range(message->readingObject);
    for (auto it = from; it != to; ++it) {
      if (it->second.message != message) continue;
      link = it->second.link;
      g_readers.erase(it);
      break;
    }
    message->readingObject = nullptr;
  }
  if (link) link->Release();
}

int REQUESTMONITOR::SendObjectData(DATAOBJECT* object, DATACONNECTION* connection,
                                   DATAREQBASE* message) {
  if (!message || message->bodySent) return 1;
  if (!object || !connection) return 0;
  int doneAtEnd = message->streaming ? 0 : 1;
  COMMLINK* link = connection->HoldLink();
  if (!link) return 0;
  struct HOLD {
    COMMLINK* link;
    ~HOLD() { link->Release(); }
  } hold{link};

  FIELD* data = object->data;
  if (data && data->IsBlockKind()) {
    VALUEDESC* block = data->Descriptor();
    int32_t length = int32_t(block->length);
    ClampRange(message, length);
    int32_t from = message->skip;
    int32_t count = message->remaining >= 0 ? message->remaining : length;
    const int chunk = message->chunkFraming && count > 0;
    int ok = !chunk || WriteChunkLine(link, size_t(count));
    ok = ok && link->Write(TEXTSPAN(block->block + from, count), 0);
    if (ok && chunk) ok = WriteChunkEnd(link);
    // What went onto the link, not the block's whole length.
    if (ok) connection->bodyBytesSent += count;
    if (ok) message->bodySent = doneAtEnd;
    return ok;
  }

  StartReading(message, object, link);
  int part = message->secondPart ? kAltDataPart : kDataPart;
  bSPOINTER* node = message->bodyIterator.Current();
  if (node == EndNode()) node = nullptr;
  int ok = 1;
  int rangeEnded = 0;
  bSPOINTER* waitingNode = nullptr;
  int waitingPart = part;
  if (!node && part == kDataPart) PackIfAlone(object, message);
  if (!node) {
    int32_t total = object->expectedTotal;
    if (total == 0) total = int32_t(object->DataLength() + object->AltDataLength());
    ClampRange(message, total);
    if (part == kDataPart) {
      message->buffersSent = 0;
      message->trimmedCount = 0;
      message->sentSinceTrim = 0;
    }
  }
  // Bounded by the buffers of both parts: every turn takes one buffer or stops.
  // The clones wait for each other on the link and go out in batches.
  int32_t turns = PartBuffers(object, kDataPart) + PartBuffers(object, kAltDataPart) + 2;
  link->HoldSends();
  for (; turns > 0 && ok; --turns) {
    if (message->remaining == 0) {
      rangeEnded = 1;
      break;
    }
    int pagedOut = 0;
    bSPOINTER* before = node;
    IOBUFFER* clone = object->CloneNextBuffer(part, node, &pagedOut);
    if (!clone && pagedOut == 2) {
      // No memory for a clone: the send fails where it stands. What this reader
      // has sent is counted afresh, so a trim meanwhile gives back nothing of it.
      ok = 0;
      message->buffersSent = 0;
      message->trimmedCount = 0;
      message->trimPosition = nullptr;
      break;
    }
    if (!clone) {
      if (pagedOut) {
        // The node after `node` waits for the disk.
        bCHAIN* chain = PartChain(object, part);
        waitingNode = !node ? (chain ? chain->First() : nullptr) : node->next;
        waitingPart = part;
        break;
      }
      // The end of what the part holds so far: on to ALT-DATA once DATA is done.
      if (message->streaming || part == kAltDataPart || !object->altData) break;
      part = kAltDataPart;
      message->secondPart = 1;
      node = nullptr;
      continue;
    }
    size_t length = clone->Remaining();
    // A split object still arriving: nothing past the start of ALT-DATA yet.
    if (connection->headBytes && object->altData && !object->partsJoined && message->streaming &&
        connection->bodyBytesSent + int64_t(length) > object->altStart) {
      message->waitingForData = 1;
      node = before;
      clone->Release();
      break;
    }
    if (message->skip > 0) {
      if (size_t(message->skip) >= length) {
        message->skip -= int32_t(length);
        clone->Release();
        continue;
      }
      clone->Skip(size_t(message->skip));
      message->skip = 0;
      length = clone->Remaining();
    }
    if (message->remaining >= 0 && length >= size_t(message->remaining)) {
      clone->SetRemaining(size_t(message->remaining));
      length = size_t(message->remaining);
      message->remaining = 0;
      rangeEnded = 1;
    } else if (message->remaining >= 0) {
      message->remaining -= int32_t(length);
    }
    connection->bodyBytesSent += int64_t(length);
    const int chunk = message->chunkFraming && length > 0;
    if (chunk && !WriteChunkLine(link, length)) {
      clone->Release();
      ok = 0;
      break;
    }
    ok = QueueClone(link, clone);
    if (ok && chunk) ok = WriteChunkEnd(link);
    if (ok) {
      ++message->buffersSent;
      ++message->sentSinceTrim;
    }
  }
  link->ReleaseSends();
  bCHAIN* chain = PartChain(object, part);
  if (node && chain) message->bodyIterator.StartAt(chain, node);
  else message->bodyIterator.End();

  if (!object->complete && ok) doneAtEnd = 0;
  int trimmed = 0;
  const int32_t trimEvery = message->trimInterval > 0 ? message->trimInterval : message->trimToSwap;
  if (trimEvery > 0 && message->sentSinceTrim >= trimEvery) {
    message->sentSinceTrim = 0;
    message->TrimSentBuffers(connection);
    trimmed = 1;
  }
  int awaiting = 0;
  if (waitingNode && ok) {
    doneAtEnd = 0;
    if (trimmed) connection->sendBusy = link->HasSendWork(nullptr);
    PageInFrom(object, waitingPart, node);
    int queued;
    if (message->isRequest)
      queued = QueueRequestForDisk(object, connection, static_cast<DATAREQUEST*>(message));
    else
      queued = QueueResultForDisk(object, connection, static_cast<DATARESULT*>(message));
    if (!queued && IsPagedOut(waitingNode)) {
      // Not brought back: the rest of the body can never follow what went.
      ok = 0;
    } else if (!queued) {
      // Brought back at once: the message is queued again and the send goes on
      // from here then.
      if (message->isRequest) queued = connection->QueueRequest(static_cast<DATAREQUEST*>(message));
      else queued = connection->QueueResult(static_cast<DATARESULT*>(message));
      if (!queued) ok = 0;
    }
    awaiting = ok;
  }
  if (ok) message->bodySent = rangeEnded ? 1 : doneAtEnd;
  // Every buffer is on the link: the clones still queued hold their buffers.
  if (message->bodySent) StopReading(message);
  // The message is not through its body while a part waits for the disk,
  // whatever the object holds: its sender counts it sent only once it is.
  if (awaiting) return kAwaitingPageIn;
  return ok;
}

namespace {

// A send stopped at a part of its body that is out in the swap files, waiting
// for the disk store's thread to bring it back. It holds the message, the
// connection the send goes on over, and one queueing of the message: counted
// queued while it waits, a finish asked for meanwhile stays pending, so the
// message is neither let go nor done before it is queued again (or the wait
// is given up). Told once, on the disk store's thread.
class SENDRESUME : public DISKWAITER {
  WD_CLASSINFO(SENDRESUME, "SENDRESUME", "DRSW")
 public:
  // Null for a message that is done: it is never sent on.
  static SENDRESUME* Make(DATAREQBASE* message, DATACONNECTION* connection) {
    if (!message->NoteQueued()) return nullptr;
    auto* made = new SENDRESUME(message, connection);
    made->AddRef();
    return made;
  }
  ~SENDRESUME() override {
    m_message->Release();
    m_connection->Release();
  }

  // The part is back (result 0): the message is queued on its connection
  // again and the send goes on there. It cannot come back, or the message
  // cannot be queued: the rest of the body can never follow what went, so
  // the connection is closed rather than left waiting. A connection that
  // left its monitor, or is closing, meanwhile is not touched.
  void ReadDone(DATAOBJECT* object, int result) override {
    (void)object;
    DATACONNECTION* connection = m_connection;
    const int attached =
        std::atomic_ref<bSPOINTER*>(connection->monitorNode).load(std::memory_order_acquire) != nullptr &&
        !connection->closeRequested;
    if (m_message->isRequest) static_cast<DATAREQUEST*>(m_message)->waitingForDisk = 0;
    int queued = 0;
    if (attached && result == 0)
      queued = m_message->isRequest ? connection->QueueRequest(static_cast<DATAREQUEST*>(m_message))
                                    : connection->QueueResult(static_cast<DATARESULT*>(m_message));
    if (attached && !queued) connection->Disconnect(1, 0);
    GiveBack();
  }

  // The queueing the wait held goes back (once): the message is finished
  // here when a finish became due meanwhile and it was not queued again (the
  // waiter's own reference goes with the waiter).
  void GiveBack() {
    if (m_givenBack) return;
    m_givenBack = 1;
    if (m_message->NoteDequeued()) m_message->Finish();
  }

 private:
  SENDRESUME(DATAREQBASE* message, DATACONNECTION* connection) : m_message(message), m_connection(connection) {
    m_message->AddRef();
    m_connection->AddRef();
  }
  DATAREQBASE* m_message;
  DATACONNECTION* m_connection;
  int32_t m_givenBack = 0;
};

}  // namespace

void REQUESTMONITOR::BindDisk(MONITORDISKBINDING* binding) {
  std::unique_lock<std::shared_mutex> lock(m_diskBindingLock);
  diskBinding = binding;
}

int REQUESTMONITOR::QueueForDisk(DATAOBJECT* object, DATACONNECTION* connection, DATAREQBASE* message) {
  const int part = message->secondPart ? kAltDataPart : kDataPart;
  std::shared_lock<std::shared_mutex> lock(m_diskBindingLock);
  DISKACCESS* disk = diskBinding ? diskBinding->disk : nullptr;
  if (!disk) {
    object->PageInData(part);
    return 0;
  }
  SENDRESUME* waiter = connection ? SENDRESUME::Make(message, connection) : nullptr;
  if (!waiter) {
    disk->PageIn(object, nullptr, part, kWholePart);
    return 0;
  }
  if (message->isRequest) static_cast<DATAREQUEST*>(message)->waitingForDisk = 1;
  // Not queued: brought back at once, and the waiter is not told.
  const int queued = disk->PageIn(object, waiter, part, kWholePart);
  if (!queued) {
    if (message->isRequest) static_cast<DATAREQUEST*>(message)->waitingForDisk = 0;
    waiter->GiveBack();
  }
  waiter->Release();
  return queued;
}

int REQUESTMONITOR::QueueRequestForDisk(DATAOBJECT* object, DATACONNECTION* connection,
                                        DATAREQUEST* request) {
  if (!object || !request) return 0;
  return QueueForDisk(object, connection, request);
}

int REQUESTMONITOR::QueueResultForDisk(DATAOBJECT* object, DATACONNECTION* connection,
                                       DATARESULT* result) {
  if (!object || !result) return 0;
  return QueueForDisk(object, connection, result);
}

void DATAREQBASE::TrimSentBuffers(DATACONNECTION* connection) {
  DATAREQBASE* message = this;
  DATAOBJECT* object = body;
  if (!object || object->disk.pendingReads > 0 || object->disk.queuedWrite) return;
  // A kept body is paged out only while it fills and no cache level holds it
  // yet (a level may write it to disk meanwhile), and never once a split
  // gave it a second piece (the pieces are joined in memory).
  const int toSwap = message->trimInterval <= 0 && message->trimToSwap > 0;
  if (toSwap && (object->complete || object->altData || object->memoryLevel || object->diskLevel)) return;
  CHAINDESC* dataChain = object->DataChain(kDataPart);
  if (!dataChain || !dataChain->buffers) return;
  CHAINDESC* altChain = object->altData && object->partsJoined ? object->DataChain(kAltDataPart) : nullptr;
  if (altChain && !altChain->buffers) altChain = nullptr;
  int32_t dataCount = dataChain->buffers->buffers.Count();

  COMMLINK* link = connection ? connection->HoldLink() : nullptr;
  int32_t limit = link ? SentByReader(message, link)
                       : dataCount + (altChain ? altChain->buffers->buffers.Count() : 0);
  if (link) link->Release();
  {
    // Every other reader of the object, whether or not a wait records it.
    std::lock_guard<std::mutex> lock(g_readersLock);
    auto [from, to] = g_readers.equal_range(object);
    for (auto it = from; it != to; ++it)
      if (it->second.message != message)
        limit = std::min(limit, SentByReader(it->second.message, it->second.link));
  }
  {
    CITERATOR<REQUESTPROCESS> walk;
    for (REQUESTPROCESS* step = walk.First(&object->waiting); step; step = walk.Next()) {
      DATAREQUEST* request = step->message;
      if (!request) continue;
      if (request->keepAllBuffers) {
        limit = 0;
        break;
      }
      DATAREQBASE* reader = message->isRequest ? static_cast<DATAREQBASE*>(request)
                                               : static_cast<DATAREQBASE*>(request->result);
      DATACONNECTION* on = reader ? reader->connection : nullptr;
      COMMLINK* readerLink = on ? on->HoldLink() : nullptr;
      if (readerLink) {
        limit = std::min(limit, reader->buffersSent - readerLink->SendCount());
        readerLink->Release();
      }
    }
    walk.End();
  }
  if (limit <= 0) return;

  MSEMAPHORE* storeMutex = object->store ? &object->store->Mutex() : nullptr;
  if (storeMutex) storeMutex->Reserve(-1);
  // Asked again under the store's lock, under which a cache level takes the
  // object: once one holds it, its writer reads the buffers.
  if (toSwap && (object->complete || object->memoryLevel || object->diskLevel)) {
    if (storeMutex) storeMutex->Release();
    return;
  }
  int inAlt = message->trimmedCount >= dataCount && altChain;
  bCHAIN* chain = inAlt ? &altChain->buffers->buffers : &dataChain->buffers->buffers;
  bSPOINTER* node = message->trimmedCount == 0 || !message->trimPosition ? chain->First()
                                                                        : message->trimPosition->next;
  // Bounded by the limit: every turn frees one buffer or stops.
  while (message->trimmedCount < limit && node && node != EndNode()) {
    if (node == chain->Last() && !object->complete && !(altChain && !inAlt)) break;
    IOBUFFER* buffer = node->As<IOBUFFER>();
    if (!buffer || buffer->RefCount() > 1) break;
    // Paged out: its bytes are on their way back for someone (or, paging
    // out, another reader put them there already).
    if (!buffer->HasData() && buffer->swapSlot.id != 0 && !toSwap) break;
    if (toSwap && buffer->HasData() && !PageOutSent(object, inAlt ? kAltDataPart : kDataPart, buffer)) {
      message->trimToSwap = 0;  // the swap files take no more: the body stays in memory
      break;
    }
    message->trimPosition = node;
    // A buffer another reader's trim gave back already is passed over.
    if (!toSwap && buffer->HasData()) {
      if (object->IsSaved()) {
        object->SetDataState(1, 1);
      } else {
        object->shareable = 0;
        object->complete = 0;
      }
      buffer->FreeData();
    }
    ++message->trimmedCount;
    if (node == chain->Last()) {
      if (inAlt || !altChain) break;
      inAlt = 1;
      chain = &altChain->buffers->buffers;
      node = chain->First();
      continue;
    }
    node = node->next;
  }
  if (storeMutex) storeMutex->Release();
}
