/*
 * Dials, hangs up and watches the numbered network lines, and decides when requests waiting for a
 * line are restarted or failed. ConnectLine checks a change under linesMutex and leaves the
 * blocking part to a worker thread; a line's new state reaches HandleLineState, which leads to
 * LineConnected or LineDropped. Those two update the line's marks and the dialing, active and
 * redial counts, may dial or hang up the next line, and take requests off the waiting chain.
 * Timers sample traffic, refresh lines and announce redials. Start must run before ConnectLine
 * will act, and where linesMutex and the waiting chain's mutex are held together, linesMutex is
 * taken first.
 */
#include "server/netiface.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comms/dialer.h"
#include "comms/routes.h"
#include "os/osiphlp.h"
#include "platform/keyword.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "platform/sysserv.h"
#include "platform/trace.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/svrsys.h"

// Both hooks are optional: while null, SampleLines skips its call and PlayLineSound stays silent.
SAMPLINGFN SamplingHook = nullptr;
PLAYSOUNDFN PlaySoundHook = nullptr;

// The two texts with %d are formats that need a line number before they can serve as keys. An
// option number added without a text here would still compile and leave a null pointer at the end
// of the array.
const char* const LineOptionKeys[LO_COUNT] = {
    "Redial",
    "Idle Disconnect",
    "Idle Minutes",
    "Keep Alive",
    "Repeat Dialing",
    "Repeat Dialing Count",
    "Repeat Failed Call",
    "Repeat Failed Frequency (Seconds)",
    "Connect When Launched",
    "Connect Upon Request",
    "Connect In Parallel With Line %d",
    "Connect If Line %d Drops",
    "Connect If Request Count Exceeded",
    "Active Request Count",
    "Has Local Users",
};

// The bases are default-constructed instead of copied. Identity and settings carry over, but
// connection marks, counters and the redial timer do not, so a copy of a connected line does not
// count as connected.
LINEINTERFACE::LINEINTERFACE(const LINEINTERFACE& other)
    : BASEITEM(), STORABLE(), owner(other.owner), number(other.number),
      menuCommand(other.menuCommand) {
  CopySettings(other);
}

LINEINTERFACE::~LINEINTERFACE() = default;

// Copies what is configured and leaves the target's number, owner and running state as they are.
void LINEINTERFACE::CopySettings(const LINEINTERFACE& other) {
  dialUp = other.dialUp;
  std::memcpy(phonebookEntry, other.phonebookEntry, sizeof(phonebookEntry));
  std::memcpy(options, other.options, sizeof(options));
  redialDelay = other.redialDelay;
}

// The comparison with "none" is case-sensitive: "NONE" counts as a configured entry.
int LINEINTERFACE::IsConfigured() const {
  return phonebookEntry[0] != 0 && std::strcmp(phonebookEntry, "none") != 0;
}

NETWORKINTERFACE::NETWORKINTERFACE() {
  for (int i = 0; i < kLineRecords; ++i) {
    lines[i] = &records[i];
    if (i < kUsedLines) {
      records[i].owner = this;
      records[i].number = i + 1;
      records[i].menuCommand = kLineMenuBase + i + 1;
    }
  }
}

namespace {

constexpr int32_t kKeepAliveSeconds = 120;
constexpr int32_t kNetworkRetrySeconds = 90;
// The values index the sounds array of the configuration, so their order is tied to the order of
// the configured sounds.
enum SOUND { SOUND_CONNECT = 0, SOUND_DISCONNECT, SOUND_LINE1_OPENED, SOUND_LINE1_CLOSED,
             SOUND_LINE2_OPENED, SOUND_LINE2_CLOSED };

SVRCFG* Config() { return ServerSystem ? &ServerSystem->configuration : nullptr; }
int ShuttingDown() { return ServerSystem && ServerSystem->shutdownInProgress; }
void* MainWindow() { return ServerSystem ? reinterpret_cast<void*>(ServerSystem->mainWindow) : nullptr; }
void PostEvent(uint32_t code, LPARAM data) { PostAppMessage(MainWindow(), code, data); }
void PostCommand(uint32_t command, LPARAM data) { PostAppCommand(MainWindow(), command, data); }

// Event 3214 with the string's text filled with the argument.
void PostStatusText(uint32_t stringNumber, const char* argument) {
  // The resource text itself is the format: it may hold one %s and no other conversion. The result
  // is cut to 511 characters.
  char format[256] = {};
  LoadStringResource(stringNumber, format, sizeof format);
  char text[512];
  std::snprintf(text, sizeof text, format, argument ? argument : "");
  // The text must outlive this call because the message is handled later. A successful post passes
  // ownership to the receiver, which has to free it with delete[]; after a failed post it is freed
  // here.
  char* copy = new char[std::strlen(text) + 1];
  std::strcpy(copy, text);
  if (!PostAppMessage(MainWindow(), EVT_STATUS_TEXT, copy)) delete[] copy;
}

void PlayLineSound(int index) {
  SVRCFG* c = Config();
  if (PlaySoundHook && c && c->sounds[index][0]) PlaySoundHook(c->sounds[index]);
}

int ServerReady() { return ServerSystem && ServerSystem->serversStarted; }

// Every definition of the manager, outside the lines mutex.
template <class F>
void ForEachDefinition(F f) {
  if (!ServerSystem) return;
  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* d = walk.First(&ServerSystem->manager.definitions); d; d = walk.Next()) f(d);
}

// A LAN line whose adapter the host reports down.
int LanInterfaceDown(LINKINTERFACE* link) {
  // A link of another class, or a null link, fails the cast and counts as not down.
  auto* w = dynamic_cast<WINSOCKINTERFACE*>(link);
  return w && w->AdapterDown();
}

// Bits per second of a connected line.
int64_t ConnectRate(LINEINTERFACE* line, LINKINTERFACE* link) {
  // The speed reported by the link wins, then the rate stored with the line, then the configured
  // default. The answer is 0 when none of them is known.
  auto* w = dynamic_cast<WINSOCKINTERFACE*>(link);
  if (w && w->connectSpeed) return w->connectSpeed;
  if (line->connectionRate) return line->connectionRate;
  SVRCFG* c = Config();
  return c ? c->defaultLocalNetworkSpeed : 0;
}

// Removes the timer before changing its fields, so re-arming neither queues it twice nor alters a
// queued entry. Intervals below one second become one. Without SpBlock.control nothing is queued,
// which is why LineDropped tests IsQueued before it counts a redial.
void ArmTimer(TIMER& timer, int32_t seconds, TIMERCALLBACK callback, void* data, int periodic) {
  if (!SpBlock.control) return;
  SpBlock.control->timers.RemoveTimer(&timer, 1);
  timer.callback = callback;
  timer.data = data;
  timer.interval = uint32_t(seconds > 0 ? seconds : 1);
  timer.periodic = periodic;
  SpBlock.control->timers.AddTimer(&timer, 1);
}

void DisarmTimer(TIMER& timer) {
  if (SpBlock.control) SpBlock.control->timers.RemoveTimer(&timer, 1);
}

// Gives back the reference under the same mutex that HandleLineState holds when it takes one.
void ReleaseLink(LINKINTERFACE* link) {
  if (LinkInterfaces) {
    MSEMLOCK lock(LinkInterfaces->Mutex());
    link->Release();
  } else {
    link->Release();
  }
}

