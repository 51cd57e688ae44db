// The Message Center: a titled grey panel of coloured, word-wrapped text saying
// whether the gateway loads, stops or is ready, with the lines online and the users
// active, or an administrator's message that waits for its acknowledge button.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/svrsys.h"
#include "shell/formapp.h"
#include "shell/views.h"

namespace {
// Chooses one text for the panel, lays it out and paints it, with a button while a message waits
// to be acknowledged. Build reads the button's settings from the string table and then calls
// BuildText, which picks the text and redraws only on a change. SetMessage and Acknowledge go
// through BuildText too, so m_text, m_ackState and m_buttonShown are brought into step there.
// Painting and mouse presses both take their geometry from TextRect and ButtonRect, so the button
// is hit where it is drawn.
constexpr uint32_t kStrTitle = 513, kStrLoading = 514, kStrStopping = 515, kStrReady = 516;
constexpr uint32_t kStrConnections = 518, kStrNoConnections = 519, kStrOneConnection = 520;
constexpr uint32_t kStrUsers = 521, kStrNoUsers = 522, kStrOneUser = 523;
constexpr uint32_t kStrButton = 1076, kStrButtonFont = 1077;
constexpr uint32_t kStrBandHeight = 1072, kStrTextHeight = 1073, kStrTextWidth = 1074;
constexpr KITCOLOR kPanelGrey = KitRgb(192, 192, 192);

double Percent(uint32_t id, double fallback) {
  const char* text = ShellText(id);
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // A text that does not start with a number, or a number outside 0 to 100, gives the fallback:
  // "120" as the band height gives 39.
  return end != text && value >= 0 && value <= 100 ? value : fallback;
}

std::string Counted(uint32_t many, uint32_t none, uint32_t one, long n) {
  if (n == 0) return ShellText(none);
  if (n == 1) return ShellText(one);
  char text[128];
  std::snprintf(text, sizeof text, ShellText(many), int(n));
  return text;
}
}  // namespace

MESSAGEPANE::MESSAGEPANE(FORMAPP* owner) : STATUSPANE(owner, kViewMessages, 1) {
  m_panel.onPaint = [this](KITSURFACE& s, const KITRECT& update) { Paint(s, update); };
  m_panel.onMouseDown = [this](int button, int x, int y) { return MousePress(button, x, y); };
  // The geometry is worked out from the panel's size, so a new size needs a full redraw.
  m_panel.onSize = [this](int, int) { m_panel.Update(); };
}

MESSAGEPANE::~MESSAGEPANE() = default;

void MESSAGEPANE::Build(int) {
  m_font.ApplyDisplayFont();
  // The button's size and caption ("17,-1,Press to Acknowledge"); a zero size: no button.
  int height = 0, width = 0, used = 0;
  const char* button = ShellText(kStrButton);
  if (std::sscanf(button, "%d,%d,%n", &height, &width, &used) >= 2 && height != 0 && width != 0) {
    m_buttonHeight = 17;
    m_buttonWidth = width;
    m_buttonCaption = button + used;
  } else {
    m_buttonHeight = m_buttonWidth = 0;
  }
  // The button's own font ("8,MS Sans Serif": points and face, normal weight); a
  // size of 0 leaves the default font.
  int points = 0;
  // Reset because the scan above may have left its own offset here. It stays 0 when no comma
  // follows the points, so "8" alone keeps the default font.
  used = 0;
  const char* font = ShellText(kStrButtonFont);
  if (std::sscanf(font, "%d,%n", &points, &used) >= 1 && points > 0 && used > 0) {
    m_buttonPoints = points;
    m_buttonFace = font + used;
  } else {
    m_buttonPoints = 0;
    m_buttonFace.clear();
  }
  // Comes last, since BuildText needs the button's size to decide whether the button shows.
  BuildText(nullptr, 0);
}

KITRECT MESSAGEPANE::TextRect() const {
  const KITRECT client = m_panel.ClientRect();
  const int band = int(client.height * Percent(kStrBandHeight, 39.0) / 100.0);
  const int height = int(client.height * Percent(kStrTextHeight, 42.0) / 100.0);
  const int width = int(client.width * Percent(kStrTextWidth, 66.66) / 100.0);
  // Centres the text panel in what is left under the band. With the fallbacks a 400 by 300 client
  // has a band of 117 and a panel of 266 by 126, so top is 117 + 57 / 2 = 145 and left is 67.
  const int top = band + std::max(0, (client.height - band - height) / 2);
  return KITRECT{std::max(0, (client.width - width) / 2), top, width, height};
}

KITRECT MESSAGEPANE::ButtonRect() const {
  if (!m_buttonShown || m_buttonHeight <= 0 || m_buttonWidth == 0) return {};
  const KITRECT text = TextRect();
  // A negative width means nearly the full text panel. For a panel of 266 by 126 at 67, 145 the
  // button is 261 wide and stands at 70, 253. An empty rectangle, returned above, means no button
  // to the callers.
  const int width = m_buttonWidth < 0 ? text.width - 5 : m_buttonWidth;
  return KITRECT{text.left + text.width - width - 2, text.top + text.height - m_buttonHeight - 1, width,
                 m_buttonHeight};
}

void MESSAGEPANE::SetMessage(const char* text, int needsAcknowledgement) {
  BuildText(text, needsAcknowledgement);
}

