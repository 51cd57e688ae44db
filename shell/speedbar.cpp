/*
 * Paints a status strip that shows either a text or the transfer rates as coloured bars, and puts
 * a second such strip into a floating window. The free functions work out figures, bar pieces,
 * positions and the menu from plain values. STATUSLINE supplies those values from ServerSystem and
 * the configuration at the time of painting, and its panel's callbacks bring in the mouse and
 * paint events. Menu choices come back through OnCommand, which applies them at once or posts them
 * to the owner. ServerSystem may be null throughout, so reads of it are guarded.
 */
#include "shell/speedbar.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kit/kittray.h"
#include "kit/shellfun.h"
#include "platform/sysserv.h"
#include "server/svrsys.h"
#include "shell/formapp.h"

namespace {

constexpr uint32_t kStrRateUnit = 460;
constexpr uint32_t kStrDownloadRate = 470;
constexpr uint32_t kStrUploadRate = 471;
constexpr uint32_t kStrEverySeconds = 472;
constexpr uint32_t kStrEverySecond = 473;
constexpr uint32_t kStrNoRateDisplay = 474;
constexpr uint32_t kStrHideSpeedBarDocked = 475;
constexpr uint32_t kStrHideSpeedBar = 476;
constexpr uint32_t kStrShowSpeedBar = 477;
constexpr uint32_t kStrShowSpeedBarExists = 478;
constexpr uint32_t kStrKeepOnTop = 479;
constexpr uint32_t kStrDialingControl = 480;
constexpr uint32_t kStrShowMainWindow = 481;
constexpr uint32_t kStrExit = 482;
constexpr uint32_t kStrSpeedBarDisplay = 483;
constexpr uint32_t kStrRefreshFrequency = 484;
constexpr uint32_t kStrWhatsThis = 485;
constexpr uint32_t kStrStarting = 490;
constexpr uint32_t kStrOffline = 491;
constexpr uint32_t kStrDialing = 492;
constexpr uint32_t kStrClosing = 493;
constexpr uint32_t kCmdWhatsThisSpeedBar = 1486;
constexpr uint32_t kGeneralIcon = 1101;
constexpr uint32_t kFirstLineIcon = 1180;
constexpr uint32_t kSpeedBarIcon = 1100;
// Size of the rate arrays and the icon list in this code; line n uses index n - 1.
constexpr int kLines = 8;
constexpr int kRowHeight = 18;
constexpr int kIconSize = 16;
constexpr KITCOLOR kLightGrey = KitRgb(192, 192, 192);

SVRSYSTEM* Root() { return ServerSystem; }

// The fallback counts only while there is no server system; a stored 0 is returned as 0.
int Setting(int32_t SVRCFG::*field, int fallback = 0) {
  SVRSYSTEM* root = Root();
  return root ? root->configuration.*field : fallback;
}

// The nearest colour the display shows for a "Line%d Color" (0x00BBGGRR; 0 black).
KITCOLOR LineColour(int line) {
  SVRSYSTEM* root = Root();
  if (!root || line < 1 || line > 16) return 0;
  return KITCOLOR(root->configuration.lineColors[line - 1]) & 0x00FFFFFFu;
}

}  // namespace

// ---- the rules ---------------------------------------------------------------------

std::string RateText(int32_t rate) {
  if (rate <= 0) return std::string();
  // Tenths are rounded up, so the smallest rate still shows: 1 gives "0.1" and 1050 gives "1.1".
  // The sum is 64-bit because adding 99 could overflow near the top of the range.
  const int64_t tenths = (int64_t(rate) + 99) / 100;
  std::string digits = std::to_string(tenths);
  // The point goes before the last digit, so a lone digit needs a zero first: rate 500 is "5",
  // then "05", then "0.5".
  if (digits.size() == 1) digits = "0" + digits;
  digits.insert(digits.size() - 1, ".");
  return digits + ShellText(kStrRateUnit);
}

int TotalBarLength(int space, int32_t total, int32_t maximum) {
  if (space <= 0 || total <= 0) return 0;
  // A total above the maximum is cut to the full space, and a zero maximum never reaches the
  // division. Space 200, total 3000 and maximum 12000 give 50 pixels.
  if (maximum <= 0 || total >= maximum) return space;
  return int(int64_t(space) * total / maximum);
}

