// Many short TELNET sessions at once through the program: every session gets
// the gateway's welcome, however many clients come at the same time.
#include "program.h"
#include "support/sessionrun.h"

namespace {

TEST_F(Program, TenClientsOfShortTelnetSessionsAllGetTheirWelcome) {
  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(Ready()) << run.Errors();
  constexpr int kClients = 10;
  constexpr int kSessions = 500;
  const SESSIONRUN sessions =
      RunSessions(uint16_t(telnetPort), kClients, kSessions, "Welcome to the Wendrake TELNET Gateway.");
  EXPECT_EQ(sessions.sessions, int64_t(kClients) * kSessions);
  EXPECT_EQ(sessions.missing, 0) << "not connected " << sessions.notConnected << ", ended before the welcome "
                                 << sessions.ended << " (first one got: " << sessions.firstEnd
                                 << "); the slowest welcome took " << sessions.slowestMs << " ms";
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  EXPECT_EQ(SystemLog(Dir()).find("system error"), std::string::npos);
}

}  // namespace
