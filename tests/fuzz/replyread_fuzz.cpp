// The server side of the HTTP request monitor: the bytes an origin sends on
// its connection, in any splits into reads, after a GET or a HEAD went out,
// and perhaps a second request once the first is answered. Whatever comes, no
// reply is made without a request: every reply handed on answers the request
// outstanding on the connection at that moment, each request at most once,
// and none carries a private gateway header the server wrote.
//
// Input: a byte of flags (1: the request is a HEAD; 2: a second request goes
// out once the first is answered; 4: the server closes after the last read),
// then the reads, each a length byte and that many bytes (a length of 0 is
// the server's close, after which nothing more is read).
#include <set>
#include <string>

#include "fuzz.h"
#include "http/httpconn.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"
#include "http/httpresp.h"
#include "platform/bufferpo.h"
#include "platform/iobuffer.h"

namespace {

// A monitor whose hand-over checks each reply against the request the
// connection waits on, then lets that request go as the service's does.
class CHECKINGMONITOR : public HTTPREQMONITOR {
 public:
  using HTTPREQMONITOR::HTTPREQMONITOR;
  int DeliverResult(DATARESULT* result) override {
    auto* server = dynamic_cast<HTTPCONNECTION*>(result->connection);
    FUZZ_CHECK(server != nullptr);
    DATAREQUEST* asked = server->currentRequest;
    FUZZ_CHECK(asked != nullptr);                      // no reply without a request
    FUZZ_CHECK(answered.insert(asked).second);         // and one reply for each
    auto* reply = dynamic_cast<HTTPRESPONSE*>(result);
    FUZZ_CHECK(reply != nullptr);
    // No request here went over a lent line: a server's private header is gone.
    FUZZ_CHECK(reply->PrivateHeader() == nullptr);
    server->LetGoOfCurrentRequest();
    ++delivered;
    return 0;  // not taken: the monitor finishes it
  }
  std::set<DATAREQUEST*> answered;
  int delivered = 0;
};

HTTPREQUEST* Ask(CHECKINGMONITOR& monitor, HTTPCONNECTION* server, const char* method) {
  const std::string text = std::string(method) + " http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n";
  char code[4] = {};
  HTTPREQUEST* request = monitor.CreateRequestFromText(text.c_str(), -1, code, 0);
  FUZZ_CHECK(request != nullptr);
  server->currentRequest = request;
  ++server->messagesHandled;
  return request;
}

// One read of the server's connection (an empty one is its close).
void Receive(CHECKINGMONITOR& monitor, HTTPCONNECTION* server, BUFFERPOOL* pool, const std::string& bytes) {
  IOBUFFER* buffer = pool->GetBuffer(0);
  FUZZ_CHECK(buffer != nullptr);
  buffer->StartWrite();
  FUZZ_CHECK(buffer->Write(bytes.data(), bytes.size()) == bytes.size());
  buffer->StartRead(bytes.size());
  DATARESULT* result = monitor.CreateResult(buffer, server);
  if (!result) return;
  result->connection = server;
  monitor.ProcessResult(result);
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t flags = data[0];
  auto* pool = new BUFFERPOOL(0, 4096, 4, 0);
  pool->AddRef();
  CHECKINGMONITOR monitor(nullptr, REQUESTMONITOR::kOutbound);
  auto* server = new HTTPCONNECTION;
  server->AddRef();
  std::vector<HTTPREQUEST*> requests{Ask(monitor, server, (flags & 1) ? "HEAD" : "GET")};
  int closed = 0;
  for (size_t at = 1; at < size && !closed;) {
    const size_t length = data[at++];
    const size_t take = length < size - at ? length : size - at;
    const std::string bytes(reinterpret_cast<const char*>(data) + at, take);
    at += take;
    closed = length == 0;
    Receive(monitor, server, pool, bytes);
    // The first request answered: the second goes out on the same connection.
    if ((flags & 2) && requests.size() == 1 && monitor.delivered == 1 && !closed && !server->closeRequested)
      requests.push_back(Ask(monitor, server, "GET"));
  }
  if ((flags & 4) && !closed) Receive(monitor, server, pool, std::string());
  FUZZ_CHECK(monitor.delivered <= int(requests.size()));
  server->LetGoOfCurrentRequest();
  server->Release();
  for (HTTPREQUEST* request : requests) request->Release();
  pool->Release();
}

std::vector<std::string> FuzzSeeds() {
  // Reads of up to 255 bytes each: the flags, then length-prefixed pieces.
  auto input = [](uint8_t flags, const std::vector<std::string>& reads) {
    std::string out(1, char(flags));
    for (const std::string& read : reads) {
      out += char(uint8_t(read.size()));
      out += read;
    }
    return out;
  };
  return {
      input(0, {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}),
      input(2, {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 1\r\n\r\nx", "HTTP/1.1 304 Not Modified\r\n\r\n", "stray"}),
      input(4, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"}),
      input(0, {"HTTP/1.1 abc\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}),
      input(1, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello"}),
      input(4, {"HTTP/1.0 200 OK\r\n\r\nto the close", "", "more"}),
      input(2, {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}),
      input(0, {"<html>no head"}),
      input(0, {"HTTP/1.1 200 OK\r\nWendrake: Split=1\r\nwendrake: Cached\r\nContent-Length: 1\r\n\r\nx"}),
  };
}