std::vector<BARSEGMENT> BarSegments(int barLength, int32_t total, const int32_t* rates,
                                    const int32_t* active, int lines) {
  std::vector<BARSEGMENT> pieces;
  // Nothing to share out: no piece (and no division by a zero total).
  if (barLength <= 0 || total <= 0 || !rates) return pieces;
  int x = 0;
  for (int i = 0; i < lines; ++i) {
    // A null `active` array counts every line as active.
    if ((active && !active[i]) || rates[i] <= 0) continue;
    // Lengths round down, so the pieces stay within the bar as long as the rates add up to no more
    // than the total: bar 100 with rates 1, 1, 1 of total 3 gives 33 each.
    const int length = int(int64_t(barLength) * rates[i] / total);
    // A share below one pixel is dropped without moving x, so the next piece leaves no gap.
    if (length <= 0) continue;
    pieces.push_back({i + 1, x, length});
    x += length;
  }
  return pieces;
}

// Must stay above the height Paint asks for before it draws rows (lines x 18 + 24): two lines give
// 68 here against 60 there.
int StatusLineHeight(int multiLine, int usableLines) {
  return multiLine ? usableLines * kRowHeight + 32 : 30;
}

// Top 500 and height 30 put the bottom at 530, so height 68 moves the top to 462. With top 10 the
// result would be -28, so the top becomes 0 and the bottom moves down to 68.
KITRECT WithHeight(const KITRECT& w, int height) {
  const int64_t bottom = int64_t(w.top) + w.height;
  int64_t top = bottom - height;
  if (top < 0) top = 0;
  return {w.left, int(top), w.width, height};
}

// Compares the bar's top with the main window's bottom, in either direction and with the limits
// included: a bottom at 500 takes a bar whose top is from 492 to 508.
int DocksAt(const KITRECT& bar, const KITRECT& main) {
  const int64_t mainBottom = int64_t(main.top) + main.height;
  return std::llabs(int64_t(bar.left) - main.left) <= 10 && std::llabs(int64_t(bar.top) - mainBottom) <= 8;
}

// Exactly 8 pixels is not enough, and an upward drag gives a negative distance, which never
// detaches.
int DetachesAt(int pressY, int releaseY) { return int64_t(releaseY) - pressY > 8; }

void LoadStatusLineMenu(KITMENU* menu, const STATUSMENUSTATE& s) {
  // With a SpeedBar open, the docked line's menu leaves out the rate, frequency and exit entries.
  if (s.docked && s.speedBarExists) {
    menu->AppendItem(SLC_HIDE_SPEEDBAR, ShellText(kStrHideSpeedBarDocked));
    menu->AppendItem(SLC_SPEEDBAR_TO_FRONT, ShellText(kStrShowSpeedBarExists));
    menu->AppendSeparator();
    menu->AppendItem(SLC_DIALING_CONTROL, ShellText(kStrDialingControl));
    return;
  }
  if (!s.docked) {
    menu->AppendItem(SLC_SHOW_MAIN_WINDOW, ShellText(kStrShowMainWindow));
    menu->AppendItem(SLC_HIDE_SPEEDBAR, ShellText(kStrHideSpeedBar));
    menu->AppendToggle(SLC_KEEP_ON_TOP, ShellText(kStrKeepOnTop), s.keepOnTop);
    menu->AppendItem(kCmdWhatsThisSpeedBar, ShellText(kStrWhatsThis));
  } else {
    menu->AppendItem(SLC_SHOW_SPEEDBAR, ShellText(kStrShowSpeedBar));
  }
  menu->AppendSeparator();
  menu->AppendItem(SLC_DIALING_CONTROL, ShellText(kStrDialingControl));
  menu->AppendSeparator();
  KITMENU* display = menu->AppendPopup(ShellText(kStrSpeedBarDisplay));
  // Only the docked line can switch the rates off; there exactly one of the three toggles is
  // ticked.
  if (s.docked) display->AppendToggle(SLC_NO_RATES, ShellText(kStrNoRateDisplay), !s.rateDisplay);
  display->AppendToggle(SLC_RECEIVE_RATES, ShellText(kStrDownloadRate), s.rateDisplay && !s.upload);
  display->AppendToggle(SLC_SEND_RATES, ShellText(kStrUploadRate), s.rateDisplay && s.upload);
  KITMENU* frequency = menu->AppendPopup(ShellText(kStrRefreshFrequency));
  auto every = [&](uint32_t command, int seconds, int plural) {
    char text[64];
    // The string serves as the format and receives `seconds` as its one argument, so its text may
    // hold no other conversion.
    std::snprintf(text, sizeof text, ShellText(plural ? kStrEverySeconds : kStrEverySecond), seconds);
    if (command == SLC_INTERVAL_SAME)
      frequency->AppendToggle(command, text, 1);
    else
      frequency->AppendItem(command, text);
  };
  const int i = s.interval;
  // Shorter intervals are offered only while they stay at 1 second or more: interval 2 lists 1, 2,
  // 3, 4, and interval 1 lists 1, 2, 3.
  if (i > 2) every(SLC_INTERVAL_MINUS_2, i - 2, i - 2 != 1);
  if (i > 1) every(SLC_INTERVAL_MINUS_1, i - 1, i - 1 != 1);
  every(SLC_INTERVAL_SAME, i, i != 1);
  every(SLC_INTERVAL_PLUS_1, i + 1, 1);
  every(SLC_INTERVAL_PLUS_2, i + 2, 1);
  menu->AppendSeparator();
  menu->AppendItem(kCmdExit, ShellText(kStrExit));
}

