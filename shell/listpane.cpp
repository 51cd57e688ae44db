/*
 * Keeps a list of records as painted rows and, on request, shows the selected one in a separate
 * detail window. Update matches incoming entries to rows by key, blanks the rows whose records
 * went, and asks for repaints of just the areas that changed. Paint does the layout, because line
 * height and column positions need the font measured on a surface; until it has run once, row
 * rectangles are empty. Mouse presses select a row and open menus or post a command, with a timer
 * telling one click from two. Selection and detail window are tied: CloseDetail ends both, and
 * RefreshDetail runs after every Update.
 */
#include "shell/listpane.h"

#include <algorithm>

#include "kit/kitapp.h"
#include "kit/kitframe.h"
#include "shell/formapp.h"

namespace {
constexpr KITCOLOR kSelectedFill = KitRgb(192, 192, 192);  // the light-grey brush
constexpr int kRowInset = 2;
constexpr size_t kCellBuffer = 79;  // a cell shows at most this many characters

// Edges that only touch do not count as meeting: a row from 4 to 20 does not meet an update area
// that starts at 20, so neighbouring rows are not drawn needlessly.
bool Meets(const KITRECT& a, const KITRECT& b) {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
         b.top < a.top + a.height;
}

std::string CellText(const std::string& text, int flags) {
  // The length limit comes before the dash cut, so a dash beyond the first 79 characters has no
  // effect. With COL_CUT_AT_DASH, "AB-12" shows as "AB".
  std::string shown = text.substr(0, kCellBuffer);
  if (flags & COL_CUT_AT_DASH) {
    const size_t dash = shown.find('-');
    if (dash != std::string::npos) shown.resize(dash);
  }
  return shown;
}
}  // namespace

// ---- detail window ------------------------------------------------------------------

DETAILWINDOW::DETAILWINDOW(const std::vector<std::string>& labels) : m_frame("Detail Window"), m_labels(labels) {
  m_font.ApplyDisplayFont();
  m_panel.onPaint = [this](KITSURFACE& s, const KITRECT& update) { Paint(s, update); };
  // Values wider than the window scroll sideways.
  m_frame.SetPanel(&m_panel, 1);
  m_frame.onClose = [this] {
    if (onClose) onClose();
  };
}

// The frame was handed the address of m_panel, so it has to let go of it before the members are
// destroyed.
DETAILWINDOW::~DETAILWINDOW() { m_frame.SetPanel(nullptr); }

void DETAILWINDOW::SetTitle(const char* title) {
  m_title = title ? title : "";
  m_frame.SetCaption(m_title.c_str());
}

void DETAILWINDOW::SetValues(const std::vector<std::string>& values) {
  // Update refreshes the detail each time it runs, so equal values leave here without causing a
  // repaint.
  if (values == m_values) return;
  m_values = values;
  // Only the value area is painted again; the labels stay.
  const KITRECT client = m_panel.ClientRect();
  m_panel.Update(KITRECT{0, 0, client.width, client.height});
}

void DETAILWINDOW::Paint(KITSURFACE& s, const KITRECT&) {
  const KITRECT client = m_panel.ClientRect();
  const int width = std::max(client.width, m_font.MinimumWidth(kCharactersPerLine));
  // The labels in the title font, the values in the text font.
  m_font.SelectTitle(s, width, kCharactersPerLine);
  const int avg = s.AverageCharWidth();
  // The lines spread over the window height but never get closer than the font allows: with a
  // client height of 140 and a font height of 16, a line takes 20 and the first starts at 5.
  const int line = std::max(s.FontHeight(), client.height / 7);
  const int top = int(line * 0.25);
  int labelWidth = 0;
  // Label widths must be measured while the title font is still selected, since they decide where
  // the value column starts.
  for (const std::string& label : m_labels) labelWidth = std::max(labelWidth, s.TextWidth(label.c_str()));
  s.SetTextColour(0);
  for (size_t i = 0; i < m_labels.size(); ++i) s.Text(2 * avg, top + int(i) * line, m_labels[i].c_str());
  m_font.SelectText(s, width, kCharactersPerLine);
  const int x = 2 * avg + labelWidth + 2 * avg;
  int right = x;
  for (size_t i = 0; i < m_values.size(); ++i) {
    s.Text(x, top + int(i) * line, m_values[i].c_str());
    right = std::max(right, x + s.TextWidth(m_values[i].c_str()));
  }
  // The scroll width only grows. Shorter values later on do not shrink it, and the content size is
  // set from within painting only when a wider value appears.
  if (right > m_valueRight) {
    m_valueRight = right;
    m_panel.SetContentSize(right + 2 * avg, 0);
  }
  DrawBevel(s, client);
}

