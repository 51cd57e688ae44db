/*
 * Keeps the live windows in one table and carries messages from any thread to a window's handler.
 * A post finds the window, queues under that window's mutex and fires the wake functions after
 * unlocking; DispatchPending or GetMessage then takes the item out. A send from another thread
 * adds a shared wait record, which is finished by the handler's result or by Destroy. Timers,
 * message boxes and GUI services go through hooks that are copied under a separate mutex and
 * called with it released, so a hook may call back in here.
 */
#include "os/oswindow.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "os/osthread.h"

// Shared by the blocked sender and the queued item, so it lasts until both have let go.
struct OSWINDOW::SENDWAIT {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  LRESULT result = 0;

  void Finish(LRESULT r) {
    std::lock_guard<std::mutex> lock(mutex);
    result = r;
    finished = true;
    done.notify_all();
  }
};

namespace {
// Guards the table alone and is released before a window's m_mutex is taken, so the two locks
// never nest.
std::mutex g_windowsMutex;
// Live windows; a window object lives on while a caller still holds it.
std::unordered_map<HWND, std::shared_ptr<OSWINDOW>>& Windows() {
  static std::unordered_map<HWND, std::shared_ptr<OSWINDOW>> windows;
  return windows;
}

// Looks the address up without reading through it, so a stale handle gives null unless a newer
// window has taken that address. The shared pointer keeps the window alive after the unlock.
std::shared_ptr<OSWINDOW> Find(HWND window) {
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  auto it = Windows().find(window);
  return it == Windows().end() ? nullptr : it->second;
}

std::mutex g_hookMutex;
WINDOWTIMERHOOK g_timerHook;
MESSAGEBOXHOOK g_messageBoxHook;
OSGUIHOOKS g_guiHooks;
}  // namespace

// Starts at 1, because SerialOf answers 0 for no window.
static std::atomic<uint64_t> g_nextSerial{1};

OSWINDOW::OSWINDOW(HANDLER handler)
    : m_handler(std::move(handler)), m_serial(g_nextSerial.fetch_add(1)), m_ownerThread(OsThreadId()) {}

uint64_t OSWINDOW::SerialOf(HWND window) {
  std::shared_ptr<OSWINDOW> w = Find(window);
  return w ? w->m_serial : 0;
}

HWND OSWINDOW::Create(HANDLER handler) {
  std::shared_ptr<OSWINDOW> window(new OSWINDOW(std::move(handler)));
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  Windows()[window.get()] = window;
  return window.get();
}

void OSWINDOW::Destroy(HWND window) {
  // Holds the window past the erase, since the table may have had the last reference.
  std::shared_ptr<OSWINDOW> keep;
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    auto it = Windows().find(window);
    if (it == Windows().end()) return;
    keep = std::move(it->second);
    Windows().erase(it);
  }
  std::deque<QUEUED> dropped;
  std::function<void(int)> idleWait;
  std::function<void()> idleWake;
  {
    std::lock_guard<std::mutex> lock(keep->m_mutex);
    // Set under the same lock that empties the queue: a later Enqueue fails, so no sender can be
    // left waiting on an item nobody takes.
    keep->m_destroyed = true;
    dropped.swap(keep->m_queue);
    idleWait.swap(keep->m_idleWait);
    idleWake.swap(keep->m_idleWake);
    keep->m_ready.notify_all();
  }
  // A wait under way ends; what it served is given back outside the lock.
  if (idleWake) idleWake();
  for (QUEUED& q : dropped)
    if (q.wait) q.wait->Finish(0);
}

bool OSWINDOW::IsWindow(HWND window) { return Find(window) != nullptr; }

bool OSWINDOW::OnOwnerThread() const { return OsThreadId() == m_ownerThread; }

void OSWINDOW::SetWakeHook(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_wake = std::move(wake);
}

void OSWINDOW::SetIdleWait(std::function<void(int)> wait, std::function<void()> wake) {
  // The replaced functions are destroyed after the unlock, as their captures may run code of their
  // own.
  std::function<void(int)> oldWait;
  std::function<void()> oldWake;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    oldWait.swap(m_idleWait);
    oldWake.swap(m_idleWake);
    if (m_destroyed) return;
    m_idleWait = std::move(wait);
    m_idleWake = std::move(wake);
  }
}

bool OSWINDOW::Enqueue(QUEUED item) {
  std::function<void()> wake;
  std::function<void()> idleWake;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_destroyed) return false;
    m_queue.push_back(std::move(item));
    // Copied so that SetWakeHook can replace it meanwhile, and called unlocked because the hook
    // may drain the queue, which takes m_mutex again.
    wake = m_wake;
    // A message queued by the waiting thread itself, from what its wait
    // serves, is seen once that wait returns: no wake to consume later.
    if (m_idleWaiting && m_idleWaiter != OsThreadId()) idleWake = m_idleWake;
    m_ready.notify_one();
  }
  if (wake) wake();
  if (idleWake) idleWake();
  return true;
}

LRESULT OSWINDOW::Handle(QUEUED& item) {
  LRESULT r = m_handler ? m_handler(this, item.msg.message, item.msg.wParam, item.msg.lParam) : 0;
  if (item.wait) item.wait->Finish(r);
  return r;
}

