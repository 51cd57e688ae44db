// The sockets library over BSD sockets. See ossock.h for what callers rely on.
//
// The system headers come first and their values are copied into `lx`; the macros
// that share a name with ours are then removed so that ossock.h can be read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace lx {
constexpr int kAfInet = AF_INET;
constexpr int kSolSocket = SOL_SOCKET;
constexpr int kSoReuseAddr = SO_REUSEADDR;
constexpr int kSoKeepAlive = SO_KEEPALIVE;
constexpr int kSoBroadcast = SO_BROADCAST;
constexpr int kSoLinger = SO_LINGER;
constexpr int kSoOobInline = SO_OOBINLINE;
constexpr int kSoSndBuf = SO_SNDBUF;
constexpr int kSoRcvBuf = SO_RCVBUF;
constexpr int kSoError = SO_ERROR;
constexpr int kIpHdrIncl = IP_HDRINCL;
constexpr int kTcpNoDelay = TCP_NODELAY;
constexpr unsigned long kFionRead = FIONREAD;
constexpr unsigned long kAtMark = SIOCATMARK;
constexpr int kStream = SOCK_STREAM;
constexpr int kDgram = SOCK_DGRAM;
constexpr int kRaw = SOCK_RAW;
constexpr int kMsgOob = MSG_OOB;
constexpr int kMsgPeek = MSG_PEEK;
constexpr int kMsgMore = MSG_MORE;
}  // namespace lx

#undef AF_INET
#undef SOL_SOCKET
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_BROADCAST
#undef SO_LINGER
#undef SO_OOBINLINE
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_ERROR
#undef SO_TYPE
#undef IP_HDRINCL
#undef TCP_NODELAY
#undef FIONBIO
#undef FIONREAD
#undef INADDR_ANY
#undef INADDR_NONE
#undef htonl
#undef htons
#undef ntohl
#undef ntohs

#include "os/oslib.h"
#include "os/ossock.h"
#include "os/osthread.h"

namespace winsock {
namespace {

thread_local int t_lastError = 0;
thread_local BLOCKINGHOOK t_blockingHook = nullptr;

int Fail(int error) {
  t_lastError = error;
  return SOCKET_ERROR;
}

int FromErrno(int e) {
  switch (e) {
    case EAGAIN:
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN:
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EBADF: return WSAEBADF;
    case EFAULT: return WSAEFAULT;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EINTR: return WSAEINTR;
    default: return WSAEINVAL;
  }
}

int FailErrno(int e) { return Fail(FromErrno(e)); }

// ---- Sessions ---------------------------------------------------------------

std::mutex g_startMutex;
std::atomic<int> g_startups{0};

bool Started() { return g_startups.load() > 0; }

// The answer for a number that names no open socket.
int NotASocket() { return Fail(Started() ? WSAENOTSOCK : WSANOTINITIALISED); }

// ---- The socket table -------------------------------------------------------
// A socket number is (generation << 20) | slot. The slot's record lives for the
// process; the generation changes at every close, so an old number never matches.

constexpr uint32_t kSlotBits = 20;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationLimit = 0x7FF;
// Every socket number fits in 32 bits.
constexpr uint64_t kSocketMask = 0xFFFFFFFFu;

struct SOCKREC {
  std::mutex mutex;
  uint32_t handle = 0;  // 0 while the slot is free or the socket is being closed
  uint32_t generation = 0;
  int fd = -1;
  int users = 0;  // calls under way on the descriptor
  bool closing = false;
  bool hardClose = false;  // SO_LINGER on with time 0
  int type = SOCK_STREAM;
  bool nonBlocking = false;
  bool listening = false;
  bool connecting = false;
  bool connected = false;
  bool oobInline = false;
  bool sendShut = false;
  bool recvShut = false;
  int connectionErrno = 0;  // reset or time-out seen; later reads answer it
  int soError = 0;          // pending socket error taken from the kernel, for SO_ERROR
  // WSAAsyncSelect
  HWND window = nullptr;
  uint64_t windowSerial = 0;  // the number of the window selected (see OSWINDOW::SerialOf)
  uint32_t message = 0;
  int32_t mask = 0;
  int32_t enabled = 0;
  bool closeReported = false;
  bool inEpoll = false;
  int set = -1;        // the epoll set it is registered in, while inEpoll
  uint32_t armed = 0;  // the events registered in epoll now (edge-triggered)
  uint32_t armedAt = 0;  // the wake count when they were registered
  bool readDeferred = false;  // a read filled its buffer: FD_READ waits for its reader
  uint32_t wakes = 0;  // wakes the engine has processed for the socket
  bool closeWaits = false;  // the peer's end was seen; its FD_CLOSE waits for the data
  bool urgentSeen = false;  // urgent data came: a read may stop short at its mark

  void Reset() {
    handle = 0;
    fd = -1;
    users = 0;
    closing = hardClose = nonBlocking = listening = connecting = connected = false;
    oobInline = sendShut = recvShut = closeReported = inEpoll = false;
    set = -1;
    armed = 0;
    readDeferred = closeWaits = urgentSeen = false;
    type = SOCK_STREAM;
    connectionErrno = soError = 0;
    window = nullptr;
    windowSerial = 0;
    message = 0;
    mask = enabled = 0;
  }
};

// Records are made under the table's mutex and published in chunks of slots
// that, like the records, live for the process: a look-up (every call, every
// event) reads them without a lock.
constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr uint32_t kChunks = (kSlotMask + 1) >> kChunkBits;

std::mutex g_tableMutex;
uint32_t g_slotCount = 1;  // slots made so far; slot 0 is never used
std::vector<uint32_t> g_freeSlots;
std::atomic<std::atomic<SOCKREC*>*> g_chunks[kChunks];

SOCKREC* Slot(SOCKET s) {
  const uint32_t index = s & kSlotMask;
  std::atomic<SOCKREC*>* chunk = g_chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? chunk[index & (kChunkSlots - 1)].load(std::memory_order_acquire) : nullptr;
}

// A new socket number for the descriptor; INVALID_SOCKET when the table is full.
SOCKET Register(int fd, int type, SOCKREC** out) {
  uint32_t index;
  SOCKREC* r;
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (!g_freeSlots.empty()) {
      index = g_freeSlots.back();
      g_freeSlots.pop_back();
      r = Slot(index);
    } else {
      if (g_slotCount > kSlotMask) return INVALID_SOCKET;
      index = g_slotCount++;
      std::atomic<std::atomic<SOCKREC*>*>& chunkAt = g_chunks[index >> kChunkBits];
      std::atomic<SOCKREC*>* chunk = chunkAt.load(std::memory_order_relaxed);
      if (!chunk) {
        chunk = new std::atomic<SOCKREC*>[kChunkSlots]();
        chunkAt.store(chunk, std::memory_order_release);
      }
      r = new SOCKREC;
      chunk[index & (kChunkSlots - 1)].store(r, std::memory_order_release);
    }
  }
  std::lock_guard<std::mutex> lock(r->mutex);
  r->Reset();
  r->generation = r->generation % kGenerationLimit + 1;
  r->handle = (r->generation << kSlotBits) | index;
  r->fd = fd;
  r->type = type;
  if (out) *out = r;
  return r->handle;
}

void FreeSlot(SOCKREC* r, uint32_t index) {
  (void)r;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  g_freeSlots.push_back(index);
}

// A call under way on a socket: keeps the descriptor open (a close meanwhile only
// shuts it down; the last user closes it).
class USE {
 public:
  explicit USE(SOCKET s) {
    SOCKREC* r = Slot(s);
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->handle != s || r->closing) return;
    ++r->users;
    m_rec = r;
    m_fd = r->fd;
    m_index = s & kSlotMask;
    m_wakes = r->wakes;
  }
  ~USE() {
    if (!m_rec) return;
    if (!m_ended) {
      std::lock_guard<std::mutex> lock(m_rec->mutex);
      EndLocked();
    }
    if (m_closeFd >= 0) {
      ::close(m_closeFd);
      FreeSlot(m_rec, m_index);
    }
  }
  // Ends the call under the socket's lock, which the caller holds (it saves
  // the destructor taking the lock again); the descriptor is not used after.
  // The last call on a socket closed meanwhile closes the descriptor when it
  // goes out of scope.
  void EndLocked() {
    if (--m_rec->users == 0 && m_rec->closing) {
      m_closeFd = m_rec->fd;
      m_rec->fd = -1;
    }
    m_ended = true;
  }
  USE(const USE&) = delete;
  USE& operator=(const USE&) = delete;
  explicit operator bool() const { return m_rec != nullptr; }
  SOCKREC* operator->() const { return m_rec; }
  SOCKREC* rec() const { return m_rec; }
  int fd() const { return m_fd; }
  // The socket's wake count when the call began.
  uint32_t wakes() const { return m_wakes; }

 private:
  SOCKREC* m_rec = nullptr;
  int m_fd = -1;
  uint32_t m_index = 0;
  uint32_t m_wakes = 0;
  bool m_ended = false;
  int m_closeFd = -1;
};

// Reads and clears the kernel's pending error, keeping it for SO_ERROR.
int TakeSoError(SOCKREC* r) {
  int e = 0;
  socklen_t n = sizeof e;
  if (::getsockopt(r->fd, lx::kSolSocket, lx::kSoError, &e, &n) != 0) e = errno;
  if (e) r->soError = e;
  return e;
}

int CloseError(int e) {
  if (e == ECONNRESET || e == EPIPE) return WSAECONNRESET;
  if (e == ETIMEDOUT) return WSAETIMEDOUT;
  return e ? WSAECONNABORTED : 0;
}

