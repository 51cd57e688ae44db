/*
 * Builds the main window from Qt widgets and ties it to a message window: menu commands are posted
 * there, while closing, minimising, activation, F1 and menu highlighting reach the program through
 * callbacks. The central widget is a column with a body row above the status line; the row holds
 * the tool bar, then the empty client or the current view. Panels belong to the program, so they
 * are taken out before Qt deletes the widget around them. Move and resize events keep a copy of
 * the window rectangle in atomics for other threads.
 */
#include "kit/kitframe.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <map>

#include "kit/kitpanel.h"
#include "kit/kittray.h"

namespace {
// There is no lock here, so frames are made, looked up and destroyed on the GUI thread.
std::map<HWND, KITFRAME*> g_frames;

// Turns Qt's window events into the frame's callbacks. It keeps a plain pointer to the frame,
// which must outlive it.
class FRAMEWINDOW : public QMainWindow {
 public:
  explicit FRAMEWINDOW(KITFRAME* frame) : m_frame(frame) {}
  // Move and SetClientSize call this without a test, so it has to stay set for as long as the
  // frame is in use.
  std::function<void()> moved;

 protected:
  // A nonzero answer from the callback keeps the window open. An accepted close only hides it: Qt
  // deletes a window on close only with WA_DeleteOnClose, which is not set here.
  void closeEvent(QCloseEvent* e) override {
    if (m_frame->onQueryClose && m_frame->onQueryClose())
      e->ignore();
    else
      e->accept();
  }
  void keyPressEvent(QKeyEvent* e) override {
    // The panels leave their keys to the window: F1 is the help key wherever it is pressed.
    if (e->key() == Qt::Key_F1 && e->modifiers() == Qt::NoModifier && m_frame->onHelp) {
      m_frame->onHelp();
      return;
    }
    QMainWindow::keyPressEvent(e);
  }
  void changeEvent(QEvent* e) override {
    QMainWindow::changeEvent(e);
    // The same event comes when the window loses activation, hence the second test.
    if (e->type() == QEvent::ActivationChange && isActiveWindow() && m_frame->onActivate) {
      m_frame->onActivate();
      return;
    }
    if (e->type() != QEvent::WindowStateChange) return;
    auto* change = static_cast<QWindowStateChangeEvent*>(e);
    // Only the step into the minimised state counts; another state change while already minimised
    // does not call again.
    if ((windowState() & Qt::WindowMinimized) && !(change->oldState() & Qt::WindowMinimized) &&
        m_frame->onMinimise)
      m_frame->onMinimise();
  }
  void moveEvent(QMoveEvent* e) override {
    QMainWindow::moveEvent(e);
    if (moved) moved();
  }
  void resizeEvent(QResizeEvent* e) override {
    QMainWindow::resizeEvent(e);
    if (moved) moved();
  }

 private:
  KITFRAME* m_frame;
};
}  // namespace

// Qt's parent chain owns the widgets and layouts here, so deleting the window takes along whatever
// is still inside it.
struct KITFRAME::IMPL {
  FRAMEWINDOW* window = nullptr;
  QWidget* client = nullptr;   // the empty client area, shown while no view is
  QWidget* view = nullptr;     // the view's header and scrolled data panel
  // Null while the view has no data panel; it is a child of the view and goes with it.
  QScrollArea* scroller = nullptr;
  QLabel* statusLine = nullptr;
  QVBoxLayout* column = nullptr;  // the body row, then the status line
  QHBoxLayout* body = nullptr;    // the tool bar, then the client
  // Finds the action to update when a command changes. Separators and popups are not entered, and
  // for a repeated id the last one added stays.
  std::map<uint32_t, QAction*> actions;
  bool shown = false;
};

