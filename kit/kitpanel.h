// Drawn panels: a strip of the frame or the content of a pop-up frame that the
// program paints itself and whose mouse it follows. The panel tells its owner
// through callbacks; the drawing goes through a KITSURFACE, so the owner never sees
// the toolkit. Also the program's bitmaps by resource number and the pop-up frame
// (a small tool window) that holds a panel.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/kitapp.h"

class KITICON;

// A colour as 0x00BBGGRR, the way the settings keep it.
using KITCOLOR = uint32_t;
inline constexpr KITCOLOR KitRgb(int r, int g, int b) {
  return KITCOLOR(uint32_t(r & 0xFF) | uint32_t(g & 0xFF) << 8 | uint32_t(b & 0xFF) << 16);
}

// A picture by resource number. The program ships no artwork: each number it
// knows gets a small picture of its own drawn here, of the size that number has.
class KITBITMAP {
 public:
  explicit KITBITMAP(uint32_t id);
  // A picture read from a file (BMP, PNG, ...); one that cannot be read has no size.
  explicit KITBITMAP(const char* file);
  ~KITBITMAP();
  KITBITMAP(const KITBITMAP&) = delete;
  KITBITMAP& operator=(const KITBITMAP&) = delete;
  uint32_t Id() const { return m_id; }
  int Width() const;
  int Height() const;
  // The Qt pixmap, for the kit's own use.
  void* Handle() const;

 private:
  struct IMPL;
  std::unique_ptr<IMPL> m_impl;
  uint32_t m_id;
};

// What a panel paints with: the panel's own coordinates, pixels.
class KITSURFACE {
 public:
  virtual ~KITSURFACE() = default;
  virtual void FillRect(const KITRECT& r, KITCOLOR colour) = 0;
  virtual void Line(int x1, int y1, int x2, int y2, KITCOLOR colour) = 0;
  // The raised or sunken edge of a rectangle, one pixel wide.
  virtual void Bevel(const KITRECT& r, int sunken) = 0;
  // The font for the texts that follow: a face (empty: the system's), a height in
  // pixels (0: the system's size), bold or of normal weight. Answers 0 when the
  // display has no such face and shows another in its place, else 1.
  virtual int SetFont(const char* face, int pixelHeight, int bold) = 0;
  virtual void SetTextColour(KITCOLOR colour) = 0;
  virtual void Text(int x, int y, const char* text) = 0;  // y: the top of the text
  virtual int TextWidth(const char* text) = 0;
  virtual int FontHeight() = 0;
  virtual int AverageCharWidth() = 0;
  virtual void Icon(const KITICON* icon, int x, int y, int size) = 0;
  virtual void Bitmap(const KITBITMAP* bitmap, int x, int y, int size) = 0;
};

class KITPANEL {
 public:
  enum : int { BUTTON_LEFT = 1, BUTTON_RIGHT = 2 };

  KITPANEL();
  ~KITPANEL();
  KITPANEL(const KITPANEL&) = delete;
  KITPANEL& operator=(const KITPANEL&) = delete;

  // The panel's events; the mouse answers 1 when it handled the event.
  std::function<void(KITSURFACE& surface, const KITRECT& update)> onPaint;
  std::function<void(int width, int height)> onSize;
  std::function<int(int button, int x, int y)> onMouseDown;
  std::function<int(int button, int x, int y)> onMouseUp;
  std::function<int(int x, int y, int buttons)> onMouseMove;
  // 1: nothing is erased before painting (what is behind shows through).
  std::function<int()> onEraseBackground;

  // Repaints the whole panel, or the rectangle.
  void Update();
  void Update(const KITRECT& r);
  KITRECT ClientRect() const;  // left and top 0
  void SetBackground(KITCOLOR colour);
  // A picture tiled from the panel's origin instead of the plain background (null:
  // the plain one again; one without a size counts as none). The caller keeps it.
  void SetBackgroundBitmap(const KITBITMAP* bitmap);
  // A fixed width (the tool bar) or height (the status line); 0 leaves it free.
  void SetFixedWidth(int width);
  void SetFixedHeight(int height);
  // The size the content needs: a panel in a scrolling place scrolls beyond the
  // place's size up to it (0 leaves that side free).
  void SetContentSize(int width, int height);
  // Gives the panel a size of its own (a panel outside any frame).
  void Resize(int width, int height);
  // Panel coordinates to the screen's.
  void ToScreen(int* x, int* y) const;
  int IsVisible() const;
  // The panel takes the keyboard (its window's focus from now on).
  void TakeFocus();
  int HasFocus() const;
  // A pop-up menu at a point of the panel: a chosen command id, 0 when none. Nobody
  // can choose while unattended: 0 at once.
  uint32_t PopupMenu(const class KITMENU& menu, int x, int y);
  // Paints the panel into an image of its size and answers the colour of a pixel
  // (tests and screenshots look at what it shows).
  KITCOLOR PixelAt(int x, int y);

  void* Widget() const;

 private:
  struct IMPL;
  std::unique_ptr<IMPL> m_impl;
};

// A small tool window (no task-bar button) with a sizing border and a caption,
// holding one panel that fills it.
class KITPOPUPFRAME {
 public:
  explicit KITPOPUPFRAME(const char* caption);
  ~KITPOPUPFRAME();
  KITPOPUPFRAME(const KITPOPUPFRAME&) = delete;
  KITPOPUPFRAME& operator=(const KITPOPUPFRAME&) = delete;

  // The panel it shows (owned by the caller, which keeps it until the frame goes).
  // A scrolling panel whose content (KITPANEL::SetContentSize) is wider than the
  // frame scrolls sideways inside it instead of widening it.
  void SetPanel(KITPANEL* panel, int scrolling = 0);
  // The panel's content is wider than the frame shows: it scrolls sideways.
  int ScrollsSideways() const;
  void SetIcon(const KITICON* icon);
  void SetCaption(const char* caption);
  std::string Caption() const;
  // The window with its frame, in screen pixels.
  KITRECT WindowRect() const;
  void Move(const KITRECT& windowRect);
  void SetTopmost(int on);
  int Topmost() const;
  // The desktop shows through where the panel paints nothing.
  void SetTransparent(int on);
  void Show();
  void BringToFront();
  int IsVisible() const;
  // The user closes the window: the callback runs and the window stays hidden.
  std::function<void()> onClose;

  void* Widget() const;

 private:
  struct IMPL;
  std::unique_ptr<IMPL> m_impl;
};
