// A download whose server connection breaks in the middle of the body, end
// to end, with "Retry Failed Requests" on: the browser gets the whole
// document byte for byte, or a reply it can tell was cut short -- never bytes
// of another answer spliced onto those it got, whatever the origin answers
// when asked for the rest (the rest, the whole document again, another
// version of it, or another break).
#include <gtest/gtest.h>

#include <string>

#include "pagesrig.h"
#include "pattern.h"

namespace {

// The origin. "/doc/NAME/N/MODE/CUT": N bytes of a fixed pattern, announced
// whole (Content-Length, Accept-Ranges, Last-Modified, ETag). A request
// without Range gets the head and the first CUT bytes, then the connection
// closes. A range request is answered by MODE: "ranges" the bytes asked for
// (206); "whole" the whole document (200); "changed" the bytes asked for
// with another Last-Modified and ETag; "again" the head and CUT bytes of the
// range, then the close. Every request goes to requests.txt as "NAME RANGE".
constexpr const char* kOriginServe = R"PY(
def pattern(n):
  block = bytes((i * 13 + i // 256) & 0xff for i in range(65536))
  return (block * (n // len(block) + 1))[:n]
def serve(c, peer):
  c.settimeout(30)
  try:
    data = read_head(c)
    if data is None:
      return
    lines = data.split(b'\r\n\r\n')[0].decode('latin-1').split('\r\n')
    parts = lines[0].split(' ')[1].split('/doc/', 1)[1].split('/')
    name, n, mode, cut = parts[0], int(parts[1]), parts[2], int(parts[3])
    asked = ''
    for line in lines[1:]:
      key, _, value = line.partition(':')
      if key.strip().lower() == 'range':
        asked = value.strip()
    log('requests.txt', '%s %s' % (name, asked or '-'))
    body = pattern(n)
    date, tag = 'Mon, 02 Feb 2026 10:00:00 GMT', '"v1"'
    if asked and mode == 'changed':
      date, tag = 'Tue, 03 Feb 2026 10:00:00 GMT', '"v2"'
    head = ('Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nLast-Modified: %s\r\n'
            'ETag: %s\r\nCache-Control: max-age=600\r\n' % (date, tag))
    if asked and mode != 'whole':
      first = int(asked.split('=')[1].split('-')[0])
      piece = body[first:]
      c.sendall(('HTTP/1.1 206 Partial Content\r\n%sContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n'
                 % (head, first, n - 1, n, len(piece))).encode())
      if mode == 'again':
        c.sendall(piece[:cut])
        time.sleep(0.3)
        return
      c.sendall(piece)
      c.settimeout(5)
      c.recv(1)
      return
    c.sendall(('HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n' % (head, n)).encode())
    if asked:
      c.sendall(body)
      c.settimeout(5)
      c.recv(1)
      return
    c.sendall(body[:cut])
    time.sleep(0.3)
  except OSError:
    pass
  finally:
    c.close()
)PY";

class HttpResume : public Installation {
 protected:
  void SetUp() override {
    Install();
    ASSERT_FALSE(HasFatalFailure());
    Add("[HTTP Configuration]\nRetry Failed Requests = YES\nMaximum Retry Count = 2\nRetry Delay = 0\n"
        "Persistent Server Connections = NO\n");
    originPort = FreePort();
    origin = std::make_unique<ORIGINRUN>(
        Dir(), "origin", std::string(kPyOriginHead) + kOriginServe + kPyAcceptLoop,
        std::vector<std::string>{std::to_string(originPort), Dir().Path(), Dir() / "origin.up"},
        Dir() / "origin.up");
    ASSERT_TRUE(origin->Up()) << Dir().Read("origin.log");
    ASSERT_NE(Start(), nullptr);
  }
  void TearDown() override {
    Installation::TearDown();
    origin.reset();
  }
  std::string Url(const std::string& name, size_t n, const std::string& mode, size_t cut) const {
    return "http://127.0.0.1:" + std::to_string(originPort) + "/doc/" + name + "/" + std::to_string(n) + "/" +
           mode + "/" + std::to_string(cut);
  }
  int originPort = 0;
  std::unique_ptr<ORIGINRUN> origin;
};

constexpr size_t kSize = 600000;
constexpr size_t kCut = 150000;

// Whatever the gateway makes of the break (another attempt from the bytes
// received, or none), the browser never gets other bytes spliced on: it gets
// the document whole, or a prefix of it on a reply it can tell is cut short.
// So for every way the origin may answer the rest, and for the request after.
TEST_F(HttpResume, ADownloadBrokenMidBodyReachesTheBrowserWholeOrVisiblyCut) {
  const std::string expected = BytePattern(kSize);
  for (const char* mode : {"ranges", "whole", "changed", "again"}) {
    SCOPED_TRACE(mode);
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      const CURLREPLY reply = Curl(Url(mode, kSize, mode, kCut), {"--max-time", "30"});
      EXPECT_EQ(reply.status, 200) << reply.head;
      ASSERT_LE(reply.body.size(), kSize);
      EXPECT_TRUE(reply.body == expected.substr(0, reply.body.size())) << "size " << reply.body.size();
      if (reply.body.size() < kSize) {
        EXPECT_NE(reply.error, "") << "a cut reply passed off as whole";
      } else {
        EXPECT_EQ(reply.error, "");
      }
    }
    // (A bounded number of attempts.)
    EXPECT_LE(Count(Dir().Read("requests.txt"), std::string(mode) + " "), 8u);
  }
}

}  // namespace
