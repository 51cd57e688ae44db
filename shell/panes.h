// The pane layer of the status views: the column configuration (widths in percent,
// long and short header texts, alignment flags), the font sizes that follow the
// pane's width, the bevelled edge, the header bar, and the status pane every view
// derives from. The list pane with its rows, selection and detail window is in
// shell/listpane.h.
//
// Everything here runs on the GUI thread. Worker threads never touch a pane: the
// views read what they show (a copy of each row) and repaint what changed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/kitpanel.h"
#include "os/oswindow.h"

class FORMAPP;
class KITMENU;

// Column flags.
enum : int {
  COL_LEFT = 0x01,          // data left-aligned
  COL_RIGHT = 0x02,         // data right-aligned
  COL_HEAD_LEFT = 0x04,     // header left-aligned
  COL_HEAD_RIGHT = 0x08,    // header right-aligned
  COL_OVERFLOW = 0x10,      // right-aligned text that does not fit overflows to the left
  COL_CUT_AT_DASH = 0x20,   // the cell shows its text up to the first '-'
};

class BASECOLUMNCFG {
 public:
  explicit BASECOLUMNCFG(int count, int charactersPerLine = 90);

  // Ignored for a column out of range.
  void SetColumn(int column, double percent, const char* longText, const char* shortText, int flags);
  // x[0] = c, x[i] = c + the widths of the columns before i, x[count] = width.
  // Nothing when the width is the one laid out last; else onLayout runs.
  void Layout(int width, int characterWidth);
  // The long header when it fits its column, else the short one; empty for a
  // column out of range, before a layout, or when a text is missing.
  std::string HeaderText(KITSURFACE& s, int column) const;
  // Where a text of the column starts (dataRow: the data flags, else the header's).
  int TextX(KITSURFACE& s, int column, const char* text, int dataRow) const;

  int Count() const { return m_count; }
  int LaidOutWidth() const { return m_width; }
  int X(int i) const { return i >= 0 && i <= m_count && !m_x.empty() ? m_x[size_t(i)] : 0; }
  // The right edge of a cell of the column.
  int Right(int column) const { return X(column + 1) - 3; }
  int Flags(int column) const { return column >= 0 && column < m_count ? m_flags[size_t(column)] : 0; }

  int charactersPerLine;
  std::function<void()> onLayout;  // the header bar repaints

 private:
  int m_count;
  int m_width = 0;
  std::vector<double> m_fractions;
  std::vector<int> m_flags;
  std::vector<const char*> m_long, m_short;
  std::vector<int> m_x;
};

// Text sizes that follow the pane's width: p = width / characters per line, the
// text size p x 5 / 2 clamped to [minimum, maximum] unless a fixed size ("Font
// Size") is set; titles at least the title minimum. Sizes in points.
struct PANEFONT {
  int numerator = 5, denominator = 2;
  int minimumText = 12, maximumText = 12, minimumTitle = 12;
  int fixedSize = 0;
  std::string face = "MS Sans Serif", secondFace = "MS Sans Serif";

  // The "Display Font" faces and "Font Size" of the settings.
  void ApplyDisplayFont();
  int TextSize(int paneWidth, int charactersPerLine) const;
  int TitleSize(int paneWidth, int charactersPerLine) const;
  // The narrowest a pane lays out: characters x (minimum x denominator / numerator).
  int MinimumWidth(int charactersPerLine) const;
  // Points to the pixel height the kit's fonts take.
  static int Pixels(int points) { return points * 96 / 72; }
  // The text font (normal weight, the first face) and the title font (bold, in the
  // second face when the display does not have the first) for a pane this wide.
  void SelectText(KITSURFACE& s, int paneWidth, int charactersPerLine) const;
  void SelectTitle(KITSURFACE& s, int paneWidth, int charactersPerLine) const;
};

// The sunken double edge of a pane (inner only: the status line's single ring).
void DrawBevel(KITSURFACE& s, const KITRECT& client, int innerOnly = 0);

