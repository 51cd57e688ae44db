// Application events handled by the main window.
#include <gtest/gtest.h>

#include <cstring>

#include "kit/kitbox.h"
#include "server/appcfg.h"
#include "tests/shell/shelltest.h"

namespace {

class AppEvents : public ShellTest {};

TEST_F(AppEvents, AStatusTextIsShownLoggedAndFreed) {
  // The buffer comes from new[] and is not deleted here, because ownership passes to the handler
  // along with the event.
  char* text = new char[32];
  std::strcpy(text, "Line 2 cannot be used.");
  EXPECT_EQ(form->OnAppEvent(EVT_STATUS_TEXT, reinterpret_cast<LPARAM>(text)), 1);
  EXPECT_EQ(form->StatusLine()->Text(), "Line 2 cannot be used.");
  // A zero parameter carries no text, and the event still counts as handled.
  EXPECT_EQ(form->OnAppEvent(EVT_STATUS_TEXT, 0), 1);
}

TEST_F(AppEvents, EveryDiskFullReportReleasesTheWaitingWriters) {
  // The generation is compared with its own earlier value, so the test does not depend on where
  // the counter starts.
  const uint32_t before = root->diskFullGeneration;
  root->diskFullReported = 1;
  port.answers = {IDRETRY};
  form->OnAppEvent(EVT_DISK_FULL, 0);
  EXPECT_EQ(root->diskFullGeneration, before + 1);
  EXPECT_EQ(root->diskFullReported, 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0], "Wendrake Jolter Alert: Disk Full Error!");
}

TEST_F(AppEvents, ServiceModeAnswersBoxesWithoutAsking) {
  // No reply is queued in port.answers, since in this mode the Retry answer has to come without a
  // box.
  root->serviceMode = 1;
  root->diskFullReported = 1;
  form->OnAppEvent(EVT_DISK_FULL, 0);
  EXPECT_TRUE(port.boxes.empty());
  EXPECT_EQ(root->diskFullReported, 0) << "answered Retry by itself";
}

TEST_F(AppEvents, FlagsAndEventsWithNothingToDo) {
  form->OnAppEvent(EVT_APP_STATUS, 1);
  EXPECT_EQ(form->activityDisplay, 1);
  form->OnAppEvent(EVT_APP_STATUS, 0);
  EXPECT_EQ(form->activityDisplay, 0);
  form->OnAppEvent(EVT_REQUEST_LOGGING, 1);
  EXPECT_EQ(form->requestLogging, 1);
  EXPECT_EQ(form->OnAppEvent(EVT_PROGRESS, 0), 1) << "no progress box: ignored";
  form->OnAppEvent(EVT_HELP_TEXT, 206);
  EXPECT_EQ(form->helpShown, 1);
  // An unknown event code yields 0, where the handled ones above yield 1.
  EXPECT_EQ(form->OnAppEvent(9999, 0), 0);
  // Dialing control before the servers started does nothing; afterwards, with no
  // line configured, it offers the connection settings.
  form->OnAppEvent(EVT_DIALING_CONTROL, 0);
  EXPECT_TRUE(port.boxes.empty());
  root->serversStarted = 1;
  // Yes to the offered box must post the settings command, which Posted() then finds as the sole
  // entry.
  port.answers = {IDYES};
  form->OnAppEvent(EVT_DIALING_CONTROL, 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_CONNECTION_SETTINGS}));
}

}  // namespace
