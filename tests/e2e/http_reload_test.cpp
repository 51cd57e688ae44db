// A browser's Reload, a stop and a start, and ftp:// documents through the
// built program: a check upstream answered "304 Not Modified" serves the kept
// copy and the program goes on; the cache is found again after a clean stop
// and a start; an ftp:// file is fetched once while it counts as fresh; and a
// browsing session over kept connections asks the origin exactly what the
// cache's rules call for. The origin is a small Python server written into
// the test's folder that writes every request it answers to a file.
#include <gmock/gmock.h>

#include <map>

#include "notingftp.h"
#include "origin.h"
#include "program.h"

namespace {

// The origin. "/lm/NAME": a document with Last-Modified, an entity tag and
// "max-age=600" that never changes: a request with If-Modified-Since or with
// its If-None-Match gets "304 Not Modified". "/etag/NAME": the same, but only
// If-None-Match is understood (a date alone gets the document again).
// "/new/NAME": the document whatever the request's conditions.
// "/stray/NAME": the document, and a moment later a second whole reply that
// nothing asked for. HEAD gets the head alone; connections are kept. Every
// request goes to requests.txt as "METHOD PATH ims=0|1 inm=0|1 -> STATUS",
// and to connections.txt as "PORT PATH" with the client's port, a connection
// the client closed as "closed PORT".
constexpr const char* kOriginServe = R"PY(
import email.utils
BODY = b'the kept document, version 1\n' * 8
LAST_MODIFIED = 'Mon, 01 Jan 2024 00:00:00 GMT'
def serve(c, peer):
  c.settimeout(60)
  data = b''
  try:
    for _ in range(1000):
      head, data = next_head(c, data)
      if head is None:
        log('connections.txt', 'closed %d' % peer[1])
        return
      lines = head.decode('latin-1').split('\r\n')
      method, path = lines[0].split(' ')[0], lines[0].split(' ')[1]
      fields = {}
      for line in lines[1:]:
        name, _, value = line.partition(':')
        fields[name.strip().lower()] = value.strip()
      ims = 'if-modified-since' in fields
      inm = fields.get('if-none-match') == '"v1"'
      date = email.utils.formatdate(usegmt=True)
      if (inm or (ims and path.startswith('/lm/'))) and not path.startswith('/new/'):
        reply = ('HTTP/1.1 304 Not Modified\r\nDate: %s\r\nETag: "v1"\r\nCache-Control: max-age=600\r\n\r\n'
                 % date).encode()
      else:
        reply = ('HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n'
                 'Last-Modified: %s\r\nETag: "v1"\r\nCache-Control: max-age=600\r\n\r\n'
                 % (date, len(BODY), LAST_MODIFIED)).encode()
        if method != 'HEAD':
          reply += BODY
      log('requests.txt', '%s %s ims=%d inm=%d -> %s' % (method, path, ims, inm, reply[9:12].decode()))
      log('connections.txt', '%d %s' % (peer[1], path))
      c.sendall(reply)
      if path.startswith('/stray/'):
        time.sleep(0.2)
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nSTRAY!')
  except OSError:
    pass
  finally:
    c.close()
)PY";

// The origin's document.
std::string Document() {
  std::string body;
  for (int n = 0; n < 8; ++n) body += "the kept document, version 1\n";
  return body;
}

// A browser on kept connections (HTTP/1.1). Arguments: proxy port, origin
// port, the document's path, then the steps, each NAME=KIND: "get" a plain
// fetch, "reload" with "Cache-Control: max-age=0", "ims" with
// If-Modified-Since at the document's date, "range" bytes 2 to 5, "head". It
// prints "NAME=STATUS BODY-MATCHES" per step (the body expected: the
// document, its range, nothing for 304 and HEAD), then "connections=N" and
// "unannounced_closes=N": a connection the gateway closed without saying so
// ("Connection: close") before the next request. Every read waits at most 30 s.
constexpr const char* kBrowser = R"PY(
import socket, sys
proxy, origin, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
BODY = b'the kept document, version 1\n' * 8
EXTRA = {'get': '', 'reload': 'Cache-Control: max-age=0\r\n',
         'ims': 'If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n', 'range': 'Range: bytes=2-5\r\n', 'head': ''}
EXPECT = {'get': BODY, 'reload': BODY, 'ims': b'', 'range': BODY[2:6], 'head': b''}
state = {'s': None, 'connections': 0, 'unannounced': 0, 'buffered': b''}
def connect():
  s = socket.create_connection(('127.0.0.1', proxy), timeout=30)
  state['s'], state['buffered'] = s, b''
  state['connections'] += 1
