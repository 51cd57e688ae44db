#include "kit/kitapp.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStyleHints>
#include <QTimer>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "kit/kitqt.h"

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
    }
    timer->start(static_cast<int>(ms));
    done = true;
  });
  return done;
}

bool NoDisplay() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return !set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}
}  // namespace

struct KITAPP::IMPL {
  std::unique_ptr<QApplication> app;
};

KITAPP::KITAPP(int argc, char** argv) : m_impl(new IMPL), m_argc(argc), m_argv(argv) {
  if (NoDisplay()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  m_impl->app = std::make_unique<QApplication>(m_argc, m_argv);
  QApplication::setQuitOnLastWindowClosed(false);
  g_app = this;
  SetWindowTimerHook(WindowTimer);
}

KITAPP::~KITAPP() {
  SetWindowTimerHook(nullptr);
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
}

KITAPP* KITAPP::Instance() { return g_app; }

int KITAPP::Headless() const {
  const QString name = QGuiApplication::platformName();
  return name == QLatin1String("offscreen") || name == QLatin1String("minimal") ? 1 : 0;
}

int KITAPP::OnGuiThread() const {
  return QThread::currentThread() == m_impl->app->thread() ? 1 : 0;
}

int KITAPP::Run() {
  QApplication::exec();
  return m_exitCode;
}

void KITAPP::Quit() {
  QMetaObject::invokeMethod(m_impl->app.get(), [] { QCoreApplication::exit(0); },
                            Qt::QueuedConnection);
}

void KITAPP::ProcessEvents(int milliseconds) {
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
