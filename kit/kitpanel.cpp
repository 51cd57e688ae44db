/*
 * Puts program-drawn panels, their bitmaps and small tool windows on top of Qt widgets while
 * callers see only plain types. Qt events reach a PANELWIDGET, which passes them to the callbacks
 * of its KITPANEL; painting goes through a QTSURFACE that exists only during the onPaint call. A
 * KITPOPUPFRAME shows a panel's widget directly or inside a scroll area, but does not own it.
 * Handles cross between the classes as void pointers, so each cast here must match the type the
 * other side hands out. The Qt application object must exist before any of the bitmaps, panels or
 * frames is made.
 */
#include "kit/kitpanel.h"

#include <QAction>
#include <QCloseEvent>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <map>

#include "kit/kitbox.h"
#include "kit/kitmenu.h"
#include "kit/kittray.h"

namespace {

// Red sits in the low byte: 0x00FF8040 becomes red 64, green 128, blue 255. The top byte is
// ignored.
QColor ToQColor(KITCOLOR c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }
KITCOLOR FromQColor(const QColor& c) { return KitRgb(c.red(), c.green(), c.blue()); }

// --- Bitmaps ---------------------------------------------------------------------

// The tool bar's pictures: one per view, drawn in a few strokes.
void DrawToolbarPicture(QPainter& p, uint32_t id, int s) {
  // Some coordinates are fixed and others count back from the side s, so the shapes are laid out
  // for the 28-pixel size and would not scale evenly to another.
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor ink(40, 40, 40);
  p.setPen(QPen(ink, 1));
  switch (id) {
    case 1150: {  // Message Center: a speech bubble with lines of text
      p.setBrush(QColor(255, 255, 220));
      p.drawRoundedRect(QRectF(3, 4, s - 7, s - 12), 3, 3);
      QPolygonF tail;
      // The tail starts at s - 8.5 while the bubble ends at s - 8, so the two overlap by half a
      // pixel and leave no gap.
      tail << QPointF(8, s - 8.5) << QPointF(7, s - 3) << QPointF(13, s - 8.5);
      p.drawPolygon(tail);
      // Each line ends 3 pixels before the one above it: for s = 28 at x = 20, 17 and 14.
      for (int i = 0; i < 3; ++i) p.drawLine(QPointF(7, 9 + i * 4), QPointF(s - 8 - i * 3, 9 + i * 4));
      break;
    }
    case 1151: {  // users: two heads and shoulders
      p.setBrush(QColor(120, 160, 220));
      p.drawEllipse(QRectF(4, 5, 8, 8));
      // Qt counts angles in sixteenths of a degree, so 180 * 16 is half a turn and gives the upper
      // half of the ellipse.
      p.drawChord(QRectF(1, 14, 14, 14), 0, 180 * 16);
      p.setBrush(QColor(90, 190, 120));
      p.drawEllipse(QRectF(s - 13, 7, 8, 8));
      p.drawChord(QRectF(s - 16, 16, 14, 14), 0, 180 * 16);
      break;
    }
    case 1152: {  // lines: a plug on a wire
      p.setBrush(QColor(200, 200, 200));
      p.drawRect(QRectF(6, 9, 12, 10));
      p.drawLine(QPointF(9, 9), QPointF(9, 4));
      p.drawLine(QPointF(15, 9), QPointF(15, 4));
      p.setPen(QPen(QColor(200, 60, 40), 2));
      p.drawLine(QPointF(12, 19), QPointF(12, s - 4));
      p.drawLine(QPointF(12, s - 4), QPointF(s - 4, s - 4));
      break;
    }
    case 1153: {  // mailboxes: an envelope
      p.setBrush(QColor(250, 250, 250));
      p.drawRect(QRectF(3, 7, s - 7, s - 15));
      // Both flap lines meet in the middle of the envelope: for s = 28 it spans x 3 to 24, and
      // they meet at 13.5.
      p.drawLine(QPointF(3, 7), QPointF(s / 2.0 - 0.5, s / 2.0));
      p.drawLine(QPointF(s - 4, 7), QPointF(s / 2.0 - 0.5, s / 2.0));
      break;
    }
    case 1154: {  // activity: arrows both ways
      p.setPen(QPen(QColor(30, 120, 30), 2));
      p.drawLine(QPointF(5, 9), QPointF(s - 6, 9));
      p.drawLine(QPointF(s - 10, 5), QPointF(s - 6, 9));
      p.drawLine(QPointF(s - 10, 13), QPointF(s - 6, 9));
      p.setPen(QPen(QColor(30, 60, 160), 2));
      p.drawLine(QPointF(5, s - 9), QPointF(s - 6, s - 9));
      p.drawLine(QPointF(9, s - 13), QPointF(5, s - 9));
      p.drawLine(QPointF(9, s - 5), QPointF(5, s - 9));
      break;
    }
    // An unknown number draws nothing and keeps the grey square it was given.
    default:
      break;
  }
}

}  // namespace

