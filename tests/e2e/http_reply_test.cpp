// How an origin's reply reaches the browser through the built program: every
// way an origin may frame its reply, persistence of both sides, HTTP/1.0
// browsers, and large bodies passed byte for byte. The origin is a small
// Python server written into the test's folder that answers each path with
// crafted bytes and writes every request it receives to a file, so the tests
// see whether a reply was taken from the cache.
#include <sys/socket.h>

#include "support/loopclient.h"
#include "origin.h"
#include "program.h"

namespace {

// The origin: each path names a reply, sent exactly as written (a "|" cuts it
// into two sends with a pause between them); "/big/N" sends N bytes of a
// fixed pattern with their length; "/slow/N" the same in small pieces. A
// "200" says it holds for an hour.
// Every request head goes to requests.txt.
constexpr const char* kOriginServe = R"PY(
PARTS_HEAD = b'HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=XyZ\r\n\r\n'
PART_ONE = b'\r\n--XyZ\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-4/30\r\n\r\nhello'
PART_TWO = b'\r\n--XyZ\r\nContent-Type: text/plain\r\nContent-Range: bytes 20-29/30\r\n\r\n0123456789'
REPLIES = {
  'cl': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello',
  'chunk-one': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n',
  'chunk-many': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nh\r\n2\r\nel\r\n|2\r\nlo\r\n0\r\n\r\n',
  'chunk-empty': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n',
  'chunk-ext': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n0;last\r\n\r\n',
  'chunk-trailer': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n',
  'chunk-garbage': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n',
  'close10': b'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello to the close',
  'close10-reset': b'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello cut by a reset',
  'http09': b'hello without any head at all',
  'interim': b'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello',
  'stray204': b'HTTP/1.1 204 No Content\r\n\r\nSTRAY',
  'stray304': b'HTTP/1.1 304 Not Modified\r\n\r\nSTRAY',
  'head': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n',
  'cl-chunked': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n',
  'split-lf': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\n|\nhello',
  'bare-lf': b'HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: 5\n\nhello',
  'early-close': b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nonly a part',
  'bad-status': b'HTTP/1.1 2x0 Broken\r\nContent-Length: 5\r\n\r\nhello',
  'bad-lengths': b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!',
  'missing': b'HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ngone',
  'parts': PARTS_HEAD + PART_ONE + b'|' + PART_TWO + b'\r\n--XyZ--\r\n',
  'parts-cut': PARTS_HEAD + PART_ONE + b'|' + PART_TWO[:-4],
  'parts-bad': PARTS_HEAD + PART_ONE + b'|\r\n--XyZ\r\nContent-Type: text/plain\r\n\r\n0123456789\r\n--XyZ--\r\n',
}
CLOSES = ('close10', 'close10-reset', 'http09', 'early-close', 'bad-status', 'bad-lengths', 'chunk-garbage',
          'parts', 'parts-cut', 'parts-bad')
lock = threading.Lock()
def log(line):
  with lock:
    with open(sys.argv[2], 'a') as f:
      f.write(line + '\n')
def pattern(n):
  block = bytes(range(256)) * 4096
  return (block * (n // len(block) + 1))[:n]
def serve(c, peer):
  c.settimeout(30)
  data = b''
  try:
    while True:
      head, data = next_head(c, data)
      if head is None:
        return
      line = head.split(b'\r\n')[0].decode('latin-1')
      log(line)
      path = line.split(' ')[1].lstrip('/')
      if path.startswith('big/') or path.startswith('slow/'):
        n = int(path.split('/')[1])
        body = pattern(n)
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n' % n)
        step = 65536 if path.startswith('big/') else 4096
        for at in range(0, n, step):
          c.sendall(body[at:at + step])
        continue
      name = path.split('?')[0]
      reply = REPLIES.get(name, REPLIES['missing'])
      # Each document holds for an hour: a whole one is answered from the cache.
      if b' 200 OK\r\n' in reply:
        reply = reply.replace(b' 200 OK\r\n', b' 200 OK\r\nCache-Control: max-age=3600\r\n', 1)
      else:
        reply = reply.replace(b' 200 OK\n', b' 200 OK\nCache-Control: max-age=3600\n', 1)
      if line.startswith('HEAD ') and name != 'head':
        reply = reply.split(b'\r\n\r\n', 1)[0] + b'\r\n\r\n'
      for n, piece in enumerate(reply.split(b'|')):
        if n:
          time.sleep(0.3)
        c.sendall(piece)
      if name == 'close10-reset':
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
        return
      if name in CLOSES or name in ('stray204', 'stray304', 'cl-chunked'):
        return
  except OSError:
    pass
  finally:
    c.close()
)PY";

// One reply as a browser saw it.
struct REPLY {
  std::string raw;
  std::string statusLine;
  std::string head;
  std::string body;
  bool reset = false;  // the gateway ended the connection with a reset
};

bool IsChunked(const std::string& head) {
  return std::regex_search(head, std::regex("\r\nTransfer-Encoding: *chunked\r\n", std::regex::icase));
}

// A chunked body from `at` (no trailers): the decoded bytes, and in `used`
// where it ends; `used` 0 while it is not all there.
std::string Dechunk(const std::string& bytes, size_t at, size_t* used) {
  std::string out;
  *used = 0;
  // Bounded by the bytes: every turn takes one chunk or stops.
  while (at < bytes.size()) {
    const size_t eol = bytes.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const size_t size = std::stoul(bytes.substr(at, eol - at), nullptr, 16);
    if (size == 0) {
      if (bytes.compare(eol + 2, 2, "\r\n") == 0) *used = eol + 4;
      return out;
    }
    if (bytes.size() < eol + 2 + size + 2) return out;
    out += bytes.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

REPLY Split(const std::string& raw) {
  REPLY r;
  r.raw = raw;
  const size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
  r.statusLine = raw.substr(0, raw.find("\r\n"));
  size_t used = 0;
  if (end != std::string::npos) r.body = IsChunked(r.head) ? Dechunk(raw, end + 4, &used) : raw.substr(end + 4);
  return r;
}

int ConnectTo(int port) { return ConnectLoopback(uint16_t(port)); }

// Everything until the gateway closes (bounded); reset tells a reset.
std::string ReadToClose(int s, bool* reset = nullptr, int ms = 20000) {
  std::string got;
  if (reset) *reset = false;
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Eventually(
      [&] {
        char buffer[65536];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) got.append(buffer, size_t(n));
        if (n < 0 && errno == ECONNRESET && reset) *reset = true;
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      ms);
  return got;
}

// One whole reply read from a kept connection: its head, then its body by its
// Content-Length or its chunks (bounded wait); empty when it did not come.
std::string ReadOneReply(int s, std::string& pending, int ms = 20000) {
  auto complete = [&]() -> size_t {
    const size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    const std::string head = pending.substr(0, end + 4);
    if (IsChunked(head)) {
      size_t used = 0;
      Dechunk(pending, end + 4, &used);
      return used;
    }
    std::smatch m;
    size_t length = 0;
    if (std::regex_search(head, m, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase)))
      length = size_t(std::stoul(m[1]));
    return pending.size() >= end + 4 + length ? end + 4 + length : 0;
  };
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Eventually(
      [&] {
        if (complete()) return true;
        char buffer[65536];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) pending.append(buffer, size_t(n));
        return n == 0 || complete() != 0;
      },
      ms);
  const size_t at = complete();
  if (!at) return std::string();
  std::string one = pending.substr(0, at);
  pending.erase(0, at);
  return one;
}

bool SendAll(int s, const std::string& bytes) {
  return send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

class HttpReply : public Program {
 protected:
  void TearDown() override { Stop(); }

  // The program with the shipped configuration, its HTTP port free, `http`
  // added to its HTTP section; and the origin.
  void Start(const std::string& http) {
    Fresh();
    Configure();
    std::string ini = Dir().Read("KESTRIL.INI");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ini, m, std::regex("\\[HTTP Configuration\\]\nTCP/IP Link = Windows Sockets\nTCP/IP Service Port = ([0-9]+)")));
    proxyPort = std::stoi(m[1]);
    if (!http.empty())
      ini = std::regex_replace(ini, std::regex("\\[HTTP Configuration\\]\n"), "[HTTP Configuration]\n" + http + "\n");
    Dir().Write("KESTRIL.INI", ini);
    originPort = FreePort();
    origin = std::make_unique<ORIGINRUN>(
        Dir(), "origin", std::string(kPyOriginHead) + kOriginServe + kPyAcceptLoop,
        std::vector<std::string>{std::to_string(originPort), Dir() / "requests.txt", Dir() / "origin.up"},
        Dir() / "origin.up");
    ASSERT_TRUE(origin->Up()) << Dir().Read("origin.log");
    program = std::make_unique<RUN>(Dir(), WENDRAKE_PROGRAM);
    ASSERT_TRUE(Ready()) << SystemLog(Dir()) << program->Errors();
    ASSERT_TRUE(Eventually([&] { return Accepts(proxyPort); }));
  }
  void Stop() {
    if (program) {
      kill(program->Pid(), SIGTERM);
      const int code = program->Wait();
      EXPECT_EQ(code, 0) << program->Errors();
      program.reset();
    }
    origin.reset();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(originPort) + "/" + path;
  }
  // A request for the path with the version and extra header lines; the
  // whole answer up to the gateway's close.
  REPLY Fetch(const std::string& path, const std::string& method = "GET", const std::string& version = "HTTP/1.1",
              const std::string& extra = "Connection: close\r\n") {
    const int s = ConnectTo(proxyPort);
    if (s < 0) return REPLY{};
    SendAll(s, method + " " + Url(path) + " " + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    bool reset = false;
    const std::string raw = ReadToClose(s, &reset);
    close(s);
    REPLY reply = Split(raw);
    reply.reset = reset;
    return reply;
  }
  // How many requests for the path reached the origin.
  size_t OriginCount(const std::string& path) {
    return Count(Dir().Read("requests.txt"), " /" + path + " ");
  }

  int proxyPort = 0;
  int originPort = 0;
  std::unique_ptr<ORIGINRUN> origin;
  std::unique_ptr<RUN> program;
};

// Every way an origin frames a reply: what the browser gets, and whether a
// second request is answered from the cache (cacheable) or goes upstream again.
struct FRAMING {
  const char* path;
  const char* method;
  const char* status;     // in the browser's status line (null: not checked)
  const char* body;       // the body the browser gets exactly (null: not checked)
  bool complete;          // the reply is whole and so may be kept
};
constexpr FRAMING kFraming[] = {
    {"cl", "GET", " 200 ", "hello", true},
    {"chunk-one", "GET", " 200 ", "hello", true},
    {"chunk-many", "GET", " 200 ", "hello", true},
    {"chunk-empty", "GET", " 200 ", "", true},
    {"chunk-ext", "GET", " 200 ", "hello", true},
    {"chunk-trailer", "GET", " 200 ", "hello", true},
    {"chunk-garbage", "GET", nullptr, nullptr, false},
    {"close10", "GET", " 200 ", "hello to the close", true},
    {"http09", "GET", nullptr, nullptr, false},
    {"interim", "GET", " 200 ", "hello", true},
    {"stray204", "GET", " 204 ", "", false},
    {"stray304", "GET", " 304 ", "", false},
    {"head", "HEAD", " 200 ", "", false},
    {"cl-chunked", "GET", " 200 ", "hello", true},
    {"split-lf", "GET", " 200 ", "hello", true},
    {"bare-lf", "GET", " 200 ", "hello", true},
    {"early-close", "GET", " 200 ", nullptr, false},
    {"bad-status", "GET", " 456 ", nullptr, false},
    {"bad-lengths", "GET", " 456 ", nullptr, false},
};

TEST_F(HttpReply, EveryUpstreamFramingReachesTheBrowserAndOnlyWholeRepliesAreKept) {
  Start("");
  for (const FRAMING& c : kFraming) {
    SCOPED_TRACE(c.path);
    const REPLY first = Fetch(c.path, c.method);
    ASSERT_FALSE(first.raw.empty()) << "no answer";
    if (c.status) {
      EXPECT_NE(first.statusLine.find(c.status), std::string::npos) << first.raw;
    }
    if (c.body) {
      EXPECT_EQ(first.body, c.body) << first.raw;
    }
    // A reply without a head passes as it came.
    if (std::string(c.path) == "http09") {
      EXPECT_EQ(first.raw, "hello without any head at all");
    }
    EXPECT_EQ(first.raw.find("STRAY"), std::string::npos) << first.raw;
    EXPECT_EQ(first.raw.find("100 Continue"), std::string::npos) << first.raw;
    if (std::string(c.path) == "chunk-garbage" || std::string(c.path) == "early-close") {
      // A cut or broken body is never passed off as whole: the browser gets
      // a failure page, a length the body falls short of, or a reset.
      std::smatch m;
      const bool shortOfLength =
          std::regex_search(first.head, m, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase)) &&
          std::stoul(m[1]) > first.body.size();
      EXPECT_TRUE(first.statusLine.rfind("HTTP/1.1 2", 0) != 0 || shortOfLength || first.reset) << first.raw;
    }
    const REPLY second = Fetch(c.path, c.method);
    EXPECT_FALSE(second.raw.empty());
    if (c.body && c.complete) {
      EXPECT_EQ(second.body, c.body) << second.raw;
    }
    EXPECT_EQ(OriginCount(c.path), c.complete ? 1u : 2u) << Dir().Read("requests.txt");
  }
}

// A byte-range reply in several parts, ended by the server's close: the
// browser gets it byte for byte when every part came whole; when the server
// stopped inside a part, or sent a part that does not say its range, the
// browser's connection is dropped instead of closed in order, so it cannot
// take what came for the whole reply.
TEST_F(HttpReply, AByteRangeReplyInPartsEndsInOrderOnlyWhenEveryPartCameWhole) {
  Start("");
  const std::string range = "Connection: close\r\nRange: bytes=0-4,20-29\r\n";
  const REPLY whole = Fetch("parts", "GET", "HTTP/1.1", range);
  EXPECT_NE(whole.statusLine.find(" 206 "), std::string::npos) << whole.raw;
  EXPECT_FALSE(whole.reset);
  EXPECT_NE(whole.body.find("Content-Range: bytes 0-4/30\r\n\r\nhello\r\n--XyZ\r\n"), std::string::npos) << whole.raw;
  EXPECT_EQ(whole.body.substr(whole.body.size() < 21 ? 0 : whole.body.size() - 21), "0123456789\r\n--XyZ--\r\n")
      << whole.raw;
  for (const char* path : {"parts-cut", "parts-bad"}) {
    SCOPED_TRACE(path);
    const REPLY cut = Fetch(path, "GET", "HTTP/1.1", range);
    EXPECT_NE(cut.statusLine.find(" 206 "), std::string::npos) << cut.raw;
    EXPECT_TRUE(cut.reset) << cut.raw;
    EXPECT_EQ(cut.body.find("--XyZ--"), std::string::npos) << cut.raw;
  }
}

// A kept browser connection: each exchange is a request and what the browser
// must see of its reply; then whether the gateway closed the connection.
struct EXCHANGE {
  const char* path;
  const char* extra;   // header lines of the request
  const char* status;  // in the status line
  const char* body;
};
struct KEPT {
  const char* name;
  std::vector<EXCHANGE> exchanges;
  bool closedAfter;
};

TEST_F(HttpReply, AKeptBrowserConnectionCarriesRepliesOfEveryFramingUntilOneEndsIt) {
  Start("Persistent Client Connections = YES\nPersistent Server Connections = YES");
  const std::vector<KEPT> cases = {
      {"a success then a failure, which ends it",
       {{"cl?a", "", " 200 ", "hello"}, {"missing?a", "", " 404 ", "gone"}},
       true},
      {"a body to the close and a chunked body, then a plain one",
       {{"close10?b", "", " 200 ", "hello to the close"},
        {"chunk-many?b", "", " 200 ", "hello"},
        {"cl?b", "", " 200 ", "hello"}},
       false},
      {"the second request asks to close",
       {{"cl?c", "", " 200 ", "hello"}, {"chunk-one?c", "Connection: close\r\n", " 200 ", "hello"}},
       true},
  };
  for (const KEPT& c : cases) {
    SCOPED_TRACE(c.name);
    const int s = ConnectTo(proxyPort);
    ASSERT_GE(s, 0);
    std::string pending;
    for (const EXCHANGE& e : c.exchanges) {
      SCOPED_TRACE(e.path);
      ASSERT_TRUE(SendAll(s, "GET " + Url(e.path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + e.extra + "\r\n"));
      const REPLY reply = Split(ReadOneReply(s, pending));
      ASSERT_FALSE(reply.raw.empty()) << pending;
      EXPECT_NE(reply.statusLine.find(e.status), std::string::npos) << reply.raw;
      EXPECT_EQ(reply.body, e.body) << reply.raw;
    }
    const std::string rest = ReadToClose(s, nullptr, c.closedAfter ? 20000 : 1000);
    EXPECT_EQ(rest, "");
    // A kept connection is still open: one more request is answered on it.
    if (!c.closedAfter) {
      ASSERT_TRUE(SendAll(s, "GET " + Url("cl?again") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      EXPECT_EQ(Split(ReadOneReply(s, pending)).body, "hello");
    }
    close(s);
  }
}

TEST_F(HttpReply, AnHttp10BrowserGetsAReplyItCanReadAndNoInterimReply) {
  Start("");
  for (const char* path : {"cl", "interim", "chunk-many", "close10"}) {
    SCOPED_TRACE(path);
    const REPLY reply = Fetch(path, "GET", "HTTP/1.0", "");
    EXPECT_TRUE(reply.statusLine.rfind("HTTP/1.0 200", 0) == 0 ||
                reply.head.find("\r\nConnection: close\r\n") != std::string::npos)
        << reply.raw;
    EXPECT_EQ(reply.raw.find("100 Continue"), std::string::npos) << reply.raw;
    EXPECT_EQ(reply.raw.find("chunked"), std::string::npos) << reply.raw;
    EXPECT_EQ(reply.body, std::string(path) == "close10" ? "hello to the close" : "hello") << reply.raw;
  }
}

// The bytes of "/big/N" as the origin sends them.
std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = char(i & 0xff);
  return bytes;
}

TEST_F(HttpReply, LargeBodiesPassByteForByteAndABrowserLeavingMidwayLeavesNothingBehind) {
  Start("");
  for (const size_t size : {size_t(3) << 20, size_t(20) << 20}) {
    SCOPED_TRACE(size);
    const std::string out = Dir() / ("big" + std::to_string(size));
    const std::string command = "curl -s --max-time 120 -x http://127.0.0.1:" + std::to_string(proxyPort) + " -o " +
                                out + " " + Url("big/" + std::to_string(size));
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string got = ReadFile(out);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == Pattern(size)) << "the bytes differ";
  }
  // Browsers that leave after the first bytes of a slow body: the program
  // still stops cleanly, with nothing left over.
  for (int n = 0; n < 3; ++n) {
    const int s = ConnectTo(proxyPort);
    ASSERT_GE(s, 0);
    SendAll(s, "GET " + Url("slow/" + std::to_string(8 << 20) + "?" + std::to_string(n)) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got;
    ReadUntil(s, "\r\n\r\n", got, 20000);
    close(s);
  }
  const REPLY after = Fetch("cl?after");
  EXPECT_EQ(after.body, "hello");
}

}  // namespace