// ---- The event engine -------------------------------------------------------
// One epoll thread, or the window thread that serves the sockets in its own
// wait. A socket stays registered, edge-triggered, for the events it may post:
// the kernel reports it again only when something new happens on it (bytes,
// room, the peer's end), so a wake that posted an event leaves the registration
// as it is. A condition that held when its event could not be posted (the event
// awaits the call that consumes it) is not reported again by itself; the calls
// that re-enable an event therefore register the socket anew, which makes the
// kernel report what holds now. The one exception is a receive that drained the
// socket: bytes arriving after it are new and are reported, so it registers
// nothing unless a wake was served while it ran (that wake may have passed over
// bytes it could not post yet). A read that filled its buffer is followed by
// another from its reader; sockets whose reader stopped after one are registered
// anew by the engine after a short while.
//
// The engine's set, its wake and its thread's own set are made at the first
// start and kept for the process, like the lanes' sets below. Window threads
// that serve the sockets wait on that set, and the library cannot end them: a
// session that ends (the last WSACleanup) while one of them waits must not
// close the set under it, nor let its number go to another descriptor that a
// later call would then register in or wait on. A stop ends the engine's own
// thread (told, then joined); the windows' waits go on as they are and serve
// the next session's sockets.

constexpr int kDeferredReadMs = 20;

struct ENGINE {
  std::mutex mutex;
  // Made at the first start, never closed (see above).
  std::atomic<int> epoll{-1};
  std::atomic<int> wake{-1};
  // The engine thread's own wait: its wake, and the sockets' set while no
  // window thread serves the sockets in its own wait. Guarded by helperMutex.
  int own = -1;
  std::mutex helperMutex;
  int helpers = 0;
  // The same count, read by a window thread before each of its waits.
  std::atomic<int> serving{0};
  // Whether the engine's thread runs (between a start and a stop).
  bool running = false;
  std::thread thread;
  std::atomic<bool> stop{false};
  // Sockets whose arming for reading waits on their reader.
  std::mutex deferMutex;
  std::vector<SOCKET> deferred;

  void Start();
  void Stop();
  void Run();
  // Processes the sockets the set reports now; without waiting.
  void ServeSockets();
  // Processes the sockets among the events a wait on the set reported (a
  // window thread's wake among them is passed over).
  void Serve(const epoll_event* events, int n);
  // A window thread starts or stops serving the sockets in its own wait.
  void AddHelper();
  void RemoveHelper();
  void Defer(SOCKET s);
  void ArmDeferred();
  ~ENGINE() { Stop(); }
};

ENGINE& Engine() {
  static ENGINE engine;
  return engine;
}

// A window whose thread serves only the sockets selected to that window has
// a set of its own (a lane): its sockets are registered there, not in the
// engine's set, and its thread's wait on that set finds their events and
// nothing else. A lane's set and wake are made once and kept for the
// process, so that a socket registered in a lane never names a closed set; a
// lane whose window went is given to the next window that asks.
constexpr int kLanes = 16;
struct LANE {
  std::atomic<OSWINDOW*> window{nullptr};
  int set = -1;
  int wake = -1;
};
LANE g_lanes[kLanes];
std::mutex g_laneMutex;
std::atomic<int> g_lanesTaken{0};  // lanes ever given out: the look-ups stop there

// The set a socket selected to its window is registered in.
int SetFor(const SOCKREC* r) {
  const int taken = g_lanesTaken.load(std::memory_order_acquire);
  if (r->window)
    for (int i = 0; i < taken; ++i)
      if (g_lanes[i].window.load(std::memory_order_acquire) == r->window) return g_lanes[i].set;
  return Engine().epoll.load();
}

LPARAM SelectReply(int32_t event, int error) {
  return static_cast<LPARAM>((static_cast<uint32_t>(error) << 16) | static_cast<uint32_t>(event));
}

uint32_t Interest(const SOCKREC* r) {
  if (!r->window || !r->mask || r->closing) return 0;
  int32_t on = r->mask & r->enabled;
  if (r->readDeferred) on &= ~FD_READ;
  uint32_t ev = 0;
  if (r->listening) {
    if (on & FD_ACCEPT) ev |= EPOLLIN;
  } else if (r->connecting) {
    ev |= EPOLLOUT;  // to learn that the connect ended, whatever is asked
  } else if (r->connected || r->type != SOCK_STREAM) {
    if (on & FD_READ) ev |= EPOLLIN;
    if (on & FD_WRITE) ev |= EPOLLOUT;
    if ((on & FD_OOB) && !r->oobInline) ev |= EPOLLPRI;
    // Urgent data stops a read short at its mark: watched along with reading,
    // so that a short read is known to have drained the socket only when none came.
    if (r->type == SOCK_STREAM && (on & FD_READ)) ev |= EPOLLPRI;
    if (r->type == SOCK_STREAM && (on & FD_CLOSE) && !r->closeReported) ev |= EPOLLRDHUP;
  }
  return ev;
}

void Disarm(SOCKREC* r) {
  if (!r->inEpoll) return;
  if (r->set >= 0) ::epoll_ctl(r->set, EPOLL_CTL_DEL, r->fd, nullptr);
  r->inEpoll = false;
  r->set = -1;
  r->armed = 0;
}

// Registers the socket for `want`: the kernel looks at its present state and
// reports at once what holds.
void Register(SOCKREC* r, int ep, uint32_t want) {
  // A socket selected to another window moves to that window's set.
  if (r->inEpoll && r->set != ep) Disarm(r);
  epoll_event ev{};
  ev.events = want | EPOLLET;
  ev.data.u64 = r->handle;
  int rc = ::epoll_ctl(ep, r->inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r->fd, &ev);
  if (rc == 0) {
    r->inEpoll = true;
    r->set = ep;
    r->armed = want;
    r->armedAt = r->wakes;
    r->closeWaits = false;  // reported again if it still holds
  }
}

// Registers the socket anew for what it may post, for a call that re-enabled an
// event or changed what the socket may post: a condition that held meanwhile is
// reported.
void Rearm(SOCKREC* r) {
  const uint32_t want = Interest(r);
  const int ep = SetFor(r);
  if (!want || ep < 0) {
    Disarm(r);
    return;
  }
  // Registered for the same events in the same set, and no wake served
  // since: what held then is reported by that registration still (or was
  // not there), and nothing was passed over since. A new socket's options
  // and its selection to a window cost no second registration.
  if (r->inEpoll && r->set == ep && r->armed == want && r->armedAt == r->wakes) return;
  Register(r, ep, want);
}

// After a wake. While the registration covers what the socket may post, it is
// left alone: an event that was posted is reported again when something new
// happens. `seen` is the state found by a wake that posted nothing: conditions
// that hold but cannot be posted are left out until the program's next call, so
// that bytes for a reader that has not read yet do not wake the engine again and
// again.
void Rewatch(SOCKREC* r, short seen) {
  uint32_t want = Interest(r);
  if (want && seen) {
    if (seen & (POLLERR | POLLHUP)) {
      want = 0;
    } else {
      if (seen & POLLIN) want &= ~uint32_t(EPOLLIN);
      if (seen & POLLOUT) want &= ~uint32_t(EPOLLOUT);
      if (seen & POLLPRI) want &= ~uint32_t(EPOLLPRI);
      if (seen & POLLRDHUP) want &= ~uint32_t(EPOLLRDHUP);
    }
  }
  const int ep = SetFor(r);
  // Nothing more to post until the program's next call: a registration that
  // stays costs nothing meanwhile, and that call finds it in place.
  if (!want && !seen && r->inEpoll && ep >= 0) return;
  if (!want || ep < 0) {
    Disarm(r);
    return;
  }
  if (r->inEpoll && r->set == ep && (seen ? r->armed == want : (r->armed & want) == want)) return;
  Register(r, ep, want);
}

// After a receive that drained a stream socket (a short read, or none to be
// had): whether the registration as it stands reports what may come, so that
// nothing need be registered. Not when a wake was served since the receive
// began, when the peer's end waits to be posted, or when urgent data may have
// stopped the read short.
bool ReadStaysWatched(const SOCKREC* r, uint32_t wakesAtStart) {
  const uint32_t want = Interest(r);
  return want && r->inEpoll && r->set == SetFor(r) && (r->armed & want) == want &&
         r->wakes == wakesAtStart &&
         !r->closeWaits && !r->urgentSeen;
}

int Post(SOCKREC* r, int32_t event, int error, int& posted) {
  if (!(r->mask & r->enabled & event)) return 0;
  r->enabled &= ~event;
  // Not to a window made since at the address of the one selected.
  PostMessageToSerial(r->window, r->windowSerial, r->message, r->handle, SelectReply(event, error));
  ++posted;
  return 1;
}

// Posts the enabled events that hold, as the wake reported them (`fired`, for
// the events `armed`); epoll's and poll's event bits are the same.
void Process(SOCKREC* r, uint32_t fired, uint32_t armed) {
  static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLPRI == POLLPRI &&
                EPOLLRDHUP == POLLRDHUP && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP);
  if (!r->window || !r->mask) {
    Disarm(r);
    return;
  }
  short ev = short(fired & (EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP | EPOLLERR | EPOLLHUP));
  int posted = 0;
  if (r->listening) {
    if (ev & POLLIN) Post(r, FD_ACCEPT, 0, posted);
  } else {
    if (r->connecting && (ev & (POLLOUT | POLLERR | POLLHUP))) {
      int e = TakeSoError(r);
      r->connecting = false;
      r->connected = e == 0;
      Post(r, FD_CONNECT, e ? FromErrno(e) : 0, posted);
    }
    if (r->type != SOCK_STREAM) {
      if (ev & POLLOUT) Post(r, FD_WRITE, 0, posted);
      if (ev & POLLIN) Post(r, FD_READ, 0, posted);
    } else if (r->connected) {
      int unread = 0;
      // Readable while watched for the peer's end and no end came: bytes wait.
      // Once an end is seen (or not watched for) the bytes are counted, whether
      // or not reading was armed: an orderly close waits for them.
      const bool endSeen = ev & (POLLRDHUP | POLLHUP | POLLERR);
      if (ev & POLLPRI) r->urgentSeen = true;
      if (endSeen || ((ev & POLLIN) && !(armed & EPOLLRDHUP))) {
        if (::ioctl(r->fd, lx::kFionRead, &unread) != 0) unread = 0;
        // The count stops at urgent data's mark: a socket readable there has
        // bytes behind it (or only its end, which a read then finds).
        int atMark = 0;
        if (unread == 0 && (ev & POLLIN) && r->urgentSeen &&
            ::ioctl(r->fd, lx::kAtMark, &atMark) == 0 && atMark)
          unread = 1;
        if (unread > 0) ev |= POLLIN;
      } else if (ev & POLLIN) {
        unread = 1;
      }
      if (ev & POLLOUT) Post(r, FD_WRITE, 0, posted);
      if ((ev & POLLPRI) && !r->oobInline) Post(r, FD_OOB, 0, posted);
      // A reader that filled its buffer reads on: FD_READ is left to it.
      if (unread > 0 && !r->readDeferred) Post(r, FD_READ, 0, posted);
      bool ended = (ev & POLLERR) || (!r->recvShut && (ev & (POLLRDHUP | POLLHUP)));
      if (ended && !r->closeReported) {
        if (ev & POLLERR) {
          int e = TakeSoError(r);
          if (e) r->connectionErrno = e;
        }
        int error = CloseError(r->connectionErrno);
        // An orderly close is reported once the data before it has been read.
        if (error || unread == 0 || !(r->mask & FD_READ)) {
          int before = posted;
          Post(r, FD_CLOSE, error, posted);
          if (posted != before) r->closeReported = true;
        } else {
          r->closeWaits = true;
        }
      }
    }
  }
  Rewatch(r, posted ? 0 : ev);
}

