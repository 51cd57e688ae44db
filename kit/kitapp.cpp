#include "kit/kitapp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QSocketNotifier>
#include <QGuiApplication>
#include <QScreen>
#include <QSessionManager>
#include <QStyleHints>
#include <QPointer>
#include <QTimer>
#include <QTimerEvent>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kit/kitbox.h"
#include "kit/kitframe.h"
#include "kit/kitqt.h"
#include "kit/kittray.h"

namespace {
KITAPP* g_app = nullptr;

// Drains an attached window's queue on the GUI thread. One wake event is pending at
// a time; a message queued after the drain began posts the next one.
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 1);

class WINDOWPUMP : public QObject {
 public:
  explicit WINDOWPUMP(HWND window) : m_window(window) {}
  bool event(QEvent* e) override {
    if (e->type() != kWakeEvent) return QObject::event(e);
    m_pending.store(false);
    if (OSWINDOW::IsWindow(m_window)) m_window->DispatchPending();
    return true;
  }
  std::atomic<bool> m_pending{false};

 private:
  HWND m_window;
};

// What a wake hook reaches; cleared when the window leaves the loop, so a wake that
// races with the detach posts nothing.
struct PUMPLINK {
  std::mutex mutex;
  WINDOWPUMP* pump = nullptr;
};

std::mutex g_pumpsMutex;
std::map<HWND, std::pair<WINDOWPUMP*, std::shared_ptr<PUMPLINK>>> g_pumps;

// The window timers of all windows, by window and id (GUI thread only).
std::map<std::pair<HWND, uint32_t>, QTimer*> g_timers;

bool WindowTimer(HWND window, uint32_t id, uint32_t ms, bool start) {
  bool done = false;
  KitOnGuiThread([&] {
    auto key = std::make_pair(window, id);
    auto it = g_timers.find(key);
    if (!start) {
      if (it == g_timers.end()) return;
      // A timer may be stopped from its own WM_TIMER: it goes once that returns.
      it->second->stop();
      KitForgetTimer(it->second);
      it->second->deleteLater();
      g_timers.erase(it);
      done = true;
      return;
    }
    QTimer* timer = it != g_timers.end() ? it->second : nullptr;
    if (!timer) {
      timer = new QTimer();
      QObject::connect(timer, &QTimer::timeout, [window, id] {
        if (OSWINDOW::IsWindow(window)) SendMessage(window, WM_TIMER, id, 0);
      });
      g_timers[key] = timer;
      KitTrackTimer(timer);
    }
    timer->start(static_cast<int>(ms));
    done = true;
  });
  return done;
}

// The platform's small GUI services, answered by the kit on the GUI thread.
int BoxFromPlatform(HWND owner, const char* caption, const char* text, bool warning) {
  return KitMessageBox(owner, caption, text, warning ? MB_ICONWARNING : MB_ICONINFORMATION);
}

OSGUIHOOKS GuiHooks() {
  OSGUIHOOKS hooks;
  hooks.setIcons = [](HWND window, void* big, void* small) {
    KitOnGuiThread([&] {
      if (KITFRAME* frame = KitFrameOf(window))
        frame->SetIcons(static_cast<KITICON*>(big), static_cast<KITICON*>(small));
    });
  };
  hooks.setMenuText = [](HWND window, void* menu, uint32_t command, const char* text) {
    int done = 0;
    KitOnGuiThread([&] {
      KITFRAME* frame = KitFrameOf(window);
      KITMENU* target = menu ? static_cast<KITMENU*>(menu) : frame ? frame->Menu() : nullptr;
      done = target ? target->SetItemText(command, text) : 0;
    });
    return done != 0;
  };
  hooks.cursorPosition = [](int* x, int* y) {
    QPoint at;
    KitOnGuiThread([&] { at = QCursor::pos(); });
    if (x) *x = at.x();
    if (y) *y = at.y();
    return true;
  };
  return hooks;
}

// Termination signals reach the GUI thread through a pipe.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int signal) {
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
}

