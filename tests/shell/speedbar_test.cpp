// The status line and the SpeedBar: rate figures and bars, timed and pinned texts,
// the menu, the commands, dragging and the SpeedBar window.
#include "shell/speedbar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/netiface.h"
#include "tests/shell/shelltest.h"

namespace {

// The rate is shown in thousands and rounded up to the next tenth, so 101 gives 0.2 and 1234 gives
// 1.3, and a line that moves even one unit never reads 0.0. Zero and negative rates give an empty
// text. The last row is the largest int32_t: rounding up by adding 99 in 32 bits would overflow
// there.
TEST(StatusLineRules, RateFigures) {
  const struct {
    int32_t rate;
    const char* text;
  } cases[] = {{0, ""}, {-5, ""}, {1, "0.1k/sec."}, {50, "0.1k/sec."}, {100, "0.1k/sec."},
               {101, "0.2k/sec."}, {999, "1.0k/sec."}, {1234, "1.3k/sec."}, {28800, "28.8k/sec."},
               {2147483647, "2147483.7k/sec."}};
  for (const auto& c : cases) EXPECT_EQ(RateText(c.rate), c.text) << c.rate;
}

TEST(StatusLineRules, TheBarIsSharedOutByTheLinesRates) {
  // Two lines at 3000 and 1000 of a maximum of 8000: half the space, three quarters
  // of it in line 1's colour.
  const int32_t rates[8] = {3000, 1000};
  const int32_t active[8] = {1, 1};
  // 200 * 4000 / 8000 = 100.
  const int bar = TotalBarLength(200, 4000, 8000);
  EXPECT_EQ(bar, 100);
  // Rates and flags are indexed from 0 but a piece names its line from 1. Each active line gets
  // bar * rate / total, here 100 * 3000 / 4000 = 75 and 100 * 1000 / 4000 = 25, and the second
  // piece starts where the first one ends.
  const std::vector<BARSEGMENT> pieces = BarSegments(bar, 4000, rates, active, 8);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].line, 1);
  EXPECT_EQ(pieces[0].x, 0);
  EXPECT_EQ(pieces[0].length, 75);
  EXPECT_EQ(pieces[1].line, 2);
  EXPECT_EQ(pieces[1].x, 75);
  EXPECT_EQ(pieces[1].length, 25);

  // No maximum yet: the whole space; a rate above the maximum never overflows it.
  EXPECT_EQ(TotalBarLength(200, 10, 0), 200);
  EXPECT_EQ(TotalBarLength(200, 9000, 8000), 200);
  // A negative space, as a very narrow window could give, counts as none.
  EXPECT_EQ(TotalBarLength(-3, 10, 20), 0);
  // Nothing moves: no bar, and no piece even though lines report rates (a total of 0
  // shares nothing out, and divides by nothing).
  EXPECT_EQ(TotalBarLength(200, 0, 8000), 0);
  EXPECT_TRUE(BarSegments(200, 0, rates, active, 8).empty());
  // Inactive lines and lines without a rate get no piece.
  const int32_t oneActive[8] = {0, 1};
  const std::vector<BARSEGMENT> one = BarSegments(100, 4000, rates, oneActive, 8);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].line, 2);
}

