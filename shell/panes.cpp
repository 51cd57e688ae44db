/*
 * Lays out and draws what the list views share, from column positions and font sizes to the bevel
 * and the header bar, and gives the views their default behaviour. On a paint the header bar
 * selects its font, lays the columns out with that font's character width, then asks the column
 * configuration for each text and its position; the order matters. A click on the header bar ends
 * in an event posted to the main window, not in a menu opened here.
 */
#include "shell/panes.h"

#include <algorithm>
#include <cmath>

#include "kit/kitmenu.h"
#include "platform/sysserv.h"
#include "server/svrsys.h"
#include "shell/formapp.h"

std::function<uint32_t(KITPANEL* panel, const KITMENU& menu, int x, int y)> ViewMenuChooser;

uint32_t ChooseFromMenu(KITPANEL* panel, const KITMENU& menu, int x, int y) {
  // A chooser that is set answers even for a null panel; without one, a null panel picks nothing
  // and gives 0.
  if (ViewMenuChooser) return ViewMenuChooser(panel, menu, x, y);
  return panel ? panel->PopupMenu(menu, x, y) : 0;
}

// ---- columns ----------------------------------------------------------------------

BASECOLUMNCFG::BASECOLUMNCFG(int count, int perLine)
    : charactersPerLine(perLine),
      m_count(count > 0 ? count : 0),
      m_fractions(size_t(m_count)),
      m_flags(size_t(m_count)),
      m_long(size_t(m_count)),
      m_short(size_t(m_count)) {}

void BASECOLUMNCFG::SetColumn(int column, double percent, const char* longText, const char* shortText,
                              int flags) {
  if (column < 0 || column >= m_count) return;
  m_fractions[size_t(column)] = percent * 0.01;
  // Only the pointers are kept, so both texts must outlive the configuration, as string literals
  // do.
  m_long[size_t(column)] = longText;
  m_short[size_t(column)] = shortText;
  m_flags[size_t(column)] = flags;
  m_width = 0;  // laid out again at the next paint
}

void BASECOLUMNCFG::Layout(int width, int characterWidth) {
  if (width == m_width && !m_x.empty()) return;
  m_width = width;
  m_x.assign(size_t(m_count) + 1, 0);
  int x = characterWidth;
  for (int i = 0; i < m_count; ++i) {
    m_x[size_t(i)] = x;
    // Each width is rounded down: at 800 pixels 12.5 percent gives 100, and with a character width
    // of 6 the second column starts at 106.
    x += int(std::floor(width * m_fractions[size_t(i)]));
  }
  // What the percentages leave goes to the last column: it always ends at the edge.
  m_x[size_t(m_count)] = width;
  if (onLayout) onLayout();
}

std::string BASECOLUMNCFG::HeaderText(KITSURFACE& s, int column) const {
  if (column < 0 || column >= m_count || m_x.empty()) return "";
  const char* longText = m_long[size_t(column)];
  const char* shortText = m_short[size_t(column)];
  if (!longText || !shortText) return "";
  // Right lies 3 pixels before the next column, which keeps a long text off its neighbour; the
  // short text is returned without checking that it fits.
  if (X(column) + s.TextWidth(longText) <= Right(column)) return longText;
  return shortText;
}

int BASECOLUMNCFG::TextX(KITSURFACE& s, int column, const char* text, int dataRow) const {
  if (column < 0 || column >= m_count || m_x.empty()) return 0;
  const int flags = Flags(column);
  const int right = dataRow ? (flags & COL_RIGHT) : (flags & COL_HEAD_RIGHT);
  const int left = dataRow ? (flags & COL_LEFT) : (flags & COL_HEAD_LEFT);
  const int x = X(column);
  if (left || !right) return x;
  const int w = s.TextWidth(text ? text : "");
  const int space = s.TextWidth(" ");
  // With room 100, a text of 42 and a space of 4, the start moves in by 13 spaces, 52 pixels, and
  // the text ends 6 pixels before the edge.
  const int room = Right(column) - x;
  // Right-aligned on a grid of space widths, leaving at least one space.
  if (space > 0 && w < room - space) return x + space * ((room - w - space) / space);
  // The start may fall left of the column: room 40 and a text of 52 give x - 12, so the text still
  // ends at the right edge.
  if (flags & COL_OVERFLOW) return Right(column) - w;
  return x;
}

