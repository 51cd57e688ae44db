// The message model of every service. A DATAREQUEST travels from a client
// towards a service or from the gateway towards a server; a DATARESULT answers
// it. Both derive from DATAREQBASE, which holds the body in a DATAOBJECT and the
// bookkeeping that lets a connection stream the body and queue the message. A
// REQUESTPROCESS is one processing step of a request that can wait for a stored
// object to be filled. CONNECTIONSTATUS is the listener through which a
// connection reports its state to a status record.
//
// A message is held by reference count. Each queueing on a connection takes a
// reference and counts one queued; each removal by a connection loop counts one
// dequeued. Finish releases a message at once only when every queueing has been
// removed again; otherwise the loop that removes it last finishes it. The counts
// and the pending mark are changed under the message's own lock, so Finish and
// a removal on another thread never both (or neither) release it.
#pragma once
#include <cstdint>
#include <mutex>

#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/dataobj.h"
#include "platform/idcontrol.h"
#include "platform/iobuffer.h"
#include "platform/objstrea.h"
#include "platform/sharedword.h"
#include "platform/table.h"
#include "platform/textspan.h"
#include "platform/timevalu.h"

class DATACONNECTION;
class DATAREQUEST;
class DATARESULT;

// Stream flags of every message record.
inline constexpr uint32_t kMessageStreamFlags = 0x14000000;

// The allocator request ids come from. Until the data manager installs its own,
// the first call creates one without an upper bound.
IDCONTROL* RequestIdControl();
// Installs the data manager's allocator (null goes back to the built-in one);
// answers the one it replaced.
IDCONTROL* SetRequestIdControl(IDCONTROL* ids);

class REQUESTPROCESS : public STORABLE {
  WD_CLASSINFO(REQUESTPROCESS, "REQUESTPROCESS", "DRQP")
 public:
  REQUESTPROCESS() = default;
  // Clears the message's pointer back to this step and ends a wait.
  ~REQUESTPROCESS() override;

  // Waits for the object: joins its chain of waiting steps, holding a reference
  // on itself for as long as it stays there. Answers the node (the end node when
  // none could be had; the step then does not wait).
  bSPOINTER* WaitForObject(DATAOBJECT* object);
  // Ends a wait: leaves the object's chain (unless the caller already took the
  // node out) and gives back the reference the wait held.
  void StopWaiting(int alreadyUnlinked);
  // The result paired with this step's message, or null.
  DATARESULT* GetResult() const;
  // Continues the step once the awaited data is there; the derived step does the work.
  virtual int Restart(int lock, DATAOBJECT* object) {
    (void)lock;
    (void)object;
    return 0;
  }

  DATAREQUEST* message = nullptr;
  DATAOBJECT* waitedObject = nullptr;
  DATACONNECTION* resumeConnection = nullptr;  // where to continue after a disk read
  bSPOINTER* waitNode = nullptr;
  int32_t clearedWord = 0;
  int32_t waiting = 0;
  int32_t waitStarted = 0;

 private:
  std::mutex m_waitLock;  // waiting, the node and the held reference change together
};

class DATAREQBASE : public STORABLE, public STREAMABLE {
 public:
  DATAREQBASE();
  ~DATAREQBASE() override;

  // Appends up to `length` body bytes from the buffer chain that starts at
  // `first` to the body's DATA (a body over several messages is called once per
  // message), releasing each buffer. Further buffers of the same message come
  // from the source connection's link. Only the bytes that came are kept. 0
  // when the body cannot be stored; 1 otherwise.
  virtual int AppendBody(IOBUFFER* first, DATACONNECTION* source, int32_t length);
  // Starts the body's send from its beginning.
  void RewindBody();
  void SetRangeFlag(int value) { rangeFlag = value ? 1 : 0; }
  // Gives back the memory of body buffers that every reader has sent: freed
  // for a body that is not kept, paged out to the swap files for one kept
  // whole (trimToSwap) while it still fills.
  void TrimSentBuffers(DATACONNECTION* connection);