TEST(StatusLineRules, HeightsAndPlaces) {
  // With 0 as the first argument the second adds nothing: the height is 30 even for 5. With 1 it
  // starts at 32 and grows with the second argument, by 36 for 2.
  EXPECT_EQ(StatusLineHeight(0, 5), 30);
  EXPECT_EQ(StatusLineHeight(1, 2), 68);
  EXPECT_EQ(StatusLineHeight(1, 0), 32);
  // The bottom edge stays; a top above the screen becomes 0.
  EXPECT_EQ(WithHeight({10, 500, 200, 30}, 68), (KITRECT{10, 462, 200, 68}));
  // The bottom edge is at 50, so a height of 68 would put the top at -18. The top is held at 0 and
  // the height is kept, which moves the bottom edge down to 68 in this case.
  EXPECT_EQ(WithHeight({10, 20, 200, 30}, 68), (KITRECT{10, 0, 200, 68}));

  const KITRECT main{100, 100, 400, 300};  // bottom edge at 400
  // Docking is judged by the line's top left corner against the window's bottom left corner at
  // (100, 400). Up to 10 pixels sideways and 8 up or down still dock, both limits included; 11 or
  // 9 do not.
  EXPECT_TRUE(DocksAt({110, 408, 200, 30}, main));
  EXPECT_TRUE(DocksAt({90, 392, 200, 30}, main));
  EXPECT_FALSE(DocksAt({111, 400, 200, 30}, main));
  EXPECT_FALSE(DocksAt({100, 409, 200, 30}, main));
  // Dragged down by 9 pixels the docked line comes out; by 8 it stays.
  EXPECT_TRUE(DetachesAt(5, 14));
  EXPECT_FALSE(DetachesAt(5, 13));
  // The distance is signed: a drag of 18 pixels upwards does not count as one downwards.
  EXPECT_FALSE(DetachesAt(20, 2));
}

// The items of a menu as "id text" lines ("-" separator, "[title]" a popup, "*" a
// checked toggle, "o" an unchecked one).
std::vector<std::string> Items(const KITMENU& menu) {
  std::vector<std::string> out;
  for (int i = 0; i < menu.Count(); ++i) {
    const KITMENU::ITEM& item = menu.At(i);
    if (item.separator) {
      out.push_back("-");
    } else if (item.popup) {
      out.push_back("[" + item.text + "]");
      // Entries of a popup follow its title with two leading spaces. The refresh frequency test
      // relies on that indent to tell where the popup ends.
      for (const std::string& inner : Items(*item.popup)) out.push_back("  " + inner);
    } else {
      // The mark depends on checkable first, so an item that is no toggle shows neither "*" nor
      // "o".
      out.push_back(std::to_string(item.id) + (item.checkable ? (item.checked ? " *" : " o") : "") + " " +
                    item.text);
    }
  }
  return out;
}

// The ids stand for steps from the current interval, not for fixed seconds: 202 and 203 are two
// and one less, 207 the current one, 204 and 205 one and two more. So 204 means 2 seconds at an
// interval of 1 but 4 seconds at 3. Steps that would fall below 1 second are left out, which is
// why interval 1 has only three entries.
TEST(StatusLineMenu, TheRefreshFrequencyOffersTheIntervalsAroundTheCurrentOne) {
  struct CASE {
    int interval;
    std::vector<std::string> entries;
  } cases[] = {
      {1, {"  207 * Every &1 Second", "  204 Every &2 Seconds", "  205 Every &3 Seconds"}},
      {3,
       {"  202 Every &1 Second", "  203 Every &2 Seconds", "  207 * Every &3 Seconds",
        "  204 Every &4 Seconds", "  205 Every &5 Seconds"}},
  };
  for (const CASE& c : cases) {
    STATUSMENUSTATE state;
    state.interval = c.interval;
    KITMENU menu;
    LoadStatusLineMenu(&menu, state);
    const std::vector<std::string> items = Items(menu);
    std::vector<std::string> frequencies;
    bool inside = false;
    // Collects the indented lines after the popup's title; the first line without an indent ends
    // the popup.
    for (const std::string& item : items) {
      if (item == "[Refresh Frequency]") {
        inside = true;
      } else if (inside && item.rfind("  ", 0) == 0) {
        frequencies.push_back(item);
      } else {
        inside = false;
      }
    }
    EXPECT_EQ(frequencies, c.entries) << c.interval;
  }
}

