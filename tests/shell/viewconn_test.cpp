// The communication activity view: its result texts, its rows read from the
// connection rows of the main window, line colours, the detail window and the
// main window's handling of the view (commands and events offered to it first).
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <thread>

#include "server/appstat.h"
#include "shell/views.h"
#include "shelltest.h"
#include "viewtest.h"

namespace {

// Sending picks the sent pair of counts and receiving the received pair. With no bytes counted,
// the result falls back to the status text and then to the state. An idle row shows its state even
// with 10 of 100 bytes counted. Only the count column adds "stops at", and only in the case where
// the estimate differs from the total: 2000 against 3000, but not 3000 against 3000.
TEST(ActivityTexts, ResultAndCountColumns) {
  struct CASE {
    int sending;
    uint32_t received, total, sent, sendTotal, estimated;
    const char* status;
    const char* state;
    int idle;
    const char* result;
    const char* count;
  } cases[] = {
      {0, 1500, 3000, 0, 0, 3000, "", "Active", 0, "1500 of 3000", "1500 of 3000"},
      {1, 0, 0, 200, 400, 0, "", "Active", 0, "200 sent of 400", "200 sent of 400"},
      {0, 700, 0, 0, 0, 0, "", "Active", 0, "700", "700"},
      {0, 0, 0, 0, 0, 0, "200 OK", "Active", 0, "200 OK", "0"},
      {0, 0, 0, 0, 0, 0, "", "Waiting", 0, "Waiting", "0"},
      {0, 10, 100, 0, 0, 0, "", "Inbound", 1, "Inbound", "10 of 100"},
      {0, 1500, 3000, 0, 0, 2000, "", "Active", 0, "1500 of 3000", "1500 of 3000, stops at 2000"},
  };
  for (const CASE& k : cases) {
    CONNROWCOPY row;
    row.sending = k.sending;
    row.receivedBytes = k.received;
    row.totalSize = k.total;
    row.sentBytes = k.sent;
    row.sendTotal = k.sendTotal;
    row.estimatedSize = k.estimated;
    row.columns[CC_STATUS] = k.status;
    row.columns[CC_STATE] = k.state;
    row.idle = k.idle;
    EXPECT_EQ(ConnectionResultText(row), k.result);
    EXPECT_EQ(ConnectionCountText(row), k.count);
  }
}

// The tests write to rows of form->statusRecords, as a connection would, and call view->Poll() by
// hand to bring the changes into the list.
class ActivityViewTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    form->Frame()->Show(1);
    ASSERT_TRUE(form->SelectView(kViewActivity));
    view = dynamic_cast<CONNECTIONPANE*>(form->viewPane);
    ASSERT_NE(view, nullptr);
    view->DataPanel()->Resize(500, 300);
  }
  // A row of the pool as a connection fills it.
  APPCONNSTATUS* Open(const char* peer, const char* command, uint32_t received, uint32_t total) {
    // The row stays in the form's pool. Tests keep the pointer to change or close the row later,
    // and do not delete it.
    APPCONNSTATUS* row = form->statusRecords.Take();
    // Held until the function returns, so a reader that takes the row lock does not meet a
    // half-filled row.
    std::lock_guard<std::recursive_timed_mutex> hold(row->RowLock());
    row->free = 0;
    // The first row of each test gets serial 101, which the detail window's title shows further
    // down.
    row->serial = ++serial;
    row->columnFields[CC_PEER]->SetValue(std::string_view(peer));
    row->columnFields[CC_COMMAND]->SetValue(std::string_view(command));
    row->columnFields[CC_CLIENT]->SetValue(std::string_view("HTTP"));
    row->columnFields[CC_STATE]->SetValue(std::string_view("Active"));
    row->receivedBytes = received;
    row->totalSize = total;
    // Tests that later write a row's fields by hand call this too before they poll.
    form->statusRecords.Changed();
    return row;
  }
  // A line past the end gives an empty vector, so comparing a whole line fails instead of reading
  // beyond the rows.
  std::vector<std::string> Cells(size_t line) {
    const auto& rows = view->List()->Rows();
    return line < rows.size() ? rows[line].cells : std::vector<std::string>{};
  }
  CONNECTIONPANE* view = nullptr;
  uint64_t serial = 100;
};

TEST_F(ActivityViewTest, ShowsEveryOpenConnectionAndReusesTheLineOfOneThatEnded) {
  APPCONNSTATUS* first = Open("From: pc1", "GET-http", 1500, 3000);
  APPCONNSTATUS* second = Open("To: origin", "RETR", 0, 0);
  view->Poll();
  PaintAll(*view->List());
  EXPECT_EQ(Cells(0), (std::vector<std::string>{"From: pc1", "GET-http", "1500 of 3000"}));
  EXPECT_EQ(Cells(1), (std::vector<std::string>{"To: origin", "RETR", "Active"}));
  // The first connection ends: its line goes blank.
  first->Closed();
  view->Poll();
  // The line itself remains with a null key, so the second connection keeps index 1 and does not
  // jump up.
  EXPECT_EQ(view->List()->Rows()[0].key, nullptr);
  EXPECT_EQ(Cells(1)[0], "To: origin");
  // The next connection takes the blank line.
  Open("From: pc2", "CONNECT", 5, 0);
  view->Poll();
  PaintAll(*view->List());
  EXPECT_EQ(Cells(0)[0], "From: pc2");
  EXPECT_EQ(view->List()->Rows()[0].number, 1);
  EXPECT_EQ(Cells(1)[0], "To: origin");
  // Counting bytes repaints the result cell only.
  {
    std::lock_guard<std::recursive_timed_mutex> hold(second->RowLock());
    second->receivedBytes = 42;
  }
  form->statusRecords.Changed();
  view->Poll();
  ASSERT_EQ(view->List()->invalidated.size(), 1u);
  EXPECT_EQ(view->List()->invalidated[0].left, view->List()->CellRect(1, 2).left);
  EXPECT_EQ(Cells(1)[2], "42");
}

