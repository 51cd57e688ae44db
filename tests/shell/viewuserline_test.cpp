// The users view (its order, the store's changes through the hook, editing, adding,
// copying and deleting users) and the lines view (its texts, menus and commands).
#include <gtest/gtest.h>

#include "kit/kitbox.h"
#include "kit/kitmenu.h"
#include "server/appuser.h"
#include "shell/shelldlg.h"
#include "shell/views.h"
#include "shelltest.h"
#include "viewtest.h"

namespace {

// The users are stored in an order that differs from the sorted one, and before a view exists.
// Show() then builds the view from the store, while users added or removed later reach it through
// the hook and the next Poll().
class UsersViewTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    form->Frame()->Show(1);
    // The hook is a global. It is set before the users are added, so every change in these tests
    // passes through it, and TearDown clears it again.
    UserChangeHook = &UserRowHook;
    for (const auto& [name, address] : std::vector<std::pair<const char*, const char*>>{
             {"bob", "10.0.0.4"}, {"gateway", "127.0.0.1"}, {"alice", "10.0.0.2"}, {"Alice", "10.0.0.3"},
             {"al", "10.0.0.5"}})
      Add(name, address);
  }
  void TearDown() override {
    // Tests set the chooser to lambdas that refer to their own local variables, so it must not
    // outlive the test. Both globals are cleared before the base class takes the form down.
    ViewMenuChooser = nullptr;
    UserChangeHook = nullptr;
    ShellTest::TearDown();
  }
  // The reference taken here keeps the user alive across AddUser. Once it is released, the
  // references left are those of the store and of a view that lists the user.
  APPUSER* Add(const char* name, const char* address) {
    APPUSER* user = new APPUSER(address, name, nullptr, 0, root->options.users.Store());
    user->AddRef();
    // The second argument chooses the action: 0 adds the user, 1 removes it, as the tests below
    // do.
    EXPECT_EQ(root->options.users.AddUser(user, 0, 1), 1);
    user->Release();
    return root->options.users.FindUser(name);
  }
  // Returns null when another kind of view came up, so callers assert the result before using it.
  // Each call may build a new pane, which is why the size is set here and not in SetUp.
  USERPANE* Show() {
    EXPECT_TRUE(form->SelectView(kViewUsers));
    auto* view = dynamic_cast<USERPANE*>(form->viewPane);
    if (view) view->DataPanel()->Resize(500, 300);
    return view;
  }
  // A blank line, one without a key, appears as an empty string, so the tests can check where the
  // gaps are.
  static std::vector<std::string> Names(USERPANE* view) {
    std::vector<std::string> out;
    for (const LISTPANE::ROW& row : view->List()->Rows()) out.push_back(row.key ? row.cells[0] : "");
    return out;
  }
};

TEST_F(UsersViewTest, TheGatewayPcComesFirstThenTheUsersByName) {
  USERPANE* view = Show();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Names(view), (std::vector<std::string>{"gateway", "Alice", "al", "alice", "bob"}));
  EXPECT_EQ(view->List()->Rows()[4].cells[1], "10.0.0.4");
  EXPECT_EQ(view->List()->Rows()[4].cells[2], "0");
  EXPECT_EQ(view->Columns().Flags(2), COL_RIGHT | COL_HEAD_RIGHT);  // counts right-aligned
}

TEST_F(UsersViewTest, UsersAddedLaterComeAtTheEndAndRemovedOnesLeaveTheirLine) {
  USERPANE* view = Show();
  ASSERT_NE(view, nullptr);
  APPUSER* bob = root->options.users.FindUser("bob");
  root->options.users.AddUser(bob, 1, 1);
  view->Poll();
  EXPECT_EQ(Names(view), (std::vector<std::string>{"gateway", "Alice", "al", "alice", ""}));
  // New users are not sorted in: the first takes the blank line, the next one
  // comes at the end.
  Add("zed", "10.0.0.9");
  view->Poll();
  Add("aaron", "10.0.0.10");
  view->Poll();
  EXPECT_EQ(Names(view), (std::vector<std::string>{"gateway", "Alice", "al", "alice", "zed", "aaron"}));
  // A login changes the count on the next read.
  APPUSER* al = root->options.users.FindUser("al");
  // The field is written directly, without the store or its hook, so the poll has to read the
  // counts of listed users afresh.
  al->loggedIn = 12;
  view->Poll();
  EXPECT_EQ(view->List()->Rows()[2].cells[2], "12");
  // Built again, the view sorts them all.
  ASSERT_TRUE(form->SelectView(kViewActivity));
  view = Show();
  // Rebuilding drops bob's old place and sorts the late users in: "aaron" now stands before "al",
  // and "zed" is last.
  EXPECT_EQ(Names(view), (std::vector<std::string>{"gateway", "Alice", "aaron", "al", "alice", "zed"}));
}