TEST(StatusLineMenu, DockedFloatingAndWithASpeedBar) {
  STATUSMENUSTATE docked;
  docked.rateDisplay = 1;
  docked.upload = 1;
  docked.interval = 2;
  KITMENU a;
  LoadStatusLineMenu(&a, docked);
  // Upload is checked because the rate display is on and upload is set. At an interval of 2 the
  // step of minus two would be 0 seconds, so 202 is missing.
  EXPECT_EQ(Items(a), (std::vector<std::string>{
                          "209 Show SpeedBar", "-", "212 Dialing Control...", "-", "[SpeedBar Display]",
                          "  206 o No Rate Display", "  200 o &Download Rate", "  201 * &Upload Rate",
                          "[Refresh Frequency]", "  203 Every &1 Second", "  207 * Every &2 Seconds",
                          "  204 Every &3 Seconds", "  205 Every &4 Seconds", "-", "1201 Exit Wendrake"}));

  // Once a SpeedBar exists, the docked line's menu loses the rate and frequency popups; the
  // floating menu below has the rate popup instead.
  STATUSMENUSTATE withBar = docked;
  withBar.speedBarExists = 1;
  KITMENU b;
  LoadStatusLineMenu(&b, withBar);
  EXPECT_EQ(Items(b), (std::vector<std::string>{"208 Hide SpeedBar", "210 Show SpeedBar", "-",
                                                "212 Dialing Control..."}));

  STATUSMENUSTATE floating;
  floating.docked = 0;
  floating.speedBarExists = 1;
  floating.keepOnTop = 1;
  floating.rateDisplay = 0;
  floating.interval = 10;
  KITMENU c;
  LoadStatusLineMenu(&c, floating);
  const std::vector<std::string> items = Items(c);
  ASSERT_GE(items.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + 8),
            (std::vector<std::string>{"214 Show Main Window", "208 Hide SpeedBar", "211 * Keep SpeedBar on Top",
                                      "1486 What's This?...", "-", "212 Dialing Control...", "-",
                                      "[SpeedBar Display]"}));
  // A SpeedBar offers no "No Rate Display"; with the display off neither rate is checked.
  EXPECT_EQ(items[8], "  200 o &Download Rate");
  EXPECT_EQ(items[9], "  201 o &Upload Rate");
}

class StatusLine : public ShellTest {
 protected:
  // Asks the form at every call, because the line it returns can be another object once a SpeedBar
  // has been shown or hidden.
  STATUSLINE* Line() { return form->StatusLine(); }
};

TEST_F(StatusLine, ATimedTextHoldsItsPlaceUntilItExpires) {
  // Ready with a line up is the state that has no text of its own, so a line that was cleared
  // stays empty in this test.
  form->ready = 1;
  root->lines.activeLines = 1;
  STATUSLINE* line = Line();
  ASSERT_NE(line, nullptr);
  // The second argument makes the text timed, which Pinned() reports; the third asks for it to be
  // cleared when it expires.
  line->SetText("first", 1, 0);
  EXPECT_EQ(line->Text(), "first");
  EXPECT_EQ(line->Pinned(), 1);
  line->SetText("untimed", 0, 0);
  EXPECT_EQ(line->Text(), "first") << "an untimed text waits for the timed one to expire";
  line->SetText("second", 1, 0);
  EXPECT_EQ(line->Text(), "second") << "a second timed text replaces the first";
  // Called directly, so the test waits for no timer. The untimed text refused earlier was not kept
  // for later: "second" stays until a new text is set.
  line->TextExpired();
  EXPECT_EQ(line->Pinned(), 0);
  EXPECT_EQ(line->Text(), "second") << "without clear-on-expiry the text stays";
  line->SetText("untimed", 0, 0);
  EXPECT_EQ(line->Text(), "untimed");
  line->SetText("goes", 1, 1);
  line->TextExpired();
  EXPECT_EQ(line->Text(), "") << "with clear-on-expiry it goes";
  // A long text is cut to the line's 127 characters.
  line->SetText(std::string(300, 'x').c_str(), 0, 0);
  EXPECT_EQ(line->Text().size(), 127u);
}

