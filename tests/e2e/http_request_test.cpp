// The program's HTTP proxy on the shipped configuration, driven with raw
// sockets on 127.0.0.1: a browser's request either reaches a small origin
// (a Python script that records every request it receives and the connection
// it came on) or is answered with its failure page, and the connection ends
// as the page says. Nothing refused ever reaches the origin.
#include "support/loopclient.h"
#include "origin.h"
#include "program.h"

#include <algorithm>
#include <map>

namespace {

// The origin: every request is written to "req-<n>-<connection>.txt" in its
// folder, head and body as received. It answers by the path:
//   /501...   501 at once without reading the body, then closes (draining
//             what still comes);
//   /413...   413 at once without reading the body, then closes at once: the
//             unread body makes the close a reset;
//   /404...   404 "ok <n>" (a reply the cache does not keep);
//   /hold...  recorded, then answered once a file "release" is in the folder;
//   /big...   200 "ok <n>" and 4 MB more;
//   anything else 200 "ok <n>" with its length, keeping the connection;
//   a request line without a version (the old simple form) gets "ok <n>"
//   alone, then the close.
// A request with "Expect: 100-continue" gets the interim answer before its
// body is read. Chunked bodies are read to their last chunk. When a
// connection ends, "closed-<connection>" is written.
constexpr const char* kOrigin = R"PY(
import os, socket, sys, threading, time
folder = sys.argv[1]
count = [0]
lock = threading.Lock()
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(64)
def record(conn, data):
    with lock:
        count[0] += 1
        n = count[0]
    with open(os.path.join(folder, 'req-%d-%d.tmp' % (n, conn)), 'wb') as f:
        f.write(data)
    os.rename(os.path.join(folder, 'req-%d-%d.tmp' % (n, conn)), os.path.join(folder, 'req-%d-%d.txt' % (n, conn)))
    return n
def serve(c, conn):
    c.settimeout(30)
    buf = b''
    try:
        while True:
            while b'\r\n\r\n' not in buf:
                line = buf.split(b'\n', 1)[0]
                if b'\n' in buf and b' HTTP/' not in line:
                    # The old simple form: the body alone, then the close.
                    n = record(conn, line + b'\n')
                    c.sendall(b'ok %d\n' % n)
                    return
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            head, buf = buf.split(b'\r\n\r\n', 1)
            head += b'\r\n\r\n'
            fields = {}
            for line in head.split(b'\r\n')[1:]:
                k, _, v = line.partition(b':')
                fields[k.strip().lower()] = v.strip()
            target = head.split(b' ')[1] if b' ' in head else b''
            if target.startswith(b'/501'):
                record(conn, head)
                c.sendall(b'HTTP/1.1 501 Not Implemented\r\nContent-Length: 4\r\nConnection: close\r\n\r\nno\r\n')
                # As servers do, the unread body is drained before the close,
                # so the close does not reset the answer away.
                c.shutdown(socket.SHUT_WR)
                while c.recv(65536):
                    pass
                return
            if target.startswith(b'/413'):
                record(conn, head)
                c.sendall(b'HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nno\r\n')
                return
            if fields.get(b'expect', b'').lower() == b'100-continue':
                c.sendall(b'HTTP/1.1 100 Continue\r\n\r\n')
            body = b''
            if fields.get(b'transfer-encoding', b'').lower() == b'chunked':
                while True:
                    while b'\r\n' not in buf:
                        buf += c.recv(65536)
                    line, buf = buf.split(b'\r\n', 1)
                    size = int(line.split(b';')[0], 16)
                    while len(buf) < size + 2:
                        buf += c.recv(65536)
                    body += buf[:size]
                    buf = buf[size + 2:]
                    if size == 0:
                        break
            else:
                length = int(fields.get(b'content-length', b'0'))
                while len(buf) < length:
                    d = c.recv(65536)
                    if not d:
                        break
                    buf += d
                body, buf = buf[:length], buf[length:]
            n = record(conn, head + body)
            if target.startswith(b'/hold'):
                for _ in range(600):
                    if os.path.exists(os.path.join(folder, 'release')):
                        break
                    time.sleep(0.05)
            text = b'ok %d\n' % n
            if target.startswith(b'/big'):
                text += b'0123456789abcdef' * (1 << 18)
            status = b'404 Not Found' if target.startswith(b'/404') else b'200 OK'
            c.sendall(b'HTTP/1.1 ' + status + b'\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n' % len(text) + text)
    except Exception:
        pass
    finally:
        c.close()
        open(os.path.join(folder, 'closed-%d' % conn), 'w').close()
with open(os.path.join(folder, 'port.tmp'), 'w') as f:
    f.write(str(listener.getsockname()[1]))
os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port.txt'))
conns = 0
while True:
    c, _ = listener.accept()
    conns += 1
    threading.Thread(target=serve, args=(c, conns), daemon=True).start()
)PY";

class ORIGIN {
 public:
  ORIGIN() : m_run(m_dir, "origin", kOrigin, {m_dir.Path()}, m_dir / "port.txt") { port = m_run.port; }