TEST_F(ActivityViewTest, ARowWhoseWriterHoldsItKeepsWhatItShowed) {
  APPCONNSTATUS* row = Open("From: pc1", "GET", 10, 0);
  view->Poll();
  std::atomic<int> holding{0}, release{0};
  // The lock has to be held by a second thread: the mutex is recursive, so a lock held by the
  // test's own thread would not keep Poll out.
  std::thread writer([&] {
    std::lock_guard<std::recursive_timed_mutex> hold(row->RowLock());
    // Written before holding is set, so 99 is already in the row during the next poll. A cell that
    // still reads "10" shows that the view left the locked row alone.
    row->receivedBytes = 99;
    holding = 1;
    // Waits for release, but for no more than about 5 seconds (500 times 10 ms). If Poll did
    // block, the writer would let go in the end and the test would fail on "99" instead of
    // hanging.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  while (!holding) std::this_thread::yield();
  form->statusRecords.Changed();
  view->Poll();  // does not wait for the writer
  EXPECT_EQ(Cells(0)[2], "10");
  release = 1;
  writer.join();
  // Changed() is not called again before this poll, so the view has to remember by itself that it
  // passed over a row.
  view->Poll();  // read again at the next turn
  EXPECT_EQ(Cells(0)[2], "99");
}

TEST_F(ActivityViewTest, RowsTakeTheirLinesColour) {
  root->lines.lineCount = 2;
  root->configuration.lineColors[1] = KitRgb(0, 0, 200);
  APPCONNSTATUS* row = Open("To: origin", "GET", 0, 0);
  row->lineValue = 2;
  form->statusRecords.Changed();
  view->Poll();
  EXPECT_EQ(view->List()->Rows()[0].colour, KitRgb(0, 0, 200));
  // A line number out of range keeps the colour.
  row->lineValue = 7;
  row->receivedBytes = 3;
  form->statusRecords.Changed();
  view->Poll();
  EXPECT_EQ(view->List()->Rows()[0].colour, KitRgb(0, 0, 200));
}

TEST_F(ActivityViewTest, DetailsOfTheSelectedConnectionThroughTheMainWindow) {
  APPCONNSTATUS* row = Open("From: pc1", "GET", 1500, 3000);
  CopyText(row->requestText, "GET http://example.test/ HTTP/1.1", sizeof row->requestText);
  row->columnFields[CC_PORT]->SetValue(std::string_view("8080"));
  view->Poll();
  PaintAll(*view->List());
  // Nothing selected: 1360 does nothing.
  form->OnCommand(1360, 0);
  EXPECT_EQ(view->List()->Detail(), nullptr);
  view->List()->Select(0);
  form->OnCommand(1360, 0);
  ASSERT_NE(view->List()->Detail(), nullptr);
  EXPECT_EQ(view->List()->Detail()->Frame().Caption(), "Connection Details");
  // The third value is the full request text, not the short "GET" of the command column.
  EXPECT_EQ(view->List()->Detail()->Values(),
            (std::vector<std::string>{"HTTP", "From: pc1", "GET http://example.test/ HTTP/1.1", "Active",
                                      "1500 of 3000", "8080"}));
  // With "Technical Support" the title names the connection.
  root->configuration.technicalSupport = 1;
  // Giving the command again while the window is open brings its title up to date.
  form->OnCommand(1360, 0);
  // Serial 101 is written in hexadecimal, 0x65.
  EXPECT_EQ(view->List()->Detail()->Frame().Caption(), "Connection Details (65)");
  // The connection ends: the window goes with the selection.
  row->Closed();
  view->Poll();
  EXPECT_EQ(view->List()->Detail(), nullptr);
}

TEST_F(ActivityViewTest, TheViewSwitchesReachTheMainWindowAndOtherCommandsPassOn) {
  // Each switch posts the command one below its own, so 1262 posts 1261.
  for (uint32_t id : {1262u, 1264u, 1266u, 1268u}) {
    port.posted.clear();
    EXPECT_EQ(form->OnCommand(id, 0), 1);
    ASSERT_EQ(Posted().size(), 1u);
    EXPECT_EQ(Posted()[0], id - 1);
  }
  // Without a selected connection the connection commands do nothing.
  for (uint32_t id : {1204u, 1355u, 1356u, 1358u, 1359u}) EXPECT_EQ(view->OnCommand(id, 0), 1);
  // 0 means the view did not take the command, which leaves it to the main window. The commands
  // above return 1 even though they had nothing to act on.
  EXPECT_EQ(view->OnCommand(1229, 0), 0);
}

TEST_F(ActivityViewTest, SelectingAnotherViewOrTheBackgroundClosesThisOne) {
  EXPECT_TRUE(form->Menu()->IsChecked(1261));
  // The main window has no view after this, so the fixture's own view pointer is not used again.
  form->ShowBackground();
  EXPECT_EQ(form->viewPane, nullptr);
  EXPECT_EQ(form->shownView, 0);
  EXPECT_TRUE(form->Menu()->IsChecked(1260));
  EXPECT_FALSE(form->Menu()->IsChecked(1261));
  EXPECT_EQ(form->Frame()->ViewPanel(), &form->background->Panel());
}

}  // namespace