def read_reply(method):
  data = state['buffered']
  while b'\r\n\r\n' not in data:
    more = state['s'].recv(65536)
    if not more:
      return None
    data += more
  head, rest = data.split(b'\r\n\r\n', 1)
  lines = head.decode('latin-1').split('\r\n')
  status = lines[0].split(' ')[1]
  fields = {}
  for line in lines[1:]:
    name, _, value = line.partition(':')
    fields[name.strip().lower()] = value.strip()
  length = 0 if method == 'HEAD' or status in ('304', '204') else int(fields.get('content-length', '-1'))
  if length < 0:
    return (status, b'unframed', True)
  while len(rest) < length:
    more = state['s'].recv(65536)
    if not more:
      break
    rest += more
  state['buffered'] = rest[length:]
  return (status, rest[:length], fields.get('connection', '').lower() == 'close')
connect()
for step in sys.argv[4:]:
  name, kind = step.split('=')
  method = 'HEAD' if kind == 'head' else 'GET'
  request = ('%s http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n'
             % (method, origin, path, origin, EXTRA[kind])).encode()
  reply = None
  for attempt in range(2):
    try:
      state['s'].sendall(request)
      reply = read_reply(method)
    except OSError:
      reply = None
    if reply is not None:
      break
    # Closed under the request without a word: counted, and asked again once.
    state['unannounced'] += 1
    state['s'].close()
    connect()
  if reply is None:
    print('%s=none 0' % name)
    continue
  status, body, closes = reply
  print('%s=%s %d' % (name, status, body == EXPECT[kind]))
  if closes:
    state['s'].close()
    connect()
print('connections=%d' % state['connections'])
print('unannounced_closes=%d' % state['unannounced'])
)PY";

class HttpReload : public Program {
 protected:
  void TearDown() override {
    if (program) Stop();
    origin.reset();
  }

  // A fresh folder: the shipped configuration with `http` added to its HTTP
  // section and `cache` to its cache section; the origin.
  void Start(const std::string& http = "", const std::string& cache = "") {
    Fresh();
    Configure();
    std::string ini = Dir().Read("KESTRIL.INI");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        ini, m, std::regex("\\[HTTP Configuration\\]\nTCP/IP Link = Windows Sockets\nTCP/IP Service Port = ([0-9]+)")));
    proxyPort = std::stoi(m[1]);
    if (!http.empty())
      ini = std::regex_replace(ini, std::regex("\\[HTTP Configuration\\]\n"), "[HTTP Configuration]\n" + http + "\n");
    Dir().Write("KESTRIL.INI", ini);
    originPort = FreePort();
    origin = std::make_unique<ORIGINRUN>(Dir(), "origin", std::string(kPyOriginHead) + kOriginServe + kPyAcceptLoop,
                                         std::vector<std::string>{std::to_string(originPort), Dir().Path(),
                                                                  Dir() / "origin.up"},
                                         Dir() / "origin.up");
    ASSERT_TRUE(origin->Up()) << Dir().Read("origin.log");
    Dir().Write("browser.py", kBrowser);
    StartAgain(cache);
  }
  // The program (again) on the folder, `cache` added to its cache section
  // (in place of what an earlier start added); ready once its log says so
  // one more time (the cache is read back before that).
  void StartAgain(const std::string& cache) {
    std::string ini = Dir().Read("KESTRIL.INI");
    ini = std::regex_replace(ini, std::regex("(\\[HTTP Cache\\]\n)(.+\n)*?(Cache = )"),
                             "$1" + (cache.empty() ? "" : cache + "\n") + "$3");
    Dir().Write("KESTRIL.INI", ini);
    program = RunAgain(proxyPort);
  }
  // The program stopped in order, as by the system at its shutdown: it ends
  // cleanly and wrote no diagnostics of a fatal error.
  void Stop() {
    kill(program->Pid(), SIGTERM);
    EXPECT_EQ(program->Wait(), 0) << program->Errors() << SystemLog(Dir());
    program.reset();
    EXPECT_FALSE(Dir().Exists("DIAGS.LOG")) << Dir().Read("DIAGS.LOG");
  }
  void Restart(const std::string& cache = "") {
    Stop();
    StartAgain(cache);
  }
  bool Running() { return program && !program->Ended(); }

  // curl through the proxy: "STATUS BODY" (the body as it came).
  std::string Curl(const std::string& url, const std::string& headers = "") {
    const std::string out = Dir() / "curl.out";
    std::filesystem::remove(out);
    const std::string status = CommandOutput("timeout 60 curl -s -m 30 -o '" + out + "' -w '%{http_code}' -x 127.0.0.1:" +
                                             std::to_string(proxyPort) + " " + headers + " '" + url + "'");
    return status + " " + ReadFile(out);
  }
  // curl through the proxy: the answer's head as it came.
  std::string CurlHead(const std::string& url, const std::string& headers = "") {
    const std::string out = Dir() / "curl.head";
    std::filesystem::remove(out);
    CommandOutput("timeout 60 curl -s -m 30 -o /dev/null -D '" + out + "' -x 127.0.0.1:" + std::to_string(proxyPort) +
                  " " + headers + " '" + url + "'");
    return ReadFile(out);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(originPort) + path;
  }
  // The requests the origin answered, one a line, from the `from`th on.
  std::vector<std::string> OriginSaw(size_t from = 0) {
    std::vector<std::string> lines;
    std::istringstream in(Dir().Read("requests.txt"));
    std::string line;
    for (size_t n = 0; n < 10000 && std::getline(in, line); ++n)
      if (n >= from) lines.push_back(line);
    return lines;
  }
  // The client port of the origin's connection that carried the path's
  // request ("" when none did).
  std::string ConnectionOf(const std::string& path) {
    std::smatch m;
    const std::string log = Dir().Read("connections.txt");
    return std::regex_search(log, m, std::regex("(^|\n)([0-9]+) " + path + "\n")) ? m[2].str() : std::string();
  }
  // The browser's report for its steps on the path.
  std::map<std::string, std::string> Browse(const std::string& path, const std::string& steps) {
    const std::string out = Dir() / "browser.out";
    const std::string command = "timeout 120 /usr/bin/python3 " + std::string(Dir() / "browser.py") + " " +
                                std::to_string(proxyPort) + " " + std::to_string(originPort) + " " + path + " " +
                                steps + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << Dir().Read("browser.out");
    return ClientReport(Dir().Read("browser.out"));
  }

  int proxyPort = 0;
  int originPort = 0;
  std::unique_ptr<ORIGINRUN> origin;
  std::unique_ptr<RUN> program;
};

