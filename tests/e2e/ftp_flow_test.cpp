// A fast FTP server and a client that reads slowly: the built program holds the
// server back instead of reading the whole file into its memory, whether the
// file goes to a browser through the HTTP proxy (an ftp:// URL) or to an FTP
// client through the FTP gateway (RETR); every byte still arrives, and a
// client that goes away in the middle ends the transfer. The server is the
// Python FTP server library on loopback; the clients a Python script that
// reports what it saw, one "name=value" per line.
#include <map>
#include <regex>

#include "origin.h"
#include "program.h"

#include "gateways/ftprig.h"

namespace {

// Arguments: the proxy's port, the gateway's port, the FTP server's port, the
// gateway's pid, the case; behind the client probes. Every socket read waits
// at most 60 s; every loop ends with its data or its count.
constexpr const char* kClient = R"PY(
import hashlib, socket, sys, time
proxy, gateway, server, pid, case = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
def small_socket():
  # (Its own receive buffer fixed, set before the connection: the kernel
  # would otherwise let it grow with the reads, to tens of MB.)
  s = socket.socket()
  s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
  s.settimeout(60)
  return s
def by_proxy(name):
  s = small_socket()
  s.connect(('127.0.0.1', proxy))
  s.sendall(('GET ftp://127.0.0.1:%d/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'
             % (server, name)).encode())
  head = b''
  for _ in range(1000):
    if b'\r\n\r\n' in head:
      break
    more = s.recv(65536)
    if not more:
      break
    head += more
  head, _, rest = head.partition(b'\r\n\r\n')
  words = head.split(b'\r\n')[0].decode('latin-1').split(' ')
  return s, words[1] if len(words) > 1 else '', rest, None
class Control:
  def __init__(self):
    self.s = socket.create_connection(('127.0.0.1', gateway), timeout=60)
    self.f = self.s.makefile('rb')
  def reply(self):
    # The last line of a reply, "ddd text".
    for _ in range(100):
      line = self.f.readline().decode('latin-1').rstrip('\r\n')
      if not line or (len(line) > 3 and line[3] == ' ' and line[:3].isdigit()):
        return line
    return ''
  def command(self, text):
    self.s.sendall((text + '\r\n').encode())
    return self.reply()
def by_gateway(name):
  c = Control()
  c.reply()
  c.command('USER anonymous@127.0.0.1:%d' % server)
  c.command('PASS guest')
  c.command('TYPE I')
  listener = small_socket()
  listener.bind(('127.0.0.1', 0))
  listener.listen(1)
  port = listener.getsockname()[1]
  c.command('PORT 127,0,0,1,%d,%d' % (port >> 8, port & 0xff))
  c.s.sendall(('RETR %s\r\n' % name).encode())
  status = c.reply()
  s, _ = listener.accept()
  s.settimeout(60)
  listener.close()
  return s, status, b'', c
def fetch(how, name, n, pause_after=-1, pause=0.0, leave=False):
  s, status, got, control = (by_proxy if how == 'proxy' else by_gateway)(name)
  digest = hashlib.sha256(got)
  count = len(got)
  # At most n reads of at least a byte each, every one within 60 s.
  for _ in range(n + 1):
    if pause_after >= 0 and count >= pause_after:
      pause_after = -1
      time.sleep(pause)
      if leave:
        break
    more = s.recv(1 << 16)
    digest.update(more)
    count += len(more)
    if not more:
      break
  s.close()
  last = ''
  if control and leave:
    control.s.close()
  elif control:
    last = control.reply()
    control.command('QUIT')
    control.s.close()
  return status, count, digest.hexdigest() == hashlib.sha256(pattern(n)).hexdigest(), last
how, big, small = case, 50 << 20, 8 << 20
# The gateway's pools and threads settle on a first transfer.
status, count, same, last = fetch(how, 'small.bin', small)
print('warm=%s %d %d' % (status[:3], count, same))
before = peak_kb()
status, count, same, last = fetch(how, 'big.bin', big, pause_after=1 << 20, pause=3.0)
print('status=%s' % status[:3])
print('count=%d' % count)
print('same=%d' % same)
print('last=%s' % last[:3])
print('peak_growth_kb=%d' % (peak_kb() - before))
# A client that goes away while it holds the server back, then one that reads
# the file whole.
fetch(how, 'big.bin', big, pause_after=1 << 20, pause=1.0, leave=True)
status, count, same, last = fetch(how, 'big.bin', big)
print('again=%s %d %d %s' % (status[:3], count, same, last[:3]))
)PY";