  // Queue bookkeeping. NoteQueued answers 0 for a message that is done (it is
  // never queued again) and otherwise counts the queueing. NoteDequeued counts a
  // removal and answers 1 when the remover must now finish the message (its
  // finish was pending and every queueing has been removed).
  int NoteQueued();
  int NoteDequeued();
  int32_t QueuedCount() const { return queuedCount; }
  int32_t DequeuedCount() const { return dequeuedCount; }
  int IsFinishPending() const { return finishPending; }
  int IsDone() const { return done; }
  virtual void Finish() = 0;

  bCITERATOR bodyIterator;
  DATACONNECTION* connection = nullptr;
  DATAOBJECT* body = nullptr;
  DATASTORE* textStore = nullptr;
  int32_t isRequest = 0;
  SHAREDWORD done;
  SHAREDWORD finishPending;
  int32_t bodyBorrowed = 0;
  int32_t streamedFlag = 0;
  int32_t rangeFlag = 0;
  int32_t bodySent = 0;
  int32_t secondPart = 0;
  int32_t streaming = 0;
  int32_t waitingForData = 0;
  int32_t serviceWord = 0;
  int32_t requestedStart = 0;
  int32_t requestedLength = 0;
  int32_t skip = 0;
  int32_t remaining = -1;
  SHAREDWORD queuedCount;
  SHAREDWORD dequeuedCount;
  int32_t buffersSent = 0;
  int32_t trimmedCount = 0;
  // (Both set by the side that fills the body while its sender reads them.)
  SHAREDWORD trimInterval;
  // A body kept whole (for the cache) that is sent while it fills: every this
  // many buffers sent, those that every reader has sent are paged out (0: never;
  // trimInterval, set, goes first).
  SHAREDWORD trimToSwap;
  int32_t sentSinceTrim = 0;
  bSPOINTER* trimPosition = nullptr;
  DATAOBJECT* readingObject = nullptr;  // the object this message is part-way through sending
  // ---- chunked framing: each piece of the body goes out as one chunk (the
  // sender writes the last chunk once the body is whole)
  int32_t chunkFraming = 0;

 protected:
  // Settles a finish: 1 when the caller must release the message now (every
  // queueing removed); otherwise the finish is left pending. Runs under the lock.
  int SettleFinish();
  // Releases the body unless it is borrowed.
  void DropBody();
  // A new text field of the message's text store holding the text; null when
  // no field could be had.
  FIELD* NewText(const char* text, int32_t length = -1);
  DATASTORE* TextStore() const;
  // Sets an optional text: the field is made when missing and released for none.
  FIELD* SetOptionalText(FIELD*& field, const char* text);

  std::mutex m_countLock;  // queued and dequeued counts, done and finish pending
};

