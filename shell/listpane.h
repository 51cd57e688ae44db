// The list pane of the list views (activity, users, lines): numbered rows laid out
// under the view's columns, a selection, the row menu after a single click, command
// 1360 on a double click, and the detail window of the selected row.
//
// A row holds a copy of the texts its record showed at the last read. The view
// reads its records (each under its own lock, never while painting) and hands the
// copies to Update, which repaints only the cells whose text changed; painting reads
// the copies alone, so it never waits for a worker and no worker waits for it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/kitpanel.h"
#include "kit/kittimer.h"
#include "shell/panes.h"

// What a view reads of one record.
struct LISTENTRY {
  const void* key = nullptr;   // the record; the same record keeps its line
  uint64_t serial = 0;         // what the record shows (a new one: a new item on the line)
  std::vector<std::string> cells;
  KITCOLOR colour = 0;
  int keepColour = 0;          // the row keeps the colour it has
};

// A detail window: a small frame holding a pane of labels and values.
class DETAILWINDOW {
 public:
  static constexpr int kHeight = 125;
  static constexpr int kCharactersPerLine = 100;
  explicit DETAILWINDOW(const std::vector<std::string>& labels);
  ~DETAILWINDOW();
  void SetTitle(const char* title);
  void SetValues(const std::vector<std::string>& values);
  const std::vector<std::string>& Values() const { return m_values; }
  std::string Title() const { return m_title; }
  KITPOPUPFRAME& Frame() { return m_frame; }
  KITPANEL& Panel() { return m_panel; }
  void Paint(KITSURFACE& s, const KITRECT& update);
  // The user closed it from its frame.
  std::function<void()> onClose;

 private:
  KITPOPUPFRAME m_frame;
  KITPANEL m_panel;
  PANEFONT m_font;
  std::vector<std::string> m_labels, m_values;
  std::string m_title;
  int m_valueRight = 0;
};

// Where a detail window goes: below the main window, else below the list's
// content, else above the main window; a negative top becomes half the main
// window's bottom. `screenHeight` is the screen's; rectangles in screen pixels.
KITRECT PlaceDetailWindow(const KITRECT& mainWindow, int contentBottomOnScreen, int screenHeight);

class LISTPANE {
 public:
  struct ROW {
    const void* key = nullptr;  // null: a free line, blank
    uint64_t serial = 0;
    std::vector<std::string> cells;
    KITCOLOR colour = 0;
    int number = 0;             // the line (from 1)
    int whole = 0;              // repaint the whole row
  };

  LISTPANE(FORMAPP* owner, BASECOLUMNCFG* columns, PANEFONT* font);
  ~LISTPANE();
  LISTPANE(const LISTPANE&) = delete;
  LISTPANE& operator=(const LISTPANE&) = delete;

  KITPANEL& Panel() { return m_panel; }

  // The records as read now, in the order they come: a record already on a line
  // keeps it, a new one takes the first free line (else a new line at the end), a
  // record not among them leaves its line blank. Only the cells whose text
  // changed are repainted; nothing while the main window is hidden or minimised.
  void Update(const std::vector<LISTENTRY>& entries);
  // Appends or refreshes one record (the users view adds a new user at the end).
  void UpdateOne(const LISTENTRY& entry);
  // Forgets every line.
  void Clear();

  const std::vector<ROW>& Rows() const { return m_rows; }
  const ROW* Selected() const;
  int SelectedIndex() const { return m_selected; }
  // Selects the row of a record (none: no selection).
  void SelectKey(const void* key);
  void Select(int index);
  // The row at a point of the pane, -1 when none (blank lines hold no row).
  int HitRow(int x, int y) const;
  KITRECT RowRect(int index) const;
  KITRECT CellRect(int index, int column) const;
  int LineHeight() const { return m_lineHeight; }
  int LaidOut() const { return m_laidOut; }

  // The pane's events (its own coordinates).
  int MousePress(int button, int x, int y);
  void Paint(KITSURFACE& s, const KITRECT& update);
  // The single-click timer fired: the row menu at the press point.
  void ClickTimerFired();

  // The detail window of the selected row: opened or refreshed now.
  void ShowDetail();
  void CloseDetail();
  DETAILWINDOW* Detail() const { return m_detail.get(); }

  // What the view adds.
  std::function<void(int x, int y)> showRowMenu;
  std::function<void(int x, int y)> showPaneMenu;
  std::vector<std::string> detailLabels;
  // The detail window's title and values for a row; none: the view has no detail.
  std::function<std::string(const ROW&)> detailTitle;
  std::function<std::vector<std::string>(const ROW&)> detailValues;

  // The rectangles the last Update invalidated (what a change repainted).
  std::vector<KITRECT> invalidated;
  // The text of a cell cut the way it is drawn (dash rule, then fitted).
  static std::string FitText(KITSURFACE& s, const std::string& text, int width);

 private:
  void Invalidate(const KITRECT& r);
  int Hidden() const;
  void RefreshDetail();
  int Apply(size_t index, const LISTENTRY& entry);

  FORMAPP* m_owner;
  BASECOLUMNCFG* m_columns;
  PANEFONT* m_font;
  KITPANEL m_panel;
  std::vector<ROW> m_rows;
  int m_selected = -1;
  int m_lineHeight = 0, m_margin = 0, m_laidOut = 0, m_lastWidth = 0, m_lastHeight = 0;
  int m_contentHeight = 0;
  int m_pressX = 0, m_pressY = 0;
  std::unique_ptr<KITTIMER> m_clickTimer;
  std::unique_ptr<DETAILWINDOW> m_detail;
};