// Restarts requests taken off the waiting chain, outside the lines mutex; each
// entry holds the reference the chain had. A request finished meanwhile (Free on
// another thread) is not queued again: the check and the queueing happen under
// the chain's mutex, which Free takes too.
void RestartRequests(CHAIN<APPREQUEST>& chain, std::vector<APPREQUEST*>& requests, int failed) {
  for (APPREQUEST* r : requests) {
    {
      MSEMLOCK wait(chain.Mutex());
      if (!r->freed) {
        // Set before Restart, so that the request already carries the mark when it runs again.
        if (failed) r->connectFailed = 1;
        r->Restart(0, nullptr);
      }
    }
    r->Release();
  }
  requests.clear();
}

// Takes every request off the waiting chain (its mutex held), with its reference.
void TakeAllWaiting(CHAIN<APPREQUEST>& chain, std::vector<APPREQUEST*>& into) {
  while (APPREQUEST* r = chain.RemoveFirst()) into.push_back(r);
}

// The lines manager whose figures the dialer resets when a line connects.
NETWORKINTERFACE* g_figuresOwner = nullptr;

// Start installs this as LineFiguresResetHook. Setting lastSampleMs to the present makes the first
// rate after connecting cover just the time since then, not the time the line was down.
void ResetLineFigures(WINSOCKINTERFACE* link) {
  NETWORKINTERFACE* lines = g_figuresOwner;
  if (!lines || !link) return;
  LINEINTERFACE* line = lines->Line(link->lineNumber);
  if (!line || line->number == 0) return;
  line->secondsConnected = 0;
  line->bytesReceived = line->bytesSent = 0;
  line->receiveRate = line->sendRate = 0;
  line->lastSampleMs = ProcessClockMs();
  line->lastActivity = TIMEVALUE(CurrentTime());
}

// The worker owns the job and the link reference taken for it, and gives both back when done. If
// no thread starts, HandleLineState does so instead.
struct WORKERJOB {
  NETWORKINTERFACE* lines;
  LINKINTERFACE* link;
  int32_t state;  // the state that started the worker; a hang-up may change the link's
};

// The manager's pointer is copied out because the job is deleted before the count goes down. The
// count is lowered last, since WaitForWorkers takes zero to mean that no worker is still using the
// record.
void DropWorkerEntry(void* argument) {
  auto* job = static_cast<WORKERJOB*>(argument);
  NETWORKINTERFACE* lines = job->lines;
  job->lines->LineDropped(job->link, 1, job->state);
  PostEvent(EVT_LINE_STATE, 0);
  ReleaseLink(job->link);
  delete job;
  --lines->workers;
}

void DialWorkerEntry(void* argument) {
  auto* line = static_cast<LINEINTERFACE*>(argument);
  NETWORKINTERFACE* lines = line->owner;
  NETWORKINTERFACE::DialWorker(line);
  --lines->workers;
}

// Runs the routine on a short-lived thread of its own; 0 when none could be made.
int StartWorker(NETWORKINTERFACE* lines, PGMROUTINE routine, void* argument, const char* name) {
  // Counted before the thread starts: a worker that finishes at once would otherwise bring the
  // count below zero, and WaitForWorkers could miss one about to run. On failure the count is
  // taken back and the argument stays with the caller.
  ++lines->workers;
  PGMTHREAD* thread = new PGMTHREAD(nullptr, nullptr, nullptr, 1);
  thread->SetName(name);
  if (lines->workerThreads.Start(thread, routine, argument)) return 1;
  --lines->workers;
  return 0;
}

}  // namespace

int64_t LineConnectRate(LINEINTERFACE* line, LINKINTERFACE* link) { return line ? ConnectRate(line, link) : 0; }

NETWORKINTERFACE::~NETWORKINTERFACE() {
  WaitForWorkers(10000);
  // A worker still running reads this record: it ends first.
  workerThreads.Join(-1);
  // The timer callbacks receive this object or one of its line records as data, so the timers
  // leave the queue before those are destroyed.
  DisarmTimer(samplingTimer);
  DisarmTimer(keepAliveTimer);
  for (LINEINTERFACE& line : records) DisarmTimer(line.redialTimer);
  // The hook is global and another manager may have been started since, so it is cleared just when
  // this object still owns it.
  if (g_figuresOwner == this) {
    g_figuresOwner = nullptr;
    LineFiguresResetHook = nullptr;
  }
  if (statisticsFile) std::fclose(statisticsFile);
  statisticsFile = nullptr;
  {
    // The chain holds a reference for each waiting request. Here the references are dropped
    // without restarting the requests.
    MSEMLOCK lock(waitingRequests.Mutex());
    while (APPREQUEST* r = waitingRequests.RemoveFirst()) r->Release();
  }
  satellites.Clear(1);
}