std::string Pattern(size_t n) {
  std::string block(65536, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 7 + i / 256) & 0xff);
  std::string bytes;
  bytes.reserve(n);
  for (int turn = 0; turn < 100000 && bytes.size() < n; ++turn) bytes += block;
  bytes.resize(n);
  return bytes;
}

class FtpFlow : public Program {
 protected:
  // The program with a cache too small to keep the file.
  void Start() {
    Configure();
    std::string ini = Dir().Read("KESTRIL.INI");
    ini = std::regex_replace(ini, std::regex("\\[HTTP Cache\\]\n(.+\n)*"),
                             "[HTTP Cache]\nCache = YES\nMemory Cache Size = 4096\nDisk Cache Size = 10240\n"
                             "Disk Cache Directory = CACHE\n\n");
    Dir().Write("KESTRIL.INI", ini);
    Dir().Write("client.py", std::string(kPyClientProbes) + kClient);
    program = std::make_unique<RUN>(Dir(), WENDRAKE_PROGRAM);
    ASSERT_TRUE(Ready()) << SystemLog(Dir()) << program->Errors();
    ASSERT_TRUE(Eventually([&] { return Accepts(httpPort) && Accepts(ftpPort); }));
  }

  // The client's report for a case: every "name=value" it printed.
  std::map<std::string, std::string> Run(const std::string& which, uint16_t serverPort) {
    const std::string out = Dir() / (which + ".out");
    const std::string command = "timeout 300 /usr/bin/python3 " + std::string(Dir() / "client.py") + " " +
                                std::to_string(httpPort) + " " + std::to_string(ftpPort) + " " +
                                std::to_string(serverPort) + " " + std::to_string(program->Pid()) + " " + which +
                                " > " + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << Dir().Read(which + ".out");
    return ClientReport(Dir().Read(which + ".out"));
  }

  std::unique_ptr<RUN> program;
};

// While the client reads nothing for three seconds the server could send the
// whole 50 MB file; the program's peak grows by a fraction of it. (Read whole
// into memory ahead of the client, it grew by more than the file; the bound is
// the file itself, as the sanitizer keeps freed memory in its quarantine.)
TEST_F(FtpFlow, ASlowClientHoldsAFastServerBackAndStillGetsEveryByte) {
  TEMPDIR served;
  served.Write("small.bin", Pattern(8 << 20));
  served.Write("big.bin", Pattern(50 << 20));
  PYFTPSERVER server(served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  struct CASE {
    const char* how;
    const char* status;  // the first answer: the browser's status, or the reply to RETR
    const char* last;    // the reply after the data, through the gateway
  } const cases[] = {
      {"proxy", "200", ""},
      {"gateway", "125", "226"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.how);
    Fresh();
    Start();
    auto report = Run(c.how, server.port);
    const std::string out = Dir().Read(std::string(c.how) + ".out");
    EXPECT_EQ(report["warm"], std::string(c.status) + " " + std::to_string(8 << 20) + " 1") << out;
    EXPECT_EQ(report["status"], c.status) << out;
    EXPECT_EQ(report["count"], std::to_string(50 << 20)) << out;
    EXPECT_EQ(report["same"], "1") << out;
    EXPECT_EQ(report["last"], c.last) << out;
    ASSERT_FALSE(report["peak_growth_kb"].empty()) << out;
    RecordProperty(std::string(c.how) + "_peak_growth_kb", report["peak_growth_kb"]);
    EXPECT_LT(std::stoll(report["peak_growth_kb"]), int64_t(50 << 10)) << out;
    // The client that went away left nothing behind that stops the next one.
    EXPECT_EQ(report["again"], std::string(c.status) + " " + std::to_string(50 << 20) + " 1 " + c.last) << out;
    kill(program->Pid(), SIGTERM);
    EXPECT_EQ(program->Wait(), 0) << program->Errors();
    EXPECT_EQ(program->Errors().find("LeakSanitizer"), std::string::npos) << program->Errors();
    program.reset();
  }
}

}  // namespace