// Tries below the main window, then below the list's rows, then above the main window, and last
// half of the main window's bottom coordinate. Were kHeight 150 on a screen 800 high, a main
// window from 100 to 700 leaves only 100 below it, so a content bottom of 400 is used.
// `contentBottom` must be in screen coordinates.
KITRECT PlaceDetailWindow(const KITRECT& main, int contentBottom, int screenHeight) {
  const int height = DETAILWINDOW::kHeight;
  KITRECT place{main.left, main.top + main.height, main.width, height};
  if (screenHeight - place.top < height) {
    place.top = contentBottom;
    if (screenHeight - place.top < height) place.top = main.top - height;
  }
  if (place.top < 0) place.top = (main.top + main.height) / 2;
  return place;
}

// ---- the list ---------------------------------------------------------------------------

LISTPANE::LISTPANE(FORMAPP* owner, BASECOLUMNCFG* columns, PANEFONT* font)
    : m_owner(owner), m_columns(columns), m_font(font) {
  m_panel.SetBackground(KitRgb(255, 255, 255));
  m_panel.onPaint = [this](KITSURFACE& s, const KITRECT& update) { Paint(s, update); };
  m_panel.onMouseDown = [this](int button, int x, int y) { return MousePress(button, x, y); };
  m_clickTimer = std::make_unique<KITTIMER>([this] { ClickTimerFired(); });
}

LISTPANE::~LISTPANE() {
  // The timer and the detail window both hold callbacks that capture this pane, so they are ended
  // before the other members go.
  m_clickTimer->Stop();
  m_detail.reset();
}

int LISTPANE::Hidden() const { return m_owner && m_owner->IsHiddenOrMinimized(); }

// While the window is hidden nothing is recorded or repainted, though callers still store the new
// contents. Update empties `invalidated` first, so the list starts afresh with each update.
void LISTPANE::Invalidate(const KITRECT& r) {
  if (Hidden()) return;
  invalidated.push_back(r);
  m_panel.Update(r);
}

KITRECT LISTPANE::RowRect(int index) const {
  if (index < 0 || index >= int(m_rows.size()) || !m_laidOut) return {};
  const ROW& row = m_rows[size_t(index)];
  const KITRECT client = m_panel.ClientRect();
  const int width = std::max(client.width, m_lastWidth);
  // The place comes from the row's number, which counts from 1, and not from its index. With a
  // line height of 16 the margin is 4, so number 3 starts at 36.
  return KITRECT{kRowInset, (row.number - 1) * m_lineHeight + m_margin, std::max(0, width - 2 * kRowInset),
                 m_lineHeight};
}

KITRECT LISTPANE::CellRect(int index, int column) const {
  KITRECT row = RowRect(index);
  if (!row.height) return row;
  const int left = m_columns->X(column);
  const int right = std::min(m_columns->Right(column), row.left + row.width);
  return KITRECT{left, row.top, std::max(0, right - left), row.height};
}

int LISTPANE::Apply(size_t index, const LISTENTRY& entry) {
  ROW& row = m_rows[index];
  // The same key with another serial counts as a different record, so a selection made for the
  // earlier one must not carry over.
  const int fresh = row.key != entry.key || row.serial != entry.serial;
  if (fresh && int(index) == m_selected && row.key) {
    // What the selected line showed has gone: the selection and the detail go with it.
    CloseDetail();
  }
  row.key = entry.key;
  row.serial = entry.serial;
  const KITCOLOR colour = entry.keepColour ? row.colour : entry.colour;
  const int recoloured = colour != row.colour;
  row.colour = colour;
  // Without a layout there is no rectangle to repaint; the 1 tells Update that a paint is needed.
  // A new colour below affects every cell, so there the whole row is repainted.
  if (!m_laidOut || !row.number) {
    row.cells = entry.cells;
    return 1;
  }
  if (recoloured) {
    row.cells = entry.cells;
    Invalidate(RowRect(int(index)));
    return 1;
  }
  // Only the cells whose text changed are painted again.
  const size_t count = std::max(row.cells.size(), entry.cells.size());
  // The longer of the two lists is walked and a missing cell counts as empty, so a cell that
  // disappeared is repainted too.
  for (size_t i = 0; i < count; ++i) {
    const std::string& was = i < row.cells.size() ? row.cells[i] : std::string();
    const std::string& now = i < entry.cells.size() ? entry.cells[i] : std::string();
    if (was != now) Invalidate(CellRect(int(index), int(i)));
  }
  row.cells = entry.cells;
  return 0;
}