  struct SEEN {
    int connection = 0;
    std::string text;
  };
  // What the origin received, in order.
  std::vector<SEEN> Seen() const {
    std::map<int, SEEN> byNumber;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
      const std::string name = entry.path().filename().string();
      int n = 0, connection = 0;
      if (std::sscanf(name.c_str(), "req-%d-%d.txt", &n, &connection) != 2) continue;
      byNumber[n] = SEEN{connection, ReadFile(entry.path().string())};
    }
    std::vector<SEEN> seen;
    for (auto& [n, one] : byNumber) seen.push_back(one);
    return seen;
  }
  // The connections the origin saw end.
  int Closed() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
      if (entry.path().filename().string().rfind("closed-", 0) == 0) ++n;
    return n;
  }
  // Lets the "/hold" requests be answered.
  void Release() { m_dir.Write("release", ""); }
  // A plain HTTP/1.1 GET of the path, with any further header lines.
  std::string Get(const std::string& path, const std::string& more = "") const {
    return "GET " + Url(path) + " HTTP/1.1\r\nHost: x\r\n" + more + "\r\n";
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // The origin's folder: a "release" file there lets the "/hold" requests be answered.
  std::string Folder() const { return m_dir.Path(); }

  int port = 0;

 private:
  TEMPDIR m_dir;
  ORIGINRUN m_run;
};

int Connect(int port) { return ConnectLoopback(uint16_t(port)); }

void SendAll(int s, const std::string& bytes) {
  size_t at = 0;
  for (int turn = 0; turn < 1000 && at < bytes.size(); ++turn) {
    const ssize_t n = send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += size_t(n);
  }
}

// Reads until the peer closes (true) or the bounded wait ends (false).
bool ReadToClose(int s, std::string& got, int ms = 20000) {
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool closed = false;
  Eventually(
      [&] {
        char buffer[8192];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) got.append(buffer, size_t(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        return closed;
      },
      ms);
  return closed;
}

// One exchange on a connection of its own: everything the gateway sent, and
// whether it closed the connection afterwards.
struct EXCHANGE {
  std::string reply;
  bool closed = false;
};
EXCHANGE Exchange(int port, const std::string& request) {
  EXCHANGE result;
  const int s = Connect(port);
  if (s < 0) return result;
  SendAll(s, request);
  result.closed = ReadToClose(s, result.reply);
  close(s);
  return result;
}

// The body of a reply with a Content-Length: exactly that many bytes follow the head.
bool BodyEndsWhereItsLengthSays(const std::string& reply) {
  const size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::smatch m;
  const std::string head = reply.substr(0, headEnd);
  if (!std::regex_search(head, m, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase))) return false;
  return reply.size() - headEnd - 4 == size_t(std::stoul(m[1]));
}

class HttpRequestProgram : public Program {
 protected:
  // The shipped configuration and its pages, with `http` added to the HTTP
  // service's section; the program runs and its HTTP service listens.
  bool Start(const std::string& http = "", const std::string& server = "") {
    Configure(server);
    std::string ini = Dir().Read("KESTRIL.INI");
    const size_t section = ini.find("[HTTP Configuration]");
    std::smatch m;
    const std::string rest = ini.substr(section);
    if (!std::regex_search(rest, m, std::regex("TCP/IP Service Port = ([0-9]+)"))) return false;
    httpPort = std::stoi(m[1]);
    if (!http.empty()) ini.insert(ini.find('\n', section) + 1, http + "\n");
    Dir().Write("KESTRIL.INI", ini);
    std::filesystem::copy(std::string(WENDRAKE_DEFAULT_CONFIG) + "/DOCS", Dir() / "DOCS",
                          std::filesystem::copy_options::recursive);
    run = std::make_unique<RUN>(Dir(), WENDRAKE_PROGRAM);
    return Ready() && Eventually([&] { return Accepts(httpPort); });
  }
  void TearDown() override {
    if (!run) return;
    kill(run->Pid(), SIGTERM);
    EXPECT_EQ(run->Wait(), 0) << run->Errors();
    EXPECT_EQ(run->Errors().find("ERROR: AddressSanitizer"), std::string::npos) << run->Errors();
  }
  std::string Template(const char* name) { return ReadFile(Dir() / (std::string("DOCS/") + name)); }

  int httpPort = 0;
  std::unique_ptr<RUN> run;
};

}  // namespace