// ---- the status line ------------------------------------------------------------------

STATUSLINE::STATUSLINE(FORMAPP* owner, int floatingLine, int stateTextLine)
    : floating(floatingLine), stateTexts(stateTextLine), m_owner(owner), m_expiry([this] { TextExpired(); }) {
  // The callbacks capture `this`; that holds because the panel is a member and the class cannot be
  // copied.
  m_panel.onPaint = [this](KITSURFACE& surface, const KITRECT&) { Paint(surface); };
  m_panel.onSize = [this](int width, int) {
    if (!m_referenceWidth) m_referenceWidth = width;
    Repaint();
  };
  m_panel.onMouseDown = [this](int button, int x, int y) { return MouseDown(button, x, y); };
  m_panel.onMouseMove = [this](int x, int y, int buttons) { return MouseMove(x, y, buttons); };
  m_panel.onMouseUp = [this](int button, int x, int y) { return MouseUp(button, x, y); };
  m_panel.onEraseBackground = [this] { return floating && Setting(&SVRCFG::statusWindowBackground); };
  m_icon = std::make_unique<KITICON>(kGeneralIcon, kIconSize);
  // The lines' own icons show only on a SpeedBar.
  if (floating)
    for (int n = 0; n < kLines; ++n)
      m_lineIcons.push_back(std::make_unique<KITICON>(kFirstLineIcon + uint32_t(n), kIconSize));
}

// Defined here because the header only forward-declares KITICON, and destroying the unique_ptr
// members needs the complete type.
STATUSLINE::~STATUSLINE() = default;

void STATUSLINE::Repaint() {
  // A docked line of a hidden or minimised window paints nothing.
  if (!floating && m_owner && m_owner->IsHiddenOrMinimized()) return;
  // Counted after the test above, so a skipped request does not show in the count.
  ++repaints;
  m_panel.Update();
}

// An empty text first looks for a state text to show instead. A state text is treated as timed
// with clearing, so TextExpired comes back here with an empty text and the state is looked up
// again every 5 seconds. An empty call also overrides a pinned text; callers that must respect the
// pin test m_pinned first, as MouseMove does.
void STATUSLINE::SetText(const char* text, int timed, int clearOnExpiry) {
  if (!text || !*text) {
    // The comparison at the end would see no change from empty to empty, so the rates get their
    // fresh paint here.
    if (m_text.empty()) Repaint();
    const char* state = nullptr;
    SVRSYSTEM* root = Root();
    if (stateTexts && root) {
      // The order sets the priority: closing hides dialing, dialing hides starting, and offline
      // shows only once the owner is ready.
      if (root->shutdownInProgress)
        state = ShellText(kStrClosing);
      else if (root->lines.GetDialingText())
        state = ShellText(kStrDialing);
      else if (!(m_owner && m_owner->ready))
        state = ShellText(kStrStarting);
      else if (root->lines.activeLines == 0)
        state = ShellText(kStrOffline);
    }
    if (state) {
      text = state;
      timed = 1;
      clearOnExpiry = 1;
    } else {
      // Lifts the pin, or the test further down would return and leave the old text standing.
      m_pinned = m_timed = 0;
      m_expiry.Stop();
      text = "";
    }
  }
  if (timed) {
    // A new timed text restarts the clock and lifts the pin, so it replaces an earlier timed one.
    m_expiry.Start(kExpiryMs, 1);
    m_pinned = m_timed = 0;
    m_clearOnExpiry = clearOnExpiry;
  }
  // An untimed text that arrives while a timed one is pinned is dropped, not kept for later.
  if (m_pinned) return;
  const std::string value = std::string(text).substr(0, kTextSize - 1);
  m_pinned = m_timed = timed ? 1 : 0;
  if (value != m_text) {
    m_text = value;
    Repaint();
  }
}