KITFRAME::KITFRAME(HWND window, const char* title) : m_impl(new IMPL), m_window(window) {
  m_impl->window = new FRAMEWINDOW(this);
  m_impl->window->setObjectName(kClassName);
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  m_impl->column = layout;
  m_impl->body = new QHBoxLayout;
  m_impl->body->setContentsMargins(0, 0, 0, 0);
  m_impl->body->setSpacing(0);
  m_impl->client = new QWidget;
  // Stretch 1 gives the client the width the tool bar leaves, as the body row below gets the
  // height the status line leaves.
  m_impl->body->addWidget(m_impl->client, 1);
  layout->addLayout(m_impl->body, 1);
  m_impl->statusLine = new QLabel;
  m_impl->statusLine->setFixedHeight(kStatusLineHeight);
  m_impl->statusLine->hide();
  layout->addWidget(m_impl->statusLine);
  m_impl->window->setCentralWidget(central);
  m_impl->window->moved = [this] {
    QRect r = m_impl->window->frameGeometry();
    m_rect[0] = r.left();
    m_rect[1] = r.top();
    m_rect[2] = r.width();
    m_rect[3] = r.height();
  };
  SetTitle(title);
  g_frames[window] = this;
}

KITFRAME* KitFrameOf(HWND window) {
  auto it = g_frames.find(window);
  return it == g_frames.end() ? nullptr : it->second;
}

KITFRAME::~KITFRAME() {
  // Panels belong to the program: they leave before the window goes.
  SetStatusPanel(nullptr);
  SetToolbarPanel(nullptr);
  SetViewPanels(nullptr, nullptr);
  // A later frame for the same window replaces the entry, so only the frame still registered may
  // erase it.
  if (auto it = g_frames.find(m_window); it != g_frames.end() && it->second == this) g_frames.erase(it);
  // The listener captures this frame and the menu may live on, so it has to be taken off.
  if (m_menu) m_menu->SetListener(nullptr);
  // Cleared first, so that no move or resize event during the teardown reaches the frame.
  m_impl->window->moved = nullptr;
  delete m_impl->window;
}

void* KITFRAME::Widget() const { return m_impl->window; }

void KITFRAME::SetTitle(const char* title) {
  m_impl->window->setWindowTitle(QString::fromLocal8Bit(title ? title : ""));
}

std::string KITFRAME::Title() const { return m_impl->window->windowTitle().toLocal8Bit().toStdString(); }

void KITFRAME::SetIcons(const KITICON* big, const KITICON*) {
  // Qt takes one icon for the window, so the small one is not used; a null big icon leaves the
  // present one.
  if (big) m_impl->window->setWindowIcon(*static_cast<QIcon*>(big->Handle()));
}

