/*
 * Tests the main window's menu, its help texts and the tray icon, partly on bare KITMENU objects
 * and partly through a real frame and window. The menu tests load a menu from a configuration and
 * compare the items, check marks and line entries left in it. The help tests build an index from a
 * loaded menu and look up texts by command or by popup. The tray tests replace the icon calls with
 * counters, drive the tray with system commands and mouse messages, and read the results from
 * recorded hook calls and the messages posted to the window.
 */
#include "shell/appmenu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QMenu>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/kitframe.h"
#include "kit/kittest.h"
#include "kit/kittray.h"
#include "kit/shellfun.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "platform/trace.h"
#include "server/svrcfg.h"

namespace {

// The titles of the menu's popups, in order.
std::vector<std::string> Titles(const KITMENU& menu) {
  std::vector<std::string> titles;
  // Goes through the top level only, so nested popups such as "&Tracing" do not appear in the
  // list.
  for (int i = 0; i < menu.Count(); ++i)
    if (menu.PopupAt(i)) titles.push_back(menu.At(i).text);
  return titles;
}

// The items of a popup as "id text" lines, "-" for separators, "[title]" for popups.
std::vector<std::string> Items(const KITMENU& menu) {
  std::vector<std::string> items;
  for (int i = 0; i < menu.Count(); ++i) {
    const KITMENU::ITEM& item = menu.At(i);
    if (item.separator)
      items.push_back("-");
    else if (item.popup)
      items.push_back("[" + item.text + "]");
    else
      items.push_back(std::to_string(item.id) + " " + item.text);
  }
  return items;
}

// Searches depth first and compares a popup's own title before those inside it, so the first match
// in menu order wins. Titles are compared exactly, ampersand included. Null means that no level
// has the title.
KITMENU* PopupTitled(const KITMENU& menu, const std::string& title) {
  for (int i = 0; i < menu.Count(); ++i) {
    KITMENU* popup = menu.PopupAt(i);
    if (!popup) continue;
    if (menu.At(i).text == title) return popup;
    if (KITMENU* inner = PopupTitled(*popup, title)) return inner;
  }
  return nullptr;
}

// The support menu with every switch on and every line: all items it can hold.
void LoadFullMenu(KITMENU* menu) {
  // Debugging has an effect only together with support, and the satellite item needs both proxy
  // switches, so all four are set.
  SVRCFG config;
  config.technicalSupport = config.debuggingSupport = 1;
  config.useProxyNetworking = config.enableProxyNetworking = 1;
  LoadAppMenu(menu, config, kMenuLines);
}

struct MENUCASE {
  const char* name;
  int support, debugging, useProxy, enableProxy, lines;
  std::vector<std::string> titles;
  bool satellite;  // 1283 present (and then checked)
  int lastLine;    // the highest line item left
};
// googletest finds PrintTo by the argument's type and shows the case's name in failures instead of
// its raw bytes.
void PrintTo(const MENUCASE& c, std::ostream* os) { *os << c.name; }


class AppMenuRules : public ::testing::TestWithParam<MENUCASE> {};

// Which popups and items the configuration leaves in the menu.
TEST_P(AppMenuRules, TheMenuIsTrimmedToTheConfiguration) {
  const MENUCASE& c = GetParam();
  SVRCFG config;
  config.technicalSupport = c.support;
  config.debuggingSupport = c.debugging;
  config.useProxyNetworking = c.useProxy;
  config.enableProxyNetworking = c.enableProxy;
  KITMENU menu;
  LoadAppMenu(&menu, config, c.lines);

  EXPECT_EQ(Titles(menu), c.titles);
  EXPECT_EQ(menu.Contains(1283), c.satellite ? 1 : 0);
  EXPECT_EQ(menu.IsChecked(1283), c.satellite ? 1 : 0);
  for (int n = 1; n <= kMenuLines; ++n)
    EXPECT_EQ(menu.Contains(kCmdFirstLine + n - 1), n <= c.lastLine ? 1 : 0) << "line " << n;
  // The line items close the "&Connect" popup, in line order.
  const KITMENU* connect = PopupTitled(menu, "&Connect");
  // An assertion, because the popup is dereferenced next.
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->At(connect->Count() - 1).id, kCmdFirstLine + c.lastLine - 1);
}

const std::vector<std::string> kPlain = {"&File", "&View", "&Connect", "&Help"};
const std::vector<std::string> kSupport = {"&File", "&View", "&Connect", "&Support", "&Help"};
const std::vector<std::string> kDebugging = {"&File",    "&View",      "&Connect",
                                             "&Support", "&Debugging", "&Help"};

