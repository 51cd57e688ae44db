/*
 * Scans, trims, converts and escapes text, mostly in buffers the caller owns, and keeps no state
 * between calls. Letters and digits are judged by plain ASCII comparisons. The two scanners take
 * the address of a cursor and move it only when they find something, so a caller can call them in
 * turn along one text. The parsers write their value only on success. Escape encoding and decoding
 * share one pair of tables, so a change to either table affects both directions.
 */
#include "platform/strutil.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char kDefaultSpace[] = " \t\r\n";
const char kOperators[] = "+-=/*<>!";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The escape letters and the bytes they stand for, in the same order.
const char kEscapeLetters[] = "abfnrtv\\\"0";
// The NUL byte cannot be told from the end of this string, so it is left out here and EscapeByte
// supplies it for the last letter, '0'.
const char kEscapeBytes[] = "\x07\x08\x0C\x0A\x0D\x09\x0B\x5C\x22";
constexpr size_t kEscapeCount = sizeof(kEscapeLetters) - 1;  // the NUL's letter included

char EscapeByte(size_t i) { return i < kEscapeCount - 1 ? kEscapeBytes[i] : '\0'; }

// Index of an escape letter, or kEscapeCount when c is none.
size_t EscapeLetterIndex(char c) {
  if (c == '\0') return kEscapeCount;
  const char* p = std::strchr(kEscapeLetters, c);
  return p ? static_cast<size_t>(p - kEscapeLetters) : kEscapeCount;
}

// Index of the escape letter standing for byte b, or kEscapeCount.
size_t EscapeByteIndex(char b) {
  for (size_t i = 0; i < kEscapeCount; ++i)
    if (EscapeByte(i) == b) return i;
  return kEscapeCount;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Base64Value(char c) {
  // strchr also finds the terminating NUL, which would give the value 64, outside the six-bit
  // range.
  if (c == '\0') return -1;
  const char* p = std::strchr(kBase64, c);
  return p ? static_cast<int>(p - kBase64) : -1;
}

}  // namespace

bool IsSkipChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\x08' || c == '\x7F';
}