size_t OSWINDOW::DispatchPending(size_t limit) {
  std::shared_ptr<OSWINDOW> keep = Find(this);  // a handler may destroy its window
  size_t handled = 0;
  // The lock is taken anew for each message and is free while the handler runs, so a handler may
  // post; what it posts is handled in this same call if the limit allows. With three queued and a
  // limit of 2, one stays.
  while (handled < limit) {
    QUEUED item;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_destroyed || m_queue.empty()) break;
      item = std::move(m_queue.front());
      m_queue.pop_front();
    }
    Handle(item);
    ++handled;
  }
  return handled;
}

bool OSWINDOW::GetMessage(OSMSG& msg, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto ready = [this] { return m_destroyed || !m_queue.empty(); };
  if (m_idleWait && !ready()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Each turn ends with a message queued (its wake), the idle wait's own
    // work, or the time-out; the deadline bounds them.
    while (m_idleWait && !ready()) {
      // Stays -1 without a time-out, and the deadline is then not consulted. With 100 ms given and
      // 30.5 gone, the next turn gets 69.
      int left = -1;
      if (timeoutMs >= 0) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (rest <= 0) return false;
        left = int(rest);
      }
      // A copy, because SetIdleWait or Destroy may take the member away while the wait runs
      // unlocked.
      std::function<void(int)> wait = m_idleWait;
      // Set before the unlock, so a post that gets in before the wait has begun already calls the
      // wake.
      m_idleWaiting = true;
      m_idleWaiter = OsThreadId();
      lock.unlock();
      wait(left);
      lock.lock();
      m_idleWaiting = false;
    }
  }
  if (timeoutMs < 0)
    m_ready.wait(lock, ready);
  else if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
    return false;
  // Checked before the queue is touched: Destroy has emptied it, so there is no front to take.
  if (m_destroyed) return false;
  QUEUED item = std::move(m_queue.front());
  m_queue.pop_front();
  lock.unlock();
  msg = item.msg;
  if (item.wait) {
    // A sent message is answered as soon as it is taken: run it here.
    Handle(item);
    msg.message = 0;  // already handled; DispatchMessage of it does nothing
  }
  return true;
}

LRESULT OSWINDOW::DispatchMessage(const OSMSG& msg) {
  if (msg.message == 0 || !m_handler) return 0;
  return m_handler(this, msg.message, msg.wParam, msg.lParam);
}

size_t OSWINDOW::Pending() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

bool PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<OSWINDOW> w = Find(window);
  // If Destroy comes between the lookup and the queuing, the held reference keeps the object valid
  // and Enqueue answers false.
  return w && w->Enqueue({{window, message, wParam, lParam}, nullptr});
}

bool PostMessageToSerial(HWND window, uint64_t serial, uint32_t message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<OSWINDOW> w = Find(window);
  return w && w->m_serial == serial && w->Enqueue({{window, message, wParam, lParam}, nullptr});
}

LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<OSWINDOW> w = Find(window);
  if (!w) return 0;
  OSWINDOW::QUEUED item{{window, message, wParam, lParam}, nullptr};
  // The owner would wait for itself if this were queued; run directly, it overtakes messages
  // already posted.
  if (w->OnOwnerThread()) return w->Handle(item);
  auto wait = std::make_shared<OSWINDOW::SENDWAIT>();
  item.wait = wait;
  if (!w->Enqueue(std::move(item))) return 0;
  // Only the wait record is needed from here, so a blocked sender does not keep a destroyed window
  // alive.
  w.reset();
  std::unique_lock<std::mutex> lock(wait->mutex);
  // The flag covers a Finish that ran before this wait began.
  wait->done.wait(lock, [&] { return wait->finished; });
  return wait->result;
}

void SetWindowTimerHook(WINDOWTIMERHOOK hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_timerHook = std::move(hook);
}

bool SetTimer(HWND window, uint32_t id, uint32_t ms) {
  WINDOWTIMERHOOK hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_timerHook;
  }
  return hook && OSWINDOW::IsWindow(window) && hook(window, id, ms, true);
}

bool KillTimer(HWND window, uint32_t id) {
  WINDOWTIMERHOOK hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_timerHook;
  }
  // No check for the window here, unlike SetTimer, so a timer can still be stopped after its
  // window is gone.
  return hook && hook(window, id, 0, false);
}

void SetMessageBoxHook(MESSAGEBOXHOOK hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_messageBoxHook = std::move(hook);
}

int MessageBox(HWND owner, const char* caption, const char* text, bool warning) {
  MESSAGEBOXHOOK hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_messageBoxHook;
  }
  if (hook) return hook(owner, caption, text, warning);
  // Null strings are printed as empty, since %s must not be given null.
  std::fprintf(stderr, "%s%s: %s\n", warning ? "warning: " : "", caption ? caption : "",
               text ? text : "");
  return IDOK;
}

void SetGuiHooks(OSGUIHOOKS hooks) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_guiHooks = std::move(hooks);
}

namespace {
// Hands out a copy, so a hook being called survives a SetGuiHooks on another thread.
OSGUIHOOKS GuiHooks() {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return g_guiHooks;
}
}  // namespace

void SetWindowIcons(HWND window, void* bigIcon, void* smallIcon) {
  if (auto h = GuiHooks().setIcons) h(window, bigIcon, smallIcon);
}

bool SetMenuText(HWND window, void* menu, uint32_t command, const char* text) {
  auto h = GuiHooks().setMenuText;
  return h && h(window, menu, command, text);
}

void GetCursorPos(int* x, int* y) {
  // A missing hook and one that answers false both fall through to zeros, where either pointer may
  // be null.
  if (auto h = GuiHooks().cursorPosition; h && h(x, y)) return;
  if (x) *x = 0;
  if (y) *y = 0;
}