// Without m_clearOnExpiry the text stays visible but loses its pin, so the next untimed text can
// replace it.
void STATUSLINE::TextExpired() {
  m_pinned = 0;
  if (!m_clearOnExpiry) return;
  // Cleared before the call, since SetText may set it again for a state text.
  m_clearOnExpiry = 0;
  SetText("", 0, 0);
}

// The rates appear only when there is no text, the status display is on and ratesFlag is set.
int STATUSLINE::ShowsText() const {
  return !m_text.empty() || !Setting(&SVRCFG::statusDisplay, 1) || !ratesFlag;
}

void STATUSLINE::BuildMenu(KITMENU* menu) const {
  STATUSMENUSTATE state;
  state.docked = !floating;
  state.speedBarExists = m_owner && m_owner->speedBar;
  state.keepOnTop = window && window->keepOnTop;
  state.rateDisplay = Setting(&SVRCFG::statusDisplay, 1);
  state.upload = upload;
  SVRSYSTEM* root = Root();
  state.interval = root ? root->lines.samplingInterval : 10;
  LoadStatusLineMenu(menu, state);
}

void STATUSLINE::OpenMenu(int x, int y) {
  KITMENU menu;
  BuildMenu(&menu);
  // Opened a quarter of the line's width to the left of the press point.
  const int left = std::max(0, x - m_panel.ClientRect().width / 4);
  // A result of 0 means no command to run.
  if (const uint32_t chosen = m_panel.PopupMenu(menu, left, y)) OnCommand(chosen);
}

int STATUSLINE::OnCommand(uint32_t command) {
  SVRSYSTEM* root = Root();
  switch (command) {
    case SLC_RECEIVE_RATES:
    case SLC_SEND_RATES:
    case SLC_NO_RATES:
      // `upload` belongs to this line, while statusDisplay is the shared setting that other status
      // lines read too. Choosing no rates also sets `upload` back to 0.
      upload = command == SLC_SEND_RATES;
      if (root) root->configuration.statusDisplay = command != SLC_NO_RATES;
      Repaint();
      return 1;
    case SLC_INTERVAL_MINUS_2:
    case SLC_INTERVAL_MINUS_1:
    case SLC_INTERVAL_PLUS_1:
    case SLC_INTERVAL_PLUS_2: {
      if (!root) return 1;
      static constexpr int kSteps[] = {-2, -1, 1, 2};
      // The table is indexed by the distance from the first interval command, so those four values
      // must stay consecutive and in this order.
      const int seconds = root->lines.samplingInterval + kSteps[command - SLC_INTERVAL_MINUS_2];
      if (seconds >= 1) root->lines.SetSamplingInterval(seconds);
      return 1;
    }
    case SLC_INTERVAL_SAME:
      return 1;
    case SLC_HIDE_SPEEDBAR:
    case SLC_SHOW_SPEEDBAR:
    case SLC_SPEEDBAR_TO_FRONT:
    case SLC_SHOW_MAIN_WINDOW:
    case kCmdExit:
    case kCmdWhatsThisSpeedBar:
      // Posted rather than run here, so the mouse handler that led to this call can finish before
      // the owner acts.
      if (m_owner) m_owner->Port()->PostCommand(command, 0);
      return 1;
    case SLC_KEEP_ON_TOP:
      if (!window) return 0;
      window->SetKeepOnTop(!window->keepOnTop);
      return 1;
    case SLC_DIALING_CONTROL: {
      if (!m_owner) return 1;
      int x = 0, y = 0;
      m_owner->Port()->CursorPosition(&x, &y);
      // Packs the cursor position with y in the high 16 bits and x in the low ones: x 300, y 200
      // gives 13107500. The masks keep a negative x from spilling into y.
      PostAppMessage(m_owner->Window(), floating ? 3221u : 3220u,
                     LPARAM((uint32_t(y) & 0xFFFFu) << 16 | (uint32_t(x) & 0xFFFFu)));
      return 1;
    }
    default:
      return 0;
  }
}

