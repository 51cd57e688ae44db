/*
 * Wraps a QTimer whose timeout runs a stored callback, skipping an empty one.
 */
#include "kit/kittimer.h"

#include <QTimer>

#include "kit/kitqt.h"

struct KITTIMER::IMPL {
  QTimer timer;
  std::function<void()> callback;
};

KITTIMER::KITTIMER(std::function<void()> callback) : m_impl(new IMPL) {
  m_impl->callback = std::move(callback);
  IMPL* impl = m_impl.get();
  // The lambda keeps a plain pointer; it stays valid because IMPL owns the timer that calls it.
  QObject::connect(&impl->timer, &QTimer::timeout, [impl] {
    if (impl->callback) impl->callback();
  });
  KitTrackTimer(&impl->timer);
}

KITTIMER::~KITTIMER() {
  // Must come before m_impl is destroyed, or the tracker would keep a dangling pointer.
  KitForgetTimer(&m_impl->timer);
  m_impl->timer.stop();
}

void KITTIMER::Start(uint32_t milliseconds, int oneShot) {
  m_impl->timer.setSingleShot(oneShot != 0);
  m_impl->timer.start(static_cast<int>(milliseconds));
}

void KITTIMER::Stop() { m_impl->timer.stop(); }

int KITTIMER::IsActive() const { return m_impl->timer.isActive() ? 1 : 0; }