// A given text wins and sets or clears the waiting state. With null the order is stopping,
// loading, a stored message, the message still waiting, and last the ready text with its counts.
void MESSAGEPANE::BuildText(const char* text, int acknowledge) {
  SVRSYSTEM* root = ServerSystem;
  const std::string before = m_text;
  std::string chosen;
  if (text) {
    m_ackState = acknowledge ? 1 : 0;
    chosen = text;
  } else {
    const int stopping = root && root->shutdownInProgress;
    const int ready = m_owner && m_owner->ready;
    if (stopping) {
      chosen = ShellText(kStrStopping);
    } else if (!ready) {
      chosen = ShellText(kStrLoading);
    } else {
      // The stored message is read only while none waits, so it cannot replace one that is not yet
      // acknowledged.
      if (root && root->configuration.newMessageDisplay && !m_ackState) {
        // One byte more than the read may fill, all zero, so the text stays terminated at full
        // length.
        std::vector<char> stored(kTextSize + 1, '\0');
        const int read = root->configuration.ReadMessageCenterText(stored.data(), int(kTextSize));
        // A missing key (-1) or an empty text is no message.
        if (read > 0 && stored[0]) {
          chosen = stored.data();
          m_ackState = 1;
        } else if (read == 0 && !root->configuration.loaded) {
          root->configuration.newMessageDisplay = 0;
        }
      }
      // Keeps the waiting message on the panel when a rebuild brings no new one.
      if (m_ackState && chosen.empty()) chosen = m_text;
      if (!m_ackState) {
        chosen = ShellText(kStrReady);
        // Lines still dialling do not count as connections: 3 active with 1 dialling shows 2.
        // Without a usable line the sentence is left out.
        if (root && root->lines.usableLines > 0)
          chosen += Counted(kStrConnections, kStrNoConnections, kStrOneConnection,
                            long(root->lines.activeLines) - root->lines.linesDialing);
        if (root)
          chosen += Counted(kStrUsers, kStrNoUsers, kStrOneUser,
                            long(root->manager.activeUsers) - root->manager.deferredLogouts);
      }
    }
  }
  if (chosen != m_text) m_text = chosen.substr(0, kTextSize);
  const int wantButton = m_ackState && m_buttonHeight > 0 && m_buttonWidth != 0;
  if (wantButton != m_buttonShown) {
    m_buttonShown = wantButton;
    m_panel.Update();
  }
  // Compares the stored text, already cut to kTextSize, so an overlong message does not redraw at
  // each rebuild. While the window is hidden only the redraw is skipped; m_text is already set.
  if (m_text != before && !(m_owner && m_owner->IsHiddenOrMinimized())) m_panel.Update();
}

void MESSAGEPANE::Acknowledge() {
  SVRSYSTEM* root = ServerSystem;
  if (root) {
    // The stored text, the flag and m_ackState must be cleared before BuildText runs, or it would
    // fetch the message again or keep it as still waiting.
    root->configuration.WriteMessageCenterText("");
    root->configuration.newMessageDisplay = 0;
  }
  if (m_owner) m_owner->messageCenterText.clear();
  m_ackState = 0;
  BuildText(nullptr, 0);
}

int MESSAGEPANE::MousePress(int button, int x, int y) {
  if (button != KITPANEL::BUTTON_LEFT && button != KITPANEL::BUTTON_RIGHT) return 0;
  const KITRECT b = ButtonRect();
  if (button == KITPANEL::BUTTON_LEFT && b.width > 0 && x >= b.left && x < b.left + b.width && y >= b.top &&
      y < b.top + b.height) {
    Acknowledge();
    return 1;
  }
  // Reached by a left press beside the button and by a right press anywhere, the button included.
  PaneMenu(&m_panel, x, y);
  return 1;
}

void MESSAGEPANE::Paint(KITSURFACE& s, const KITRECT&) {
  const KITRECT r = TextRect();
  if (r.width <= 0 || r.height <= 0) return;
  s.FillRect(r, kPanelGrey);
  const int perLine = m_columns.charactersPerLine;
  // This width only serves to choose the fonts; the drawing below keeps to the real panel width.
  const int width = std::max(r.width, m_font.MinimumWidth(perLine));
  // The title, centred, and a rule under it.
  m_font.SelectTitle(s, width, perLine);
  s.SetTextColour(0);
  int y = r.top + s.FontHeight() / 3;
  const char* title = ShellText(kStrTitle);
  s.Text(r.left + std::max(0, (r.width - s.TextWidth(title)) / 2), y, title);
  y += s.FontHeight() + 1;
  const int avg = s.AverageCharWidth();
  s.Line(r.left + avg / 2 + 1, y, r.left + r.width - avg / 2, y, 0);
  y += s.FontHeight() / 2;
  // The message, word by word.
  m_font.SelectText(s, width, perLine);
  const int margin = r.left + s.AverageCharWidth();
  // Wraps between the margin and the panel's right edge. The pieces carry their x; y is advanced
  // here, one font height a line.
  laidOut = LayoutMarkup(
      ParseMarkup(m_text), [&s](const std::string& t) { return s.TextWidth(t.c_str()); }, margin,
      r.left + r.width);
  const int lineHeight = s.FontHeight();
  for (const MESSAGELINE& line : laidOut) {
    for (const MESSAGEPIECE& piece : line.pieces) {
      s.SetTextColour(piece.colour);
      s.Text(piece.x, y, piece.text.c_str());
    }
    y += lineHeight;
  }
  DrawBevel(s, r);
  const KITRECT b = ButtonRect();
  if (b.width > 0) {
    // Painted after the message, so the button covers any text that runs beneath it.
    s.FillRect(b, kPanelGrey);
    s.Bevel(b, 0);
    s.SetFont(m_buttonFace.c_str(), m_buttonPoints > 0 ? PANEFONT::Pixels(m_buttonPoints) : 0, 0);
    s.SetTextColour(0);
    s.Text(b.left + std::max(0, (b.width - s.TextWidth(m_buttonCaption.c_str())) / 2),
           b.top + std::max(0, (b.height - s.FontHeight()) / 2), m_buttonCaption.c_str());
  }
}