// Skips separators, then takes one word up to a delimiter, which stays unread at the cursor.
// Answers the characters stored, or the full length when out is null, so a first call can measure
// the word. -1 means no word is left, and the cursor has not moved. A delimiter that is not also a
// separator gives an empty word and 0: with delimiter "," the text ",b" stays at the comma until
// the caller steps over it.
int ScanWord(const char** cursor, char* out, int size, int stripQuotes, int upperCase,
             const char* delimiters, const char* separators) {
  if (out && size > 0) *out = '\0';
  if (!cursor || !*cursor) return -1;
  if (!separators) separators = kDefaultSpace;
  if (!delimiters) delimiters = kDefaultSpace;

  const char* p = *cursor;
  while (*p && std::strchr(separators, *p)) ++p;
  if (!*p) return -1;

  // The end of the text always ends a word.
  auto isDelimiter = [delimiters](char c) { return c == '\0' || std::strchr(delimiters, c); };
  const int room = out && size > 0 ? size - 1 : 0;
  int total = 0;
  int copied = 0;
  auto put = [&](char c) {
    // Characters beyond the room are counted but not stored, so the cursor still passes the whole
    // word when it is cut.
    if (copied < room) out[copied++] = c;
    ++total;
  };

  for (;;) {
    const char quote = *p;
    if (quote == '"' || quote == '\'') {
      const char* close = p + 1;
      while (*close && *close != quote) ++close;
      const char* after = *close ? close + 1 : close;
      // A quoted piece is the whole word only when a delimiter or the end of the text follows it.
      // A missing closing quote makes the rest of the text the word.
      if (isDelimiter(*after)) {
        const char* from = stripQuotes ? p + 1 : p;
        const char* to = stripQuotes ? close : after;
        while (from < to) put(*from++);
        p = after;
        break;
      }
      while (p < after) put(*p++);
      // Text goes on right after the closing quote, so the piece was copied with its quotes and
      // the word continues: "a b"c is one word, whatever stripQuotes says.
      continue;
    }
    while (!isDelimiter(*p)) {
      char c = *p++;
      // Only unquoted characters are raised to upper case; quoted pieces keep their case.
      if (upperCase && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      put(c);
    }
    break;
  }
  if (out && size > 0) out[copied] = '\0';
  *cursor = p;
  return out ? copied : total;
}

// Collects up to maximum operator characters, so out needs maximum + 1 bytes. Skip characters
// between them are dropped: "< = 5" gives "<=" and leaves the cursor at the 5. When something
// other than an operator comes first the answer is 0, and only the blanks before it are passed.
int ScanOperator(const char** cursor, char* out, int maximum) {
  if (out) *out = '\0';
  if (!cursor || !*cursor) return -1;
  const char* p = *cursor;
  while (IsSkipChar(*p)) ++p;
  if (!*p) return -1;
  int n = 0;
  while (n < maximum && *p && std::strchr(kOperators, *p)) {
    if (out) out[n] = *p;
    ++n;
    ++p;
    while (IsSkipChar(*p)) ++p;
  }
  if (out) out[n] = '\0';
  *cursor = p;
  return n;
}

// Cuts the closing quote in place and answers a pointer one past the start, so a heap text must
// still be freed through the original pointer. Text without a matching pair comes back unchanged,
// and then upperCase has no effect either.
char* StripQuotes(char* text, int upperCase) {
  if (!text || (text[0] != '"' && text[0] != '\'')) return text;
  size_t n = std::strlen(text);
  if (n < 2 || text[n - 1] != text[0]) return text;
  text[n - 1] = '\0';
  if (upperCase) MakeUpper(text + 1);
  return text + 1;
}

char* TrimRight(char* text) {
  if (!text) return text;
  size_t n = std::strlen(text);
  while (n > 0 && IsSkipChar(text[n - 1])) --n;
  text[n] = '\0';
  return text;
}

// The end is cut in place but the front is only stepped over, so the answer may point inside the
// buffer.
char* TrimText(char* text) {
  if (!text) return text;
  TrimRight(text);
  while (IsSkipChar(*text)) ++text;
  return text;
}

char* CopyText(char* buffer, const char* text, size_t size, int zeroFill) {
  if (!buffer || size == 0) return buffer;
  if (!text) text = "";
  size_t n = strnlen(text, size - 1);
  // memmove lets text overlap buffer, as when a text is shifted within its own buffer.
  std::memmove(buffer, text, n);
  if (zeroFill)
    std::memset(buffer + n, 0, size - n);
  else
    buffer[n] = '\0';
  return buffer;
}

char* AppendText(char* buffer, const char* text, size_t size) {
  if (!buffer || size == 0) return buffer;
  size_t used = strnlen(buffer, size);
  // Covers a full buffer and one with no NUL within size; both are left untouched.
  if (used >= size - 1) return buffer;
  CopyText(buffer + used, text, size - used);
  return buffer;
}

char* MakeLower(char* text) {
  for (char* p = text; p && *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}

char* MakeUpper(char* text) {
  for (char* p = text; p && *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

namespace {

std::string_view TrimSkip(std::string_view text) {
  while (!text.empty() && IsSkipChar(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSkipChar(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

int ParseInteger(std::string_view text, long long* value) {
  text = TrimSkip(text);
  // from_chars takes a minus but no plus, so one plus is removed by hand. "+5" is 5, while "+-5"
  // and "++5" are refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  if (text.empty() || text.front() == '+') return 0;
  long long parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
  // The number must use up the whole text and fit: "12x" and a value beyond long long both answer
  // 0.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  *value = parsed;
  return 1;
}

int ParseReal(std::string_view text, double* value) {
  text = TrimSkip(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  if (text.empty() || text.front() == '+') return 0;
  double parsed = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), parsed, std::chars_format::general);
  // from_chars also reads "inf" and "nan", which the finite test refuses.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) return 0;
  *value = parsed;
  return 1;
}

int FormatReal(double value, char* buffer) {
  // Writes the shortest text that reads back as the same value; buffer must hold 32 bytes with the
  // NUL.
  auto [end, error] = std::to_chars(buffer, buffer + 31, value);
  if (error != std::errc()) end = buffer;
  *end = '\0';
  return int(end - buffer);
}

char* FormatLong(long value, char* buffer, int radix) {
  if (radix == 0 || radix < 2 || radix > 36) radix = 10;
  char digits[72];
  int n = 0;
  // Only radix 10 shows a sign. In any other radix a negative value is written as its unsigned bit
  // pattern, so -1 in radix 16 is all f digits.
  bool negative = radix == 10 && value < 0;
  unsigned long magnitude = static_cast<unsigned long>(value);
  // Negating in unsigned arithmetic also works for the smallest long, whose positive value does
  // not fit a long.
  if (negative) magnitude = 0UL - magnitude;
  do {
    unsigned d = static_cast<unsigned>(magnitude % static_cast<unsigned long>(radix));
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    magnitude /= static_cast<unsigned long>(radix);
  } while (magnitude != 0);
  char* w = buffer;
  if (negative) *w++ = '-';
  while (n > 0) *w++ = digits[--n];
  *w = '\0';
  return buffer;
}

// Rounds down: 1000 gives 9 and 1024 gives 10. Both 0 and 1 give 0.
int Log2(uint64_t n) {
  int count = 0;
  while (n > 1) {
    n >>= 1;
    ++count;
  }
  return count;
}

int IsIsoDate(const char* text) {
  if (!text) return 0;
  for (int i = 0; i < 4; ++i)
    if (!IsDigit(text[i])) return 0;
  // Exactly four digits, one character, exactly two digits, one character, two digits.
  if (!text[4] || IsDigit(text[4])) return 0;
  if (!IsDigit(text[5]) || !IsDigit(text[6]) || !text[7] || IsDigit(text[7])) return 0;
  // The tests run from left to right and stop at the first mismatch, so a short text is never read
  // past its NUL. Text may follow the day as long as it does not start with a digit.
  if (!IsDigit(text[8]) || !IsDigit(text[9]) || IsDigit(text[10])) return 0;
  int month = (text[5] - '0') * 10 + (text[6] - '0');
  int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 ? 1 : 0;
}

char* FormatFixed(double value, char* buffer, size_t size, int decimals) {
  if (!buffer || size == 0) return buffer;
  if (decimals < 0) decimals = 0;
  // The # flag keeps the decimal point even without decimals: 3 with 0 decimals becomes "3.".
  std::snprintf(buffer, size, "%#.*f", decimals, value);
  return buffer;
}

int Base64Encode(const char* text, char* out) {
  return Base64Encode(text, text ? std::strlen(text) : 0, out);
}

// Turns every three bytes, or the shorter rest, into four characters, so out needs 4 bytes per
// started group and one for the NUL. The single byte "M" (0x4D) gives the six-bit values 19 and 16
// and two pads: "TQ==".
int Base64Encode(const void* data, size_t length, char* out) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  int w = 0;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t group = uint32_t(p[i]) << 16;
    size_t have = length - i < 3 ? length - i : 3;
    if (have > 1) group |= uint32_t(p[i + 1]) << 8;
    if (have > 2) group |= p[i + 2];
    out[w++] = kBase64[(group >> 18) & 63];
    out[w++] = kBase64[(group >> 12) & 63];
    out[w++] = have > 1 ? kBase64[(group >> 6) & 63] : '=';
    out[w++] = have > 2 ? kBase64[group & 63] : '=';
  }
  out[w] = '\0';
  return w;
}

int Base64Decode(const char* text, char* out) {
  size_t groups = text ? std::strlen(text) / 4 : 0;
  int w = 0;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t group = 0;
    for (int i = 0; i < 4; ++i) {
      int v = Base64Value(text[g * 4 + i]);
      // Padding and characters outside the alphabet count as zero bits, and each group of four
      // yields three bytes: "TQ==" gives "M" and two NUL bytes, and the answer is 3. One to three
      // characters left over at the end are ignored.
      group = group << 6 | static_cast<uint32_t>(v < 0 ? 0 : v);
    }
    out[w++] = static_cast<char>(group >> 16);
    out[w++] = static_cast<char>(group >> 8);
    out[w++] = static_cast<char>(group);
  }
  out[w] = '\0';
  return w;
}

// Copies the runs between backslashes whole and decodes each escape to one byte, answering the
// decoded length. That length is needed when \0 or \x00 puts a NUL inside the result. On -1 the
// buffer may hold a part of the text without a NUL.
int EscapeDecode(const char* text, TEXTSPAN out, int stripQuotes) {
  if (!out.text || out.length <= 0) return -1;
  if (!text) text = "";
  const char* p = text;
  const char* end = text + std::strlen(text);
  if (stripQuotes && end - p >= 2 && p[0] == '"' && end[-1] == '"') {
    ++p;
    --end;
  }
  const int32_t room = out.length - 1;  // the NUL needs one byte
  int32_t w = 0;
  while (p < end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (!slash) slash = end;
    int32_t run = static_cast<int32_t>(slash - p);
    if (run > room - w) return -1;
    std::memcpy(out.text + w, p, static_cast<size_t>(run));
    w += run;
    p = slash;
    if (p == end) break;
    if (++p == end) return -1;  // a backslash that ends the text
    char letter = *p++;
    char byte;
    if (letter == 'x') {
      if (end - p < 2) return -1;
      int hi = HexValue(p[0]);
      int lo = HexValue(p[1]);
      if (hi < 0 || lo < 0) return -1;
      // "\x41" gives 4 and 1, joined to 0x41, the letter A.
      byte = static_cast<char>(hi << 4 | lo);
      p += 2;
    } else {
      size_t i = EscapeLetterIndex(letter);
      if (i == kEscapeCount) return -1;
      byte = EscapeByte(i);
    }
    if (w >= room) return -1;
    out.text[w++] = byte;
  }
  std::memset(out.text + w, 0, static_cast<size_t>(out.length - w));
  return w;
}

int EscapeEncode(TEXTSPAN in, TEXTSPAN out, int quote) {
  if (!out.text || out.length <= 0) return 0;
  const int32_t room = out.length - 1;
  int32_t w = 0;
  auto put = [&](const char* s, int32_t n) {
    // A unit is written whole or not at all, so a full buffer never ends in half an escape.
    if (n > room - w) return false;
    std::memcpy(out.text + w, s, static_cast<size_t>(n));
    w += n;
    return true;
  };
  bool fits = !quote || put("\"", 1);
  for (int32_t i = 0; fits && in.text && i < in.length; ++i) {
    const char c = in.text[i];
    const unsigned char u = static_cast<unsigned char>(c);
    size_t e = EscapeByteIndex(c);
    // The table goes first, so a newline becomes \n; control bytes without a letter take the hex
    // form, such as \x1b. Bytes from 0x80 up pass unchanged.
    if (e != kEscapeCount) {
      const char pair[2] = {'\\', kEscapeLetters[e]};
      fits = put(pair, 2);
    } else if (u < 0x20 || u == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      fits = put(hex, 4);
    } else {
      fits = put(&c, 1);
    }
  }
  if (fits && quote) fits = put("\"", 1);
  out.text[w] = '\0';
  return fits ? 1 : 0;
}

std::string EscapeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Decodes in place, which works because the write position never passes the read position. With
// escape '%', "a%41b" becomes "aAb". "%00" stores a NUL in the middle, so the answered length is
// then the only measure of the result.
size_t DecodeHexEscapes(char* text, char escape) {
  if (!text) return 0;
  const char* r = text;
  char* w = text;
  while (*r) {
    if (*r != escape) {
      *w++ = *r++;
      continue;
    }
    // An escape cut short by the end of the text stays as it is.
    if (r[1] == '\0') {
      *w++ = *r++;
      break;
    }
    if (HexValue(r[1]) < 0) {
      // A wrong first digit drops the escape character and that digit; a wrong second digit
      // further down drops all three characters.
      r += 2;
      continue;
    }
    if (r[2] == '\0') {
      *w++ = *r++;
      *w++ = *r++;
      break;
    }
    if (HexValue(r[2]) < 0) {
      r += 3;
      continue;
    }
    *w++ = static_cast<char>(HexValue(r[1]) << 4 | HexValue(r[2]));
    r += 3;
  }
  *w = '\0';
  return static_cast<size_t>(w - text);
}

uint16_t InternetChecksum(uint16_t initial, const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // Continuing from a checksum means starting from the sum it complements.
  uint64_t sum = static_cast<uint16_t>(~initial);
  // Bytes are paired high byte first, and an odd last byte counts as a high byte. When data is
  // summed in pieces, every piece but the last must therefore have an even length.
  for (; length > 1; p += 2, length -= 2) sum += uint32_t(p[0]) << 8 | p[1];
  if (length) sum += uint32_t(p[0]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Starting from 0xFFFF, the bytes 12 34 56 sum to 0x1234 + 0x5600 = 0x6834, and the answer is
  // 0x97CB.
  return static_cast<uint16_t>(~sum);
}

int ProbeByte(volatile char*) { return 0; }

std::string PercentEscape(std::string_view text, const char* safe) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // The test for 0 is needed because strchr would find the NUL that ends safe and let the byte
    // through unescaped. With safe "/" the text "a b/" becomes "a%20b/"; a null safe keeps only
    // letters and digits.
    if (alnum || (c != 0 && safe && std::strchr(safe, c))) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