struct KITBITMAP::IMPL {
  QPixmap pixmap;
};

KITBITMAP::KITBITMAP(uint32_t id) : m_impl(new IMPL), m_id(id) {
  // The tool bar's five pictures are 28 pixels square; other numbers a 16-pixel square.
  const int size = id >= 1150 && id <= 1154 ? 28 : 16;
  m_impl->pixmap = QPixmap(size, size);
  // A new QPixmap has undefined content, so it is filled before the picture is drawn over it.
  m_impl->pixmap.fill(QColor(192, 192, 192));
  QPainter painter(&m_impl->pixmap);
  DrawToolbarPicture(painter, id, size);
  painter.end();
}

KITBITMAP::KITBITMAP(const char* file) : m_impl(new IMPL), m_id(0) {
  // With no file name or a failed load the pixmap stays null with width and height 0, which
  // SetBackgroundBitmap treats as no picture.
  if (file && *file) m_impl->pixmap.load(QString::fromLocal8Bit(file));
}

KITBITMAP::~KITBITMAP() = default;
int KITBITMAP::Width() const { return m_impl->pixmap.width(); }
int KITBITMAP::Height() const { return m_impl->pixmap.height(); }
// Points into this object, so it must not be used after the KITBITMAP is gone.
void* KITBITMAP::Handle() const { return &m_impl->pixmap; }

// --- Drawing surface ------------------------------------------------------------------

