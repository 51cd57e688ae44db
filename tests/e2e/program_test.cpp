// The built program, started headless with a configuration directory of its own:
// it starts and becomes ready, a second copy leaves, a termination signal and a stop
// from outside end it cleanly with everything saved, failed starts end it with their
// reason, and a fatal error writes DIAGS.LOG and starts it again when configured.
//
// wendrake_e2e is the program with a small test service in the TELNET slot (it
// listens on its port while it runs); WENDRAKE_PROGRAM is the program itself.
#include "program.h"
#include "support/turnports.h"

namespace {

// The ports tests pick for servers of their own lie outside the range the
// program's listeners without a port take in turn: such a listener in another
// test process holds no lock file, and could take a picked port before the
// server it was picked for binds it.
TEST(TestPorts, APickedPortIsNeverOneAListenerWithoutAPortTakesInTurn) {
  for (int n = 0; n < 400; ++n) {
    const int port = PickLoopbackPort();
    ASSERT_FALSE(port >= kTurnPortFirst && port < kTurnPortFirst + kTurnPortCount) << port << " at pick " << n;
  }
}

TEST_F(Program, StartsReadyAndStopsOnSigtermSavingEverything) {
  Configure();
  RUN run(Dir(), WENDRAKE_TEST_PROGRAM);
  ASSERT_TRUE(Ready()) << run.Errors();
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  EXPECT_FALSE(Accepts(telnetPort));
  // Saved without a question: the service's final save, the window's place in the
  // program INI, the users.
  EXPECT_TRUE(Dir().Exists("TELNET.SAVED"));
  EXPECT_NE(Dir().Read("KESTRIL.INI").find("Startup Window = "), std::string::npos);
  EXPECT_TRUE(Dir().Exists("USERS"));
  // The system log is written out as the program ends.
  const std::string log = SystemLog(Dir());
  EXPECT_EQ(Count(log, "Wendrake Jolter is now ready."), 1u) << log;
  EXPECT_EQ(Count(log, "System log started"), 1u);
  EXPECT_EQ(Count(log, "System log stopped"), 1u) << log;
  EXPECT_EQ(log.find("Continue with"), std::string::npos) << "no question asked";
}

TEST_F(Program, ASecondCopyBringsTheFirstForwardAndLeaves) {
  Configure();
  RUN first(Dir(), WENDRAKE_TEST_PROGRAM);
  ASSERT_TRUE(Ready()) << first.Errors();
  {
    // It says why it leaves, and that it did not start.
    RUN second(Dir(), WENDRAKE_TEST_PROGRAM);
    EXPECT_EQ(second.Wait(), 1) << second.Errors();
    EXPECT_NE(second.Errors().find("Another copy is running on the configuration directory " +
                                   std::filesystem::canonical(Dir().Path()).string()),
              std::string::npos)
        << second.Errors();
  }
  EXPECT_FALSE(first.Ended());
  EXPECT_TRUE(Accepts(telnetPort));
  ASSERT_EQ(kill(first.Pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait(), 0);
  const std::string log = SystemLog(Dir());
  EXPECT_EQ(Count(log, "Another copy is running"), 1u) << log;
  EXPECT_EQ(Count(log, "is now ready"), 1u) << "the second copy started nothing";
}

// The single-copy check belongs to the configuration directory: copies on two
// directories run side by side even where their channels share a folder.
TEST_F(Program, CopiesOnOtherConfigurationDirectoriesRunSideBySide) {
  TEMPDIR shared;
  TEMPDIR other;
  Configure();
  other.Write("KESTRIL.INI", Dir().Read("KESTRIL.INI"));
  const int otherTelnet = telnetPort;
  Configure();  // other ports for Dir()
  RUN first(other, WENDRAKE_TEST_PROGRAM, {}, "", {"TMPDIR=" + shared.Path()});
  ASSERT_TRUE(Eventually([&] {
    return SystemLog(other).find("is now ready") != std::string::npos && Accepts(otherTelnet);
  })) << first.Errors();
  RUN second(Dir(), WENDRAKE_TEST_PROGRAM, {}, "", {"TMPDIR=" + shared.Path()});
  ASSERT_TRUE(Ready()) << second.Errors();
  EXPECT_FALSE(first.Ended());
  for (RUN* run : {&first, &second}) {
    ASSERT_EQ(kill(run->Pid(), SIGTERM), 0);
    EXPECT_EQ(run->Wait(), 0) << run->Errors();
  }
  EXPECT_EQ(SystemLog(Dir()).find("Another copy is running"), std::string::npos);
}

// What scripts/run shows on a terminal with a program built already: where each
// service listens once the services are up, or why one did not start; none of the
// window library's remarks; a refused second copy with its reason and exit code;
// the end with its exit code.
TEST_F(Program, TheRunScriptSaysWhereTheServicesListenOnceTheyAreUp) {
  Configure();
  const std::string script = std::string(WENDRAKE_DEFAULT_CONFIG) + "/../../scripts/run";
  // Another program holds the HTTP proxy's port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(httpPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const std::vector<std::string> environment = {std::string("WENDRAKE_RUN_PROGRAM=") + WENDRAKE_PROGRAM};
  RUN run(Dir(), "/bin/bash", {script}, "", environment, true);
  ASSERT_TRUE(Eventually([&] { return run.Errors().find("configuration and system log in") != std::string::npos; }))
      << run.Errors();
  const std::string shown = run.Errors();
  const std::string expected[] = {
      "Wendrake Jolter is now ready.\n",
      "  HTTP     not started: cannot listen on port " + std::to_string(httpPort) + ": another program uses it\n",
      "  TELNET   listening on port " + std::to_string(telnetPort) + "\n",
      "  FTP      listening on port " + std::to_string(ftpPort) + "\n",
  };
  for (const std::string& line : expected) EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
  for (const char* noise : {"Qt", "XDG_RUNTIME_DIR", "propagateSizeHints"})
    EXPECT_EQ(shown.find(noise), std::string::npos) << noise << shown;
  EXPECT_NE(SystemLog(Dir()).find("HTTP: cannot listen on port"), std::string::npos);
  close(holder);

  TEMPDIR secondOutput;
  {
    RUN second(secondOutput, "/bin/bash", {script}, "",
               {environment[0], "WENDRAKE=" + Dir().Path(), "TMPDIR=" + Dir().Path()}, true);
    EXPECT_EQ(second.Wait(), 1) << second.Errors();
    EXPECT_NE(second.Errors().find("Another copy is running on the configuration directory"), std::string::npos)
        << second.Errors();
    EXPECT_NE(second.Errors().find("Wendrake stopped (exit code 1)."), std::string::npos) << second.Errors();
  }
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  EXPECT_NE(run.Errors().find("Wendrake stopped (exit code 0)."), std::string::npos) << run.Errors();
  // Nor at the end: what the window library says while the windows go is logged.
  for (const char* noise : {"Qt", "propagateSizeHints"})
    EXPECT_EQ(run.Errors().find(noise), std::string::npos) << noise << run.Errors();
}

TEST_F(Program, AStopFromOutsideEndsItCleanly) {
  Configure();
  RUN run(Dir(), WENDRAKE_TEST_PROGRAM, {"SERVICE"});
  ASSERT_TRUE(Ready()) << run.Errors();
  // Anything but the two accepted commands is dropped.
  EXPECT_TRUE(TellRunningCopy(Dir(), "1239\n"));
  EXPECT_TRUE(TellRunningCopy(Dir(), "3119\n"));
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  EXPECT_TRUE(Dir().Exists("TELNET.SAVED"));
  EXPECT_NE(SystemLog(Dir()).find("Wendrake Jolter is being stopped by the SCM"), std::string::npos);
}

TEST_F(Program, FailedStartsEndWithTheirReason) {
  struct CASE {
    const char* what;
    std::string serverConfiguration;
    std::string telnet;
    const char* program;
    const char* reason;
  } cases[] = {
      {"malformed INI value", "Auto Restart = soon", "", WENDRAKE_TEST_PROGRAM,
       "Invalid profile value for Auto Restart"},
      {"malformed service value", "", "Test Start = maybe", WENDRAKE_TEST_PROGRAM,
       "Unable to Start Wendrake: Invalid profile value for"},
      {"no service starts, \"Auto Terminate\" on", "Auto Terminate = YES", "Test Start = NO",
       WENDRAKE_TEST_PROGRAM, "There are no active applications!"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Configure(c.serverConfiguration, c.telnet);
    RUN run(Dir(), c.program);
    const int code = run.Wait();
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1) << "ended by itself";
    EXPECT_NE(run.Errors().find(c.reason), std::string::npos) << run.Errors();
    EXPECT_NE(SystemLog(Dir()).find(c.reason), std::string::npos);
    EXPECT_FALSE(Accepts(telnetPort));
  }
}

TEST_F(Program, WithoutAConfigurationDirectoryItEndsAtOnce) {
  TEMPDIR elsewhere;  // no program INI: neither the program's directory nor $WENDRAKE
  RUN run(Dir(), WENDRAKE_PROGRAM, {}, elsewhere.Path());
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_NE(run.Errors().find("KESTRIL.INI"), std::string::npos) << run.Errors();
  EXPECT_NE(elsewhere.Read("DIAGS.LOG").find("Code INI100"), std::string::npos);
}

// A fatal error: DIAGS.LOG with its head, message 137 in the system log, exit code 1;
// with "Auto Restart" and a run that lasted long enough the program starts again.
TEST_F(Program, AFatalErrorWritesItsDiagnosticsAndRestartsWhenConfigured) {
  struct CASE {
    const char* what;
    int autoRestart;
    bool onWorker;
    bool relaunched;
  } cases[] = {{"no automatic restart", 0, false, false},
               {"fault on a worker, handed to the main thread", 0, true, false},
               {"automatic restart after 1 s", 1, false, true}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Configure("Auto Restart = " + std::to_string(c.autoRestart));
    RUN run(Dir(), WENDRAKE_TEST_PROGRAM);
    ASSERT_TRUE(Ready()) << run.Errors();
    // The restart rule needs the run to have lasted "Auto Restart" seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100 * c.autoRestart + 100));
    if (c.onWorker) {
      const pid_t worker = WorkerThread(run.Pid());
      ASSERT_NE(worker, 0);
      ASSERT_EQ(syscall(SYS_tgkill, run.Pid(), worker, SIGSEGV), 0);
    } else {
      ASSERT_EQ(kill(run.Pid(), SIGSEGV), 0);
    }
    EXPECT_EQ(run.Wait(), 1) << run.Errors();

    const std::string diags = Dir().Read("DIAGS.LOG");
    EXPECT_TRUE(std::regex_search(diags, std::regex("^Wendrake Jolter Version 03\\.25\\.0474 Abend at "
                                                    "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                                    "\\d{2}:\\d{2}:\\d{2} GMT\n\nCode EXE001 Data 0000000B\n")))
        << diags.substr(0, 200);
    EXPECT_NE(SystemLog(Dir()).find("Please record code 'EXE001-B'"), std::string::npos);
    EXPECT_EQ(Dir().Exists("RESTART.INI"), c.relaunched);
    if (c.relaunched) {
      // The new copy reads the restart file, disarms it and becomes ready.
      EXPECT_TRUE(Eventually([&] {
        return Dir().Read("RESTART.INI").find("Restart in Progress = NO") != std::string::npos;
      }));
      ASSERT_TRUE(Eventually([&] {
        return Count(SystemLog(Dir()), "is now ready") == 2 && Accepts(telnetPort);
      }));
      EXPECT_TRUE(Eventually([&] { return TellRunningCopy(Dir(), "3119\n"); }));
      EXPECT_TRUE(Eventually([&] { return !Accepts(telnetPort); }));
      // Its log lines are written out as it ends (the stop may come before it is ready).
      EXPECT_TRUE(Eventually([&] { return Count(SystemLog(Dir()), "System log stopped") == 2; }))
          << SystemLog(Dir()) << Dir().Read("stderr.txt");
      EXPECT_EQ(Count(SystemLog(Dir()), "System log started"), 2u);
    }
  }
}

// A listening socket on 127.0.0.1 at a port of the system's choice (kept in
// `port`); -1 when it cannot be made.
int LoopbackListener(int& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(a.sin_port);
  return listener;
}

// The program itself on the shipped configuration: its TELNET gateway welcomes a
// client on the gateway PC, opens a server on loopback, relays both ways, and the
// program still stops cleanly afterwards with the client's account in its table.
TEST_F(Program, TheTelnetGatewayRelaysToALocalServerAndTheProgramStopsCleanly) {
  int serverPort = 0;
  const int listener = LoopbackListener(serverPort);
  ASSERT_GE(listener, 0);
  // The server greets, then echoes until its client goes (each wait bounded).
  std::thread server([listener] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    const int c = accept(listener, nullptr, nullptr);
    timeval tv{20, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(c, "hello from the server\r\n", 23, MSG_NOSIGNAL);
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
      const ssize_t got = recv(c, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      send(c, buffer, size_t(got), MSG_NOSIGNAL);
    }
    close(c);
  });

  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  const bool ready = Ready();
  if (ready) {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(uint16_t(telnetPort));
    g.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&g), sizeof g), 0);
    std::string got;
    EXPECT_TRUE(ReadUntil(client, "Gateway> ", got)) << got;
    EXPECT_EQ(got.rfind("Welcome to the Wendrake TELNET Gateway.\r\n", 0), 0u) << got;
    const std::string open = "OPEN 127.0.0.1:" + std::to_string(serverPort) + "\r\n";
    send(client, open.data(), open.size(), MSG_NOSIGNAL);
    got.clear();
    EXPECT_TRUE(ReadUntil(client, "hello from the server\r\n", got)) << got << SystemLog(Dir());
    send(client, "ping\r\n", 6, MSG_NOSIGNAL);
    got.clear();
    EXPECT_TRUE(ReadUntil(client, "ping\r\n", got)) << got;
    close(client);
  }
  server.join();
  close(listener);
  ASSERT_TRUE(ready) << run.Errors();
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  const std::string log = SystemLog(Dir());
  EXPECT_NE(log.find("Starting application TELNET"), std::string::npos) << log;
  EXPECT_EQ(log.find("system error"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "System log stopped"), 1u) << log;
}

// The telnet client, its keyboard a script that types each line once the
// screen shows what comes before it (every wait bounded): at the gateway's
// prompt it opens a server on loopback, in either form of the address, then
// types a line; the server gets the line and the client shows the server's
// greeting and answer.
constexpr const char* kTelnetKeyboard = R"SH(
screen=$1; open_line=$2
shows() { for i in $(seq 600); do grep -qF "$1" "$screen" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
shows 'Gateway> ' && echo "$open_line" && shows 'hello from the server' && echo ping && shows 'server got: ping'
)SH";

TEST_F(Program, TheTelnetClientOpensALocalServerThroughTheGateway) {
  if (std::system("command -v telnet >/dev/null 2>&1") != 0) GTEST_SKIP() << "telnet is not installed";
  Configure();
  Dir().Write("keyboard.sh", kTelnetKeyboard);
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(Ready()) << run.Errors();
  const struct {
    const char* separator;
    const char* screen;  // what the client shows, a file of its own for each case
  } forms[] = {{" ", "/screen-host-port.txt"}, {":", "/screen-host-colon-port.txt"}};
  for (const auto& form : forms) {
    int serverPort = 0;
    const int listener = LoopbackListener(serverPort);
    ASSERT_GE(listener, 0);
    const std::string open = "OPEN 127.0.0.1" + std::string(form.separator) + std::to_string(serverPort);
    SCOPED_TRACE(open);
    // The server greets, answers the line "ping" once it has it whole, and
    // keeps what it received until its client goes.
    std::string received;
    std::thread server([listener, &received] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) return;
      const int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{30, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      send(c, "hello from the server\r\n", 23, MSG_NOSIGNAL);
      char buffer[4096];
      bool answered = false;
      for (int i = 0; i < 1000; ++i) {
        const ssize_t got = recv(c, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, size_t(got));
        if (!answered && received.find("ping\r\n") != std::string::npos) {
          send(c, "server got: ping\r\n", 18, MSG_NOSIGNAL);
          answered = true;
        }
      }
      close(c);
    });
    const std::string screen = Dir().Path() + form.screen;
    const std::string out = CommandOutput("bash '" + Dir().Path() + "/keyboard.sh' '" + screen + "' '" + open +
                                          "' | timeout 90 telnet 127.0.0.1 " + std::to_string(telnetPort) +
                                          " > '" + screen + "' 2>&1; echo \"exit $?\"");
    // Ends the server's wait for a connection that never came.
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
    const std::string shown = ReadFile(screen);
    EXPECT_NE(shown.find("Welcome to the Wendrake TELNET Gateway."), std::string::npos) << shown;
    EXPECT_NE(shown.find("hello from the server"), std::string::npos) << shown << SystemLog(Dir());
    EXPECT_NE(shown.find("server got: ping"), std::string::npos) << shown;
    EXPECT_NE(received.find("ping\r\n"), std::string::npos) << received;
    EXPECT_EQ(out, "exit 0\n") << shown;
  }
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  const std::string log = SystemLog(Dir());
  EXPECT_NE(log.find("Starting application TELNET"), std::string::npos) << log;
  EXPECT_EQ(log.find("system error"), std::string::npos) << log;
}

}  // namespace
