// Split downloads end to end: the built program with two simulated modem
// lines fetches a large document over both at once, the later part with a
// byte-range request, and joins the two pieces into the one reply and the one
// cached copy byte for byte. A tail the origin answers with the whole
// document, or with a range that starts elsewhere, is ended at once and
// refused, and the first transfer finishes alone; the site then learns that
// it ignores ranges.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "pagesrig.h"
#include "pattern.h"

#include "gateways/ftprig.h"

namespace {

constexpr const char* kPassword = "split-pw";

// The origin. "/doc/NAME/N/MODE/GATE": N bytes of a fixed pattern, with
// "Accept-Ranges: bytes" unless MODE is "whole". A range request is
// answered by MODE: "ranges" the bytes asked for (206), "whole" the whole document (200), "elsewhere" a 206
// whose bytes start at 0, "late" the bytes asked for, of which all but the
// first 64 KB only once the first transfer's connection was closed, or
// after 3 s (or never, when this one was closed). "whole" and "elsewhere" send the first 64 KB of
// their answer and wait (at most 20 s) for the gateway to close the
// connection, writing "tail ended NAME" or "tail open NAME" to events.txt,
// and send the rest only to a gateway still reading. After a range answer the origin reads until the gateway closes
// that connection and then creates the file "tail-NAME"; "late" creates it
// after its first 64 KB instead, "whole" and "elsewhere" after their wait. A
// plain request sends its first 128 KB at
// once and, with GATE 1, the rest only once "tail-NAME" exists (waiting at
// most 30 s; "late" half a second longer, so the gateway has the first bytes
// of the range by then). Every request goes to requests.txt as "NAME RANGE
// SOURCE-ADDRESS"; a first transfer that the gateway closes writes "cut NAME"
// to events.txt.
constexpr const char* kOriginServe = R"PY(
def pattern(n):
  block = bytes((i * 13 + i // 256) & 0xff for i in range(65536))
  return (block * (n // len(block) + 1))[:n]
def ended_soon(c):
  # The gateway closes the connection within 20 s (reading what it sends).
  c.settimeout(0.05)
  try:
    for _ in range(400):
      try:
        if not c.recv(65536):
          return True
      except socket.timeout:
        pass
  except OSError:
    return True
  finally:
    c.settimeout(60)
  return False
def serve(c, peer):
  c.settimeout(60)
  try:
    data = read_head(c)
    if data is None:
      return
    lines = data.split(b'\r\n\r\n')[0].decode('latin-1').split('\r\n')
    parts = lines[0].split(' ')[1].split('/doc/', 1)[1].split('/')
    name, n, mode, gate = parts[0], int(parts[1]), parts[2], parts[3] == '1'
    asked = ''
    for line in lines[1:]:
      key, _, value = line.partition(':')
      if key.strip().lower() == 'range':
        asked = value.strip()
    log('requests.txt', '%s %s %s' % (name, asked or '-', peer[0]))
    body = pattern(n)
    head = 'Content-Type: application/octet-stream\r\nCache-Control: max-age=600\r\n'
    if mode != 'whole':
      head += 'Accept-Ranges: bytes\r\n'
    if asked:
      first, last = asked.split('=')[1].split('-')
      first, last = int(first), int(last or n - 1)
      if mode in ('whole', 'elsewhere'):
        at = 0 if mode == 'elsewhere' else first
        piece = body if mode == 'whole' else body[at:at + last - first + 1]
        if mode == 'whole':
          answer = 'HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n' % (head, n)
        else:
          answer = ('HTTP/1.1 206 Partial Content\r\n%sContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n'
                    % (head, at, at + len(piece) - 1, n, len(piece)))
        c.sendall(answer.encode() + piece[:65536])
        ended = ended_soon(c)
        log('events.txt', 'tail %s %s' % ('ended' if ended else 'open', name))
        open(os.path.join(folder, 'tail-' + name), 'w').close()
        if not ended:
          c.sendall(piece[65536:])
        return
      elif mode == 'late':
        piece = body[first:last + 1]
        c.sendall(('HTTP/1.1 206 Partial Content\r\n%sContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n'
                   % (head, first, last, n, len(piece))).encode() + piece[:65536])
        open(os.path.join(folder, 'tail-' + name), 'w').close()
        c.settimeout(0.05)
        for _ in range(60):
          if os.path.exists(os.path.join(folder, 'cut-' + name)):
            break
          try:
            if not c.recv(65536):
              return
          except socket.timeout:
            pass
        c.settimeout(60)
        c.sendall(piece[65536:])
      else:
        piece = body[first:last + 1]
        c.sendall(('HTTP/1.1 206 Partial Content\r\n%sContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n'
                   % (head, first, last, n, len(piece))).encode() + piece)
      for _ in range(1000):
        if not c.recv(65536):
          break
      open(os.path.join(folder, 'tail-' + name), 'w').close()
      return
    c.sendall(('HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n' % (head, n)).encode())
    at = 131072
    c.sendall(body[:at])
    for _ in range(600 if gate else 0):
      if os.path.exists(os.path.join(folder, 'tail-' + name)):
        break
      time.sleep(0.05)
    if gate and mode == 'late':
      time.sleep(0.5)
    try:
      while at < n:
        c.sendall(body[at:at + 65536])
        at += 65536
    except OSError:
      log('events.txt', 'cut ' + name)
      open(os.path.join(folder, 'cut-' + name), 'w').close()
  except OSError:
    pass
  finally:
    c.close()
)PY";

std::string Difference(const std::string& body, size_t n) { return PatternDifference(body, n); }

class HttpSplit : public Installation {
 protected:
  // The program with two simulated modem lines (57,600 and 28,800 bits per
  // second) brought up, splitting documents of 100,000 bytes or more; and the
  // origin.
  void SetUp() override {
    Install(kPassword);
    ASSERT_FALSE(HasFatalFailure());
    // (Proxy networking on: the status text that shows the lines answers.)
    Add("[Server Communications]\nEnable Proxy Networking = YES\nTCP/IP Outbound Interfaces = DYNAMIC\n"
        "[Network Interface - Line 1]\nPhonebook Entry = Fast\nConnect Upon Request = YES\n"
        "[Network Interface - Line 2]\nPhonebook Entry = Slow\nConnect Upon Request = YES\n"
        "[HTTP Configuration]\nPersistent Server Connections = NO\n"
        "[HTTP Cache]\nMemory Cache Size = 16384\n" + CacheSettings() +
        "[HTTP Splitting]\nSplit Enabled = YES\nSplit HTTP Requests = YES\nMinimum Size = 100000\n"
        "BPS Multiple = 1\nMaximum Size = 0\nPosition Adjustment = 0\nDynamic Adjustment = NO\n"
        "Try All Servers = NO\nSplit FTP Requests = YES\n");
    Dir().Write("PHONEBK.INI",
                "[Fast]\nBackend=simulated\nDevice Type=modem\nDevice Name=Sim Modem 1\nUser Name=erin\n"
                "Password=\"\"\nSimulated Delay=1\nSimulated Speed=57600\nSimulated Address=127.1.0.1\n"
                "[Slow]\nBackend=simulated\nDevice Type=modem\nDevice Name=Sim Modem 2\nUser Name=erin\n"
                "Password=\"\"\nSimulated Delay=1\nSimulated Speed=28800\nSimulated Address=127.2.0.1\n");
    originPort = FreePort();
    origin = std::make_unique<ORIGINRUN>(
        Dir(), "origin", std::string(kPyOriginHead) + kOriginServe + kPyAcceptLoop,
        std::vector<std::string>{std::to_string(originPort), Dir().Path(), Dir() / "origin.up"},
        Dir() / "origin.up");
    ASSERT_TRUE(origin->Up()) << Dir().Read("origin.log");
    ASSERT_NE(Start(), nullptr);
    ASSERT_FALSE(HasFatalFailure());
    for (const char* line : {"1", "2"}) {
      const CURLREPLY reply = Curl(Proxy() + "/Gateway-Administration",
                                   {"--data", std::string("?pswd=") + kPassword +
                                                  "&Gateway-Connection=line=" + line + "&connect=up"},
                                   false);
      ASSERT_EQ(reply.status, 200) << reply.error << reply.head << reply.body << "\nthe log: " << SystemLog(Dir());
    }
    ASSERT_TRUE(Eventually([&] {
      const std::string status = Status();
      return std::regex_search(status, std::regex("Line 1 \\w+ Connected")) &&
             std::regex_search(status, std::regex("Line 2 \\w+ Connected"));
    }, 20000)) << Status();
  }
  void TearDown() override {
    Installation::TearDown();
    origin.reset();
  }
  // More lines of the cache's section.
  virtual std::string CacheSettings() const { return ""; }
  std::string Status() { return Curl(Proxy() + "/Gateway-Status-Query", {}, false).body; }
  std::string Url(const std::string& name, size_t n, const std::string& mode, int gate) const {
    return "http://127.0.0.1:" + std::to_string(originPort) + "/doc/" + name + "/" + std::to_string(n) + "/" +
           mode + "/" + std::to_string(gate);
  }
  // The origin's record of the requests for one document: "RANGE SOURCE" each.
  std::vector<std::string> Asked(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream lines(Dir().Read("requests.txt"));
    std::string line;
    for (int n = 0; n < 1000 && std::getline(lines, line); ++n)
      if (line.rfind(name + " ", 0) == 0) out.push_back(line.substr(name.size() + 1));
    return out;
  }
  // The range requests among them.
  std::vector<std::string> Ranges(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& line : Asked(name))
      if (line[0] != '-') out.push_back(line);
    return out;
  }
  CURLREPLY Fetch(const std::string& url) { return Curl(url, {"--max-time", "60"}); }

  int originPort = 0;
  std::unique_ptr<ORIGINRUN> origin;
};

constexpr size_t kSize = 1500000;

TEST_F(HttpSplit, ALargeDocumentComesOverTwoLinesAndIsJoinedByteForByte) {
  const std::string url = Url("joined", kSize, "ranges", 1);
  const CURLREPLY first = Fetch(url);
  EXPECT_EQ(first.status, 200) << first.head;
  EXPECT_EQ(first.body.size(), kSize) << first.head << SystemLog(Dir()) << Dir().Read("stderr.txt");
  EXPECT_EQ(Difference(first.body, kSize), "");
  // One range request for the later part, up to the last byte, on a line of its own.
  const std::vector<std::string> ranges = Ranges("joined");
  ASSERT_EQ(ranges.size(), 1u) << Dir().Read("requests.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ranges[0], m, std::regex("bytes=(\\d+)-(\\d+) \\S+"))) << ranges[0];
  const long long split = std::stoll(m[1]);
  EXPECT_GT(split, 0);
  EXPECT_LT(split, (long long)kSize);
  EXPECT_EQ(std::stoll(m[2]), (long long)kSize - 1);
  EXPECT_EQ(Asked("joined").size(), 2u) << Dir().Read("requests.txt");
  // The cached copy is the whole document: the next browser gets it without the origin.
  const CURLREPLY again = Fetch(url);
  EXPECT_EQ(again.status, 200) << again.head;
  EXPECT_EQ(Difference(again.body, kSize), "") << "the cached copy";
  EXPECT_EQ(Asked("joined").size(), 2u) << Dir().Read("requests.txt") << SystemLog(Dir()) << Dir().Read("stderr.txt");
}

// A request the gateway runs itself (no browser waits for it) is split like
// a browser's: its later part comes with a range request of its own, and the
// copy kept is the whole document, which the next browser gets from the cache.
TEST_F(HttpSplit, ALargeDocumentFetchedByTheGatewaysOwnRequestIsSplitAndKeptWhole) {
  const std::string url = Url("local", kSize, "ranges", 1);
  const CURLREPLY queued = Curl("http://wendrake/Gateway-User-Request",
                                {"--data", "start=now&frequency=never&duration=once&web_url=" + url});
  ASSERT_EQ(queued.status, 200) << queued.error << queued.head << queued.body;
  EXPECT_TRUE(Eventually([&] { return Dir().Exists("tail-local"); }, 30000)) << Dir().Read("requests.txt")
                                                                             << SystemLog(Dir());
  const std::vector<std::string> ranges = Ranges("local");
  ASSERT_EQ(ranges.size(), 1u) << Dir().Read("requests.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ranges[0], m, std::regex("bytes=(\\d+)-(\\d+) \\S+"))) << ranges[0];
  EXPECT_EQ(std::stoll(m[2]), (long long)kSize - 1);
  // The run ends once both parts are in; the next browser is served from the copy.
  CURLREPLY again;
  EXPECT_TRUE(Eventually([&] {
    again = Fetch(url);
    return Difference(again.body, kSize).empty();
  }, 30000)) << Difference(again.body, kSize) << SystemLog(Dir());
  EXPECT_EQ(Asked("local").size(), 2u) << Dir().Read("requests.txt") << SystemLog(Dir());
}

// With the cache off a large document is split and joined all the same:
// the pieces meet in the reply's own object, which is let go at its end (the
// next browser has the origin asked again, in two pieces again).
class HttpSplitCacheOff : public HttpSplit {
 protected:
  std::string CacheSettings() const override { return "Cache = NO\n"; }
};

TEST_F(HttpSplitCacheOff, ALargeDocumentIsSplitAndJoinedWithTheCacheOff) {
  const std::string url = Url("uncached", kSize, "ranges", 1);
  for (size_t fetch = 1; fetch <= 2; ++fetch) {
    SCOPED_TRACE(fetch);
    const CURLREPLY reply = Fetch(url);
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(Difference(reply.body, kSize), "") << SystemLog(Dir());
    EXPECT_EQ(Ranges("uncached").size(), fetch) << Dir().Read("requests.txt");
    EXPECT_EQ(Asked("uncached").size(), 2 * fetch) << Dir().Read("requests.txt");
  }
}

TEST_F(HttpSplit, AHeadReachingTheSplitWhileTheTailStillArrivesIsServedWhenTheTailEnds) {
  // The head gives its connection up at the split point and its browser gets
  // the rest from the tail's piece. (Should the gateway not yet have the
  // tail's first bytes when the head gets there, the head goes on alone: the
  // browser's bytes are the same either way.)
  const std::string url = Url("late", kSize, "late", 1);
  const CURLREPLY reply = Fetch(url);
  EXPECT_EQ(reply.status, 200) << reply.head;
  EXPECT_EQ(reply.body.size(), kSize) << SystemLog(Dir()) << Dir().Read("stderr.txt");
  EXPECT_EQ(Difference(reply.body, kSize), "");
  EXPECT_EQ(Ranges("late").size(), 1u) << Dir().Read("requests.txt");
  const CURLREPLY again = Fetch(url);
  EXPECT_EQ(Difference(again.body, kSize), "") << "the cached copy " << again.head << SystemLog(Dir()) << Dir().Read("stderr.txt");
  EXPECT_EQ(Asked("late").size(), 2u) << Dir().Read("requests.txt") << Dir().Read("events.txt");
}

TEST_F(HttpSplit, ATailAnsweredOtherThanAskedIsRefusedAndTheFirstTransferFinishesAlone) {
  const struct {
    const char* name;
    const char* mode;
  } cases[] = {{"elsewhere", "elsewhere"}, {"whole", "whole"}};  // (the second one teaches the site)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = Url(c.name, kSize, c.mode, 1);
    const CURLREPLY reply = Fetch(url);
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(reply.body.size(), kSize);
    EXPECT_EQ(Difference(reply.body, kSize), "");
    EXPECT_EQ(Ranges(c.name).size(), 1u) << Dir().Read("requests.txt");
    // The tail's connection was ended at the first bytes of its answer: the
    // origin saw it close before it sent the rest.
    const std::string events = Dir().Read("events.txt");
    EXPECT_NE(events.find(std::string("tail ended ") + c.name + "\n"), std::string::npos) << events;
    const CURLREPLY again = Fetch(url);
    EXPECT_EQ(Difference(again.body, kSize), "") << "the cached copy";
  }
}

TEST_F(HttpSplit, ASiteThatAnswersARangeWithTheWholeDocumentIsNotSplitAgain) {
  // A server that says nothing of ranges is split while its support is not
  // known; its tail answered with the whole document tells the site ignores
  // ranges, and the next document is fetched in one piece.
  const struct {
    const char* name;
    int gate;
    size_t ranges;
  } steps[] = {{"first", 1, 1}, {"second", 0, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const CURLREPLY reply = Fetch(Url(step.name, kSize, "whole", step.gate));
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(Difference(reply.body, kSize), "");
    EXPECT_EQ(Ranges(step.name).size(), step.ranges) << Dir().Read("requests.txt");
  }
}

// An FTP server of the test's own on the Python FTP server library, serving
// a folder to anonymous users at a bounded rate (bytes per second on each
// data connection; a transfer from a restart position at `restartedRate`
// when given), so that a transfer is still under way when a second one
// starts. It writes each REST it is sent ("REST N"), the position each
// RETR starts at ("RETR N"), each USER ("USER") and each transfer's end
// ("END") to its log; with `restarts` off it refuses REST.
class SPLITFTPSERVER : public PYFTPSERVER {
 public:
  SPLITFTPSERVER(const TEMPDIR& work, const std::string& root, int bytesPerSecond, bool restarts,
                 int restartedRate = 0)
      : m_log(work / ("ftp-" + std::to_string(bytesPerSecond) + "-" + std::to_string(restarts) + "-" +
                      std::to_string(restartedRate) + ".log")) {
    if (!Available()) return;
    work.Write("splitftp.py", R"PY(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer
root, port, log, rate, restarts = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5] == '1'
restarted_rate = int(sys.argv[6])
def note(text):
    with open(log, 'a') as f:
        f.write(text + '\n')
class Handler(FTPHandler):
    def ftp_REST(self, line):
        note('REST ' + line)
        if not restarts:
            self.respond('502 Command not implemented.')
            return
        return FTPHandler.ftp_REST(self, line)
    def ftp_USER(self, line):
        note('USER')
        return FTPHandler.ftp_USER(self, line)
    def on_file_sent(self, file):
        note('END')
    def on_incomplete_file_sent(self, file):
        note('END')
    def ftp_RETR(self, path):
        note('RETR %d' % self._restart_position)
        if self._restart_position and restarted_rate and self.data_channel:
            self.data_channel.write_limit = restarted_rate
        return FTPHandler.ftp_RETR(self, path)
class Slow(ThrottledDTPHandler):
    read_limit = rate
    write_limit = rate
Handler.dtp_handler = Slow
authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
Handler.authorizer = authorizer
open(log, 'a').close()
FTPServer(('127.0.0.1', port), Handler).serve_forever()
)PY");
    Start({work / "splitftp.py", root, kPortArgument, m_log, std::to_string(bytesPerSecond), restarts ? "1" : "0",
           std::to_string(restartedRate)});
  }
  std::string Log() const { return ReadFile(m_log); }
  // The lines starting with `word` ("USER", "RETR", "REST 0") written, or
  // written before the first transfer ended.
  int Seen(const std::string& word, bool beforeFirstEnd = false) const {
    std::istringstream lines(Log());
    std::string line;
    int seen = 0;
    for (int n = 0; n < 1000 && std::getline(lines, line) && !(beforeFirstEnd && line == "END"); ++n)
      seen += line.rfind(word, 0) == 0;
    return seen;
  }
  int SeenBeforeFirstEnd(const std::string& word) const { return Seen(word, true); }
  // The positions the RETRs it was sent started at.
  std::vector<long long> Retrievals() const {
    std::vector<long long> out;
    std::istringstream lines(Log());
    std::string line;
    for (int n = 0; n < 1000 && std::getline(lines, line); ++n)
      if (line.rfind("RETR ", 0) == 0) out.push_back(std::stoll(line.substr(5)));
    return out;
  }

 private:
  std::string m_log;
};

TEST_F(HttpSplit, AnFtpFileComesInTwoTransfersAndIsJoinedByteForByte) {
  // A server that restarts transfers: the later part is fetched from the
  // split point over a second connection while the first still runs, and the
  // two are joined, whether the later part is in first or the first transfer
  // reaches the split point first (and then waits for the rest). One that
  // refuses REST: the second transfer never starts and the first brings the
  // whole file alone. The second logs in while the first still streams, also
  // when the first streams fast.
  constexpr size_t kFile = 2 * 1024 * 1024;
  TEMPDIR served;
  const struct {
    const char* name;
    const char* file;
    size_t size;
    int rate;
    bool restarts;
    int restartedRate;
    size_t transfers;
  } cases[] = {{"restarts", "twice.bin", kFile, 400000, true, 0, 2},
               {"restarts, the first streaming fast", "fast.bin", 3 * kFile, 1500000, true, 0, 2},
               {"restarts, the later part slower", "waits.bin", kFile, 400000, true, 120000, 2},
               {"refuses REST", "once.bin", kFile, 400000, false, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served.Write(c.file, BytePattern(c.size));
    SPLITFTPSERVER server(Dir(), served.Path(), c.rate, c.restarts, c.restartedRate);
    if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port) + "/" + c.file;
    const CURLREPLY reply = Fetch(url);
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(Difference(reply.body, c.size), "") << SystemLog(Dir()) << Dir().Read("stderr.txt");
    const std::vector<long long> retrievals = server.Retrievals();
    ASSERT_EQ(retrievals.size(), c.transfers) << server.Log() << SystemLog(Dir()) << Dir().Read("stderr.txt");
    EXPECT_EQ(retrievals[0], 0) << server.Log();
    if (c.restarts) {
      // The second starts at the split point, which REST told the server.
      EXPECT_GT(retrievals[1], 0) << server.Log();
      EXPECT_LT(retrievals[1], (long long)c.size) << server.Log();
      EXPECT_NE(server.Log().find("REST " + std::to_string(retrievals[1]) + "\n"), std::string::npos)
          << server.Log();
      // Its log-in was not held back behind the first transfer.
      EXPECT_EQ(server.SeenBeforeFirstEnd("USER"), 2) << server.Log();
    }
    // The cached copy is the whole file: the next browser gets it without the server.
    const CURLREPLY again = Fetch(url);
    EXPECT_EQ(again.status, 200) << again.head;
    EXPECT_EQ(Difference(again.body, c.size), "") << "the cached copy";
    EXPECT_EQ(server.Retrievals().size(), c.transfers) << server.Log();
  }
}

TEST_F(HttpSplit, TwoFtpFetchesAtOnceLogInWhileTheFirstStreamsFast) {
  // Two whole files of one server (it refuses REST, so neither is split), the
  // second asked for while the first streams fast: the second's log-in and
  // transfer are not held back until the first transfer ends.
  constexpr size_t kFile = 6 * 1024 * 1024;
  TEMPDIR served;
  served.Write("first.bin", BytePattern(kFile));
  served.Write("second.bin", BytePattern(kFile));
  SPLITFTPSERVER server(Dir(), served.Path(), 1500000, false);
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  const std::string base = "ftp://127.0.0.1:" + std::to_string(server.port) + "/";
  CURLREPLY first;
  std::thread browser([&] { first = Fetch(base + "first.bin"); });
  // The second starts once the first transfer runs (bounded: 10 s).
  for (int n = 0; n < 1000 && server.Retrievals().empty(); ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const CURLREPLY second = Fetch(base + "second.bin");
  browser.join();
  EXPECT_EQ(first.status, 200) << first.head;
  EXPECT_EQ(second.status, 200) << second.head;
  EXPECT_EQ(Difference(first.body, kFile), "");
  EXPECT_EQ(Difference(second.body, kFile), "");
  EXPECT_EQ(server.SeenBeforeFirstEnd("RETR"), 2) << server.Log() << SystemLog(Dir());
  // The first file's head told that the server does not restart: neither file
  // is split (no later part asked from a split point, no log-in beyond the two
  // transfers'), and the second asks for no restart once that was known.
  EXPECT_EQ(server.Seen("REST 0"), 0) << server.Log();
  EXPECT_EQ(server.Seen("USER"), 2) << server.Log();
}

}  // namespace