namespace {

// Draws on a painter it only borrows, so a surface must not be kept after the callback that
// received it. Pen and font are the painter's own state and carry over from one call to the next.
class QTSURFACE : public KITSURFACE {
 public:
  explicit QTSURFACE(QPainter& painter) : m_p(painter) {}
  void FillRect(const KITRECT& r, KITCOLOR colour) override {
    m_p.fillRect(QRect(r.left, r.top, r.width, r.height), ToQColor(colour));
  }
  void Line(int x1, int y1, int x2, int y2, KITCOLOR colour) override {
    m_p.setPen(ToQColor(colour));
    m_p.drawLine(x1, y1, x2, y2);
  }
  void Bevel(const KITRECT& r, int sunken) override {
    const QColor dark(128, 128, 128), light(255, 255, 255);
    const QColor topLeft = sunken ? dark : light, bottomRight = sunken ? light : dark;
    // The last pixel lies inside the rectangle: left 10 and width 20 give right 29.
    const int right = r.left + r.width - 1, bottom = r.top + r.height - 1;
    m_p.setPen(topLeft);
    m_p.drawLine(r.left, r.top, right, r.top);
    m_p.drawLine(r.left, r.top, r.left, bottom);
    // Drawn second, these two lines take the shared bottom-left and top-right corners.
    m_p.setPen(bottomRight);
    m_p.drawLine(r.left, bottom, right, bottom);
    m_p.drawLine(right, r.top, right, bottom);
  }
  int SetFont(const char* face, int pixelHeight, int bold) override {
    QFont font = m_p.font();
    const QString family = QString::fromLocal8Bit(face ? face : "");
    if (!family.isEmpty()) font.setFamily(family);
    if (pixelHeight > 0) font.setPixelSize(pixelHeight);
    font.setBold(bold != 0);
    m_p.setFont(font);
    // QFontInfo tells which font was really matched, so a substituted face shows up as a different
    // family name. An empty face has nothing to compare and answers 1.
    return family.isEmpty() || QFontInfo(font).family().compare(family, Qt::CaseInsensitive) == 0 ? 1 : 0;
  }
  void SetTextColour(KITCOLOR colour) override { m_text = ToQColor(colour); }
  void Text(int x, int y, const char* text) override {
    m_p.setPen(m_text);
    // Qt places text by its baseline, so the ascent is added: a top of 10 with an ascent of 12
    // draws at 22.
    m_p.drawText(x, y + m_p.fontMetrics().ascent(), QString::fromLocal8Bit(text ? text : ""));
  }
  int TextWidth(const char* text) override {
    return m_p.fontMetrics().horizontalAdvance(QString::fromLocal8Bit(text ? text : ""));
  }
  int FontHeight() override { return m_p.fontMetrics().height(); }
  int AverageCharWidth() override { return m_p.fontMetrics().averageCharWidth(); }
  void Icon(const KITICON* icon, int x, int y, int size) override {
    if (icon) static_cast<QIcon*>(icon->Handle())->paint(&m_p, x, y, size, size);
  }
  void Bitmap(const KITBITMAP* bitmap, int x, int y, int size) override {
    if (bitmap) m_p.drawPixmap(x, y, size, size, *static_cast<QPixmap*>(bitmap->Handle()));
  }

 private:
  QPainter& m_p;
  // Kept apart from the painter's pen, because Line and Bevel change the pen between texts.
  QColor m_text{0, 0, 0};
};

class PANELWIDGET : public QWidget {
 public:
  // Without mouse tracking Qt sends moves only while a button is held, and onMouseMove would miss
  // plain hovering.
  explicit PANELWIDGET(KITPANEL* panel) : m_panel(panel) { setMouseTracking(true); }
  QColor background;  // invalid: the style's window colour
  const QPixmap* tile = nullptr;  // tiled from the origin in place of the colour
  // Shared by paintEvent and PixelAt, so an image shows the same as the screen. The background
  // comes first and onPaint draws over it.
  void Paint(QPainter& painter, const QRect& update) {
    if (!m_panel->onEraseBackground || !m_panel->onEraseBackground()) {
      // The offset keeps the pattern fixed to the panel's origin when only a part is repainted:
      // with a tile 32 wide, an update at x = 70 starts 6 pixels into the tile. The modulo needs a
      // tile with a size, which SetBackgroundBitmap ensures.
      if (tile)
        painter.drawTiledPixmap(update, *tile, QPoint(update.x() % tile->width(), update.y() % tile->height()));
      else
        painter.fillRect(update, background.isValid() ? QBrush(background) : palette().window());
    }
    if (m_panel->onPaint) {
      QTSURFACE surface(painter);
      m_panel->onPaint(surface, KITRECT{update.left(), update.top(), update.width(), update.height()});
    }
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter painter(this);
    Paint(painter, e->rect());
  }
  void resizeEvent(QResizeEvent*) override {
    if (m_panel->onSize) m_panel->onSize(width(), height());
  }
  static int Button(Qt::MouseButton b) {
    // Other buttons become 0 but still reach the callbacks.
    return b == Qt::RightButton ? KITPANEL::BUTTON_RIGHT : b == Qt::LeftButton ? KITPANEL::BUTTON_LEFT : 0;
  }
  void mousePressEvent(QMouseEvent* e) override {
    const QPoint at = e->position().toPoint();
    // An ignored event goes on to the parent widget, so a click the panel does not want can still
    // be handled there.
    if (!m_panel->onMouseDown || !m_panel->onMouseDown(Button(e->button()), at.x(), at.y())) e->ignore();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const QPoint at = e->position().toPoint();
    if (!m_panel->onMouseUp || !m_panel->onMouseUp(Button(e->button()), at.x(), at.y())) e->ignore();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    const QPoint at = e->position().toPoint();
    // A mask of the buttons held during the move: left is 1, right is 2, both are 3.
    int buttons = 0;
    if (e->buttons() & Qt::LeftButton) buttons |= KITPANEL::BUTTON_LEFT;
    if (e->buttons() & Qt::RightButton) buttons |= KITPANEL::BUTTON_RIGHT;
    if (!m_panel->onMouseMove || !m_panel->onMouseMove(at.x(), at.y(), buttons)) e->ignore();
  }

