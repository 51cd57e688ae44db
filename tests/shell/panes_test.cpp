// The pane layer and the list pane: column layout and header texts, text places,
// rows that keep their lines, per-cell repaint, selection, clicks and detail windows.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>


#include "kit/kitmenu.h"
#include "shell/listpane.h"
#include "shell/panes.h"
#include "shell/views.h"
#include "shelltest.h"
#include "viewtest.h"

namespace {

TEST(ColumnConfig, LaysOutPercentagesAndGivesTheRestToTheLastColumn) {
  BASECOLUMNCFG c(3);
  c.SetColumn(0, 40, "Connection", "Conn", COL_LEFT);
  c.SetColumn(1, 20, "Command", "Cmd", 0);
  c.SetColumn(2, 10, "Result", "Res", COL_RIGHT);  // 70 percent in all
  int layouts = 0;
  c.onLayout = [&] { ++layouts; };
  c.Layout(200, 6);
  EXPECT_EQ(c.X(0), 6);
  EXPECT_EQ(c.X(1), 6 + 80);
  EXPECT_EQ(c.X(2), 6 + 80 + 40);
  EXPECT_EQ(c.X(3), 200);  // the last column ends at the pane's edge
  c.Layout(200, 6);        // the same width: nothing laid out again
  EXPECT_EQ(layouts, 1);
  c.Layout(300, 6);
  EXPECT_EQ(layouts, 2);
}

TEST(ColumnConfig, HeaderTextsAndTextPlaces) {
  FAKESURFACE s;
  BASECOLUMNCFG c(3);
  c.SetColumn(0, 30, "Connections", "Conns", COL_HEAD_RIGHT | COL_RIGHT);
  c.SetColumn(1, 30, "Command", nullptr, 0);
  c.SetColumn(2, 40, "Result", "Res", COL_RIGHT | COL_OVERFLOW);
  EXPECT_EQ(c.HeaderText(s, 0), "");  // never laid out
  c.Layout(200, 6);                   // x: 6, 66, 126, 200
  // "Connections" is 66 pixels: it does not fit 6..63, the short text shows.
  EXPECT_EQ(c.HeaderText(s, 0), "Conns");
  EXPECT_EQ(c.HeaderText(s, 1), "");  // a text missing
  EXPECT_EQ(c.HeaderText(s, 2), "Result");
  EXPECT_EQ(c.HeaderText(s, 7), "");
  struct CASE {
    int column;
    const char* text;
    int dataRow;
    int x;
  } cases[] = {
      // Right-aligned on a grid of spaces, a space at least left: room 57, w 12.
      {0, "12", 1, 6 + 6 * ((57 - 12 - 6) / 6)},
      {0, "12", 0, 6 + 6 * ((57 - 12 - 6) / 6)},
      // Too wide for the column: from its left, or overflowing to the left.
      {0, "1234567890", 1, 6},
      {2, "12345678901234", 1, 197 - 84},
      // No flag: the column's left.
      {1, "x", 1, 66},
      {9, "x", 1, 0},
  };
  for (const CASE& k : cases)
    EXPECT_EQ(c.TextX(s, k.column, k.text, k.dataRow), k.x) << k.column << " " << k.text;
}

TEST(PaneFont, SizesFollowTheWidthWithinTheirBounds) {
  PANEFONT f;
  f.maximumText = 20;
  EXPECT_EQ(f.TextSize(600, 60), 20);  // 10 x 5 / 2 = 25, held to 20
  EXPECT_EQ(f.TextSize(300, 60), 12);  // 5 x 5 / 2 = 12
  EXPECT_EQ(f.TextSize(60, 60), 12);   // never below the minimum
  f.fixedSize = 9;
  EXPECT_EQ(f.TextSize(600, 60), 9);
  EXPECT_EQ(f.TitleSize(600, 60), 12);
  EXPECT_EQ(f.MinimumWidth(90), 90 * (12 * 2 / 5));
}

TEST(DetailPlace, BelowBesideOrAboveTheMainWindow) {
  struct CASE {
    KITRECT main;
    int contentBottom, screen;
    int top;
  } cases[] = {
      {{10, 100, 300, 150}, 200, 768, 250},   // below the main window
      {{10, 600, 300, 150}, 500, 768, 500},   // no room below: below the list's content
      {{10, 600, 300, 150}, 700, 768, 475},   // nor there: above the main window
      {{10, 20, 300, 60}, 70, 150, 40},       // a negative top: half the main window's bottom
  };
  for (const CASE& k : cases) {
    const KITRECT r = PlaceDetailWindow(k.main, k.contentBottom, k.screen);
    EXPECT_EQ(r.top, k.top);
    EXPECT_EQ(r.left, k.main.left);
    EXPECT_EQ(r.width, k.main.width);
    EXPECT_EQ(r.height, DETAILWINDOW::kHeight);
  }
}

class ListPaneTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    columns.SetColumn(0, 50, "Name", "N", COL_LEFT);
    columns.SetColumn(1, 50, "Value", "V", COL_CUT_AT_DASH);
    list = std::make_unique<LISTPANE>(form, &columns, &font);
    list->Panel().Resize(400, 200);
    form->Frame()->Show(1);  // a hidden main window repaints nothing
  }
  void TearDown() override {
    ViewMenuChooser = nullptr;
    list.reset();
    ShellTest::TearDown();
  }
  static LISTENTRY Entry(const void* key, uint64_t serial, std::string a, std::string b) {
    LISTENTRY e;
    e.key = key;
    e.serial = serial;
    e.cells = {std::move(a), std::move(b)};
    return e;
  }
  BASECOLUMNCFG columns{2};
  PANEFONT font;
  std::unique_ptr<LISTPANE> list;
  int keys[8] = {};
};