// Where the signals go (GUI thread only).
struct SIGNALTARGET {
  HWND window = nullptr;
  uint32_t message = 0;
  WPARAM wParam = 0;
};
SIGNALTARGET g_signalTarget;

void DeliverSignals() {
  if (g_signalPipe[0] < 0) return;
  unsigned char byte = 0;
  while (read(g_signalPipe[0], &byte, 1) == 1)
    if (g_signalTarget.window)
      PostMessage(g_signalTarget.window, g_signalTarget.message, g_signalTarget.wParam, static_cast<LPARAM>(byte));
}

// Where the end of the desktop session goes (GUI thread only).
struct SESSIONEND {
  HWND window = nullptr;
  uint32_t query = 0;
  uint32_t end = 0;
  QMetaObject::Connection connection;
};
SESSIONEND g_sessionEnd;

// --- the loop without the window system ---------------------------------------------
//
// The X11 platform plugin ends the process (exit) when its display connection breaks:
// the X server ended, or the session went away. The gateway must not end that way:
// the static objects would be destroyed under the threads that still serve, and
// nothing would be saved. While the loop runs, the kit takes that end over on the
// GUI thread, where the plugin announces it: the loop goes on without the window
// system (posted work, the message windows' queues, the kit's timers, the
// termination signals), the program is told and stops in its own order, the code
// after the loop runs, and the process ends with the program's exit code.
struct DISPLAYLOSS {
  std::atomic<bool> inLoop{false};
  std::atomic<bool> lost{false};
  std::atomic<bool> quit{false};
  std::function<void()> onLost;
  std::function<void()> afterLoop;
  QtMessageHandler previous = nullptr;
};
DISPLAYLOSS g_display;

// The loop without the window system ends the process itself after this long, if
// the program's stop never asked it to end.
constexpr auto kLoopWithoutDisplayLimit = std::chrono::minutes(3);

std::mutex g_kitTimersMutex;
std::set<QTimer*> g_kitTimers;

// Runs the kit's timers that are due. The event dispatcher is not asked (it would
// poll the broken connection): each due timer gets its timer event here, and a
// repeating one is started again for its next period.
void RunDueTimers() {
  std::vector<QPointer<QTimer>> due;
  {
    std::lock_guard<std::mutex> lock(g_kitTimersMutex);
    for (QTimer* timer : g_kitTimers)
      if (timer->isActive() && timer->remainingTime() == 0) due.emplace_back(timer);
  }
  for (QPointer<QTimer>& timer : due) {
    if (!timer || !timer->isActive()) continue;  // stopped or gone by an earlier one's work
    const int id = timer->timerId();
    const bool repeating = !timer->isSingleShot();
    QTimerEvent event(id);
    QCoreApplication::sendEvent(timer, &event);
    if (timer && repeating && timer->isActive() && timer->timerId() == id) timer->start();
  }
}

// Nothing is painted any more: the window system is gone.
class NOPAINT : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::Paint:
      case QEvent::UpdateRequest:
      case QEvent::UpdateLater:
      case QEvent::Expose:
        return true;
      default:
        return false;
    }
  }
};

// One turn of the loop without the window system; waits at most `ms` for a signal.
void TurnWithoutDisplay(int ms) {
  QCoreApplication::sendPostedEvents();
  RunDueTimers();
  if (g_signalPipe[0] >= 0) {
    pollfd p{g_signalPipe[0], POLLIN, 0};
    if (poll(&p, 1, ms) == 1) DeliverSignals();
  } else if (ms > 0) {
    ::usleep(useconds_t(ms) * 1000);
  }
}

