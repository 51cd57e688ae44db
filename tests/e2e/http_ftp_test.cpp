// ftp:// URLs through the program's HTTP proxy: curl asks the proxy, whose FTP
// client fetches from an FTP server on loopback (the Python FTP server
// library). Files of several sizes arrive whole (compared by their SHA-256),
// a byte range arrives as a 206, a directory as its listing page, a refused
// log-in as 458, and a URL whose path would add an FTP command of its own is
// refused before anything is sent.
#include <cstdio>
#include <regex>
#include <sstream>

#include "origin.h"
#include "program.h"

#include "notingftp.h"

namespace {

// Runs the command; its standard output (bounded: the command is given a
// time limit by curl's own options).
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (int turn = 0; turn < 100000; ++turn) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
    if (n == 0) break;
    out.append(buffer, n);
  }
  ::pclose(pipe);
  return out;
}

std::string Sha256Of(const std::string& path) {
  const std::string line = Output("sha256sum '" + path + "'");
  return line.substr(0, line.find(' '));
}

class HttpFtpProgram : public Program {
 protected:
  // The shipped configuration with its status page templates.
  void Configure() {
    Program::Configure();
    std::filesystem::copy(std::string(WENDRAKE_DEFAULT_CONFIG) + "/DOCS", Dir() / "DOCS",
                          std::filesystem::copy_options::recursive);
  }
  // curl through the proxy: the status code, and the body into `file`.
  std::string Fetch(const std::string& url, const std::string& file, const std::string& options = "") {
    return Output("curl -s --max-time 60 -o '" + file + "' -w '%{http_code}' -x http://127.0.0.1:" +
                  std::to_string(httpPort) + " " + options + " '" + url + "'");
  }
  // A status page fetched into `file`: its status; its head names it as HTML
  // with the length of the body that came.
  std::string FetchStatusPage(const std::string& url, const std::string& file, const std::string& options = "") {
    const std::string head = file + ".head";
    const std::string status = Fetch(url, file, options + " -D '" + head + "'");
    const std::string body = ReadFile(file);
    const std::string said = ReadFile(head);
    std::smatch length, type;
    EXPECT_TRUE(std::regex_search(said, length, std::regex("\\nContent-Length: *([0-9]+)\\r", std::regex::icase)) &&
                length[1].str() == std::to_string(body.size()))
        << said << body.size() << " bytes came";
    EXPECT_TRUE(std::regex_search(said, type, std::regex("\\nContent-Type: *text/html", std::regex::icase))) << said;
    return status;
  }
};

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + seed) & 0xFF);
  return bytes;
}

}  // namespace