TEST_F(StatusLine, AnEmptyTextBringsUpTheGatewaysStateOnTheRatesLine) {
  STATUSLINE* line = form->SpeedBarLine();
  ASSERT_TRUE(line->stateTexts);
  struct CASE {
    const char* what;
    int shuttingDown, dialing, ready, active;
    const char* shown;
  } cases[] = {{"closing", 1, 1, 1, 1, "Wendrake is Closing"},
               {"dialing", 0, 1, 0, 0, "Wendrake is Dialing"},
               {"starting", 0, 0, 0, 1, "Wendrake is Starting"},
               {"no line up", 0, 0, 1, 0, "Wendrake is Offline"},
               {"a line up", 0, 0, 1, 1, ""}};
  // The rows also fix which state wins when several hold: closing beats dialing, dialing beats
  // starting, and starting is shown even with a line up.
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    root->shutdownInProgress = c.shuttingDown;
    root->lines.Line(2)->dialing = c.dialing;
    form->ready = c.ready;
    root->lines.activeLines = c.active;
    // The state text of the row before is timed and would hold back the untimed empty text below,
    // so it has to expire first.
    line->TextExpired();
    line->SetText("", 0, 0);
    EXPECT_EQ(line->Text(), c.shown);
    // A state text is timed: it is looked at again when it expires.
    EXPECT_EQ(line->Pinned(), c.shown[0] ? 1 : 0);
  }
  root->shutdownInProgress = 0;
  root->lines.Line(2)->dialing = 0;
}

TEST_F(StatusLine, ADockedLineOfAMinimisedWindowIsNotRepainted) {
  form->ready = 1;
  root->lines.activeLines = 1;
  form->Frame()->Show(1);
  STATUSLINE* line = Line();
  const int before = line->repaints;
  line->SetText("shown", 0, 0);
  EXPECT_GT(line->repaints, before);
  form->Frame()->Show(2);
  // Read after the window is minimised, so a repaint caused by minimising is not counted against
  // SetText.
  const int minimised = line->repaints;
  line->SetText("hidden", 0, 0);
  EXPECT_EQ(line->Text(), "hidden");
  EXPECT_EQ(line->repaints, minimised);
}

TEST_F(StatusLine, TheRatesLinePaintsItsBarInTheLinesColours) {
  form->ready = 1;
  root->lines.activeLines = 2;
  root->configuration.statusDisplay = 1;
  root->configuration.lineColors[0] = int32_t(KitRgb(255, 0, 0));
  root->configuration.lineColors[1] = int32_t(KitRgb(0, 0, 255));
  for (int n = 1; n <= 2; ++n) root->lines.Line(n)->active = 1;
  root->lines.Line(1)->receiveRate = 3000;
  root->lines.Line(2)->receiveRate = 1000;
  // The total is the sum of the two rates and equals the maximum, so the bar takes the whole
  // space: three quarters red, then one quarter blue.
  root->lines.receiveTotal = 4000;
  root->lines.maximumReceiveSum = 4000;
  STATUSLINE* line = form->SpeedBarLine();
  // The empty text leaves the line free for the bar. Ready with lines up, no state text takes its
  // place.
  line->SetText("", 0, 0);
  ASSERT_EQ(line->Text(), "");
  KITPANEL& panel = line->Panel();
  form->Frame()->Move({100, 100, 500, 200});
  form->Frame()->Show(1);
  const KITRECT r = panel.ClientRect();
  ASSERT_GT(r.width, 100);
  // Line 1's red starts the bar, line 2's blue follows.
  bool red = false, blue = false;
  int firstBlue = -1, lastRed = -1;
  for (int x = 0; x < r.width; ++x) {
    const KITCOLOR c = panel.PixelAt(x, r.height / 2 + 1);
    if (c == KitRgb(255, 0, 0)) {
      red = true;
      lastRed = x;
    }
    if (c == KitRgb(0, 0, 255)) {
      blue = true;
      if (firstBlue < 0) firstBlue = x;
    }
  }
  EXPECT_TRUE(red);
  EXPECT_TRUE(blue);
  // The last red pixel lies left of the first blue one, so the two colours neither mix nor
  // alternate.
  EXPECT_LT(lastRed, firstBlue);

  // Every rate 0: nothing drawn, and no division by the zero total.
  root->lines.receiveTotal = 0;
  // The maximum stays at 4000. With a maximum of 0 as well, this would be the case of no maximum
  // yet, where the bar length is the whole space.
  root->lines.Line(1)->receiveRate = root->lines.Line(2)->receiveRate = 0;
  for (int x = 0; x < r.width; ++x) {
    const KITCOLOR c = panel.PixelAt(x, r.height / 2 + 1);
    EXPECT_NE(c, KitRgb(255, 0, 0));
    EXPECT_NE(c, KitRgb(0, 0, 255));
  }
}