[[noreturn]] void GoOnWithoutDisplay() {
  g_display.lost = true;  // from now on the kit is unattended: no box waits for anybody
  static NOPAINT noPaint;
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(&noPaint);
  if (g_display.onLost) g_display.onLost();
  const auto deadline = std::chrono::steady_clock::now() + kLoopWithoutDisplayLimit;
  while (!g_display.quit && std::chrono::steady_clock::now() < deadline) TurnWithoutDisplay(5);
  g_display.inLoop = false;
  if (g_display.afterLoop) g_display.afterLoop();
  const int code = g_app ? g_app->ExitCode() : 1;
  std::fflush(nullptr);
  _exit(code);
}

// The plugin says why it ends the process before it does.
void WatchPlatformMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_display.previous)
    g_display.previous(type, context, text);
  else
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  if (type != QtWarningMsg || !text.contains(QLatin1String("X11 connection"))) return;
  if (!g_display.inLoop || g_display.lost || !g_app || !g_app->OnGuiThread()) return;
  GoOnWithoutDisplay();
}

bool NoDisplay() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return !set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

// The window library's messages: its debug, information and warning remarks go to
// the system log; what it calls critical or fatal stays on standard error.
void LibraryMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const QByteArray line = (QStringLiteral("Qt: ") + text).toLocal8Bit();
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", line.constData());
    return;
  }
  KitLibraryRemark(line.constData());
}
}  // namespace

struct KITAPP::IMPL {
  std::unique_ptr<QApplication> app;
};

KITAPP::KITAPP(int argc, char** argv) : m_impl(new IMPL), m_argc(argc), m_argv(argv) {
  if (NoDisplay()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  qInstallMessageHandler(&LibraryMessage);
  m_impl->app = std::make_unique<QApplication>(m_argc, m_argv);
  QApplication::setQuitOnLastWindowClosed(false);
  g_app = this;
  SetWindowTimerHook(WindowTimer);
  SetMessageBoxHook(BoxFromPlatform);
  SetGuiHooks(GuiHooks());
  g_display.previous = qInstallMessageHandler(&WatchPlatformMessages);
}

KITAPP::~KITAPP() {
  SetWindowTimerHook(nullptr);
  SetMessageBoxHook(nullptr);
  SetGuiHooks({});
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
  QObject::disconnect(g_sessionEnd.connection);
  g_sessionEnd = SESSIONEND();
  for (auto& [key, timer] : g_timers) delete timer;
  g_timers.clear();
  {
    std::lock_guard<std::mutex> lock(g_pumpsMutex);
    for (auto& [window, entry] : g_pumps) {
      {
        std::lock_guard<std::mutex> l(entry.second->mutex);
        entry.second->pump = nullptr;
      }
      delete entry.first;
    }
    g_pumps.clear();
  }
  g_app = nullptr;
  m_impl->app.reset();
  qInstallMessageHandler(nullptr);
  g_display.previous = nullptr;
  g_display.onLost = nullptr;
  g_display.afterLoop = nullptr;
  KitFlushLibraryRemarks();
}

KITAPP* KITAPP::Instance() { return g_app; }

int KITAPP::Headless() const {
  if (g_display.lost) return 1;
  const QString name = QGuiApplication::platformName();
  return name == QLatin1String("offscreen") || name == QLatin1String("minimal") ? 1 : 0;
}

int KITAPP::OnGuiThread() const {
  return QThread::currentThread() == m_impl->app->thread() ? 1 : 0;
}

int KITAPP::Run() {
  g_display.quit = false;
  g_display.inLoop = true;
  QApplication::exec();
  g_display.inLoop = false;
  return m_exitCode;
}

void KITAPP::OnDisplayLost(std::function<void()> lost, std::function<void()> afterLoop) {
  g_display.onLost = std::move(lost);
  g_display.afterLoop = std::move(afterLoop);
}

void KITAPP::Quit() {
  g_display.quit = true;
  QMetaObject::invokeMethod(m_impl->app.get(), [] { QCoreApplication::exit(0); },
                            Qt::QueuedConnection);
}

void KITAPP::ProcessEvents(int milliseconds) {
  if (g_display.lost) {
    if (OnGuiThread()) TurnWithoutDisplay(0);
    return;
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents, milliseconds);
}

namespace {
KITRECT ToRect(const QRect& r) { return {r.left(), r.top(), r.width(), r.height()}; }
}  // namespace

KITRECT KITAPP::ScreenRect() const {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? ToRect(screen->geometry()) : KITRECT{};
}

KITRECT KITAPP::WorkArea() const {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? ToRect(screen->availableGeometry()) : KITRECT{};
}

int KITAPP::ColorDepth() const {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->depth() : 0;
}

int KITAPP::DoubleClickTime() const { return QGuiApplication::styleHints()->mouseDoubleClickInterval(); }

int KITAPP::ShiftHeld() const {
  return (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier) ? 1 : 0;
}

int KITAPP::ControlHeld() const {
  return (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) ? 1 : 0;
}

void KitAttachWindow(HWND window) {
  if (!window) return;
  auto* pump = new WINDOWPUMP(window);
  auto link = std::make_shared<PUMPLINK>();
  link->pump = pump;
  {
    std::lock_guard<std::mutex> lock(g_pumpsMutex);
    g_pumps[window] = {pump, link};
  }
  window->SetWakeHook([link] {
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->pump && !link->pump->m_pending.exchange(true))
      QCoreApplication::postEvent(link->pump, new QEvent(kWakeEvent));
  });
  // Messages queued before the window joined the loop.
  if (window->Pending() && !pump->m_pending.exchange(true))
    QCoreApplication::postEvent(pump, new QEvent(kWakeEvent));
}