// The header bar of a list view: 20 pixels high, grey, the column headers in the
// title font.
class TITLEBARPANE {
 public:
  static constexpr int kHeight = 20;
  TITLEBARPANE(BASECOLUMNCFG* columns, PANEFONT* font);
  KITPANEL& Panel() { return m_panel; }
  void Paint(KITSURFACE& s, const KITRECT& update);
  // The header texts as last painted (tests look at which text fit).
  std::vector<std::string> shown;

 private:
  KITPANEL m_panel;
  BASECOLUMNCFG* m_columns;
  PANEFONT* m_font;
};

// The container of one view: its code, the header pane and the data pane. The
// main window offers it every command and every application event first.
class STATUSPANE {
 public:
  STATUSPANE(FORMAPP* owner, int32_t code, int columns);
  virtual ~STATUSPANE();
  STATUSPANE(const STATUSPANE&) = delete;
  STATUSPANE& operator=(const STATUSPANE&) = delete;

  // Columns first, then the header pane, then the data pane.
  virtual void Build(int show);
  // 1 when the view consumed the application event or the command.
  virtual int HandleEvent(uint32_t code, LPARAM data);
  virtual int OnCommand(uint32_t id, LPARAM data);
  // A text to show (null: the view's own, refreshed), waiting for acknowledgement.
  virtual void SetMessage(const char* text, int needsAcknowledgement);
  // The rows follow their records while live; cleared before the view goes.
  virtual void SetRowsLive(int on) { m_rowsLive = on; }
  int RowsLive() const { return m_rowsLive; }
  // Reads what the view shows anew and repaints what changed (the view's timer
  // runs it while the rows are live; tests call it).
  virtual void Poll() {}
  // Hides or shows the view and its detail window.
  virtual void Show(int on);

  int32_t Code() const { return m_code; }
  KITPANEL* HeadPanel() const { return m_head ? &m_head->Panel() : nullptr; }
  virtual KITPANEL* DataPanel() = 0;
  BASECOLUMNCFG& Columns() { return m_columns; }
  PANEFONT& Font() { return m_font; }

 protected:
  virtual void CreateColumns() {}
  virtual void CreateHeadPane(int show);
  virtual void CreateDataPane(int show) = 0;
  // The gate every command of a view passes, but the dialing control and the view
  // switches; 0 refused.
  int Gate(uint32_t id);
  // The common commands: 213 (dialing control at the cursor) and the view
  // switches 1262, 1264, 1266, 1268 (posted as 1261, 1263, 1265, 1267).
  int CommonCommand(uint32_t id);
  // The dialing-control pop-up at a point of a panel, unless the gate refuses 299.
  void PaneMenu(KITPANEL* panel, int x, int y);

  FORMAPP* m_owner;
  int32_t m_code;
  BASECOLUMNCFG m_columns;
  PANEFONT m_font;
  std::unique_ptr<TITLEBARPANE> m_head;
  int m_rowsLive = 0;
  int m_menuGuard = 0;
};

// The picture a pane built with a background tiles behind its content: with "Use
// Bitmap Files", BACKG16.BMP (displays of 16 colours or fewer) or BACKG256.BMP of the
// configuration directory, when it is there and can be read. None otherwise: the
// program ships no pictures of its own, and the pane shows its plain background.
std::unique_ptr<KITBITMAP> PaneBackground();

// Event 3220: the dialing-control pop-up at a point of the screen.
void PostDialingControl(FORMAPP* form, int x, int y);

// The view of the code, not yet built; null for a code no view has here.
std::unique_ptr<STATUSPANE> MakeView(FORMAPP* owner, int32_t code);

// The row menus pick their item here: the kit's pop-up menu at the point of the
// panel, unless a test answers for it.
extern std::function<uint32_t(KITPANEL* panel, const KITMENU& menu, int x, int y)> ViewMenuChooser;
uint32_t ChooseFromMenu(KITPANEL* panel, const KITMENU& menu, int x, int y);