// The first requests after the start are answered, forwarded as the origin
// expects: the gateway's own headers gone, Host from the URL, the order kept.
// Replies the cache does not keep (404) are answered as well, again and again.
TEST_F(HttpRequestProgram, TheFirstRequestsAfterTheStartAreForwardedCleanedAndAnswered) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start()) << run->Errors();
  const char* paths[] = {"/first0", "/404a", "/404a", "/first1", "/404b"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const EXCHANGE got = Exchange(httpPort, "GET " + origin.Url(path) +
                                                " HTTP/1.0\r\nAccept: */*\r\nHost: elsewhere.example\r\n"
                                                "Proxy-Connection: Keep-Alive\r\nKeep-Alive: 300\r\n"
                                                "Referer: http://127.0.0.1:" + std::to_string(httpPort) +
                                                "/Gateway-Admin?pswd=the-key\r\nConnection: X-Hop\r\n"
                                                "X-Hop: 1\r\nWendrake: Client=pc\r\nX-Later: 1\r\n\r\n");
    // The browser spoke HTTP/1.0: so does the answer.
    EXPECT_EQ(got.reply.substr(0, 12), path[1] == '4' ? "HTTP/1.0 404" : "HTTP/1.0 200") << got.reply;
    EXPECT_NE(got.reply.find("\r\n\r\nok "), std::string::npos) << got.reply;
    EXPECT_TRUE(got.closed);
  }
  const auto seen = origin.Seen();
  ASSERT_EQ(seen.size(), std::size(paths));
  const std::string& text = seen[0].text;
  EXPECT_EQ(text.rfind("GET /first0 HTTP/1.0\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nHost: 127.0.0.1:" + std::to_string(origin.port) + "\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("elsewhere.example"), std::string::npos) << text;
  EXPECT_EQ(text.find("Proxy-Connection"), std::string::npos) << text;
  EXPECT_EQ(text.find("Keep-Alive"), std::string::npos) << text;
  EXPECT_LT(text.find("Accept: */*"), text.find("X-Later: 1")) << text;
  for (const ORIGIN::SEEN& one : seen) {
    for (const char* gone : {"Referer", "the-key", "X-Hop", "Wendrake:"})
      EXPECT_EQ(one.text.find(gone), std::string::npos) << gone << " in " << one.text;
  }
  // The log tells every request without the key.
  const std::string log = SystemLog(Dir());
  EXPECT_EQ(log.find("the-key"), std::string::npos) << log;
}

// Requests whose framing or head cannot be trusted are refused with the
// invalid-request status and the connection closed; nothing goes upstream.
// A request for the gateway's own port is answered by its own pages.
TEST_F(HttpRequestProgram, UntrustworthyHeadsAreRefusedAndNothingGoesUpstream) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start()) << run->Errors();
  const std::string post = "POST " + origin.Url("/p") + " HTTP/1.1\r\nHost: x\r\n";
  const std::string get = "GET " + origin.Url("/g") + " HTTP/1.1\r\nHost: x\r\n";
  std::string endless = get;
  for (int i = 0; endless.size() < 20000; ++i) endless += "X-Line-" + std::to_string(i) + ": filler\r\n";
  struct CASE {
    const char* name;
    std::string request;
    const char* statusLine;
  };
  const CASE cases[] = {
      {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.0 457 Invalid Request\r\n"},
      {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.0 457 Invalid Request\r\n"},
      {"blank before the colon", post + "Content-Length : 3\r\n\r\nabc", "HTTP/1.0 457 Invalid Request\r\n"},
      {"folded transfer coding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.0 457 Invalid Request\r\n"},
      {"huge length", post + "Content-Length: 99999999999999999999\r\n\r\nabc", "HTTP/1.0 457 Invalid Request\r\n"},
      {"head of 17000 bytes", get + "X-Big: " + std::string(17000, 'a') + "\r\n\r\n",
       "HTTP/1.0 457 Invalid Request\r\n"},
      {"endless head", endless, "HTTP/1.0 457 Invalid Request\r\n"},
      {"header name of 70 characters", get + std::string(70, 'N') + ": v\r\n\r\n", "HTTP/1.0 457 Invalid Request\r\n"},
      {"control character in the line", "GET " + origin.Url("/a\x01") + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 457 Invalid Request\r\n"},
      {"the gateway by name on its own port",
       "GET http://localhost:" + std::to_string(httpPort) + "/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const EXCHANGE got = Exchange(httpPort, c.request);
    EXPECT_EQ(got.reply.substr(0, std::strlen(c.statusLine)), c.statusLine) << got.reply.substr(0, 300);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(BodyEndsWhereItsLengthSays(got.reply)) << got.reply.substr(0, 300);
  }
  EXPECT_TRUE(origin.Seen().empty());

  // Blanks after the version are no reason to refuse: the request goes on clean.
  const EXCHANGE got = Exchange(httpPort, "GET " + origin.Url("/blank") + " HTTP/1.1 \r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.reply.substr(0, 15), "HTTP/1.1 200 OK") << got.reply;
  const auto seen = origin.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text.rfind("GET /blank HTTP/1.1\r\n", 0), 0u) << seen[0].text;
}

// Requests the gateway cannot carry get their status line, their page (the
// template of the code, ending where its length says) and the connection
// closed; none reaches a server.
TEST_F(HttpRequestProgram, FailuresAnswerWithTheirStatusAndPageAndClose) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start("Support HTTP 1.1 = NO")) << run->Errors();
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  struct CASE {
    const char* name;
    std::string request;
    const char* statusLine;
    const char* page;  // the template whose text the body carries; null: none checked
    const char* says = nullptr;  // what the page tells the user, when given
  };
  const CASE cases[] = {
      {"unresolvable host", "GET http://no-such-host.invalid/ HTTP/1.1\r\nHost: no-such-host.invalid\r\n\r\n",
       "HTTP/1.0 469 No Connection\r\n", "noconnnh.htm"},
      {"refused port", "GET " + refused + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 471 No Connection\r\n",
       "noconnhr.htm", "The server refused the connection"},
      {"refused port, HTTP/1.0", "GET " + refused + " HTTP/1.0\r\n\r\n", "HTTP/1.0 471 No Connection\r\n",
       "noconnhr.htm", "The server refused the connection"},
      {"absolute https URL", "GET https://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 457 Invalid Request\r\n", "inv_req.htm"},
      {"OPTIONS without HTTP 1.1", "OPTIONS " + origin.Url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed\r\n", "methodno.htm"},
      {"TRACE without HTTP 1.1", "TRACE " + origin.Url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed\r\n", "methodno.htm"},
      {"a request line of one word", "GARBAGE\r\n\r\n", "HTTP/1.0 457 Invalid Request\r\n", "inv_req.htm"},
      {"a simple request of another method than GET", "POST " + origin.Url("/") + "\r\n\r\n",
       "HTTP/1.0 457 Invalid Request\r\n", "inv_req.htm"},
      {"framing refused by the request monitor",
       "POST " + origin.Url("/") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.0 457 Invalid Request\r\n", "inv_req.htm"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const EXCHANGE got = Exchange(httpPort, c.request);
    EXPECT_EQ(got.reply.substr(0, std::strlen(c.statusLine)), c.statusLine) << got.reply;
    EXPECT_TRUE(got.closed);
    if (c.page) {
      const std::string page = Template(c.page);
      ASSERT_FALSE(page.empty());
      // The page's lines, whatever their line ends.
      std::string lines = got.reply, wanted = page.substr(0, page.find("</BODY>"));
      std::erase(lines, '\r');
      std::erase(wanted, '\r');
      wanted = std::regex_replace(wanted, std::regex("%s"), "");  // no text for the placeholder
      EXPECT_NE(lines.find(wanted), std::string::npos) << got.reply;
      EXPECT_TRUE(BodyEndsWhereItsLengthSays(got.reply)) << got.reply;
      const std::string head = got.reply.substr(0, got.reply.find("\r\n\r\n") + 2);
      EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
    }
    if (c.says) {
      EXPECT_NE(got.reply.find(c.says), std::string::npos) << got.reply;
      EXPECT_EQ(got.reply.find("hung up"), std::string::npos) << got.reply;
    }
    if (std::strstr(c.statusLine, " 405 ")) {
      EXPECT_NE(got.reply.find("\r\nAllow: "), std::string::npos) << got.reply;
    }
  }
  EXPECT_TRUE(origin.Seen().empty());
}

namespace {

// The replies read from the start of the bytes, each framed by its length;
// stops at the first that is not whole.
struct REPLY {
  std::string head;
  std::string body;
};
std::vector<REPLY> SplitReplies(const std::string& bytes) {
  std::vector<REPLY> replies;
  size_t at = 0;
  for (int turn = 0; turn < 100 && at < bytes.size(); ++turn) {
    const size_t headEnd = bytes.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    REPLY one;
    one.head = bytes.substr(at, headEnd + 4 - at);
    std::smatch m;
    size_t length = 0;
    if (std::regex_search(one.head, m, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase)))
      length = std::stoul(m[1]);
    if (bytes.size() < headEnd + 4 + length) break;
    one.body = bytes.substr(headEnd + 4, length);
    at = headEnd + 4 + length;
    replies.push_back(one);
  }
  return replies;
}

std::string BodyOf(const std::string& message) {
  const size_t headEnd = message.find("\r\n\r\n");
  return headEnd == std::string::npos ? std::string() : message.substr(headEnd + 4);
}

// Bytes no text would hold: every value, in a pattern that does not repeat soon.
std::string BinaryBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = char((i * 131 + i / 977) & 0xff);
  return body;
}

// The body in chunks of at most `piece` bytes, with an extension and a trailer.
std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + (at == 0 ? ";first=1" : "") + "\r\n" + part + "\r\n";
  }
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

}  // namespace

// Bodies with a length or in chunks reach the origin byte for byte, with one
// length and no chunks; the browser gets the origin's answer.
TEST_F(HttpRequestProgram, RequestBodiesReachTheOriginByteForByteWithTheirLength) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start()) << run->Errors();
  const std::string megabyte = BinaryBody(1 << 20);
  struct CASE {
    const char* name;
    const char* method;
    std::string framing;  // the header lines that frame the body
    std::string sent;     // the body as sent
    std::string body;     // the body the origin must get
  } cases[] = {
      {"length", "POST", "Content-Length: 5\r\n", "hello", "hello"},
      {"length 0", "POST", "Content-Length: 0\r\n", "", ""},
      {"length, 1 MB of binary", "POST", "Content-Length: 1048576\r\n", megabyte, megabyte},
      {"PUT with a length", "PUT", "Content-Length: 3\r\n", "abc", "abc"},
      {"chunks", "POST", "Transfer-Encoding: chunked\r\n", Chunked("hello world", 4), "hello world"},
      {"no chunk but the last", "POST", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", ""},
      {"chunks of 1 MB of binary", "POST", "Transfer-Encoding: chunked\r\n", Chunked(megabyte, 65536), megabyte},
      {"chunks of odd sizes", "PUT", "transfer-encoding: Chunked\r\n", Chunked(megabyte.substr(0, 70001), 4099),
       megabyte.substr(0, 70001)},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/body" + std::to_string(++n);
    const EXCHANGE got = Exchange(httpPort, std::string(c.method) + " " + origin.Url(path) +
                                                " HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.sent);
    EXPECT_EQ(got.reply.substr(0, 15), "HTTP/1.1 200 OK") << got.reply.substr(0, 300);
    EXPECT_TRUE(got.closed);
    const auto seen = origin.Seen();
    ASSERT_EQ(seen.size(), size_t(n));
    const std::string& text = seen.back().text;
    EXPECT_EQ(text.rfind(std::string(c.method) + " " + path + " HTTP/1.1\r\n", 0), 0u) << text.substr(0, 300);
    const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    EXPECT_EQ(Count(head, "Content-Length: " + std::to_string(c.body.size()) + "\r\n"), 1u) << head;
    EXPECT_EQ(head.find("ransfer-"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Trailer"), std::string::npos) << head;
    EXPECT_TRUE(BodyOf(text) == c.body) << BodyOf(text).size() << " bytes arrived for " << c.body.size();
  }
}

// Chunks the gateway cannot read, or would take more memory than a body may,
// are refused before anything goes upstream.
TEST_F(HttpRequestProgram, BrokenOrOversizedChunksAreRefusedAndNothingGoesUpstream) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start()) << run->Errors();
  const std::string head = "POST " + origin.Url("/c") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"size not hexadecimal", head + "5x\r\nhello\r\n0\r\n\r\n"},
      {"chunk longer than its size", head + "3\r\nhello\r\n0\r\n\r\n"},
      {"size line without end", head + std::string(5000, '0')},
      {"size beyond the body limit", head + "7fffffff\r\n" + std::string(1000, 'a')},
      {"size beyond 32 bits", head + "ffffffffff\r\n"},
      {"binary size", head + std::string("\x01\xff\0\r\n", 5)},
      {"cut by the browser's close", head + "5\r\nhel"},
      {"length cut by the browser's close", "POST " + origin.Url("/c") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhel"},
      {"another coding", "POST " + origin.Url("/c") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"chunks from an HTTP/1.0 browser",
       "POST " + origin.Url("/c") + " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    const int s = Connect(httpPort);
    ASSERT_GE(s, 0);
    SendAll(s, request);
    const bool cut = std::string(name).find("cut by the browser's close") != std::string::npos;
    // The browser leaves before its body is whole: the request goes with it.
    if (cut) shutdown(s, SHUT_WR);
    std::string reply;
    EXPECT_TRUE(ReadToClose(s, reply));
    close(s);
    if (!cut) {
      EXPECT_EQ(reply.substr(0, 30), "HTTP/1.0 457 Invalid Request\r\n") << reply.substr(0, 300);
      EXPECT_TRUE(BodyEndsWhereItsLengthSays(reply)) << reply.substr(0, 300);
    }
  }
  EXPECT_TRUE(origin.Seen().empty());
}

// A browser that waits to be asked for its body is asked, then answered; an
// origin that answers before reading the body is heard.
TEST_F(HttpRequestProgram, ABrowserExpectingToContinueIsAskedAndEarlyAnswersArePassedOn) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start()) << run->Errors();
  for (const char* framing : {"Content-Length: 5\r\n", "Transfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(framing);
    const int s = Connect(httpPort);
    ASSERT_GE(s, 0);
    SendAll(s, "POST " + origin.Url("/expect") + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + framing + "\r\n");
    std::string got;
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_TRUE(Eventually(
        [&] {
          char buffer[512];
          const ssize_t n = recv(s, buffer, sizeof buffer, 0);
          if (n > 0) got.append(buffer, size_t(n));
          return got.find("\r\n\r\n") != std::string::npos || n == 0;
        },
        20000));
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    SendAll(s, framing[0] == 'C' ? "hello" : "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_TRUE(ReadToClose(s, got));
    close(s);
    const auto replies = SplitReplies(got);
    ASSERT_EQ(replies.size(), 2u) << got;
    EXPECT_EQ(replies[1].head.substr(0, 15), "HTTP/1.1 200 OK") << got;
    ASSERT_FALSE(origin.Seen().empty());
    EXPECT_EQ(BodyOf(origin.Seen().back().text), "hello");
  }
  // The origin refuses at once and closes, the body unread: after draining it,
  // or at once, so that the close resets the connection while the body is
  // still being sent. Either way the browser gets the origin's answer.
  struct REFUSAL {
    const char* path;
    size_t size;
    const char* status;
  } refusals[] = {
      {"/501", 5, "HTTP/1.1 501 "},
      {"/501", size_t(1) << 20, "HTTP/1.1 501 "},
      {"/413", size_t(4) << 20, "HTTP/1.1 413 "},
  };
  for (const REFUSAL& r : refusals) {
    SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.size));
    const EXCHANGE got = Exchange(httpPort, "POST " + origin.Url(r.path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                std::to_string(r.size) + "\r\n\r\n" + std::string(r.size, 'b'));
    EXPECT_EQ(got.reply.substr(0, 13), r.status) << got.reply.substr(0, 300);
    EXPECT_TRUE(got.closed);
  }
}