class DATAREQUEST : public DATAREQBASE {
  WD_CLASSINFO(DATAREQUEST, "DATAREQUEST", "DRQa")
 public:
  // With `allocateId` the request takes an id from the request id allocator.
  explicit DATAREQUEST(const char* command = nullptr, int allocateId = 0);
  ~DATAREQUEST() override;

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int headerOnly) override;
  // Counts the reset and clears done and sent; with keepResult the paired result
  // stays paired but loses its connection, otherwise it is detached and finished.
  virtual void Reset(int keepResult);
  virtual char* GetText2(TEXTSPAN* buffer);
  virtual FIELD* SetText2(const char* text);
  virtual char* GetCredentials(TEXTSPAN* buffer);
  virtual FIELD* SetCredentials(const char* text);
  virtual char* GetVersion(TEXTSPAN* buffer) {
    (void)buffer;
    return nullptr;
  }
  virtual void SetVersion(const char* text) { (void)text; }
  virtual char* GetStatusText(TEXTSPAN* buffer);
  virtual FIELD* SetStatusText(const char* text);
  virtual void CopyStatusText(DATARESULT* result);
  // The command cut at its first blank, tab or newline.
  virtual char* GetCommandWord(TEXTSPAN* buffer, int ignored = 0);
  virtual int IsSpecial() { return 0; }
  // Copies the command as text into the buffer and sets the buffer's length to the
  // bytes copied (a buffer without a data pointer only gets the length).
  virtual char* GetCommand(TEXTSPAN* buffer);

  // Replaces the command text (length 0: the text's own length); answers the field.
  FIELD* SetCommand(const char* text, int32_t length = 0);
  // Released at once when no queue still holds the request, else when the loop
  // that removes it last sees the pending finish. A second call does nothing.
  void Finish() override;

  DATARESULT* result = nullptr;
  DATARESULT* keptResult = nullptr;
  REQUESTPROCESS* process = nullptr;
  REQUESTPROCESS* secondProcess = nullptr;
  DATAREQUEST* peerLink = nullptr;
  DATAREQUEST* peerBackLink = nullptr;
  IDVALUE requestId;
  FIELD* commandText = nullptr;
  FIELD* secondText = nullptr;
  FIELD* statusText = nullptr;
  FIELD* credentialsText = nullptr;
  TIMEVALUE timeStamp;
  int32_t word1 = 0;
  int32_t streamFlag = 0;
  int32_t keepAllBuffers = 0;
  int32_t serviceWords[2] = {0, 0};
  int32_t finished = 0;
  int32_t sendEnabled = 1;
  int32_t sent = 0;
  int32_t word2 = 0;
  DATAREQUEST* linkedRequest = nullptr;
  int32_t resetWord = 0;
  int32_t waitingForDisk = 0;
  int32_t resetCount = 0;
  int32_t serviceSigned[2] = {-1, -1};

  // Pairs two requests (each one's back-link is the other).
  void PairPeer(DATAREQUEST* other);
};

class DATARESULT : public DATAREQBASE {
  WD_CLASSINFO(DATARESULT, "DATARESULT", "DRSa")
 public:
  // Paired with the request; a non-zero owner keeps Finish from releasing it.
  // The model's status text is copied when the request has a text store.
  explicit DATARESULT(DATAREQUEST* request = nullptr, DATARESULT* model = nullptr, int owner = 0);
  ~DATARESULT() override;

  // Without a body of its own the result borrows its request's body.
  int AppendBody(IOBUFFER* first, DATACONNECTION* source, int32_t length) override;
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int headerOnly) override;
  // The status code text (the protocol results answer it); none here.
  virtual const char* GetStatus() { return nullptr; }
  virtual char* GetStatusLine(TEXTSPAN* buffer) {
    (void)buffer;
    return nullptr;
  }
  virtual char* GetStatusText(TEXTSPAN* buffer);
  virtual void SetStatus(const char* status) { (void)status; }
  virtual FIELD* SetStatusText(const char* text);
  // 1 when the status code is a non-empty run of "0" characters.
  virtual int IsStatusSuccess();

  // Unpairs from the request; then, unless an owner keeps it, released at once
  // or when the last queue lets it go.
  void Finish() override;
  // Unpairs from the request and nothing more: a holder that keeps the result
  // aside keeps it with its own reference.
  void Unpair();

  DATAREQUEST* request = nullptr;
  FIELD* statusText = nullptr;
  void* pointers[2] = {nullptr, nullptr};
  int32_t ownerMark = 0;
  int32_t word1 = 0;
  int32_t fromCache = 0;  // answered from a stored object of the memory or disk cache
};

// What a connection reports to its status record. The status record of the
// server core implements it; nothing here has a body.
class CONNECTIONSTATUS {
 public:
  CONNECTIONSTATUS() = default;
  virtual ~CONNECTIONSTATUS() = default;
  virtual void Refresh(int notify) { (void)notify; }
  virtual void Close() {}
  virtual void SetRequest(DATAREQUEST* request) { (void)request; }
  virtual void SetResult(DATARESULT* result) { (void)result; }
  virtual void UpdateCounters() {}

  // ---- a label for the row's request (a tunnel's "HTTPS"), kept while the
  // connection lasts
  virtual void SetLabel(const char* text) { (void)text; }

  void* status = nullptr;

  // ---- kept alive while a connection reports to it: a counted row takes a
  // reference (0 once it is being destroyed); an uncounted one always answers 1
  virtual int Hold() { return 1; }
  virtual void Unhold() {}
};