 private:
  KITPANEL* m_panel;
};

}  // namespace

struct KITPANEL::IMPL {
  PANELWIDGET* widget = nullptr;
};

KITPANEL::KITPANEL() : m_impl(new IMPL) {
  m_impl->widget = new PANELWIDGET(this);
  m_impl->widget->setAutoFillBackground(false);
}

KITPANEL::~KITPANEL() {
  // The widget may sit in a frame's layout: it goes with the panel.
  delete m_impl->widget;
}

void* KITPANEL::Widget() const { return m_impl->widget; }
void KITPANEL::Update() { m_impl->widget->update(); }
void KITPANEL::Update(const KITRECT& r) { m_impl->widget->update(QRect(r.left, r.top, r.width, r.height)); }
KITRECT KITPANEL::ClientRect() const { return {0, 0, m_impl->widget->width(), m_impl->widget->height()}; }

void KITPANEL::SetBackground(KITCOLOR colour) {
  m_impl->widget->background = ToQColor(colour);
  m_impl->widget->update();
}

void KITPANEL::SetBackgroundBitmap(const KITBITMAP* bitmap) {
  const auto* pixmap = bitmap ? static_cast<const QPixmap*>(bitmap->Handle()) : nullptr;
  // Only the pointer is kept, so the bitmap must live until another background bitmap or null is
  // set, or the panel goes.
  m_impl->widget->tile = pixmap && pixmap->width() > 0 && pixmap->height() > 0 ? pixmap : nullptr;
  m_impl->widget->update();
}

void KITPANEL::SetFixedWidth(int width) {
  // Zero or less changes nothing, so it does not lift a width fixed earlier.
  if (width > 0) m_impl->widget->setFixedWidth(width);
}
void KITPANEL::SetFixedHeight(int height) {
  if (height > 0) m_impl->widget->setFixedHeight(height);
}

void KITPANEL::SetContentSize(int width, int height) {
  // The minimum size is what makes a scroll area scroll: a panel with content 600 wide in a place
  // 400 wide stays 600 and the bar covers the rest.
  m_impl->widget->setMinimumSize(width > 0 ? width : 0, height > 0 ? height : 0);
}

void KITPANEL::Resize(int width, int height) { m_impl->widget->resize(width, height); }

void KITPANEL::ToScreen(int* x, int* y) const {
  // Either pointer may be null; that coordinate counts as 0 and is not written back.
  const QPoint at = m_impl->widget->mapToGlobal(QPoint(x ? *x : 0, y ? *y : 0));
  if (x) *x = at.x();
  if (y) *y = at.y();
}

int KITPANEL::IsVisible() const { return m_impl->widget->isVisible() ? 1 : 0; }

void KITPANEL::TakeFocus() {
  // StrongFocus also lets a later click or the Tab key bring the keyboard back to the panel.
  m_impl->widget->setFocusPolicy(Qt::StrongFocus);
  m_impl->widget->setFocus(Qt::ActiveWindowFocusReason);
}

int KITPANEL::HasFocus() const {
  QWidget* w = m_impl->widget;
  // Asks which widget holds the focus within its window, so the answer can be 1 while another
  // window is active.
  return w->window()->focusWidget() == w ? 1 : 0;
}