namespace {
// Builds the Qt menu for one of ours, remembering each command's action.
void Fill(QMenu* qmenu, KITMENU* menu, HWND window, std::map<uint32_t, QAction*>& actions,
          const std::function<void(uint32_t, KITMENU*)>& select);

// Adds one item to the bar or to a popup. A popup item goes through Fill, which calls back here
// for its entries, so menus nest to any depth. The target becomes the parent of what is made, and
// the rebuild in SetMenu relies on that to delete it.
QAction* AddEntry(QWidget* target, const KITMENU::ITEM& item, HWND window,
                  std::map<uint32_t, QAction*>& actions,
                  const std::function<void(uint32_t, KITMENU*)>& select) {
  if (item.separator) {
    auto* a = new QAction(target);
    a->setSeparator(true);
    target->addAction(a);
    return a;
  }
  if (item.popup) {
    auto* sub = new QMenu(QString::fromLocal8Bit(item.text.c_str()), target);
    Fill(sub, item.popup.get(), window, actions, select);
    KITMENU* popup = item.popup.get();
    QObject::connect(sub->menuAction(), &QAction::hovered, [select, popup] {
      if (select) select(0, popup);
    });
    // Moving from one popup to the next hides the first one too, so a zero timer puts the test off
    // until the next has had its chance to open.
    QObject::connect(sub, &QMenu::aboutToHide, [select] {
      // The whole menu closed when no other of its popups took over.
      QTimer::singleShot(0, [select] {
        if (!QApplication::activePopupWidget() && select) select(0xFFFF, nullptr);
      });
    });
    target->addAction(sub->menuAction());
    return sub->menuAction();
  }
  auto* a = new QAction(QString::fromLocal8Bit(item.text.c_str()), target);
  // Only toggles carry a check box; a command shows none.
  a->setCheckable(item.checkable);
  a->setChecked(item.checked);
  a->setEnabled(item.enabled);
  const uint32_t id = item.id;
  // Posted, not sent: the handler runs later from the message loop, when Qt's menu code has
  // returned, so it may rebuild the menu and delete this very action.
  QObject::connect(a, &QAction::triggered, [window, id] { PostMessage(window, WM_COMMAND, id, 0); });
  QObject::connect(a, &QAction::hovered, [select, id] {
    if (select) select(id, nullptr);
  });
  actions[id] = a;
  target->addAction(a);
  return a;
}

void Fill(QMenu* qmenu, KITMENU* menu, HWND window, std::map<uint32_t, QAction*>& actions,
          const std::function<void(uint32_t, KITMENU*)>& select) {
  for (int i = 0; i < menu->Count(); ++i) AddEntry(qmenu, menu->At(i), window, actions, select);
}
}  // namespace

void KITFRAME::SetMenu(KITMENU* menu) {
  // Otherwise changes in the old menu would still act on this bar.
  if (m_menu && m_menu != menu) m_menu->SetListener(nullptr);
  m_menu = menu;
  auto rebuild = [this] {
    // One bar for the frame's life; its entries are made anew (the old ones deleted
    // now, not left for a later turn of the loop).
    QMenuBar* bar = m_impl->window->menuBar();
    // Copied before clear(), which takes the actions off the bar without deleting them.
    const QList<QAction*> old = bar->actions();
    bar->clear();
    // Separators and plain commands have the bar as parent and are deleted here. A popup's action
    // belongs to its QMenu and goes with it in the next step.
    for (QAction* a : old)
      if (a->parent() == bar) delete a;
    // Inner popups are children of their own QMenu and are deleted with it, so only the direct
    // children are named.
    qDeleteAll(bar->findChildren<QMenu*>(Qt::FindDirectChildrenOnly));
    // The map still points at deleted actions here and must be emptied before anything is looked
    // up.
    m_impl->actions.clear();
    // Reads onMenuSelect at the time of the call, so the program may set or change it after
    // SetMenu.
    auto select = [this](uint32_t id, KITMENU* popup) {
      if (onMenuSelect) onMenuSelect(id, popup);
    };
    if (m_menu)
      for (int i = 0; i < m_menu->Count(); ++i)
        AddEntry(bar, m_menu->At(i), m_window, m_impl->actions, select);
  };
  rebuild();
  if (m_menu)
    m_menu->SetListener([this, rebuild](KITMENU* owner, uint32_t id, int structure) {
      auto it = m_impl->actions.find(id);
      // A change to one known command updates its action in place; a change of structure, or an id
      // the bar does not have, makes all entries anew.
      if (structure || it == m_impl->actions.end()) {
        rebuild();
        return;
      }
      const KITMENU::ITEM* item = nullptr;
      for (int i = 0; i < owner->Count() && !item; ++i)
        if (!owner->At(i).popup && owner->At(i).id == id) item = &owner->At(i);
      if (!item) return;
      it->second->setText(QString::fromLocal8Bit(item->text.c_str()));
      it->second->setCheckable(item->checkable);
      it->second->setChecked(item->checked);
      it->second->setEnabled(item->enabled);
    });
}

