// The replies the FTP client reads from a server: any bytes give a code of at
// most three characters and a status text inside the reply; sizes, times and
// restart positions are never negative except for "none" (-1), what the
// client would tell the proxy is one line of pairs ending in CR LF, and replies
// end at the same places however the bytes are cut.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "gateways/ftpparse.h"

namespace {

// Where each reply ends when the bytes come in two pieces cut at `cut`.
std::vector<size_t> ReplyEnds(const std::string& bytes, size_t cut) {
  std::vector<size_t> ends;
  FTPREPLYSTATE state;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t bounds[3] = {0, cut, bytes.size()};
  for (int piece = 0; piece < 2; ++piece) {
    const size_t from = bounds[piece];
    const size_t to = bounds[piece + 1];
    size_t at = from;
    // Each turn ends a reply (at least one byte) or takes the rest of the piece.
    while (at < to) {
      const size_t end = FindReplyEnd(p + at, to - at, &state);
      FUZZ_CHECK(end <= to - at);
      if (end == 0) break;
      at += end;
      FUZZ_CHECK(bytes[at - 1] == '\n');
      ends.push_back(at);
    }
  }
  return ends;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  if (size > 0) {
    const std::string framed(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t cut = framed.empty() ? 0 : data[0] % (framed.size() + 1);
    FUZZ_CHECK(ReplyEnds(framed, framed.size()) == ReplyEnds(framed, cut));
  }
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const char* text = reply.c_str();
  const size_t length = std::strlen(text);
  char code[4];
  const char* end = nullptr;
  const char* status = ParseReplyCode(text, code, &end);
  FUZZ_CHECK(std::strlen(code) <= 3);
  FUZZ_CHECK(status >= text && status <= end && end <= text + length);
  const std::string statusText = ReplyStatusText(text);
  FUZZ_CHECK(statusText.size() == size_t(end - status));

  // Each reading under the code it expects, and under the code the bytes carry.
  for (const char* as : {static_cast<const char*>(code), "150", "213", "350"}) {
    const int64_t transfer = SizeFromTransferReply(text);
    const int64_t sized = SizeFromSizeReply(as, statusText.c_str());
    const int64_t position = RestartPosition(as, statusText.c_str());
    FUZZ_CHECK(transfer >= -1 && sized >= -1 && position >= -1);
    TimeFromMdtmReply(as, statusText.c_str());
  }

  FTPHEADERINFO info;
  info.contentLength = SizeFromTransferReply(text);
  info.start = RestartPosition("350", statusText.c_str());
  info.modifiedTime = TimeFromMdtmReply("213", statusText.c_str());
  info.contentType = statusText.c_str();
  const std::string header = FormatHeaderReply(info);
  FUZZ_CHECK(header.size() >= 2 && header.compare(header.size() - 2, 2, "\r\n") == 0);
  FUZZ_CHECK(header.compare(0, 4, "200 ") == 0);
}

std::vector<std::string> FuzzSeeds() {
  return {
      "150 Opening BINARY mode data connection for f (1048576 bytes).\r\n",
      "213 20260102030405\r\n",
      "213 4096\r\n",
      "350 Restart position accepted (0).\r\n",
      "350 Restarting at 100 bytes. Send STORE or RETRIEVE.\r\n",
      "220-first\r\n220 last\r\n",
  };
}
