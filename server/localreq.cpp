#include "server/localreq.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/abend.h"
#include "platform/dataobj.h"
#include "platform/filestor.h"
#include "platform/idcontrol.h"
#include "platform/index.h"
#include "platform/iobuffer.h"
#include "platform/memorypo.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "platform/trace.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appstat.h"
#include "server/svrsys.h"

SUBMITDIALOGSTATE SubmitDialogState;

namespace {

constexpr uint32_t kLocalTrace = 40;
constexpr int32_t kLineDownCode = 9989;
// Room for one record of the request file; a request text is cut to fit.
constexpr uint32_t kRequestFileBuffer = 65536;
// Longest line of a request file; a longer one is refused.
constexpr size_t kRequestFileLine = 4096;
// Bound of the request text read back from the request file.
constexpr uint32_t kRequestTextLimit = 60000;

// The server root while its local requests may be touched.
SVRSYSTEM* Root() {
  SVRSYSTEM* root = ServerSystem;
  return root && !root->localState.shuttingDown ? root : nullptr;
}

TIMERCONTROL* Timers() { return SpBlock.control ? &SpBlock.control->timers : nullptr; }

// A file of the configuration directory (a name with a directory part stays as it is).
std::string ConfigPath(const char* name) {
  std::string path(name ? name : "");
  const char* configured = ServerSystem && ServerSystem->configDirectory[0]
                               ? ServerSystem->configDirectory
                               : (SpBlock.control ? SpBlock.control->configDirectory : "");
  if (path.empty() || path[0] == '/' || !configured[0]) return path;
  std::string directory(configured);
  if (directory.back() != '/') directory += '/';
  return directory + path;
}

std::string FieldText(FIELD* field) { return field ? field->Text(255) : std::string(); }

std::string CommandText(DATAREQUEST* request) {
  if (!request) return {};
  TEXTSPAN probe;
  request->GetCommand(&probe);
  if (probe.length <= 0) return {};
  std::string text(size_t(probe.length) + 1, '\0');
  TEXTSPAN span(text.data(), int32_t(text.size()));
  request->GetCommand(&span);
  text.resize(std::strlen(text.c_str()));
  return text;
}

int32_t RunLimit(const LOCALREQSTATE& state) {
  if (!state.simultaneousSupport) return 1;
  return state.maximumSimultaneous > 0 ? state.maximumSimultaneous : 1;
}

int IsScheduleQueued(const LOCALREQUEST* request) {
  return request->schedule && request->schedule->IsQueued();
}

// The schedule leaves the timer list, with the list's reference.
void DequeueSchedule(LOCALREQUEST* request) {
  LOCALTIMER* schedule = request->schedule;
  if (!schedule || !schedule->IsQueued()) return;
  TIMERCONTROL* timers = schedule->owner ? schedule->owner : Timers();
  if (timers && timers->RemoveTimer(schedule)) schedule->Release();
}

void LocalTimerFired(void* data);
// A run's output file, for a request that names one.
RUNOUTPUT* MakeRunOutput(const std::string& name);

// The schedule goes on the timer list, which holds a reference of its own while
// it is queued and drops it after the run (the run may release the request).
int QueueSchedule(LOCALREQUEST* request) {
  LOCALTIMER* schedule = request->schedule;
  TIMERCONTROL* timers = Timers();
  if (!schedule || !timers || !schedule->due.IsSet()) return 0;
  if (schedule->IsQueued()) return 1;
  schedule->callback = &LocalTimerFired;
  schedule->data = request;
  schedule->periodic = 0;  // every next time comes from the schedule itself
  schedule->releaseAfterRun = 1;
  schedule->AddRef();
  if (!timers->AddTimer(schedule, 0)) {
    schedule->Release();
    return 0;
  }
  WD_TRACE(TRC_APP, kLocalTrace, "cppl", "Local Request On Timer Queue", static_cast<void*>(request),
           static_cast<void*>(request->request), schedule->due.value);
  return 1;
}

// Once on the pending chain, at its end. The caller holds the local-request lock.
int MakePending(SVRSYSTEM* root, LOCALREQUEST* request) {
  MSEMLOCK lock(root->localState.pending.Mutex());
  if (!request->pendingNode) {
    bSPOINTER* node = root->localState.pending.Append(request);
    if (node == EndNode()) return 0;
    request->pendingNode = node;
    WD_TRACE(TRC_APP, kLocalTrace, "cpp", "Local Request On Local Pending Requests",
             static_cast<void*>(request), static_cast<void*>(request->request));
  }
  return 1;
}

void LeavePending(SVRSYSTEM* root, LOCALREQUEST* request) {
  if (!request->pendingNode) return;
  MSEMLOCK lock(root->localState.pending.Mutex());
  if (request->pendingNode->IsLinked()) root->localState.pending.Remove(request->pendingNode);
  request->pendingNode = nullptr;
}

void LeaveChain(SVRSYSTEM* root, LOCALREQUEST* request) {
  if (!request->chainNode) return;
  MSEMLOCK lock(root->localRequests.Mutex());
  if (request->chainNode->IsLinked()) root->localRequests.Remove(request->chainNode);
  request->chainNode = nullptr;
}

void PostRun(void* data) {
  (void)data;
  SVRSYSTEM* root = Root();
  if (!root) return;
  if (!PostAppMessage(reinterpret_cast<void*>(root->mainWindow), EVT_RUN_LOCAL_REQUESTS, LPARAM(0)))
    root->localState.runPosted = 0;
}

void ScheduleRun() {
  SVRSYSTEM* root = Root();
  if (!root) return;
  LOCALREQSTATE& state = root->localState;
  {
    MSEMLOCK lock(root->localRequests.Mutex());
    if (state.pending.IsEmpty() || state.runningCount >= RunLimit(state) || state.runPosted) return;
    state.runPosted = 1;
  }
  if (state.requestDelay > 0) {
    if (TIMERCONTROL* timers = Timers()) {
      timers->RemoveTimer(&state.delayTimer);
      state.delayTimer.callback = &PostRun;
      state.delayTimer.data = nullptr;
      state.delayTimer.periodic = 0;
      state.delayTimer.interval = uint32_t(state.requestDelay);
      state.delayTimer.due = TIMEVALUE();
      if (state.delayTimer.Rearm(uint32_t(state.requestDelay)) && timers->AddTimer(&state.delayTimer, 0))
        return;
    }
  }
  PostRun(nullptr);
}

// Starts a run of the request through its service; 1 when the service took it.
// The caller holds the local-request lock.
int StartLocal(LOCALREQUEST* local, int requeued) {
  if (!local->request || !local->type || !local->type->definition || local->inUse) return 0;
  APPDEFINITION* definition = local->type->definition;
  LOCALAPPREQUEST* run = new LOCALAPPREQUEST(local);
  run->AddRef();
  run->message = local->request;
  local->request->process = run;
  run->local = 1;
  run->saveOutput = local->outputFile ? 1 : 0;
  if (local->outputFile) run->output = MakeRunOutput(FieldText(local->outputFile));
  if (!requeued) {
    if (local->runCount > 0 || !local->origin) {
      IDVALUE id;
      local->origin = RequestIdControl()->AllocateId(id);
    }
    ++local->runCount;
  }
  local->AddRef();  // held by the run until it ends
  local->running = run;
  local->inUse = 1;
  local->finished = 0;
  const int queued = definition->QueueRequest(run);
  if (!queued) {
    local->running = nullptr;
    local->inUse = 0;
    run->done = 1;
    run->localRequest = nullptr;
    if (local->request->process == run) local->request->process = nullptr;
    run->message = nullptr;
    run->Release();
    local->Release();
  }
  WD_TRACE(TRC_APP, kLocalTrace, "cppi", "Local Request On System Pending", static_cast<void*>(local),
           static_cast<void*>(local->request), queued);
  return queued;
}

// Work a locked path leaves for after the lock: releases and restarts.
struct DEFERRED {
  std::vector<LOCALREQUEST*> releases;
  std::vector<APPREQUEST*> restarts;