TEST_F(ListPaneTest, AFreedLineStaysBlankUntilTheNextRecordTakesIt) {
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[1], 2, "b", "2"), Entry(&keys[2], 3, "c", "3")});
  PaintAll(*list);
  ASSERT_EQ(list->Rows().size(), 3u);
  EXPECT_EQ(list->Rows()[1].number, 2);
  // The second record went: its line is blank, the others keep theirs.
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[2], 3, "c", "3")});
  FAKESURFACE s;
  PaintAll(*list, &s);
  EXPECT_EQ(list->Rows()[1].key, nullptr);
  EXPECT_TRUE(s.TextsAt(3 + 12).empty());
  EXPECT_EQ(s.TextsAt(3 + 24), (std::vector<std::string>{"c", "3"}));
  // A new record takes the blank line; another one a new line after the highest.
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[2], 3, "c", "3"), Entry(&keys[3], 4, "d", "4"),
                Entry(&keys[4], 5, "e", "5")});
  PaintAll(*list);
  EXPECT_EQ(list->Rows()[1].key, &keys[3]);
  EXPECT_EQ(list->Rows()[1].number, 2);
  ASSERT_EQ(list->Rows().size(), 4u);
  EXPECT_EQ(list->Rows()[3].number, 4);
}

TEST_F(ListPaneTest, OnlyTheCellsWhoseTextChangedArePaintedAgain) {
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[1], 2, "b", "2")});
  PaintAll(*list);
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[1], 2, "b", "22")});
  ASSERT_EQ(list->invalidated.size(), 1u);
  const KITRECT cell = list->CellRect(1, 1);
  EXPECT_EQ(list->invalidated[0].top, cell.top);
  EXPECT_EQ(list->invalidated[0].left, cell.left);
  EXPECT_EQ(list->invalidated[0].width, cell.width);
  // Nothing changed: nothing painted.
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[1], 2, "b", "22")});
  EXPECT_TRUE(list->invalidated.empty());
  // While the main window is hidden nothing is painted; the texts still follow.
  form->Frame()->Show(0);
  list->Update({Entry(&keys[0], 1, "a", "9"), Entry(&keys[1], 2, "b", "22")});
  EXPECT_TRUE(list->invalidated.empty());
  EXPECT_EQ(list->Rows()[0].cells[1], "9");
}

TEST_F(ListPaneTest, CellsAreCutAtTheDashAndToTheirWidth) {
  list->Update({Entry(&keys[0], 1, std::string(100, 'x'), "GET-more")});
  FAKESURFACE s;
  PaintAll(*list, &s);
  const std::vector<std::string> texts = s.TextsAt(3);
  ASSERT_EQ(texts.size(), 2u);
  const KITRECT cell = list->CellRect(0, 0);
  EXPECT_LE(int(texts[0].size()) * FAKESURFACE::kChar, cell.width);
  EXPECT_GT(int(texts[0].size() + 1) * FAKESURFACE::kChar, cell.width);
  EXPECT_EQ(texts[1], "GET");
  EXPECT_EQ(LISTPANE::FitText(s, "abc", 0), "");
}

