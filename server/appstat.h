// Status records behind the views: text columns with a changed flag, the display
// objects the views bind to them, the connection status record and the pool of
// connection rows the main window keeps.
//
// A connection row is written by the threads that serve its connection and read
// by the GUI thread when it paints. Each row has a lock of its own, held only
// while the row is written or copied: a reporting thread never waits for another
// connection's row, nor for a view that paints, and a view copies a row
// (Snapshot) and paints from its copy. A row's lock is never held while a
// definition's lock is taken (copy under the row's lock, release it, then lock
// the definition).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "comms/datareq.h"
#include "platform/baseitem.h"

class FIELD;
class ACTIVITYDISPLAY;
class APPCONNECTION;
class CONNSTATUSPOOL;

class ACTIVITYDATA : public STORABLE {
  WD_CLASSINFO(ACTIVITYDATA, "ACTIVITYDATA", "ACTA")
 public:
  // `columns` empty text fields with change tracking, on the system store.
  explicit ACTIVITYDATA(int columnCount = 0);
  // A display still bound forgets the record.
  ~ACTIVITYDATA() override;

  virtual int UpdateRow(int fill);

  int32_t changed = 0;
  int32_t free = 1;
  FIELD** columns = nullptr;  // ended by a null entry
  ACTIVITYDISPLAY* display = nullptr;
};

class ACTIVITYDISPLAY : public STORABLE {
  WD_CLASSINFO(ACTIVITYDISPLAY, "ACTIVITYDISPLAY", "ACTD")
 public:
  explicit ACTIVITYDISPLAY(ACTIVITYDATA* record = nullptr);  // binds both ways
  ~ACTIVITYDISPLAY() override;                               // clears the record's display

  // Implemented by the views; they draw only on the GUI thread.
  virtual void Remove() {}
  virtual int UpdateRow(int fill) {
    (void)fill;
    return 0;
  }
  virtual void Refresh() {}

  ACTIVITYDATA* record = nullptr;
};

class APPCONNDISPLAY : public ACTIVITYDISPLAY {
  WD_CLASSINFO(APPCONNDISPLAY, "APPCONNDISPLAY", "APSD")
 public:
  using ACTIVITYDISPLAY::ACTIVITYDISPLAY;
};

class APPPROGRESS : public STORABLE {
  WD_CLASSINFO(APPPROGRESS, "APPPROGRESS", "APRG")
 public:
  virtual void Operation1() {}
  virtual void Operation2() {}
  virtual void Operation3() {}
};

// Columns of APPCONNSTATUS.
enum CONNCOLUMN : int {
  CC_PORT = 0,
  CC_CLIENT,
  CC_PEER,     // "To: " / "From: " and the user name
  CC_STATUS,
  CC_STATE,    // status word or "Inbound", "Waiting", "Active", "Connecting", "Locating"
  CC_LINK,     // "Local" or "TCPIP"
  CC_COMMAND,
  CC_COUNT
};

// A copy of a connection row, taken under the row's lock: what a view paints.
struct CONNROWCOPY {
  std::string columns[CC_COUNT];
  std::string requestText;
  uint64_t serial = 0;       // the connection shown (a new one for every Attach); 0 when free
  int32_t free = 1;
  int32_t changed = 0;       // the row changed since the last copy that cleared the flag
  int32_t idle = 0;
  int32_t outbound = 0;
  int32_t sending = 0;
  uint32_t lineValue = 0;
  uint32_t receivedBytes = 0, estimatedSize = 0, totalSize = 0, sentBytes = 0, sendTotal = 0;
};

class APPCONNSTATUS : public ACTIVITYDATA, public CONNECTIONSTATUS {
  WD_CLASSINFO(APPCONNSTATUS, "APPCONNSTATUS", "APST")
 public:
  static constexpr int kRequestTextSize = 200;

  // `pool`: where the row goes back when its connection ends (none: nowhere).
  explicit APPCONNSTATUS(CONNSTATUSPOOL* pool = nullptr);
  ~APPCONNSTATUS() override;

  // Slot order after ACTIVITYDATA's.
  virtual void Progress();
  virtual void StateChanged(int notify);
  virtual void RequestStarted(DATAREQUEST* request);
  virtual void ResultReceived(DATARESULT* result);
  virtual void Closed();

  // The CONNECTIONSTATUS interface mapped onto the slots above.
  void Refresh(int notify) override { StateChanged(notify); }
  void Close() override { Closed(); }
  void SetRequest(DATAREQUEST* request) override { RequestStarted(request); }
  void SetResult(DATARESULT* result) override { ResultReceived(result); }
  void UpdateCounters() override { Progress(); }
  // The label stands as the row's request text and command until the row closes.
  void SetLabel(const char* text) override;
  int Hold() override { return AddRefIfLive(); }
  void Unhold() override { Release(); }