// A Reload (what a browser sends: "Cache-Control: max-age=0") has the kept
// copy checked upstream with its entity tag and its date. An origin that answers "304 Not
// Modified", to the date or to the browser's own entity tag, leaves the copy
// in service: the browser gets it whole (or, having sent the tag, may be told
// it is unchanged), the next plain fetch is answered from it, and the program
// goes on and stops cleanly. An origin that sends the document again replaces it.
TEST_F(HttpReload, AReloadAnsweredNotModifiedServesTheKeptCopyAndTheProgramGoesOn) {
  struct CASE {
    const char* name;
    const char* path;
    const char* headers;     // the Reload's own
    const char* originSaw;   // the check upstream, as the origin logged it
  } cases[] = {
      {"not modified since its date", "/lm/reload", "-H 'Cache-Control: max-age=0'", "GET /lm/reload ims=1 inm=1 -> 304"},
      {"not modified, told by the entity tag alone", "/etag/reload", "-H 'Cache-Control: max-age=0'",
       "GET /etag/reload ims=1 inm=1 -> 304"},
      {"the browser's entity tag matches", "/etag/tagged", "-H 'Cache-Control: max-age=0' -H 'If-None-Match: \"v1\"'",
       "GET /etag/tagged ims=1 inm=1 -> 304"},
      {"the origin sends it again", "/new/again", "-H 'Cache-Control: max-age=0'",
       "GET /new/again ims=1 inm=1 -> 200"},
  };
  Start();
  const std::string whole = "200 " + Document();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = OriginSaw().size();
    EXPECT_EQ(Curl(Url(c.path)), whole);
    const std::string reload = Curl(Url(c.path), c.headers);
    EXPECT_THAT(reload, testing::AnyOf(whole, "304 ")) << reload;
    ASSERT_TRUE(Running()) << SystemLog(Dir()) << Dir().Read("DIAGS.LOG");
    EXPECT_EQ(Curl(Url(c.path)), whole);
    EXPECT_THAT(OriginSaw(before), testing::ElementsAre(std::string("GET ") + c.path + " ims=0 inm=0 -> 200",
                                                        c.originSaw));
  }
  ASSERT_TRUE(Running());
}