// ---- fonts ------------------------------------------------------------------------

void PANEFONT::ApplyDisplayFont() {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  const SVRCFG& c = root->configuration;
  if (c.displayFonts[0][0]) face = c.displayFonts[0];
  if (c.displayFonts[1][0]) secondFace = c.displayFonts[1];
  if (c.fontSize > 0) fixedSize = c.fontSize;
}

int PANEFONT::TextSize(int paneWidth, int perLine) const {
  if (fixedSize > 0) return fixedSize;
  const int p = perLine > 0 ? paneWidth / perLine : 0;
  // In whole numbers 800 pixels at 90 characters give p = 8 and a size of 20, which the default
  // limits hold to 12. The inner max keeps the upper limit from falling below the lower one, where
  // std::clamp is undefined.
  return std::clamp(p * numerator / denominator, minimumText, std::max(minimumText, maximumText));
}

int PANEFONT::TitleSize(int paneWidth, int perLine) const {
  return std::max(TextSize(paneWidth, perLine), minimumTitle);
}

void PANEFONT::SelectText(KITSURFACE& s, int paneWidth, int perLine) const {
  s.SetFont(face.c_str(), Pixels(TextSize(paneWidth, perLine)), 0);
}

void PANEFONT::SelectTitle(KITSURFACE& s, int paneWidth, int perLine) const {
  const int pixels = Pixels(TitleSize(paneWidth, perLine));
  if (!s.SetFont(face.c_str(), pixels, 1) && secondFace != face) s.SetFont(secondFace.c_str(), pixels, 1);
}

int PANEFONT::MinimumWidth(int perLine) const {
  // The inner division is whole: 12 x 2 / 5 is 4, so 90 characters need 360 pixels.
  return perLine * (numerator > 0 ? minimumText * denominator / numerator : 0);
}

// ---- bevel ------------------------------------------------------------------------

void DrawBevel(KITSURFACE& s, const KITRECT& c, int innerOnly) {
  const KITCOLOR grey = 0x808080, light = 0xC0C0C0, white = 0xFFFFFF, dark = 0x404040;
  const int right = c.left + c.width - 2, bottom = c.top + c.height - 2;
  if (innerOnly) {
    const int top = c.top + 2;
    s.Line(c.left, top, right, top, grey);
    s.Line(c.left, top, c.left, bottom, grey);
    s.Line(c.left, bottom, right + 1, bottom, white);
    s.Line(right, top, right, bottom, white);
    return;
  }
  s.Line(c.left, c.top, right, c.top, grey);
  s.Line(c.left, c.top, c.left, bottom, grey);
  s.Line(c.left, bottom, right + 1, bottom, white);
  s.Line(right, c.top, right, bottom, white);
  s.Line(c.left + 1, c.top + 1, right - 1, c.top + 1, dark);
  s.Line(c.left + 1, c.top + 1, c.left + 1, bottom - 1, dark);
  s.Line(c.left + 1, bottom - 1, right, bottom - 1, light);
  s.Line(right - 1, c.top + 1, right - 1, bottom - 1, light);
}

// ---- header bar -------------------------------------------------------------------

TITLEBARPANE::TITLEBARPANE(BASECOLUMNCFG* columns, PANEFONT* font) : m_columns(columns), m_font(font) {
  m_panel.SetFixedHeight(kHeight);
  m_panel.SetBackground(KitRgb(192, 192, 192));
  m_panel.onPaint = [this](KITSURFACE& s, const KITRECT& update) { Paint(s, update); };
  // The configuration has one onLayout, so a second bar on the same columns would replace this
  // one's. It holds this bar's address, so the columns must not be laid out after the bar is gone.
  columns->onLayout = [this] { m_panel.Update(); };
}