  // Binds the row to the connection and fills it (under the row's lock).
  void Attach(APPCONNECTION* connectionArg);
  // The request text itself: for the row's writers and under its lock.
  const char* RequestText() const { return requestText; }
  // A copy of the request text, taken under the row's lock.
  std::string CopyRequestText();
  void RefreshRequestText();
  // Copies the row under its lock for a view; with clearChanged the row's changed
  // flag is cleared. 0 when the row stayed locked for `waitMs` (its writer is
  // stuck): the view leaves it as it last showed it.
  int Snapshot(CONNROWCOPY* out, int clearChanged = 1, int waitMs = 50);
  // The row's own lock (recursive): its writers hold it while they change it.
  std::recursive_timed_mutex& RowLock() { return m_rowLock; }

  APPCONNECTION* connection = nullptr;
  int32_t idle = 0;
  int32_t textFetched = 0;
  int32_t outbound = 0;
  int32_t requestColumnHeld = 0;
  int32_t directionHeld = 0;
  int32_t stateHeld = 0;
  int32_t sending = 0;
  uint32_t requestNumber = 0;
  FIELD* columnFields[CC_COUNT] = {};
  char requestText[kRequestTextSize + 1] = {};  // cut with "..." when longer
  uint32_t lineValue = 0;
  uint32_t receivedBytes = 0, estimatedSize = 0, totalSize = 0, sentBytes = 0, sendTotal = 0;
  uint64_t serial = 0;  // the connection shown: a new number for every Attach, 0 when free
  int32_t inPool = 0;   // on the pool's free list (the pool's mutex guards it)

 private:
  friend class CONNSTATUSPOOL;
  void CloseLocked();
  void MarkChanged();
  std::recursive_timed_mutex m_rowLock;
  CONNSTATUSPOOL* m_pool = nullptr;  // changed under the row's lock
  void SetColumn(int column, const char* text);
  void Fill(APPCONNECTION* from);
  void RequestColumns(DATAREQUEST* request);
  void ResultColumns(DATAREQUEST* request);
  void FetchRequestText(DATAREQUEST* request);
  void StateColumns(APPCONNECTION* from);
  void ReadCounters(APPCONNECTION* from);
};

// The text with every secret replaced by "****": the password of a URL
// ("scheme://user:password@host") and the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie headers, up to the end of their line,
// wherever the header's name starts a word of the text. Status texts, log
// lines and dumps pass what they show of a request through it.
std::string MaskSecrets(std::string_view text);

// The connection rows of the main window. A row is taken when a connection opens
// (a free row first, else a new one) and goes back when its connection ends, so the
// rows in use are the live connections; a few free rows are kept for the next
// connections and the rest let go. Taking and giving back are constant-time. The
// pool's own mutex guards only its lists and is never held while a row is written.
class CONNSTATUSPOOL {
 public:
  // Free rows kept for reuse; rows freed beyond them are let go.
  static constexpr int32_t kSpareRows = 16;

  CONNSTATUSPOOL() = default;
  // Lets every row go (rows still bound forget the pool).
  ~CONNSTATUSPOOL();
  CONNSTATUSPOOL(const CONNSTATUSPOOL&) = delete;
  CONNSTATUSPOOL& operator=(const CONNSTATUSPOOL&) = delete;

  // A free row, in use from now on (the pool holds its reference).
  APPCONNSTATUS* Take();
  // The row's connection ended (the row is free): it waits for the next
  // connection, or goes when enough rows wait already.
  void GiveBack(APPCONNSTATUS* row);
  // The rows in the order a view shows them, each with a reference the caller
  // gives back (Release); free rows among them show nothing.
  std::vector<APPCONNSTATUS*> Rows();
  int32_t Count();   // rows kept, in use or free
  int32_t InUse();   // rows showing a connection
  // Goes up whenever a row is taken, changed or freed: a view whose last paint
  // saw the same number has nothing new to paint.
  uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }
  void Changed() { m_generation.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::mutex m_mutex;
  std::vector<APPCONNSTATUS*> m_rows;   // every row kept, one reference each
  std::vector<APPCONNSTATUS*> m_free;   // the free ones among them, last freed on top
  std::atomic<uint64_t> m_generation{0};
};

// The display lock of the shell: a critical section the shell's views take around
// their own lists of rows. The connection rows do not use it (each has its own).
// Null until the shell installs it.
class DISPLAYLOCK {
 public:
  virtual ~DISPLAYLOCK() = default;
  virtual void Enter() = 0;
  virtual void Leave() = 0;
};
extern DISPLAYLOCK* DisplayLock;

// Shell hook: takes a free APPCONNSTATUS of the main window's pool (or makes one)
// and attaches it to the connection; nothing is posted to the GUI thread (a view
// reads the rows when it paints). Null until installed.
using REGISTERCONNFN = APPCONNSTATUS* (*)(APPCONNECTION* connection);
extern REGISTERCONNFN RegisterConnectionStatus;
