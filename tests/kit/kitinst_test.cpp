#include "kit/kitinst.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

#include <string>
#include <vector>

#include "kit/kitbox.h"
#include "kit/kittray.h"
#include "kittest.h"

namespace {

TEST(KitCopyMessage, OnlyTheTwoCommandsAreAccepted) {
  struct CASE {
    std::string data;
    uint32_t command;
  } cases[] = {
      {"3204\n", 3204},
      {"3119\r\n", 3119},
      {"3204", 3204},
      {"1239\n", 0},  // carries a pointer: never from outside
      {"3109\n", 0},
      {"", 0},
      {"\n", 0},
      {"32041\n", 0},
      {"03204\n", 3204},
      {"003204\n", 0},  // five digits at most
      {"3204 \n", 0},
      {"3204\n3119\n", 0},
      {"-3204\n", 0},
      {std::string("32\0" "04\n", 5), 0},
      {std::string("\xff\xfe\x01", 3), 0},
      {std::string(100000, '3'), 0},
  };
  for (const CASE& c : cases)
    EXPECT_EQ(KitParseCopyMessage(c.data.data(), c.data.size()), c.command) << c.data.size();
  EXPECT_EQ(KitParseCopyMessage(nullptr, 4), 0u);
}

class KitCopies : public KitTest {
 protected:
  void SetUp() override {
    m_name = "WendrakeTest" + std::to_string(getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_window = OSWINDOW::Create([this](HWND, uint32_t message, WPARAM w, LPARAM l) -> LRESULT {
      if (message == WM_COMMAND || message == WM_USER || message == kTrayMessage)
        m_seen.push_back({message, static_cast<uint32_t>(w), l});
      return 0;
    });
    KitAttachWindow(m_window);
  }
  void TearDown() override {
    KitDetachWindow(m_window);
    OSWINDOW::Destroy(m_window);
  }
  struct SEEN {
    uint32_t message;
    uint32_t w;
    LPARAM l;
    bool operator==(const SEEN&) const = default;
  };
  std::string m_name;
  HWND m_window = nullptr;
  std::vector<SEEN> m_seen;
};

// The first copy listens; a second finds it and its "come forward" is posted to the
// first one's window. Anything else sent is dropped.
TEST_F(KitCopies, ASecondCopyBringsTheFirstForwardAndNothingElseGetsThrough) {
  KITINSTANCE first(m_name.c_str());
  EXPECT_EQ(first.OtherCopyRuns(), 0);
  ASSERT_EQ(first.Listen(m_window), 1);

  for (const char* junk : {"1239\n", "99999999999999999999999999\n", "\x01\x02\n"}) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(first.ServerName()));
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write(junk);
    socket.waitForBytesWritten(2000);
    App()->ProcessEvents(20);
  }
  KITINSTANCE second(m_name.c_str());
  std::atomic<int> told{0};
  std::thread other([&] {
    KITINSTANCE third(m_name.c_str());
    told = third.OtherCopyRuns() && third.TellOtherCopy(kComeForwardCommand) &&
           third.TellOtherCopy(kStopFromOutsideCommand);
  });
  EXPECT_TRUE(RunUntil([&] { return m_seen.size() >= 2; }));
  other.join();
  EXPECT_EQ(told.load(), 1);
  App()->ProcessEvents(50);
  EXPECT_EQ(m_seen, (std::vector<SEEN>{{WM_COMMAND, kComeForwardCommand, 0},
                                       {WM_COMMAND, kStopFromOutsideCommand, 0}}));
}

// A name left behind by a copy that died is taken over by the next one.
TEST_F(KitCopies, ANameLeftByADeadCopyIsTakenOver) {
  KITINSTANCE copy(m_name.c_str());
  const std::string path = (QDir::tempPath() + "/").toStdString() + copy.ServerName();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);  // bound, never listening: what a crashed copy leaves
  EXPECT_EQ(copy.OtherCopyRuns(), 0);
  EXPECT_EQ(copy.Listen(m_window), 1);
  KITINSTANCE other(m_name.c_str());
  EXPECT_EQ(other.OtherCopyRuns(), 1);
}

// Without a desktop tray the icon is refused (the window stays minimised), and a
// pop-up menu, which nobody could answer, posts "nothing chosen" at once.
TEST_F(KitCopies, NoTrayOffscreenAndPopupMenusAnswerNothingChosen) {
  EXPECT_EQ(KITTRAY::Available(), 0);
  KITTRAY tray(m_window);
  KITICON icon(1102, 16);
  EXPECT_EQ(tray.Add(&icon, "Wendrake Jolter"), 6);
  EXPECT_EQ(tray.Shown(), 0);
  KITMENU menu;
  menu.AppendItem(214, "Show Main Window");
  KitPopupMenu(m_window, menu, 10, 10);
  EXPECT_TRUE(RunUntil([&] { return !m_seen.empty(); }));
  EXPECT_EQ(m_seen, (std::vector<SEEN>{{WM_USER, 0, 0}}));
}

}  // namespace