uint32_t KITPANEL::PopupMenu(const KITMENU& menu, int x, int y) {
  // exec below blocks until somebody chooses or dismisses the menu, so an unattended run must
  // leave before it.
  if (KitUnattended()) return 0;
  QMenu qmenu;
  std::map<QAction*, uint32_t> ids;
  // Held in a std::function so that it can call itself for popups of any depth. The submenus
  // belong to their parent QMenu and vanish with it.
  std::function<void(QMenu*, const KITMENU&)> fill = [&](QMenu* target, const KITMENU& source) {
    for (int i = 0; i < source.Count(); ++i) {
      const KITMENU::ITEM& item = source.At(i);
      if (item.separator) {
        target->addSeparator();
      } else if (item.popup) {
        fill(target->addMenu(QString::fromLocal8Bit(item.text.c_str())), *item.popup);
      } else {
        QAction* a = target->addAction(QString::fromLocal8Bit(item.text.c_str()));
        a->setCheckable(item.checkable);
        a->setChecked(item.checked);
        a->setEnabled(item.enabled);
        ids[a] = item.id;
      }
    }
  };
  fill(&qmenu, menu);
  QAction* chosen = qmenu.exec(m_impl->widget->mapToGlobal(QPoint(x, y)));
  // A dismissed menu gives a null action and answers 0. An item whose own id is 0 looks the same
  // to the caller.
  auto it = chosen ? ids.find(chosen) : ids.end();
  return it == ids.end() ? 0 : it->second;
}

KITCOLOR KITPANEL::PixelAt(int x, int y) {
  QWidget* w = m_impl->widget;
  // A panel without a size still gets one pixel, because Qt cannot paint on an empty image.
  QImage image(std::max(1, w->width()), std::max(1, w->height()), QImage::Format_RGB32);
  // White is what shows where onEraseBackground answers 1 and onPaint draws nothing.
  image.fill(Qt::white);
  QPainter painter(&image);
  m_impl->widget->Paint(painter, QRect(0, 0, w->width(), w->height()));
  painter.end();
  // A point outside answers 0, which is also the value of black.
  if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return 0;
  return FromQColor(image.pixelColor(x, y));
}

// --- Pop-up frame -------------------------------------------------------------------