INSTANTIATE_TEST_SUITE_P(
    Settings, AppMenuRules,
    ::testing::Values(
        MENUCASE{"Plain", 0, 0, 0, 0, 2, kPlain, false, 2},
        MENUCASE{"DebuggingAloneChangesNothing", 0, 1, 0, 0, 4, kPlain, false, 4},
        MENUCASE{"SupportWithoutDebugging", 1, 0, 0, 0, 4, kSupport, false, 4},
        MENUCASE{"SupportWithDebugging", 1, 1, 0, 0, 8, kDebugging, false, 8},
        MENUCASE{"SatelliteNeedsBothSwitches", 0, 0, 1, 1, 3, kPlain, true, 3},
        MENUCASE{"SatelliteUsedButDisabled", 0, 0, 1, 0, 3, kPlain, false, 3},
        MENUCASE{"SatelliteEnabledButUnused", 1, 1, 0, 1, 3, kDebugging, false, 3},
        MENUCASE{"NoLinesKeepsLineOne", 0, 0, 0, 0, 0, kPlain, false, 1},
        MENUCASE{"OneLine", 1, 0, 1, 1, 1, kSupport, true, 1},
        MENUCASE{"MoreLinesThanTheMenuHas", 0, 0, 0, 0, 16, kPlain, false, 8}),
    [](const ::testing::TestParamInfo<MENUCASE>& info) { return std::string(info.param.name); });

// The support menu's own popups hold the items and texts as the program shows them.
TEST(AppMenu, SupportAndDebuggingPopupsHoldTheirItemsInOrder) {
  SVRCFG config;
  config.technicalSupport = 1;
  config.debuggingSupport = 1;
  KITMENU menu;
  LoadAppMenu(&menu, config, 8);
  EXPECT_EQ(Items(*PopupTitled(menu, "&Support")),
            (std::vector<std::string>{"1311 Submit &Request...", "1315 Capture &SpeedBar History",
                                      "[&Tracing]", "[&Cache]"}));
  EXPECT_EQ(Items(*PopupTitled(menu, "&Tracing")),
            (std::vector<std::string>{"1321 &Started", "1322 &Paused", "1323 &Output",
                                      "1324 Clea&r", "1226 &View Log", "-",
                                      "1326 &Application Requests",
                                      "1325 &Communication Activity",
                                      "1330 &System Communication Calls",
                                      "1327 &Memory Activity", "1329 &Task Activity",
                                      "1333 &Timer Activity", "1331 &Object-Cache Activity"}));
  EXPECT_EQ(Items(*PopupTitled(menu, "&Cache")),
            (std::vector<std::string>{"1232 &View Detail", "1342 &Write Detail"}));
  EXPECT_EQ(Items(*PopupTitled(menu, "&Debugging")),
            (std::vector<std::string>{"1352 Dump System &Diagnostics", "1353 &Break in Debugger",
                                      "1354 &Abnormal Program Termination",
                                      "1355 S&top Connection", "1356 Res&tart Connection",
                                      "1359 &Drop Connection", "1358 &End Connection"}));
  EXPECT_EQ(Items(*PopupTitled(menu, "&Help")),
            (std::vector<std::string>{"1482 &General Help", "-", "1481 &About Wendrake Jolter..."}));
  EXPECT_EQ(menu.ItemText(1201), "E&xit\tAlt+F4");
  EXPECT_EQ(menu.ItemText(1205), "Wendrake &Log");
  // An unknown menu number is answered with 0.
  EXPECT_EQ(KitLoadMenu(&menu, 999), 0);
}

// Every command the help table describes can be reached from one of the menus, the
// mailbox and reload commands, the users view's import and the items that only the
// views and the toolbar show aside.
TEST(AppMenu, TheHelpTablesCommandsHaveMenuItems) {
  KITMENU menu;
  LoadFullMenu(&menu);
  for (uint32_t id : {1206u, 1207u, 1211u, 1213u, 1215u, 1217u, 1229u, 1230u, 1235u, 1240u,
                      1260u, 1282u, 1283u, 1304u, 1305u, 1306u, 1307u})
    EXPECT_EQ(menu.Contains(id), 1) << id;
}

// The trace state and window flags given to CheckAppMenu, with the ids that must then carry a
// mark. Ids tested but not listed must be clear.
struct CHECKCASE {
  const char* name;
  bool ring, paused;
  uint32_t mask;
  int topmost, locked, offline;
  std::vector<uint32_t> checked;
};
void PrintTo(const CHECKCASE& c, std::ostream* os) { *os << c.name; }


class AppMenuChecks : public ::testing::TestWithParam<CHECKCASE> {};