// With browser keep-alive on, requests written in one send on one connection
// are answered in order, a chunked body between them taken exactly; the last
// asking to close ends the connection.
TEST_F(HttpRequestProgram, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start("Persistent Client Connections = YES")) << run->Errors();
  auto get = [&](const std::string& path, bool last) { return origin.Get(path, last ? "Connection: close\r\n" : ""); };
  const std::string chunkedPost = "POST " + origin.Url("/pipe-post") + " HTTP/1.1\r\nHost: x\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n" + Chunked("posted", 4);
  struct CASE {
    const char* name;
    std::string sent;
    std::vector<std::string> paths;
  } cases[] = {
      {"two", get("/pipe-1a", false) + get("/pipe-1b", true), {"/pipe-1a", "/pipe-1b"}},
      {"three", get("/pipe-2a", false) + get("/pipe-2b", false) + get("/pipe-2c", true),
       {"/pipe-2a", "/pipe-2b", "/pipe-2c"}},
      {"a chunked body between", get("/pipe-3a", false) + chunkedPost + get("/pipe-3c", true),
       {"/pipe-3a", "/pipe-post", "/pipe-3c"}},
  };
  size_t seenBefore = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const EXCHANGE got = Exchange(httpPort, c.sent);
    EXPECT_TRUE(got.closed);
    const auto replies = SplitReplies(got.reply);
    ASSERT_EQ(replies.size(), c.paths.size()) << got.reply;
    const auto seen = origin.Seen();
    ASSERT_EQ(seen.size(), seenBefore + c.paths.size());
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].head.substr(0, 15), "HTTP/1.1 200 OK") << replies[i].head;
      // "ok <n>": the n-th request the origin saw is the one asked for here.
      const int number = std::atoi(replies[i].body.c_str() + 3);
      ASSERT_GT(number, 0) << replies[i].body;
      ASSERT_LE(size_t(number), seen.size());
      EXPECT_EQ(seen[size_t(number) - 1].text.find(" " + c.paths[i] + " HTTP/1.1\r\n"),
                seen[size_t(number) - 1].text.find(' ')) << seen[size_t(number) - 1].text.substr(0, 200);
    }
    seenBefore = seen.size();
  }
  EXPECT_EQ(BodyOf(origin.Seen()[6].text), "posted");
}

