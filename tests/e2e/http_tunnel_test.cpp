// CONNECT tunnels through the built program: a TLS server fetched with curl
// through the proxy, a byte-exact transfer both ways through an echo server
// with the tunnel's ends, and the tunnel refusals of the port policy.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "origin.h"
#include "program.h"

namespace {

// Echoes every connection until its client ends, then closes its side; with
// "late", answers nothing and writes the count and digest of what came before
// the client's end into the file "<port file>.got"; with "after", echoes
// nothing until the client's end, then all of it, then closes; with "hold",
// answers nothing and keeps the connection two minutes after the client's
// end. Serves until killed or idle for a minute.
const char kEchoServer[] = R"PY(
import hashlib, socket, sys, threading, time
mode = sys.argv[2]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
listener.settimeout(60)
open(sys.argv[1] + ".tmp", "w").write(str(listener.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def serve(c):
    c.settimeout(60)
    got = []
    while True:
        data = c.recv(65536)
        if not data:
            break
        if mode in ("late", "after"):
            got.append(data)
        else:
            c.sendall(data)
    if mode == "late":
        whole = b"".join(got)
        open(sys.argv[1] + ".got", "w").write("%d %s" % (len(whole), hashlib.sha256(whole).hexdigest()))
    if mode == "after":
        c.sendall(b"".join(got))
    if mode == "hold":
        time.sleep(120)
    c.close()
while True:
    try:
        c, _ = listener.accept()
    except socket.timeout:
        break
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// An upstream proxy that only tunnels: each CONNECT line is appended to
// "<port file>.seen"; it connects to the target and answers 200, relaying
// both ways (each end passed on as an end), or answers 502 with a short page
// when the target cannot be reached.
const char kUpstreamProxy[] = R"PY(
import os, socket, sys, threading
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
listener.settimeout(60)
open(sys.argv[1] + ".tmp", "w").write(str(listener.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass
def serve(c):
    c.settimeout(60)
    head = b""
    while b"\r\n\r\n" not in head:
        data = c.recv(1)
        if not data:
            return
        head += data
    line = head.split(b"\r\n")[0]
    with open(sys.argv[1] + ".seen", "ab") as f:
        f.write(line + b"\n")
    host, _, port = line.split(b" ")[1].rpartition(b":")
    try:
        s = socket.create_connection((host.decode(), int(port)), timeout=60)
    except OSError:
        c.sendall(b"HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nno\n")
        c.close()
        return
    c.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
    t = threading.Thread(target=pump, args=(s, c))
    t.start()
    pump(c, s)
    t.join()
    s.close()
    c.close()
while True:
    try:
        c, _ = listener.accept()
    except socket.timeout:
        break
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// A TLS server with the certificate the test made: one small page per request.
const char kTlsServer[] = R"PY(
import http.server, ssl, sys, os
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"secret page " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Page)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 60
idle = []
server.handle_timeout = lambda: idle.append(1)
open(sys.argv[1] + ".tmp", "w").write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
for _ in range(20):
    server.handle_request()
    if idle:
        break
)PY";

// A browser through the proxy: CONNECT, the answer's head written to stdout
// as it came, then the exchange the mode names:
//   both   20 MB sent while the echo comes back; byte-exact; then its end
//   halfclose  a message, then the browser's end
//   request  a message, the browser's end, then the answer read to its end
//   early  CONNECT, a message and the browser's end in one go, before the
//          answer; then the answer read to its end
//   quiet  the browser's end, then up to 40 s for the gateway's end
//   answer  nothing more (the answer's head only)
const char kClient[] = R"PY(
import hashlib, random, socket, sys, threading
proxy, target, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", proxy), timeout=60)
connect = ("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode()
early = random.Random(13).randbytes(300000)
if mode == "early":
    # The message and the end go before the tunnel's answer could come.
    s.sendall(connect + early)
    s.shutdown(socket.SHUT_WR)
else:
    s.sendall(connect)
head = b""
while b"\r\n\r\n" not in head:
    data = s.recv(1)
    if not data:
        break
    head += data
sys.stdout.write(repr(head) + "\n")
if mode == "answer" or not head.startswith(b"HTTP/1.0 200 "):
    rest = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        rest += data
    sys.stdout.write("rest %d\n" % len(rest))
    sys.exit(0)
if mode == "both":
    size = 20 * 1024 * 1024
    payload = random.Random(7).randbytes(size)
    sent = hashlib.sha256(payload).hexdigest()
    def send():
        view = memoryview(payload)
        for at in range(0, size, 100000):
            s.sendall(view[at:at + 100000])
    t = threading.Thread(target=send)
    t.start()
    back = hashlib.sha256()
    count = 0
    while count < size:
        data = s.recv(min(65536, size - count))
        if not data:
            break
        back.update(data)
        count += len(data)
    t.join()
    sys.stdout.write("echoed %d %s\n" % (count, "same" if back.hexdigest() == sent else "differs"))
    s.shutdown(socket.SHUT_WR)
    sys.stdout.write("end %s\n" % ("seen" if s.recv(1) == b"" else "missing"))
elif mode == "halfclose":
    message = bytes(range(256)) * 4000
    s.sendall(message)
    s.shutdown(socket.SHUT_WR)
    sys.stdout.write("sent %d %s\n" % (len(message), hashlib.sha256(message).hexdigest()))
elif mode == "early":
    back = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        back += data
    sys.stdout.write("answer %d %s\n" % (len(back), "same" if back == early else "differs"))
elif mode == "quiet":
    # The browser ends; the server neither answers nor ends.
    s.shutdown(socket.SHUT_WR)
    s.settimeout(40)
    try:
        ended = s.recv(1) == b""
    except socket.timeout:
        ended = False
    sys.stdout.write("end %s\n" % ("seen" if ended else "missing"))
elif mode == "request":
    message = random.Random(11).randbytes(1000000)
    s.sendall(message)
    s.shutdown(socket.SHUT_WR)
    back = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        back += data
    sys.stdout.write("answer %d %s\n" % (len(back), "same" if back == message else "differs"))
)PY";

// The output of a command (standard error joined), bounded by `timeout`.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "(not started)";
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class HttpTunnel : public Program {
 protected:
  // The shipped configuration with the lines added to the HTTP section
  // ("PROXYPORT" and "FTPPORT" stand for the gateway's own ports); the program started
  // and ready.
  void Start(std::string httpLines, const std::string& sections = "") {
    Configure();
    std::string ini = ReadFile(Dir() / "KESTRIL.INI");
    std::smatch found;
    const std::string section = ini.substr(ini.find("[HTTP Configuration]"));
    ASSERT_TRUE(std::regex_search(section, found, std::regex("TCP/IP Service Port = (\\d+)")));
    httpPort = std::stoi(found[1]);
    httpLines = std::regex_replace(httpLines, std::regex("PROXYPORT"), std::to_string(httpPort));
    httpLines = std::regex_replace(httpLines, std::regex("FTPPORT"), std::to_string(ftpPort));
    ini = std::regex_replace(ini, std::regex("\\[HTTP Configuration\\]\n"),
                             "[HTTP Configuration]\n" + httpLines + "\n");
    ini += "\n" + sections;
    Dir().Write("KESTRIL.INI", ini);
    run = std::make_unique<RUN>(Dir(), WENDRAKE_PROGRAM);
    ASSERT_TRUE(Ready()) << run->Errors();
    ASSERT_TRUE(Eventually([&] { return Accepts(httpPort); }));
  }
  // A helper script started in the background; the port it wrote.
  int Helper(const std::string& name, const char* script, std::vector<std::string> arguments) {
    const std::string portFile = Dir() / (name + ".port");
    arguments.insert(arguments.begin(), portFile);
    helpers.push_back(std::make_unique<ORIGINRUN>(Dir(), name, script, arguments, portFile));
    return helpers.back()->port;
  }
  // The client script through the proxy to the target, in the mode.
  std::string Client(const std::string& target, const char* mode) {
    Dir().Write("client.py", kClient);
    return Output("timeout 240 python3 " + (Dir() / "client.py") + " " + std::to_string(httpPort) + " " +
                  target + " " + mode);
  }

  int httpPort = 0;
  std::unique_ptr<RUN> run;
  std::vector<std::unique_ptr<ORIGINRUN>> helpers;
};

TEST_F(HttpTunnel, CurlFetchesATlsPageThroughTheTunnel) {
  const std::string key = Dir() / "key.pem", cert = Dir() / "cert.pem";
  const std::string made = Output("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                  key + " -out " + cert);
  ASSERT_FALSE(ReadFile(cert).empty()) << made;
  const int tls = Helper("tls", kTlsServer, {cert, key});
  ASSERT_GT(tls, 0);
  Start("Tunnel Ports = " + std::to_string(tls));
  for (const char* path : {"/one", "/two"}) {
    SCOPED_TRACE(path);
    const std::string out = Output("timeout 60 curl -k -s -S -v -p -x http://127.0.0.1:" + std::to_string(httpPort) +
                                   " https://127.0.0.1:" + std::to_string(tls) + path);
    EXPECT_NE(out.find("HTTP/1.0 200 Connection established"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("secret page ") + path), std::string::npos) << out;
  }
}

TEST_F(HttpTunnel, BytesPassExactlyBothWaysAndEachEndReachesTheOtherSide) {
  const int echo = Helper("echo", kEchoServer, {"echo"});
  const int late = Helper("late", kEchoServer, {"late"});
  ASSERT_GT(echo, 0);
  ASSERT_GT(late, 0);
  Start("Tunnel Ports = " + std::to_string(echo) + ", " + std::to_string(late));

  std::string out = Client("127.0.0.1:" + std::to_string(echo), "both");
  EXPECT_EQ(out.substr(0, out.find('\n')), "b'HTTP/1.0 200 Connection established\\r\\n\\r\\n'") << out;
  EXPECT_NE(out.find("echoed 20971520 same"), std::string::npos) << out;
  EXPECT_NE(out.find("end seen"), std::string::npos) << out;

  // The browser ends its side right behind its last bytes: the server gets
  // every one of them before the end.
  out = Client("127.0.0.1:" + std::to_string(late), "halfclose");
  const size_t sent = out.find("sent ");
  ASSERT_NE(sent, std::string::npos) << out;
  const std::string got = Dir() / "late.port.got";
  EXPECT_TRUE(Eventually([&] { return !ReadFile(got).empty(); }, 30000));
  EXPECT_EQ(ReadFile(got), out.substr(sent + 5, out.find('\n', sent) - sent - 5)) << out;
}

// The browser ends its sending and waits: the server hears the end behind
// every byte, answers only then, and closes; the whole answer reaches the
// browser before its end. Also when the browser ended before the tunnel's
// answer came. A tunnel left half open by a quiet server ends after the
// service's idle connection time-out, in order.
TEST_F(HttpTunnel, ABrowserThatEndsItsSendingStillGetsTheWholeAnswer) {
  const int after = Helper("after", kEchoServer, {"after"});
  const int hold = Helper("hold", kEchoServer, {"hold"});
  ASSERT_GT(after, 0);
  ASSERT_GT(hold, 0);
  Start("Idle Connection Timeout = 2\nTunnel Ports = " + std::to_string(after) + ", " + std::to_string(hold));
  struct CASE {
    int port;
    const char* mode;
    const char* seen;  // what the client must report
  } cases[] = {
      {after, "request", "answer 1000000 same"},
      {after, "early", "answer 300000 same"},
      {hold, "quiet", "end seen"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string out = Client("127.0.0.1:" + std::to_string(c.port), c.mode);
    EXPECT_EQ(out.substr(0, out.find('\n')), "b'HTTP/1.0 200 Connection established\\r\\n\\r\\n'") << out;
    EXPECT_NE(out.find(c.seen), std::string::npos) << out;
  }
}

TEST_F(HttpTunnel, ThePortPolicyAndTheFailurePagesAnswerBeforeAnyTunnel) {
  const int echo = Helper("echo", kEchoServer, {"echo"});
  ASSERT_GT(echo, 0);
  const int closed = FreePort();
  // The FTP gateway's and the proxy's own ports are listed: still refused.
  Start("Tunnel Ports = " + std::to_string(echo) + ", " + std::to_string(closed) + ", FTPPORT, PROXYPORT");

  struct CASE {
    const char* name;
    std::string target;
    const char* status;  // the answer's status line
  } cases[] = {
      // A tunnel stands: the client ends its side at once rather than wait for
      // the server to end.
      {"a listed port", "127.0.0.1:" + std::to_string(echo), "HTTP/1.0 200 Connection established"},
      {"a port not listed", "127.0.0.1:" + std::to_string(echo + 1), "HTTP/1.0 475 Request Blocked"},
      {"nothing listens", "127.0.0.1:" + std::to_string(closed), "HTTP/1.0 471 No Connection"},
      {"the FTP gateway", "127.0.0.1:" + std::to_string(ftpPort), "HTTP/1.0 403 Forbidden"},
      {"the proxy itself", "127.0.0.1:" + std::to_string(httpPort), "HTTP/1.0 403 Forbidden"},
      {"the proxy by name", "localhost:" + std::to_string(httpPort), "HTTP/1.0 403 Forbidden"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const bool tunnel = std::strstr(c.status, " 200 ") != nullptr;
    const std::string out = Client(c.target, tunnel ? "halfclose" : "answer");
    EXPECT_EQ(out.rfind("b'" + std::string(c.status) + "\\r\\n", 0), 0u) << out;
  }
}

TEST_F(HttpTunnel, WithHttpSecurityOffEveryTunnelIsRefused) {
  const int echo = Helper("echo", kEchoServer, {"echo"});
  ASSERT_GT(echo, 0);
  Start("HTTP Security = NO\nTunnel Ports = " + std::to_string(echo));
  const std::string out = Client("127.0.0.1:" + std::to_string(echo), "answer");
  EXPECT_EQ(out.rfind("b'HTTP/1.0 475 Request Blocked\\r\\n", 0), 0u) << out;
}

// With an upstream proxy for tunnels, CONNECT goes to it: its answer is
// the browser's, and once it stands the tunnel passes bytes and ends both
// ways through it; a refusal of the upstream proxy reaches the browser as it
// was given.
TEST_F(HttpTunnel, ATunnelGoesThroughTheUpstreamProxyForTunnels) {
  const int after = Helper("after", kEchoServer, {"after"});
  const int upstream = Helper("upstream", kUpstreamProxy, {});
  ASSERT_GT(after, 0);
  ASSERT_GT(upstream, 0);
  const int closed = FreePort();
  Start("Tunnel Ports = " + std::to_string(after) + ", " + std::to_string(closed),
        "[HTTP Proxies]\nProxies = YES\nProxy SSL Address = 127.0.0.1\nProxy SSL Port = " +
            std::to_string(upstream) + "\n");
  std::string out = Client("127.0.0.1:" + std::to_string(after), "request");
  EXPECT_EQ(out.substr(0, out.find('\n')), "b'HTTP/1.0 200 Connection established\\r\\n\\r\\n'") << out;
  EXPECT_NE(out.find("answer 1000000 same"), std::string::npos) << out;

  out = Client("127.0.0.1:" + std::to_string(closed), "answer");
  EXPECT_NE(out.find(" 502 Bad Gateway\\r\\n"), std::string::npos) << out;
  EXPECT_NE(out.find("rest 3"), std::string::npos) << out;

  EXPECT_EQ(ReadFile(Dir() / "upstream.port.seen"), "CONNECT 127.0.0.1:" + std::to_string(after) +
                                                        " HTTP/1.1\nCONNECT 127.0.0.1:" + std::to_string(closed) +
                                                        " HTTP/1.1\n");
}

}  // namespace