void ENGINE::Start() {
  std::lock_guard<std::mutex> lock(mutex);
  if (running) return;
  if (epoll.load() < 0) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard<std::mutex> helper(helperMutex);
    own = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(own, EPOLL_CTL_ADD, wake, &ev);
    if (helpers == 0) {
      ev.data.u64 = 1;
      ::epoll_ctl(own, EPOLL_CTL_ADD, ep, &ev);
    }
    epoll = ep;
  }
  stop = false;
  running = true;
  thread = std::thread([this] { Run(); });
}

void ENGINE::Defer(SOCKET s) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(deferMutex);
    first = deferred.empty();
    deferred.push_back(s);
  }
  // The engine may wait without a time-out: it must learn that it has to arm.
  uint64_t one = 1;
  int fd = wake.load();
  if (first && fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
  }
}

void ENGINE::ArmDeferred() {
  std::vector<SOCKET> due;
  {
    std::lock_guard<std::mutex> lock(deferMutex);
    due.swap(deferred);
  }
  for (SOCKET s : due) {
    SOCKREC* r = Slot(s);
    if (!r) continue;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->handle != s || r->closing || !r->readDeferred) continue;
    r->readDeferred = false;
    Rearm(r);
  }
}

void ENGINE::Stop() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!running) return;
  stop = true;
  uint64_t one = 1;
  if (::write(wake, &one, sizeof one) < 0) {
  }
  if (thread.joinable()) thread.join();
  running = false;
  std::lock_guard<std::mutex> defer(deferMutex);
  deferred.clear();
}

void ENGINE::Run() {
  OsNameThread("Socket-Events");
  epoll_event events[2];
  auto clock = [] { return std::chrono::steady_clock::now(); };
  auto armAt = clock();
  bool waiting = false;  // sockets wait to be armed for reading
  while (!stop) {
    int timeout = -1;
    if (waiting) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(armAt - clock()).count();
      timeout = left > 0 ? int(left) + 1 : 0;
    }
    int n = ::epoll_wait(own, events, 2, timeout);
    // The wake is read before the list of deferred sockets is looked at: a
    // socket deferred after that look writes a wake of its own that is still
    // there for the next wait.
    bool sockets = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 != 0) {
        sockets = true;
        continue;
      }
      uint64_t count;
      if (::read(wake.load(), &count, sizeof count) < 0) {
      }
    }
    {
      std::lock_guard<std::mutex> lock(deferMutex);
      bool now = !deferred.empty();
      if (now && !waiting) armAt = clock() + std::chrono::milliseconds(kDeferredReadMs);
      waiting = now;
    }
    if (waiting && clock() >= armAt) {
      ArmDeferred();
      waiting = false;
    }
    if (sockets && !stop) ServeSockets();
  }
}

void ENGINE::ServeSockets() {
  epoll_event events[64];
  int ep = epoll.load();
  if (ep < 0) return;
  Serve(events, ::epoll_wait(ep, events, 64, 0));
}

void ENGINE::Serve(const epoll_event* events, int n) {
  for (int i = 0; i < n && !stop; ++i) {
    if (events[i].data.u64 > kSocketMask) continue;  // a window thread's wake
    SOCKET s = static_cast<SOCKET>(events[i].data.u64);
    SOCKREC* r = Slot(s);
    if (!r) continue;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->handle != s || r->closing) continue;
    ++r->wakes;
    Process(r, events[i].events, r->armed);
  }
}

void ENGINE::AddHelper() {
  std::lock_guard<std::mutex> lock(helperMutex);
  serving.store(helpers + 1);
  if (helpers++ == 0 && own >= 0) ::epoll_ctl(own, EPOLL_CTL_DEL, epoll.load(), nullptr);
}

void ENGINE::RemoveHelper() {
  std::lock_guard<std::mutex> lock(helperMutex);
  serving.store(helpers - 1);
  if (--helpers > 0 || own < 0) return;
  // Sockets that became ready meanwhile wake the engine at once: the set is
  // watched level-triggered.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 1;
  ::epoll_ctl(own, EPOLL_CTL_ADD, epoll.load(), &ev);
}

// A window thread's wait that serves the sockets too. The only such thread
// waits on the sockets' set itself, its wake registered there: one wait finds
// the sockets' events and takes them. With more than one, each waits on a set
// of its own that holds its wake and the sockets' set, and then takes the
// sockets' events from that set, so that no thread takes another's wake.
class SOCKETWAIT {
 public:
  SOCKETWAIT() {
    m_own = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(m_own, EPOLL_CTL_ADD, m_wake, &ev);
    Engine().AddHelper();
  }
  ~SOCKETWAIT() {
    Leave();
    Engine().RemoveHelper();
    ::close(m_own);
    ::close(m_wake);
  }
  void Wait(int timeoutMs) {
    ENGINE& engine = Engine();
    // Made before any window serves the sockets, and kept.
    const int ep = engine.epoll.load();
    if (ep < 0) {
      WaitOwn(timeoutMs, false);
      return;
    }
    const bool alone = engine.serving.load() == 1;
    if (alone) {
      if (!m_direct) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWindowWake;
        m_direct = ::epoll_ctl(ep, EPOLL_CTL_ADD, m_wake, &ev) == 0 || errno == EEXIST;
      }
      if (m_direct) {
        epoll_event events[64];
        int n = ::epoll_wait(ep, events, 64, timeoutMs);
        for (int i = 0; i < n; ++i)
          if (events[i].data.u64 == kWindowWake) TakeWake();
        engine.Serve(events, n);
        return;
      }
    }
    Leave();
    // The sockets' set joins the own set once.
    if (!m_nested) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 1;
      m_nested = ::epoll_ctl(m_own, EPOLL_CTL_ADD, ep, &ev) == 0 || errno == EEXIST;
    }
    WaitOwn(timeoutMs, true);
  }
  void Wake() {
    uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0) {
    }
  }

 private:
  // Socket numbers fit in 32 bits: a larger tag is never a socket.
  static constexpr uint64_t kWindowWake = uint64_t(1) << 32;

  void TakeWake() {
    uint64_t count;
    if (::read(m_wake, &count, sizeof count) < 0) {
    }
  }
  // Takes the wake out of the sockets' set (it stays in the own set).
  void Leave() {
    if (!m_direct) return;
    ::epoll_ctl(Engine().epoll.load(), EPOLL_CTL_DEL, m_wake, nullptr);
    m_direct = false;
  }
  void WaitOwn(int timeoutMs, bool sockets) {
    epoll_event events[2];
    int n = ::epoll_wait(m_own, events, 2, timeoutMs);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) {
        TakeWake();
        continue;
      }
      if (sockets) Engine().ServeSockets();
    }
  }

  int m_own = -1;
  int m_wake = -1;
  bool m_direct = false;  // the wake is registered in the sockets' set
  bool m_nested = false;  // the sockets' set is registered in the own set
};

// A lane's window thread waits on the lane's set, where its wake is
// registered too; the lane is given back when the window goes.
class LANEWAIT {
 public:
  explicit LANEWAIT(LANE* lane) : m_lane(lane) {}
  ~LANEWAIT() { m_lane->window.store(nullptr, std::memory_order_release); }
  LANEWAIT(const LANEWAIT&) = delete;
  LANEWAIT& operator=(const LANEWAIT&) = delete;
  void Wait(int timeoutMs) {
    epoll_event events[64];
    int n = ::epoll_wait(m_lane->set, events, 64, timeoutMs);
    for (int i = 0; i < n; ++i)
      if (events[i].data.u64 == kLaneWake) {
        uint64_t count;
        if (::read(m_lane->wake, &count, sizeof count) < 0) {
        }
      }
    Engine().Serve(events, n);
  }
  void Wake() {
    uint64_t one = 1;
    if (::write(m_lane->wake, &one, sizeof one) < 0) {
    }
  }
  // A free lane for the window (its set made at its first use); null when
  // every lane is taken or a set cannot be made.
  static LANE* Take(HWND window) {
    std::lock_guard<std::mutex> lock(g_laneMutex);
    for (int i = 0; i < kLanes; ++i) {
      LANE& lane = g_lanes[i];
      if (lane.window.load(std::memory_order_acquire)) continue;
      if (lane.set < 0) {
        int set = ::epoll_create1(EPOLL_CLOEXEC);
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kLaneWake;
        if (set < 0 || wake < 0 || ::epoll_ctl(set, EPOLL_CTL_ADD, wake, &ev) != 0) {
          if (set >= 0) ::close(set);
          if (wake >= 0) ::close(wake);
          return nullptr;
        }
        lane.set = set;
        lane.wake = wake;
      }
      lane.window.store(window, std::memory_order_release);
      if (g_lanesTaken.load() <= i) g_lanesTaken.store(i + 1, std::memory_order_release);
      return &lane;
    }
    return nullptr;
  }