TEST_F(ListPaneTest, ClicksSelectOpenTheRowMenuOrPostTheDetailCommand) {
  ASSERT_TRUE(form->SelectView(kViewActivity));  // clicks count only while a view is shown
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[1], 2, "b", "2")});
  PaintAll(*list);
  int rowMenus = 0, paneMenus = 0;
  list->showRowMenu = [&](int, int) { ++rowMenus; };
  list->showPaneMenu = [&](int, int) { ++paneMenus; };
  const KITRECT second = list->RowRect(1);
  // A double click: command 1360, no menu.
  list->MousePress(KITPANEL::BUTTON_LEFT, second.left + 5, second.top + 2);
  list->MousePress(KITPANEL::BUTTON_LEFT, second.left + 5, second.top + 2);
  EXPECT_EQ(CountPosted(1360), 1);
  EXPECT_EQ(list->SelectedIndex(), 1);
  // A single click: the row menu once the double-click time has passed.
  list->MousePress(KITPANEL::BUTTON_LEFT, second.left + 5, second.top + 2);
  EXPECT_EQ(rowMenus, 0);
  EXPECT_TRUE(RunUntil([&] { return rowMenus == 1; }));
  EXPECT_EQ(CountPosted(1360), 1);
  // The right button: the menu at once.
  list->MousePress(KITPANEL::BUTTON_RIGHT, second.left + 5, second.top + 2);
  EXPECT_EQ(rowMenus, 2);
  // Outside the rows: first the selection goes, then the pane menu.
  list->MousePress(KITPANEL::BUTTON_LEFT, 5, 190);
  EXPECT_EQ(list->SelectedIndex(), -1);
  EXPECT_EQ(paneMenus, 0);
  list->MousePress(KITPANEL::BUTTON_LEFT, 5, 190);
  EXPECT_EQ(paneMenus, 1);
}

TEST_F(ListPaneTest, TheDetailWindowFollowsTheSelectedRecordAndClosesWhenItGoes) {
  list->detailLabels = {"Name: ", "Value: "};
  list->detailTitle = [](const LISTPANE::ROW&) { return std::string("Details"); };
  list->detailValues = [](const LISTPANE::ROW& row) { return row.cells; };
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[1], 2, "b", "2")});
  PaintAll(*list);
  list->ShowDetail();  // nothing selected: no window
  EXPECT_EQ(list->Detail(), nullptr);
  list->Select(1);
  list->ShowDetail();
  ASSERT_NE(list->Detail(), nullptr);
  EXPECT_EQ(list->Detail()->Values(), (std::vector<std::string>{"b", "2"}));
  EXPECT_EQ(list->Detail()->Frame().Caption(), "Details");
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[1], 2, "b", "3")});
  ASSERT_NE(list->Detail(), nullptr);
  EXPECT_EQ(list->Detail()->Values()[1], "3");
  // The same line now shows another connection: the selection and the window go.
  list->Update({Entry(&keys[0], 1, "a", "1"), Entry(&keys[1], 7, "x", "y")});
  EXPECT_EQ(list->Detail(), nullptr);
  EXPECT_EQ(list->SelectedIndex(), -1);
}


// Titles are drawn bold: the header bar's column headers (in the second "Display
// Font" face when the display has not the first) and the detail window's labels;
// the rows and the detail values in the text font, of normal weight.
TEST_F(ListPaneTest, TitlesAreBoldAndTakeTheSecondFaceWhenTheFirstIsMissing) {
  std::strcpy(root->configuration.displayFonts[0], "Missing Face");
  std::strcpy(root->configuration.displayFonts[1], "Second Face");
  PANEFONT faces;
  faces.ApplyDisplayFont();
  TITLEBARPANE head(&columns, &faces);
  head.Panel().Resize(400, TITLEBARPANE::kHeight);
  FAKESURFACE s;
  s.faces = {"Second Face"};
  head.Paint(s, head.Panel().ClientRect());
  ASSERT_EQ(head.shown, (std::vector<std::string>{"Name", "Value"}));
  EXPECT_EQ(s.FontOf("Name").face, "Second Face");
  EXPECT_EQ(s.FontOf("Name").bold, 1);
  // With both faces there, the first one.
  FAKESURFACE both;
  head.Paint(both, head.Panel().ClientRect());
  EXPECT_EQ(both.FontOf("Value").face, "Missing Face");
  EXPECT_EQ(both.FontOf("Value").bold, 1);

  list->Update({Entry(&keys[0], 1, "alpha", "1")});
  FAKESURFACE rows;
  PaintAll(*list, &rows);
  EXPECT_EQ(rows.FontOf("alpha").bold, 0);

  DETAILWINDOW detail({"Protocol: ", "Port: "});
  detail.SetValues({"HTTP", "8080"});
  detail.Panel().Resize(300, DETAILWINDOW::kHeight);
  FAKESURFACE pane;
  detail.Paint(pane, detail.Panel().ClientRect());
  EXPECT_EQ(pane.FontOf("Protocol: ").bold, 1);
  EXPECT_EQ(pane.FontOf("HTTP").bold, 0);
}

