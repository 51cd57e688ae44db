// The status line and the SpeedBar: the strip at the bottom of the main window, and
// the small floating window that holds a status line of its own. A status line shows
// a text (a timed message, a help tip, the gateway's state) or the current transfer
// rate as a bar in the lines' colours with a "k/sec." figure, one row per line when
// "Multi-Line Status" asks for it. Its menu switches the rate shown and the sampling
// frequency, shows and hides the SpeedBar, opens the dialing control and exits; a
// drag pulls the docked line out into a SpeedBar and drops a SpeedBar back.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/kitapp.h"
#include "kit/kitmenu.h"
#include "kit/kitpanel.h"
#include "kit/kittimer.h"

class FORMAPP;
class KITICON;
class STATUSWINDOW;

// The SpeedBar's commands (sent to the status line by its menu).
enum STATUSLINECOMMAND : uint32_t {
  SLC_RECEIVE_RATES = 200,
  SLC_SEND_RATES = 201,
  SLC_INTERVAL_MINUS_2 = 202,
  SLC_INTERVAL_MINUS_1 = 203,
  SLC_INTERVAL_PLUS_1 = 204,
  SLC_INTERVAL_PLUS_2 = 205,
  SLC_NO_RATES = 206,
  SLC_INTERVAL_SAME = 207,
  SLC_HIDE_SPEEDBAR = 208,
  SLC_SHOW_SPEEDBAR = 209,
  SLC_SPEEDBAR_TO_FRONT = 210,
  SLC_KEEP_ON_TOP = 211,
  SLC_DIALING_CONTROL = 212,
  SLC_SHOW_MAIN_WINDOW = 214,
};

// --- The rules, apart from any window ---------------------------------------------

// The rate in bytes per second as "k/sec." with one decimal: (rate + 99) / 100
// tenths, "0." before a single digit; empty for 0.
std::string RateText(int32_t bytesPerSecond);

// The length of the total bar in a space of `space` pixels: space x total / maximum,
// the whole space when the maximum is 0, nothing for no rate.
int TotalBarLength(int space, int32_t total, int32_t maximum);

// One coloured piece of the bar.
struct BARSEGMENT {
  int line;    // 1..
  int x;       // from the bar's start
  int length;
};
// The pieces of a bar of `barLength` pixels: one per active line with a rate, in line
// order, barLength x line rate / total long, side by side. No piece when the total
// is 0 (nothing to share out).
std::vector<BARSEGMENT> BarSegments(int barLength, int32_t total, const int32_t* lineRates,
                                    const int32_t* lineActive, int lines);

// The height a SpeedBar needs: with "Multi-Line Status", usable lines x 18 + 32, else 30.
int StatusLineHeight(int multiLine, int usableLines);

// The SpeedBar's new rectangle for a new height: the bottom edge stays; a top that
// would be negative becomes 0 with the bottom at the height.
KITRECT WithHeight(const KITRECT& window, int height);

// A floating line's frame that was dropped within 10 pixels of the main window's
// left edge and 8 of its bottom docks again.
int DocksAt(const KITRECT& speedBar, const KITRECT& mainWindow);
// A docked line dragged more than 8 pixels down comes out as a SpeedBar.
int DetachesAt(int pressY, int releaseY);

// The status line's menu. `docked`: the line in the main window; `speedBarExists`: a
// SpeedBar window exists; `keepOnTop` of the SpeedBar; `rateDisplay` ("Status
// Display"), `upload` (send rates shown); `interval`: the sampling interval in seconds.
struct STATUSMENUSTATE {
  int docked = 1;
  int speedBarExists = 0;
  int keepOnTop = 0;
  int rateDisplay = 1;
  int upload = 0;
  int interval = 10;
};
void LoadStatusLineMenu(KITMENU* menu, const STATUSMENUSTATE& state);

// --- The status line ---------------------------------------------------------------

class STATUSLINE {
 public:
  static constexpr int kTextSize = 128;
  static constexpr uint32_t kExpiryMs = 5000;

  // `floating`: the line of a SpeedBar; `stateTexts`: it shows the gateway's state
  // when it has no text.
  STATUSLINE(FORMAPP* owner, int floating, int stateTexts);
  ~STATUSLINE();
  STATUSLINE(const STATUSLINE&) = delete;
  STATUSLINE& operator=(const STATUSLINE&) = delete;

  // Shows the text (null or empty: no message, which may bring up a state text or
  // the rates). A timed text stays 5 seconds and is not replaced by an untimed one
  // meanwhile; with clearOnExpiry it goes when the time is up.
  void SetText(const char* text, int timed, int clearOnExpiry);
  void TextExpired();
  // A command of its menu; 1 when handled.
  int OnCommand(uint32_t command);

  // Mouse, in the line's own coordinates (the panel calls these).
  int MouseDown(int button, int x, int y);
  int MouseMove(int x, int y, int buttons);
  int MouseUp(int button, int x, int y);
  void Paint(KITSURFACE& surface);

  const std::string& Text() const { return m_text; }
  int Pinned() const { return m_pinned; }
  // Shows the rate (the main window sets this on one line).
  int ratesFlag = 0;
  int upload = 0;
  int floating = 0;
  int stateTexts = 0;
  int dragging = 0;
  STATUSWINDOW* window = nullptr;  // the SpeedBar holding the line; null when docked
  KITPANEL& Panel() { return m_panel; }
  // What the menu shows; tests look at it instead of a shown menu.
  void BuildMenu(KITMENU* menu) const;
  // How many times the line asked to be repainted.
  int repaints = 0;

 private:
  void Repaint();
  int ShowsText() const;
  void DrawRow(KITSURFACE& surface, int top, int width, int height, int line);
  void OpenMenu(int x, int y);

  FORMAPP* m_owner;
  KITPANEL m_panel;
  KITTIMER m_expiry;
  std::string m_text;
  int m_pinned = 0;
  int m_timed = 0;
  int m_clearOnExpiry = 0;
  int m_referenceWidth = 0;
  int m_pressX = 0, m_pressY = 0;
  int m_moved = 0;
  std::unique_ptr<KITICON> m_icon;
  std::vector<std::unique_ptr<KITICON>> m_lineIcons;
};

// --- The SpeedBar window ------------------------------------------------------------

class STATUSWINDOW {
 public:
  // A pop-up frame "Wendrake SpeedBar" at the rectangle with a floating status line.
  STATUSWINDOW(FORMAPP* owner, const KITRECT& place, int stateTexts, int keepOnTop);
  ~STATUSWINDOW();
  STATUSWINDOW(const STATUSWINDOW&) = delete;
  STATUSWINDOW& operator=(const STATUSWINDOW&) = delete;

  STATUSLINE* Line() { return m_line.get(); }
  KITPOPUPFRAME& Frame() { return m_frame; }
  KITRECT WindowRect() const { return m_frame.WindowRect(); }
  int WindowHeight() const { return m_frame.WindowRect().height; }
  void SetWindowHeight(int height);
  void SetKeepOnTop(int on);
  int keepOnTop = 0;
  void BringToFront() { m_frame.BringToFront(); }

 private:
  FORMAPP* m_owner;
  KITPOPUPFRAME m_frame;
  std::unique_ptr<STATUSLINE> m_line;
  std::unique_ptr<KITICON> m_icon;
};