// The order matters: vanished records are blanked first, so that newcomers can take over their
// rows. A blank row keeps its number, so the rows below it do not move.
void LISTPANE::Update(const std::vector<LISTENTRY>& entries) {
  invalidated.clear();
  std::vector<char> seen(m_rows.size(), 0);
  std::vector<const LISTENTRY*> newcomers;
  for (const LISTENTRY& entry : entries) {
    auto it = std::find_if(m_rows.begin(), m_rows.end(), [&](const ROW& r) { return r.key == entry.key; });
    // A null key would match a blank row, so it is sorted out here and skipped in the later
    // passes.
    if (it == m_rows.end() || !entry.key) {
      newcomers.push_back(&entry);
      continue;
    }
    const size_t index = size_t(it - m_rows.begin());
    seen[index] = 1;
  }
  // Records that went leave their lines blank, free for the next ones.
  for (size_t i = 0; i < m_rows.size(); ++i) {
    if (seen[i] || !m_rows[i].key) continue;
    if (int(i) == m_selected) CloseDetail();
    m_rows[i].key = nullptr;
    m_rows[i].serial = 0;
    m_rows[i].cells.clear();
    m_rows[i].colour = 0;
    if (m_laidOut && m_rows[i].number) Invalidate(RowRect(int(i)));
  }
  int unlaid = 0;
  for (const LISTENTRY& entry : entries) {
    if (!entry.key) continue;
    auto it = std::find_if(m_rows.begin(), m_rows.end(), [&](const ROW& r) { return r.key == entry.key; });
    if (it != m_rows.end()) unlaid |= Apply(size_t(it - m_rows.begin()), entry);
  }
  for (const LISTENTRY* entry : newcomers) {
    if (!entry->key) continue;
    auto it = std::find_if(m_rows.begin(), m_rows.end(), [](const ROW& r) { return !r.key; });
    if (it == m_rows.end()) {
      m_rows.push_back(ROW{});
      it = m_rows.end() - 1;
    }
    const size_t index = size_t(it - m_rows.begin());
    m_rows[index].cells.clear();
    unlaid |= Apply(index, *entry);
    if (m_rows[index].number && m_laidOut) Invalidate(RowRect(int(index)));
  }
  // A row not laid out yet makes the pane paint, which lays it out.
  if (unlaid && m_laidOut && !Hidden()) {
    invalidated.push_back(KITRECT{0, 0, 1, 1});
    m_panel.Update(KITRECT{0, 0, 1, 1});
  }
  RefreshDetail();
}

// Update treats absent records as gone, so the other rows are passed along unchanged and `entry`
// is added to them.
void LISTPANE::UpdateOne(const LISTENTRY& entry) {
  std::vector<LISTENTRY> all;
  for (const ROW& row : m_rows)
    if (row.key && row.key != entry.key) all.push_back(LISTENTRY{row.key, row.serial, row.cells, row.colour, 1});
  all.push_back(entry);
  Update(all);
}

void LISTPANE::Clear() {
  // Must come before the rows are dropped, as it still marks the selected row. With the rows gone,
  // the next paint numbers from 1 again.
  CloseDetail();
  m_rows.clear();
  m_selected = -1;
  m_panel.Update();
}

// The pointer leads into m_rows and holds only until rows are added or cleared.
const LISTPANE::ROW* LISTPANE::Selected() const {
  if (m_selected < 0 || m_selected >= int(m_rows.size()) || !m_rows[size_t(m_selected)].key) return nullptr;
  return &m_rows[size_t(m_selected)];
}