TEST_P(AppMenuChecks, CheckMarksFollowTheTraceRingAndTheWindow) {
  const CHECKCASE& c = GetParam();
  SVRCFG config;
  config.technicalSupport = 1;
  KITMENU menu;
  LoadAppMenu(&menu, config, 1);
  // A size of 0 makes a table without a ring, which must leave 1321 unchecked.
  TRACETABLE ring(c.mask, c.ring ? 4096 : 0);
  // Puts the mask in place for a table without a ring too, so that the category marks can be
  // tested apart from the started mark.
  if (!c.ring) ring.SetMask(c.mask);
  ring.SetPaused(c.paused);
  // A second pass starts from marks set by the first: each one is set or cleared.
  CheckAppMenu(&menu, APPMENUCHECKS{&ring, 1, 1, 1});
  CheckAppMenu(&menu, APPMENUCHECKS{&ring, c.topmost, c.locked, c.offline});
  for (uint32_t id : {1321u, 1322u, 1325u, 1326u, 1327u, 1329u, 1330u, 1331u, 1333u, 1234u,
                      1235u, 1282u}) {
    // Each id is checked in both directions, so a stray mark left from the first pass fails the
    // test as well.
    const bool want = std::find(c.checked.begin(), c.checked.end(), id) != c.checked.end();
    EXPECT_EQ(menu.IsChecked(id), want ? 1 : 0) << id;
  }
}

// The started mark 1321 follows the ring, while the category marks follow the mask alone:
// MaskWithoutRing expects 1326 for TRC_APP and 1331 for TRC_CACHE although 1321 stays clear.
// Paused sets 1322, and the window flags topmost, locked and offline set 1234, 1235 and 1282.
INSTANTIATE_TEST_SUITE_P(
    States, AppMenuChecks,
    ::testing::Values(
        CHECKCASE{"Nothing", false, false, 0, 0, 0, 0, {}},
        CHECKCASE{"RingWithTwoCategories", true, false, TRC_COMM | TRC_TIMER, 0, 0, 0,
                  {1321, 1325, 1333}},
        CHECKCASE{"PausedRingAndWindow", true, true, TRC_MEMORY | TRC_TASK | TRC_FUNCTION, 1, 1, 1,
                  {1321, 1322, 1327, 1329, 1330, 1234, 1235, 1282}},
        CHECKCASE{"MaskWithoutRing", false, false, TRC_APP | TRC_CACHE, 0, 1, 0,
                  {1326, 1331, 1235}}),
    [](const ::testing::TestParamInfo<CHECKCASE>& info) { return std::string(info.param.name); });

TEST(AppMenu, LineItemsShowDialOrHangupAndWhetherTheLineCanBeUsed) {
  SVRCFG config;
  KITMENU menu;
  LoadAppMenu(&menu, config, 3);
  EXPECT_EQ(SetLineMenuItem(&menu, 2, 1, 1), 1);
  EXPECT_EQ(menu.ItemText(1301), "Hangup Line &2");
  EXPECT_EQ(menu.IsEnabled(1301), 1);
  EXPECT_EQ(SetLineMenuItem(&menu, 2, 0, 0), 1);
  EXPECT_EQ(menu.ItemText(1301), "Dial Line &2");
  EXPECT_EQ(menu.IsEnabled(1301), 0);
  EXPECT_EQ(SetLineMenuItem(&menu, 4, 1, 1), 0);  // trimmed away
  EXPECT_EQ(SetLineMenuItem(&menu, 0, 1, 1), 0);
  EXPECT_EQ(SetLineMenuItem(&menu, 9, 1, 1), 0);
  EXPECT_EQ(menu.Contains(1303), 0);
}

// --- Menu help ---------------------------------------------------------------------

TEST(MenuHelp, EveryRowHasItsHelpTextAndCodesAreUnique) {
  std::vector<int32_t> codes;
  // The table has no count: it ends at the first row whose live is 0.
  for (const KEYWORDREC* row = MenuHelpTable(); row->live; ++row) {
    // In a row, value is the command or popup code and user1 the number of the string resource
    // with the help text.
    EXPECT_NE(FindStringResource(static_cast<uint32_t>(row->user1)), nullptr) << row->value;
    // Counted before the row's own code is added, so a result of 1 means that an earlier row
    // already used it.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), row->value), 0) << row->value;
    codes.push_back(row->value);
  }
}

struct HELPCASE {
  uint32_t id;          // a command, or 0 with a popup title
  const char* popup;    // the popup's title, or null
  const char* text;     // null: no help
};