// A value wider than the detail window makes it scroll sideways; the window keeps
// its width.
TEST_F(ListPaneTest, TheDetailWindowScrollsSidewaysForAWideValue) {
  DETAILWINDOW detail({"Command: "});
  detail.Frame().Move(KITRECT{50, 50, 300, DETAILWINDOW::kHeight});
  detail.Frame().Show();
  detail.SetValues({"GET /short"});
  detail.Panel().PixelAt(0, 0);  // paints it
  EXPECT_EQ(detail.Frame().ScrollsSideways(), 0);
  detail.SetValues({"GET /" + std::string(400, 'x')});
  detail.Panel().PixelAt(0, 0);
  EXPECT_EQ(detail.Frame().ScrollsSideways(), 1);
  EXPECT_LE(detail.Frame().WindowRect().width, 310);
}


// A 2 x 2 picture of one colour, as a 24-bit BMP file.
std::string OneColourBmp(int r, int g, int b) {
  std::string bmp = "BM";
  auto word = [&bmp](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp += char((v >> (8 * i)) & 0xFF);
  };
  word(70, 4), word(0, 4), word(54, 4);                           // file header
  word(40, 4), word(2, 4), word(2, 4), word(1, 2), word(24, 2);   // info header
  word(0, 4), word(16, 4), word(2835, 4), word(2835, 4), word(0, 4), word(0, 4);
  for (int row = 0; row < 2; ++row) {
    for (int px = 0; px < 2; ++px) bmp += {char(b), char(g), char(r)};
    bmp += std::string(2, '\0');  // rows end on four bytes
  }
  return bmp;
}

// With "Use Bitmap Files" a list view tiles BACKG256.BMP (BACKG16.BMP on a display
// of 16 colours) of the configuration directory behind its rows; without the
// setting, or without the file, the list keeps its plain white.
TEST_F(ListPaneTest, WithBitmapFilesAListTilesTheBackgroundPictureOfTheDisplay) {
  const KITCOLOR white = KitRgb(255, 255, 255), green = KitRgb(10, 200, 30), blue = KitRgb(20, 40, 220);
  struct CASE {
    const char* what;
    int useFiles, colours16;
    bool many, few;  // BACKG256.BMP, BACKG16.BMP there
    KITCOLOR shown;
  } cases[] = {
      {"the setting off", 0, 0, true, true, white},
      {"no file", 1, 0, false, false, white},
      {"the many-colour picture", 1, 0, true, true, green},
      {"16 colours without its picture", 1, 1, true, false, white},
      {"16 colours with its picture", 1, 1, true, true, blue},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(config.dir / "BACKG256.BMP");
    std::filesystem::remove(config.dir / "BACKG16.BMP");
    if (c.many) config.dir.Write("BACKG256.BMP", OneColourBmp(10, 200, 30));
    if (c.few) config.dir.Write("BACKG16.BMP", OneColourBmp(20, 40, 220));
    root->configuration.useBitmapFiles = c.useFiles;
    root->colours16 = c.colours16;
    ASSERT_TRUE(form->SelectView(kViewActivity));
    KITPANEL* data = form->viewPane->DataPanel();
    data->Resize(40, 40);
    EXPECT_EQ(data->PixelAt(3, 3), c.shown);
    EXPECT_EQ(data->PixelAt(37, 37), c.shown) << "tiled over the whole pane";
  }
}

}  // namespace
