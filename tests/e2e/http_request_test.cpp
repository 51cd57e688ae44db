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
//   /501...   501 at once without reading the body, then closes;
//   /404...   404 "ok <n>" (a reply the cache does not keep);
//   anything else 200 "ok <n>" with its length, keeping the connection.
// A request with "Expect: 100-continue" gets the interim answer before its
// body is read. Chunked bodies are read to their last chunk.
constexpr const char* kOrigin = R"PY(
import os, socket, sys, threading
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
            text = b'ok %d\n' % n
            status = b'404 Not Found' if target.startswith(b'/404') else b'200 OK'
            c.sendall(b'HTTP/1.1 ' + status + b'\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n' % len(text) + text)
    except Exception:
        pass
    finally:
        c.close()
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
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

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
  };
  const CASE cases[] = {
      {"unresolvable host", "GET http://no-such-host.invalid/ HTTP/1.1\r\nHost: no-such-host.invalid\r\n\r\n",
       "HTTP/1.0 469 No Connection\r\n", "noconnnh.htm"},
      {"refused port", "GET " + refused + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 471 No Connection\r\n",
       "noconnhr.htm"},
      {"refused port, HTTP/1.0", "GET " + refused + " HTTP/1.0\r\n\r\n", "HTTP/1.0 471 No Connection\r\n",
       "noconnhr.htm"},
      {"absolute https URL", "GET https://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 457 Invalid Request\r\n", nullptr},
      {"OPTIONS without HTTP 1.1", "OPTIONS " + origin.Url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed\r\n", nullptr},
      {"TRACE without HTTP 1.1", "TRACE " + origin.Url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed\r\n", nullptr},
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
    }
    if (std::strstr(c.statusLine, " 405 ")) {
      EXPECT_NE(got.reply.find("\r\nAllow: "), std::string::npos) << got.reply;
    }
  }
  EXPECT_TRUE(origin.Seen().empty());
}
