// Split downloads end to end: the built program with two simulated modem
// lines fetches a large document over both at once, the later part with a
// byte-range request, and joins the two pieces into the one reply and the one
// cached copy byte for byte. A tail the origin answers with the whole
// document, or with a range that starts elsewhere, is ended at once and
// refused, and the first transfer finishes alone; the site then learns that
// it ignores ranges.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "pagesrig.h"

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
// of the range by then). "counted" answers the range in 64 KB pieces as fast
// as the gateway takes them, with the gateway's port of that connection in
// "tail-port-NAME" and the bytes sent so far in "tail-sent-NAME" (each
// written whole, then renamed). Every request goes to requests.txt as "NAME RANGE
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
def put(name, text):
  with open(os.path.join(folder, name + '.tmp'), 'w') as f:
    f.write(text)
  os.replace(os.path.join(folder, name + '.tmp'), os.path.join(folder, name))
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
      elif mode == 'counted':
        piece = body[first:last + 1]
        put('tail-port-' + name, str(peer[1]))
        c.sendall(('HTTP/1.1 206 Partial Content\r\n%sContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n'
                   % (head, first, last, n, len(piece))).encode())
        for at in range(0, len(piece), 65536):
          c.sendall(piece[at:at + 65536])
          put('tail-sent-' + name, str(min(at + 65536, len(piece))))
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

// A browser that stops reading. Arguments: proxy port, origin port, URL,
// folder, document name, size. It asks through the proxy with a small
// receive buffer and reads only the reply's first bytes; once the tail's
// origin has sent nothing more for a second (at most 30 s) it tells what the
// gateway took of the tail meanwhile, then reads the rest and tells whether
// the whole is the document. One "name=value" per line; every socket read
// waits at most 60 s and every loop ends with its data.
constexpr const char* kPausingBrowser = R"PY(
import hashlib, os, socket, sys, time
proxy, origin, url, folder, name, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
def pattern(n):
  block = bytes((i * 13 + i // 256) & 0xff for i in range(65536))
  return (block * (n // len(block) + 1))[:n]
def text(file):
  try:
    with open(os.path.join(folder, file)) as f:
      return f.read().strip()
  except OSError:
    return ''
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.settimeout(60)
s.connect(('127.0.0.1', proxy))
s.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' % url).encode())
got = b''
while b'\r\n\r\n' not in got and len(got) < 65536:
  more = s.recv(65536)
  if not more:
    break
  got += more
head, _, got = got.partition(b'\r\n\r\n')
print('status=%s' % head.split(b'\r\n')[0].decode('latin-1'))
for _ in range(1200):
  if text('tail-port-' + name):
    break
  time.sleep(0.05)
last, still = '', 0
for _ in range(600):
  sent = text('tail-sent-' + name)
  still = still + 1 if sent and sent == last else 0
  last = sent
  if still >= 20:
    break
  time.sleep(0.05)
port = int(text('tail-port-' + name) or 0)
sent = int(last or 0)
print('tail_sent_while_paused=%d' % sent)
print('tail_took_while_paused=%d' % (sent - kernel_queue(origin, port)))
digest = hashlib.sha256(got)
count = len(got)
for _ in range(1 << 31):
  if count >= n:
    break
  more = s.recv(1 << 20)
  if not more:
    break
  count += len(more)
  digest.update(more)
s.close()
print('count=%d' % count)
print('same=%d' % (digest.hexdigest() == hashlib.sha256(pattern(n)).hexdigest()))
)PY";

std::string Pattern(size_t n) {
  std::string block(65536, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 13 + i / 256) & 0xff);
  std::string out;
  out.reserve(n + block.size());
  while (out.size() < n) out += block;
  out.resize(n);
  return out;
}

// "" when the body is the pattern of n bytes; else where it differs.
std::string Difference(const std::string& body, size_t n) {
  const std::string expected = Pattern(n);
  if (body == expected) return "";
  size_t at = 0;
  while (at < body.size() && at < n && body[at] == expected[at]) ++at;
  return "size " + std::to_string(body.size()) + ", first difference at " + std::to_string(at);
}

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
        "[HTTP Cache]\nMemory Cache Size = 49152\n"
        "[HTTP Splitting]\nSplit Enabled = YES\nSplit HTTP Requests = YES\nMinimum Size = 100000\n"
        "BPS Multiple = 1\nMaximum Size = 0\nPosition Adjustment = 0\nDynamic Adjustment = NO\n"
        "Try All Servers = NO\n");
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
      ASSERT_EQ(reply.status, 200) << reply.head << reply.body;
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

TEST_F(HttpSplit, ABrowserThatStopsReadingHoldsTheTailBackAndStillGetsEveryByte) {
  // Both halves come as fast as the gateway takes them; the browser stops
  // after the first bytes. The head's part is held back by the browser; the
  // tail's must be too: while the browser reads nothing, the gateway takes
  // only a little of the tail, not the whole of it. (What the origin sent
  // also counts the bytes the kernels hold on the tail's connection; those
  // are left out.)
  const size_t size = 32u << 20;
  const std::string url = Url("paused", size, "counted", 0);
  Dir().Write("browser.py", std::string(kPyKernelQueue) + kPausingBrowser);
  const std::string command = "timeout 300 /usr/bin/python3 " + std::string(Dir() / "browser.py") + " " +
                              std::to_string(httpPort) + " " + std::to_string(originPort) + " " + url + " " +
                              Dir().Path() + " paused " + std::to_string(size) + " > " +
                              std::string(Dir() / "browser.out") + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << Dir().Read("browser.out");
  std::map<std::string, std::string> report;
  std::istringstream lines(Dir().Read("browser.out"));
  std::string line;
  for (int n = 0; n < 100 && std::getline(lines, line); ++n)
    if (const size_t at = line.find('='); at != std::string::npos) report[line.substr(0, at)] = line.substr(at + 1);
  EXPECT_EQ(report["status"], "HTTP/1.1 200 OK") << Dir().Read("browser.out");
  EXPECT_EQ(report["count"], std::to_string(size)) << Dir().Read("browser.out") << SystemLog(Dir());
  EXPECT_EQ(report["same"], "1");
  const std::vector<std::string> ranges = Ranges("paused");
  ASSERT_EQ(ranges.size(), 1u) << Dir().Read("requests.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ranges[0], m, std::regex("bytes=(\\d+)-(\\d+) \\S+"))) << ranges[0];
  const long long tail = std::stoll(m[2]) - std::stoll(m[1]) + 1;
  ASSERT_FALSE(report["tail_took_while_paused"].empty()) << Dir().Read("browser.out");
  EXPECT_LT(std::stoll(report["tail_took_while_paused"]), tail / 2) << Dir().Read("browser.out");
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

}  // namespace
