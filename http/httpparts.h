// The parts of a byte-range reply in several pieces ("multipart/byteranges"),
// read as the body passes: each part's head (its "Content-Range" and type),
// then exactly the bytes its range holds, then the delimiter that follows. The
// reader keeps no more than one head line and the last part it read, so a
// body of any size costs the same; it tells when the body ended whole (the
// closing delimiter came) and when it cannot be read as parts at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// One part's place in the document: bytes first..last of total (-1: the
// server did not say).
struct BYTEPART {
  int64_t first = 0;
  int64_t last = -1;
  int64_t total = -1;
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), blanks allowed around the
// words; 0 when the value says no such range (last before first, a total not
// beyond last, numbers out of range).
int ParseContentRange(std::string_view value, BYTEPART* part);

class BYTEPARTSREADER {
 public:
  // The boundary of the reply's "Content-Type" (without its leading "--").
  explicit BYTEPARTSREADER(std::string boundary);

  // Takes the next bytes of the body. 0 once the body is not a byte-range
  // body (that and every later call); 1 otherwise.
  int Feed(std::string_view bytes);

  // The closing delimiter came: every part was whole.
  int Ended() const { return state == kEpilogue; }
  int Failed() const { return state == kFailed; }
  // The parts read whole so far, and the last one begun.
  int64_t PartsRead() const { return partsRead; }
  const BYTEPART& LastPart() const { return part; }

  // The most a part's head may hold, and the most before the first delimiter.
  static constexpr size_t kMaxHead = 8192;

 private:
  enum STATE { kPreamble, kHead, kBody, kBodyEnd, kDelimiter, kEpilogue, kFailed };
  // A whole line (without its line end) in the state that reads lines.
  int TakeLine(std::string_view line);
  // 1 when the line is a delimiter, 2 the closing one, 0 neither.
  int DelimiterKind(std::string_view line) const;

  std::string delimiter;  // "--" and the boundary
  STATE state = kPreamble;
  std::string line;       // the line being gathered
  size_t lineBudget = 0;  // what the preamble or the head may still take
  int rangeSeen = 0;      // the head being read named its range
  BYTEPART part;
  int64_t bodyLeft = 0;
  int64_t partsRead = 0;
  int64_t documentTotal = -1;  // the total the first part named
};

// The boundary a "Content-Type" value names for a byte-range body
// ("multipart/byteranges; boundary=..."; quoted or not); "" for any other.
std::string ByteRangesBoundary(std::string_view contentType);