 private:
  // Socket numbers fit in 32 bits: a larger tag is never a socket.
  static constexpr uint64_t kLaneWake = uint64_t(1) << 32;
  LANE* m_lane;
};

}  // namespace
}  // namespace winsock

void OsServeSocketEvents(HWND window) {
  if (!OSWINDOW::IsWindow(window)) return;
  winsock::Engine().Start();
  auto wait = std::make_shared<winsock::SOCKETWAIT>();
  window->SetIdleWait([wait](int timeoutMs) { wait->Wait(timeoutMs); }, [wait] { wait->Wake(); });
}

int OsServeOwnSocketEvents(HWND window) {
  if (!OSWINDOW::IsWindow(window)) return 0;
  winsock::Engine().Start();
  winsock::LANE* lane = winsock::LANEWAIT::Take(window);
  if (!lane) {
    OsServeSocketEvents(window);
    return 0;
  }
  auto wait = std::make_shared<winsock::LANEWAIT>(lane);
  window->SetIdleWait([wait](int timeoutMs) { wait->Wait(timeoutMs); }, [wait] { wait->Wake(); });
  return 1;
}

namespace winsock {
namespace {

// ---- The receive hook (tests) -----------------------------------------------

std::atomic<bool> g_receiveHookSet{false};
std::mutex g_receiveHookMutex;
SOCKRECEIVEHOOK g_receiveHook;

[[gnu::noinline]] void CallReceiveHook(SOCKET s) {
  SOCKRECEIVEHOOK hook;
  {
    std::lock_guard<std::mutex> lock(g_receiveHookMutex);
    hook = g_receiveHook;
  }
  if (hook) hook(s);
}

inline void RunReceiveHook(SOCKET s) {
  if (g_receiveHookSet.load(std::memory_order_acquire)) [[unlikely]] CallReceiveHook(s);
}

// ---- Helpers for addresses --------------------------------------------------

bool ToSockaddr(const SOCKADDR* a, int length, sockaddr_in& out, int& error) {
  if (!a || length < int(sizeof(SOCKADDR_IN))) {
    error = WSAEFAULT;
    return false;
  }
  SOCKADDR_IN in;
  std::memcpy(&in, a, sizeof in);
  if (in.sin_family != AF_INET) {
    error = WSAEAFNOSUPPORT;
    return false;
  }
  out = sockaddr_in{};
  out.sin_family = lx::kAfInet;
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr.s_addr;
  return true;
}

// Copies a BSD address out; false (WSAEFAULT) when the caller's room is too small.
bool FromSockaddr(const sockaddr_in& in, SOCKADDR* a, int* length) {
  if (!a) return true;
  if (!length || *length < int(sizeof(SOCKADDR_IN))) return false;
  SOCKADDR_IN out{};
  out.sin_family = AF_INET;
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr.s_addr;
  std::memcpy(a, &out, sizeof out);
  *length = sizeof out;
  return true;
}

int Flags(int flags) {
  int f = MSG_NOSIGNAL;
  if (flags & MSG_OOB) f |= lx::kMsgOob;
  if (flags & MSG_PEEK) f |= lx::kMsgPeek;
  if (flags & MSG_MORE) f |= lx::kMsgMore;
  return f;
}

// ---- Host entries -----------------------------------------------------------

std::mutex g_resolverMutex;
SOCKRESOLVER g_resolver;

int SystemResolve(const char* name, std::string& canonical, std::vector<uint32_t>& addresses) {
  addrinfo hints{};
  hints.ai_family = lx::kAfInet;
  hints.ai_socktype = lx::kStream;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0) {
    switch (rc) {
      case EAI_AGAIN: return WSATRY_AGAIN;
      case EAI_NONAME:
      case EAI_NODATA:
      case EAI_ADDRFAMILY: return WSANO_DATA;
      default: return WSANO_RECOVERY;
    }
  }
  canonical = list->ai_canonname ? list->ai_canonname : name;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != lx::kAfInet) continue;
    uint32_t address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return addresses.empty() ? WSANO_DATA : 0;
}

int Resolve(const char* name, std::string& canonical, std::vector<uint32_t>& addresses) {
  SOCKRESOLVER resolver;
  {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    resolver = g_resolver;
  }
  int rc = resolver ? resolver(name, canonical, addresses) : SystemResolve(name, canonical, addresses);
  if (rc == 0 && addresses.empty()) rc = WSANO_DATA;
  return rc;
}

constexpr size_t Align(size_t n) { return (n + alignof(char*) - 1) & ~(alignof(char*) - 1); }

// Builds the host entry and everything it points at inside the buffer: the entry,
// the alias list (empty), the address list, the addresses, the name. Answers 0, or
// WSAENOBUFS with `needed` set, or WSAEFAULT for a buffer the entry cannot start in.
int BuildHostEntry(char* buffer, int length, const std::string& name,
                   const std::vector<uint32_t>& addresses, size_t& needed) {
  size_t aliases = Align(sizeof(HOSTENT));
  size_t list = aliases + sizeof(char*);
  size_t bytes = list + (addresses.size() + 1) * sizeof(char*);
  size_t text = bytes + addresses.size() * 4;
  needed = text + name.size() + 1;
  if (!buffer || reinterpret_cast<uintptr_t>(buffer) % alignof(HOSTENT) != 0) return WSAEFAULT;
  if (length < 0 || needed > size_t(length)) return WSAENOBUFS;
  std::memset(buffer, 0, needed);
  HOSTENT* h = reinterpret_cast<HOSTENT*>(buffer);
  h->h_name = buffer + text;
  h->h_aliases = reinterpret_cast<char**>(buffer + aliases);
  h->h_addrtype = AF_INET;
  h->h_length = 4;
  h->h_addr_list = reinterpret_cast<char**>(buffer + list);
  for (size_t i = 0; i < addresses.size(); ++i) {
    char* at = buffer + bytes + 4 * i;
    std::memcpy(at, &addresses[i], 4);
    h->h_addr_list[i] = at;
  }
  std::memcpy(buffer + text, name.c_str(), name.size() + 1);
  return 0;
}

struct alignas(alignof(HOSTENT)) HOSTBUFFER {
  char bytes[MAXGETHOSTSTRUCT];
};
thread_local HOSTBUFFER t_hostBuffer;

HOSTENT* ThreadHostEntry(const std::string& name, const std::vector<uint32_t>& addresses) {
  size_t needed = 0;
  int rc = BuildHostEntry(t_hostBuffer.bytes, sizeof t_hostBuffer.bytes, name, addresses, needed);
  if (rc != 0) {
    t_lastError = rc;
    return nullptr;
  }
  return reinterpret_cast<HOSTENT*>(t_hostBuffer.bytes);
}

// ---- Asynchronous lookups ---------------------------------------------------

struct LOOKUP {
  TASKHANDLE task;
  HWND window;
  uint32_t message;
  std::string name;
  char* buffer;
  int length;
};

struct RESOLVERPOOL {
  static constexpr int kThreads = 4;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<LOOKUP>> queue;
  // Lookups neither finished nor cancelled; the one lock guards this map and the
  // writing of replies, so a cancel that succeeded is never followed by a write.
  std::unordered_map<TASKHANDLE, std::shared_ptr<LOOKUP>> pending;
  TASKHANDLE next = 1;
  std::vector<std::thread> threads;
  bool stop = false;

  void Run() {
    OsNameThread("Host-Lookups");
    for (;;) {
      std::shared_ptr<LOOKUP> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return stop || !queue.empty(); });
        if (stop) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      std::string canonical;
      std::vector<uint32_t> addresses;
      int error = Resolve(job->name.c_str(), canonical, addresses);
      size_t needed = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(job->task);
        if (it == pending.end() || it->second != job) continue;  // cancelled
        pending.erase(it);
        if (error == 0)
          error = BuildHostEntry(job->buffer, job->length, canonical, addresses, needed);
      }
      LPARAM reply = static_cast<LPARAM>((static_cast<uint32_t>(error) << 16) |
                                         static_cast<uint32_t>(std::min<size_t>(needed, 0xFFFF)));
      PostMessage(job->window, job->message, job->task, reply);
    }
  }

  TASKHANDLE Add(HWND window, uint32_t message, const char* name, char* buffer, int length) {
    auto job = std::make_shared<LOOKUP>(LOOKUP{0, window, message, name, buffer, length});
    std::lock_guard<std::mutex> lock(mutex);
    if (threads.empty())
      for (int i = 0; i < kThreads; ++i) threads.emplace_back([this] { Run(); });
    job->task = next++;
    pending[job->task] = job;
    queue.push_back(job);
    ready.notify_one();
    return job->task;
  }

  int Cancel(TASKHANDLE task) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pending.find(task);
    if (it == pending.end()) return task == 0 || task >= next ? WSAEINVAL : WSAEALREADY;
    auto queued = std::find(queue.begin(), queue.end(), it->second);
    if (queued != queue.end()) queue.erase(queued);
    pending.erase(it);
    return 0;
  }

  void CancelAll() {
    std::lock_guard<std::mutex> lock(mutex);
    queue.clear();
    pending.clear();
  }

  ~RESOLVERPOOL() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    ready.notify_all();
    for (auto& t : threads) t.join();
  }
};

RESOLVERPOOL& Resolvers() {
  static RESOLVERPOOL pool;
  return pool;
}

// ---- Sessions ---------------------------------------------------------------

constexpr uint16_t kVersion11 = 0x0101;
constexpr uint16_t kVersion22 = 0x0202;

// Version words compare by major (low byte), then minor (high byte).
int VersionOrder(uint16_t v) { return (v & 0xFF) * 256 + (v >> 8); }

int Startup(uint16_t version, WSADATA* data, uint16_t highest) {
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wHighVersion = highest;
  if (VersionOrder(version) < VersionOrder(kVersion11)) {
    data->wVersion = highest;
    return WSAVERNOTSUPPORTED;
  }
  data->wVersion = VersionOrder(version) < VersionOrder(highest) ? version : highest;
  std::snprintf(data->szDescription, sizeof data->szDescription, "Sockets over BSD sockets");
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  data->iMaxSockets = 0xFFFF;
  data->iMaxUdpDg = 65467;
  std::lock_guard<std::mutex> lock(g_startMutex);
  ++g_startups;
  return 0;
}