// An index out of range or of a blank row means no selection. Both the old and the new row are
// marked whole, because the grey fill spans the full row. An open detail window is left alone
// until the next RefreshDetail.
void LISTPANE::Select(int index) {
  if (m_selected >= 0 && m_selected < int(m_rows.size()) && m_laidOut) {
    m_rows[size_t(m_selected)].whole = 1;
    m_panel.Update(RowRect(m_selected));
  }
  m_selected = index >= 0 && index < int(m_rows.size()) && m_rows[size_t(index)].key ? index : -1;
  if (m_selected >= 0) {
    m_rows[size_t(m_selected)].whole = 1;
    if (m_laidOut)
      m_panel.Update(RowRect(m_selected));
    else
      m_panel.Update();
  }
}

void LISTPANE::SelectKey(const void* key) {
  for (size_t i = 0; i < m_rows.size(); ++i)
    if (key && m_rows[i].key == key) {
      Select(int(i));
      return;
    }
  Select(-1);
}

int LISTPANE::HitRow(int x, int y) const {
  for (size_t i = 0; i < m_rows.size(); ++i) {
    if (!m_rows[i].key || !m_rows[i].number) continue;
    const KITRECT r = RowRect(int(i));
    // Both edges count as inside, so a point on the border of two rows goes to the one with the
    // lower index.
    if (x >= r.left && x <= r.left + r.width && y >= r.top && y <= r.top + r.height) return int(i);
  }
  return -1;
}

int LISTPANE::MousePress(int button, int x, int y) {
  if (button != KITPANEL::BUTTON_LEFT && button != KITPANEL::BUTTON_RIGHT) return 0;
  if (!m_owner || !m_owner->viewPane) return 0;
  // A refused gate still returns 1, so the press ends here without changing the selection.
  if (!m_owner->CommandGate(298, 0, 0)) return 1;
  m_pressX = x;
  m_pressY = y;
  const int hit = HitRow(x, y);
  if (hit < 0) {
    m_clickTimer->Stop();
    // On empty space, a press with a row selected only clears the selection; the pane menu opens
    // when there was none.
    if (m_selected < 0 || !Selected()) {
      m_selected = -1;
      if (showPaneMenu) showPaneMenu(x, y);
    } else {
      CloseDetail();
    }
    return 1;
  }
  Select(hit);
  if (button == KITPANEL::BUTTON_LEFT) {
    if (m_clickTimer->IsActive()) {
      // The second click within the double-click time.
      m_clickTimer->Stop();
      m_owner->Port()->PostCommand(1360, 0);
    } else {
      const int time = KITAPP::Instance() ? KITAPP::Instance()->DoubleClickTime() : 500;
      // The row menu for a left click waits for this timer, so that a second click can post the
      // command instead. The press position is kept for it.
      m_clickTimer->Start(uint32_t(time > 0 ? time : 500), 1);
    }
    return 1;
  }
  m_clickTimer->Stop();
  if (showRowMenu) showRowMenu(x, y);
  return 1;
}

void LISTPANE::ClickTimerFired() {
  m_clickTimer->Stop();
  // An update during the wait may have removed the record and with it the selection, so this is
  // checked again.
  if (Selected() && showRowMenu) showRowMenu(m_pressX, m_pressY);
}

std::string LISTPANE::FitText(KITSURFACE& s, const std::string& text, int width) {
  // The longest prefix of the text itself that fits.
  size_t low = 0, high = text.size();
  if (s.TextWidth(text.c_str()) <= width) return text;
  while (low < high) {
    // Rounding up keeps the search moving: with low 6 and high 7, rounding down would try 6
    // forever. For ten characters of 8 pixels and a width of 50, it tries 5, 8, 6 and 7 and
    // returns six characters. The result is empty when not even one fits.
    const size_t mid = (low + high + 1) / 2;
    if (s.TextWidth(text.substr(0, mid).c_str()) <= width)
      low = mid;
    else
      high = mid - 1;
  }
  return text.substr(0, low);
}