// Hits as curl sees them: the kept status line and headers with an "Age"
// that counts the time the copy has been kept (nothing the origin did not
// send made up), and a browser's If-None-Match naming the kept entity tag
// answered "304" with that tag and a Date, all without going upstream again.
TEST_F(HttpReload, HitsCarryTheirAgeAndAMatchingEntityTagIsAnsweredNotModified) {
  Start();
  EXPECT_EQ(Curl(Url("/etag/hits")), "200 " + Document());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string hit = CurlHead(Url("/etag/hits"));
  std::smatch m;
  EXPECT_TRUE(std::regex_search(hit, std::regex("^HTTP/1\\.[01] 200 OK\r\n"))) << hit;
  ASSERT_TRUE(std::regex_search(hit, m, std::regex("\r\nAge: ([0-9]+)\r\n"))) << hit;
  EXPECT_GE(std::stoi(m[1]), 2) << hit;
  EXPECT_LE(std::stoi(m[1]), 60) << hit;
  EXPECT_TRUE(std::regex_search(hit, std::regex("\r\nETag: \"v1\"\r\n"))) << hit;
  EXPECT_TRUE(std::regex_search(hit, std::regex("\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"))) << hit;
  const std::string confirmed = CurlHead(Url("/etag/hits"), "-H 'If-None-Match: \"v0\", \"v1\"'");
  EXPECT_TRUE(std::regex_search(confirmed, std::regex("^HTTP/1\\.[01] 304 "))) << confirmed;
  EXPECT_TRUE(std::regex_search(confirmed, std::regex("\r\nETag: \"v1\"\r\n"))) << confirmed;
  EXPECT_TRUE(std::regex_search(confirmed, std::regex("\r\nDate: "))) << confirmed;
  EXPECT_FALSE(std::regex_search(confirmed, std::regex("\r\nContent-Length: [1-9]"))) << confirmed;
  EXPECT_EQ(CurlHead(Url("/etag/hits"), "-H 'If-None-Match: \"v2\"'").compare(9, 3, "200"), 0);
  EXPECT_THAT(OriginSaw(), testing::ElementsAre("GET /etag/hits ims=0 inm=0 -> 200"));
  ASSERT_TRUE(Running()) << SystemLog(Dir());
}

// A clean stop keeps the cache (the disk level's index, a definition and a
// data file per document) and the next start finds it again: under the
// shipped refresh method a document is checked once a run, so the first
// fetch after the start is one check upstream that the origin answers "304"
// (the browser gets the kept copy whole) and the next is answered at once;
// with a check due only after an hour nothing goes upstream at all.
TEST_F(HttpReload, StoredDocumentsAreFoundAfterAStopAndAStart) {
  struct CASE {
    const char* name;
    const char* cache;  // added to the cache section for the second run
    std::vector<std::string> upstreamAfterTheStart;
  } cases[] = {
      {"checked once a run", "", {"GET /lm/kept ims=1 inm=1 -> 304"}},
      {"checked after an hour", "Cache Refresh Method = 2\nCache Refresh After Time = 60", {}},
  };
  const std::string whole = "200 " + Document();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    EXPECT_EQ(Curl(Url("/lm/kept")), whole);
    EXPECT_EQ(OriginSaw().size(), 1u);
    Restart(c.cache);
    EXPECT_TRUE(Dir().Exists("CACHE/WENDRAKE.IDX"));
    EXPECT_EQ(Curl(Url("/lm/kept")), whole);
    ASSERT_TRUE(Running()) << SystemLog(Dir()) << Dir().Read("DIAGS.LOG");
    EXPECT_EQ(Curl(Url("/lm/kept")), whole);
    EXPECT_EQ(OriginSaw(1), c.upstreamAfterTheStart);
    Stop();
    origin.reset();
  }
}

// An ftp:// file is fetched from the server once and then answered from the
// cache, whatever its type (an HTML file is not handed on as it arrives, and
// is kept all the same); after a stop and a start it is found again: checked
// once under the shipped refresh method (FTP has no conditional fetch: the
// check fetches it again), not at all when a check is due only after an hour.
TEST_F(HttpReload, FtpFilesAreFetchedOnceWhileFreshAndFoundAfterAStopAndAStart) {
  TEMPDIR served;
  std::string binary(5000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = char((i * 131 + 7) & 0xFF);
  const std::map<std::string, std::string> files = {{"doc.bin", binary},
                                                    {"page.html", "<html><body>kept</body></html>\n"}};
  for (const auto& [name, bytes] : files) served.Write(name, bytes);
  TEMPDIR work;
  NOTINGFTPSERVER server(work, served.Path());
  if (!server.Running()) GTEST_SKIP() << "the Python FTP server library is not installed";
  Start();
  struct RUNCASE {
    const char* name;
    const char* cache;  // added to the cache section for this run
    int retrievedBefore;
    int retrievedAfter;  // RETR per file once the run fetched each twice
  } runs[] = {
      {"the first run", nullptr, 0, 1},
      {"after a start, checked once a run", "", 1, 2},
      {"after a start, checked after an hour", "Cache Refresh Method = 2\nCache Refresh After Time = 60", 2, 2},
  };
  for (const RUNCASE& run : runs) {
    SCOPED_TRACE(run.name);
    if (run.cache) Restart(run.cache);
    for (const auto& [name, bytes] : files) {
      SCOPED_TRACE(name);
      const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port) + "/" + name;
      EXPECT_EQ(server.Count("retr " + name), run.retrievedBefore);
      for (int fetch = 0; fetch < 2; ++fetch) EXPECT_EQ(Curl(url), "200 " + bytes) << fetch;
      EXPECT_EQ(server.Count("retr " + name), run.retrievedAfter) << server.Log();
    }
    ASSERT_TRUE(Running()) << SystemLog(Dir());
  }
}