  // The queue's reference of the request, given back once only.
  void GiveBack(LOCALREQUEST* request) {
    if (request->queueReleased) return;
    request->queueReleased = 1;
    releases.push_back(request);
  }

  void Run() {
    for (APPREQUEST* run : restarts) {
      run->Restart(1, nullptr);
      run->Release();
    }
    restarts.clear();
    for (LOCALREQUEST* request : releases) request->Release();
    releases.clear();
  }
};

void ReleaseVisited(LOCALREQUEST* request) {
  if (FIELDTREE* tree = request->visitedLinks) {
    request->visitedLinks = nullptr;
    tree->Release();
  }
}

// Cancels under the local-request lock; releases and restarts are left to the caller.
int CancelLocked(SVRSYSTEM* root, LOCALREQUEST* request, int sameOrigin, DEFERRED* deferred) {
  if (root) LeaveChain(root, request);
  if (sameOrigin && request->origin && root) {
    for (int32_t guard = root->localRequests.Count() + 1; guard > 0; --guard) {
      LOCALREQUEST* other = nullptr;
      for (bSPOINTER* node = root->localRequests.First(); node != EndNode(); node = node->next) {
        LOCALREQUEST* candidate = node->As<LOCALREQUEST>();
        if (candidate && candidate != request && candidate->origin == request->origin &&
            !candidate->cancelled && !(candidate->running && candidate->running->serviceWord)) {
          other = candidate;
          break;
        }
      }
      if (!other) break;
      CancelLocked(root, other, 0, deferred);
    }
  }
  request->cancelled = 1;
  DequeueSchedule(request);
  if (root) LeavePending(root, request);
  if (request->inUse && request->running) {
    LOCALAPPREQUEST* run = request->running;
    if (request->request) request->request->serviceSigned[0] = 1;  // the service's cancel mark
    run->AddRef();
    ++run->holdCount;
    WD_TRACE(TRC_APP, kLocalTrace, "cpp", "Local Request Cancelled", static_cast<void*>(request),
             static_cast<void*>(run));
    run->cancelled = 1;
    run->abandoned = 1;
    run->resultFailed = 1;
    deferred->restarts.push_back(run);
    return 0;
  }
  if (request->children > 0) {
    if (!request->queueReleased) request->keptForChildren = 1;
  } else if (!request->keptForChildren) {
    deferred->GiveBack(request);
  }
  return 1;
}

// The end of a run (once per run).
void EndRun(LOCALAPPREQUEST* run) {
  LOCALREQUEST* local = run->localRequest;
  if (!local) return;
  run->localRequest = nullptr;
  SVRSYSTEM* root = Root();
  DEFERRED deferred;
  {
    MSEMAPHORE* lock = root ? &root->localRequests.Mutex() : nullptr;
    if (lock) lock->Reserve(-1);
    if (local->running == run) local->running = nullptr;
    local->inUse = 0;
    if (!local->finished) {
      local->finished = 1;
      if (root && root->localState.runningCount > 0) --root->localState.runningCount;
    }
    DATAREQUEST* request = local->request;
    const int requeue = root && run->resultCode == kLineDownCode && !local->cancelled &&
                        !(request && request->secondPart) && !root->lines.offline &&
                        !root->shutdownInProgress;
    int requeued = 0;
    if (requeue) {
      WD_TRACE(TRC_APP, kLocalTrace, "cpp", "Local Request Complete - Requeued",
               static_cast<void*>(local), static_cast<void*>(request));
      if (request) request->Reset(0);
      if (local->startedAtOnce) {
        requeued = StartLocal(local, 1);
        if (requeued) ++root->localState.runningCount;
      } else {
        requeued = MakePending(root, local);
      }
    }
    if (!requeued) {
      if (IsScheduleQueued(local) && !local->cancelled) {
        WD_TRACE(TRC_APP, kLocalTrace, "cpp", "Local Request Complete - Still Timer Queued",
                 static_cast<void*>(local), static_cast<void*>(request));
        if (request) request->Reset(0);
      } else if (local->children > 0) {
        WD_TRACE(TRC_APP, kLocalTrace, "cppi", "Local Request Complete", static_cast<void*>(local),
                 static_cast<void*>(request), local->children);
        if (!local->queueReleased) local->keptForChildren = 1;
      } else if (!local->keptForChildren) {
        if (request) request->word2 = 0;
        deferred.GiveBack(local);
      }
    }
    if (local->children == 0) ReleaseVisited(local);
    if (lock) lock->Release();
  }
  local->Release();  // the run's reference
  deferred.Run();
  ScheduleRun();
}

// A STREAMDEST over a descriptor: raw writes only (an object's data written
// whole, DATAOBJECT::WriteData).
class FDSTREAM : public STREAMDEST {
 public:
  explicit FDSTREAM(int fd) : fd_(fd) { m_open = 1; }
  int Write(TEXTSPAN span) override { return WriteAll(fd_, span.text, size_t(span.length)) ? 0 : kFileIoError; }
  static int WriteAll(int fd, const char* bytes, size_t length) {
    // Bounded by the bytes: each turn writes some, or stops.
    while (length > 0) {
      const ssize_t n = ::write(fd, bytes, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      bytes += n;
      length -= size_t(n);
    }
    return 1;
  }

 private:
  int fd_;
};

}  // namespace

// A run's output file on its way: a file of its own beside the named one
// (made on the first write), renamed over it once the document is whole.
class RUNOUTPUT {
 public:
  explicit RUNOUTPUT(std::string nameArg) : name(std::move(nameArg)) {}
  ~RUNOUTPUT() {
    Discard();
    Forget();
  }

