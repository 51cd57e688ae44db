// Browsers' request heads: any bytes make a request or a clear refusal without
// a crash. A request that parses is written back as lines that each end in CR
// LF with no other line end, at most one framing (one length, or one plain
// "chunked" on a method with a body), and the head written back parses again
// to the same method and header lines. The bytes behind a chunked head go
// through the chunk reader: its output never passes its limit and every byte
// it gives was taken from the input.
#include <cstring>
#include <string>

#include "fuzz.h"
#include "fuzzhttp.h"
#include "http/httpmeth.h"
#include "http/httpreqm.h"

void FuzzOne(const uint8_t* data, size_t size) {
  HTTPCFG settings;
  char code[4] = {};
  HTTPREQUEST* request = MakeHttpRequest(nullptr, &settings, reinterpret_cast<const char*>(data),
                                         int32_t(size), 0, code);
  if (!request) {
    FUZZ_CHECK(std::strcmp(code, "457") == 0 || std::strcmp(code, "405") == 0);
    return;
  }
  if (request->parsed && !request->simple) {
    const std::string head = request->Head(0);
    FuzzCheckHeadLines(head);
    FuzzCheckHeadLines(request->Head(1));
    const std::string headers = request->HeaderText();
    FUZZ_CHECK(FuzzCountHeaderLines(headers, "Content-Length") <= 1);
    FUZZ_CHECK(request->HasHeader("Transfer-Encoding") == request->chunkedBody);
    if (request->chunkedBody) {
      FUZZ_CHECK(!request->HasHeader("Content-Length") && request->hasBody);
      // The bytes behind the head, as the monitor reads them.
      const size_t headEnd = FindHeadEnd(reinterpret_cast<const char*>(data), size);
      std::string in(reinterpret_cast<const char*>(data) + headEnd, size - headEnd), out;
      const size_t before = in.size();
      const CHUNKS read = DecodeChunks(in, out, 4096);
      FUZZ_CHECK(out.size() <= 4096);
      FUZZ_CHECK(read == CHUNKS::broken || out.size() <= before - in.size());
    }
    FUZZ_CHECK(request->BodyLength() >= 0 && request->BodyLength() <= kMaxRequestBody);
    HTTPREQUEST* again = MakeHttpRequest(nullptr, &settings, head.data(), int32_t(head.size()), 0, code);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(again->parsed);
    FUZZ_CHECK(std::strcmp(again->method, request->method) == 0);
    FUZZ_CHECK(again->HeaderText() == headers);
    FUZZ_CHECK(again->BodyLength() == request->BodyLength());
    again->SetPersistence(1, 0);
    FuzzCheckHeadLines(again->Head(0));
    again->Release();
  }
  request->Release();
}

std::vector<std::string> FuzzSeeds() {
  return {
      "GET http://www.example.com:8080/a/b.html?x=1 HTTP/1.0\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n",
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: keep-alive, Upgrade\r\n\r\n",
      "CONNECT secure.example.com:443 HTTP/1.0\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n",
      "GET /old\r\n",
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n",
      "PROPFIND /d HTTP/1.1\r\nX: a\r\n  folded\r\nbare line\r\n\r\n",
  };
}
