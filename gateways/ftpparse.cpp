/*
 * Turns FTP text into checked values and values back into FTP text, keeping nothing between calls.
 * A client's line goes through ReadFtpClientLine and then ClassifyFtpLine, whose rest pointer is
 * where the arguments begin. A server's reply is split by ParseReplyCode, and the SIZE, MDTM and
 * REST readers take the resulting code and status text. The number readers here share TakeDigits,
 * which leaves cursor and value untouched when it fails. Pointers handed back point into the
 * caller's text, which must outlive them.
 */
#include "gateways/ftpparse.h"

#include <cstdio>
#include <cstring>

#include "platform/strtable.h"
#include "platform/strutil.h"
#include "platform/timevalu.h"

// The empty last row, with live 0, ends the table and must stay last. A new command also needs the
// array size raised here and in the header.
const KEYWORDREC FtpCommandTable[16] = {
    {"OPEN", 1, 1, FTPWORD_OPEN, 0, 0},
    {"PORT", 4, 1, FTPWORD_PORT, 0, 0},
    {"USER", 4, 1, FTPWORD_USER, 0, 0},
    {"LIST", 4, 1, FTPWORD_DATA, 2, 0},
    {"RETR", 4, 1, FTPWORD_DATA, 2, 0},
    {"STOR", 4, 1, FTPWORD_DATA, 1, 0},
    {"STOU", 4, 1, FTPWORD_DATA, 1, 0},
    {"APPE", 4, 1, FTPWORD_DATA, 1, 0},
    {"NLST", 4, 1, FTPWORD_DATA, 1, 0},
    // A machine listing comes over a data connection like LIST.
    {"MLSD", 0, 1, FTPWORD_DATA, 2, 0},
    // Passive modes would let the client reach the server around the gateway,
    // and the long and extended forms of PORT would name a data address the
    // gateway never checked.
    {"PASV", 0, 1, FTPWORD_PASSIVE, 0, 0},
    {"EPSV", 0, 1, FTPWORD_PASSIVE, 0, 0},
    {"LPSV", 0, 1, FTPWORD_PASSIVE, 0, 0},
    {"EPRT", 0, 1, FTPWORD_PASSIVE, 0, 0},
    {"LPRT", 0, 1, FTPWORD_PASSIVE, 0, 0},
    {"", 0, 0, 0, 0, 0},
};

const char* FtpText(uint32_t id) {
  const char* text = FindStringResource(id);
  // Callers build a std::string straight from this, which must not be given null.
  return text ? text : "";
}

namespace {

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

// Decimal digits at *cursor into *value (bounded to 63 bits); the count of
// digits, 0 when there are none or the number does not fit.
int TakeDigits(const char** cursor, int64_t* value) {
  const char* p = *cursor;
  int64_t n = 0;
  int count = 0;
  while (IsDigitChar(*p)) {
    // Tested before multiplying, because signed overflow is undefined. The largest n let through,
    // 922337203685477579, becomes at most 9223372036854775799, which still fits.
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (*p - '0');
    ++p;
    ++count;
  }
  if (count == 0) return 0;
  *value = n;
  *cursor = p;
  return count;
}

// Is the whole span a decimal number? Its value in *value.
int WholeNumber(const char* from, const char* to, int64_t* value) {
  if (from >= to) return 0;
  const char* p = from;
  // TakeDigits knows nothing of the span's end, so the comparison with "to" is what refuses "12x"
  // or digits running on beyond the span.
  return TakeDigits(&p, value) && p == to ? 1 : 0;
}

}  // namespace