int StartupV11(uint16_t version, WSADATA* data) { return Startup(version, data, kVersion11); }

int Unsupported() { return Fail(WSAEOPNOTSUPP); }

}  // namespace

int WSAStartup(uint16_t version, WSADATA* data) { return Startup(version, data, kVersion22); }

int WSACleanup() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_startups.load() == 0) return Fail(WSANOTINITIALISED);
  if (--g_startups > 0) return 0;
  // The last session ends: every socket is closed and every lookup dropped.
  std::vector<SOCKET> open;
  {
    std::lock_guard<std::mutex> table(g_tableMutex);
    for (uint32_t index = 1; index < g_slotCount; ++index)
      if (SOCKREC* slot = Slot(index)) open.push_back(slot->handle);
  }
  for (SOCKET s : open)
    if (s) closesocket(s);
  Resolvers().CancelAll();
  Engine().Stop();
  return 0;
}

int WSAGetLastError() { return t_lastError; }

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return Fail(WSANOTINITIALISED), INVALID_SOCKET;
  if (af != AF_INET) return Fail(WSAEAFNOSUPPORT), INVALID_SOCKET;
  int lxType = type == SOCK_STREAM ? lx::kStream
               : type == SOCK_DGRAM ? lx::kDgram
               : type == SOCK_RAW   ? lx::kRaw
                                    : -1;
  if (lxType < 0) return Fail(WSAESOCKTNOSUPPORT), INVALID_SOCKET;
  int fd = ::socket(lx::kAfInet, lxType | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailErrno(errno), INVALID_SOCKET;
  SOCKET s = Register(fd, type, nullptr);
  if (s == INVALID_SOCKET) {
    ::close(fd);
    Fail(WSAEMFILE);
  }
  return s;
}