TEST_F(StatusLine, CommandsSwitchTheRatesTheIntervalAndReachTheMainWindow) {
  STATUSLINE* line = form->SpeedBarLine();
  EXPECT_EQ(line->OnCommand(SLC_SEND_RATES), 1);
  EXPECT_EQ(line->upload, 1);
  EXPECT_EQ(root->configuration.statusDisplay, 1);
  // Switching the rates off also resets the direction to download.
  line->OnCommand(SLC_NO_RATES);
  EXPECT_EQ(line->upload, 0);
  EXPECT_EQ(root->configuration.statusDisplay, 0);
  line->OnCommand(SLC_RECEIVE_RATES);
  EXPECT_EQ(root->configuration.statusDisplay, 1);

  root->lines.samplingInterval = 5;
  // Interval commands work on the value of the moment: 5 - 2 = 3, then 3 + 1 = 4.
  line->OnCommand(SLC_INTERVAL_MINUS_2);
  EXPECT_EQ(root->lines.samplingInterval, 3);
  line->OnCommand(SLC_INTERVAL_PLUS_1);
  EXPECT_EQ(root->lines.samplingInterval, 4);
  line->OnCommand(SLC_INTERVAL_SAME);
  EXPECT_EQ(root->lines.samplingInterval, 4);

  // Keep-on-top belongs to a SpeedBar: a docked line answers 0.
  EXPECT_EQ(line->OnCommand(SLC_KEEP_ON_TOP), 0);
  for (uint32_t command : {208u, 209u, 210u, 214u, 1201u, 1486u}) EXPECT_EQ(line->OnCommand(command), 1);
  // The list was never cleared in this test, so the exact match also shows that the rate, interval
  // and keep-on-top commands above posted nothing to the main window.
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{208, 209, 210, 214, 1201, 1486}));
}

TEST_F(StatusLine, DraggingTheDockedLineDownDetachesItAndAClickOpensTheMenu) {
  root->configuration.detachableStatusLine = 1;
  STATUSLINE* line = Line();
  struct CASE {
    int down;
    bool detaches;
  } cases[] = {{9, true}, {8, false}};
  for (const CASE& c : cases) {
    port.posted.clear();
    line->MouseDown(KITPANEL::BUTTON_LEFT, 20, 5);
    EXPECT_EQ(line->dragging, 1);
    line->MouseMove(20, 5 + c.down, KITPANEL::BUTTON_LEFT);
    EXPECT_EQ(form->speedBarMoved, 1);
    line->MouseUp(KITPANEL::BUTTON_LEFT, 20, 5 + c.down);
    EXPECT_EQ(line->dragging, 0);
    // Detaching is only the posted command 209, the menu's "Show SpeedBar". Nothing runs the
    // posted commands here, so the line stays docked for the next case.
    EXPECT_EQ(Posted(), c.detaches ? std::vector<uint32_t>{209} : std::vector<uint32_t>{}) << c.down;
  }
  // Without "Detachable Status Line" a drag moves nothing out.
  root->configuration.detachableStatusLine = 0;
  port.posted.clear();
  line->MouseDown(KITPANEL::BUTTON_LEFT, 20, 5);
  // 35 pixels down is far beyond the limit of 8, so only the setting can keep the line docked.
  line->MouseMove(20, 40, KITPANEL::BUTTON_LEFT);
  line->MouseUp(KITPANEL::BUTTON_LEFT, 20, 40);
  EXPECT_TRUE(Posted().empty());
}