  // The bytes of the object not yet written: its DATA buffers from where the
  // last call stopped (an object whose DATA was replaced meanwhile is walked
  // again from its start, past what the file holds). 0 once writing failed.
  int WriteArrived(DATAOBJECT* object, int pageIns = 1) {
    if (failed || !object || !Open()) return 0;
    std::vector<IOBUFFER*> clones;
    int paged = 0;
    {
      MSEMHOLD hold(object->store ? &object->store->Mutex() : nullptr);
      CHAINDESC* d = object->DataChain(0);
      const BUFFERCHAIN* chain = d ? d->buffers : nullptr;
      if (!chain) return 1;  // nothing yet, or a block: written whole at the end
      if (object != walked || chain != walkedChain || chain->totalLength < written) {
        Forget();
        walked = object;
        walked->AddRef();
        walkedChain = chain;
        skip = written;
      }
      // Bounded by the chain: each turn takes the next buffer or stops.
      for (int32_t left = chain->buffers.Count(); left > 0; --left) {
        IOBUFFER* clone = object->CloneNextBuffer(0, node, &paged);
        if (!clone) break;
        clones.push_back(clone);
      }
    }
    int ok = 1;
    for (IOBUFFER* clone : clones) {
      const char* bytes = reinterpret_cast<const char*>(clone->Cursor());
      size_t length = clone->Remaining();
      const size_t passed = size_t(std::min<int64_t>(skip, int64_t(length)));
      skip -= int64_t(passed);
      bytes += passed;
      length -= passed;
      if (ok && length > 0) {
        ok = FDSTREAM::WriteAll(fd, bytes, length);
        if (ok) written += int64_t(length);
      }
      clone->Release();
    }
    if (!ok) failed = 1;
    // Paged out before it was written (a part the swap files took): brought
    // back, and the walk goes on from where it stood.
    if (ok && paged == 1 && pageIns > 0 && object->PageInData(0)) return WriteArrived(object, pageIns - 1);
    return ok;
  }

  // What the object holds beyond what was written: its arrived buffers, or
  // (DATA held as one block, which never grows piece by piece) all of it.
  int WriteRest(DATAOBJECT* object) {
    if (!object) return 0;
    int chained;
    {
      MSEMHOLD hold(object->store ? &object->store->Mutex() : nullptr);
      CHAINDESC* d = object->DataChain(0);
      chained = d && d->buffers;
    }
    if (chained || object->DataLength() == 0) return WriteArrived(object);
    return written == 0 ? WriteWhole(object) : 0;
  }

  // A result that came whole: all of its object.
  int WriteWhole(DATAOBJECT* object) {
    if (failed || !object || !Open()) return 0;
    FDSTREAM stream(fd);
    int ok;
    {
      MSEMHOLD hold(object->store ? &object->store->Mutex() : nullptr);
      ok = object->WriteData(&stream);
    }
    if (!ok) failed = 1;
    return ok;
  }

  // The named file takes what was written; 1 when it did.
  int Commit() {
    Forget();
    if (failed || !Open()) {
      Discard();
      return 0;
    }
    const int synced = ::fsync(fd) == 0;
    const int closed = ::close(fd) == 0;
    fd = -1;
    const int renamed = synced && closed && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!renamed) Discard();
    temp.clear();
    return renamed;
  }