void KitDetachWindow(HWND window) {
  std::pair<WINDOWPUMP*, std::shared_ptr<PUMPLINK>> entry{nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(g_pumpsMutex);
    auto it = g_pumps.find(window);
    if (it == g_pumps.end()) return;
    entry = it->second;
    g_pumps.erase(it);
  }
  if (OSWINDOW::IsWindow(window)) window->SetWakeHook(nullptr);
  {
    std::lock_guard<std::mutex> lock(entry.second->mutex);
    entry.second->pump = nullptr;
  }
  delete entry.first;  // drops its pending wake events too
}

void KitCallOnGuiThread(const std::function<void()>& work) { KitOnGuiThread(work); }

int KitStopOnSignals(HWND window, uint32_t message, WPARAM wParam) {
  if (!QCoreApplication::instance()) return 0;
  if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  g_signalTarget = {window, message, wParam};
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] { DeliverSignals(); });
  struct sigaction sa = {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (sigaction(sig, &sa, nullptr) != 0) return 0;
  return 1;
}

int KitEndSessionMessages(HWND window, uint32_t queryMessage, uint32_t endMessage) {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  QObject::disconnect(g_sessionEnd.connection);
  g_sessionEnd = SESSIONEND();
  if (!app || !window) return 0;
  g_sessionEnd.window = window;
  g_sessionEnd.query = queryMessage;
  g_sessionEnd.end = endMessage;
  g_sessionEnd.connection =
      QObject::connect(app, &QGuiApplication::commitDataRequest, [](QSessionManager& manager) {
        // Asking for interaction is what lets a program cancel; it is asked only
        // when the window refused.
        if (!KitSessionEnding([&manager] { return manager.allowsInteraction(); })) manager.cancel();
      });
  return 1;
}

int KitSessionEnding(const std::function<bool()>& mayCancel) {
  const SESSIONEND target = g_sessionEnd;
  if (!target.window || !OSWINDOW::IsWindow(target.window)) return 1;
  if (SendMessage(target.window, target.query, 0, 0) == 0 && mayCancel && mayCancel()) return 0;
  SendMessage(target.window, target.end, 1, 0);
  return 1;
}

void KitTrackTimer(QTimer* timer) {
  std::lock_guard<std::mutex> lock(g_kitTimersMutex);
  g_kitTimers.insert(timer);
}

void KitForgetTimer(QTimer* timer) {
  std::lock_guard<std::mutex> lock(g_kitTimersMutex);
  g_kitTimers.erase(timer);
}
