// Status records behind the views: text columns with a changed flag, the display
// objects the views bind to them, and the connection status record.
//
// The display lock guards the records; it is never held while a definition's
// lock is taken (copy under the display lock, release, then lock the definition).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "comms/datareq.h"
#include "platform/baseitem.h"

class FIELD;
class ACTIVITYDISPLAY;
class APPCONNECTION;

class ACTIVITYDATA : public STORABLE {
  WD_CLASSINFO(ACTIVITYDATA, "ACTIVITYDATA", "ACTA")
 public:
  // `columns` empty text fields with change tracking, on the system store.
  explicit ACTIVITYDATA(int columnCount = 0);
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

class APPCONNSTATUS : public ACTIVITYDATA, public CONNECTIONSTATUS {
  WD_CLASSINFO(APPCONNSTATUS, "APPCONNSTATUS", "APST")
 public:
  static constexpr int kRequestTextSize = 200;

  APPCONNSTATUS();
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

  // Takes the display lock itself (the shell's lock is recursive).
  void Attach(APPCONNECTION* connectionArg);
  const char* RequestText() const { return requestText; }
  void RefreshRequestText();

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

 private:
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

// The display lock of the shell: a critical section the views hold while they read
// a record's columns. Null until the shell installs it; the records then lock nothing.
class DISPLAYLOCK {
 public:
  virtual ~DISPLAYLOCK() = default;
  virtual void Enter() = 0;
  virtual void Leave() = 0;
};
extern DISPLAYLOCK* DisplayLock;

// Shell hook: takes a free APPCONNSTATUS of the main window (or makes one),
// attaches it under the display lock and posts 3202. Null until installed.
using REGISTERCONNFN = APPCONNSTATUS* (*)(APPCONNECTION* connection);
extern REGISTERCONNFN RegisterConnectionStatus;
