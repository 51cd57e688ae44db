/*
 * Checks the menu model by itself, then a frame with that menu on a window, and last the icon
 * loader. In the frame tests the fixture ties window, frame and menu together; a test changes the
 * model or drives the Qt widgets behind the frame, then reads the effect from the frame, the Qt
 * objects or the commands the window received. Effects that need the event loop are awaited with
 * RunUntil, the others are compared at once.
 */
#include "kit/kitframe.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>

#include <string>
#include <vector>

#include "kit/kitmenu.h"
#include "kit/kitpanel.h"
#include "kit/kittray.h"
#include "support/tempdir.h"
#include "kittest.h"

namespace {

// The menu model: items found wherever they are, and each change told once.
TEST(KitMenu, ItemsAreFoundInPopupsAndChangesAreTold) {
  // All calls go through the top menu although the items sit deeper: 1205 is two popups down. The
  // listener's last argument is 0 when an item changed in place and 1 when something was removed.
  KITMENU menu;
  std::vector<std::pair<uint32_t, int>> told;
  menu.SetListener([&](KITMENU*, uint32_t id, int structure) { told.push_back({id, structure}); });
  KITMENU* file = menu.AppendPopup("&File");
  KITMENU* clear = file->AppendPopup("&Clear");
  clear->AppendItem(1205, "Wendrake &Log");
  file->AppendSeparator();
  file->AppendItem(1201, "E&xit\tAlt+F4");
  KITMENU* connect = menu.AppendPopup("&Connect");
  for (uint32_t id = 1300; id <= 1303; ++id) connect->AppendItem(id, "Dial/Hangup Line");
  told.clear();

  EXPECT_EQ(menu.CheckItem(1205, 1), 1);
  EXPECT_EQ(menu.IsChecked(1205), 1);
  EXPECT_EQ(menu.CheckItem(1205, 1), 1);  // no change, nothing told
  EXPECT_EQ(menu.SetItemText(1301, "Hangup Line &2"), 1);
  EXPECT_EQ(menu.ItemText(1301), "Hangup Line &2");
  EXPECT_EQ(menu.EnableItem(1302, 0), 1);
  EXPECT_EQ(menu.IsEnabled(1302), 0);
  // Four changing calls answered 1 but only three are told, since the second check of 1205 found
  // the mark already set.
  EXPECT_EQ(told, (std::vector<std::pair<uint32_t, int>>{{1205, 0}, {1301, 0}, {1302, 0}}));

  told.clear();
  EXPECT_EQ(menu.DeleteItem(1303), 1);
  EXPECT_EQ(menu.DeleteItem(1303), 0);
  EXPECT_EQ(menu.Contains(1303), 0);
  EXPECT_EQ(connect->Count(), 3);
  EXPECT_EQ(menu.CheckItem(4242, 1), 0);
  EXPECT_EQ(menu.SetItemText(4242, "x"), 0);
  // Positions count from 0 within one menu, so 1 is the second of the two popups and 5 is past the
  // end.
  EXPECT_EQ(menu.RemovePosition(1), 1);  // the whole "&Connect" popup
  EXPECT_EQ(menu.RemovePosition(5), 0);
  EXPECT_EQ(menu.Contains(1300), 0);
  EXPECT_EQ(menu.Count(), 1);
  // The popup's removal is told with id 0, and the calls that answered 0 left no entry.
  EXPECT_EQ(told, (std::vector<std::pair<uint32_t, int>>{{1303, 1}, {0, 1}}));
  EXPECT_EQ(menu.PopupAt(0)->Title(), "&File");
  EXPECT_EQ(menu.PopupAt(0)->PopupAt(0)->Parent(), file);
  menu.PopupAt(0)->InsertItem(0, 1224, "Wendrake &Log");
  EXPECT_EQ(file->At(0).id, 1224u);
}

// Gives each test a fresh window, frame and menu. The window has to exist and be attached before
// the frame is built on it; commands that reach it are collected in m_commands.
class KitFrameTest : public KitTest {
 protected:
  void SetUp() override {
    m_window = OSWINDOW::Create([this](HWND, uint32_t message, WPARAM w, LPARAM) -> LRESULT {
      if (message == WM_COMMAND) m_commands.push_back(static_cast<uint32_t>(w));
      return 0;
    });
    KitAttachWindow(m_window);
    m_frame = std::make_unique<KITFRAME>(m_window, "Wendrake Jolter");
    KITMENU* view = m_menu.AppendPopup("&View");
    view->AppendItem(1224, "Wendrake &Log");
    view->AppendToggle(1237, "&SpeedBar");
    KITMENU* support = m_menu.AppendPopup("&Support");
    KITMENU* tracing = support->AppendPopup("&Tracing");
    tracing->AppendItem(1321, "&Started");
    m_frame->SetMenu(&m_menu);
  }
  void TearDown() override {
    // The frame was built on this window, so it goes first, while the handle is still valid.
    m_frame.reset();
    KitDetachWindow(m_window);
    OSWINDOW::Destroy(m_window);
  }
  QMainWindow* Window() const { return static_cast<QMainWindow*>(m_frame->Widget()); }
  // Searches all descendants for the exact text, ampersand included; nullptr when there is none.
  // Tests look an action up again after a menu change, so it doesn't matter whether the bar alters
  // its actions or builds new ones.
  QAction* Action(const char* text) const {
    for (QAction* a : Window()->findChildren<QAction*>())
      if (a->text() == QString::fromUtf8(text)) return a;
    return nullptr;
  }

