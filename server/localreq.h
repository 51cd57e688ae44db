// Local requests: requests the server runs on its own behalf, their queue with its
// limits, the request file "WENDRAKE.REQ" and "@file" request files.
//
// Lock order: the local-request lock (the mutex of the server's chain of local
// requests), then the pending chain, then an instance's queue.
#pragma once
#include <cstdint>

#include "platform/chain.h"
#include "platform/keyword.h"
#include "platform/timer.h"
#include "server/appinst.h"
#include "server/locsched.h"

class APPTYPE;
class DATAREQUEST;
class FIELD;
class FIELDTREE;
class LOCALAPPREQUEST;
class RUNOUTPUT;
class SVRSYSTEM;

inline constexpr const char* kRequestFile = "WENDRAKE.REQ";
// Nesting limit of "@file" request files; a file already open is refused.
inline constexpr int kRequestFileDepth = 8;
// OUTPUT files are written only inside this directory under the configuration directory.
inline constexpr const char* kOutputDirectory = "OUTPUT";

class LOCALREQUEST : public STORABLE, public STREAMABLE {
  WD_CLASSINFO(LOCALREQUEST, "LOCALREQUEST", "LOCR")
 public:
  static constexpr int kNameSize = 64;
  static constexpr uint32_t kBodyBase = 276;  // announced body: request length + 276

  LOCALREQUEST();
  ~LOCALREQUEST() override;  // takes its schedule off the timer list

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  // A cancelled request is not queued again (0).
  int Queue(int startNow, int front);
  // 1 released, 0 still running. Takes the schedule off the timer list. The
  // reference the request was made with goes at most once, so a holder of a
  // reference of its own may cancel a request whose run has already ended.
  int Cancel(int sameOrigin);
  // Each fills `text` (64 bytes) and answers it.
  char* FormatEnd(char* text);
  char* FormatRepeat(char* text);
  char* FormatNextRun(char* text);
  // 1 excluded, 0 not excluded.
  int MatchFilter(const char* url, int32_t length, int32_t level, int useOwnFilter,
                  int plusExcludes);

  char status[6] = "0000";
  char name[kNameSize] = {};
  LOCALTIMER* schedule = nullptr;   // counted
  APPTYPE* type = nullptr;
  DATAREQUEST* request = nullptr;   // built once, reused for every run
  LOCALAPPREQUEST* running = nullptr;
  FIELD* filterList = nullptr;
  FIELD* outputFile = nullptr;
  int32_t linkLevel = -1;
  int32_t runCount = 0;
  int32_t inUse = 0;          // "inUse"
  int32_t revalidate = 0;     // '+'
  int32_t finished = 0;       // "hadResponse"
  int32_t reparse = 0;        // '*'
  int32_t sameSite = 0;       // '!'
  int32_t cancelled = 0;      // "cancelRequested"
  int32_t persistent = 0;     // "savedSession"; never set for initial-file requests
  int32_t startedAtOnce = 0;
  int32_t filtered = 0;
  uint32_t origin = 0;        // "Group-ID"
  LOCALREQUEST* parent = nullptr;
  FIELDTREE* visitedLinks = nullptr;
  int32_t children = 0;
  bSPOINTER* pendingNode = nullptr;
  bSPOINTER* chainNode = nullptr;
  // Its run has ended (or it was cancelled) and it stays only for its children:
  // the last child to go releases it.
  int32_t keptForChildren = 0;
  // The reference it was made with (the queue's) is given back: a later cancel
  // or end of run does not give it back again.
  int32_t queueReleased = 0;
  // On whose behalf it runs: 1 the gateway PC, 0 another PC, -1 not told (a
  // request read back from the request file), when its origin's name tells.
  int32_t standing = -1;
  // Whether it runs for the gateway PC: as told, else as its parent does, else
  // when it has no origin name or the name is the gateway PC's user's.
  int ForGatewayPc();
};

class LOCALAPPREQUEST : public APPREQUEST {
  WD_CLASSINFO(LOCALAPPREQUEST, "LOCALAPPREQUEST", "LOCA")
 public:
  explicit LOCALAPPREQUEST(LOCALREQUEST* localRequest = nullptr, APPINSTANCE* instance = nullptr);
  ~LOCALAPPREQUEST() override;

  void Free(int abort) override;
  uint32_t RequestId() override;
  void Completed(APPDEFINITION* definition) override;