// With the shipped configuration (browser keep-alive off) the first request
// is answered with "Connection: close" and the connection ends there: a
// request written behind it is never sent upstream, as the answer told.
TEST_F(HttpRequestProgram, WithoutBrowserKeepAliveAPipelinedRequestEndsWithTheFirstAnswer) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start()) << run->Errors();
  const EXCHANGE got = Exchange(httpPort, origin.Get("/only-a") +
                                              origin.Get("/only-b"));
  EXPECT_TRUE(got.closed);
  const auto replies = SplitReplies(got.reply);
  ASSERT_EQ(replies.size(), 1u) << got.reply;
  EXPECT_EQ(replies[0].head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(replies[0].head.find("\r\nConnection: close\r\n"), std::string::npos) << replies[0].head;
  const auto seen = origin.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text.rfind("GET /only-a ", 0), 0u);
}

// The idle outbound pool: requests for several URLs of one origin go over one
// connection; beyond "Maximum Persistent Connections" the oldest idle one
// closes; an idle connection closes after "Persistent Connection Timeout".
TEST_F(HttpRequestProgram, IdleServerConnectionsAreReusedTrimmedAndTimedOut) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start("Persistent Server Connections = YES\nMaximum Persistent Connections = 1\n"
                    "Persistent Connection Timeout = 600"))
      << run->Errors();
  for (const char* path : {"/pool-a", "/pool-b", "/pool-c?q=1"}) {
    SCOPED_TRACE(path);
    const EXCHANGE got = Exchange(httpPort, origin.Get(path));
    EXPECT_EQ(got.reply.substr(0, 15), "HTTP/1.1 200 OK") << got.reply.substr(0, 300);
  }
  auto seen = origin.Seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const ORIGIN::SEEN& one : seen) EXPECT_EQ(one.connection, 1);
  EXPECT_EQ(origin.Closed(), 0);

  // Two requests held at the origin at once need a second connection; once
  // both are answered only one stays idle.
  std::vector<int> held;
  for (const char* path : {"/hold-a", "/hold-b"}) {
    held.push_back(Connect(httpPort));
    ASSERT_GE(held.back(), 0);
    SendAll(held.back(), origin.Get(path));
  }
  ASSERT_TRUE(Eventually([&] { return origin.Seen().size() == 5; }));
  origin.Release();
  for (int s : held) {
    std::string reply;
    EXPECT_TRUE(ReadToClose(s, reply));
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply.substr(0, 300);
    close(s);
  }
  EXPECT_TRUE(Eventually([&] { return origin.Closed() == 1; })) << origin.Closed();
  const EXCHANGE after = Exchange(httpPort, origin.Get("/pool-d"));
  EXPECT_EQ(after.reply.substr(0, 15), "HTTP/1.1 200 OK") << after.reply.substr(0, 300);
  seen = origin.Seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_NE(seen[3].connection, seen[4].connection);
  EXPECT_TRUE(seen[5].connection == 1 || seen[5].connection == 2) << seen[5].connection;
  EXPECT_EQ(origin.Closed(), 1);
}