void TITLEBARPANE::Paint(KITSURFACE& s, const KITRECT&) {
  const KITRECT client = m_panel.ClientRect();
  FORMAPP* form = MainForm;
  // The lines start a pixel further right while there is no tool bar beside them.
  const int left = form && form->toolbar ? 0 : 1;
  s.Line(left, 0, client.width + 1, 0, 0x404040);
  s.Line(left, 1, client.width + 1, 1, 0xFFFFFF);
  const int width = std::max(client.width, m_font->MinimumWidth(m_columns->charactersPerLine));
  m_font->SelectTitle(s, width, m_columns->charactersPerLine);
  // Needs the title font already selected, since the character width comes from it. A new width
  // runs onLayout, which asks for another paint; that one finds the width unchanged and asks for
  // no more.
  m_columns->Layout(width, s.AverageCharWidth());
  s.SetTextColour(0);
  // A quarter of the font height, limited below so the text stays in the bar: in 20 pixels a font
  // of 16 starts at 4, one of 18 at 2.
  const int y = int(s.FontHeight() * 0.25);
  shown.clear();
  for (int i = 0; i < m_columns->Count(); ++i) {
    const std::string text = m_columns->HeaderText(s, i);
    shown.push_back(text);
    s.Text(m_columns->TextX(s, i, text.c_str(), 0), std::min(y, std::max(0, client.height - s.FontHeight())),
           text.c_str());
  }
}

// ---- status pane ------------------------------------------------------------------

STATUSPANE::STATUSPANE(FORMAPP* owner, int32_t code, int columns)
    : m_owner(owner), m_code(code), m_columns(columns) {}

STATUSPANE::~STATUSPANE() = default;

// Kept apart from the constructor, where these virtual calls would not reach the derived view.
void STATUSPANE::Build(int show) {
  CreateColumns();
  CreateHeadPane(show);
  CreateDataPane(show);
}

void STATUSPANE::CreateHeadPane(int) {
  m_head = std::make_unique<TITLEBARPANE>(&m_columns, &m_font);
  m_head->Panel().onMouseDown = [this](int button, int x, int y) {
    if (button != KITPANEL::BUTTON_LEFT && button != KITPANEL::BUTTON_RIGHT) return 0;
    PaneMenu(&m_head->Panel(), x, y);
    return 1;
  };
}

// The defaults consume nothing, so a view overrides only what it handles.
int STATUSPANE::HandleEvent(uint32_t, LPARAM) { return 0; }
int STATUSPANE::OnCommand(uint32_t, LPARAM) { return 0; }
void STATUSPANE::SetMessage(const char*, int) {}

void STATUSPANE::Show(int) {}

int STATUSPANE::Gate(uint32_t id) { return m_owner ? m_owner->CommandGate(id, 0, 0) : 1; }

int STATUSPANE::CommonCommand(uint32_t id) {
  if (!m_owner) return 0;
  switch (id) {
    case 213: {
      int x = 0, y = 0;
      m_owner->Port()->CursorPosition(&x, &y);
      PostDialingControl(m_owner, x, y);
      return 1;
    }
    case 1262:
    case 1264:
    case 1266:
    case 1268:
      m_owner->Port()->PostCommand(id - 1, 0);
      return 1;
    default:
      return 0;
  }
}

void STATUSPANE::PaneMenu(KITPANEL* panel, int x, int y) {
  // The guard drops a second call that arrives while the gate is still deciding; it ends once the
  // event is posted, not when the pop-up closes.
  if (m_menuGuard || !m_owner) return;
  m_menuGuard = 1;
  if (panel) panel->ToScreen(&x, &y);
  if (m_owner->CommandGate(299, 0, 0)) PostDialingControl(m_owner, x, y);
  m_menuGuard = 0;
}

std::unique_ptr<KITBITMAP> PaneBackground() {
  SVRSYSTEM* root = ServerSystem;
  if (!root || !root->configuration.useBitmapFiles || !root->configDirectory[0]) return nullptr;
  const std::string path = std::string(root->configDirectory) + "/" + ShellText(root->colours16 ? 1050 : 1048);
  if (!FileExists(path.c_str())) return nullptr;
  auto picture = std::make_unique<KITBITMAP>(path.c_str());
  // A picture without a size counts as none, so a caller never tiles with a step of zero.
  if (picture->Width() <= 0 || picture->Height() <= 0) return nullptr;
  return picture;
}

// Packs y into the high half and x into the low one: the point 300, 200 becomes 0x00C8012C. The
// masks keep a negative x from overwriting y; each half must be read as signed 16 bits to get a
// negative value back.
void PostDialingControl(FORMAPP* form, int x, int y) {
  if (form)
    PostAppMessage(form->Window(), EVT_DIALING_CONTROL,
                   LPARAM((uint32_t(y) & 0xFFFFu) << 16 | (uint32_t(x) & 0xFFFFu)));
}