TEST_F(HttpFtpProgram, FilesRangesListingsAndRefusalsThroughTheProxy) {
  TEMPDIR served;
  served.Write("empty.bin", "");
  served.Write("one-k.bin", Pattern(1024, 3));
  served.Write("big.bin", Pattern(5 * 1024 * 1024, 7));
  served.Write("range.bin", Pattern(300000, 11));
  std::filesystem::create_directory(served / "pub");
  served.Write("pub/a b.txt", "spaces\n");
  served.Write("pub/x#y.txt", "hash\n");
  served.Write("pub/<c>.txt", "angle\n");
  PYFTPSERVER server(served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  Configure();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(Ready() && Eventually([&] { return Accepts(httpPort); })) << run.Errors();
  const std::string base = "ftp://127.0.0.1:" + std::to_string(server.port) + "/";
  TEMPDIR got;

  // Whole files, every byte.
  for (const char* name : {"empty.bin", "one-k.bin", "big.bin"}) {
    SCOPED_TRACE(name);
    const std::string file = got / name;
    EXPECT_EQ(Fetch(base + name, file), "200") << ReadFile(file).substr(0, 400);
    EXPECT_EQ(Sha256Of(file), Sha256Of(served / name));
  }

  struct CASE {
    const char* name;
    std::string url;
    std::string options;
    std::string status;
    std::string body;  // the body holds this ("" nothing checked)
  } cases[] = {
      {"a range of bytes", base + "range.bin", "-r 100-199", "206", Pattern(300000, 11).substr(100, 100)},
      {"a directory becomes its listing page", base + "pub/", "", "200", "Directory of"},
      {"a log-in the server refuses", "ftp://nobody:wrong@127.0.0.1:" + std::to_string(server.port) + "/one-k.bin",
       "", "458", "The FTP server refused the request. 530"},
      {"CR LF in the path", base + "one-k.bin%0d%0aDELE%20one-k.bin", "", "457", ""},
      {"the log-in replies only", base + "?login", "", "200", "230 "},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = got / "case.out";
    std::filesystem::remove(file);
    EXPECT_EQ(c.status == "458" ? FetchStatusPage(c.url, file, c.options) : Fetch(c.url, file, c.options), c.status);
    const std::string body = ReadFile(file);
    if (!c.body.empty()) {
      EXPECT_NE(body.find(c.body), std::string::npos) << body.size() << " bytes: " << body.substr(0, 200);
    }
  }
  // The listing names its files escaped for links and for text (asked again,
  // the page comes from the cache whole).
  EXPECT_EQ(Fetch(base + "pub/", got / "listing.html"), "200");
  const std::string listing = ReadFile(got / "listing.html");
  for (const char* escaped : {"a%20b.txt", "x%23y.txt", "&lt;c&gt;.txt"})
    EXPECT_NE(listing.find(escaped), std::string::npos) << escaped << "\n" << listing;
  // The page ends with its markup, not with the terminator it was built with.
  EXPECT_EQ(listing.find('\0'), std::string::npos);
  const size_t last = listing.find_last_not_of("\r\n ");
  ASSERT_GE(last, 6u);
  EXPECT_EQ(listing.substr(last - 6, 7), "</HTML>") << listing;
  // The refused path sent nothing: the file is still there.
  EXPECT_TRUE(std::filesystem::exists(served / "one-k.bin"));
  // The password is never written to the log.
  EXPECT_EQ(SystemLog(Dir()).find("wrong"), std::string::npos);

  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
}

// The dialing banner: with no line up, a browser the banner is for (its
// User-Agent is listed) whose ftp:// fetch fails gets the dialing page "480";
// the browser's reload alternates to the failure itself. Other browsers, and
// fetches that work, never see it.
TEST_F(HttpFtpProgram, AFailedFetchWithNoLineUpAnswersTheDialingBannerOnce) {
  TEMPDIR served;
  std::filesystem::create_directory(served / "pub");
  served.Write("pub/a.txt", "text\n");
  PYFTPSERVER server(served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  Configure();
  std::string ini = ReadFile(Dir() / "KESTRIL.INI");
  ini = std::regex_replace(ini, std::regex("\\[HTTP Configuration\\]\n"),
                           "[HTTP Configuration]\nBanner User Agents = Mozilla\nLogin Banner = NO\n"
                           "Dialing Banner = YES\n");
  Dir().Write("KESTRIL.INI", ini);
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(Ready() && Eventually([&] { return Accepts(httpPort); })) << run.Errors();
  // Nothing listens here: every fetch from it fails.
  const std::string dead = "ftp://127.0.0.1:" + std::to_string(PickLoopbackPort()) + "/pub/";
  const std::string live = "ftp://127.0.0.1:" + std::to_string(server.port) + "/pub/";
  const std::string banner = "-A 'Mozilla/5.0 (X11)'";
  struct CASE {
    const char* name;
    std::string url, options, status, body;
  } const cases[] = {
      {"a failed fetch: the dialing page", dead, banner, "480", "The gateway is dialing"},
      {"its reload: the failure itself", dead, banner, "458", "The FTP server refused the request."},
      {"a browser the banner is not for", dead, "-A 'curl'", "458", "The FTP server refused the request."},
      {"a fetch that works", live, banner, "200", "a.txt"},
  };
  TEMPDIR got;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = got / "page";
    std::filesystem::remove(file);
    EXPECT_EQ(c.status == "200" ? Fetch(c.url, file, c.options) : FetchStatusPage(c.url, file, c.options), c.status);
    const std::string body = ReadFile(file);
    EXPECT_NE(body.find(c.body), std::string::npos) << body;
  }
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
}

// A transfer whose server connection drops before anything of the file has
// gone out to the browser is tried again with "Retry Failed Requests", up to
// "Maximum Retry Count" attempts: the browser gets the file whole. Without
// retries, or once they are used up, it gets the failure page.
TEST_F(HttpFtpProgram, ADroppedTransferIsTriedAgainWithinTheRetryCount) {
  const struct {
    const char* name;
    const char* settings;
    int drops;
    const char* status;
    int asked;
  } cases[] = {
      {"one drop, retried", "Retry Failed Requests = YES\nMaximum Retry Count = 2\nRetry Delay = 0\n", 1, "200", 2},
      {"no retries", "Retry Failed Requests = NO\n", 1, "458", 1},
      {"more drops than retries", "Retry Failed Requests = YES\nMaximum Retry Count = 1\nRetry Delay = 0\n", 2,
       "458", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEMPDIR served;
    served.Write("drop.bin", Pattern(200000, 5));
    TEMPDIR work;
    NOTINGFTPSERVER server(work, served.Path(), 0, c.drops);
    if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
    Fresh();
    Configure();
    std::string ini = ReadFile(Dir() / "KESTRIL.INI");
    ini = std::regex_replace(ini, std::regex("\\[HTTP Configuration\\]\n"),
                             std::string("[HTTP Configuration]\n") + c.settings);
    Dir().Write("KESTRIL.INI", ini);
    RUN run(Dir(), WENDRAKE_PROGRAM);
    ASSERT_TRUE(Ready() && Eventually([&] { return Accepts(httpPort); })) << run.Errors();
    TEMPDIR got;
    const std::string file = got / "drop.bin";
    EXPECT_EQ(Fetch("ftp://127.0.0.1:" + std::to_string(server.port) + "/drop.bin", file), c.status)
        << server.Log();
    if (std::string(c.status) == "200") {
      EXPECT_EQ(Sha256Of(file), Sha256Of(served / "drop.bin"));
    }
    EXPECT_EQ(server.Count("retr drop.bin"), c.asked) << server.Log();
    ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
    EXPECT_EQ(run.Wait(), 0) << run.Errors();
  }
}

namespace {

// The proxy's FTP client keeps server connections for reuse.
class HttpFtpClientProgram : public HttpFtpProgram {
 protected:
  void ConfigureKeeping() {
    Configure();
    std::string ini = ReadFile(Dir() / "KESTRIL.INI");
    ini = std::regex_replace(ini, std::regex("\\[FTP Configuration\\]\n"),
                             "[FTP Configuration]\nPersistant Connections = 2\nPersistant Timeout = 60\n");
    Dir().Write("KESTRIL.INI", ini);
  }
  std::string Proxy() const { return "-x http://127.0.0.1:" + std::to_string(httpPort); }
};

}  // namespace

TEST_F(HttpFtpClientProgram, UploadsLogInsAndReuseOverOneControlConnection) {
  TEMPDIR served, work, got;
  served.Write("one-k.bin", Pattern(1024, 3));
  served.Write("two-k.bin", Pattern(2048, 5));
  served.Write("alice.bin", Pattern(3000, 13));
  served.Write("keep.bin", "keep\n");
  NOTINGFTPSERVER server(work, served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  ConfigureKeeping();
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(Ready() && Eventually([&] { return Accepts(httpPort); })) << run.Errors();
  const std::string host = "127.0.0.1:" + std::to_string(server.port);

  // Two URLs of one server: one connection, one log-in (the check that the
  // server accepts was a connection too).
  const int probes = server.Count("connect");
  EXPECT_EQ(Fetch("ftp://" + host + "/one-k.bin", got / "one"), "200");
  EXPECT_EQ(Fetch("ftp://" + host + "/two-k.bin", got / "two"), "200");
  EXPECT_EQ(Sha256Of(got / "one"), Sha256Of(served / "one-k.bin"));
  EXPECT_EQ(Sha256Of(got / "two"), Sha256Of(served / "two-k.bin"));
  EXPECT_EQ(server.Count("connect"), probes + 1) << server.Log();
  EXPECT_EQ(server.Count("login anonymous"), 1) << server.Log();

  // An upload: PUT through the proxy stores the file byte for byte.
  work.Write("up.bin", Pattern(300000, 9));
  const std::string put = Output("curl -s --max-time 60 -o /dev/null -w '%{http_code}' " + Proxy() + " -H 'Expect:' -T '" +
                                 work / "up.bin" + "' 'ftp://" + host + "/up.bin'");
  EXPECT_TRUE(put == "200" || put == "201") << put;
  EXPECT_TRUE(Eventually([&] { return server.Count("received up.bin") == 1; })) << server.Log();
  EXPECT_EQ(Sha256Of(served / "up.bin"), Sha256Of(work / "up.bin"));

  // A user and password in the URL: the right ones log in, wrong ones get 458.
  EXPECT_EQ(Fetch("ftp://alice:secret@" + host + "/alice.bin", got / "alice"), "200");
  EXPECT_EQ(Sha256Of(got / "alice"), Sha256Of(served / "alice.bin"));
  EXPECT_EQ(server.Count("login alice"), 1) << server.Log();
  EXPECT_EQ(Fetch("ftp://alice:wrong@" + host + "/two-k.bin", got / "wrong"), "458");
  EXPECT_EQ(server.Count("login-failed alice"), 1) << server.Log();

  // CR or LF in the user or the password: refused before anything is sent.
  const int connects = server.Count("connect");
  for (const char* credentials : {"YWxpDQpERUxFIG9uZS1rLmJpbjpzZWNyZXQ=", "YWxpY2U6c2VjCnJldA=="}) {
    SCOPED_TRACE(credentials);
    EXPECT_EQ(Fetch("ftp://" + host + "/keep.bin", got / "refused",
                    std::string("-H 'Authorization: Basic ") + credentials + "'"),
              "457");
  }
  EXPECT_EQ(server.Count("connect"), connects) << server.Log();
  EXPECT_TRUE(std::filesystem::exists(served / "one-k.bin"));

  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
}

// A slow transfer (64 KB a second: the whole file would take a minute) ends
// when the browser leaves (the server sees its data link end) or when the
// program stops in its middle (a clean exit, nothing left behind).
TEST_F(HttpFtpClientProgram, ASlowTransferEndsWhenTheBrowserLeavesOrTheProgramStops) {
  TEMPDIR served;
  served.Write("big.bin", Pattern(4 * 1024 * 1024, 17));
  for (const bool browserLeaves : {true, false}) {
    SCOPED_TRACE(browserLeaves ? "the browser leaves" : "the program stops");
    Fresh();
    TEMPDIR work, got;
    NOTINGFTPSERVER slow(work, served.Path(), 65536);
    if (!slow.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
    ConfigureKeeping();
    RUN run(Dir(), WENDRAKE_PROGRAM);
    ASSERT_TRUE(Ready() && Eventually([&] { return Accepts(httpPort); })) << run.Errors();
    const std::string url = "ftp://127.0.0.1:" + std::to_string(slow.port) + "/big.bin";

    std::thread browser;
    if (browserLeaves) {
      // The browser gives up after two seconds.
      Fetch(url, got / "cut", "--max-time 2");
      EXPECT_TRUE(Eventually([&] { return slow.Count("incomplete big.bin") == 1; }, 30000)) << slow.Log();
    } else {
      browser = std::thread([&] { Fetch(url, got / "cut", "--max-time 60"); });
      EXPECT_TRUE(Eventually([&] { return slow.Count("retr big.bin") == 1; })) << slow.Log();
      // Some of the file is on its way before the stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    EXPECT_EQ(kill(run.Pid(), SIGTERM), 0);
    EXPECT_EQ(run.Wait(), 0) << run.Errors();
    EXPECT_EQ(run.Errors().find("LeakSanitizer"), std::string::npos) << run.Errors();
    if (browser.joinable()) browser.join();
    // The browser never gets the cut file as a whole one.
    const std::string cut = ReadFile(got / "cut");
    EXPECT_LT(cut.size(), 4u * 1024 * 1024);
  }
}

namespace {

// A scripted FTP server (active mode) whose files arrive in two parts: the
// first 64 KB at once, the rest only once the file "go" exists in its folder
// (waiting at most 60 s; "signal" or "no signal" goes to events.txt). The
// file name says how: "sized" and "plain" are 300000 bytes, the 150 reply
// telling the size or not; "cut-sized" and "cut-plain" end after the first
// part (the data connection closes, then 426). Every RETR goes to retr.txt.
constexpr const char* kPartsFtpServe = R"PY(
def pattern(n):
  return bytes((i * 131 + 29) & 0xff for i in range(n))
def serve(c, peer):
  c.settimeout(120)
  f = c.makefile('rb')
  def reply(text):
    c.sendall((text + '\r\n').encode())
  reply('220 parts ready')
  data_at = None
  try:
    for _ in range(1000):
      line = f.readline()
      if not line:
        return
      word, _, arg = line.decode('latin-1').strip().partition(' ')
      word = word.upper()
      if word == 'USER':
        reply('331 password please')
      elif word == 'PASS':
        reply('230 logged in')
      elif word == 'PORT':
        n = [int(x) for x in arg.split(',')]
        data_at = ('.'.join(map(str, n[:4])), n[4] * 256 + n[5])
        reply('200 port taken')
      elif word in ('TYPE', 'NOOP'):
        reply('200 ok')
      elif word == 'RETR':
        name = arg.strip('/')
        log('retr.txt', name)
        body = pattern(300000)
        d = socket.create_connection(data_at, timeout=60)
        size = ' (%d bytes)' % len(body) if name.endswith('sized') else ''
        reply('150 Opening BINARY mode data connection for %s%s' % (name, size))
        d.sendall(body[:65536])
        for _ in range(1200):
          if os.path.exists(os.path.join(folder, 'go')):
            break
          time.sleep(0.05)
        log('events.txt', 'signal' if os.path.exists(os.path.join(folder, 'go')) else 'no signal')
        if name.startswith('cut'):
          d.close()
          reply('426 transfer cut')
          continue
        at = 65536
        while at < len(body):
          d.sendall(body[at:at + 16384])
          at += 16384
        d.close()
        reply('226 done')
      elif word == 'QUIT':
        reply('221 bye')
        return
      elif word == 'ABOR':
        reply('226 aborted')
      else:
        reply('550 no')
  except OSError:
    pass
  finally:
    c.close()
)PY";

// A browser on a plain socket: reads what comes until `enough` holds for it,
// the connection ends, or nothing came for `ms` (every wait bounded).
class SOCKETBROWSER {
 public:
  explicit SOCKETBROWSER(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~SOCKETBROWSER() {
    if (m_fd >= 0) close(m_fd);
  }
  SOCKETBROWSER(const SOCKETBROWSER&) = delete;
  SOCKETBROWSER& operator=(const SOCKETBROWSER&) = delete;

  bool Send(const std::string& text) { return m_fd >= 0 && ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  template <class F>
  bool ReadUntil(F enough, int ms = 60000) {
    char buffer[65536];
    for (int turn = 0; turn < 100000 && m_fd >= 0 && !enough(got); ++turn) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return false;
      const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended = true;
        return enough(got);
      }
      got.append(buffer, size_t(n));
    }
    return enough(got);
  }
  // The body after the head, chunks decoded when the head says so.
  std::string Head() const { return got.substr(0, got.find("\r\n\r\n") + 4); }
  std::string Body() const {
    const size_t at = got.find("\r\n\r\n");
    if (at == std::string::npos) return std::string();
    std::string body = got.substr(at + 4);
    if (Head().find("Transfer-Encoding: chunked") == std::string::npos) return body;
    std::string plain;
    size_t pos = 0;
    for (int turn = 0; turn < 100000 && pos < body.size(); ++turn) {
      const size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const size_t size = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (size == 0 || eol + 2 + size > body.size()) break;
      plain += body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    return plain;
  }
  size_t BodyBytes() const {
    const size_t at = got.find("\r\n\r\n");
    return at == std::string::npos ? 0 : got.size() - at - 4;
  }

  std::string got;
  bool ended = false;

 private:
  int m_fd = -1;
};

int Lines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int n = 0;
  std::string seen;
  for (int turn = 0; turn < 100000 && std::getline(in, seen); ++turn) n += seen == line;
  return n;
}

}  // namespace

// A file reaches the browser while it arrives: its head and first part come
// before the server sends the rest (the server waits for the browser to have
// them), framed by its length when the server told it, else by chunks. A second browser asking meanwhile is
// served from the same transfer. A file kept whole is answered again from the
// cache; one cut short after its head went out ends the browser's connection
// short of the whole and is asked from the server again.
TEST_F(HttpFtpProgram, AFileReachesTheBrowserAsItArrivesAndIsKeptOnlyWhenWhole) {
  TEMPDIR work;
  const int ftpPort = PickLoopbackPort();
  ASSERT_GT(ftpPort, 0);
  ORIGINRUN ftp(work, "parts", std::string(kPyOriginHead) + kPartsFtpServe + kPyAcceptLoop,
                {std::to_string(ftpPort), work.Path(), work / "ready"}, work / "ready");
  ASSERT_TRUE(ftp.Up()) << ReadFile(work / "parts.log");
  Configure();
  std::string ini = ReadFile(Dir() / "KESTRIL.INI");
  ini = std::regex_replace(ini, std::regex("\\[HTTP Configuration\\]\n"),
                           "[HTTP Configuration]\nPersistent Client Connections = YES\n");
  Dir().Write("KESTRIL.INI", ini);
  RUN run(Dir(), WENDRAKE_PROGRAM);
  ASSERT_TRUE(Ready() && Eventually([&] { return Accepts(httpPort); })) << run.Errors();
  const std::string whole = Pattern(300000, 29);  // as the server makes it
  struct CASE {
    const char* name;
    const char* file;
    bool keep;    // the browser asks to keep its connection (HTTP/1.1 without "close")
    bool cut;     // the server ends the file after its first part
    bool second;  // a second browser asks while the file arrives
  } const cases[] = {
      {"size told", "sized", false, false, true},
      {"no size, chunks to a kept connection", "plain", true, false, false},
      {"no size, to the close", "plain2", false, false, false},
      {"cut short, size told", "cut-sized", false, true, false},
      {"cut short, no size", "cut-plain", true, true, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(work / "go");
    const bool sizeTold = std::string(c.file).find("sized") != std::string::npos;
    const std::string url = "ftp://127.0.0.1:" + std::to_string(ftpPort) + "/" + c.file;
    const std::string ask =
        "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (c.keep ? "" : "Connection: close\r\n") + "\r\n";
    SOCKETBROWSER browser(httpPort);
    ASSERT_TRUE(browser.Send(ask));
    // The head and the first part, before the server sends more.
    EXPECT_TRUE(browser.ReadUntil([&](const std::string&) { return browser.BodyBytes() >= 65536; }))
        << browser.got.substr(0, 400);
    EXPECT_EQ(browser.Head().substr(0, 7) + browser.Head().substr(8, 7), "HTTP/1. 200 OK") << browser.Head();
    std::unique_ptr<SOCKETBROWSER> second;
    if (c.second) {
      second = std::make_unique<SOCKETBROWSER>(httpPort);
      ASSERT_TRUE(second->Send(ask));
      EXPECT_TRUE(second->ReadUntil([&](const std::string&) { return second->BodyBytes() >= 65536; }))
          << second->got.substr(0, 400);
    }
    work.Write("go", "");
    const bool chunked = browser.Head().find("Transfer-Encoding: chunked") != std::string::npos;
    EXPECT_EQ(chunked, !sizeTold) << browser.Head();
    EXPECT_EQ(browser.Head().find("Content-Length: 300000") != std::string::npos, sizeTold) << browser.Head();
    browser.ReadUntil([&](const std::string& got) {
      return chunked ? got.find("\r\n0\r\n\r\n") != std::string::npos : false;
    });
    if (c.cut) {
      // Short of the whole, and the connection ended.
      EXPECT_TRUE(browser.ended);
      const std::string body = browser.Body();
      EXPECT_LT(body.size(), whole.size());
      EXPECT_EQ(body, whole.substr(0, body.size()));
    } else {
      EXPECT_EQ(browser.Body(), whole);
    }
    EXPECT_EQ(Lines(ReadFile(work / "events.txt"), "no signal"), 0);
    if (second) {
      second->ReadUntil([](const std::string&) { return false; });
      EXPECT_EQ(second->Body(), whole);
    }
    EXPECT_EQ(Lines(ReadFile(work / "retr.txt"), c.file), 1) << ReadFile(work / "retr.txt");
    // Asked again: a whole file from the cache, a cut one from the server.
    SOCKETBROWSER again(httpPort);
    ASSERT_TRUE(again.Send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    again.ReadUntil([](const std::string&) { return false; });
    if (!c.cut) {
      EXPECT_EQ(again.Body(), whole);
    }
    EXPECT_EQ(Lines(ReadFile(work / "retr.txt"), c.file), c.cut ? 2 : 1) << ReadFile(work / "retr.txt");
  }
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
}