TEST_F(StatusLine, TheSpeedBarFloatsTakesTheRatesAndGoesBack) {
  form->Frame()->Move({100, 100, 400, 200});
  // Shown and hidden by its commands; the frame keeps a line for texts.
  form->OnCommand(209, 0);
  ASSERT_NE(form->speedBar, nullptr);
  EXPECT_EQ(form->Menu()->IsChecked(1237), 1);
  // The rates belong to one line at a time: the SpeedBar's line takes the flag from the frame's
  // line, and hiding the SpeedBar gives it back.
  EXPECT_EQ(form->speedBar->Line()->ratesFlag, 1);
  EXPECT_EQ(form->frameLine->ratesFlag, 0);
  EXPECT_EQ(form->StatusLine(), form->frameLine.get());
  EXPECT_EQ(form->speedBar->WindowRect().height > 0, true);
  // Keep-on-top toggles on the SpeedBar's own line.
  const int onTop = form->speedBar->keepOnTop;
  EXPECT_EQ(form->speedBar->Line()->OnCommand(SLC_KEEP_ON_TOP), 1);
  EXPECT_EQ(form->speedBar->keepOnTop, !onTop);
  // Its place is kept for the next start.
  form->SaveGeometry();
  // Saved while the SpeedBar is still open, since command 208 below removes it. Entry 4 holds its
  // keep-on-top state.
  EXPECT_GT(root->configuration.statusLineWindow[2], 0);
  EXPECT_EQ(root->configuration.statusLineWindow[4], form->speedBar->keepOnTop);
  form->OnCommand(208, 0);
  EXPECT_EQ(form->speedBar, nullptr);
  EXPECT_EQ(form->frameLine->ratesFlag, 1);
  EXPECT_EQ(form->Menu()->IsChecked(1237), 0);
  // The menu item switches it both ways.
  form->OnCommand(1237, 0);
  EXPECT_NE(form->speedBar, nullptr);
  form->OnCommand(1237, 0);
  EXPECT_EQ(form->speedBar, nullptr);

  // Detachable: the one status line moves into the SpeedBar and back.
  root->configuration.detachableStatusLine = 1;
  form->OnCommand(209, 0);
  ASSERT_NE(form->speedBar, nullptr);
  // The frame has no line of its own in this mode while the SpeedBar is out, so code must go
  // through StatusLine() and not hold on to frameLine across these commands.
  EXPECT_EQ(form->frameLine, nullptr);
  EXPECT_EQ(form->StatusLine(), form->speedBar->Line());
  form->OnCommand(208, 0);
  EXPECT_EQ(form->speedBar, nullptr);
  ASSERT_NE(form->frameLine, nullptr);
  EXPECT_EQ(form->StatusLine(), form->frameLine.get());
}

TEST_F(StatusLine, ASpeedBarChangesHeightKeepingItsBottomEdge) {
  form->Frame()->Move({100, 100, 400, 200});
  const KITRECT place{300, 500, 200, 40};
  // A first argument of 0 makes the line float at the given place; SetUp passes 1 to put it in the
  // frame.
  form->PlaceStatusLine(0, &place, 0);
  ASSERT_NE(form->speedBar, nullptr);
  // The height is taken from the window itself and not from the place asked for, so the test holds
  // even if the two differ.
  const KITRECT before = form->speedBar->WindowRect();
  form->speedBar->SetWindowHeight(before.height + 20);
  const KITRECT after = form->speedBar->WindowRect();
  EXPECT_EQ(after.height, before.height + 20);
  // Growing by 20 has to move the top up by 20. The place near 500 leaves room for that, so the
  // top is not stopped at 0, where the bottom edge would have to move.
  EXPECT_EQ(after.top + after.height, before.top + before.height);
}

}  // namespace