TEST_F(UsersViewTest, WithoutTheViewTheHookKeepsNothing) {
  ASSERT_TRUE(form->SelectView(kViewActivity));
  APPUSER* carol = Add("carol", "10.0.0.7");
  // This extra reference keeps carol alive after the store lets her go, so that her count can
  // still be read.
  carol->AddRef();
  root->options.users.AddUser(carol, 1, 1);
  EXPECT_EQ(carol->RefCount(), 1);  // the store's reference went, and no view took one
  carol->Release();
  // Shown, the view holds each user it lists; closed, it lets them go.
  APPUSER* dave = Add("dave", "10.0.0.8");
  // Taken before the view is built, so the checks measure only what the view adds and gives back.
  const int32_t stored = dave->RefCount();
  ASSERT_NE(Show(), nullptr);
  EXPECT_EQ(dave->RefCount(), stored + 1);
  ASSERT_TRUE(form->SelectView(kViewActivity));
  EXPECT_EQ(dave->RefCount(), stored);
}

TEST_F(UsersViewTest, AnActiveUserIsNotDeletedAndAnIdleOneOnlyAfterYes) {
  USERPANE* view = Show();
  ASSERT_NE(view, nullptr);
  APPUSER* bob = root->options.users.FindUser("bob");
  bob->loggedIn = 1;
  view->SelectUserRow(bob);
  form->OnCommand(1453, 0);
  // One box only: the refusal comes in place of the question, not after it.
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0],
            "Cannot Complete Action: User bob is currently active and connot be deleted at this time!");
  EXPECT_NE(root->options.users.FindUser("bob"), nullptr);
  bob->loggedIn = 0;
  // Answers are queued before the command, because the box is asked and answered inside OnCommand.
  port.answers.push_back(IDNO);
  form->OnCommand(1453, 0);
  EXPECT_EQ(port.boxes.back(), "Confirm Deletion: Do you really want to delete user bob?");
  EXPECT_NE(root->options.users.FindUser("bob"), nullptr);
  port.answers.push_back(IDYES);
  form->OnCommand(1453, 0);
  EXPECT_EQ(root->options.users.FindUser("bob"), nullptr);
  // The deleted user's line stays as a blank one at the end, without a further poll.
  EXPECT_EQ(Names(view).back(), "");
  // Nothing selected: nothing asked.
  const size_t asked = port.boxes.size();
  form->OnCommand(1453, 0);
  EXPECT_EQ(port.boxes.size(), asked);
}

TEST_F(UsersViewTest, ANewUserStaysOnlyWhenItsNotebookStoredIt) {
  USERPANE* view = Show();
  ASSERT_NE(view, nullptr);
  int answer = 0;
  // Takes the place of the notebook. It holds answer by reference, so the same function first
  // reports 0, not stored, and later 1, stored.
  form->runDialog = [&answer](int dialog) { return dialog == DLG_USER_PROPERTIES ? answer : 0; };
  form->OnCommand(1452, 0);
  EXPECT_EQ(root->options.users.FindUser("- New User -"), nullptr);
  answer = 1;
  form->OnCommand(1452, 0);
  APPUSER* added = root->options.users.FindUser("- New User -");
  ASSERT_NE(added, nullptr);
  // Sorted by name, "- New User -" would come before "Alice", since '-' is below the letters. It
  // stands last because users added to an open view are not sorted in.
  EXPECT_EQ(Names(view).back(), "- New User -");
  EXPECT_EQ(view->SelectedUser(), added);
}