  HWND m_window = nullptr;
  KITMENU m_menu;
  std::unique_ptr<KITFRAME> m_frame;
  std::vector<uint32_t> m_commands;
};

// A view in the client area: its header strip above its data panel, which scrolls
// when its content is taller than the place; taken out, the empty client area again.
TEST_F(KitFrameTest, AViewShowsItsHeaderAboveItsScrollingData) {
  // These locals die before TearDown destroys the frame, so the frame must let go of them before
  // the test ends.
  KITPANEL head, data, other;
  head.SetFixedHeight(20);
  m_frame->Show(1);
  m_frame->SetClientSize(300, 120);
  m_frame->SetViewPanels(&head, &data);
  EXPECT_EQ(m_frame->ViewPanel(), &data);
  auto* headWidget = static_cast<QWidget*>(head.Widget());
  auto* dataWidget = static_cast<QWidget*>(data.Widget());
  ASSERT_TRUE(RunUntil([&] { return headWidget->isVisible() && dataWidget->isVisible(); }));
  QScrollArea* scroller = Window()->findChild<QScrollArea*>();
  ASSERT_NE(scroller, nullptr);
  EXPECT_EQ(scroller->widget(), dataWidget);
  // The widgets have different parents, so both origins are converted to window coordinates before
  // they are compared.
  EXPECT_LT(headWidget->mapTo(Window(), QPoint(0, 0)).y(), dataWidget->mapTo(Window(), QPoint(0, 0)).y());
  // A height of 2000 cannot fit a client area of 120 that also holds the header of 20, so the
  // scroll range must grow above 0.
  data.SetContentSize(0, 2000);
  EXPECT_TRUE(RunUntil([&] { return scroller->verticalScrollBar()->maximum() > 0; }));
  // Another view takes the place; the old panels leave the window and live on.
  m_frame->SetViewPanels(nullptr, &other);
  // Qt deletes child widgets with their parent; without one, the panels' widgets no longer go down
  // with the window.
  EXPECT_EQ(headWidget->parent(), nullptr);
  EXPECT_EQ(dataWidget->parent(), nullptr);
  m_frame->SetViewPanels(nullptr, nullptr);
  EXPECT_EQ(m_frame->ViewPanel(), nullptr);
  EXPECT_EQ(static_cast<QWidget*>(other.Widget())->parent(), nullptr);
}

// A pop-up frame's caption is set and read back.
TEST_F(KitFrameTest, APopupFrameTakesItsCaption) {
  KITPOPUPFRAME frame("Detail Window");
  EXPECT_EQ(frame.Caption(), "Detail Window");
  frame.SetCaption("Connection Details");
  EXPECT_EQ(frame.Caption(), "Connection Details");
}

// The menu bar shows the menu, follows its changes, and a chosen item reaches the
// window as WM_COMMAND in the loop.
TEST_F(KitFrameTest, MenuBarFollowsTheMenuAndPostsChosenCommands) {
  QList<QAction*> top = Window()->menuBar()->actions();
  ASSERT_EQ(top.size(), 2);
  EXPECT_EQ(top[0]->text(), "&View");
  ASSERT_NE(Action("&Started"), nullptr);

  // 1321 was added as a plain item, and a QAction that isn't checkable can't be checked, so
  // setting the mark has to make it checkable too.
  m_menu.CheckItem(1321, 1);
  EXPECT_TRUE(Action("&Started")->isChecked());
  m_menu.SetItemText(1237, "Speed&Bar");
  EXPECT_NE(Action("Speed&Bar"), nullptr);
  m_menu.EnableItem(1224, 0);
  EXPECT_FALSE(Action("Wendrake &Log")->isEnabled());
  m_menu.DeleteItem(1224);
  EXPECT_EQ(Action("Wendrake &Log"), nullptr);

  Action("&Started")->trigger();
  EXPECT_TRUE(RunUntil([&] { return !m_commands.empty(); }));
  EXPECT_EQ(m_commands, std::vector<uint32_t>{1321});
}

// A command shows no check box; a toggle shows one, marked or not, and a check mark
// set on a command makes it show one from then on.
TEST_F(KitFrameTest, OnlyTogglesShowCheckBoxes) {
  EXPECT_FALSE(Action("Wendrake &Log")->isCheckable());
  EXPECT_TRUE(Action("&SpeedBar")->isCheckable());
  EXPECT_FALSE(Action("&SpeedBar")->isChecked());
  m_menu.CheckItem(1237, 1);
  EXPECT_TRUE(Action("&SpeedBar")->isChecked());
  m_menu.CheckItem(1224, 0);
  EXPECT_FALSE(Action("Wendrake &Log")->isCheckable()) << "clearing a mark adds no box";
  m_menu.CheckItem(1224, 1);
  EXPECT_TRUE(Action("Wendrake &Log")->isCheckable());
  EXPECT_TRUE(Action("Wendrake &Log")->isChecked());
}

// An item is reported by its id with no popup, a popup's title by id 0 and a pointer to the popup,
// which must be the very object in the menu model.
TEST_F(KitFrameTest, HighlightedItemsAndPopupsAreReported) {
  std::vector<std::pair<uint32_t, KITMENU*>> seen;
  m_frame->onMenuSelect = [&](uint32_t id, KITMENU* popup) { seen.push_back({id, popup}); };
  Action("&Started")->hover();
  Action("&Tracing")->hover();
  KITMENU* tracing = m_menu.PopupAt(1)->PopupAt(0);
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, KITMENU*>>{{1321, nullptr}, {0, tracing}}));
}