  // The run's output file. A result that came whole is written when it
  // completes; a document the service hands on as it arrives is written as
  // it arrives instead: OutputArrived after each piece added to the object
  // (on any thread; what the object holds beyond what was written goes out),
  // EndOutput once it ended, whole or not. Either way the bytes go into a
  // file of their own in the output directory, which takes the output file's
  // name only once the document came whole with a success status: otherwise
  // the output file keeps what it held. OutputArrived answers 0 once the file
  // cannot be written.
  int OutputArrived(DATAOBJECT* object);
  void EndOutput(DATAOBJECT* object, int whole);

  LOCALREQUEST* localRequest = nullptr;  // not counted
  int32_t done = 0;
  // Made when the run starts for a request with an output file (so every
  // thread finds it set); guarded by its own lock; goes with the run.
  RUNOUTPUT* output = nullptr;
};

// Bits of a local-request command's value.
inline constexpr int32_t kLocalStartNow = int32_t(0x80000000u);
inline constexpr int32_t kLocalFront = 0x40000000;

class APPLOCAL : public virtual BASEITEM {
  WD_CLASSINFO(APPLOCAL, "APPLOCAL", "APLC")
 public:
  explicit APPLOCAL(APPTYPE* type = nullptr);
  ~APPLOCAL() override;  // frees the buffer

  char* buffer = nullptr;  // from the main pool
  int32_t bufferSize = 0;
  APPTYPE* type = nullptr;
  KEYWORDREC* commands = nullptr;  // filled by the service
};

// Server-wide state of the local requests, held by SVRSYSTEM beside its chain of
// local requests.
struct LOCALREQSTATE {
  CHAIN<LOCALREQUEST> pending;        // own mutex
  int32_t simultaneousSupport = 0;    // "Simultaneous Request Support"
  int32_t maximumSimultaneous = 5;    // "Maximum Simultaneous Requests"
  int32_t requestDelay = 0;           // "Request Delay" (seconds)
  int32_t runningCount = 0;
  int32_t runPosted = 0;
  int32_t shuttingDown = 0;           // chains are no longer touched
  int32_t loaded = 0;
  int32_t saved = 0;
  TIMER delayTimer;
};

// With `persistent` 0 (the initial request file, submitted at every start) the
// requests are not saved in the request file, so restarts never duplicate them.
int SubmitLocalRequest(const char* line, int persistent = 1);
int SubmitLine(const char* line, int persistent = 1);
LOCALREQUEST* CreateLocalRequest(APPTYPE* type, DATAREQUEST* request, int32_t linkLevel,
                                 uint32_t origin, const char* name, const char* outputFile,
                                 int queue, int front);
// Saved through a temp file and rename, mode 0600: the number written.
int SaveLocalRequests(const char* fileName);
// The number read, negated after a read error.
int LoadLocalRequests(const char* fileName);
int RunPendingLocalRequests();
// At shutdown, before the server root goes: every schedule leaves the timer list,
// the chains are emptied and no request touches them any more; requests still
// running end with their run. The server's stop and the root's destructor close them.
void CloseLocalRequests();
void CloseLocalRequests(SVRSYSTEM* root);

// Shared by the request-line parser and CreateLocalRequest: a request holding one
// reference, with its own references to the type, the schedule and the service
// request (which gets the local-request mark).
LOCALREQUEST* MakeLocalRequest(APPTYPE* type, DATAREQUEST* request, LOCALTIMER* schedule,
                               int32_t linkLevel, const char* name, const char* outputFile);
// The request becomes a child of the parent (counted on both sides).
void SetLocalParent(LOCALREQUEST* child, LOCALREQUEST* parent);
// A text value of a local request (filter list, output file).
FIELD* NewLocalText(const char* text);
// An OUTPUT file is a plain file name: no directory part, no drive, no "." or "..".
int IsValidOutputFile(const char* name);
// The mark a service request carries while a local request owns it.
inline constexpr int32_t kLocalRequestMark = 0x4C4F4352;

// State the Submit Request dialog keeps for the program's run.
struct SUBMITDIALOGSTATE {
  char requestLine[1001] = {};
  char resultFile[256] = "DEBUG.DAT";
  int32_t retrieve = 0;     // "&Retrieve"
  int32_t linkLevels = 0;   // "levels of links"
};
extern SUBMITDIALOGSTATE SubmitDialogState;