int STATUSLINE::MouseDown(int button, int x, int y) {
  if (button == KITPANEL::BUTTON_RIGHT) {
    OpenMenu(x, y);
    return 1;
  }
  if (button != KITPANEL::BUTTON_LEFT) return 0;
  Repaint();
  // The press point serves twice: as the origin of a drag, and as the menu's place if the mouse
  // never moves.
  m_pressX = x;
  m_pressY = y;
  m_moved = 0;
  dragging = 1;
  if (m_owner) {
    m_owner->speedBarMoved = 0;
    // A flag left over from an earlier drag would make MouseMove swallow every move of this one.
    m_owner->speedBarMovePending = 0;
  }
  return 1;
}

int STATUSLINE::MouseMove(int x, int y, int) {
  if (!dragging) {
    // Merely passing over the line clears an untimed text, which brings back the state text or the
    // rates; a pinned text stays.
    if (!m_pinned) SetText("", 0, 0);
    return 0;
  }
  // One frame move at a time: while the flag set below stands, further moves are taken but do
  // nothing.
  if (m_owner && m_owner->speedBarMovePending) return 1;
  m_moved = 1;
  if (m_owner) m_owner->speedBarMoved = 1;
  if (floating && window) {
    // The frame follows the cursor's offset from the press point, keeping its size.
    KITRECT place = window->WindowRect();
    // x is relative to the line, which travels with its frame. Pressed at 10 and now at 15, the
    // frame moves by 5 and the cursor is over 10 again.
    place.left += x - m_pressX;
    place.top += y - m_pressY;
    window->Frame().Move(place);
    if (m_owner) m_owner->speedBarMovePending = 1;
  }
  return 1;
}

int STATUSLINE::MouseUp(int button, int x, int y) {
  if (button != KITPANEL::BUTTON_LEFT || !dragging) return 0;
  dragging = 0;
  // A press without a move is a click, so the left button opens the menu too.
  if (!m_moved) {
    OpenMenu(m_pressX, m_pressY);
    return 1;
  }
  if (!Setting(&SVRCFG::detachableStatusLine) || !m_owner) return 1;
  if (floating && window) {
    KITRECT place = window->WindowRect();
    // Applies the last offset, since moves may have been swallowed while one was pending; the
    // docking test then uses the final position.
    place.left += x - m_pressX;
    place.top += y - m_pressY;
    window->Frame().Move(place);
    if (DocksAt(window->WindowRect(), m_owner->Frame()->WindowRect()))
      m_owner->Port()->PostCommand(SLC_HIDE_SPEEDBAR, 0);
  } else if (!floating && DetachesAt(m_pressY, y)) {
    m_owner->Port()->PostCommand(SLC_SHOW_SPEEDBAR, 0);
  }
  return 1;
}

void STATUSLINE::Paint(KITSURFACE& s) {
  const KITRECT client = m_panel.ClientRect();
  // With the background setting on, a floating line paints no fill or bevel and leaves what is
  // behind it in place.
  if (!(floating && Setting(&SVRCFG::statusWindowBackground))) {
    s.FillRect(client, kLightGrey);
    s.Bevel({1, 1, client.width - 2, client.height - 2}, 1);
  }
  if (!m_referenceWidth) m_referenceWidth = client.width;
  int width = client.width;
  // A text keeps the font of the widest the line was, so it does not shrink.
  if (ShowsText() && client.width < m_referenceWidth) width = m_referenceWidth;
  SVRSYSTEM* root = Root();
  const int fontSize = Setting(&SVRCFG::fontSize);
  s.SetFont(root ? root->configuration.displayFonts[0] : "", fontSize > 0 ? fontSize : 0, 0);
  (void)width;

  const int active = root ? root->lines.activeLines : 0;
  // Too little height for all rows falls back to the single row at the end.
  if (Setting(&SVRCFG::multiLineStatus) && active > 0 && client.height >= active * kRowHeight + 24) {
    // One row more than the active lines, for the total or text at the bottom: height 68 with two
    // active lines gives 62 / 3 = 20, so rows start at 4, 24 and 44.
    const int row = (client.height - 6) / (active + 1);
    int y = 4;
    for (int n = 1; n <= kLines && root; ++n) {
      LINEINTERFACE* line = root->lines.Line(n);
      if (!line || !line->active) continue;
      DrawRow(s, y, client.width, row, n);
      y += row;
    }
    DrawRow(s, y, client.width, row, ShowsText() ? -1 : 0);
    return;
  }
  DrawRow(s, 0, client.width, client.height, ShowsText() ? -1 : 0);
}