TEST(MenuHelp, CommandsAndPopupsFindTheirHelpText) {
  KITMENU menu;
  // The full menu is needed because popups such as "&Debugging" are missing from a plain one, and
  // the index is built from the popups actually present.
  LoadFullMenu(&menu);
  MENUHELPINDEX index;
  BuildMenuHelpIndex(&menu, &index);
  ASSERT_FALSE(index.empty());
  // The index ends with a row whose live is 0, like the table it is drawn from.
  EXPECT_EQ(index.back().live, 0);

  const HELPCASE cases[] = {
      {0, "&Tracing", "Trace Sub-menu"},
      {0, "&File", "File Choices"},
      {0, "&Clear", "Clear Logs or Connections"},
      {0, "&Debugging", "Debug Sub-menu"},
      {0, "&Help", "Help Choices"},
      {0, "&Import", nullptr},  // a popup the table does not name
      {1321, nullptr, "Start/Stop Tracing"},
      {1205, nullptr, "Clear System Log"},
      {1283, nullptr, "Allow this PC to be used as a Gateway Satellite"},
      {1307, nullptr, "Dial/Hangup Line 8"},
      {212, nullptr, "Display Dialing-Controller"},
      {1320, nullptr, nullptr},  // a popup's code is not a command
      {1485, nullptr, nullptr},
      {0, nullptr, nullptr},
  };
  for (const HELPCASE& c : cases) {
    const KITMENU* popup = c.popup ? PopupTitled(menu, c.popup) : nullptr;
    if (c.popup) {
      // Without this check a misspelt title would pass a null popup, and a case that expects no
      // help would succeed for the wrong reason.
      ASSERT_NE(popup, nullptr) << c.popup;
    }
    const char* text = MenuHelpText(index, c.id, popup);
    // A null expectation is compared as a pointer, since "no help" must be null and not an empty
    // text.
    if (c.text)
      EXPECT_STREQ(text, c.text) << c.id << " " << (c.popup ? c.popup : "");
    else
      EXPECT_EQ(text, nullptr) << c.id << " " << (c.popup ? c.popup : "");
  }
}

// Titles are matched exactly; an untitled popup must not take a command's row.
TEST(MenuHelp, PopupTitlesMatchExactlyAndUntitledPopupsHaveNoHelp) {
  KITMENU menu;
  KITMENU* untitled = menu.AppendPopup("");
  KITMENU* lower = menu.AppendPopup("&tracing");
  KITMENU* longTitle = menu.AppendPopup(std::string(300, 'x').c_str());
  // Placed inside the untitled popup to show that the walk goes on into a popup that has no help
  // row itself.
  KITMENU* nested = untitled->AppendPopup("&Mail");
  MENUHELPINDEX index;
  BuildMenuHelpIndex(&menu, &index);
  EXPECT_EQ(MenuHelpText(index, 0, untitled), nullptr);
  EXPECT_EQ(MenuHelpText(index, 0, lower), nullptr);
  EXPECT_EQ(MenuHelpText(index, 0, longTitle), nullptr);
  EXPECT_STREQ(MenuHelpText(index, 0, nested), "e-mail sub-menu");
  // A null menu is allowed and leaves no popup rows, so the lookup that just succeeded now finds
  // nothing.
  BuildMenuHelpIndex(nullptr, &index);  // anew, not appended
  EXPECT_EQ(MenuHelpText(index, 0, nested), nullptr);
}

// --- The frame's menu --------------------------------------------------------------