// Polls the count every 5 ms, then gives Join what is left of the time: with 10000 ms allowed and
// the count at zero after 40 ms, Join gets 9960. The answer is 1 only if the threads have been
// joined and the count is zero.
int NETWORKINTERFACE::WaitForWorkers(int32_t ms) {
  int32_t waited = 0;
  for (; workers.load() > 0 && waited < ms; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A worker counts itself out before its thread gives back its record.
  return workerThreads.Join(waited < ms ? ms - waited : 0) && workers.load() == 0;
}

namespace {

// SelectionText reads the live field of whatever FindKeyword returns without a null test, so a
// word that matches nothing has to yield a row whose live field is 0, like the closing one.
const KEYWORDREC kInterfaceKinds[] = {
    {"ALL", 0, 1, kInterfacesAll, 0, 0},
    {"DEFAULT", 3, 1, kInterfacesDefault, 0, 0},
    {"DYNAMIC", 3, 1, kInterfacesDynamic, 0, 0},
    {"", 0, 0, 0, 0, 0},
};

int IsInterfaceSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

}  // namespace

// Reads the first word as the kind. "ALL, eth0" gives kInterfacesAll with the text "eth0";
// "DYNAMIC" gives the quoted phonebook entries of the lines, so entries Home and Work become
// "Home","Work" with the quotes included. A null, empty or unknown setting gives the default kind
// and an empty text.
int NETWORKINTERFACE::SelectionText(const char* setting, std::string* text) {
  text->clear();
  const char* at = setting ? setting : "";
  while (IsInterfaceSeparator(*at)) ++at;
  char word[65] = {};
  size_t length = 0;
  while (at[length] && !IsInterfaceSeparator(at[length])) ++length;
  // The word buffer holds 64 characters and the NUL. A longer word is treated as the default kind,
  // not cut, since a cut word might match by accident.
  if (length >= sizeof(word)) return kInterfacesDefault;
  std::memcpy(word, at, length);
  const KEYWORDREC* kind = FindKeyword(kInterfaceKinds, word, 1, 1);
  if (!kind->live || kind->value == kInterfacesDefault) return kInterfacesDefault;
  at += length;
  while (IsInterfaceSeparator(*at)) ++at;
  if (kind->value == kInterfacesAll) {
    *text = at;
    return kInterfacesAll;
  }
  for (int n = 1; n <= lineCount; ++n) {
    const LINEINTERFACE* line = Line(n);
    // Stops at the first line without an entry, so a configured line behind a gap is not listed.
    if (!line->IsConfigured()) break;
    std::string name = std::string(text->empty() ? "" : ",") + "\"" + line->phonebookEntry + "\"";
    // A name that would exceed the limit ends the list whole; cutting it would leave an unclosed
    // quote.
    if (text->size() + name.size() > kSelectionTextSize) break;
    *text += name;
  }
  return kInterfacesDynamic;
}

int NETWORKINTERFACE::SelectInterfaces() {
  if (interfacesSelected) return 0;
  // Set before the work and not cleared in Stop, so a later Start does not repeat the selection,
  // even if this attempt fails. The answer 0 covers both "already done" and "default kind".
  interfacesSelected = 1;
  SVRCFG* c = Config();
  std::string text;
  const int kind = SelectionText(c ? c->outboundInterfaces : nullptr, &text);
  if (kind == kInterfacesDefault) return 0;
  return RefreshLinkInterfaces(kind, text.c_str());
}

int NETWORKINTERFACE::Start() {
  // Set first because ConnectLine refuses to act while it is 0, and this method dials further
  // down.
  started = 1;
  startTime = CurrentTime();
  ForEachDefinition([](APPDEFINITION* d) { d->PrepareNetwork(); });
  // The lines of the line sections are made (or found again) once per run.
  SelectInterfaces();
  usableLines = CountUsableLines();
  RefreshLines(1, 1);
  {
    MSEMLOCK lock(linesMutex);
    for (int n = 1; n <= lineCount; ++n) {
      LINEINTERFACE* line = Line(n);
      LINKINTERFACE* link = GetLinkInterface(n);
      if (link && line->active) {
        line->dialAttempts = 0;
        // A link that is already up when the server starts is adopted as connected instead of
        // being dialled again. Resetting the activity time below keeps the idle check from
        // counting time before the start.
        line->connected = link->up;
      }
      line->lastActivity = TIMEVALUE(CurrentTime());
    }
  }
  g_figuresOwner = this;
  LineFiguresResetHook = &ResetLineFigures;
  ArmTimer(samplingTimer, samplingInterval, &SampleLines, this, 1);
  ArmTimer(keepAliveTimer, kKeepAliveSeconds, &KeepAliveLines, this, 1);
  // Offline mode still samples and refreshes the lines, but dials none.
  if (offline) return 1;
  SVRCFG* c = Config();
  int dialled = 0;
  for (int n = 1; n <= lineCount; ++n) {
    LINKINTERFACE* link = GetLinkInterface(n);
    if (!link) break;
    LINEINTERFACE* line = Line(n);
    if (c) line->redialDelay = c->defaultRedialDelay;
    int launch = n == 1 ? line->options[LO_CONNECT_WHEN_LAUNCHED]
                        : line->options[LO_CONNECT_IN_PARALLEL] && Line(n - 1)->connected;
    if (link->dialUp && launch && !link->up && line->IsConfigured() && !dialled &&
        ConnectLine(n, 1, 1)) {
      dialled = 1;
      // LineConnected posts the initial requests when the dialing is over and the servers are
      // ready.
      initialRequestsPending = 1;
    }
  }
  return 1;
}

// Clears started first, so that ConnectLine and WantLine refuse new work. Waiting requests are
// then restarted as failed, outside the locks, and cannot queue for a line again. The figures hook
// goes after the wait for the workers, which may still be finishing a dial.
int NETWORKINTERFACE::Stop(int hangupMode) {
  started = 0;
  DisarmTimer(samplingTimer);
  DisarmTimer(keepAliveTimer);
  std::vector<APPREQUEST*> waiting;
  {
    MSEMLOCK lock(linesMutex);
    for (int n = 1; n <= lineCount; ++n) {
      LINEINTERFACE* line = Line(n);
      if (line->redialTimer.IsQueued()) {
        DisarmTimer(line->redialTimer);
        if (pendingRedials > 0) --pendingRedials;
      }
    }
    MSEMLOCK wait(waitingRequests.Mutex());
    TakeAllWaiting(waitingRequests, waiting);
  }
  RestartRequests(waitingRequests, waiting, 1);
  DisconnectLinkInterfaces(hangupMode);
  WaitForWorkers(10000);
  if (g_figuresOwner == this) {
    g_figuresOwner = nullptr;
    LineFiguresResetHook = nullptr;
  }
  OpenStatisticsFile(nullptr, 0);
  return 1;
}

void NETWORKINTERFACE::ConnectPendingLines() {
  if (offline) return;
  int dialled = 0;
  for (int n = 1; n <= lineCount; ++n) {
    LINKINTERFACE* link = GetLinkInterface(n);
    if (!link) continue;
    LINEINTERFACE* line = Line(n);
    if (link->stateCode != LINE_CONNECT_REQUESTED || line->connected || line->dialing) continue;
    // A line that neither connects at launch nor runs beside an active line is marked as on
    // demand. ConnectLine then does not count it as dialing, and DialWorker passes the mark on to
    // ConnectLinkInterface.
    int pending = 1;
    if (line->options[LO_CONNECT_WHEN_LAUNCHED]) pending = 0;
    if (n > 1 && line->options[LO_CONNECT_IN_PARALLEL] && Line(n - 1)->active) pending = 0;
    line->dialOnDemandPending = pending;
    if (ConnectLine(n, 1, 0)) {
      dialled = 1;
      initialRequestsPending = 1;
    }
  }
  // If nothing was dialled, no LineConnected will follow to release the initial requests, so they
  // are posted now over the line that is already active.
  if (!dialled && activeLines > 0) PostCommand(CMD_INITIAL_REQUESTS, 0);
}

int NETWORKINTERFACE::WantLine(APPREQUEST* request, int urgent, int lineNumber) {
  int n = lineNumber >= 1 && lineNumber <= lineCount ? lineNumber : 1;
  while (n > 1 && Line(n)->options[LO_CONNECT_IN_PARALLEL]) {
    if (Line(n - 1)->connected) break;
    --n;
  }
  if (!started || offline || ShuttingDown()) return 0;
  std::vector<APPREQUEST*> now, failed;
  int answer = 0;
  {
    MSEMLOCK lock(linesMutex);
    int redialWait = urgent && (pendingRedials > 0 || Line(n)->redialPending);
    // Leaves before the request is put on the chain, so a refused request has no reference or mark
    // to undo.
    if (!Line(1)->options[LO_CONNECT_UPON_REQUEST] && !redialWait) return 0;
    if (request) {
      MSEMLOCK wait(waitingRequests.Mutex());
      // Held for the restart, or by the chain while it waits.
      request->AddRef();
      std::atomic_ref<int32_t>(request->lineWaited).store(1, std::memory_order_release);
      // A request that finds the line connected, or that the chain does not accept, is restarted
      // at once instead of waiting for an event that would not release it.
      if (Line(n)->connected || waitingRequests.Append(request) == EndNode()) now.push_back(request);
    }
    // No second dial is started while one is under way or a redial is due; the end of that attempt
    // releases the chain in LineConnected or LineDropped.
    if (redialWait || linesDialing > 0) {
      answer = 1;
    } else if (ConnectLine(n, 1, 0)) {
      LINEINTERFACE* line = Line(n);
      line->requestSeen = line->requestStarted = line->idleMinutesOverride = 0;
      answer = 1;
    } else {
      MSEMLOCK wait(waitingRequests.Mutex());
      // When the dial cannot start, the whole chain fails, not just this request: nothing is
      // dialing that could release the others.
      TakeAllWaiting(waitingRequests, failed);
    }
  }
  RestartRequests(waitingRequests, now, 0);
  RestartRequests(waitingRequests, failed, 1);
  return answer;
}

void NETWORKINTERFACE::ForgetRequest(APPREQUEST* request) {
  APPREQUEST* held = nullptr;
  {
    MSEMLOCK wait(waitingRequests.Mutex());
    // Marked even when the request is no longer on the chain. RestartRequests may already have
    // taken it off, and its test of this mark under the same mutex then prevents the restart.
    request->freed = 1;
    for (bSPOINTER* node = waitingRequests.First(); node != EndNode(); node = node->next) {
      if (node->As<APPREQUEST>() != request) continue;
      waitingRequests.Remove(node);
      held = request;
      break;
    }
  }
  // The chain's reference; the caller still holds its own.
  if (held) held->Release();
}

// Starts a connect or a hang-up. The answer 1 means the line is already in the wanted state or a
// worker has been started, not that the line is up; the result arrives later as a line state.
// LineConnected and LineDropped call this while holding linesMutex, so that mutex has to allow
// being taken again by the same thread.
int NETWORKINTERFACE::ConnectLine(int lineNumber, int connect, int automatic) {
  if (ShuttingDown()) return 0;
  if (!started) {
    // Boxes belong to the GUI thread: the notice goes to the status line instead.
    PostStatusText(212, ProductName);
    return 0;
  }
  if (lineNumber < 1 || lineNumber > lineCount) return 0;
  LINKINTERFACE* link = GetLinkInterface(lineNumber);
  if (!link) return 0;
  LINEINTERFACE* line = Line(lineNumber);
  MSEMLOCK lock(linesMutex);
  // Set for hang-ups by the idle check as well as by the user. LineDropped reads it and then does
  // not redial.
  line->userHangup = connect ? 0 : 1;
  // A satellite link may count as active although its satellite part is neither up nor requested;
  // such a line must get past the "already in that state" test below.
  int idleSatellite = link->satellite && !line->dialOnDemandPending && !link->satelliteUp &&
                      !link->satelliteConnectRequested;
  // Nothing to do if the link is already as wanted. The exception is a hang-up while a redial is
  // pending: the link is down, yet the call goes on so that the redial timer is cancelled.
  if (!idleSatellite && (connect || !line->redialPending) &&
      (link->IsActive(0) ? 1 : 0) == (connect ? 1 : 0))
    return 1;
  if (line->redialTimer.IsQueued()) {
    DisarmTimer(line->redialTimer);
    if (pendingRedials > 0) --pendingRedials;
  }
  SVRCFG* c = Config();
  if (!line->IsConfigured() || (link->satellite && !(c && c->useProxyNetworking))) {
    PostStatusText(718, line->phonebookEntry);
    return 0;
  }
  // A LAN line is not connected automatically; that takes an explicit call with automatic 0.
  if (connect && automatic && !link->dialUp && !link->satellite) return 0;
  // Stays set until LineConnected or LineDropped clears it; KeepAliveLines passes over the line
  // meanwhile.
  link->unusable = 1;
  line->satellite = nullptr;
  line->openedForSatellite = 0;
  line->requestSeen = line->requestStarted = line->idleMinutesOverride = 0;
  if (!connect) {
    // Hanging up a line also affects the unbroken run of parallel lines after it. The loop ends at
    // the first line without that option.
    for (int n = lineNumber + 1; n <= lineCount && Line(n)->options[LO_CONNECT_IN_PARALLEL]; ++n)
      if (LINKINTERFACE* next = GetLinkInterface(n)) next->unusable = 1;
  }
  if (connect) {
    if (line->dialing) return 1;
    line->progressText[0] = 0;
    if (!line->dialOnDemandPending) SetLineDialing(line, 1);
  } else {
    line->connected = 0;
    line->idleHangup = 0;
    SetLineDialing(line, 0);
  }
  line->requestedState = connect ? 1 : 0;
  // A redial is silent, so repeated attempts do not play the opening sound again.
  if (!line->redialPending)
    PlayLineSound(lineNumber == 1 ? (connect ? SOUND_LINE1_OPENED : SOUND_LINE1_CLOSED)
                                  : (connect ? SOUND_LINE2_OPENED : SOUND_LINE2_CLOSED));
  // Dialling and hanging up wait on a worker of their own, never under this lock.
  if (!StartWorker(this, &DialWorkerEntry, line, "Line-Dial-Worker")) {
    // Without a worker no state change would ever clear the mark, and linesDialing would stay
    // above zero and hold back the waiting requests.
    if (connect) SetLineDialing(line, 0);
    return 0;
  }
  return 1;
}

// Runs on the worker thread. The wanted state is read from the line under the lock, not passed in.
// ConnectLinkInterface may block, so it is called with no lock held.
void NETWORKINTERFACE::DialWorker(void* argument) {
  auto* line = static_cast<LINEINTERFACE*>(argument);
  NETWORKINTERFACE* self = line->owner;
  LINKINTERFACE* link = GetLinkInterface(line->number);
  int connect = 0, onDemand = 0;
  {
    MSEMLOCK lock(self->linesMutex);
    connect = line->requestedState;
    onDemand = line->dialOnDemandPending;
    self->SetLineActive(line, connect);
    if (connect) {
      line->connectedHere = 1;
      if (!line->redialPending) line->lastActivity = TIMEVALUE(CurrentTime());
    }
    PostCommand(uint32_t(line->menuCommand), 1);
    // While this count is above zero RefreshLines returns at once and does not probe links that
    // are changing. Both ways out of this method lower it again.
    ++self->refreshing;
  }
  if (link && connect && LanInterfaceDown(link)) {
    // A LAN line whose adapter is down is never shown connected: it fails.
    {
      MSEMLOCK lock(self->linesMutex);
      --self->refreshing;
    }
    link->SetState(LINE_FAILED);
    self->LineDropped(link, 1, LINE_FAILED);
    return;
  }
  if (link) ConnectLinkInterface(line->number, connect, onDemand);
  {
    MSEMLOCK lock(self->linesMutex);
    --self->refreshing;
    line->dialOnDemandPending = 0;
  }
  // Called after the count is lowered; before that, it would return without refreshing.
  self->RefreshLines(0, 0);
}

int PostLineStateEvent(void* window, LINKINTERFACE* link) {
  if (!link) return 0;
  // The state is recorded now because the link may have moved on by the time the message is
  // handled. The receiver takes the event over through TakeLineStateEvent; if posting fails it is
  // deleted here. No reference to the link is added.
  auto* event = new LINESTATEEVENT{link, link->stateCode};
  if (PostAppMessage(window, EVT_LINE_STATE, event)) return 1;
  delete event;
  return 0;
}

// Frees the event, so it must be called once per message. Null data gives a null link and leaves
// the state untouched.
LINKINTERFACE* TakeLineStateEvent(void* data, int32_t* state) {
  auto* event = static_cast<LINESTATEEVENT*>(data);
  if (!event) return nullptr;
  LINKINTERFACE* link = event->link;
  if (state) *state = event->state;
  delete event;
  return link;
}

// Connections and plain disconnects are handled on the calling thread. Failures go to a worker,
// because LineDropped then hangs up the link, or are handled here when no worker starts. Other
// states just update the progress text.
void NETWORKINTERFACE::HandleLineState(LINKINTERFACE* link, int32_t state) {
  if (!link) return;
  LINEINTERFACE* line = Line(link->lineNumber);
  if (line && line->number && state != LINE_CONNECTED && state != LINE_DISCONNECTED)
    FormatLineStatus(link, line->progressText, sizeof line->progressText, 0);
  switch (state) {
    case LINE_CONNECTED:
      LineConnected(link);
      break;
    case LINE_DISCONNECTED:
      LineDropped(link, 1, state);
      break;
    case LINE_FAILED:
    case LINE_CREDENTIALS_REFUSED:
    case LINE_EXTENSION_FAILED:
    case LINE_DIAL_ERROR_TEXT:
    case LINE_BUSY:
    case LINE_CANNOT_DIAL:
    case LINE_DIAL_ERROR_1157:  // ends the dial like the others
    case LINE_DIAL_ERROR_NUMBER: {
      if (LinkInterfaces) {
        // The reference keeps the link alive until the worker has finished with it.
        MSEMLOCK lock(LinkInterfaces->Mutex());
        link->AddRef();
      } else {
        link->AddRef();
      }
      auto* job = new WORKERJOB{this, link, state};
      if (!StartWorker(this, &DropWorkerEntry, job, "Line-Drop-Worker")) {
        delete job;
        LineDropped(link, 1, state);
        ReleaseLink(link);
      }
      break;
    }
    default:
      break;
  }
}

void NETWORKINTERFACE::LineConnected(LINKINTERFACE* link) {
  if (!link) return;
  LINEINTERFACE* line = Line(link->lineNumber);
  if (!line || link->lineNumber > lineCount) return;
  if (LanInterfaceDown(link)) {
    link->SetState(LINE_FAILED);
    LineDropped(link, 1, LINE_FAILED);
    return;
  }
  if (auto* face = dynamic_cast<TCPINTERFACE*>(link)) face->OnConnected();
  const int n = line->number;
  {
    MSEMLOCK lock(linesMutex);
    link->unusable = 0;
    if (!line->redialPending) line->lastActivity = TIMEVALUE(CurrentTime());
    // The active and dialing marks change before the definitions are told and before the next line
    // is considered, since linesDialing decides below which requests may go.
    SetLineActive(line, 1);
    SetLineDialing(line, 0);
    line->maximumReceiveRate = line->maximumSendRate = 0;
    line->dialAttempts = 0;
    line->connected = 1;
    line->redialPending = 0;
    line->idleHangup = 0;
  }
  ForEachDefinition([link](APPDEFINITION* d) { d->LineStateChanged(link); });
  PlayLineSound(SOUND_CONNECT);
  std::vector<APPREQUEST*> restart;
  {
    MSEMLOCK lock(linesMutex);
    int parallelStarted = 0;
    if (n < lineCount) {
      LINEINTERFACE* next = Line(n + 1);
      LINKINTERFACE* nextLink = GetLinkInterface(n + 1);
      // The next line is dialled if it is not active, or if it is a satellite link whose satellite
      // part is neither up nor requested.
      if (nextLink && next->options[LO_CONNECT_IN_PARALLEL] && next->IsConfigured() &&
          (!next->active || (nextLink->satellite && !nextLink->satelliteUp &&
                             !nextLink->satelliteConnectRequested)))
        parallelStarted = ConnectLine(n + 1, 1, 1);
    }
    {
      MSEMLOCK wait(waitingRequests.Mutex());
      for (bSPOINTER* node = waitingRequests.First(); node != EndNode();) {
        // Read before the node may be removed, which would change its link.
        bSPOINTER* next = node->next;
        APPREQUEST* r = node->As<APPREQUEST>();
        // While another line is still being dialled, requests tagged "LOCA" stay on the chain and
        // the rest restart. They are released when the last dial ends, here or in LineDropped.
        if (!((parallelStarted || linesDialing > 0) && r->ClassTag() == MakeTag("LOCA"))) {
          waitingRequests.Remove(node);
          restart.push_back(r);
        }
        node = next;
      }
    }
    // Posted once, after the last dial has ended; clearing the flag keeps a second line from
    // posting it again.
    if (initialRequestsPending && linesDialing == 0 && ServerReady()) {
      initialRequestsPending = 0;
      PostCommand(CMD_INITIAL_REQUESTS, 0);
    }
    if (line->pendingCommand) {
      PostCommand(uint32_t(line->pendingCommand), 0);
      line->pendingCommand = 0;
    }
  }
  RestartRequests(waitingRequests, restart, 0);
  SVRCFG* c = Config();
  auto* w = dynamic_cast<WINSOCKINTERFACE*>(link);
  if (c && w && c->connectSpeedCheck && c->connectSpeedEntry[0] &&
      strcasecmp(link->deviceType, c->connectSpeedEntry) == 0) {
    // At most six speeds are compared and a zero ends the list; the first match gives a single
    // warning.
    for (int i = 0; i < 6 && c->connectSpeeds[i]; ++i)
      if (uint32_t(c->connectSpeeds[i]) == w->connectSpeed) {
        PostEvent(EVT_SPEED_WARNING, n);
        break;
      }
  }
}

void NETWORKINTERFACE::LineDropped(LINKINTERFACE* link, int real) {
  if (link) LineDropped(link, real, link->stateCode);
}

// Decides between redialling, a slower retry and giving the line up, then deals with the next line
// and the waiting requests. The state is passed in because the hang-up itself may change the
// link's. With real 0 the link is not disconnected, no immediate redial is considered and the
// active mark is kept.
void NETWORKINTERFACE::LineDropped(LINKINTERFACE* link, int real, int32_t state) {
  if (!link) return;
  // The hang-up neither waits nor reports again: this is the drop's handling.
  if (real && !link->down) link->Disconnect(0, 0);
  if (auto* face = dynamic_cast<TCPINTERFACE*>(link)) face->OnDisconnected();
  LINEINTERFACE* line = Line(link->lineNumber);
  if (!line || link->lineNumber > lineCount) return;
  const int n = line->number;
  // A line waiting for its redial is already down: a late "closed" changes nothing.
  if (state == LINE_DISCONNECTED && line->redialPending && !line->userHangup) return;
  SVRCFG* c = Config();
  int notifyDown = 0;
  int failedRequests = 0;
  std::vector<APPREQUEST*> restart;
  {
    MSEMLOCK lock(linesMutex);
    line->maximumReceiveRate = line->maximumSendRate = 0;
    resetMaxima = 1;
    const int wasDialing = line->dialing;
    const int wasConnected = line->connected;
    link->unusable = 0;
    // The same state has two meanings: LINE_FAILED on a connected line is a drop, on a line not
    // yet connected it is a failed call.
    const int dropped = state == LINE_FAILED && wasConnected;
    // Failed calls: a drop before the connection, and every dial error but
    // "cannot dial" (18), which no redial mends.
    const int failed = (state == LINE_FAILED && !wasConnected) || state == LINE_EXTENSION_FAILED ||
                       state == LINE_DIAL_ERROR_TEXT || state == LINE_BUSY ||
                       state == LINE_DIAL_ERROR_1157 || state == LINE_DIAL_ERROR_NUMBER;
    int redialNow = 0;
    if (real && !line->userHangup) {
      if (dropped) {
        line->connected = 0;
        // A dropped dial-up line is redialled at once. A parallel line does so only while the line
        // before it is active, unless separate redialling is configured; otherwise it is dialled
        // again when that line reconnects.
        if (line->options[LO_REDIAL] && link->dialUp) {
          if (n > 1 && line->options[LO_CONNECT_IN_PARALLEL] && !(c && c->separateRedial))
            redialNow = Line(n - 1)->active;
          else
            redialNow = 1;
        }
      } else if (failed && wasDialing && line->options[LO_REPEAT_DIALING] && link->dialUp) {
        ++line->dialAttempts;
        // With a count of 3, the first and second failures redial and the third gives up, so three
        // calls are made in total.
        redialNow = line->dialAttempts < line->options[LO_REPEAT_DIALING_COUNT];
      }
    }
    if (redialNow) {
      // The order matters: SetLineDialing clears redialPending when it ends a dial, so the mark
      // has to be set afterwards.
      SetLineDialing(line, 0);
      line->redialPending = 1;
      if (line->redialDelay > 0) {
        ArmTimer(line->redialTimer, line->redialDelay, &RedialTimer, line, 0);
        // If the timer could not be queued, the redial event is posted immediately; otherwise the
        // line would stay pending with nothing to wake it.
        if (line->redialTimer.IsQueued())
          ++pendingRedials;
        else
          PostEvent(EVT_REDIAL, n);
      } else {
        PostEvent(EVT_REDIAL, n);
      }
    } else {
      if (real) SetLineActive(line, 0);
      SetLineDialing(line, 0);
      line->connected = 0;
      line->idleHangup = 0;
      line->dialAttempts = 0;
      PostCommand(uint32_t(line->menuCommand), 1);
      notifyDown = 1;
      if (line->redialTimer.IsQueued()) {
        DisarmTimer(line->redialTimer);
        if (pendingRedials > 0) --pendingRedials;
      }
      // The line is given up for now, but a later attempt may be armed: after 90 seconds for a LAN
      // line, or after the configured frequency for a dial-up line that repeats failed calls. A
      // satellite link that is not dial-up gets none.
      if ((dropped || failed) && !line->userHangup) {
        int32_t after = 0;
        if (!link->dialUp && !link->satellite)
          after = kNetworkRetrySeconds;
        else if (link->dialUp && line->options[LO_REPEAT_FAILED_CALL])
          after = line->options[LO_REPEAT_FAILED_FREQUENCY];
        if (after > 0) {
          ArmTimer(line->redialTimer, after, &RedialTimer, line, 0);
          if (line->redialTimer.IsQueued()) ++pendingRedials;
        }
      }
    }
    int dialledNext = 0;
    if (n < lineCount) {
      LINEINTERFACE* next = Line(n + 1);
      LINKINTERFACE* nextLink = GetLinkInterface(n + 1);
      int parallel = next->options[LO_CONNECT_IN_PARALLEL];
      // The next line steps in if it is parallel to a line that was being dialled, or if it is set
      // to connect when this one drops or fails.
      if (nextLink && next->IsConfigured() && !nextLink->up &&
          ((wasDialing && parallel) || ((dropped || failed) && next->options[LO_CONNECT_IF_DROPS])))
        dialledNext = ConnectLine(n + 1, 1, 1);
      // After an ordinary end with no redial waiting, an active parallel line is hung up together
      // with the line it accompanies.
      if (!dialledNext && !dropped && !failed && pendingRedials == 0 && parallel && nextLink &&
          next->active)
        ConnectLine(n + 1, 0, 1);
    }
    if (linesDialing == 0) {
      int redialWaits = pendingRedials > 0;
      for (int k = 1; k <= lineCount && !redialWaits; ++k) {
        const LINEINTERFACE* line = Line(k);
        redialWaits = line && line->redialPending;
      }
      if (!redialWaits) {
        MSEMLOCK wait(waitingRequests.Mutex());
        TakeAllWaiting(waitingRequests, restart);
        failedRequests = activeLines == 0;
      }
      if (line->pendingCommand) {
        PostCommand(uint32_t(line->pendingCommand), 0);
        line->pendingCommand = 0;
      }
    }
  }
  // The definitions hear of the drop just when the line is really given up, not when a redial
  // follows.
  if (notifyDown) {
    ForEachDefinition([link](APPDEFINITION* d) { d->LineStateChanged(link); });
    PlayLineSound(SOUND_DISCONNECT);
  }
  RestartRequests(waitingRequests, restart, failedRequests);
}

// Answers 1 while a line is dialing or a dial-up link is up, and also when a worker is busy with a
// link. With dialledByUsOnly set, a dial-up link counts only if it was connected from here.
int NETWORKINTERFACE::RefreshLines(int dialledByUsOnly, int all) {
  if (refreshing) return 1;
  // Each eighth call that gets this far also refreshes the list of interfaces.
  if (++refreshCounter % 8 == 0) RefreshLinkInterfaces(0, nullptr);
  int answer = 0;
  for (int n = 1; n <= lineCount; ++n) {
    LINKINTERFACE* link = GetLinkInterface(n);
    if (!link) continue;
    LINEINTERFACE* line = Line(n);
    line->dialUp = link->dialUp;
    // Lines in the middle of a dial or redial are left alone. Links dialled here report their own
    // changes, so they are probed only when all is set.
    if ((all || !link->dialledHere) && !line->dialing && !line->redialPending &&
        !line->dialOnDemandPending)
      link->IsActive(1);
    if (line->dialing) answer = 1;
    if (link->dialUp && link->up && (!dialledByUsOnly || line->connectedHere)) answer = 1;
  }
  return answer;
}

// Opens an extra line when the number of active links reaches that line's threshold: with a
// threshold of 4, three links leave it closed and the fourth opens it. At most one line is started
// per call, and none past a pair that is still dialing, so the load can spread before the next
// check.
void NETWORKINTERFACE::CheckRequestLines() {
  if (offline || !started) return;
  const int32_t active = LinksOnEnabledLines.load();
  for (int n = 2; n <= lineCount; ++n) {
    LINEINTERFACE* line = Line(n);
    if (line->active || !line->options[LO_CONNECT_IF_COUNT_EXCEEDED]) continue;
    if (Line(n - 1)->dialing || line->dialing) return;
    LINKINTERFACE* link = GetLinkInterface(n);
    int32_t count = line->options[LO_ACTIVE_REQUEST_COUNT];
    if (count > 0 && line->IsConfigured() && link && active >= count && !link->up &&
        ConnectLine(n, 1, 1))
      return;
  }
}

int NETWORKINTERFACE::CountUsableLines() {
  int count = 0;
  for (int n = 1; n <= lineCount; ++n)
    if (Line(n)->IsConfigured() && HasLinkInterface(n)) ++count;
  return count;
}

int NETWORKINTERFACE::ConfiguredLineCount() {
  int last = 0;
  for (int n = 1; n <= lineCount && n <= kUsedLines; ++n)
    if (Line(n)->IsConfigured()) last = n;
  return last;
}

// The pointer refers to the line's own buffer, so its text changes with the progress of the dial.
// Null means no line is dialing.
const char* NETWORKINTERFACE::GetDialingText() {
  for (int n = 1; n <= lineCount; ++n)
    if (Line(n)->dialing) return Line(n)->progressText;
  return nullptr;
}

void NETWORKINTERFACE::SetLineActive(LINEINTERFACE* line, int flag) {
  MSEMLOCK lock(linesMutex);
  flag = flag ? 1 : 0;
  // Leaving when nothing changes keeps activeLines equal to the number of marked lines, however
  // often a state is reported.
  if (line->active == flag) return;
  resetMaxima = 1;
  line->active = flag;
  activeLines += flag ? 1 : -1;
  WD_TRACE(TRC_INTERFACE, 30, "cpiiiii", "SetLineActive", static_cast<void*>(line), line->number,
           activeLines, int32_t(CurrentTime() - line->lastActivity.value), line->active,
           line->dialing);
}

void NETWORKINTERFACE::SetLineDialing(LINEINTERFACE* line, int flag) {
  MSEMLOCK lock(linesMutex);
  flag = flag ? 1 : 0;
  if (line->dialing == flag) return;
  line->dialing = flag;
  linesDialing += flag ? 1 : -1;
  // Ending a dial also withdraws the pending redial. This happens only on a real change of the
  // mark, because of the early return above.
  if (!flag) line->redialPending = 0;
}

// Closes the present file and, given a name, opens another; a null name just closes. The answer is
// 0 if the new file cannot be opened, or if closing the old one or flushing the heading fails.
int NETWORKINTERFACE::OpenStatisticsFile(const char* fileName, int append) {
  int answer = 1;
  if (statisticsFile) {
    answer = std::fclose(statisticsFile) == 0;
    statisticsFile = nullptr;
  }
  if (!fileName) return answer;
  // Fixed when the file is opened so that the rows keep the width of the heading. Two usable lines
  // give seven columns: the time, two for each line and two totals.
  statisticsColumns = CountUsableLines();
  // Opening for reading only tests whether the file exists; an existing file that is appended to
  // gets no second heading.
  FILE* existing = append ? std::fopen(fileName, "r") : nullptr;
  if (existing) std::fclose(existing);
  statisticsFile = std::fopen(fileName, append ? "a" : "w");
  if (!statisticsFile) return 0;
  if (!existing) {
    std::fprintf(statisticsFile, "\"Time\"");
    for (int i = 1; i <= statisticsColumns; ++i)
      std::fprintf(statisticsFile, ",\"Line %d Receive\",\"Line %d Send\"", i, i);
    std::fprintf(statisticsFile, ",\"Total Receive\",\"Total Send\"\n");
    if (std::fflush(statisticsFile) != 0) answer = 0;
  }
  return answer;
}

void NETWORKINTERFACE::SetSamplingInterval(int32_t seconds) {
  DisarmTimer(samplingTimer);
  samplingInterval = seconds > 0 ? seconds : 1;
  // While stopped, the new interval is only stored, and Start arms the timer with it.
  if (started) ArmTimer(samplingTimer, samplingInterval, &SampleLines, this, 1);
}

// A name already known, compared with exact case, answers 1 without a second entry or a new status
// message.
int NETWORKINTERFACE::AddSatellite(const char* name) {
  if (!name || !*name) return 0;
  {
    MSEMLOCK lock(satellites.Mutex());
    for (bSPOINTER* node = satellites.First(); node != EndNode(); node = node->next)
      if (std::strcmp(node->As<DATAVALUE>()->name, name) == 0) return 1;
    satellites.Append(new DATAVALUE(name));
  }
  PostStatusText(720, name);
  return 1;
}

int NETWORKINTERFACE::IsSatellite(const char* name) {
  if (!name || !*name) return 0;
  MSEMLOCK lock(satellites.Mutex());
  for (bSPOINTER* node = satellites.First(); node != EndNode(); node = node->next)
    if (std::strcmp(node->As<DATAVALUE>()->name, name) == 0) return 1;
  return 0;
}

void NETWORKINTERFACE::RemoveSatellite(const char* name) {
  if (!name) return;
  int hangUp = 0;
  {
    MSEMLOCK lock(satellites.Mutex());
    for (bSPOINTER* node = satellites.First(); node != EndNode();) {
      bSPOINTER* next = node->next;
      DATAVALUE* v = node->As<DATAVALUE>();
      if (std::strcmp(v->name, name) == 0) {
        // The line's pointer is cleared before the entry is released, so it cannot be left
        // pointing at a freed satellite. The hang-up itself waits until the mutex is released.
        if (Line(1)->openedForSatellite && Line(1)->satellite == v) {
          hangUp = 1;
          Line(1)->satellite = nullptr;
          Line(1)->openedForSatellite = 0;
        }
        satellites.Remove(node);
        v->Release();
      }
      node = next;
    }
  }
  if (hangUp) ConnectLine(1, 0, 1);
  PostStatusText(721, name);
}

int NETWORKINTERFACE::ConnectLineForSatellite(int lineNumber, const char* name) {
  LINKINTERFACE* link = lineNumber >= 1 && lineNumber <= lineCount ? GetLinkInterface(lineNumber) : nullptr;
  // Read before connecting: a line that was already up was not opened for this satellite and must
  // not be hung up when the satellite leaves.
  const int wasActive = link && link->IsActive(0);
  const int answer = ConnectLine(lineNumber, 1, 0);
  if (!answer || wasActive || !name || !*name) return answer;
  LINEINTERFACE* line = Line(lineNumber);
  MSEMLOCK lock(satellites.Mutex());
  for (bSPOINTER* node = satellites.First(); node != EndNode(); node = node->next) {
    DATAVALUE* v = node->As<DATAVALUE>();
    if (std::strcmp(v->name, name) != 0) continue;
    MSEMLOCK guard(linesMutex);
    // Set after ConnectLine, which clears both fields. A name that AddSatellite has not recorded
    // leaves the line without a satellite.
    line->satellite = v;
    line->openedForSatellite = 1;
    break;
  }
  return answer;
}

// Runs on the sampling timer: takes each link's traffic since the last sample, works out rates and
// maxima, writes a statistics row and hangs up idle lines.
void NETWORKINTERFACE::SampleLines(void* data) {
  auto* self = static_cast<NETWORKINTERFACE*>(data);
  SVRCFG* c = Config();
  const uint32_t now = CurrentTime();
  const int64_t nowMs = ProcessClockMs();
  self->sampleCount.fetch_add(1, std::memory_order_acq_rel);  // odd while the lines are sampled
  FILE* file = self->statisticsFile;
  if (file) std::fprintf(file, "%u,", now - self->startTime);
  self->receiveTotal = self->sendTotal = 0;
  // Taken back at once: a line that comes or goes while this sample is taken
  // resets the maxima of the next one.
  const int32_t resetMaxima = self->resetMaxima.Exchange(0);
  if (resetMaxima) self->smoothedReceive = self->smoothedSend = 0;
  // Cycles through 1, 2, 3 and 4. In phase 1 the byte and second counts of the connected lines
  // start again, so they cover up to four samples.
  self->samplePhase = self->samplePhase % 4 + 1;
  if (SamplingHook) SamplingHook(nullptr);
  self->maximumReceiveSum = self->maximumSendSum = 0;
  int columns = 0;
  for (int n = 1; n <= self->lineCount; ++n) {
    LINKINTERFACE* link = GetLinkInterface(n);
    if (!link) continue;
    LINEINTERFACE* line = self->Line(n);
    int32_t received = 0, sent = 0;
    link->TakeTraffic(&received, &sent);
    if (line->connected) {
      if (self->samplePhase == 1) {
        line->secondsConnected = 0;
        line->bytesReceived = line->bytesSent = 0;
      }
      // A line without an earlier sample gets an elapsed time of 0 and no new rate, which also
      // avoids a division by zero.
      const int64_t elapsedMs = line->lastSampleMs ? nowMs - line->lastSampleMs : 0;
      if (elapsedMs > 0) {
        // 6000 bytes in 2000 ms give 3000 bytes a second. The product is formed in 64 bits, as 32
        // would overflow from about 2.1 million bytes on.
        line->receiveRate = int32_t(int64_t(received) * 1000 / elapsedMs);
        line->sendRate = int32_t(int64_t(sent) * 1000 / elapsedMs);
        line->bytesReceived += uint32_t(received);
        line->bytesSent += uint32_t(sent);
        line->secondsConnected += int32_t(elapsedMs / 1000);
      }
      line->lastSampleMs = nowMs;
      self->receiveTotal += line->receiveRate;
      self->sendTotal += line->sendRate;
      // Turns bits per second into a cautious figure in bytes: 56000 gives 5600, where an exact
      // eighth would be 7000.
      const int32_t capacity = int32_t(ConnectRate(line, link) / 10);
      if (resetMaxima) {
        line->maximumReceiveRate = line->maximumSendRate = 0;
        self->smoothedReceive += capacity;
      }
      line->maximumReceiveRate = std::max({line->maximumReceiveRate, capacity, line->receiveRate});
      line->maximumSendRate = std::max({line->maximumSendRate, capacity, line->sendRate});
      self->maximumReceiveSum += line->maximumReceiveRate;
      self->maximumSendSum += line->maximumSendRate;
      if (c && c->lineUtilizationFactor) {
        // With a capacity of 5600, rates of 3000 and 600 and a factor of 2, the credit is 1000. A
        // line used beyond its capacity gets 0.
        const int32_t spare = capacity - line->receiveRate - line->sendRate;
        link->spareCredit = spare > 0 ? spare / c->lineUtilizationFactor : 0;
      }
    } else {
      line->receiveRate = line->sendRate = 0;
      line->lastSampleMs = nowMs;
    }
    if (file && columns < self->statisticsColumns) {
      std::fprintf(file, "%d,%d,", line->receiveRate, line->sendRate);
      ++columns;
    }
    if (received > 0 || sent > 0 || link->trafficSeen || line->requestSeen || line->requestStarted) {
      line->lastActivity = TIMEVALUE(now);
      link->trafficSeen = 0;
      line->requestSeen = line->requestStarted = 0;
    } else if (line->connected && !(n > 1 && line->options[LO_CONNECT_IN_PARALLEL])) {
      // The override, which a new request or ConnectLine clears, goes before the configured
      // minutes; 0 means no idle hang-up.
      int32_t minutes = line->idleMinutesOverride
                            ? line->idleMinutesOverride
                            : (line->options[LO_IDLE_DISCONNECT] ? line->options[LO_IDLE_MINUTES] : 0);
      if (minutes > 0) {
        uint32_t latest = line->lastActivity.value;
        for (int k = n + 1; k <= self->lineCount && self->Line(k)->options[LO_CONNECT_IN_PARALLEL]; ++k)
          latest = std::max(latest, self->Line(k)->lastActivity.value);
        // Times are unsigned, so the order is tested first: a later activity time would make the
        // difference wrap to a huge value. Ten minutes mean 600 seconds.
        if (now >= latest && now - latest >= uint32_t(minutes) * 60u) {
          // Marked after the hang-up starts, which clears the mark of the last one.
          self->ConnectLine(n, 0, 1);
          line->idleHangup = 1;
        }
      }
    }
  }
  self->sampleCount.fetch_add(1, std::memory_order_acq_rel);
  if (file) {
    // Lines without a link wrote nothing, so the row is filled up to the width of the heading
    // before the totals.
    for (; columns < self->statisticsColumns; ++columns) std::fprintf(file, "0,0,");
  }
  // Half the old value and half the new, so a change fades in over several samples: from 4000, a
  // steady sum of 8000 gives 6000, then 7000.
  self->smoothedReceive = self->smoothedReceive / 2 + self->maximumReceiveSum / 2;
  self->smoothedSend = self->smoothedSend / 2 + self->maximumSendSum / 2;
  if (c && c->statusDisplay) PostEvent(EVT_LINE_STATE, 0);
  if (file) {
    std::fprintf(file, "%d,%d\n", self->receiveTotal, self->sendTotal);
    std::fflush(file);
  }
}

void NETWORKINTERFACE::KeepAliveLines(void* data) {
  auto* self = static_cast<NETWORKINTERFACE*>(data);
  for (int n = 1; n <= self->lineCount; ++n) {
    LINKINTERFACE* link = GetLinkInterface(n);
    // A line being connected or hung up is marked unusable and is not refreshed in the middle of
    // that change.
    if (!link || !self->Line(n)->options[LO_KEEP_ALIVE] || !link->up || link->unusable) continue;
    if (auto* face = dynamic_cast<TCPINTERFACE*>(link)) face->Refresh();
  }
  // Makes the next sample restart the maxima, so an old peak does not set the scale for good.
  self->resetMaxima = 1;
}

void NETWORKINTERFACE::RedialTimer(void* data) {
  auto* line = static_cast<LINEINTERFACE*>(data);
  NETWORKINTERFACE* self = line->owner;
  MSEMLOCK lock(self->linesMutex);
  // A line that dropped keeps its active mark until the redial: connected is what counts.
  if ((line->connected && !line->userHangup) || line->dialing) return;
  // The timer has fired, so its share of pendingRedials is given back. The dial is not made here
  // on the timer's time; the posted event asks for it.
  line->requestedState = 1;
  if (self->pendingRedials > 0) --self->pendingRedials;
  PostEvent(EVT_REDIAL, line->number);
}

void NETWORKINTERFACE::LineDropWorker(void* link) {
  if (!ServerSystem || !link) return;
  ServerSystem->lines.LineDropped(static_cast<LINKINTERFACE*>(link), 1);
  PostEvent(EVT_LINE_STATE, 0);
}

// Builds "name : state detail" from the link's present state. The buffer holds a terminated text
// even for a null link, and a text too long for it is cut. A state without a string number
// contributes just the link's own status text.
char* FormatLineStatus(LINKINTERFACE* link, char* buffer, int size, int withName) {
  if (!buffer || size <= 0) return buffer;
  buffer[0] = 0;
  if (!link) return buffer;
  uint32_t number = 0;
  const char* detail = link->statusText;
  switch (link->stateCode) {
    case LINE_OPENING: case LINE_CONFIGURED: case LINE_CONNECT_REQUESTED: number = 700; break;
    case LINE_DISCONNECTED: case LINE_CREDENTIALS_REFUSED: number = 701; break;
    case LINE_FAILED: number = 702; break;
    case LINE_DEVICE_CONNECTING: number = 703; break;
    case LINE_SECOND_STAGE: case LINE_AUTHENTICATED: number = 706; break;
    case LINE_DEVICE_CONNECTED: number = 704; break;
    case LINE_AUTHENTICATING: number = 705; break;
    case LINE_CONNECTED: number = 707; break;
    case LINE_DISCONNECTING: number = 711; break;
    case 13: number = 719; break;
    case LINE_EXTENSION_FAILED: number = 708; break;
    case LINE_DIAL_ERROR_TEXT: number = 736; break;
    case LINE_BUSY: number = 712; break;
    case LINE_CANNOT_DIAL: {
      SVRCFG* c = Config();
      // In this state the status text is a code, not words. It selects the message and is then
      // blanked, so that the bare digit does not appear behind it.
      if (std::strcmp(detail, "2") == 0)
        number = c && c->secondaryWinsockVersion[0] ? 714 : 716;
      else if (std::strcmp(detail, "3") == 0)
        number = 715;
      else if (std::strcmp(detail, "4") == 0)
        number = 717;
      else
        number = 713;
      detail = "";
      break;
    }
    case LINE_DIAL_ERROR_1157: number = 737; break;
    case LINE_DIAL_ERROR_NUMBER: number = 739; break;
    default: break;
  }
  char state[160] = {};
  if (number) LoadStringResource(number, state, sizeof state);
  char name[LINKINTERFACE::kNameSize] = {};
  if (withName) {
    if (std::strcmp(link->name, "Network Connection (via Dynamic IP Address)") == 0)
      LoadStringResource(750, name, sizeof name);
    else
      std::snprintf(name, sizeof name, "%s", link->name);
  }
  std::snprintf(buffer, size_t(size), "%s%s%s%s", name, withName ? " : " : "", state, detail);
  return buffer;
}