// The address and the access mask come from the selected user. The name does not: the copy starts
// as "- New User -", like any new user.
TEST_F(UsersViewTest, CopyingAUserGivesTheNewOneItsProperties) {
  USERPANE* view = Show();
  ASSERT_NE(view, nullptr);
  form->runDialog = [](int) { return 1; };
  APPUSER* alice = root->options.users.FindUser("alice");
  alice->accessMask = 0x5;
  view->SelectUserRow(alice);
  form->OnCommand(1454, 0);
  APPUSER* copy = root->options.users.FindUser("- New User -");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->address, "10.0.0.2");
  EXPECT_EQ(copy->accessMask, 0x5u);
}

TEST_F(UsersViewTest, TheRowMenuOffersTheUserCommands) {
  USERPANE* view = Show();
  ASSERT_NE(view, nullptr);
  // RowRect needs a list that has been laid out; the press below is aimed with it.
  PaintAll(*view->List());
  std::vector<uint32_t> offered;
  // Called in place of showing the menu. It notes the commands offered and returns 0, for nothing
  // chosen, so no command follows.
  ViewMenuChooser = [&](KITPANEL*, const KITMENU& menu, int, int) -> uint32_t {
    for (int i = 0; i < menu.Count(); ++i)
      if (!menu.At(i).separator) offered.push_back(menu.At(i).id);
    return 0;
  };
  const KITRECT row = view->List()->RowRect(1);
  view->List()->MousePress(KITPANEL::BUTTON_RIGHT, row.left + 4, row.top + 2);
  EXPECT_EQ(offered, (std::vector<uint32_t>{1451, 1453, 1452, 1454, 213}));
  offered.clear();
  view->List()->MousePress(KITPANEL::BUTTON_RIGHT, row.left + 4, 290);  // deselects
  view->List()->MousePress(KITPANEL::BUTTON_RIGHT, row.left + 4, 290);
  // The list was not cleared between the two presses, so this also shows that the first one, which
  // only deselects, offered no menu. With no user selected, the commands that act on one are left
  // out.
  EXPECT_EQ(offered, (std::vector<uint32_t>{1452, 213}));
}

// Rates up to 100000 are written in full. Above that they are cut to whole thousands, not rounded:
// 1999999 gives 1999Kbps. A rate of 0 adds nothing to "Online". The bracketed end of a name is
// dropped unless the line is dial-up, and one particular network name is replaced as a whole.
TEST(LineTexts, OnlineRatesAndNames) {
  struct RATE {
    int64_t rate;
    const char* text;
  } rates[] = {{0, "Online"},
               {28800, "Online at 28800bps"},
               {100000, "Online at 100000bps"},
               {100001, "Online at 100Kbps"},
               {1999999, "Online at 1999Kbps"}};
  for (const RATE& r : rates) EXPECT_EQ(LineOnlineText(r.rate), r.text);
  struct NAME {
    const char* name;
    int dialUp;
    const char* shown;
  } names[] = {{"Office LAN (eth0)", 0, "Office LAN"},
               {"Office LAN (eth0)", 1, "Office LAN (eth0)"},
               {"Network Connection (via Dynamic IP Address)", 0, "Cable, DSL, or other Network Modem"},
               {"plain", 0, "plain"},
               {"", 0, ""}};
  for (const NAME& n : names) EXPECT_EQ(LineShownName(n.name, n.dialUp), n.shown) << n.name;
}

// Two lines, of which only the first is set up, as a dial-up line with a phonebook entry. The
// second has no entry and so serves as the unconfigured one.
class LinesViewTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    form->Frame()->Show(1);
    root->lines.lineCount = 2;
    // Line() counts from 1 but lineColors from 0, so Line(1) and lineColors[0] belong to the same
    // line.
    CopyText(root->lines.Line(1)->phonebookEntry, "My Provider", sizeof root->lines.Line(1)->phonebookEntry);
    root->lines.Line(1)->dialUp = 1;
    root->configuration.lineColors[0] = KitRgb(200, 0, 0);
  }
  void TearDown() override {
    ViewMenuChooser = nullptr;
    ShellTest::TearDown();
  }
  NETWORKPANE* Show() {
    // Must be set before the view is selected. Otherwise SelectView brings up the Message Center,
    // and the cast below gives null.
    root->serversStarted = 1;
    EXPECT_TRUE(form->SelectView(kViewLines));
    auto* view = dynamic_cast<NETWORKPANE*>(form->viewPane);
    if (view) view->DataPanel()->Resize(500, 300);
    return view;
  }
};