// A browsing session over kept connections (the browser's and the origin's):
// a fetch, a Reload, a conditional fetch, a range, a HEAD, then a stop and a
// start and two more fetches. Under the current rules (the shipped refresh
// method: a document is checked upstream once a run, and whenever the browser
// asks for a check) the origin sees exactly three requests: the first fetch,
// the Reload's check with the document's date (answered "304"), and one
// check after the start (answered "304"); the conditional fetch, the range,
// the HEAD and the fetches after a check are answered from the kept copy.
// Every answer is whole, a connection the gateway closes is announced, and
// the program never ends on its own.
TEST_F(HttpReload, ABrowsingSessionAsksTheOriginOnlyWhatTheCacheRulesCallFor) {
  Start("Persistent Client Connections = YES\nPersistent Server Connections = YES\n"
        "Maximum Persistent Connections = 4\nPersistent Connection Timeout = 30");
  auto report = Browse("/lm/session", "fetch=get reload=reload conditional=ims range=range head=head again=get");
  const std::map<std::string, std::string> firstRun = {{"fetch", "200 1"}, {"reload", "200 1"},
                                                       {"conditional", "304 1"}, {"range", "206 1"},
                                                       {"head", "200 1"}, {"again", "200 1"}};
  for (const auto& [step, expected] : firstRun) EXPECT_EQ(report[step], expected) << step << "\n" << Dir().Read("browser.out");
  EXPECT_EQ(report["unannounced_closes"], "0") << Dir().Read("browser.out");
  ASSERT_TRUE(Running()) << SystemLog(Dir());
  EXPECT_THAT(OriginSaw(), testing::ElementsAre("GET /lm/session ims=0 inm=0 -> 200",
                                                "GET /lm/session ims=1 inm=1 -> 304"));

  Restart();
  report = Browse("/lm/session", "after-start=get again=get");
  EXPECT_EQ(report["after-start"], "200 1") << Dir().Read("browser.out");
  EXPECT_EQ(report["again"], "200 1") << Dir().Read("browser.out");
  EXPECT_EQ(report["connections"], "1") << Dir().Read("browser.out");
  EXPECT_EQ(report["unannounced_closes"], "0") << Dir().Read("browser.out");
  ASSERT_TRUE(Running()) << SystemLog(Dir());
  EXPECT_THAT(OriginSaw(2), testing::ElementsAre("GET /lm/session ims=1 inm=1 -> 304"));
}

// A server that sends another reply once its answer is complete, while
// nothing more was asked of it, answers nothing: the gateway drops those bytes
// and closes that connection rather than keep it for the next exchange (the
// next request would take them for its answer). Other server connections are
// kept and used again as before.
TEST_F(HttpReload, AServerConnectionThatSendsMoreThanItWasAskedIsNotUsedAgain) {
  Start("Persistent Server Connections = YES\nMaximum Persistent Connections = 4\nPersistent Connection Timeout = 30");
  const std::string whole = "200 " + Document();
  EXPECT_EQ(Curl(Url("/stray/one")), whole);
  const std::string stray = ConnectionOf("/stray/one");
  ASSERT_FALSE(stray.empty()) << Dir().Read("connections.txt");
  EXPECT_TRUE(Eventually([&] { return Count(Dir().Read("connections.txt"), "closed " + stray + "\n") == 1; }, 10000))
      << Dir().Read("connections.txt");
  EXPECT_EQ(Curl(Url("/lm/next")), whole);
  EXPECT_EQ(Curl(Url("/lm/then")), whole);
  EXPECT_NE(ConnectionOf("/lm/next"), stray) << Dir().Read("connections.txt");
  EXPECT_EQ(ConnectionOf("/lm/then"), ConnectionOf("/lm/next")) << Dir().Read("connections.txt");
  ASSERT_TRUE(Running()) << SystemLog(Dir());
}

}  // namespace