class AppMenuFrame : public KitTest {
 protected:
  void SetUp() override {
    m_window = OSWINDOW::Create([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    m_frame = std::make_unique<KITFRAME>(m_window, "Wendrake Jolter");
  }
  void TearDown() override {
    // The order matters: the frame shows a menu that m_menu owns, so it goes first, then the menu,
    // and last the window the frame was built on.
    m_frame.reset();
    m_menu.reset();
    OSWINDOW::Destroy(m_window);
  }
  // Finds the first action in the frame with exactly this text, ampersand included, or null. The
  // tests use null to prove that an item is absent.
  QAction* Action(const QString& text) const {
    for (QAction* a : static_cast<QMainWindow*>(m_frame->Widget())->findChildren<QAction*>())
      if (a->text() == text) return a;
    return nullptr;
  }
  void Build(int support) {
    SVRCFG config;
    config.technicalSupport = support;
    // Two lines, no trace table, and topmost set, which the test below sees as the mark on 1234.
    m_menu->Build(m_frame.get(), config, 2, APPMENUCHECKS{nullptr, 1, 0, 0});
  }

  HWND m_window = nullptr;
  std::vector<std::string> m_shown;
  // The answer of the callback below: 1 as if a status line took the text, 0 as if there were
  // none.
  int m_statusLine = 1;
  // Declared after the frame so that the frame goes first.
  std::unique_ptr<KITFRAME> m_frame;
  // APPMENU passes each help text to this callback and takes the answer as whether it was shown.
  // That answer decides HelpShown.
  std::unique_ptr<APPMENU> m_menu = std::make_unique<APPMENU>([this](const char* text) {
    if (m_statusLine) m_shown.push_back(text);
    return m_statusLine;
  });
};

// Highlighting in the frame's menu bar shows the help text; closing clears the flag.
TEST_F(AppMenuFrame, HighlightsShowHelpAndTheCloseEndsTheOpenMenu) {
  Build(1);
  EXPECT_EQ(m_frame->Menu(), m_menu->Menu());
  EXPECT_EQ(m_menu->Menu()->IsChecked(1234), 1);
  QAction* tracing = Action("&Tracing");
  ASSERT_NE(tracing, nullptr);
  // hover() emits the action's hovered signal, which takes the same path as a user's highlight
  // without opening a menu on the screen.
  tracing->hover();
  EXPECT_EQ(m_shown, std::vector<std::string>{"Trace Sub-menu"});
  EXPECT_EQ(m_menu->MenuOpen(), 1);
  EXPECT_EQ(m_menu->HelpShown(), 1);
  Action("&Paused")->hover();
  EXPECT_EQ(m_shown.back(), "Pause/Resume Tracing");

  // Cleared so that the 0 expected further down proves that a text nobody could show does not set
  // the flag again.
  m_menu->ClearHelpShown();
  m_frame->onMenuSelect(kMenuClosed, nullptr);
  EXPECT_EQ(m_menu->MenuOpen(), 0);
  // Closing shows no text of its own, so the two texts from the highlights are still the only
  // ones.
  EXPECT_EQ(m_shown.size(), 2u);

  // Without a status line the text is not marked shown; the menu is still open.
  m_statusLine = 0;
  Action("Submit &Request...")->hover();
  EXPECT_EQ(m_menu->MenuOpen(), 1);
  EXPECT_EQ(m_menu->HelpShown(), 0);
  EXPECT_EQ(m_shown.size(), 2u);
}

// Switching support mode on builds the support menu in place of the plain one; the
// old menu and its index are gone and the frame shows the new one.
TEST_F(AppMenuFrame, RebuildingReplacesTheMenuAndItsHelpIndex) {
  Build(0);
  EXPECT_EQ(Action("&Tracing"), nullptr);
  Build(1);
  EXPECT_EQ(m_frame->Menu(), m_menu->Menu());
  ASSERT_NE(Action("&Tracing"), nullptr);
  // This popup was made by the second build, so finding its text shows that the index was rebuilt
  // along with the menu.
  Action("&Tracing")->hover();
  EXPECT_EQ(m_shown, std::vector<std::string>{"Trace Sub-menu"});
  // The answer tells whether the menu holds the item: 1 for 1322, and 0 for 4242 below. The mark
  // has to reach the frame's action as well as the menu.
  EXPECT_EQ(m_menu->CheckMenuItem(1322, 1), 1);
  EXPECT_TRUE(Action("&Paused")->isChecked());
  EXPECT_EQ(m_menu->CheckMenuItem(4242, 1), 0);
  int popups = 0;
  // live is 1 for a row in use and 0 for the closing row, so the sum is the number of popups with
  // help. Commands add nothing to it.
  for (const KEYWORDREC& record : m_menu->HelpIndex()) popups += record.live;
  EXPECT_EQ(m_menu->HelpIndex().back().live, 0);
  // "&File", "&Clear", "&View", "&Connect", "&Support", "&Tracing", "&Cache", "&Help".
  EXPECT_EQ(popups, 8);
}

// --- Tray ----------------------------------------------------------------------------

TEST(TrayMenu, HoldsItsItemsInOrder) {
  // The list is the same with the flag off and on, so the item's text does not depend on it.
  for (int speedBar : {0, 1}) {
    KITMENU menu;
    LoadTrayMenu(&menu, speedBar);
    EXPECT_EQ(Items(menu), (std::vector<std::string>{"214 Show Main Window", "210 Show SpeedBar",
                                                     "1485 What's This?...", "-",
                                                     "212 Dialing Control...", "-",
                                                     "1201 Exit Wendrake"}));
  }
}

// A tray on a desktop that has one, standing in for the kit's.
class TESTTRAY : public APPTRAY {
 public:
  using APPTRAY::APPTRAY;
  // Remove() has to run here, while the object is still a TESTTRAY. In the base destructor a
  // virtual call would no longer reach the DeleteTrayIcon below.
  ~TESTTRAY() override { Remove(); }
  // Counts instead of showing, since a real menu would wait for a user.
  void ShowTrayMenu() override { ++menus; }
  int trayAvailable = 1;
  int added = 0, modified = 0, deleted = 0, menus = 0;
  const KITICON* shownIcon = nullptr;

 protected:
  int AddTrayIcon(const KITICON* icon) override {
    // A non-zero answer means that the icon was not added, so it is neither counted nor
    // remembered.
    if (!trayAvailable) return 6;
    ++added;
    shownIcon = icon;
    return 0;
  }
  void ModifyTrayIcon(const KITICON* icon) override {
    ++modified;
    shownIcon = icon;
  }
  void DeleteTrayIcon() override { ++deleted; }
};

class AppTray : public KitTest {
 protected:
  void SetUp() override {
    // The message number lives in a control block shared beyond this fixture, so it is saved here
    // and put back in TearDown.
    m_savedMessage = SpBlock.control->privateMessage;
    SpBlock.control->privateMessage = WM_USER + 100;
    // Records what reaches the window. The window handle is left null because the tests compare
    // only the message and its parameters.
    m_window = OSWINDOW::Create([this](HWND, uint32_t message, WPARAM w, LPARAM l) -> LRESULT {
      m_messages.push_back({nullptr, message, w, l});
      return 0;
    });
    APPTRAY::HOOKS hooks;
    hooks.gate = [this](uint32_t command, int fromTray) {
      m_gated.push_back({command, fromTray});
      return m_gateAnswer;
    };
    hooks.applyShowState = [this](int state) { m_states.push_back(state); };
    hooks.hiddenOrMinimised = [this] { return m_hidden; };
    hooks.closeDialingControl = [this] { ++m_dialingClosed; };
    m_tray = std::make_unique<TESTTRAY>(m_window, hooks);
  }
  void TearDown() override {
    // The tray goes before the window it was given, and while the fixture's members that its hooks
    // write to still exist.
    m_tray.reset();
    OSWINDOW::Destroy(m_window);
    SpBlock.control->privateMessage = m_savedMessage;
  }
  // The messages posted so far, taken out of the queue.
  std::vector<OSMSG> Posted() {
    // Posted messages reach m_messages only when the window dispatches them. The swap then empties
    // the list, so each call reports just what came since the last one.
    m_window->DispatchPending();
    std::vector<OSMSG> posted;
    posted.swap(m_messages);
    return posted;
  }
  // Drops lParam, for the tests where only the message and its command matter.
  static std::vector<std::pair<uint32_t, WPARAM>> Kinds(const std::vector<OSMSG>& messages) {
    std::vector<std::pair<uint32_t, WPARAM>> kinds;
    for (const OSMSG& m : messages) kinds.push_back({m.message, m.wParam});
    return kinds;
  }

  uint32_t m_savedMessage = 0;
  HWND m_window = nullptr;
  std::vector<OSMSG> m_messages;
  std::vector<std::pair<uint32_t, int>> m_gated;
  std::vector<int> m_states;
  int m_gateAnswer = 1;
  int m_hidden = 0;
  int m_dialingClosed = 0;
  std::unique_ptr<TESTTRAY> m_tray;
};

// Offscreen there is no tray: minimising leaves the window minimised in the taskbar.
TEST_F(AppTray, WithoutATrayTheWindowStaysMinimised) {
  // This test uses the real APPTRAY and not the counting one, so the shell functions are loaded
  // first and freed at the end.
  LoadShellFunctions();
  APPTRAY real(m_window, APPTRAY::HOOKS{nullptr, [this](int s) { m_states.push_back(s); },
                                        nullptr, nullptr, nullptr});
  KITICON icon(1102, 16);
  real.SetIcon(&icon);
  EXPECT_EQ(real.OnSysCommand(SC_MINIMIZE), 1);
  // State 6 is SW_MINIMIZE. With a tray the same command applies 0, SW_HIDE, as the next test
  // shows.
  EXPECT_EQ(m_states, std::vector<int>{6});
  EXPECT_EQ(real.InTray(), 0);
  EXPECT_EQ(TrayIconTip(), "");
  EXPECT_EQ(Kinds(Posted()), (std::vector<std::pair<uint32_t, WPARAM>>{{WM_USER, 0}}));
  // Coming back removes nothing and restores.
  real.Restore(1);
  // State 1, SW_SHOWNORMAL, is applied although the window never was in the tray.
  EXPECT_EQ(m_states, (std::vector<int>{6, 1}));
  // The real tray menu cannot show unattended: WM_USER tells that nothing was chosen.
  real.ShowTrayMenu();
  EXPECT_EQ(Kinds(Posted()), (std::vector<std::pair<uint32_t, WPARAM>>{{WM_USER, 0}}));
  FreeShellFunctions();
}

TEST_F(AppTray, MinimisingHidesInTheTrayAndTheIconFollowsTheAnimation) {
  KITICON idle(1102, 16), busy(1111, 16);
  m_tray->SetIcon(&idle);
  EXPECT_EQ(m_tray->modified, 0);  // not in the tray yet
  EXPECT_EQ(m_tray->OnSysCommand(SC_MINIMIZE), 1);
  EXPECT_EQ(m_states, std::vector<int>{0});
  EXPECT_EQ(m_tray->InTray(), 1);
  EXPECT_EQ(m_tray->shownIcon, &idle);
  // Minimising does not ask the gate, so a locked window can still be hidden.
  EXPECT_TRUE(m_gated.empty());
  m_tray->SetIcon(&busy);
  // Once in the tray, a new icon goes straight to the shown one by way of ModifyTrayIcon.
  EXPECT_EQ(m_tray->shownIcon, &busy);
  // Command 3204: the icon goes, the window comes back.
  m_tray->Restore(1);
  EXPECT_EQ(m_tray->deleted, 1);
  EXPECT_EQ(m_tray->InTray(), 0);
  EXPECT_EQ(m_states, (std::vector<int>{0, 1}));
  // A second removal must do nothing, which the unchanged count of 1 confirms.
  m_tray->Remove();
  EXPECT_EQ(m_tray->deleted, 1);
}

struct SYSCASE {
  const char* name;
  WPARAM command;
  int gate;       // the gate's answer
  int hidden;     // the window is hidden or minimised
  int answer;     // OnSysCommand's answer
  int gates;      // gate calls
  int state;      // show state applied, -1 none
  int stillInTray;
};
void PrintTo(const SYSCASE& c, std::ostream* os) { *os << c.name; }


// AppTray already is a fixture, so the parameter comes in through WithParamInterface instead of
// TestWithParam.
class AppTraySys : public AppTray, public ::testing::WithParamInterface<SYSCASE> {};

// From the tray: which system commands the gate stops, and what comes back how.
TEST_P(AppTraySys, SystemCommandsPassTheGate) {
  const SYSCASE& c = GetParam();
  // Each case starts from the tray. The state and messages this leaves behind are thrown away, so
  // the checks see only the command under test.
  ASSERT_EQ(m_tray->OnSysCommand(SC_MINIMIZE), 1);
  m_states.clear();
  Posted();
  m_gateAnswer = c.gate;
  m_hidden = c.hidden;
  EXPECT_EQ(m_tray->OnSysCommand(c.command), c.answer);
  EXPECT_EQ(static_cast<int>(m_gated.size()), c.gates);
  // The second value is 0 for system commands, where clicks on the icon pass 1.
  for (const auto& g : m_gated) EXPECT_EQ(g, (std::pair<uint32_t, int>{uint32_t(c.command), 0}));
  EXPECT_EQ(m_states, c.state < 0 ? std::vector<int>{} : std::vector<int>{c.state});
  EXPECT_EQ(m_tray->InTray(), c.stillInTray);
  EXPECT_TRUE(Posted().empty());
}

// An answer of 1 means the command was dealt with, 0 that the default handling should follow.
// Maximising a hidden window asks the gate twice, a shown one once, so a refusal at the first
// question leaves one call and no new state. Restoring asks only when the window is hidden. State
// 3 is SW_SHOWMAXIMIZED. Commands that neither restore nor maximise leave the icon in the tray.
INSTANTIATE_TEST_SUITE_P(
    Commands, AppTraySys,
    ::testing::Values(SYSCASE{"RestoreFromTray", SC_RESTORE, 1, 1, 1, 1, 1, 0},
                      SYSCASE{"RestoreRefused", SC_RESTORE, 0, 1, 1, 1, -1, 1},
                      SYSCASE{"RestoreShownNeedsNoGate", SC_RESTORE, 0, 0, 1, 0, 1, 0},
                      SYSCASE{"MaximiseFromTray", SC_MAXIMIZE, 1, 1, 1, 2, 3, 0},
                      SYSCASE{"MaximiseRefused", SC_MAXIMIZE, 0, 1, 1, 1, -1, 1},
                      SYSCASE{"MaximiseShown", SC_MAXIMIZE, 1, 0, 1, 1, 3, 0},
                      SYSCASE{"CloseRefusedIsSwallowed", SC_CLOSE, 0, 0, 1, 1, -1, 1},
                      SYSCASE{"ClosePassedTakesTheDefault", SC_CLOSE, 1, 0, 0, 1, -1, 1},
                      SYSCASE{"MoveRefused", SC_MOVE, 0, 0, 1, 1, -1, 1},
                      SYSCASE{"SizePassed", SC_SIZE, 1, 0, 0, 1, -1, 1},
                      SYSCASE{"OtherCommandsTakeTheDefault", 0xF100, 0, 0, 0, 0, -1, 1}),
    [](const ::testing::TestParamInfo<SYSCASE>& info) { return std::string(info.param.name); });

// One click opens the tray menu once the double-click time has passed.
TEST_F(AppTray, ASingleClickOpensTheMenuAfterTheDoubleClickTime) {
  // A first click cannot yet be told from the start of a double click, so it only starts the
  // timer. The gate is asked and the dialing control closed at once.
  m_tray->OnTrayIcon(WM_LBUTTONDOWN);
  EXPECT_EQ(m_tray->ClickTimerActive(), 1);
  EXPECT_EQ(m_tray->menus, 0);
  EXPECT_EQ(m_dialingClosed, 1);
  EXPECT_EQ(m_gated, (std::vector<std::pair<uint32_t, int>>{{kCmdTrayLeftClick, 1}}));
  // The timer needs a running event loop, so the test runs it until the menu call arrives.
  ASSERT_TRUE(RunUntil([&] { return m_tray->menus > 0; }));
  EXPECT_EQ(m_tray->menus, 1);
  EXPECT_EQ(m_tray->ClickTimerFired(), 1);
  EXPECT_EQ(m_tray->ClickTimerActive(), 0);
  // The menu is opened by a direct call, so nothing is posted to the window.
  EXPECT_TRUE(Posted().empty());
}

struct CLICKCASE {
  const char* name;
  std::vector<LPARAM> mice;
};
void PrintTo(const CLICKCASE& c, std::ostream* os) { *os << c.name; }


class AppTrayClicks : public AppTray, public ::testing::WithParamInterface<CLICKCASE> {};

// Two clicks, or a double click, show the main window and never the menu.
TEST_P(AppTrayClicks, ASecondClickShowsTheWindowAndNoMenu) {
  for (LPARAM mouse : GetParam().mice) m_tray->OnTrayIcon(mouse);
  // The second click has stopped the timer the first one started. A lone double click never leaves
  // one running.
  EXPECT_EQ(m_tray->ClickTimerActive(), 0);
  EXPECT_EQ(Kinds(Posted()),
            (std::vector<std::pair<uint32_t, WPARAM>>{{WM_COMMAND, kCmdShowMainWindow}}));
  // Past the double-click time the stopped timer has not fired.
  bool past = false;
  KITTIMER probe([&] { past = true; });
  // The probe runs 100 longer than the double-click time, so a click timer left running would have
  // fired before it.
  probe.Start(static_cast<uint32_t>(App()->DoubleClickTime()) + 100, 1);
  ASSERT_TRUE(RunUntil([&] { return past; }));
  EXPECT_EQ(m_tray->menus, 0);
  EXPECT_EQ(m_tray->ClickTimerFired(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AppTrayClicks,
    ::testing::Values(CLICKCASE{"TwoClicks", {WM_LBUTTONDOWN, WM_LBUTTONDOWN}},
                      CLICKCASE{"ClickThenDoubleClick", {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK}},
                      CLICKCASE{"DoubleClickAlone", {WM_LBUTTONDBLCLK}}),
    [](const ::testing::TestParamInfo<CLICKCASE>& info) { return std::string(info.param.name); });

TEST_F(AppTray, TheRightButtonOpensTheDialingControlAtTheCursor) {
  m_tray->OnTrayIcon(WM_RBUTTONDOWN);
  EXPECT_EQ(m_gated, (std::vector<std::pair<uint32_t, int>>{{kCmdTrayRightClick, 1}}));
  const std::vector<OSMSG> posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  // The private message number that SetUp put into the control block.
  EXPECT_EQ(posted[0].message, WM_USER + 100);
  EXPECT_EQ(posted[0].wParam, kEventDialingControl);
  // Each coordinate is cut to 16 bits before packing, y in the upper half and x in the lower: x
  // 200 and y 300 give 300 * 65536 + 200 = 19661000. Without the cut a negative x, on a screen
  // left of the main one, would overwrite y.
  const uint32_t x = static_cast<uint32_t>(m_tray->CursorX()) & 0xFFFFu;
  const uint32_t y = static_cast<uint32_t>(m_tray->CursorY()) & 0xFFFFu;
  EXPECT_EQ(posted[0].lParam, static_cast<LPARAM>(y << 16 | x));
  EXPECT_EQ(m_tray->ClickTimerActive(), 0);
}

// A refused gate (the interface is locked) stops every click; other mouse messages
// are not clicks at all.
TEST_F(AppTray, ARefusedGateStopsEveryClick) {
  m_gateAnswer = 0;
  for (LPARAM mouse : {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN})
    m_tray->OnTrayIcon(mouse);
  EXPECT_EQ(m_gated.size(), 3u);
  // The dialing control is closed on each click even when the gate refuses it.
  EXPECT_EQ(m_dialingClosed, 3);
  EXPECT_EQ(m_tray->ClickTimerActive(), 0);
  EXPECT_TRUE(Posted().empty());
  m_gated.clear();
  m_tray->OnTrayIcon(0x0200);  // a mouse move over the icon
  m_tray->OnTrayIcon(0x0202);  // the left button released
  // Neither message reaches the gate, and the count of closed dialing controls stays at 3.
  EXPECT_TRUE(m_gated.empty());
  EXPECT_EQ(m_dialingClosed, 3);
}

}  // namespace