TEST_F(HttpRequestProgram, AnIdleServerConnectionClosesAfterItsTimeOut) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start("Persistent Server Connections = YES\nMaximum Persistent Connections = 4\n"
                    "Persistent Connection Timeout = 1"))
      << run->Errors();
  const EXCHANGE first = Exchange(httpPort, origin.Get("/idle-a"));
  EXPECT_EQ(first.reply.substr(0, 15), "HTTP/1.1 200 OK") << first.reply.substr(0, 300);
  EXPECT_TRUE(Eventually([&] { return origin.Closed() == 1; }));
  const EXCHANGE second = Exchange(httpPort, origin.Get("/idle-b"));
  EXPECT_EQ(second.reply.substr(0, 15), "HTTP/1.1 200 OK") << second.reply.substr(0, 300);
  const auto seen = origin.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, 2);
}

// A server that takes no connection (its listening socket's queue is full)
// is given up after the service's "Connection Timeout": the browser gets 466
// and its page, and the gateway runs on.
TEST_F(HttpRequestProgram, AServerThatNeverAcceptsIsGivenUpWith466) {
  // A listener nobody accepts on, its queue filled by connections of our own.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    fillers.push_back(s);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
    pollfd waiting{s, POLLOUT, 0};
    full = poll(&waiting, 1, 500) == 0;
  }
  ASSERT_TRUE(full) << "the listening queue never filled";
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start("Connection Timeout = 2\nConnection Retries = 0")) << run->Errors();
  const EXCHANGE got = Exchange(httpPort, "GET http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                              "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.reply.substr(0, 28), "HTTP/1.0 466 No Connection\r\n") << got.reply.substr(0, 300);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(BodyEndsWhereItsLengthSays(got.reply)) << got.reply.substr(0, 300);
  std::string lines = got.reply;
  std::erase(lines, '\r');
  std::string page = Template("noconnfa.htm");
  ASSERT_FALSE(page.empty());
  std::erase(page, '\r');
  page = std::regex_replace(page.substr(0, page.find("</BODY>")), std::regex("%s"), "");
  EXPECT_NE(lines.find(page), std::string::npos) << got.reply;
  // The gateway serves on.
  const EXCHANGE after = Exchange(httpPort, origin.Get("/after-466"));
  EXPECT_EQ(after.reply.substr(0, 15), "HTTP/1.1 200 OK") << after.reply.substr(0, 300);
  for (int s : fillers) close(s);
  close(listener);
}