int bind(SOCKET s, const SOCKADDR* address, int length) {
  USE u(s);
  if (!u) return NotASocket();
  sockaddr_in a;
  int error = 0;
  if (!ToSockaddr(address, length, a, error)) return Fail(error);
  if (::bind(u.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return FailErrno(errno);
  return 0;
}

int listen(SOCKET s, int backlog) {
  USE u(s);
  if (!u) return NotASocket();
  if (u->type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  sockaddr_in a{};
  socklen_t n = sizeof a;
  // An unbound socket cannot listen (Linux would bind it to a port of its choice).
  if (::getsockname(u.fd(), reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_port == 0)
    return Fail(WSAEINVAL);
  if (::listen(u.fd(), std::max(backlog, 1)) != 0) return FailErrno(errno);
  std::lock_guard<std::mutex> lock(u->mutex);
  u->listening = true;
  Rearm(u.rec());
  return 0;
}

SOCKET accept(SOCKET s, SOCKADDR* address, int* length) {
  USE u(s);
  if (!u) return NotASocket(), INVALID_SOCKET;
  if (address && (!length || *length < int(sizeof(SOCKADDR_IN))))
    return Fail(WSAEFAULT), INVALID_SOCKET;
  bool nonBlocking;
  {
    std::lock_guard<std::mutex> lock(u->mutex);
    if (!u->listening) return Fail(WSAEINVAL), INVALID_SOCKET;
    nonBlocking = u->nonBlocking;
  }
  sockaddr_in peer{};
  socklen_t n = sizeof peer;
  int fd;
  do {
    n = sizeof peer;
    fd = ::accept4(u.fd(), reinterpret_cast<sockaddr*>(&peer), &n,
                   SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  int err = errno;
  // The accepted socket takes over the listener's notification request.
  HWND window;
  uint64_t windowSerial;
  uint32_t message;
  int32_t mask;
  bool oobInline;
  {
    std::lock_guard<std::mutex> lock(u->mutex);
    u->enabled |= FD_ACCEPT;
    Rearm(u.rec());
    window = u->window;
    windowSerial = u->windowSerial;
    message = u->message;
    mask = u->mask;
    oobInline = u->oobInline;
    nonBlocking = u->nonBlocking;
  }
  if (fd < 0) return FailErrno(err), INVALID_SOCKET;
  // accept4 made it non-blocking with the listener; the options set on the
  // listener (keep-alive, urgent data in line, no delay) came with it.
  SOCKREC* r = nullptr;
  SOCKET a = Register(fd, SOCK_STREAM, &r);
  if (a == INVALID_SOCKET) {
    ::close(fd);
    return Fail(WSAEMFILE), INVALID_SOCKET;
  }
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->handle == a) {
      r->connected = true;
      r->nonBlocking = nonBlocking;
      r->oobInline = oobInline;
      r->window = window;
      r->windowSerial = windowSerial;
      r->message = message;
      r->mask = mask;
      r->enabled = FD_READ | FD_WRITE | FD_OOB | FD_CLOSE;
      Rearm(r);
    }
  }
  FromSockaddr(peer, address, length);
  return a;
}

int connect(SOCKET s, const SOCKADDR* address, int length) {
  USE u(s);
  if (!u) return NotASocket();
  sockaddr_in a;
  int error = 0;
  if (!ToSockaddr(address, length, a, error)) return Fail(error);
  {
    std::lock_guard<std::mutex> lock(u->mutex);
    if (u->listening) return Fail(WSAEINVAL);
  }
  int rc = ::connect(u.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = rc == 0 ? 0 : errno;
  if (err == EINTR && !u->nonBlocking) {
    // An interrupted blocking connect goes on: wait for it to end.
    pollfd p{u.fd(), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t n = sizeof err;
    ::getsockopt(u.fd(), lx::kSolSocket, lx::kSoError, &err, &n);
  }
  std::lock_guard<std::mutex> lock(u->mutex);
  if (err == 0 || err == EISCONN) {
    u->connecting = false;
    u->connected = true;
    u->enabled |= FD_WRITE;
  } else if (err == EINPROGRESS || err == EINTR) {
    u->connecting = true;
    u->connected = false;
    u->enabled |= FD_CONNECT | FD_WRITE;
    err = EINPROGRESS;
  } else if (err != EALREADY) {
    u->connecting = false;
  }
  Rearm(u.rec());
  return err == 0 ? 0 : FailErrno(err);
}

namespace {
// Ends the call under the lock its caller holds, on every path of the caller.
struct ENDUSE {
  USE& u;
  ~ENDUSE() { u.EndLocked(); }
};

// After a send that failed: a would-block arms FD_WRITE; a broken connection answers
// as the caller expects it. The call ends under the same lock.
int SendFailed(USE& u, int err) {
  std::lock_guard<std::mutex> lock(u->mutex);
  ENDUSE end{u};
  if (err == EAGAIN) {
    // An earlier send that would block left the socket registered for room,
    // and its FD_WRITE not posted yet: room coming is reported.
    const bool waiting = (u->enabled & FD_WRITE) && u->inEpoll && (u->armed & EPOLLOUT);
    u->enabled |= FD_WRITE;
    if (!waiting) Rearm(u.rec());
  }
  if (err == EPIPE && u->sendShut) return Fail(WSAESHUTDOWN);
  if (err == EPIPE && u->type == SOCK_STREAM && !u->connected && !u->connecting)
    return Fail(WSAENOTCONN);
  if (err == EPIPE && u->connectionErrno) return FailErrno(u->connectionErrno);
  return FailErrno(err);
}

// After a receive: the call re-enables its event; a connection error seen before is
// answered instead of an end of data. The call ends under the same lock.
int Received(USE& u, ssize_t n, int err, int flags, int length) {
  std::lock_guard<std::mutex> lock(u->mutex);
  ENDUSE end{u};
  u->enabled |= (flags & MSG_OOB) ? FD_OOB : FD_READ;
  // A read that filled its buffer is followed by another: that one arms.
  const bool full = n > 0 && n == length && !(flags & (MSG_OOB | MSG_PEEK)) &&
                    u->type == SOCK_STREAM && u->window && (u->mask & FD_READ);
  if (full) {
    if (!u->readDeferred) {
      u->readDeferred = true;
      Engine().Defer(u->handle);
    }
    return static_cast<int>(n);
  }
  u->readDeferred = false;
  if (n < 0 && (err == ECONNRESET || err == ETIMEDOUT)) u->connectionErrno = err;
  if (n < 0 && err == EAGAIN && u->type == SOCK_STREAM && !u->connected && !u->connecting &&
      !u->listening)
    err = ENOTCONN;
  if (n == 0 && length > 0 && u->connectionErrno) {
    n = -1;
    err = u->connectionErrno;
  }
  // A short read of a stream took all there was: what comes later is reported
  // by the registration as it stands. Anything else may leave a condition that
  // holds unreported (a peek, a datagram of several, an error, an end).
  const bool drained = !(flags & (MSG_OOB | MSG_PEEK)) && u->type == SOCK_STREAM && u->connected &&
                       ((n > 0 && n < length) || (n < 0 && err == EAGAIN));
  if (!drained || !ReadStaysWatched(u.rec(), u.wakes())) Rearm(u.rec());
  return n < 0 ? FailErrno(err) : static_cast<int>(n);
}
}  // namespace

int send(SOCKET s, const char* buffer, int length, int flags) {
  USE u(s);
  if (!u) return NotASocket();
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  ssize_t n;
  do n = ::send(u.fd(), buffer, size_t(length), Flags(flags));
  while (n < 0 && errno == EINTR);
  if (n < 0) return SendFailed(u, errno);
  return static_cast<int>(n);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to, int toLength) {
  USE u(s);
  if (!u) return NotASocket();
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  if (!to || u->type == SOCK_STREAM) return send(s, buffer, length, flags);
  sockaddr_in a;
  int error = 0;
  if (!ToSockaddr(to, toLength, a, error)) return Fail(error);
  ssize_t n;
  do n = ::sendto(u.fd(), buffer, size_t(length), Flags(flags), reinterpret_cast<sockaddr*>(&a),
                  sizeof a);
  while (n < 0 && errno == EINTR);
  if (n < 0) return SendFailed(u, errno);
  return static_cast<int>(n);
}

namespace {
// The most pieces one gathered or batch send call takes.
constexpr uint32_t kMostSendPieces = 64;

// The caller's buffers as the system's pieces; false when one has bytes but no
// address.
bool ToPieces(const WSABUF* buffers, uint32_t count, iovec* pieces) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!buffers[i].buf && buffers[i].len > 0) return false;
    pieces[i].iov_base = buffers[i].buf;
    pieces[i].iov_len = buffers[i].len;
  }
  return true;
}
}  // namespace

// One gathered write of the pieces: the bytes taken in *sent, or the send's failure.
int SendPieces(USE& u, iovec* pieces, uint32_t count, uint32_t flags, uint32_t* sent) {
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  ssize_t n;
  do n = ::sendmsg(u.fd(), &message, Flags(int(flags)));
  while (n < 0 && errno == EINTR);
  if (n < 0) return SendFailed(u, errno);
  *sent = uint32_t(n);
  return 0;
}

int WSASend(SOCKET s, WSABUF* buffers, uint32_t count, uint32_t* sent, uint32_t flags,
            void* overlapped, void* completion) {
  USE u(s);
  if (!u) return NotASocket();
  if (overlapped || completion) return Fail(WSAEOPNOTSUPP);
  if (!sent || (count > 0 && !buffers)) return Fail(WSAEFAULT);
  if (count > kMostSendPieces) count = kMostSendPieces;
  iovec pieces[kMostSendPieces];
  if (!ToPieces(buffers, count, pieces)) return Fail(WSAEFAULT);
  return SendPieces(u, pieces, count, flags, sent);
}

int WSASendBatch(SOCKET s, WSABUF* buffers, uint32_t count, uint32_t* sent, uint32_t flags) {
  USE u(s);
  if (!u) return NotASocket();
  if (!sent || (count > 0 && !buffers)) return Fail(WSAEFAULT);
  if (count > kMostSendPieces) count = kMostSendPieces;
  iovec pieces[kMostSendPieces];
  if (!ToPieces(buffers, count, pieces)) return Fail(WSAEFAULT);
  // A stream's bytes are the same whatever calls carried them: its sends go to
  // the kernel as one gathered write, which builds full segments and runs the
  // socket's send path once rather than once per send. The bytes taken are
  // still whole sends, then at most one in part.
  if (u->type == SOCK_STREAM) return SendPieces(u, pieces, count, flags, sent);
  mmsghdr messages[kMostSendPieces] = {};
  for (uint32_t i = 0; i < count; ++i) {
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do n = ::sendmmsg(u.fd(), messages, count, Flags(int(flags)));
  while (n < 0 && errno == EINTR);
  if (n < 0) return SendFailed(u, errno);
  // The call stops at a piece taken in part; what follows it was not sent.
  uint64_t taken = 0;
  for (int i = 0; i < n; ++i) {
    taken += messages[i].msg_len;
    if (messages[i].msg_len < buffers[i].len) break;
  }
  *sent = uint32_t(taken);
  return 0;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  USE u(s);
  if (!u) return NotASocket();
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  ssize_t n;
  do n = ::recv(u.fd(), buffer, size_t(length), Flags(flags));
  while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  RunReceiveHook(s);
  return Received(u, n, err, flags, length);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* fromLength) {
  USE u(s);
  if (!u) return NotASocket();
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  if (from && (!fromLength || *fromLength < int(sizeof(SOCKADDR_IN)))) return Fail(WSAEFAULT);
  sockaddr_in peer{};
  socklen_t n = sizeof peer;
  ssize_t got;
  do got = ::recvfrom(u.fd(), buffer, size_t(length), Flags(flags),
                      reinterpret_cast<sockaddr*>(&peer), &n);
  while (got < 0 && errno == EINTR);
  const int err = got < 0 ? errno : 0;
  RunReceiveHook(s);
  int rc = Received(u, got, err, flags, length);
  if (rc >= 0 && from) {
    if (n >= sizeof(sockaddr_in) && peer.sin_family == lx::kAfInet)
      FromSockaddr(peer, from, fromLength);
    else
      *fromLength = 0;
  }
  return rc;
}

int shutdown(SOCKET s, int how) {
  USE u(s);
  if (!u) return NotASocket();
  int lxHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
  if (lxHow < 0) return Fail(WSAEINVAL);
  if (::shutdown(u.fd(), lxHow) != 0) return FailErrno(errno);
  std::lock_guard<std::mutex> lock(u->mutex);
  if (how != SD_SEND) u->recvShut = true;
  if (how != SD_RECEIVE) u->sendShut = true;
  Rearm(u.rec());
  return 0;
}

int closesocket(SOCKET s) {
  SOCKREC* r = Slot(s);
  if (!r) return NotASocket();
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->handle != s || r->closing) return NotASocket();
    Disarm(r);
    r->closing = true;
    r->handle = 0;
    r->window = nullptr;
    r->windowSerial = 0;
    r->mask = 0;
    if (r->users > 0) {
      // Calls still under way: wake them; the last one closes the descriptor. A hard
      // close must still reset the connection, so it only stops the receiving side.
      ::shutdown(r->fd, r->hardClose ? SHUT_RD : SHUT_RDWR);
    } else {
      fd = r->fd;
      r->fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    FreeSlot(r, s & kSlotMask);
  }
  return 0;
}

namespace {
bool IsBoolOption(int name) {
  return name == SO_REUSEADDR || name == SO_KEEPALIVE || name == SO_BROADCAST ||
         name == SO_OOBINLINE;
}

int LinuxOption(int name) {
  switch (name) {
    case SO_REUSEADDR: return lx::kSoReuseAddr;
    case SO_KEEPALIVE: return lx::kSoKeepAlive;
    case SO_BROADCAST: return lx::kSoBroadcast;
    case SO_OOBINLINE: return lx::kSoOobInline;
    case SO_SNDBUF: return lx::kSoSndBuf;
    case SO_RCVBUF: return lx::kSoRcvBuf;
    default: return -1;
  }
}
}  // namespace

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  USE u(s);
  if (!u) return NotASocket();
  if (!value || length < 0) return Fail(WSAEFAULT);
  if (level == IPPROTO_IP && name == IP_HDRINCL) {
    if (length < int(sizeof(int))) return Fail(WSAEFAULT);
    int v;
    std::memcpy(&v, value, sizeof v);
    v = v != 0;
    if (::setsockopt(u.fd(), IPPROTO_IP, lx::kIpHdrIncl, &v, sizeof v) != 0)
      return FailErrno(errno);
    return 0;
  }
  if (level == IPPROTO_TCP && name == TCP_NODELAY) {
    if (u->type != SOCK_STREAM) return Fail(WSAENOPROTOOPT);
    int v = 0;
    if (length >= int(sizeof(int)))
      std::memcpy(&v, value, sizeof v);
    else if (length >= 1)
      v = value[0];  // a one-byte flag is taken as well
    else
      return Fail(WSAEFAULT);
    v = v != 0;
    if (::setsockopt(u.fd(), IPPROTO_TCP, lx::kTcpNoDelay, &v, sizeof v) != 0) return FailErrno(errno);
    return 0;
  }
  if (level != SOL_SOCKET) return Fail(level == IPPROTO_TCP ? WSAENOPROTOOPT : WSAEINVAL);
  if (name == SO_LINGER) {
    if (length < int(sizeof(LINGER))) return Fail(WSAEFAULT);
    LINGER l;
    std::memcpy(&l, value, sizeof l);
    ::linger v{l.l_onoff != 0, l.l_linger};
    if (::setsockopt(u.fd(), lx::kSolSocket, lx::kSoLinger, &v, sizeof v) != 0)
      return FailErrno(errno);
    std::lock_guard<std::mutex> lock(u->mutex);
    u->hardClose = v.l_onoff && v.l_linger == 0;
    return 0;
  }
  int option = LinuxOption(name);
  if (option < 0) return Fail(WSAENOPROTOOPT);
  int v = 0;
  if (IsBoolOption(name) && length >= 1 && length < int(sizeof(int)))
    v = value[0] != 0;  // a one-byte flag is taken as well
  else if (length >= int(sizeof(int)))
    std::memcpy(&v, value, sizeof v);
  else
    return Fail(WSAEFAULT);
  if (IsBoolOption(name)) v = v != 0;
  if (::setsockopt(u.fd(), lx::kSolSocket, option, &v, sizeof v) != 0) return FailErrno(errno);
  if (name == SO_OOBINLINE) {
    std::lock_guard<std::mutex> lock(u->mutex);
    u->oobInline = v != 0;
    Rearm(u.rec());
  }
  return 0;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  USE u(s);
  if (!u) return NotASocket();
  if (!value || !length) return Fail(WSAEFAULT);
  auto answer = [&](const void* data, int size) {
    if (*length < size) return Fail(WSAEFAULT);
    std::memcpy(value, data, size_t(size));
    *length = size;
    return 0;
  };
  if (level == IPPROTO_IP && name == IP_HDRINCL) {
    int v = 0;
    socklen_t n = sizeof v;
    if (::getsockopt(u.fd(), IPPROTO_IP, lx::kIpHdrIncl, &v, &n) != 0) return FailErrno(errno);
    return answer(&v, sizeof v);
  }
  if (level == IPPROTO_TCP && name == TCP_NODELAY) {
    if (u->type != SOCK_STREAM) return Fail(WSAENOPROTOOPT);
    int v = 0;
    socklen_t n = sizeof v;
    if (::getsockopt(u.fd(), IPPROTO_TCP, lx::kTcpNoDelay, &v, &n) != 0) return FailErrno(errno);
    v = v != 0;
    return answer(&v, sizeof v);
  }
  if (level != SOL_SOCKET) return Fail(level == IPPROTO_TCP ? WSAENOPROTOOPT : WSAEINVAL);
  if (name == SO_ERROR) {
    int e;
    {
      std::lock_guard<std::mutex> lock(u->mutex);
      e = u->soError;
      u->soError = 0;
      if (!e) {
        socklen_t n = sizeof e;
        if (::getsockopt(u.fd(), lx::kSolSocket, lx::kSoError, &e, &n) != 0) e = errno;
      }
    }
    int v = e ? FromErrno(e) : 0;
    return answer(&v, sizeof v);
  }
  if (name == SO_TYPE) {
    int v = u->type;
    return answer(&v, sizeof v);
  }
  if (name == SO_LINGER) {
    ::linger v{};
    socklen_t n = sizeof v;
    if (::getsockopt(u.fd(), lx::kSolSocket, lx::kSoLinger, &v, &n) != 0) return FailErrno(errno);
    LINGER l{uint16_t(v.l_onoff ? 1 : 0), uint16_t(v.l_linger)};
    return answer(&l, sizeof l);
  }
  int option = LinuxOption(name);
  if (option < 0) return Fail(WSAENOPROTOOPT);
  int v = 0;
  socklen_t n = sizeof v;
  if (::getsockopt(u.fd(), lx::kSolSocket, option, &v, &n) != 0) return FailErrno(errno);
  // Linux reports buffer sizes doubled; answer the size as it was set.
  if (name == SO_SNDBUF || name == SO_RCVBUF) v /= 2;
  if (IsBoolOption(name)) v = v != 0;
  return answer(&v, sizeof v);
}

int ioctlsocket(SOCKET s, int32_t command, uint32_t* argument) {
  USE u(s);
  if (!u) return NotASocket();
  if (!argument) return Fail(WSAEFAULT);
  if (command == FIONBIO) {
    std::lock_guard<std::mutex> lock(u->mutex);
    bool on = *argument != 0;
    // A socket that reports its events asynchronously stays non-blocking.
    if (!on && u->mask) return Fail(WSAEINVAL);
    int flags = ::fcntl(u.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(u.fd(), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0)
      return FailErrno(errno);
    u->nonBlocking = on;
    return 0;
  }
  if (command == FIONREAD) {
    int n = 0;
    if (!u->listening && ::ioctl(u.fd(), lx::kFionRead, &n) != 0) return FailErrno(errno);
    *argument = static_cast<uint32_t>(std::max(n, 0));
    return 0;
  }
  return Fail(WSAEINVAL);
}

namespace {
int AddressOf(SOCKET s, SOCKADDR* address, int* length, bool peer) {
  USE u(s);
  if (!u) return NotASocket();
  if (!address || !length || *length < int(sizeof(SOCKADDR_IN))) return Fail(WSAEFAULT);
  sockaddr_in a{};
  socklen_t n = sizeof a;
  int rc = peer ? ::getpeername(u.fd(), reinterpret_cast<sockaddr*>(&a), &n)
                : ::getsockname(u.fd(), reinterpret_cast<sockaddr*>(&a), &n);
  if (rc != 0) return FailErrno(errno);
  if (!peer && a.sin_port == 0 && a.sin_addr.s_addr == 0) return Fail(WSAEINVAL);  // not bound
  FromSockaddr(a, address, length);
  return 0;
}
}  // namespace

int getpeername(SOCKET s, SOCKADDR* address, int* length) {
  return AddressOf(s, address, length, true);
}

int getsockname(SOCKET s, SOCKADDR* address, int* length) {
  return AddressOf(s, address, length, false);
}

int select(int, SOCKETARRAY* readSet, SOCKETARRAY* writeSet, SOCKETARRAY* errorSet,
           const TIMEVAL* timeout) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  SOCKETARRAY* sets[3] = {readSet, writeSet, errorSet};
  size_t total = 0;
  for (SOCKETARRAY* set : sets) {
    if (!set) continue;
    if (set->fd_count > SOCKETARRAY_SIZE) return Fail(WSAEINVAL);
    total += set->fd_count;
  }
  if (total == 0) return Fail(WSAEINVAL);
  if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return Fail(WSAEINVAL);

  // One poll entry per distinct socket; the calls under way keep every descriptor.
  std::vector<SOCKET> sockets;
  std::vector<int> member;  // bit 1 read set, 2 write set, 4 error set
  std::unordered_map<SOCKET, size_t> entry;  // a socket's poll entry
  entry.reserve(total);
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    for (uint32_t i = 0; i < sets[k]->fd_count; ++i) {
      SOCKET s = sets[k]->fd_array[i];
      auto [it, added] = entry.try_emplace(s, sockets.size());
      if (added) {
        sockets.push_back(s);
        member.push_back(0);
      }
      member[it->second] |= 1 << k;
    }
  }
  std::vector<std::unique_ptr<USE>> uses;
  std::vector<pollfd> polls;
  for (size_t i = 0; i < sockets.size(); ++i) {
    auto use = std::make_unique<USE>(sockets[i]);
    if (!*use) return Fail(WSAENOTSOCK);
    short events = 0;
    if (member[i] & 1) events |= POLLIN | POLLRDHUP;
    if (member[i] & 2) events |= POLLOUT;
    if (member[i] & 4) events |= POLLPRI | POLLOUT;  // POLLOUT: a connect that ended
    polls.push_back({use->fd(), events, 0});
    uses.push_back(std::move(use));
  }
  int64_t waitMs = -1;
  if (timeout) waitMs = int64_t(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::max<int64_t>(waitMs, 0));

  std::vector<char> readable(sockets.size()), writable(sockets.size()), failed(sockets.size());
  for (;;) {
    int ms = -1;
    if (waitMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      ms = int(std::clamp<int64_t>(left, 0, INT32_MAX));
    }
    int rc = ::poll(polls.data(), polls.size(), ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    bool any = false;
    for (size_t i = 0; i < polls.size(); ++i) {
      short ev = polls[i].revents;
      readable[i] = writable[i] = failed[i] = 0;
      if (!ev) continue;
      bool changed = false;
      SOCKREC* r = uses[i]->rec();
      std::lock_guard<std::mutex> lock(r->mutex);
      if (r->listening) {
        readable[i] = (ev & POLLIN) != 0;
      } else if (r->connecting) {
        // A connect that ended: writable when it succeeded, in error when it failed.
        if (ev & (POLLOUT | POLLERR | POLLHUP)) {
          int e = TakeSoError(r);
          r->connecting = false;
          r->connected = e == 0;
          (e ? failed : writable)[i] = 1;
          changed = true;
        }
      } else if (r->connected || r->type != SOCK_STREAM) {
        readable[i] = (ev & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) != 0;
        writable[i] = (ev & POLLOUT) != 0;
        failed[i] = (ev & POLLPRI) && !r->oobInline;
      }
      readable[i] &= (member[i] & 1) != 0;
      writable[i] &= (member[i] & 2) != 0;
      failed[i] &= (member[i] & 4) != 0;
      bool ready = readable[i] || writable[i] || failed[i];
      // A lasting condition select does not report (a connected socket's room to
      // write when only its errors are asked, a socket never connected, a broken
      // one asked only for writing) is not polled for again in this call; what
      // else the socket is asked for still is, so bytes arriving later are seen.
      if (!ready && !changed) {
        polls[i].events = short(polls[i].events & ~ev);
        if ((ev & (POLLHUP | POLLERR | POLLNVAL)) || !(polls[i].events & ~POLLRDHUP))
          polls[i].fd = -1;
      }
      any = any || ready;
    }
    if (any || (waitMs >= 0 && std::chrono::steady_clock::now() >= deadline)) break;
  }

  int count = 0;
  auto keep = [&](SOCKETARRAY* set, const std::vector<char>& ready) {
    if (!set) return;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->fd_count; ++i)
      if (ready[entry.find(set->fd_array[i])->second]) set->fd_array[kept++] = set->fd_array[i];
    set->fd_count = kept;
    count += int(kept);
  };
  keep(readSet, readable);
  keep(writeSet, writable);
  keep(errorSet, failed);
  return count;
}

int WSAFDIsSet(SOCKET s, SOCKETARRAY* set) {
  if (!set) return 0;
  for (uint32_t i = 0; i < set->fd_count && i < SOCKETARRAY_SIZE; ++i)
    if (set->fd_array[i] == s) return 1;
  return 0;
}

uint32_t htonl(uint32_t value) { return ::htonl(value); }
uint16_t htons(uint16_t value) { return ::htons(value); }
uint32_t ntohl(uint32_t value) { return ::ntohl(value); }
uint16_t ntohs(uint16_t value) { return ::ntohs(value); }

uint32_t inet_addr(const char* text) {
  in_addr a{};
  if (!text || !*text || ::inet_aton(text, &a) == 0) return INADDR_NONE;
  return a.s_addr;
}

char* inet_ntoa(IN_ADDR address) {
  static thread_local char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = address.s_addr;
  if (!::inet_ntop(lx::kAfInet, &a, text, sizeof text)) text[0] = 0;
  return text;
}

int gethostname(char* name, int length) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  if (!name || length <= 0) return Fail(WSAEFAULT);
  char own[256] = {};
  if (::gethostname(own, sizeof own - 1) != 0) return FailErrno(errno);
  size_t n = std::strlen(own);
  if (n + 1 > size_t(length)) return Fail(WSAEFAULT);
  std::memcpy(name, own, n + 1);
  return 0;
}