namespace {
// Puts the panel into the layout at the position in place of the old one; answers the
// panel's widget (null for none).
QWidget* Swap(QBoxLayout* layout, KITPANEL* old, KITPANEL* panel, int position) {
  if (old) {
    auto* widget = static_cast<QWidget*>(old->Widget());
    layout->removeWidget(widget);
    widget->hide();
    // Without a parent the widget is out of Qt's ownership, so deleting the window does not delete
    // the program's panel.
    widget->setParent(nullptr);
  }
  if (!panel) return nullptr;
  auto* widget = static_cast<QWidget*>(panel->Widget());
  // Position -1 appends at the end, 0 puts the widget first.
  layout->insertWidget(position, widget);
  widget->show();
  return widget;
}
}  // namespace

void KITFRAME::SetStatusPanel(KITPANEL* panel) {
  if (m_statusPanel == panel) return;
  if (panel) {
    static_cast<QWidget*>(panel->Widget())->setFixedHeight(kStatusLineHeight);
    // Taking the panel out later does not bring the text line back; ShowStatusLine does that.
    m_impl->statusLine->hide();
  }
  Swap(m_impl->column, m_statusPanel, panel, -1);
  m_statusPanel = panel;
}

void KITFRAME::SetToolbarPanel(KITPANEL* panel) {
  if (m_toolbarPanel == panel) return;
  Swap(m_impl->body, m_toolbarPanel, panel, 0);
  m_toolbarPanel = panel;
}

void KITFRAME::SetViewPanels(KITPANEL* head, KITPANEL* data) {
  if (m_headPanel == head && m_viewPanel == data) return;
  // The old panels leave the window; they belong to the program.
  if (m_impl->view) {
    if (m_headPanel) static_cast<QWidget*>(m_headPanel->Widget())->setParent(nullptr);
    // A scroll area deletes the widget it holds, so the panel must be taken back before the view
    // is deleted below.
    if (m_viewPanel && m_impl->scroller) m_impl->scroller->takeWidget();
    if (m_viewPanel) static_cast<QWidget*>(m_viewPanel->Widget())->setParent(nullptr);
    m_impl->body->removeWidget(m_impl->view);
    delete m_impl->view;
    m_impl->view = nullptr;
    m_impl->scroller = nullptr;
  }
  m_headPanel = head;
  m_viewPanel = data;
  if (!head && !data) {
    m_impl->client->show();
    return;
  }
  // The empty client is only hidden, ready to be shown again when both panels are null.
  m_impl->client->hide();
  auto* view = new QWidget;
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (head) {
    auto* w = static_cast<QWidget*>(head->Widget());
    column->addWidget(w);
    w->show();
  }
  if (data) {
    auto* scroller = new QScrollArea;
    scroller->setFrameShape(QFrame::NoFrame);
    // The panel is stretched to fill the visible place but not below its minimum size; scroll bars
    // appear when that is larger than the place.
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* w = static_cast<QWidget*>(data->Widget());
    scroller->setWidget(w);
    // Changing a widget's parent hides it, so a panel that was shown before needs this explicit
    // show.
    w->show();
    column->addWidget(scroller, 1);
    m_impl->scroller = scroller;
  }
  m_impl->view = view;
  m_impl->body->addWidget(view, 1);
  view->show();
}

void KITFRAME::ShowStatusLine(int on) { m_impl->statusLine->setVisible(on != 0); }

// isVisibleTo tells whether the line would show once the window does, so the answer also holds
// while the frame is hidden.
int KITFRAME::StatusLineShown() const { return m_impl->statusLine->isVisibleTo(m_impl->window) ? 1 : 0; }

void KITFRAME::SetStatusText(const char* text) {
  m_impl->statusLine->setText(QString::fromLocal8Bit(text ? text : ""));
}

std::string KITFRAME::StatusText() const {
  return m_impl->statusLine->text().toLocal8Bit().toStdString();
}

namespace {
KITRECT ToRect(const QRect& r) { return {r.left(), r.top(), r.width(), r.height()}; }
}  // namespace