// A request line without a version is the old simple form: it has no headers,
// so it is taken at its line end, without waiting for a blank line that never
// comes. The origin gets it in the same form and its bare answer goes back;
// a simple line of another method, or no request at all, gets its page.
TEST_F(HttpRequestProgram, ASimpleRequestLineIsTakenAtItsLineEnd) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start()) << run->Errors();
  struct CASE {
    const char* name;
    std::string line;
    const char* reply;     // the start of the answer
    const char* upstream;  // what the origin got; null: nothing
  } cases[] = {
      {"CR LF", "GET " + origin.Url("/simple-a") + "\r\n", "ok ", "GET /simple-a\r\n"},
      {"bare LF", "GET " + origin.Url("/simple-b") + "\n", "ok ", "GET /simple-b\r\n"},
      {"another method", "POST " + origin.Url("/simple-c") + "\r\n", "HTTP/1.0 457 Invalid Request\r\n", nullptr},
      {"one word", "GARBAGE\r\n", "HTTP/1.0 457 Invalid Request\r\n", nullptr},
  };
  size_t upstream = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // The browser's side stays open: the answer must not wait for more.
    const int s = Connect(httpPort);
    ASSERT_GE(s, 0);
    SendAll(s, c.line);
    std::string reply;
    EXPECT_TRUE(ReadToClose(s, reply));
    close(s);
    EXPECT_EQ(reply.substr(0, std::strlen(c.reply)), c.reply) << reply.substr(0, 300);
    const auto seen = origin.Seen();
    if (c.upstream) {
      ASSERT_EQ(seen.size(), ++upstream);
      EXPECT_EQ(seen.back().text, c.upstream);
      // The bare answer, as the origin sent it: "ok <n>" and nothing else.
      EXPECT_EQ(reply, "ok " + std::to_string(upstream) + "\n");
    } else {
      EXPECT_EQ(seen.size(), upstream);
      EXPECT_TRUE(BodyEndsWhereItsLengthSays(reply)) << reply.substr(0, 300);
    }
  }
}