TEST_F(KitFrameTest, TitleStatusLineAndCloseRequest) {
  EXPECT_EQ(m_frame->Title(), "Wendrake Jolter");
  EXPECT_EQ(KitFrameOf(m_window), m_frame.get());
  m_frame->ShowStatusLine(1);
  m_frame->SetStatusText("Starting Wendrake ... please stand by.");
  EXPECT_EQ(m_frame->StatusLineShown(), 1);
  EXPECT_EQ(m_frame->StatusText(), "Starting Wendrake ... please stand by.");

  int asked = 0;
  // A nonzero answer refuses the close: the first call raises asked to 1 and answers 1, the second
  // raises it to 2 and answers 0.
  m_frame->onQueryClose = [&] { return ++asked == 1 ? 1 : 0; };
  m_frame->Show(1);
  Window()->close();  // consumed: the frame stays
  EXPECT_EQ(m_frame->ShowState(), KITFRAME::SHOW_NORMAL);
  Window()->close();
  EXPECT_EQ(m_frame->ShowState(), KITFRAME::SHOW_HIDDEN);
  EXPECT_EQ(asked, 2);
}

// F1 pressed anywhere in the window asks for help (a panel leaves its keys to the
// window; other keys do nothing); the window becoming active is told, and a panel
// that takes the keyboard is the window's focus.
TEST_F(KitFrameTest, F1AsksForHelpAndActivationIsTold) {
  int helps = 0, activations = 0;
  m_frame->onHelp = [&] { ++helps; };
  m_frame->onActivate = [&] { ++activations; };
  KITPANEL data;
  m_frame->SetViewPanels(nullptr, &data);
  m_frame->Show(1);
  auto* dataWidget = static_cast<QWidget*>(data.Widget());
  QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
  // Qt hands a key event that a widget ignores on to its parent, which is how a press sent to the
  // panel can reach the window.
  QApplication::sendEvent(dataWidget, &f1);
  QKeyEvent other(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier);
  QApplication::sendEvent(dataWidget, &other);
  QKeyEvent shifted(QEvent::KeyPress, Qt::Key_F1, Qt::ShiftModifier);
  QApplication::sendEvent(Window(), &shifted);
  EXPECT_EQ(helps, 1);
  m_frame->BringToFront();
  EXPECT_TRUE(RunUntil([&] { return activations > 0; }));
  EXPECT_EQ(data.HasFocus(), 0);
  // Qt moves the focus at once only in an active window, so the wait for activation above has to
  // come first.
  data.TakeFocus();
  EXPECT_EQ(data.HasFocus(), 1);
  m_frame->SetViewPanels(nullptr, nullptr);
}