KITRECT KITFRAME::WindowRect() const { return ToRect(m_impl->window->frameGeometry()); }

// Covers the whole central widget, tool bar and status line included, without the menu bar and the
// border.
KITRECT KITFRAME::ClientRect() const {
  QWidget* central = m_impl->window->centralWidget();
  QPoint origin = central->mapToGlobal(QPoint(0, 0));
  return {origin.x(), origin.y(), central->width(), central->height()};
}

void KITFRAME::Move(const KITRECT& r) {
  QMainWindow* w = m_impl->window;
  // The frame's own border: the difference between its window and inner geometry.
  const QRect outer = w->frameGeometry(), inner = w->geometry();
  // Qt's resize() leaves the border out while move() counts it. With an outer size of 816x639 and
  // an inner one of 800x600 the extras are 16 and 39, so a request for 1000x700 resizes to
  // 984x661.
  const int extraW = outer.width() - inner.width(), extraH = outer.height() - inner.height();
  w->resize(std::max(1, r.width - extraW), std::max(1, r.height - extraH));
  w->move(r.left, r.top);
  // Qt holds back move and resize events while a window is hidden, so the stored rectangle is
  // refreshed here at once.
  m_impl->window->moved();
}

void KITFRAME::SetClientSize(int width, int height) {
  QMainWindow* w = m_impl->window;
  QWidget* central = w->centralWidget();
  w->adjustSize();
  // What surrounds the central widget, such as the menu bar, is added to the wanted size: a
  // 400x325 window around a 400x300 centre becomes 640x505 for a client of 640x480.
  const int extraW = w->width() - central->width(), extraH = w->height() - central->height();
  const QPoint at = w->pos();
  w->resize(width + extraW, height + extraH);
  w->move(at);
  m_impl->window->moved();
}

KITRECT KITFRAME::LastWindowRect() const {
  // Four plain atomic loads, with no Qt call and no lock to wait for.
  return {m_rect[0].load(), m_rect[1].load(), m_rect[2].load(), m_rect[3].load()};
}

void KITFRAME::SetTopmost(int on) {
  QMainWindow* w = m_impl->window;
  // Asked before the flag changes, because afterwards the answer would be no; a hidden window
  // stays hidden.
  const bool visible = w->isVisible();
  w->setWindowFlag(Qt::WindowStaysOnTopHint, on != 0);
  if (visible) w->show();  // changing the flags hides the window
}

int KITFRAME::Topmost() const {
  return (m_impl->window->windowFlags() & Qt::WindowStaysOnTopHint) ? 1 : 0;
}

void KITFRAME::Show(int showCommand) {
  QMainWindow* w = m_impl->window;
  switch (showCommand) {
    case SHOW_HIDDEN: w->hide(); break;
    // 2, 6 and 7 all minimise. Numbers without a case, such as KITAPP::kShowDefault (10), show the
    // window normally.
    case 2:
    case 6:
    case 7: w->showMinimized(); break;
    case SHOW_MAXIMISED: w->showMaximized(); break;
    default: w->showNormal(); break;
  }
}

int KITFRAME::ShowState() const {
  QMainWindow* w = m_impl->window;
  // Hidden comes first because a hidden window keeps its state flags, and minimised before
  // maximised because both flags can be set together.
  if (!w->isVisible()) return SHOW_HIDDEN;
  if (w->windowState() & Qt::WindowMinimized) return SHOW_MINIMISED;
  if (w->windowState() & Qt::WindowMaximized) return SHOW_MAXIMISED;
  return SHOW_NORMAL;
}

void KITFRAME::BringToFront() {
  QMainWindow* w = m_impl->window;
  // showNormal would also undo a maximised state, so a window that is already on screen is only
  // raised and activated.
  if (!w->isVisible() || (w->windowState() & Qt::WindowMinimized)) w->showNormal();
  w->raise();
  w->activateWindow();
}