void LISTPANE::Paint(KITSURFACE& s, const KITRECT& update) {
  const KITRECT client = m_panel.ClientRect();
  const int width = std::max(client.width, m_font->MinimumWidth(m_columns->charactersPerLine));
  m_font->SelectText(s, width, m_columns->charactersPerLine);
  // Must be worked out before the last size is overwritten below; a changed size makes every
  // numbered row draw in full.
  const int relayout = client.width != m_lastWidth || client.height != m_lastHeight || !m_laidOut;
  m_lineHeight = std::max(1, s.FontHeight());
  m_margin = int(m_lineHeight * 0.25);
  m_columns->Layout(width, s.AverageCharWidth());
  m_lastWidth = client.width;
  m_lastHeight = client.height;
  m_laidOut = 1;
  int next = 1;
  // New rows go below the highest number given so far, blank rows included: with numbers 1 to 3 in
  // use, the next is 4.
  for (const ROW& row : m_rows) next = std::max(next, row.number + 1);
  int bottom = 0;
  for (size_t i = 0; i < m_rows.size(); ++i) {
    ROW& row = m_rows[i];
    if (row.key && !row.number) {
      row.number = next++;
      row.whole = 1;
    }
    if (!row.number) continue;
    if (relayout) row.whole = 1;
    const KITRECT r = RowRect(int(i));
    bottom = std::max(bottom, r.top + r.height);
    if (!row.key) {
      row.whole = 0;
      continue;
    }
    const int selected = int(i) == m_selected;
    // A row marked whole is drawn even outside the update area, which is how new rows appear after
    // Update's one-pixel request.
    if (!row.whole && !Meets(r, update)) continue;
    if (selected) s.FillRect(r, kSelectedFill);
    s.SetTextColour(row.colour);
    for (int c = 0; c < m_columns->Count() && c < int(row.cells.size()); ++c) {
      const KITRECT cell = CellRect(int(i), c);
      if (!row.whole && !Meets(cell, update)) continue;
      const std::string text = FitText(s, CellText(row.cells[size_t(c)], m_columns->Flags(c)), cell.width);
      s.Text(m_columns->TextX(s, c, text.c_str(), 1), r.top, text.c_str());
    }
    // The selected row stays marked, so each paint draws its fill and all its cells together;
    // otherwise the fill could cover cells that are not drawn again.
    if (!selected) row.whole = 0;
  }
  if (bottom != m_contentHeight) {
    m_contentHeight = bottom;
    m_panel.SetContentSize(0, bottom);
  }
}

void LISTPANE::ShowDetail() {
  const ROW* row = Selected();
  if (!row || !detailValues) return;
  if (!m_detail) {
    m_detail = std::make_unique<DETAILWINDOW>(detailLabels);
    m_detail->onClose = [this] {
      // Closed from its own frame: the selection goes too (later: the frame is
      // still in its close event).
      if (m_selected >= 0) Select(-1);
    };
    // The window is placed only when it is created, so showing another row leaves it where it
    // stands.
    KITRECT main{};
    if (m_owner && m_owner->Frame()) main = m_owner->Frame()->WindowRect();
    int x = 0, bottom = m_contentHeight;
    m_panel.ToScreen(&x, &bottom);
    const int screen = KITAPP::Instance() ? KITAPP::Instance()->ScreenRect().height : 768;
    m_detail->Frame().Move(PlaceDetailWindow(main, bottom, screen));
  }
  RefreshDetail();
  m_detail->Frame().BringToFront();
}

void LISTPANE::RefreshDetail() {
  if (!m_detail) return;
  const ROW* row = Selected();
  // A detail window closed from its own frame is destroyed here, at the next refresh, once it is
  // out of its close event.
  if (!row) {
    CloseDetail();
    return;
  }
  if (detailTitle) m_detail->SetTitle(detailTitle(*row).c_str());
  if (detailValues) m_detail->SetValues(detailValues(*row));
}

void LISTPANE::CloseDetail() {
  m_detail.reset();
  if (m_selected >= 0 && m_selected < int(m_rows.size())) {
    // The mark is set even while hidden, so the next paint redraws the row without its grey fill.
    // m_selected is reset last because the repaint still needs it.
    m_rows[size_t(m_selected)].whole = 1;
    if (m_laidOut && !Hidden()) m_panel.Update(RowRect(m_selected));
  }
  m_selected = -1;
}
