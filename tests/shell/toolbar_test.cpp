// The tool bar: its buttons' places, presses and help tips.
#include "shell/toolbar.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/shell/shelltest.h"

namespace {

class ToolBar : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    form->Frame()->Move({100, 100, 400, 300});
    form->Frame()->Show(1);
    form->EnsureToolbar();
    ASSERT_NE(form->toolbar, nullptr);
  }
};

TEST_F(ToolBar, ItIsAsWideAsItsFirstPictureAndStandsLeftOfTheView) {
  EXPECT_EQ(form->toolbarWidth, 28);
  EXPECT_EQ(form->toolbar->Panel().ClientRect().width, 30);
  EXPECT_EQ(form->toolbar->ButtonSize(), 28);
  EXPECT_EQ(form->Frame()->ToolbarPanel(), &form->toolbar->Panel());
  // Grey, with a dark and a white line along its top, and the first picture below.
  KITPANEL& panel = form->toolbar->Panel();
  EXPECT_EQ(panel.PixelAt(10, 0), KITCOLOR(0x404040));
  EXPECT_EQ(panel.PixelAt(10, 1), KitRgb(255, 255, 255));
  EXPECT_EQ(panel.PixelAt(10, 2), KitRgb(192, 192, 192));
  EXPECT_NE(panel.PixelAt(14, 18), KitRgb(192, 192, 192)) << "the Message Center's picture";
  // Made once: a second view keeps it.
  TOOLBARPANE* first = form->toolbar.get();
  form->SelectView(kViewUsers);
  EXPECT_EQ(form->toolbar.get(), first);
}

// Buttons 28 pixels high, 30 apart from y = 4: a press at 33 is the first button
// (the gap belongs to the button above it), 34 the second.
TEST_F(ToolBar, APressPostsTheButtonsCommand) {
  TOOLBARPANE& bar = *form->toolbar;
  struct CASE {
    int y;
    int handled;
    uint32_t command;
  } cases[] = {{3, 0, 0}, {4, 1, 1500}, {33, 1, 1500}, {34, 1, 1501}, {124, 1, 1504},
               {153, 1, 1504}, {154, 0, 0}, {400, 0, 0}};
  for (const CASE& c : cases) {
    port.posted.clear();
    EXPECT_EQ(bar.MousePress(KITPANEL::BUTTON_LEFT, 10, c.y), c.handled) << c.y;
    EXPECT_EQ(Posted(), c.handled ? std::vector<uint32_t>{c.command} : std::vector<uint32_t>{}) << c.y;
  }
  port.posted.clear();
  EXPECT_EQ(bar.MousePress(KITPANEL::BUTTON_RIGHT, 10, 40), 1);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{1501}));
}

// Over a button its help text is asked for once; the next button asks again.
TEST_F(ToolBar, HelpTipsFollowThePointerFromButtonToButton) {
  HELPTIP& tips = form->toolbar->Tips();
  ASSERT_EQ(tips.Count(), 5);
  EXPECT_EQ(tips.Place(1), (KITRECT{1, 34, 29, 62}));  // left, top, right, bottom
  const size_t before = form->Window()->Pending();
  EXPECT_EQ(tips.Hover(5, 10), 1);
  EXPECT_EQ(form->tipId, 6345u);
  EXPECT_EQ(form->tipShown, 1);
  EXPECT_GT(form->helpRect.width, 0);
  EXPECT_EQ(tips.Hover(20, 25), 1);
  EXPECT_EQ(form->Window()->Pending(), before + 1) << "one post while on the same button";
  EXPECT_EQ(tips.Hover(5, 40), 1);
  EXPECT_EQ(form->tipId, 6343u);
  EXPECT_EQ(form->Window()->Pending(), before + 2);
  EXPECT_EQ(tips.Hover(5, 2), 0);
  // The help text reaches the status line.
  form->OnAppEvent(EVT_HELP_TEXT, LPARAM(6343));
  EXPECT_EQ(form->StatusLine()->Text(), "Display Authorized Users");
  EXPECT_EQ(form->helpShown, 1);
}

}  // namespace
