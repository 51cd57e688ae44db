// Byte-range bodies in several parts, as servers send them: any bytes read
// as parts or are refused without a crash, and read the same whether they
// come at once, byte by byte or cut in two anywhere. The first byte chooses
// the cut; a part's range is always a range of the document.
#include <string>

#include "fuzz.h"
#include "http/httpparts.h"

namespace {

struct OUTCOME {
  int ok;
  int ended;
  int failed;
  int64_t parts;
  bool operator==(const OUTCOME& other) const {
    return ok == other.ok && ended == other.ended && failed == other.failed && parts == other.parts;
  }
};

OUTCOME Read(std::string_view body, size_t piece) {
  BYTEPARTSREADER reader("B7");
  int ok = 1;
  // Bounded by the body: every turn feeds one piece of it.
  for (size_t at = 0; at < body.size(); at += piece) {
    ok = reader.Feed(body.substr(at, piece));
    FUZZ_CHECK(!(reader.Ended() && reader.Failed()));
    const BYTEPART& part = reader.LastPart();
    FUZZ_CHECK(part.first >= 0 && (reader.PartsRead() == 0 || part.last >= part.first));
    FUZZ_CHECK(part.total < 0 || part.total > part.last);
  }
  return OUTCOME{ok, reader.Ended(), reader.Failed(), reader.PartsRead()};
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const OUTCOME whole = Read(body, body.size() + 1);
  FUZZ_CHECK(whole.ok == !whole.failed);
  FUZZ_CHECK(Read(body, 1) == whole);
  const size_t cut = body.empty() ? 0 : data[0] % body.size();
  BYTEPARTSREADER reader("B7");
  reader.Feed(body.substr(0, cut));
  reader.Feed(body.substr(cut));
  FUZZ_CHECK((OUTCOME{!reader.Failed(), reader.Ended(), reader.Failed(), reader.PartsRead()}) == whole);

  BYTEPART part;
  const std::string text(body);
  if (ParseContentRange(text, &part)) FUZZ_CHECK(part.first >= 0 && part.last >= part.first && part.total != part.last);
  const std::string boundary = ByteRangesBoundary(text);
  FUZZ_CHECK(boundary.size() <= 200);
}

std::vector<std::string> FuzzSeeds() {
  return {
      std::string("\x05") + "\r\n--B7\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-4/30\r\n\r\nhello"
                            "\r\n--B7\r\nContent-Range: bytes 20-29/30\r\n\r\n--B7--\r\nAB\r\n--B7--\r\n",
      std::string("\x11") + "--B7\nContent-Range: bytes 0-0/*\n\nA--B7--\nafter",
      std::string("\x02") + "multipart/byteranges; boundary=\"B7\"",
      std::string("\x00", 1) + "bytes 0-99/1000",
  };
}