namespace {
class POPUPWINDOW : public QWidget {
 public:
  explicit POPUPWINDOW(KITPOPUPFRAME* frame) : QWidget(nullptr, Qt::Tool), m_frame(frame) {
    auto* layout = new QVBoxLayout(this);
    // Without margins the panel fills the window to its edges.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }

 protected:
  void closeEvent(QCloseEvent* e) override {
    // The program decides what a close does; the window itself only hides.
    e->ignore();
    // Hidden before the callback runs, so onClose finds the window invisible and may show it
    // again.
    hide();
    if (m_frame->onClose) m_frame->onClose();
  }

 private:
  KITPOPUPFRAME* m_frame;
};
}  // namespace

struct KITPOPUPFRAME::IMPL {
  // The window is owned and deleted by the frame; the panel's widget belongs to its KITPANEL, and
  // the scroll area is made and deleted by SetPanel.
  POPUPWINDOW* window = nullptr;
  QWidget* panel = nullptr;
  QScrollArea* scroller = nullptr;  // holds a scrolling panel
};

KITPOPUPFRAME::KITPOPUPFRAME(const char* caption) : m_impl(new IMPL) {
  m_impl->window = new POPUPWINDOW(this);
  m_impl->window->setWindowTitle(QString::fromLocal8Bit(caption ? caption : ""));
}

KITPOPUPFRAME::~KITPOPUPFRAME() {
  // The panel belongs to the caller: it leaves the window before the window goes.
  SetPanel(nullptr);
  delete m_impl->window;
}

void* KITPOPUPFRAME::Widget() const { return m_impl->window; }

void KITPOPUPFRAME::SetPanel(KITPANEL* panel, int scrolling) {
  // A scroll area deletes the widget it holds, so the panel is taken out before the scroller is
  // deleted below.
  if (m_impl->scroller && m_impl->panel) m_impl->scroller->takeWidget();
  // Without a parent the widget is no longer deleted with the window; this also removes it from
  // the layout and hides it.
  if (m_impl->panel) m_impl->panel->setParent(nullptr);
  delete m_impl->scroller;
  m_impl->scroller = nullptr;
  m_impl->panel = panel ? static_cast<QWidget*>(panel->Widget()) : nullptr;
  if (!m_impl->panel) return;
  if (!scrolling) {
    m_impl->window->layout()->addWidget(m_impl->panel);
    return;
  }
  m_impl->scroller = new QScrollArea;
  m_impl->scroller->setFrameShape(QFrame::NoFrame);
  // The panel grows with the view but not below its minimum size, so content that is too large is
  // scrolled and not squeezed.
  m_impl->scroller->setWidgetResizable(true);
  m_impl->scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_impl->scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_impl->scroller->setWidget(m_impl->panel);
  m_impl->panel->show();
  m_impl->window->layout()->addWidget(m_impl->scroller);
}

int KITPOPUPFRAME::ScrollsSideways() const {
  if (!m_impl->scroller) return 0;
  // Applies any pending layout first, because the bar's range is only right once the scroller has
  // its current size.
  m_impl->window->layout()->activate();
  return m_impl->scroller->horizontalScrollBar()->maximum() > 0 ? 1 : 0;
}

void KITPOPUPFRAME::SetIcon(const KITICON* icon) {
  if (icon) m_impl->window->setWindowIcon(*static_cast<QIcon*>(icon->Handle()));
}

void KITPOPUPFRAME::SetCaption(const char* caption) {
  m_impl->window->setWindowTitle(QString::fromLocal8Bit(caption ? caption : ""));
}

std::string KITPOPUPFRAME::Caption() const { return m_impl->window->windowTitle().toLocal8Bit().toStdString(); }

KITRECT KITPOPUPFRAME::WindowRect() const {
  const QRect r = m_impl->window->frameGeometry();
  return {r.left(), r.top(), r.width(), r.height()};
}

void KITPOPUPFRAME::Move(const KITRECT& r) {
  QWidget* w = m_impl->window;
  const QRect outer = w->frameGeometry(), inner = w->geometry();
  // resize takes the size without the frame, so the frame's share is subtracted. If the frame adds
  // 16 by 39, asking for 400 by 300 leaves 384 by 261 inside. move, in contrast, places the outer
  // corner.
  const int extraW = outer.width() - inner.width(), extraH = outer.height() - inner.height();
  w->resize(std::max(1, r.width - extraW), std::max(1, r.height - extraH));
  w->move(r.left, r.top);
}

void KITPOPUPFRAME::SetTopmost(int on) {
  QWidget* w = m_impl->window;
  // Visibility and place are read before the flag changes, since that change hides the window and
  // may lose its position.
  const bool visible = w->isVisible();
  const QRect place = w->geometry();
  w->setWindowFlag(Qt::WindowStaysOnTopHint, on != 0);
  w->setGeometry(place);
  if (visible) w->show();  // changing the flags hides the window
}

int KITPOPUPFRAME::Topmost() const {
  return (m_impl->window->windowFlags() & Qt::WindowStaysOnTopHint) ? 1 : 0;
}

void KITPOPUPFRAME::SetTransparent(int on) {
  // Works together with onEraseBackground answering 1; a panel that still fills its background
  // covers the desktop again.
  m_impl->window->setAttribute(Qt::WA_TranslucentBackground, on != 0);
}

void KITPOPUPFRAME::Show() { m_impl->window->show(); }

void KITPOPUPFRAME::BringToFront() {
  m_impl->window->show();
  // Raising changes only the stacking order and does not ask for the keyboard.
  m_impl->window->raise();
}

int KITPOPUPFRAME::IsVisible() const { return m_impl->window->isVisible() ? 1 : 0; }
