// Service settings and service logs: the keys of "<name> Configuration" with
// malformed, truncated, binary and oversized values, and the lines a service
// log writes.
#include "server/appcfg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "comms/commlink.h"
#include "platform/logfile.h"
#include "platform/profile.h"
#include "server/testsvc.h"
#include "support/tempdir.h"

namespace {

constexpr const char* kSection = "TESTSVC Configuration";

// The name serves twice: it goes into the failure messages, and the generator at the end of the
// suite turns it into the test's own name. Names must therefore stay different once their spaces
// and punctuation have become underscores.
struct SETTINGSCASE {
  const char* name;
  std::string lines;  // the section's body
  // What ReadSettings must return: 1 when no key was reported, 0 when at least one was. Keys that
  // are ignored when malformed leave it at 1.
  int result;
  const char* badKey;  // null: none
  // May be null. An empty std::function converts to false, and the test then skips the field
  // checks.
  std::function<void(const APPCFG&)> check;
};

class SettingsTest : public ::testing::TestWithParam<SETTINGSCASE> {};

TEST_P(SettingsTest, ReadsEachKeyAndNamesTheLastMalformedOne) {
  const SETTINGSCASE& c = GetParam();
  TEMPDIR dir;
  // The sections before and after hold keys of the same names as decoys. The empty section case
  // expects connectBanner 1 and an empty tcpipLink, so a read that strayed into [Other] or [After]
  // would fail there.
  dir.Write("KESTRIL.INI", std::string("[Other]\nConnect Banner = NO\n[") + kSection + "]\n" +
                               c.lines + "\n[After]\nTCP/IP Link = elsewhere\n");
  PROFILE profile((dir / "KESTRIL.INI").c_str());
  APPCFG* settings = new APPCFG;
  settings->AddRef();
  EXPECT_EQ(settings->ReadSettings(&profile, kSection), c.result) << c.name;
  // A null badKey is replaced by "(none)", so a key that was not reported shows up as an ordinary
  // text mismatch.
  if (c.badKey)
    EXPECT_STREQ(settings->badKey ? settings->badKey : "(none)", c.badKey) << c.name;
  else
    EXPECT_EQ(settings->badKey, nullptr) << c.name;
  // Checked for every case, so the section name has to be kept even when a key was malformed and
  // ReadSettings returned 0.
  EXPECT_STREQ(settings->section, kSection);
  if (c.check) c.check(*settings);
  settings->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Values, SettingsTest,
    ::testing::Values(
        SETTINGSCASE{"empty section keeps the defaults", "", 1, nullptr,
                     [](const APPCFG& s) {
                       EXPECT_EQ(s.connectBanner, 1);
                       EXPECT_EQ(s.enableAutoDial, 1);
                       // -1 means no protocol was chosen. The values set by name are the IP
                       // protocol numbers, 6 for TCP and 17 for UDP.
                       EXPECT_EQ(s.ipProtocol, -1);
                       EXPECT_EQ(s.hostSeparator[0], 0);
                       EXPECT_STREQ(s.tcpipLink, "");
                     }},
        SETTINGSCASE{"all keys",
                     "Connect Banner = NO\nAllow Multiple Hosts = YES\nBackup Files = 4\n"
                     "TCP/IP Protocol = TCP\nEnable Auto-Dial = FALSE\nReceive Throttle = 20\n"
                     "Restrict To Line = 2\nRetry Failed Requests = ON\nMaximum Retry Count = 3\n"
                     "Retry Delay = 15\nRetry Receive Threshold = 1000\n"
                     "Successful Response = +OK\nError Response = -ERR\nRequest File = req.txt\n"
                     "TCP/IP Link = Windows Sockets\nTCP/IP Service Port = 8080\n"
                     "TCP/IP Connections = 40\nTCP/IP Dynamic Ports = 2\nTCP/IP Send Limit = 9",
                     1, nullptr,
                     [](const APPCFG& s) {
                       EXPECT_EQ(s.connectBanner, 0);
                       EXPECT_EQ(s.allowMultipleHosts, 1);
                       EXPECT_EQ(s.backupFiles, 4);
                       EXPECT_EQ(s.ipProtocol, 6);
                       EXPECT_EQ(s.enableAutoDial, 0);
                       EXPECT_EQ(s.receiveThrottle, 20);
                       EXPECT_EQ(s.restrictToLine, 2);
                       EXPECT_EQ(s.retryFailedRequests, 1);
                       EXPECT_EQ(s.maximumRetryCount, 3);
                       EXPECT_EQ(s.retryDelay, 15);
                       EXPECT_EQ(s.retryReceiveThreshold, 1000);
                       EXPECT_STREQ(s.successfulResponse, "+OK");
                       EXPECT_STREQ(s.errorResponse, "-ERR");
                       EXPECT_STREQ(s.requestFile, "req.txt");
                       EXPECT_STREQ(s.tcpipLink, "Windows Sockets");
                       EXPECT_STREQ(s.tcpipServicePort, "8080");
                       EXPECT_EQ(s.tcpipConnections, 40);
                       EXPECT_EQ(s.tcpipDynamicPorts, 2);
                       EXPECT_EQ(s.tcpipSendLimit, 9);
                     }},
        SETTINGSCASE{"booleans keep their case rule; reading goes on",
                     "Connect Banner = yes\nRetry Delay = 7", 0, "Connect Banner",
                     [](const APPCFG& s) {
                       // 1 is also the default, so this line alone would not show that lower case
                       // "yes" was refused. The result 0 and the reported key show it.
                       EXPECT_EQ(s.connectBanner, 1);
                       // This key follows the malformed one in the section, so one bad value must
                       // not end the reading.
                       EXPECT_EQ(s.retryDelay, 7);
                     }},
        SETTINGSCASE{"the last malformed key is named",
                     "Receive Throttle = 5k\nMaximum Retry Count = 99999999999", 0,
                     "Maximum Retry Count",
                     [](const APPCFG& s) {
                       // "5k" is not read as 5: a number with trailing characters is malformed as
                       // a whole and the field keeps 0.
                       EXPECT_EQ(s.receiveThrottle, 0);
                       // 99999999999 does not fit in 32 bits. It must be refused and not cut to
                       // its low bits. Both keys of this case are bad, but badKey holds just one
                       // name, that of the later one.
                       EXPECT_EQ(s.maximumRetryCount, 0);
                     }},
        SETTINGSCASE{"malformed backup count and unknown protocol are ignored",
                     "Backup Files = 3x\nTCP/IP Protocol = ICMP", 1, nullptr,
                     [](const APPCFG& s) {
                       // "3x" gives 0 and not 3, yet the result stays 1 and badKey null. Receive
                       // Throttle above reports the same kind of mistake.
                       EXPECT_EQ(s.backupFiles, 0);
                       EXPECT_EQ(s.ipProtocol, -1);
                     }},
        SETTINGSCASE{"protocol UDP", "TCP/IP Protocol = UDP", 1, nullptr,
                     [](const APPCFG& s) { EXPECT_EQ(s.ipProtocol, 17); }},
        SETTINGSCASE{"host separator in quotes", "Host Separator = '%'", 1, nullptr,
                     [](const APPCFG& s) {
                       // The value has three characters, '%' with its quotes. The quotes are
                       // dropped, which leaves the percent sign and a terminating zero.
                       EXPECT_EQ(s.hostSeparator[0], '%');
                       EXPECT_EQ(s.hostSeparator[1], 0);
                     }},
        SETTINGSCASE{"host separator of two characters", "Host Separator = \"::\"", 1, nullptr,
                     [](const APPCFG& s) {
                       EXPECT_EQ(s.hostSeparator[0], ':');
                       EXPECT_EQ(s.hostSeparator[1], ':');
                     }},
        SETTINGSCASE{"a lone quote is a separator", "Host Separator = \"", 1, nullptr,
                     [](const APPCFG& s) { EXPECT_EQ(s.hostSeparator[0], '"'); }},
        SETTINGSCASE{"connection counts need their link",
                     "TCP/IP Connections = 5\nTCP/IP Send Limit = x\nNamed Pipe Connections = y", 1,
                     nullptr,
                     [](const APPCFG& s) {
                       // Even the well-formed 5 is not taken, because the section has no "TCP/IP
                       // Link". The malformed "x" and "y" go unreported for the same reason. The
                       // next case adds a "Named Pipe Link", and the same "y" then makes the
                       // result 0.
                       EXPECT_EQ(s.tcpipConnections, 0);
                       EXPECT_EQ(s.namedPipeConnections, 0);
                     }},
        SETTINGSCASE{"malformed count with a link",
                     "Named Pipe Link = pipe\nNamed Pipe Connections = y", 0,
                     "Named Pipe Connections", nullptr},
        SETTINGSCASE{"truncated lines", "Retry Delay\nTCP/IP Service Port\nConnect Banner =", 0,
                     "Connect Banner",
                     [](const APPCFG& s) {
                       // A line without an equals sign counts as an absent key, so Retry Delay and
                       // the service port keep their defaults unreported. "Connect Banner =" is
                       // present with an empty value, which is no valid boolean, and so it is the
                       // key named.
                       EXPECT_EQ(s.retryDelay, 0);
                       EXPECT_STREQ(s.tcpipServicePort, "");
                     }},
        SETTINGSCASE{"binary and oversized texts are cut to their fields",
                     "Successful Response = \x01\x02\xfe\xff" + std::string(100, 'r') +
                         "\nRequest File = " + std::string(5000, 'f') +
                         "\nTCP/IP Link = " + std::string(300, 'l'),
                     1, nullptr,
                     [](const APPCFG& s) {
                       // The value has 4 binary bytes and 100 letters, 104 in all, and is cut to
                       // 63 characters plus the terminating zero. Cutting is not an error: the
                       // result stays 1.
                       EXPECT_EQ(std::string(s.successfulResponse).size(), 63u);
                       EXPECT_EQ(s.successfulResponse[0], '\x01');
                       EXPECT_EQ(std::string(s.requestFile), std::string(255, 'f'));
                       EXPECT_EQ(std::string(s.tcpipLink).size(), 63u);
                     }}),
    [](const ::testing::TestParamInfo<SETTINGSCASE>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "protocol
      // UDP" becomes "protocol_UDP". The cast matters because isalnum is undefined for negative
      // char values.
      std::string name = info.param.name;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(Settings, WriteGoesToTheSectionItWasReadFrom) {
  TEMPDIR dir;
  dir.Write("KESTRIL.INI",
            std::string("[") + kSection + "]\nAllow Multiple Hosts = NO\nKeep = me\n");
  PROFILE profile((dir / "KESTRIL.INI").c_str());
  APPCFG* settings = new APPCFG;
  settings->AddRef();
  // Until ReadSettings has supplied a profile and a section there is no place to write to, so the
  // call must return 0.
  EXPECT_EQ(settings->WriteSettings(), 0);  // nothing read yet
  ASSERT_EQ(settings->ReadSettings(&profile, kSection), 1);
  settings->allowMultipleHosts = 1;
  EXPECT_EQ(settings->WriteSettings(), 1);
  EXPECT_EQ(profile.Get(kSection, "Allow Multiple Hosts"), "YES");
  // "Keep" is no setting the service knows. Writing must change its own keys in place and leave
  // foreign lines of the section alone.
  EXPECT_EQ(profile.Get(kSection, "Keep"), "me");
  // The buffer starts as "x" so that the empty string below proves ServerName cleared it, although
  // it returned 0.
  char server[64] = "x";
  EXPECT_EQ(settings->ServerName(server), 0);
  EXPECT_STREQ(server, "");
  settings->Release();
}

// A service log bound to a system log of the test's own.
class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory must be set before Open, or SYSTEM.TXT would not be created in the test's
    // temporary directory.
    systemLog.SetDirectory(dir.Path().c_str());
    ASSERT_EQ(systemLog.Open(1), 1);
    log.Bind(&systemLog, nullptr, 0);
    log.SetLevel(LOG_BRIEF);
    log.Enable(1);
  }
  std::string Text() {
    // The system log is still open when a test reads it, so lines held in its buffer have to be
    // flushed first.
    systemLog.Flush();
    return dir.Read("SYSTEM.TXT");
  }

  // The order of these members matters. They are destroyed in reverse, so the service log goes
  // before the system log it points to, and the directory goes last, after the file in it is no
  // longer in use.
  TEMPDIR dir;
  LOGFILE systemLog{"SYSTEM"};
  APPLOG log{"TESTSVC"};
};

TEST_F(ServiceLogTest, LevelsAndEnablingFollowTheLogsOwnRules) {
  // SetUp asked for LOG_BRIEF, but ownLevels was not set then, so SetLevel chose LOG_SITES. With
  // ownLevels at 1 the same call below takes effect.
  EXPECT_EQ(log.level, LOG_SITES) << "a log without levels of its own shows sites";
  log.ownLevels = 1;
  log.SetLevel(LOG_BRIEF);
  EXPECT_EQ(log.level, LOG_BRIEF);
  EXPECT_EQ(log.Write("one"), 1);
  log.Enable(0);
  EXPECT_EQ(log.Write("two"), 0);
  EXPECT_EQ(systemLog.IsOpen(), 1) << "the system log belongs to its owner";
  log.SetLevel(LOG_NONE);
  log.Enable(1);
  // At LOG_NONE a request to enable is refused: the flag stays 0 after Enable(1).
  EXPECT_EQ(log.enabled, 0);
  const std::string text = Text();
  EXPECT_NE(text.find("one"), std::string::npos);
  EXPECT_EQ(text.find("two"), std::string::npos);
}

TEST_F(ServiceLogTest, OwnFileAtLevelNoneStaysClosed) {
  APPLOG own("OWNLOG");
  // Bound without a system log, the service log creates a file object of its own and marks it with
  // ownsFile. The directory is set on that object before the first Enable, which could open the
  // file.
  own.Bind(nullptr, nullptr, 0);
  ASSERT_NE(own.file, nullptr);
  EXPECT_EQ(own.ownsFile, 1);
  own.file->SetDirectory(dir.Path().c_str());
  own.SetLevel(LOG_NONE);
  own.Enable(1);
  EXPECT_EQ(own.Write("x"), 0);
  // LOG_NONE must suppress the file itself, not just its lines: no empty OWNLOG.TXT may appear.
  EXPECT_FALSE(dir.Exists("OWNLOG.TXT"));
  own.SetLevel(LOG_SITES);
  own.Enable(1);
  EXPECT_EQ(own.Write("line\twith\ttabs"), 1);
  own.Enable(0);
  // Tabs are written as a backslash and a "t", hence the doubled backslashes in the expected text.
  EXPECT_NE(dir.Read("OWNLOG.TXT").find("line\\twith\\ttabs"), std::string::npos);
}

TEST_F(ServiceLogTest, LinkEventLines) {
  APPCONNECTION* connection = new APPCONNECTION(nullptr, "c", "127.0.0.2", "80", "Windows Sockets");
  connection->AddRef();
  COMMLINK* link = new COMMLINK(LINK_BOTH);
  link->AddRef();
  connection->SetLink(link, 1);
  DATAREQUEST* request = new DATAREQUEST("GET /", 0);
  request->AddRef();
  request->requestId = IDVALUE(0x2fa);
  // The printed code is errorCode, except that 9998 gives way to lastSocketError: the second case
  // prints 10054, while the first prints 9989 although a socket error is set as well. A null text
  // drops its word and gives "Link from".
  struct CASE {
    int32_t errorCode, lastSocketError;
    const char* text;
    const char* expected;
  } cases[] = {
      {9989, 10054, "Closed", "Link Closed from 127.0.0.2 (ID=2fa), Code = 9989"},
      {9998, 10054, nullptr, "Link from 127.0.0.2 (ID=2fa), Code = 10054"},
      {9988, 0, "Timeout", "Link Timeout from 127.0.0.2 (ID=2fa), Code = 9988"},
  };
  for (const CASE& c : cases) {
    link->errorCode = c.errorCode;
    link->lastSocketError = c.lastSocketError;
    log.LogLinkEvent(connection, request, c.text);
  }
  // Without a connection the host is empty, which leaves two spaces after "from" in the expected
  // line. The ID and the code both become "unknown".
  log.LogLinkEvent(nullptr, nullptr, "Lost");
  // The number of the client request an outbound request was made for.
  APPREQUEST* process = new APPREQUEST;
  process->AddRef();
  DATAREQUEST* client = new DATAREQUEST("GET /client", 0);
  client->AddRef();
  client->requestId = IDVALUE(0xabc);
  process->message = client;
  // From here the line carries the client request's number, abc, in place of the outbound
  // request's own 2fa. The code is still 9988, left in the link by the last case of the loop.
  request->process = process;
  log.LogLinkEvent(connection, request, "Failed");
  process->logSuppressed = 1;
  log.LogLinkEvent(connection, request, "Suppressed");
  // A long text is cut to the line's 127 characters.
  log.LogLinkEvent(connection, nullptr, std::string(300, 'x').c_str());

  const std::string text = Text();
  for (const CASE& c : cases) EXPECT_NE(text.find(c.expected), std::string::npos) << c.expected;
  EXPECT_NE(text.find("Link Lost from  (ID=unknown), Code = unknown"), std::string::npos);
  EXPECT_NE(text.find("Link Failed from 127.0.0.2 (ID=abc), Code = 9988"), std::string::npos);
  EXPECT_EQ(text.find("Suppressed"), std::string::npos);
  // "Link " takes 5 characters and 122 of the 300 letters fill the line to 127. The host, ID and
  // code are cut off, but the newline must still follow.
  EXPECT_NE(text.find("Link " + std::string(122, 'x') + "\n"), std::string::npos);

  // These pointers were set by plain assignment, with no reference taken. They are cleared before
  // the releases so that no object reaches another through them while it is being destroyed.
  request->process = nullptr;
  process->message = nullptr;
  process->Release();
  client->Release();
  request->Release();
  connection->Release();
}

TEST_F(ServiceLogTest, TransferLineOnlyWhenAByteCounterMoved) {
  APPUSER* user = new APPUSER("127.0.0.2", "grace");
  user->AddRef();
  user->transferCounters[UC_CACHE] = 77;
  // Bytes from the cache alone do not earn a line, though their count is printed once a line is
  // written. The four counters set next have different values, so a swapped pair would show in the
  // text.
  EXPECT_EQ(log.WriteTransferLine(user), 0);
  user->transferCounters[UC_SENT] = 1;
  user->transferCounters[UC_RECEIVED] = 2;
  user->transferCounters[UC_ACCEPTED] = 3;
  user->transferCounters[UC_RETURNED] = 4;
  EXPECT_EQ(log.WriteTransferLine(user), 1);
  EXPECT_NE(Text().find("USER grace sent 1 bytes outbound, received 2 bytes, 3 bytes accepted, "
                        "4 bytes returned, 77 bytes from cache"),
            std::string::npos);
  user->Release();
}

TEST_F(ServiceLogTest, CopyAnswersWhetherTheCopyWasMade) {
  char name[256];
  APPLOG unbound("UNBOUND");
  // The name is filled in even when no copy can be made, so the caller must go by the return value
  // and not by the name.
  EXPECT_EQ(unbound.CopyToFile(name, sizeof(name)), 0);
  EXPECT_STREQ(name, "UNBOUND.LOG");

  // The log file vanished: no copy to show.
  APPLOG own("WDCOPYTEST");
  own.Bind(nullptr, nullptr, 0);
  own.file->SetDirectory(dir.Path().c_str());
  EXPECT_EQ(own.CopyToFile(name, sizeof(name)), 0);

  log.Write("copied line");
  EXPECT_EQ(log.CopyToFile(name, sizeof(name)), 1);
  EXPECT_STREQ(name, "TESTSVC.LOG");
  FILE* copy = std::fopen(name, "rb");
  ASSERT_NE(copy, nullptr);
  char buffer[4096] = {};
  size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, copy);
  std::fclose(copy);
  // The name has no directory, so the copy lands in the working directory and not in the temporary
  // one. The test has to remove it itself.
  std::remove(name);
  EXPECT_NE(std::string(buffer, n).find("copied line"), std::string::npos);
  // A buffer too small for the name is cut, never overrun.
  char small[6];
  log.CopyToFile(small, sizeof(small));
  // Six bytes hold five characters and the terminating zero, so "TESTSVC.LOG" becomes "TESTS".
  EXPECT_STREQ(small, "TESTS");
  std::remove(small);
}

TEST(ServiceLog, TypeLogBindsToTheSystemLogOrAFileOfItsOwn) {
  TESTTYPE* type = new TESTTYPE("BINDSVC");
  type->AddRef();
  LOGFILE systemLog("SYSTEM");
  BindTypeLog(type, &systemLog, LOG_FULL);
  EXPECT_EQ(type->log->file, &systemLog);
  // LOG_FULL was asked for, but a type log on the shared system log has no levels of its own and
  // falls back to LOG_SITES. With its own file, below, it takes the level it is given.
  EXPECT_EQ(type->log->level, LOG_SITES);
  BindTypeLog(type, nullptr, LOG_NONE);
  EXPECT_NE(type->log->file, &systemLog);
  EXPECT_EQ(type->log->ownsFile, 1);
  EXPECT_EQ(type->log->level, LOG_NONE);
  // A null type must be tolerated; the call has nothing to bind.
  BindTypeLog(nullptr, &systemLog, LOG_FULL);
  type->Release();
}

}  // namespace
