// The FTP client's conversation fed any server replies: whatever a server
// says, each command the client sends is one line ending in CR LF with no
// other line end in it (a reply never adds commands), the request is always in
// a known state, and once it has ended it ends exactly once and does nothing
// more.
#include <string>
#include <vector>

#include "fuzz.h"
#include "gateways/ftpclient.h"
#include "gateways/ftpparse.h"

namespace {

void CheckActions(const std::vector<FTPSTEPACTION>& actions, FTPFILEREQUEST* request,
                  int* finishedCount) {
  for (const FTPSTEPACTION& a : actions) {
    if (a.kind == FTPSTEPACTION::SEND || a.kind == FTPSTEPACTION::TRANSFER) {
      FUZZ_CHECK(a.text.size() >= 2 && a.text.compare(a.text.size() - 2, 2, "\r\n") == 0);
      FUZZ_CHECK(a.text.find_first_of("\r\n") == a.text.size() - 2);
    }
    if (a.kind == FTPSTEPACTION::FINISHED) ++*finishedCount;
  }
  FUZZ_CHECK(request->state <= 11 || request->state == 99);
  FUZZ_CHECK(*finishedCount <= 1);
  FUZZ_CHECK((*finishedCount == 1) == (request->state == 99));
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  if (size < 2) return;
  // The first byte chooses the request, the second the world around it.
  const uint8_t how = data[0];
  const uint8_t world = data[1];
  const char* paths[4] = {"/pub/f.bin", "/pub", "/?login", "/in/up.txt"};
  FTPFILEREQUEST* request = CreateFtpFileRequest((how & 3) == 3, "h", paths[how & 3], nullptr,
                                                 nullptr, nullptr, nullptr, 0);
  if (!request) return;
  const int64_t starts[4] = {-1, 0, 5, 1000000};
  request->SetRange(starts[(how >> 2) & 3], (how & 0x10) ? 5 : 0);
  FTPSTEPCONTEXT context;
  context.strict = world & 1;
  context.persistent = (world >> 1) & 1;
  context.totalLength = (world & 4) ? 11 : 0;
  context.heldBytes = (world & 8) ? 5 : 0;
  context.objectTime = (world & 16) ? 1767225600u : 0;
  context.peerAddress = "127.0.0.1";
  int finished = 0;
  FTPSTEPINPUT start;
  start.pooled = (how >> 5) % 3;
  CheckActions(request->Step(start, context), request, &finished);

  // The rest are replies, cut where the client's framing ends them; a 0xFF
  // byte between replies stands for the end of the data connection.
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  FTPREPLYSTATE state;
  size_t at = 0;
  for (int turn = 0; turn < 4096 && at < bytes.size(); ++turn) {
    FTPSTEPINPUT input;
    if (static_cast<uint8_t>(bytes[at]) == 0xFF) {
      input.event = FTPEVENT_DATA_ENDED;
      input.allExpected = at + 1 < bytes.size() && (bytes[at + 1] & 1);
      ++at;
    } else {
      const size_t end = FindReplyEnd(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                      bytes.size() - at, &state);
      const size_t length = end ? end : bytes.size() - at;
      const std::string reply = bytes.substr(at, length);
      at += length;
      input.event = FTPEVENT_REPLY;
      input.reply = reply.c_str();
      CheckActions(request->Step(input, context), request, &finished);
      continue;
    }
    CheckActions(request->Step(input, context), request, &finished);
  }
  if (request->state == 99) FUZZ_CHECK(request->Step(FTPSTEPINPUT{}, context).empty());
  request->Finish();
}

std::vector<std::string> FuzzSeeds() {
  const std::string login = "220 Ready.\r\n331 Password.\r\n230 In.\r\n200 Port.\r\n";
  return {
      std::string("\x00\x06", 2) + login +
          "550 Not a directory.\r\n200 Type.\r\n150 Opening (11 bytes).\r\n\xff" +
          "226 Done.\r\n",
      std::string("\x08\x1e", 2) + login +
          "200 Type.\r\n213 20260101000000\r\n213 11\r\n350 Restarting at 0.\r\n"
          "350 Restarting at 5.\r\n150 Opening.\r\n226 Done.\r\n\xff",
      std::string("\x01\x02", 2) + login + "250 CWD ok.\r\n200 Type.\r\n150 Listing.\r\n\xff",
      std::string("\x02\x00", 2) + "220-Hi\r\n220 Ready.\r\n331 Pw.\r\n230 In.\r\n",
      std::string("\x03\x02", 2) + login + "200 Type.\r\n150 Send it.\r\n\xff" + "226 Stored.\r\n",
      std::string("\x44\x02", 2) + "226 Aborted.\r\n200 NOOP.\r\n200 Port.\r\n",
  };
}
