// Inside the kit only: what its Qt-side files share.
#pragma once
#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>

class QTimer;

// Runs the work on the GUI thread: at once when called there, else the caller waits
// until the GUI thread has run it. Without an application it runs nowhere.
inline void KitOnGuiThread(const std::function<void()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}

// The kit's timers, known by name so that a loop without the window system (its
// display went away) still runs them. A timer is forgotten before it goes.
void KitTrackTimer(QTimer* timer);
void KitForgetTimer(QTimer* timer);