TEST_F(KitFrameTest, PlacementGeometryAndShowStates) {
  m_frame->Show(1);
  m_frame->SetClientSize(345, 143);
  KITRECT client = m_frame->ClientRect();
  EXPECT_EQ(client.width, 345);
  EXPECT_EQ(client.height, 143);
  KITRECT window = m_frame->WindowRect();
  EXPECT_GE(window.height, 143);
  m_frame->Move({40, 30, window.width, window.height});
  window = m_frame->WindowRect();
  EXPECT_EQ(window.left, 40);
  EXPECT_EQ(window.top, 30);
  EXPECT_EQ(m_frame->LastWindowRect(), window);

  m_frame->SetTopmost(1);
  EXPECT_EQ(m_frame->Topmost(), 1);
  // In Qt, changing the flags of a shown window hides it; the frame must still be visible after
  // becoming topmost.
  EXPECT_EQ(m_frame->ShowState(), KITFRAME::SHOW_NORMAL);
  m_frame->SetTopmost(0);
  EXPECT_EQ(m_frame->Topmost(), 0);

  int minimised = 0;
  m_frame->onMinimise = [&] { ++minimised; };
  m_frame->Show(2);
  EXPECT_EQ(m_frame->ShowState(), KITFRAME::SHOW_MINIMISED);
  EXPECT_EQ(m_frame->IsHiddenOrMinimised(), 1);
  EXPECT_EQ(minimised, 1);
  m_frame->BringToFront();
  EXPECT_EQ(m_frame->ShowState(), KITFRAME::SHOW_NORMAL);
  m_frame->Show(3);
  EXPECT_EQ(m_frame->ShowState(), KITFRAME::SHOW_MAXIMISED);
  m_frame->Show(0);
  EXPECT_EQ(m_frame->ShowState(), KITFRAME::SHOW_HIDDEN);
  // The frame was maximised before it was hidden, yet it comes back in the normal state.
  m_frame->BringToFront();
  EXPECT_EQ(m_frame->ShowState(), KITFRAME::SHOW_NORMAL);
}

}  // namespace

namespace {

// Needed for its application object, without which Qt cannot make pixmaps.
class KitIcons : public KitTest {};

// An icon file is read when it can be; otherwise the number's own picture is used.
TEST_F(KitIcons, AnIconFileIsReadOrTheNumbersPictureStands) {
  TEMPDIR dir;
  QImage red(16, 16, QImage::Format_RGB32);
  red.fill(QColor(255, 0, 0));
  const std::string file = dir / "HALVORN.ICO.png";
  ASSERT_TRUE(red.save(QString::fromStdString(file), "PNG"));
  KITICON fromFile(file.c_str(), 1100, 32);
  EXPECT_EQ(fromFile.FromFile(), 1);
  const QPixmap shown = static_cast<QIcon*>(fromFile.Handle())->pixmap(32, 32);
  // Pixel (8, 8) lies inside the picture whether Qt leaves it at 16 by 16 or enlarges it to 32.
  EXPECT_EQ(shown.toImage().pixelColor(8, 8), QColor(255, 0, 0));
  KITICON missing((dir / "NONE.ICO").c_str(), 1100, 32);
  EXPECT_EQ(missing.FromFile(), 0);
  EXPECT_FALSE(static_cast<QIcon*>(missing.Handle())->isNull());
}

}  // namespace