HOSTENT* gethostbyname(const char* name) {
  if (!Started()) return Fail(WSANOTINITIALISED), nullptr;
  if (!name) return Fail(WSAEFAULT), nullptr;
  std::string canonical;
  std::vector<uint32_t> addresses;
  int rc = Resolve(name, canonical, addresses);
  if (rc != 0) return Fail(rc), nullptr;
  return ThreadHostEntry(canonical, addresses);
}

HOSTENT* gethostbyaddr(const char* address, int length, int type) {
  if (!Started()) return Fail(WSANOTINITIALISED), nullptr;
  if (!address || length < 4) return Fail(WSAEFAULT), nullptr;
  if (type != AF_INET) return Fail(WSAEAFNOSUPPORT), nullptr;
  sockaddr_in a{};
  a.sin_family = lx::kAfInet;
  std::memcpy(&a.sin_addr.s_addr, address, 4);
  char host[NI_MAXHOST];
  int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
  if (rc != 0) return Fail(rc == EAI_AGAIN ? WSATRY_AGAIN : WSANO_DATA), nullptr;
  return ThreadHostEntry(host, {a.sin_addr.s_addr});
}

SERVENT* getservbyname(const char* name, const char* protocol) {
  if (!Started()) return Fail(WSANOTINITIALISED), nullptr;
  if (!name) return Fail(WSAEFAULT), nullptr;
  static thread_local SERVENT entry;
  static thread_local char names[2][64];
  static thread_local char* noAliases[1] = {nullptr};
  servent found{};
  servent* result = nullptr;
  char work[1024];
  if (::getservbyname_r(name, protocol, &found, work, sizeof work, &result) != 0 || !result)
    return Fail(WSANO_DATA), nullptr;
  std::snprintf(names[0], sizeof names[0], "%s", result->s_name);
  std::snprintf(names[1], sizeof names[1], "%s", result->s_proto ? result->s_proto : "");
  entry.s_name = names[0];
  entry.s_aliases = noAliases;
  entry.s_port = static_cast<int16_t>(result->s_port);
  entry.s_proto = names[1];
  return &entry;
}