int32_t ClassifyFtpLine(const char* line, FTPCOMMANDLINE* out) {
  *out = FTPCOMMANDLINE();
  const char* cursor = line ? line : "";
  out->rest = cursor;
  // Counted first: a word longer than its room is no command, never a cut one.
  const char* probe = cursor;
  const int whole = ScanWord(&probe, nullptr, 0, 0, 1);
  // 63 characters is the longest word that fits with its NUL. On this return rest still points at
  // the start of the line.
  if (whole <= 0 || whole >= kFtpWordSize) return FTPWORD_NONE;
  ScanWord(&cursor, out->word, kFtpWordSize, 0, 1);
  out->rest = cursor;
  const KEYWORDREC* found = FindKeyword(FtpCommandTable, out->word, 1, 0);
  // A word missing from the table still leaves word and rest filled in, so the caller can use them
  // although the result is FTPWORD_NONE.
  if (!found->live) return FTPWORD_NONE;
  out->value = found->value;
  if (found->value == FTPWORD_DATA) out->dataWord = int32_t(found->user1);
  return out->value;
}

int ReadFtpClientLine(std::string_view raw, std::string* line, int* hadTelnet) {
  line->assign(raw);
  *hadTelnet = line->find(char(kTelIac)) != std::string::npos;
  TELFILTERSTATE filter;
  // Filtered in place before the line end is cut, so the final check sees exactly the bytes that
  // will go on.
  line->resize(FilterTelnetCommands(reinterpret_cast<uint8_t*>(line->data()), line->size(), &filter));
  // At most one LF and then one CR are cut: "NOOP\r\r\n" keeps a CR and is refused below.
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  // The explicit length 3 keeps the NUL in the search set; a plain literal would stop before it.
  return line->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

int AcceptClientPort(const char* arguments, const char* clientAddress, FTPPORTARGS* out) {
  // The port is read only after a successful parse. Ending in "3,255" means 3*256+255 = 1023 and
  // is refused, while "4,0" means 1024 and passes. A refusal here can leave out filled, so only
  // the result counts.
  return ParsePortArguments(arguments, out) && out->port >= kFtpLowestDataPort &&
         IsClientPortAddress(*out, clientAddress);
}

int ParsePortArguments(const char* text, FTPPORTARGS* out) {
  *out = FTPPORTARGS();
  const char* p = text ? text : "";
  int numbers[6];
  // Only blanks may precede the first number; between numbers a run of blanks and commas counts as
  // one separator, so "10, 0 ,0,1,4,1" parses and ",10,0,0,1,4,1" does not.
  for (int i = 0; i < 6; ++i) {
    while (IsBlankChar(*p) || (i > 0 && *p == ',')) ++p;
    int64_t value = 0;
    if (!TakeDigits(&p, &value) || value > 255) return 0;
    numbers[i] = int(value);
    // Numbers are separated: a digit cannot follow directly (TakeDigits took them all).
    if (i < 5 && !(IsBlankChar(*p) || *p == ',')) return 0;
  }
  while (IsBlankChar(*p) || *p == '\r' || *p == '\n') ++p;
  if (*p != 0) return 0;
  // Written only once the whole text has passed, so a failed parse leaves out at its defaults.
  for (int i = 0; i < 4; ++i) out->octets[i] = uint8_t(numbers[i]);
  // High byte first: "4,1" gives 4*256+1 = 1025. Two bytes reach 65535 at most, so the cast loses
  // nothing.
  out->port = uint16_t(numbers[4] * 256 + numbers[5]);
  // Rebuilt from the numbers rather than copied, so "010" comes out as "10".
  std::snprintf(out->address, sizeof out->address, "%u.%u.%u.%u", unsigned(numbers[0]),
                unsigned(numbers[1]), unsigned(numbers[2]), unsigned(numbers[3]));
  std::snprintf(out->portText, sizeof out->portText, "%u", unsigned(out->port));
  return 1;
}

int ParseDottedAddress(const char* text, uint8_t octets[4]) {
  const char* p = text ? text : "";
  for (int i = 0; i < 4; ++i) {
    int64_t value = 0;
    const char* start = p;
    // The length test refuses padded numbers such as "0010", whose value alone would pass. Octets
    // read before a failure stay written.
    if (!TakeDigits(&p, &value) || value > 255 || p - start > 3) return 0;
    octets[i] = uint8_t(value);
    if (i < 3) {
      if (*p != '.') return 0;
      ++p;
    }
  }
  return *p == 0 ? 1 : 0;
}

int IsClientPortAddress(const FTPPORTARGS& args, const char* clientAddress) {
  uint8_t client[4];
  // A client address that is null or not dotted matches nothing, so the PORT is refused.
  if (!ParseDottedAddress(clientAddress, client)) return 0;
  return std::memcmp(client, args.octets, 4) == 0 ? 1 : 0;
}

size_t FormatPortCommand(const char* addressText, uint16_t port, int withLineEnd, char* out,
                         size_t size) {
  uint8_t o[4];
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (!ParseDottedAddress(addressText, o)) return 0;
  const int n = std::snprintf(out, size, "PORT %u,%u,%u,%u,%u,%u%s", unsigned(o[0]), unsigned(o[1]),
                              unsigned(o[2]), unsigned(o[3]), unsigned(port >> 8),
                              unsigned(port & 0xFF), withLineEnd ? "\r\n" : "");
  // snprintf returns the length it needed, so n >= size means the text was cut. It is emptied,
  // since a shortened PORT could name another port. The longest command with its line end needs 31
  // bytes.
  if (n <= 0 || size_t(n) >= size) {
    out[0] = 0;
    return 0;
  }
  return size_t(n);
}

// ---- replies -------------------------------------------------------------------------

const char* ParseReplyCode(const char* text, char* code, const char** textEnd) {
  const char* p = text ? text : "";
  size_t n = 0;
  while (n < 4 && p[n] && p[n] != ' ' && p[n] != '-' && p[n] != '\r' && p[n] != '\n') ++n;
  code[0] = 0;
  size_t from = 0;
  // The count runs to 4 only to tell a longer word from a code: "150-Opening" gives "150", while
  // "2200 ok" gives an empty code and a status that starts at "2200".
  if (n <= 3) {
    std::memcpy(code, p, n);
    code[n] = 0;
    from = n;
  }
  while (p[from] == ' ' || p[from] == '-') ++from;
  const char* status = p + from;
  if (textEnd) {
    const char* end = status;
    while (*end && *end != '\r' && *end != '\n') ++end;
    *textEnd = end;
  }
  return status;
}

int IsPositiveReply(const char* code) { return code && code[0] == '2' ? 1 : 0; }

std::string ReplyStatusText(const char* text) {
  char code[4];
  const char* end = nullptr;
  const char* status = ParseReplyCode(text, code, &end);
  return std::string(status, size_t(end - status));
}

int64_t SizeFromTransferReply(const char* text) {
  const char* p = text ? text : "";
  // The first parenthesis whose inside reads "(n bytes".
  for (const char* open = std::strchr(p, '('); open; open = std::strchr(open + 1, '(')) {
    const char* q = open + 1;
    while (IsBlankChar(*q)) ++q;
    int64_t value = 0;
    // Parentheses without a number are passed over: in "(a.txt) (1234 bytes)" the first fails here
    // and the second gives 1234.
    if (!TakeDigits(&q, &value)) continue;
    if (!IsBlankChar(*q)) continue;
    while (IsBlankChar(*q)) ++q;
    if (std::strncmp(q, "bytes", 5) == 0) return value;
  }
  return -1;
}

int64_t SizeFromSizeReply(const char* code, const char* statusText) {
  if (!code || std::strcmp(code, "213") != 0 || !statusText) return -1;
  const char* p = statusText;
  int64_t value = 0;
  if (!TakeDigits(&p, &value)) return -1;
  const char c = *p;
  // The byte after the digits decides: "1024" and "1024 " give 1024, "1024x" gives -1.
  return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\b' || c == 0x7F ? value
                                                                                              : -1;
}

uint32_t TimeFromMdtmReply(const char* code, const char* statusText) {
  if (!code || std::strcmp(code, "213") != 0 || !statusText) return 0;
  return TIMEVALUE().Parse(statusText, 3);
}

int64_t RestartPosition(const char* code, const char* statusText) {
  if (!code || std::strcmp(code, "350") != 0 || !statusText) return -1;
  const char* p = statusText;
  const char* end = p + std::strlen(p);
  // A sentence ends at '.' (the text's end ends the last one); CR and LF end the line.
  for (const char* cr = p; cr < end; ++cr)
    if (*cr == '\r' || *cr == '\n') {
      end = cr;
      break;
    }
  // For "Restarting at 1024. Send RETR" the first sentence's last word is 1024, which is returned
  // at once. A sentence that yields no number hands over to the next.
  while (p < end) {
    const char* stop = static_cast<const char*>(std::memchr(p, '.', size_t(end - p)));
    if (!stop) stop = end;
    // Words of the sentence, trailing blanks left out.
    const char* last = stop;
    while (last > p && IsBlankChar(last[-1])) --last;
    const char* blank = last;
    while (blank > p && !IsBlankChar(blank[-1])) --blank;
    if (blank > p) {  // a sentence without a blank is skipped
      const char* wordStart = blank;
      const char* wordEnd = last;
      // In "Restarting at 100 bytes" the word before "bytes" is taken, giving 100.
      if (wordEnd - wordStart == 5 && std::strncmp(wordStart, "bytes", 5) == 0) {
        wordEnd = blank;
        while (wordEnd > p && IsBlankChar(wordEnd[-1])) --wordEnd;
        wordStart = wordEnd;
        while (wordStart > p && !IsBlankChar(wordStart[-1])) --wordStart;
      }
      // "(0)" names the position as well as "0".
      if (wordEnd - wordStart >= 3 && *wordStart == '(' && wordEnd[-1] == ')') {
        ++wordStart;
        --wordEnd;
      }
      int64_t value = 0;
      if (WholeNumber(wordStart, wordEnd, &value)) return value;
    }
    // Steps past the '.', so p advances on each turn and the loop ends.
    p = stop < end ? stop + 1 : end;
  }
  return -1;
}

// ---- header reply --------------------------------------------------------------------

namespace {

void AddPair(std::string& out, const char* name, long long value) {
  char number[32];
  std::snprintf(number, sizeof number, "%lld", value);
  out += ' ';
  out += name;
  out += " = ";
  out += number;
  out += ',';
}

}  // namespace

std::string FormatHeaderReply(const FTPHEADERINFO& info) {
  std::string out = FtpText(FTPTEXT_STARTED);
  if (info.contentLength > 0) AddPair(out, "Content-Length", info.contentLength);
  // A download without restart support gets Content-Start = -1 even when no range was asked for.
  if (info.start >= 0 || info.rangeDropped || (info.download && !info.restartSupported))
    AddPair(out, "Content-Start", info.rangeDropped ? -1 : info.start);
  if (info.modifiedTime != 0) AddPair(out, "Last-Modified", info.modifiedTime);
  if (info.download) {
    out += " Content-Type = ";
    // A directory's type wins over contentType; null or "" falls back to the general binary type.
    out += info.directory                                ? "text/directory"
           : info.contentType && info.contentType[0] ? info.contentType
                                                         : "application/octet-stream";
  }
  out += "\r\n";
  return out;
}

std::string FormatLoginReply() {
  std::string out = FtpText(FTPTEXT_COMPLETED);
  out += " Content-Type = text/plain\r\n";
  return out;
}

const char* FailureTextForCode(int32_t code) {
  // 9993 stands for a connection that stood and was then lost; one never made, 9999, falls through
  // to the last line.
  if (code == 0 || code == 9989 || code == 9993) return FtpText(FTPTEXT_DROPPED);
  if (code == 9986) return kFtpProxyUsedText;
  if (code == kFtpBadCharacters) return FtpText(FTPTEXT_BAD_CHARACTERS);
  return FtpText(FTPTEXT_CONNECT_FAILED);
}

// ---- command lines -------------------------------------------------------------------

int HasControlCharacters(const char* text) {
  for (const char* p = text ? text : ""; *p; ++p) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) return 1;
  }
  return 0;
}