// A row: `line` n > 0 that line's rate, 0 the total, -1 the text.
void STATUSLINE::DrawRow(KITSURFACE& s, int top, int width, int height, int line) {
  const int charWidth = std::max(1, s.AverageCharWidth());
  int x = charWidth;
  // A docked line has no line icons, so its rows all take the general icon.
  const KITICON* icon = line > 0 && line <= int(m_lineIcons.size()) ? m_lineIcons[size_t(line - 1)].get()
                                                                      : m_icon.get();
  s.Icon(icon, x, top + (height - kIconSize) / 2 + 1, kIconSize);
  x += kIconSize + charWidth;
  const int textTop = top + (height - s.FontHeight()) / 2;
  s.SetTextColour(0);
  if (line < 0) {
    s.Text(x, textTop, m_text.c_str());
    return;
  }
  SVRSYSTEM* root = Root();
  if (!root) return;
  NETWORKINTERFACE& lines = root->lines;
  const int32_t total = upload ? lines.sendTotal : lines.receiveTotal;
  const int32_t maximum = upload ? lines.maximumSendSum : lines.maximumReceiveSum;
  int32_t rates[kLines] = {}, activeFlags[kLines] = {};
  for (int n = 1; n <= kLines; ++n) {
    LINEINTERFACE* record = lines.Line(n);
    // In a single line's row the other rates stay 0, so BarSegments returns that line's piece
    // alone. The total still covers all lines, which makes the piece its share of the whole bar.
    if (!record || (line > 0 && n != line)) continue;
    rates[n - 1] = upload ? record->sendRate : record->receiveRate;
    activeFlags[n - 1] = record->active;
  }
  const int32_t shown = line > 0 ? rates[line - 1] : total;
  const std::string figure = RateText(shown);
  const int barHeight = (height - 1) / 2;
  // Keeps room for the figure and the gap before it. In a narrow window this can turn negative,
  // which TotalBarLength answers with 0.
  const int space = width - x - charWidth - s.TextWidth(figure.c_str()) - barHeight / 2;
  const int barLength = TotalBarLength(space, total, maximum);
  const int barTop = top + (height - barHeight) / 2 + 1;
  // Starts at the bar's left end, so the figure has a place even when no piece is drawn.
  int end = x;
  for (const BARSEGMENT& piece : BarSegments(barLength, total, rates, activeFlags, kLines)) {
    s.FillRect({x + piece.x, barTop, piece.length, barHeight}, LineColour(piece.line));
    end = x + piece.x + piece.length;
  }
  if (shown > 0) s.Text(end + barHeight / 2, textTop, figure.c_str());
}

// ---- the SpeedBar window -------------------------------------------------------------

STATUSWINDOW::STATUSWINDOW(FORMAPP* owner, const KITRECT& place, int stateTexts, int onTop)
    : m_owner(owner), m_frame("Wendrake SpeedBar") {
  m_line = std::make_unique<STATUSLINE>(owner, 1, stateTexts);
  // The line needs this pointer to move the frame in a drag and to toggle keep-on-top.
  m_line->window = this;
  m_icon = std::make_unique<KITICON>(kSpeedBarIcon, 32);
  m_frame.SetIcon(m_icon.get());
  m_frame.SetPanel(&m_line->Panel());
  if (Setting(&SVRCFG::statusWindowBackground)) m_frame.SetTransparent(1);
  // Closing the window hides the SpeedBar as its menu would (the main window docks
  // the line again when it is detachable).
  m_frame.onClose = [this] {
    if (m_owner) m_owner->Port()->PostCommand(SLC_HIDE_SPEEDBAR, 0);
  };
  m_frame.Move(place);
  SetKeepOnTop(onTop);
  m_frame.Show();
  m_frame.Move(place);
}

// Members are destroyed in reverse order, so the line and its panel go before the frame; the frame
// has to let go of the panel first.
STATUSWINDOW::~STATUSWINDOW() { m_frame.SetPanel(nullptr); }

void STATUSWINDOW::SetWindowHeight(int height) { m_frame.Move(WithHeight(m_frame.WindowRect(), height)); }

void STATUSWINDOW::SetKeepOnTop(int on) {
  // Stored as 0 or 1, because the menu's tick and the toggle command read it back.
  keepOnTop = on ? 1 : 0;
  m_frame.SetTopmost(keepOnTop);
}
