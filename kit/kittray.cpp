/*
 * Turns icon numbers or picture files into Qt icons, shows one in the system tray and runs pop-up
 * menus. An icon passes from KITICON to KITTRAY as an untyped pointer to a QIcon. What the user
 * does comes back as messages posted to a window, so the window's code never runs inside a Qt
 * signal or the menu's own loop.
 */
#include "kit/kittray.h"

#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <map>

#include "kit/kitbox.h"

struct KITICON::IMPL {
  QIcon icon;
};

KITICON::KITICON(uint32_t id, int size) : m_impl(new IMPL), m_id(id), m_size(size) {
  // A square in a colour of its own per number, with a darker border.
  QPixmap pixmap(size, size);
  // 47 shares no factor with 360, so neighbouring numbers get well separated hues: 1 gives 47, 2
  // gives 94, and 8 gives 376 - 360 = 16.
  const QColor colour = QColor::fromHsv(static_cast<int>((id * 47u) % 360u), 160, 220);
  pixmap.fill(colour);
  QPainter painter(&pixmap);
  painter.setPen(colour.darker(170));
  // Qt draws an outline one pixel wider and higher than the size given, so size - 1 keeps the
  // right and bottom edges inside the pixmap.
  painter.drawRect(0, 0, size - 1, size - 1);
  painter.end();
  m_impl->icon = QIcon(pixmap);
}

// The delegated constructor draws the numbered picture first, so the early return below leaves a
// usable icon and FromFile at 0.
KITICON::KITICON(const char* file, uint32_t id, int size) : KITICON(id, size) {
  QPixmap picture;
  if (!file || !*file || !picture.load(QString::fromLocal8Bit(file))) return;
  // The longer side becomes size: a 64 by 32 picture at size 32 ends up 32 by 16, while Size still
  // answers 32.
  m_impl->icon = QIcon(picture.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  m_fromFile = 1;
}

KITICON::~KITICON() = default;

void* KITICON::Handle() const { return &m_impl->icon; }

struct KITTRAY::IMPL {
  HWND window = nullptr;
  QSystemTrayIcon* tray = nullptr;
};

KITTRAY::KITTRAY(HWND window) : m_impl(new IMPL) { m_impl->window = window; }

KITTRAY::~KITTRAY() { Delete(); }

int KITTRAY::Available() { return QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0; }

int KITTRAY::Add(const KITICON* icon, const char* tip) {
  if (!Available()) return 6;
  // The Qt object is made and connected once; later calls only renew icon and tip, so a click is
  // not posted twice.
  if (!m_impl->tray) {
    m_impl->tray = new QSystemTrayIcon;
    HWND window = m_impl->window;
    QObject::connect(m_impl->tray, &QSystemTrayIcon::activated,
                     [window](QSystemTrayIcon::ActivationReason reason) {
                       LPARAM mouse = 0;
                       switch (reason) {
                         case QSystemTrayIcon::Trigger: mouse = WM_LBUTTONDOWN; break;
                         case QSystemTrayIcon::DoubleClick: mouse = WM_LBUTTONDBLCLK; break;
                         case QSystemTrayIcon::Context: mouse = WM_RBUTTONDOWN; break;
                         // Other activations, such as a middle click, post nothing.
                         default: return;
                       }
                       PostMessage(window, kTrayMessage, kTrayIconId, mouse);
                     });
  }
  if (icon) m_impl->tray->setIcon(*static_cast<QIcon*>(icon->Handle()));
  m_impl->tray->setToolTip(QString::fromLocal8Bit(tip ? tip : ""));
  m_impl->tray->show();
  return 0;
}

void KITTRAY::Modify(const KITICON* icon) {
  if (m_impl->tray && icon) m_impl->tray->setIcon(*static_cast<QIcon*>(icon->Handle()));
}

void KITTRAY::Delete() {
  // Deleting null is harmless, so Delete may be called repeatedly and again from the destructor.
  delete m_impl->tray;
  m_impl->tray = nullptr;
}

int KITTRAY::Shown() const { return m_impl->tray && m_impl->tray->isVisible() ? 1 : 0; }

namespace {
// Submenus recurse with the same map, because exec on the top menu also returns actions chosen in
// a submenu.
void FillPopup(QMenu* qmenu, const KITMENU& menu, std::map<QAction*, uint32_t>& ids) {
  for (int i = 0; i < menu.Count(); ++i) {
    const KITMENU::ITEM& item = menu.At(i);
    if (item.separator) {
      qmenu->addSeparator();
    } else if (item.popup) {
      FillPopup(qmenu->addMenu(QString::fromLocal8Bit(item.text.c_str())), *item.popup, ids);
    } else {
      QAction* a = qmenu->addAction(QString::fromLocal8Bit(item.text.c_str()));
      a->setCheckable(item.checkable);
      a->setChecked(item.checked);
      a->setEnabled(item.enabled);
      ids[a] = item.id;
    }
  }
}
}  // namespace

void KitPopupMenu(HWND window, const KITMENU& menu, int x, int y) {
  if (KitUnattended()) {
    PostMessage(window, WM_USER, 0, 0);
    return;
  }
  QMenu qmenu;
  std::map<QAction*, uint32_t> ids;
  FillPopup(&qmenu, menu, ids);
  QAction* chosen = qmenu.exec(QPoint(x, y));
  // exec gives null when the menu is dismissed; either way exactly one message is posted.
  auto it = chosen ? ids.find(chosen) : ids.end();
  if (it != ids.end())
    PostMessage(window, WM_COMMAND, it->second, 0);
  else
    PostMessage(window, WM_USER, 0, 0);
}