  void Discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
  }

  std::mutex lock;
  std::string name;
  // 0 nothing yet; 1 the document is written as it arrives; 2 done with.
  int state = 0;

 private:
  int Open() {
    if (fd >= 0) return 1;
    if (failed || state == 2 || !IsValidOutputFile(name.c_str())) return 0;
    const std::string directory = ConfigPath(kOutputDirectory);
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    path = directory + "/" + name;
    // Hidden, beside the file it becomes, so the rename stays on its disk.
    std::string model = directory + "/." + name.substr(0, 200) + ".XXXXXX";
    fd = ::mkstemp(model.data());
    if (fd < 0) {
      failed = 1;
      return 0;
    }
    temp = model;
    ::fchmod(fd, 0644);
    return 1;
  }

  void Forget() {
    if (walked) walked->Release();
    walked = nullptr;
    walkedChain = nullptr;
    node = nullptr;
  }

  std::string path, temp;
  int fd = -1;
  int failed = 0;
  int64_t written = 0;
  int64_t skip = 0;
  DATAOBJECT* walked = nullptr;  // counted
  const BUFFERCHAIN* walkedChain = nullptr;
  bSPOINTER* node = nullptr;
};

namespace {

RUNOUTPUT* MakeRunOutput(const std::string& name) { return new RUNOUTPUT(name); }

// A result's status, when it tells one, is a success.
int IsSuccessResult(DATARESULT* result) {
  char status[6] = {};
  TEXTSPAN span(status, int32_t(sizeof status));
  result->GetStatusText(&span);
  return !status[0] || std::strcmp(status, "0000") == 0 || status[0] == '2';
}

void LocalTimerFired(void* data) {
  LOCALREQUEST* local = static_cast<LOCALREQUEST*>(data);
  SVRSYSTEM* root = Root();
  if (!local || !root || !local->request || !local->type) return;
  DEFERRED deferred;
  {
    MSEMLOCK lock(root->localRequests.Mutex());
    if (local->cancelled) return;
    int rearmed = 0;
    if (local->schedule && local->schedule->ComputeNext(0)) rearmed = QueueSchedule(local);
    const int pending = MakePending(root, local);
    if (!rearmed && !pending && !local->inUse) deferred.GiveBack(local);
  }
  deferred.Run();
  ScheduleRun();
}

// Reads one line of a request file into `line`; false at the end of the file.
// `tooLong` is set for a line longer than the limit (the rest of it is skipped).
bool ReadRequestLine(FILE* file, std::string* line, bool* tooLong) {
  line->clear();
  *tooLong = false;
  int c = 0;
  bool any = false;
  bool cut = false;
  while ((c = std::fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == '\0') cut = true;
    if (cut) continue;
    if (line->size() >= kRequestFileLine) {
      *tooLong = true;
      continue;
    }
    line->push_back(char(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

int SubmitFile(const char* line, int persistent, int depth, std::vector<std::string>* open);

// A request file is a regular file: a pipe or a device would block the reader or
// feed it without end. Opened without waiting, then checked.
FILE* OpenRegularFile(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return nullptr;
  }
  FILE* file = ::fdopen(descriptor, "rb");
  if (!file) ::close(descriptor);
  return file;
}

int SubmitEntry(const char* line, int persistent, int depth, std::vector<std::string>* open) {
  if (line[0] != '@') return SubmitLine(line, persistent);
  return SubmitFile(line + 1, persistent, depth + 1, open);
}

int SubmitFile(const char* name, int persistent, int depth, std::vector<std::string>* open) {
  // Nested request files are bounded in depth, and a file already being read is
  // never read again in the same chain.
  if (depth > kRequestFileDepth) return 0;
  std::string fileName(name);
  while (!fileName.empty() && IsSkipChar(fileName.back())) fileName.pop_back();
  size_t start = 0;
  while (start < fileName.size() && IsSkipChar(fileName[start])) ++start;
  fileName.erase(0, start);
  if (fileName.empty()) return 0;
  const std::string path = ConfigPath(fileName.c_str());
  std::error_code error;
  std::string key = std::filesystem::weakly_canonical(path, error).string();
  if (error) key = path;
  for (const std::string& held : *open)
    if (held == key) return 0;
  FILE* file = OpenRegularFile(path);
  if (!file) return 0;
  open->push_back(key);
  int result = 1;
  std::string text;
  bool tooLong = false;
  for (int lines = 0; lines < 100000 && ReadRequestLine(file, &text, &tooLong); ++lines) {
    if (!text.empty() && text[0] == '\x1a') break;
    if (tooLong) {
      result = 0;
      break;
    }
    if (!text.empty() && text[0] == ';') continue;
    while (!text.empty() && IsSkipChar(text.back())) text.pop_back();
    if (text.empty()) continue;
    result = SubmitEntry(text.c_str(), persistent, depth, open);
    if (!result) break;
  }
  std::fclose(file);
  open->pop_back();
  return result;
}

// The type whose local-request commands know the word, in type order; the
// command's value word through `value`.
APPTYPE* FindCommandType(SVRSYSTEM* root, const char* word, int32_t* value) {
  CITERATOR<APPTYPE> walk;
  for (APPTYPE* type = walk.First(&root->manager.types); type; type = walk.Next()) {
    APPLOCAL* handler = type->localHandler;
    if (!handler || !handler->commands) continue;
    const KEYWORDREC* record = FindKeyword(handler->commands, word, 0, 0);
    if (record->live) {
      *value = record->value;
      walk.End();
      return type;
    }
  }
  return nullptr;
}

// A word of the status page's schedule texts (64 bytes).
void LoadScheduleWord(uint32_t number, const char* fallback, char* word) {
  if (LoadStringResource(number, word, 64) <= 0) CopyText(word, fallback, 64);
}

void WriteSubmitLog(APPTYPE* type, LOCALREQUEST* request, const char* line, const char* user) {
  if (!type->log) return;
  char format[128] = {};
  if (LoadStringResource(850, format, sizeof format) <= 0)
    CopyText(format, "%s request submitted from %s (ID=%lx):      ", sizeof format);
  char prefix[512];
  std::snprintf(prefix, sizeof prefix, format, type->name, user,
                static_cast<unsigned long>(request->request ? uint32_t(request->request->requestId) : 0));
  // The line may carry a password or an Authorization value: the log never does.
  const std::string masked = MaskSecrets(line);
  type->log->Write(prefix, masked.c_str());
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

FIELD* NewLocalText(const char* text) {
  DATAVALUE* field = new DATAVALUE();
  field->SetValue(std::string_view(text ? text : ""));
  return field;
}

int IsValidOutputFile(const char* name) {
  if (!name || !*name) return 0;
  const size_t length = std::strlen(name);
  if (length > 255) return 0;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return 0;
  }
  return 1;
}

LOCALREQUEST* MakeLocalRequest(APPTYPE* type, DATAREQUEST* request, LOCALTIMER* schedule,
                               int32_t linkLevel, const char* name, const char* outputFile) {
  LOCALREQUEST* made = new LOCALREQUEST;
  made->AddRef();
  made->type = type;
  if (type) type->AddRef();
  made->request = request;
  if (request) request->word2 = kLocalRequestMark;
  made->schedule = schedule;
  if (schedule) schedule->AddRef();
  made->linkLevel = linkLevel;
  CopyText(made->name, name, sizeof made->name);
  if (outputFile && *outputFile) made->outputFile = NewLocalText(outputFile);
  if (ServerSystem) ServerSystem->localState.saved = 0;
  return made;
}

void SetLocalParent(LOCALREQUEST* child, LOCALREQUEST* parent) {
  if (!child || !parent || child->parent) return;
  parent->AddRef();
  child->parent = parent;
  ++parent->children;
}

// ---------------------------------------------------------------- LOCALREQUEST

LOCALREQUEST::LOCALREQUEST() = default;

int LOCALREQUEST::ForGatewayPc() {
  LOCALREQUEST* from = this;
  for (int depth = 0; from->standing < 0 && from->parent && depth < 64; ++depth) from = from->parent;
  if (from->standing >= 0) return from->standing;
  if (!from->name[0]) return 1;
  SVRSYSTEM* root = Root();
  if (!root) return 0;
  USEROPTIONS& users = root->options.users;
  if (std::strcmp(users.localUserName, from->name) == 0) return 1;
  DATASTORE* store = users.Store();
  if (!store) return 0;
  MSEMLOCK lock(store->Mutex());
  APPUSER* user = users.FindUser(from->name);
  return user && user->IsLocalPC() ? 1 : 0;
}

LOCALREQUEST::~LOCALREQUEST() {
  // A schedule never stays on the timer list with this request as its data.
  DequeueSchedule(this);
  if (schedule) schedule->Release();
  schedule = nullptr;
  if (SVRSYSTEM* root = Root()) {
    LeavePending(root, this);
    LeaveChain(root, this);
  }
  pendingNode = nullptr;
  chainNode = nullptr;
  if (LOCALREQUEST* held = parent) {
    parent = nullptr;
    MSEMAPHORE* lock = Root() ? &ServerSystem->localRequests.Mutex() : nullptr;
    if (lock) lock->Reserve(-1);
    int releaseParent = 0;
    if (--held->children <= 0) {
      held->children = 0;
      // The last child of a request that stays only for its children lets it go;
      // a request kept for its next run or running keeps its own.
      if (held->keptForChildren && !held->inUse) {
        held->keptForChildren = 0;
        held->queueReleased = 1;
        releaseParent = 1;
      }
      if (!held->inUse) {
        // A parent that stays for its next run, or was cancelled, lets its
        // visited links go with its last child.
        if (IsScheduleQueued(held) || held->cancelled)
          WD_TRACE(TRC_APP, kLocalTrace, "cppo", "Local Request Complete - Parent",
                   static_cast<void*>(held), static_cast<void*>(held->request),
                   uint32_t(held->cancelled));
        ReleaseVisited(held);
      }
    }
    if (lock) lock->Release();
    if (releaseParent) held->Release();
    held->Release();
  }
  if (DATAREQUEST* owned = request) {
    request = nullptr;
    owned->word2 = 0;
    if (owned->result) owned->Reset(0);  // its last result goes with it
    owned->Finish();
  }
  if (filterList) filterList->Release();
  if (outputFile) outputFile->Release();
  filterList = outputFile = nullptr;
  ReleaseVisited(this);
  if (type) type->Release();
  type = nullptr;
}

int LOCALREQUEST::WriteBody(STREAMBUF* buffer) {
  const std::string text = CommandText(request);
  STREAMHEADER header;
  header.length = 212;
  buffer->BeginWrite(header);
  buffer->WriteWord(uint32_t(linkLevel));
  const uint8_t hasSchedule = schedule ? 1 : 0;
  buffer->Write(&hasSchedule, 1);
  WriteStreamText(buffer, type ? type->name : "");
  WriteStreamText(buffer, name);
  buffer->WriteWord(uint32_t(text.size()));
  WriteStreamText(buffer, text.c_str());
  buffer->EndWrite();
  if (schedule) buffer->WriteObject(schedule);
  return m_errorCode ? 0 : 1;
}

int LOCALREQUEST::ReadBody(STREAMBUF* buffer) {
  STREAMHEADER header;
  buffer->BeginRead(&header);
  if (header.flags & kStreamInvalid) {
    buffer->EndRead();
    return 0;
  }
  uint32_t word = 0;
  int complete = buffer->ReadWord(&word);
  linkLevel = int32_t(word);
  uint8_t hasSchedule = 0;
  complete = complete && buffer->Read(&hasSchedule, 1) == 1;
  char typeName[APPTYPE::kNameSize] = {};
  ReadStreamText(buffer, typeName, sizeof typeName);
  ReadStreamText(buffer, name, sizeof name);
  uint32_t length = 0;
  complete = complete && buffer->ReadWord(&length);
  if (length > kRequestTextLimit) length = kRequestTextLimit;
  std::string text(size_t(length) + 256, '\0');
  ReadStreamText(buffer, text.data(), text.size());
  text.resize(std::strlen(text.c_str()));
  buffer->EndRead();
  if (!complete) return 0;

  if (hasSchedule) {
    LOCALTIMER* timer = new LOCALTIMER;
    if (!timer) Abend("STG101");
    timer->AddRef();
    if (!buffer->ReadObject(timer)) {
      timer->Release();
      return 0;
    }
    schedule = timer;
  }
  SVRSYSTEM* root = Root();
  APPTYPE* found = root && typeName[0] ? root->manager.FindType(typeName) : nullptr;
  if (found) {
    type = found;
    type->AddRef();
  }
  if (type && type->definition && !text.empty()) {
    TEXTSPAN span(text.data(), int32_t(text.size()));
    if (DATAREQUEST* made = type->definition->CreateRequest(&span)) {
      made->SetCommand(text.c_str(), int32_t(text.size()));
      made->word2 = kLocalRequestMark;
      request = made;
      origin = uint32_t(made->requestId);
    }
  }
  return m_errorCode ? 0 : 1;
}

uint32_t LOCALREQUEST::BodySize(int forHeader) {
  const uint32_t base = uint32_t(CommandText(request).size()) + kBodyBase;
  return forHeader && schedule ? base + LOCALTIMER::kBodySize : base;
}

int LOCALREQUEST::Queue(int startNow, int front) {
  SVRSYSTEM* root = Root();
  if (!root) return 0;
  MSEMLOCK lock(root->localRequests.Mutex());
  if (cancelled || queueReleased) return 0;
  if (!chainNode) {
    CHAIN<LOCALREQUEST>& chain = root->localRequests;
    bSPOINTER* node = front ? chain.InsertBefore(this, chain.First()) : chain.Append(this);
    if (node == EndNode()) return 0;
    chainNode = node;
  }
  if (startNow) {
    startedAtOnce = 1;
    const int started = StartLocal(this, 0);
    if (started) ++root->localState.runningCount;
    return started;
  }
  return QueueSchedule(this);
}

int LOCALREQUEST::Cancel(int sameOrigin) {
  SVRSYSTEM* root = Root();
  DEFERRED deferred;
  int answer = 0;
  {
    MSEMAPHORE* lock = root ? &root->localRequests.Mutex() : nullptr;
    if (lock) lock->Reserve(-1);
    answer = CancelLocked(root, this, sameOrigin, &deferred);
    if (lock) lock->Release();
  }
  deferred.Run();
  ScheduleRun();
  return answer;
}

char* LOCALREQUEST::FormatEnd(char* text) {
  if (!text) return text;
  text[0] = '\0';
  if (!schedule) return text;
  char word[64] = {};
  auto load = [&](uint32_t number, const char* fallback) { LoadScheduleWord(number, fallback, word); };
  if (schedule->forever) {
    load(851, "forever");
    std::strcpy(text, word);
  } else if (schedule->endTime.IsSet()) {
    load(854, "until ");
    CopyText(text, (std::string(word) + schedule->untilText).c_str(), 64);
  } else if (schedule->runCount < 2) {
    load(853, "one time");
    std::strcpy(text, word);
  } else {
    load(852, " times");
    CopyText(text, (std::to_string(schedule->runCount) + word).c_str(), 64);
  }
  return text;
}

char* LOCALREQUEST::FormatRepeat(char* text) {
  if (!text) return text;
  text[0] = '\0';
  if (!schedule) return text;
  char word[64] = {};
  auto load = [&](uint32_t number, const char* fallback) { LoadScheduleWord(number, fallback, word); };
  if (schedule->repeatMinutes <= 0) {
    std::strcpy(text, schedule->repeatText);
  } else if (schedule->repeatMinutes == 1440) {
    load(856, "daily");
    std::strcpy(text, word);
  } else if (schedule->repeatMinutes == 10080) {
    load(857, "weekly");
    std::strcpy(text, word);
  } else {
    load(855, " minutes");
    CopyText(text, (std::to_string(schedule->repeatMinutes) + word).c_str(), 64);
  }
  return text;
}

char* LOCALREQUEST::FormatNextRun(char* text) {
  if (!text) return text;
  text[0] = '\0';
  if (!schedule) return text;
  if (schedule->IsQueued()) {
    char when[kTimeTextSize] = {};
    schedule->due.Format(when, 0, 0);
    std::strcpy(text, when);
  } else {
    std::strcpy(text, schedule->atText);
  }
  return text;
}

// ---------------------------------------------------------------- LOCALAPPREQUEST

LOCALAPPREQUEST::LOCALAPPREQUEST(LOCALREQUEST* localRequestArg, APPINSTANCE* instanceArg)
    : APPREQUEST(instanceArg), localRequest(localRequestArg) {}

LOCALAPPREQUEST::~LOCALAPPREQUEST() {
  if (!done) {
    done = 1;
    // The service request belongs to the local request: it is not finished here.
    if (message && message->process == this) message->process = nullptr;
    message = nullptr;
    EndRun(this);
  }
  // A file not made whole by now is not kept.
  delete output;
  output = nullptr;
}

void LOCALAPPREQUEST::Free(int abort) {
  if (!done) {
    done = 1;
    // The service request is kept for the next run: the base must not finish it.
    if (message && message->process == this) message->process = nullptr;
    message = nullptr;
    EndRun(this);
  }
  APPREQUEST::Free(abort);
}

uint32_t LOCALAPPREQUEST::RequestId() {
  if (localRequest && localRequest->origin) return localRequest->origin;
  return APPREQUEST::RequestId();
}

void LOCALAPPREQUEST::Completed(APPDEFINITION* definition) {
  APPREQUEST::Completed(definition);
  LOCALREQUEST* local = localRequest;
  if (!local) return;
  SVRSYSTEM* root = Root();
  DATARESULT* whole = nullptr;
  {
    MSEMAPHORE* lock = root ? &root->localRequests.Mutex() : nullptr;
    if (lock) lock->Reserve(-1);
    if (!local->finished) {
      DATARESULT* result = message ? message->result : nullptr;
      // The status is known from the head, also of a document still arriving.
      if (result) {
        char status[6] = {};
        TEXTSPAN span(status, int32_t(sizeof status));
        result->GetStatusText(&span);
        CopyText(local->status, status[0] ? status : "0000", sizeof local->status);
      }
      if (result && !result->streaming) {
        if (output && result->body) {
          whole = result;
          whole->AddRef();
        }
      }
      local->finished = 1;
      if (root && root->localState.runningCount > 0) --root->localState.runningCount;
    }
    if (lock) lock->Release();
  }
  // A successful result that came whole is written now (one handed on as it
  // arrives is written by its service as it comes, and any other is left to
  // the run's end: a failure's page never replaces the file).
  if (whole) {
    std::lock_guard<std::mutex> hold(output->lock);
    if (output->state == 0 && IsSuccessResult(whole)) {
      if (output->WriteWhole(whole->body)) output->Commit();
      else output->Discard();
      output->state = 2;
    }
    whole->Release();
  }
  ScheduleRun();
}

int LOCALAPPREQUEST::OutputArrived(DATAOBJECT* object) {
  if (!output || !object) return 0;
  std::lock_guard<std::mutex> hold(output->lock);
  if (output->state == 2) return 0;
  output->state = 1;
  return output->WriteArrived(object);
}

void LOCALAPPREQUEST::EndOutput(DATAOBJECT* object, int whole) {
  if (!output) return;
  std::lock_guard<std::mutex> hold(output->lock);
  if (output->state == 2) return;
  // What came since the last piece goes out first (a document that brought
  // no piece at all is written here whole).
  const int written = whole && object && (output->state == 1 ? output->WriteRest(object) : output->WriteWhole(object));
  output->state = 2;
  if (written) output->Commit();
  else output->Discard();
}

// ---------------------------------------------------------------- APPLOCAL

APPLOCAL::APPLOCAL(APPTYPE* typeArg) : type(typeArg) {}

APPLOCAL::~APPLOCAL() {
  if (buffer) MEMORYPOOL::FreeBlock(buffer);
  buffer = nullptr;
  bufferSize = 0;
}

// ---------------------------------------------------------------- submitting

int SubmitLocalRequest(const char* line, int persistent) {
  if (!line) return 0;
  std::vector<std::string> open;
  return SubmitEntry(line, persistent, 0, &open);
}

int SubmitLine(const char* line, int persistent) {
  SVRSYSTEM* root = Root();
  if (!root || !line) return 0;
  const int32_t linkLevel = SubmitDialogState.retrieve ? SubmitDialogState.linkLevels : -1;

  // The command word decides the service: the first word, else the first word of
  // each following clause, else "GET".
  APPTYPE* type = nullptr;
  int32_t value = 0;
  for (const char* cursor = line; cursor && !type;) {
    const char* scan = cursor;
    char word[192];
    if (ScanWord(&scan, word, sizeof word, 1, 1, " \t:;", nullptr) > 0)
      type = FindCommandType(root, word, &value);
    if (type) break;
    const char* semicolon = std::strchr(cursor, ';');
    cursor = semicolon ? semicolon + 1 : nullptr;
  }
  if (!type) type = FindCommandType(root, "GET", &value);
  if (!type) return 0;

  if (APPLOCAL* handler = type->localHandler; handler && handler->buffer && handler->bufferSize > 0)
    CopyText(handler->buffer, line, size_t(handler->bufferSize));

  const char* user = root->options.users.localUserName;
  LOCALREQUEST* request = ParseRequestLine(type, line, linkLevel, nullptr, 0, user,
                                           SubmitDialogState.resultFile, 0, 0);
  if (!request) return 0;
  request->persistent = persistent ? 1 : 0;
  WriteSubmitLog(type, request, line, user);
  if (!request->Queue((value & kLocalStartNow) != 0, (value & kLocalFront) != 0)) {
    request->Cancel(0);
    return 0;
  }
  SaveLocalRequests(kRequestFile);
  return 1;
}

LOCALREQUEST* CreateLocalRequest(APPTYPE* type, DATAREQUEST* request, int32_t linkLevel,
                                 uint32_t origin, const char* name, const char* outputFile,
                                 int queue, int front) {
  if (!type || !request) return nullptr;
  LOCALTIMER* schedule = new LOCALTIMER;
  if (!schedule) Abend("STG101");
  schedule->AddRef();
  schedule->due = TIMEVALUE(ScheduleClock ? uint32_t(ScheduleClock()) : CurrentTime());
  LOCALREQUEST* made = MakeLocalRequest(type, request, schedule, linkLevel, name, outputFile);
  schedule->Release();
  made->origin = origin ? origin : uint32_t(request->requestId);
  if (queue && !made->Queue(0, front)) {
    made->Cancel(0);
    return nullptr;
  }
  return made;
}

// ---------------------------------------------------------------- request file

int SaveLocalRequests(const char* fileName) {
  SVRSYSTEM* root = Root();
  if (!root || !fileName) return 0;
  const std::string path = ConfigPath(fileName);
  const std::string temp = path + ".tmp";
  // Written beside the old file, which one rename replaces: a failed or cut
  // save never costs the requests saved before.
  FILESTREAM file;
  file.ownerOnly = 1;
  if (file.Open(temp.c_str(), kRequestFileBuffer, 2) != 0) {
    file.Close();
    return 0;
  }
  uint32_t count = 0;
  {
    MSEMLOCK lock(root->localRequests.Mutex());
    std::vector<LOCALREQUEST*> saved;
    for (bSPOINTER* node = root->localRequests.First(); node != EndNode(); node = node->next) {
      LOCALREQUEST* request = node->As<LOCALREQUEST>();
      if (request && request->request && request->type && request->schedule && request->persistent)
        saved.push_back(request);
    }
    STREAMCOUNT counter(uint32_t(saved.size()));
    file.WriteObject(&counter);
    for (LOCALREQUEST* request : saved) {
      if (file.Result()) break;
      file.WriteObject(request);
      ++count;
    }
  }
  const int failed = file.Result() != 0;
  if (file.Close() != 0 || failed) {
    std::remove(temp.c_str());
    return 0;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return 0;
  }
  root->localState.saved = 1;
  return int(count);
}

int LoadLocalRequests(const char* fileName) {
  SVRSYSTEM* root = Root();
  if (!root || !fileName) return 0;
  const std::string path = ConfigPath(fileName);
  FILESTREAM file;
  if (file.Open(path.c_str(), kRequestFileBuffer, 1) != 0) {
    file.Close();
    return 0;
  }
  int read = 0;
  int readError = 0;
  DEFERRED deferred;
  {
    MSEMLOCK lock(root->localRequests.Mutex());
    STREAMCOUNT counter;
    if (!file.ReadObject(&counter) || file.Result()) {
      readError = 1;
    } else {
      for (uint32_t i = 0; i < counter.count; ++i) {
        LOCALREQUEST* request = new LOCALREQUEST;
        request->AddRef();
        if (!file.ReadObject(request) || file.Result()) {
          readError = 1;
          deferred.releases.push_back(request);
          break;
        }
        ++read;
        request->persistent = 1;
        if (request->schedule && request->request && request->type &&
            request->schedule->ComputeNext(1) && request->Queue(0, 0))
          continue;
        // Dropped: its service is gone, its schedule has ended or it could not be queued.
        LeaveChain(root, request);
        deferred.releases.push_back(request);
      }
    }
  }
  deferred.Run();
  if (file.Close() != 0) readError = 1;
  root->localState.loaded = 1;
  // A read error is never reported as success.
  if (readError) return read > 0 ? -read : -1;
  return read;
}

int RunPendingLocalRequests() {
  SVRSYSTEM* root = Root();
  if (!root) return 0;
  LOCALREQSTATE& state = root->localState;
  state.runPosted = 0;
  if (!root->serversStarted || root->shutdownInProgress || state.pending.IsEmpty()) return 0;
  int started = 0;
  DEFERRED deferred;
  {
    MSEMLOCK lock(root->localRequests.Mutex());
    MSEMLOCK pendingLock(state.pending.Mutex());
    for (int32_t n = state.pending.Count(); n > 0 && state.runningCount < RunLimit(state); --n) {
      LOCALREQUEST* request = state.pending.RemoveFirst();
      if (!request) break;
      request->pendingNode = nullptr;
      if (request->inUse) {
        request->pendingNode = state.pending.Append(request);
        if (request->pendingNode == EndNode()) request->pendingNode = nullptr;
        continue;
      }
      if (StartLocal(request, 0)) {
        ++state.runningCount;
        ++started;
        continue;
      }
      const int queued = IsScheduleQueued(request);
      WD_TRACE(TRC_APP, kLocalTrace, "cppc", "Local Request Submit - not queued on system pending",
               static_cast<void*>(request), static_cast<void*>(request->request),
               queued ? "Still Timer queued" : "Not Timer queued");
      if (!queued && !request->keptForChildren && request->children == 0) deferred.GiveBack(request);
    }
  }
  deferred.Run();
  return started;
}

void CloseLocalRequests() { CloseLocalRequests(ServerSystem); }

void CloseLocalRequests(SVRSYSTEM* root) {
  if (!root || root->localState.shuttingDown) return;
  std::vector<LOCALREQUEST*> held;
  {
    MSEMLOCK lock(root->localRequests.Mutex());
    {
      MSEMLOCK pendingLock(root->localState.pending.Mutex());
      while (LOCALREQUEST* request = root->localState.pending.RemoveFirst()) request->pendingNode = nullptr;
    }
    while (LOCALREQUEST* request = root->localRequests.RemoveFirst()) {
      request->chainNode = nullptr;
      request->cancelled = 1;
      DequeueSchedule(request);
      held.push_back(request);
    }
    root->localState.shuttingDown = 1;
  }
  if (TIMERCONTROL* timers = Timers()) timers->RemoveTimer(&root->localState.delayTimer);
  // Each request goes with its own reference; one with children goes with its
  // last child, one still running at the end of its run.
  for (LOCALREQUEST* request : held) {
    if (request->children > 0) {
      if (!request->queueReleased) request->keptForChildren = 1;
      continue;
    }
    if (request->inUse || request->keptForChildren || request->queueReleased) continue;
    request->queueReleased = 1;
    request->Release();
  }
}