int WSAAsyncSelect(SOCKET s, HWND window, uint32_t message, int32_t events) {
  USE u(s);
  if (!u) return NotASocket();
  bool cancel = message == 0 || events == 0;
  if (!cancel) {
    if (!OSWINDOW::IsWindow(window)) return Fail(WSAEINVAL);
    Engine().Start();
  }
  std::lock_guard<std::mutex> lock(u->mutex);
  if (!u->nonBlocking) {
    int flags = ::fcntl(u.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(u.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return FailErrno(errno);
    u->nonBlocking = true;
  }
  if (cancel) {
    u->window = nullptr;
    u->windowSerial = 0;
    u->message = 0;
    u->mask = 0;
    u->readDeferred = false;
    Disarm(u.rec());
    return 0;
  }
  u->window = window;
  u->windowSerial = OSWINDOW::SerialOf(window);
  u->message = message;
  u->mask = events & (FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE);
  u->enabled = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
  u->closeReported = false;
  u->readDeferred = false;  // a new request is told what holds now
  Rearm(u.rec());
  return 0;
}

TASKHANDLE WSAAsyncGetHostByName(HWND window, uint32_t message, const char* name, char* buffer,
                                 int length) {
  if (!Started()) return Fail(WSANOTINITIALISED), 0;
  if (!name || !buffer || length <= 0) return Fail(WSAEFAULT), 0;
  if (!OSWINDOW::IsWindow(window)) return Fail(WSAEINVAL), 0;
  return Resolvers().Add(window, message, name, buffer, length);
}

int WSACancelAsyncRequest(TASKHANDLE task) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  int rc = Resolvers().Cancel(task);
  return rc ? Fail(rc) : 0;
}

BLOCKINGHOOK WSASetBlockingHook(BLOCKINGHOOK hook) {
  BLOCKINGHOOK old = t_blockingHook;
  t_blockingHook = hook;
  return old;
}

int WSAUnhookBlockingHook() {
  t_blockingHook = nullptr;
  return 0;
}

namespace {
void* Address(auto function) { return reinterpret_cast<void*>(function); }

struct TABLEROW {
  const char* name;
  uint16_t ordinal;
  void* address;
};

// Entries of both libraries. Ordinals 10 to 12 are our own.
const std::vector<TABLEROW>& Table11() {
  static const std::vector<TABLEROW> rows = {
      {"accept", 1, Address(&accept)},
      {"bind", 2, Address(&bind)},
      {"closesocket", 3, Address(&closesocket)},
      {"connect", 4, Address(&connect)},
      {"getpeername", 5, Address(&getpeername)},
      {"getsockname", 6, Address(&getsockname)},
      {"getsockopt", 7, Address(&getsockopt)},
      {"htonl", 8, Address(&htonl)},
      {"htons", 9, Address(&htons)},
      {"ioctlsocket", 10, Address(&ioctlsocket)},
      {"inet_addr", 11, Address(&inet_addr)},
      {"inet_ntoa", 12, Address(&inet_ntoa)},
      {"listen", 13, Address(&listen)},
      {"ntohl", 14, Address(&ntohl)},
      {"ntohs", 15, Address(&ntohs)},
      {"recv", 16, Address(&recv)},
      {"recvfrom", 17, Address(&recvfrom)},
      {"select", 18, Address(&select)},
      {"send", 19, Address(&send)},
      {"sendto", 20, Address(&sendto)},
      {"setsockopt", 21, Address(&setsockopt)},
      {"shutdown", 22, Address(&shutdown)},
      {"socket", 23, Address(&socket)},
      {"gethostbyaddr", 51, Address(&gethostbyaddr)},
      {"gethostbyname", 52, Address(&gethostbyname)},
      {"getservbyname", 55, Address(&getservbyname)},
      {"gethostname", 57, Address(&gethostname)},
      {"WSAAsyncSelect", 101, Address(&WSAAsyncSelect)},
      {"WSAAsyncGetHostByName", 103, Address(&WSAAsyncGetHostByName)},
      {"WSACancelAsyncRequest", 108, Address(&WSACancelAsyncRequest)},
      {"WSASetBlockingHook", 109, Address(&WSASetBlockingHook)},
      {"WSAUnhookBlockingHook", 110, Address(&WSAUnhookBlockingHook)},
      {"WSAGetLastError", 111, Address(&WSAGetLastError)},
      {"WSAStartup", 115, Address(&WSAStartup)},
      {"WSACleanup", 116, Address(&WSACleanup)},
  };
  return rows;
}

// The version 2 entries: present so that the library counts as version 2; only
// "__WSAFDIsSet", the immediate form of "WSASend" and our "WSASendBatch" do anything. Ordinals other than 26, 89 and 151 are our own.
const std::vector<TABLEROW>& Table2() {
  static const std::vector<TABLEROW> rows = [] {
    static const char* const names[] = {
        "WSAAccept", "WSAAddressToStringA", "WSACloseEvent", "WSAConnect", "WSACreateEvent",
        "WSADuplicateSocketA", "WSADuplicateSocketW", "WSAEnumNameSpaceProvidersA",
        "WSAEnumNetworkEvents", "WSAEnumProtocolsA", "WSAEventSelect", "WSAGetOverlappedResult",
        "WSAGetQOSByName", "WSAGetServiceClassInfoA", "WSAGetServiceClassNameByClassIdA",
        "WSAHtonl", "WSAHtons", "WSAInstallServiceClassA", "WSAIoctl", "WSAJoinLeaf",
        "WSALookupServiceBeginA", "WSALookupServiceEnd", "WSALookupServiceNextA", "WSANtohl",
        "WSANtohs", "WSAProviderConfigChange", "WSARecv", "WSARecvDisconnect", "WSARecvFrom",
        "WSARemoveServiceClass", "WSAResetEvent", "WSASend", "WSASendDisconnect", "WSASendTo",
        "WSASetEvent", "WSASetServiceA", "WSASocketA", "WSAStringToAddressA",
        "WSAWaitForMultipleEvents", "WSCDeinstallProvider", "WSCEnableNSProvider",
        "WSCEnumProtocols", "WSCGetProviderPath", "WSCInstallNameSpace", "WSCInstallProvider",
        "WSCUnInstallNameSpace"};
    std::vector<TABLEROW> v = {{"__WSAFDIsSet", 151, Address(&WSAFDIsSet)}};
    auto entry = [](const char* name) {
      return std::strcmp(name, "WSASend") == 0 ? Address(&WSASend) : Address(&Unsupported);
    };
    // Our ordinals run from 26 and pass over those of the shared entries.
    auto taken = [](uint16_t ordinal) {
      for (const TABLEROW& r : Table11())
        if (r.ordinal == ordinal) return true;
      return false;
    };
    uint16_t ordinal = 26;
    for (const char* name : names) {
      while (taken(ordinal)) ++ordinal;
      bool last = std::strcmp(name, "WSCUnInstallNameSpace") == 0;
      v.push_back({name, last ? uint16_t(89) : ordinal++, entry(name)});
    }
    // Our own: several sends in one call.
    while (taken(ordinal)) ++ordinal;
    v.push_back({"WSASendBatch", ordinal, Address(&WSASendBatch)});
    return v;
  }();
  return rows;
}

std::vector<WSAENTRY> Names(const std::vector<TABLEROW>& rows) {
  std::vector<WSAENTRY> v;
  for (const TABLEROW& r : rows) v.push_back({r.name, r.ordinal});
  return v;
}
}  // namespace

const std::vector<WSAENTRY>& WinsockEntries() {
  static const std::vector<WSAENTRY> v = Names(Table11());
  return v;
}

const std::vector<WSAENTRY>& Winsock2Entries() {
  static const std::vector<WSAENTRY> v = Names(Table2());
  return v;
}

}  // namespace winsock

void OsRegisterSocketLibraries() {
  using namespace winsock;
  std::vector<OSLIBENTRY> ws2, ws1;
  for (const TABLEROW& r : Table11()) {
    ws2.push_back({r.name, r.ordinal, r.address});
    // The older library offers version 1.1 only.
    bool startup = std::strcmp(r.name, "WSAStartup") == 0;
    ws1.push_back({r.name, r.ordinal, startup ? Address(&StartupV11) : r.address});
  }
  for (const TABLEROW& r : Table2()) ws2.push_back({r.name, r.ordinal, r.address});
  OsRegisterLibrary("WS2_32.DLL", ws2.data(), ws2.size());
  OsRegisterLibrary("WSOCK32.DLL", ws1.data(), ws1.size());
}

void OsSetSocketResolver(SOCKRESOLVER resolver) {
  std::lock_guard<std::mutex> lock(winsock::g_resolverMutex);
  winsock::g_resolver = std::move(resolver);
}

void OsSetSocketReceiveHook(SOCKRECEIVEHOOK hook) {
  std::lock_guard<std::mutex> lock(winsock::g_receiveHookMutex);
  winsock::g_receiveHookSet.store(bool(hook), std::memory_order_release);
  winsock::g_receiveHook = std::move(hook);
}
