/*
 * Parses the string-table source text into numbered, decoded texts sorted by number.
 * ParseStringLines cuts the source into lines, checks the number before the tab and passes the
 * rest to DecodeText, which resolves the escapes. Duplicates are looked for only after the sort,
 * so a fault within a line is reported before a repeated number.
 */
#include "resources/strings.h"

#include <algorithm>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the C escapes of one text; answers an empty reason or the fault.
std::string DecodeText(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      // The cast keeps bytes from 0x80 up out of this test where char is signed; they are copied
      // unchanged. A raw tab inside the text fails here and has to be written as \t.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "control character not escaped";
      out.push_back(c);
      continue;
    }
    if (++i == in.size()) return "escape cut short at the end of the line";
    switch (in[i]) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '0': return "NUL inside a text";
      case 'x': {
        // Both digits are bounds-checked, so a text ending in \x4 is refused. For \x41, hi is 4
        // and lo is 1, which gives byte 65; i then skips the two digits.
        int hi = i + 1 < in.size() ? HexValue(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) return "\\x needs two hexadecimal digits";
        if (hi == 0 && lo == 0) return "NUL inside a text";
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return std::string("unknown escape \\") + in[i];
    }
  }
  // The limit counts decoded bytes, so \x41 counts as one, not four.
  if (out.size() > MAX_STRING_TEXT) return "text longer than 255 characters";
  return {};
}

}  // namespace

int ParseStringLines(std::string_view source, std::vector<PARSEDSTRING>& out, std::string& error) {
  out.clear();
  error.clear();
  int lineNo = 0;
  size_t pos = 0;
  // Clearing the list here means a failed parse leaves no partial result.
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(lineNo) + ": " + why;
    out.clear();
    return 0;
  };
  while (pos < source.size()) {
    size_t end = source.find('\n', pos);
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(pos, end - pos);
    // For a last line without a newline this puts pos past the end, which stops the loop.
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return fail("no tab between the number and the text");
    std::string_view digits = line.substr(0, tab);
    // Five digits at most keep the sum below within 32 bits (99999 at the highest). Leading zeros
    // count as digits: 00012 is 12, while 000012 is refused.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail("the string number is not a number from 1 to 65535");
    uint32_t number = 0;
    for (char c : digits) number = number * 10 + uint32_t(c - '0');
    if (number == 0 || number > 65535) return fail("the string number is not a number from 1 to 65535");
    PARSEDSTRING entry{number, {}, lineNo};
    std::string why = DecodeText(line.substr(tab + 1), entry.text);
    if (!why.empty()) return fail(why);
    out.push_back(std::move(entry));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PARSEDSTRING& a, const PARSEDSTRING& b) { return a.number < b.number; });
  // Sorting has put equal numbers side by side, so comparing neighbours finds every repeat.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].number == out[i - 1].number) {
      lineNo = std::max(out[i].line, out[i - 1].line);
      return fail("string number " + std::to_string(out[i].number) + " given twice (also line " +
                  std::to_string(std::min(out[i].line, out[i - 1].line)) + ")");
    }
  }
  return 1;
}