// A browser that ends its sending while its answer is on its way (more of it
// than the sockets hold) or while its request is still with its server still
// reads all of it, and of the answers before it, and the gateway then closes.
// An end inside a head or a body is taken as the browser leaving: nothing is
// answered, the connection closes.
TEST_F(HttpRequestProgram, ABrowserThatEndsItsSendingStillReadsTheAnswerOnItsWay) {
  ORIGIN origin;
  ASSERT_GT(origin.port, 0);
  ASSERT_TRUE(Start("Persistent Client Connections = YES")) << run->Errors();
  const size_t big = 5 + (size_t(4) << 20);
  struct CASE {
    const char* name;
    std::string sent;
    size_t headsFirst;           // the heads read before the end
    std::vector<size_t> bodies;  // the body size of each answer, in order; empty: no answer
    bool held = false;           // the request waits at the origin when the browser ends
  } cases[] = {
      {"a 4 MB answer", origin.Get("/big-end"), 1, {big}},
      {"two pipelined, ended in the second answer", origin.Get("/end-b") + origin.Get("/big-end2"), 2, {5, big}},
      {"ended inside the head", "GET " + origin.Url("/end-cut") + " HTTP/1.1\r\nHost: x\r\n", 0, {}},
      {"ended inside the body",
       "POST " + origin.Url("/end-cut") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc", 0, {}},
      {"ended while the server holds the request", origin.Get("/hold-end"), 0, {5}, true},
  };
  size_t upstream = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const int s = Connect(httpPort);
    ASSERT_GE(s, 0);
    SendAll(s, c.sent);
    std::string got;
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Only as far as the heads asked for: the rest stays unread meanwhile.
    EXPECT_TRUE(Eventually(
        [&] {
          if (Count(got, "\r\n\r\n") >= c.headsFirst) return true;
          char buffer[1024];
          const ssize_t n = recv(s, buffer, sizeof buffer, 0);
          if (n > 0) got.append(buffer, size_t(n));
          return n == 0;
        },
        20000));
    if (c.held) {
      ++upstream;
      EXPECT_TRUE(Eventually([&] { return origin.Seen().size() == upstream; }));
    }
    shutdown(s, SHUT_WR);
    if (c.held) {
      // The end reaches the gateway while the server still holds the answer:
      // the connection stays for it.
      char byte;
      EXPECT_NE(recv(s, &byte, 1, MSG_PEEK), 0) << "closed before the answer";
      origin.Release();
    }
    EXPECT_TRUE(ReadToClose(s, got, 60000));
    close(s);
    const auto replies = SplitReplies(got);
    ASSERT_EQ(replies.size(), c.bodies.size()) << got.size() << " bytes: " << got.substr(0, 300);
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].head.substr(0, 15), "HTTP/1.1 200 OK") << replies[i].head;
      EXPECT_EQ(replies[i].body.size(), c.bodies[i]);
    }
    upstream += c.held ? 0 : c.bodies.size();
    EXPECT_EQ(origin.Seen().size(), upstream);
  }
}

// A browser as a short script: it sends its request whole, waits until the
// origin holds it, ends its sending (shutdown of its write side), looks for a
// moment whether the gateway closes, lets the origin answer and reads to the
// end. What it read goes into "reply.txt" (renamed into place once the
// connection ended or failed), prefixed "closed early" when the gateway closed
// before the answer.
constexpr const char* kHalfClosingBrowser = R"PY(
import os, socket, sys, time
port, request_file, origin_folder, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
request = open(request_file, 'rb').read()
got = b''
try:
    s = socket.create_connection(('127.0.0.1', port), timeout=60)
    s.sendall(request)
    for _ in range(1200):
        if any(n.startswith('req-') and n.endswith('.txt') for n in os.listdir(origin_folder)):
            break
        time.sleep(0.05)
    s.shutdown(socket.SHUT_WR)
    s.settimeout(0.5)
    try:
        first = s.recv(65536)
        if not first:
            got = b'closed early'
        got += first
    except socket.timeout:
        pass
    open(os.path.join(origin_folder, 'release'), 'w').close()
    s.settimeout(60)
    while not got.startswith(b'closed early'):
        d = s.recv(65536)
        if not d:
            break
        got += d
    s.close()
except Exception as e:
    got += b'\nfailed: ' + repr(e).encode()
with open(os.path.join(folder, 'reply.tmp'), 'wb') as f:
    f.write(got)
os.rename(os.path.join(folder, 'reply.tmp'), os.path.join(folder, 'reply.txt'))
)PY";

// A browser that ends its sending while its request is still with its server
// gets the whole answer, then the gateway closes; the request went upstream
// once, whole.
TEST_F(HttpRequestProgram, ABrowserThatEndsItsSendingWhileTheServerHoldsItsRequestGetsTheAnswer) {
  ASSERT_TRUE(Start()) << run->Errors();
  struct CASE {
    const char* name;
    std::string method;
    std::string body;
  } cases[] = {
      {"GET", "GET", ""},
      {"POST with its body", "POST", "name=value&x=1"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    ORIGIN origin;
    ASSERT_GT(origin.port, 0);
    TEMPDIR browser;
    std::string request = c.method + " " + origin.Url("/hold-half") + " HTTP/1.1\r\nHost: x\r\n";
    if (!c.body.empty()) request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    request += "\r\n" + c.body;
    browser.Write("request.txt", request);
    ORIGINRUN client(browser, "browser", kHalfClosingBrowser,
                     {std::to_string(httpPort), browser / "request.txt", origin.Folder(), browser.Path()},
                     browser / "reply.txt", 120000);
    ASSERT_TRUE(client.Up()) << ReadFile(browser / "browser.log");
    const std::string got = ReadFile(browser / "reply.txt");
    const auto replies = SplitReplies(got);
    ASSERT_EQ(replies.size(), 1u) << got.substr(0, 300);
    EXPECT_EQ(replies[0].head.substr(0, 15), "HTTP/1.1 200 OK") << replies[0].head;
    EXPECT_EQ(replies[0].body, "ok 1\n");
    const auto seen = origin.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text.substr(0, c.method.size() + 11), c.method + " /hold-half");
    EXPECT_EQ(seen[0].text.substr(seen[0].text.size() - c.body.size()), c.body);
  }
}
