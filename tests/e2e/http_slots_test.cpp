// The HTTP proxy's connection slots through the program, with Python socket
// clients on the loopback addresses: a PC that is not on the user list
// (127.0.0.3) opening more connections than there are slots and trickling a
// byte at a time holds none of them, and its connections are closed once the
// request bound has passed; connections of an admitted PC that ask nothing
// give way, the oldest first, to a new browser; a kept connection with nothing
// asked is closed after the activity time-out.
#include "program.h"

namespace {

// The origin answers every GET with "hello" (not stored). The script prints one
// line per fact: "<name> <value>".
constexpr const char* kClients = R"PY(
import http.server, select, socket, sys, threading, time
proxy, slots, bound = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])

class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        body = b'hello'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Cache-Control', 'no-store')
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
origin = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Origin)
threading.Thread(target=origin.serve_forever, daemon=True).start()
target = b'GET http://127.0.0.1:%d/x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' % origin.server_address[1]

def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(('127.0.0.1', proxy))
    return s

def fetch(source='127.0.0.1'):
    started = time.time()
    try:
        s = connect(source)
        s.sendall(target)
        data = b''
        while True:
            d = s.recv(65536)
            if not d:
                break
            data += d
        s.close()
        line = data.split(b'\r\n', 1)[0].decode(errors='replace')
        return ('ok' if ' 200 ' in line else line.replace(' ', '_') or 'empty'), time.time() - started
    except Exception as e:
        return 'error_' + type(e).__name__, time.time() - started

# Seconds until the gateway ended the connection, sending a byte of an unfinished
# head every 0.25 s when asked to trickle; 99 when it did not end within 12 s.
def lasts(s, trickle, result, index):
    started = time.time()
    while time.time() - started < 12:
        try:
            if trickle:
                s.sendall(b'G' if time.time() - started < 0.3 else b'X')
            readable, _, _ = select.select([s], [], [], 0.25)
            if readable and not s.recv(4096):
                break
        except OSError:
            break
    else:
        result[index] = 99
        return
    result[index] = time.time() - started

def watch(sockets, trickle):
    result = [0] * len(sockets)
    threads = [threading.Thread(target=lasts, args=(s, trickle, result, i)) for i, s in enumerate(sockets)]
    for t in threads:
        t.start()
    return threads, result

# 1. A refused PC trickles on twice as many connections as there are slots.
refused = [connect('127.0.0.3') for _ in range(2 * slots)]
threads, lasted = watch(refused, 1)
time.sleep(0.5)
for n in range(4):
    line, took = fetch()
    print('refused-pc-fetch', line, '%.2f' % took)
for t in threads:
    t.join()
print('refused-pc-longest', '%.2f' % max(lasted))

# 2. Every slot held by quiet connections of an admitted PC: a new browser is
# served at once, and the quiet ones end after the bound.
quiet = [connect('127.0.0.1') for _ in range(slots)]
time.sleep(0.3)
threads, lasted = watch(quiet, 0)
line, took = fetch()
print('slots-full-fetch', line, '%.2f' % took)
for t in threads:
    t.join()
print('quiet-shortest', '%.2f' % min(lasted))
print('quiet-longest', '%.2f' % max(lasted))

# 3. A kept connection with nothing asked after its answer.
s = connect('127.0.0.1')
s.sendall(target.replace(b'HTTP/1.0', b'HTTP/1.1'))
data = b''
while b'hello' not in data:
    d = s.recv(65536)
    if not d:
        break
    data += d
print('kept-answer', 'ok' if b' 200 ' in data.split(b'\r\n', 1)[0] else 'bad')
result = [0]
lasts(s, 0, result, 0)
print('kept-idle', '%.2f' % result[0])
)PY";

class HttpSlots : public Program {};

double Fact(const std::string& out, const std::string& name) {
  const size_t at = out.find(name + " ");
  if (at == std::string::npos) return -1;
  return std::atof(out.c_str() + at + name.size() + 1);
}

TEST_F(HttpSlots, RefusedAndQuietConnectionsNeverKeepABrowserOut) {
  constexpr int kSlots = 6;
  constexpr int kActivitySeconds = 3;
  Configure();
  std::string ini = Dir().Read("KESTRIL.INI");
  const std::string section = "[HTTP Configuration]\n";
  const size_t at = ini.find(section);
  ASSERT_NE(at, std::string::npos);
  const size_t end = ini.find("\n[", at + section.size());
  std::string http = ini.substr(at, end - at);
  http = std::regex_replace(http, std::regex("TCP/IP Connections = [0-9]+"),
                            "TCP/IP Connections = " + std::to_string(kSlots));
  http += "\nActivity Timeout = " + std::to_string(kActivitySeconds) +
          "\nPersistent Client Connections = YES";
  ini = ini.substr(0, at) + http + ini.substr(end);
  Dir().Write("KESTRIL.INI", ini);
  Dir().Write("clients.py", kClients);
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(Ready()) << run.Errors();

  const std::string out = CommandOutput("timeout 90 python3 " + Dir().Path() + "/clients.py " +
                                        std::to_string(httpPort) + " " + std::to_string(kSlots) + " " +
                                        std::to_string(kActivitySeconds));
  SCOPED_TRACE(out);
  // The refused PC's connections never kept the local PC's browser out, and
  // each ended once the bound for a whole request head had passed.
  EXPECT_EQ(Count(out, "refused-pc-fetch ok "), 4u);
  EXPECT_GT(Fact(out, "refused-pc-longest"), 0.0);
  EXPECT_LT(Fact(out, "refused-pc-longest"), kActivitySeconds + 3.0);
  // Every slot held by connections that asked nothing: the new browser had its
  // answer before any of them timed out (the oldest gave way); the rest ended
  // after the bound.
  EXPECT_NE(out.find("slots-full-fetch ok "), std::string::npos);
  EXPECT_LT(Fact(out, "slots-full-fetch ok"), kActivitySeconds - 1.0);
  EXPECT_LT(Fact(out, "quiet-shortest"), kActivitySeconds - 1.0) << "one gave way";
  EXPECT_LT(Fact(out, "quiet-longest"), kActivitySeconds + 3.0);
  // A kept connection with nothing asked ends after the activity time-out.
  EXPECT_NE(out.find("kept-answer ok"), std::string::npos);
  EXPECT_GT(Fact(out, "kept-idle"), kActivitySeconds - 1.0);
  EXPECT_LT(Fact(out, "kept-idle"), kActivitySeconds + 3.0);

  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
}

}  // namespace
