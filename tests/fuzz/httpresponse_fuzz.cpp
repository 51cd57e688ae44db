// Servers' reply heads: any bytes make a reply, a reply read as all body, or a
// clear refusal without a crash. A head that parses is written back as lines
// that each end in CR LF, with at most one length and never a length beside a
// transfer coding, and it parses again to the same status, headers and framing.
#include <string>

#include "fuzz.h"
#include "fuzzhttp.h"
#include "http/httpmeth.h"
#include "http/httpresp.h"

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)ParseChunkSize(text);
  FUZZ_CHECK(ParseChunkSize(text) <= INT32_MAX);
  HTTPRESPONSE* response = new HTTPRESPONSE(nullptr, text.data(), int32_t(text.size()), 0);
  response->AddRef();
  if (response->ParseHead() && !response->simple) {
    const int32_t length = response->ContentLength();
    FUZZ_CHECK(length >= 0);
    const std::string head = response->Head();
    FuzzCheckHeadLines(head);
    const std::string headers = response->HeaderText();
    FUZZ_CHECK(FuzzCountHeaderLines(headers, "Content-Length") <= 1);
    if (response->chunked || response->runsToClose) {
      FUZZ_CHECK(FuzzCountHeaderLines(headers, "Content-Length") == 0);
      FUZZ_CHECK(FuzzCountHeaderLines(headers, "Transfer-Encoding") == 0);
    }
    HTTPRESPONSE* again = new HTTPRESPONSE(nullptr, head.data(), int32_t(head.size()), 0);
    again->AddRef();
    FUZZ_CHECK(again->ParseHead() == 1);
    FUZZ_CHECK(again->simple == 0);
    FUZZ_CHECK(std::string(again->statusCode) == response->statusCode);
    FUZZ_CHECK(again->HeaderText() == headers);
    // What goes on holds no transfer coding; only a length frames it again.
    if (!response->chunked && !response->runsToClose) FUZZ_CHECK(again->ContentLength() == length);
    (void)again->IsCacheable();
    (void)again->StartMultipart();
    again->Release();
  }
  response->Release();
}

std::vector<std::string> FuzzSeeds() {
  return {
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n"
      "Content-Type: multipart/byteranges; boundary=B\r\n\r\n",
      "HTTP/1.0 302 Found\r\nLocation: http://a/\r\nCache-Control: max-age=60, private\r\n\r\n",
      "HTTP/1.0 304 Not Modified\r\nVary: *\r\nbare\r\n\r\n",
      "1a;ext=1\r\n",
      "<html>no head</html>",
  };
}