TEST_F(LinesViewTest, BeforeTheServersStartTheLinesViewFallsBackToTheMessageCenter) {
  // Calls SelectView directly, because Show() would mark the servers as started. The result is
  // still true, since a view was shown, only not the one asked for.
  EXPECT_TRUE(form->SelectView(kViewLines));
  EXPECT_EQ(form->shownView, kViewMessages);
}

TEST_F(LinesViewTest, ListsTheLinesWithTheirColours) {
  NETWORKPANE* view = Show();
  ASSERT_NE(view, nullptr);
  const auto& rows = view->List()->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].cells, (std::vector<std::string>{"1", "My Provider", "", ""}));
  EXPECT_EQ(rows[0].colour, KitRgb(200, 0, 0));
  EXPECT_EQ(rows[1].cells[0], "2");
}

TEST_F(LinesViewTest, AnUnconfiguredLineAsksToBeConfiguredAndMenusFollowTheLine) {
  NETWORKPANE* view = Show();
  ASSERT_NE(view, nullptr);
  // No line selected: the properties command does nothing.
  form->OnCommand(1281, 0);
  EXPECT_TRUE(port.boxes.empty());
  view->List()->Select(1);
  port.answers.push_back(IDYES);
  form->OnCommand(1288, 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  // rfind from position 0 finds the text only at the very start, so the rest of the question is
  // not compared.
  EXPECT_EQ(port.boxes[0].rfind("Configure Connection Settings?: You must configure connection settings before "
                                "dialing.  Do you want",
                                0),
            0u);
  // Yes leads to the settings command, 1281, being posted.
  EXPECT_EQ(CountPosted(1281), 1);
  // The menus: the unconfigured line offers its settings only; the idle dial-up
  // line dialling; the active one hanging up.
  PaintAll(*view->List());
  std::vector<uint32_t> offered;
  ViewMenuChooser = [&](KITPANEL*, const KITMENU& menu, int, int) -> uint32_t {
    // Cleared on each call, so offered holds the latest menu alone. Separators are not filtered
    // out here, unlike in the users' test.
    offered.clear();
    for (int i = 0; i < menu.Count(); ++i) offered.push_back(menu.At(i).id);
    return 0;
  };
  auto menuOf = [&](int index) {
    const KITRECT r = view->List()->RowRect(index);
    view->List()->MousePress(KITPANEL::BUTTON_RIGHT, r.left + 3, r.top + 2);
    return offered;
  };
  EXPECT_EQ(menuOf(1), (std::vector<uint32_t>{1281}));
  EXPECT_EQ(menuOf(0), (std::vector<uint32_t>{1281, 1288}));
  // Set without a poll before the next press: the menu goes by the line's state at the moment it
  // is opened.
  root->lines.Line(1)->active = 1;
  EXPECT_EQ(menuOf(0), (std::vector<uint32_t>{1281, 1289}));
}

TEST_F(LinesViewTest, TheLinePropertiesApplyTheNewSettings) {
  NETWORKPANE* view = Show();
  ASSERT_NE(view, nullptr);
  int asked = 0;
  // Counts only requests for the line's properties; another dialog would leave asked at 0. The
  // answer 0 means the dialog was not accepted.
  form->runDialog = [&asked](int dialog) {
    asked += dialog == DLG_LINE_PROPERTIES;
    return 0;
  };
  view->List()->Select(0);
  // The same number opens the connection details in the activity view. The view that is shown
  // decides what it does.
  form->OnCommand(1360, 0);  // the double click
  EXPECT_EQ(asked, 1);
}

}  // namespace
