// Message windows: a window is a handler and a FIFO queue of posted messages,
// owned by the thread that created it. Any thread may post; the owner's loop
// drains the queue. A send from the owner thread runs the handler at once; a send
// from another thread queues the message and waits until the owner has handled it.
// The main window's loop is the GUI's event loop: it installs a wake hook and drains
// the queue whenever the hook fires. Other windows run loops of their own
// (GetMessage / DispatchMessage).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class OSWINDOW;
using HWND = OSWINDOW*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_USER = 0x0400;
// Answers of message boxes.
inline constexpr int IDOK = 1;

struct OSMSG {
  HWND window = nullptr;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class OSWINDOW {
 public:
  using HANDLER = std::function<LRESULT(HWND, uint32_t, WPARAM, LPARAM)>;

  // Creates a window owned by the calling thread.
  static HWND Create(HANDLER handler);
  // Destroys the window: later posts to it fail; senders still waiting get 0.
  static void Destroy(HWND window);
  // True while the window exists.
  static bool IsWindow(HWND window);
  // The window's number, its own in the run (0 when it does not exist): a
  // window made later at the address of a destroyed one has another.
  static uint64_t SerialOf(HWND window);

  // Called (on the posting thread) after every message queued, so that the owner's
  // event loop wakes up and drains the queue. Without a hook the owner polls.
  void SetWakeHook(std::function<void()> wake);
  // The owner's wait for a message is done by `wait` (up to the milliseconds
  // given, -1 = no limit) while the queue is empty, so that the owner serves
  // other sources in the same wait; `wake` (any thread) ends a wait under way
  // when a message is queued. Empty functions go back to the plain wait.
  void SetIdleWait(std::function<void(int timeoutMs)> wait, std::function<void()> wake);
  // Owner thread: handles every message queued so far (at most `limit`); the count.
  size_t DispatchPending(size_t limit = SIZE_MAX);
  // Owner thread: waits up to `timeoutMs` (-1 = no limit) for a message and takes
  // it; false on time-out or when the window is destroyed.
  bool GetMessage(OSMSG& msg, int timeoutMs);
  // Handles one message taken with GetMessage.
  LRESULT DispatchMessage(const OSMSG& msg);
  // Messages waiting in the queue.
  size_t Pending();
  bool OnOwnerThread() const;

 private:
  struct SENDWAIT;
  struct QUEUED {
    OSMSG msg;
    std::shared_ptr<SENDWAIT> wait;  // set for a message sent from another thread
  };
  explicit OSWINDOW(HANDLER handler);
  bool Enqueue(QUEUED item);
  LRESULT Handle(QUEUED& item);
  friend bool PostMessage(HWND, uint32_t, WPARAM, LPARAM);
  friend bool PostMessageToSerial(HWND, uint64_t, uint32_t, WPARAM, LPARAM);
  friend LRESULT SendMessage(HWND, uint32_t, WPARAM, LPARAM);

  HANDLER m_handler;
  const uint64_t m_serial;
  uint32_t m_ownerThread;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<QUEUED> m_queue;
  std::function<void()> m_wake;
  std::function<void(int)> m_idleWait;
  std::function<void()> m_idleWake;
  bool m_idleWaiting = false;
  uint32_t m_idleWaiter = 0;  // the thread in the idle wait while m_idleWaiting
  bool m_destroyed = false;
};

// Queues a message for the window; false when the window does not exist.
bool PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
// The same, only while the window is still the one of that number (SerialOf).
bool PostMessageToSerial(HWND window, uint64_t serial, uint32_t message, WPARAM wParam, LPARAM lParam);
// Sends a message and answers the handler's result (0 when the window does not exist
// or is destroyed before it handled the message).
LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// Window timers are served by the GUI loop through a hook; without one, starting a
// timer fails. The hook answers true when the timer was started or stopped.
using WINDOWTIMERHOOK = std::function<bool(HWND window, uint32_t id, uint32_t ms, bool start)>;
void SetWindowTimerHook(WINDOWTIMERHOOK hook);
bool SetTimer(HWND window, uint32_t id, uint32_t ms);
bool KillTimer(HWND window, uint32_t id);

// Message boxes with an OK button. The GUI installs the hook; without one the box is
// a line on stderr ("caption: text") and the answer is OK.
using MESSAGEBOXHOOK = std::function<int(HWND owner, const char* caption, const char* text,
                                         bool warning)>;
void SetMessageBoxHook(MESSAGEBOXHOOK hook);
int MessageBox(HWND owner, const char* caption, const char* text, bool warning);

// The small GUI services the shell provides; without the shell they do nothing.
struct OSGUIHOOKS {
  std::function<void(HWND, void* bigIcon, void* smallIcon)> setIcons;
  std::function<bool(HWND, void* menu, uint32_t command, const char* text)> setMenuText;
  std::function<bool(int* x, int* y)> cursorPosition;
};
void SetGuiHooks(OSGUIHOOKS hooks);
void SetWindowIcons(HWND window, void* bigIcon, void* smallIcon);
bool SetMenuText(HWND window, void* menu, uint32_t command, const char* text);
// The mouse position; (0, 0) without a screen.
void GetCursorPos(int* x, int* y);
