#include "http/httpparts.h"

#include <strings.h>

#include <utility>

namespace {

constexpr size_t kMaxBoundary = 200;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && (IsSpace(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A decimal number of up to 18 digits at the front of the text (taken off
// it); -1 when there is none.
int64_t TakeNumber(std::string_view* text) {
  int64_t value = 0;
  size_t at = 0;
  while (at < text->size() && (*text)[at] >= '0' && (*text)[at] <= '9') {
    if (at == 18) return -1;
    value = value * 10 + ((*text)[at] - '0');
    ++at;
  }
  if (at == 0) return -1;
  text->remove_prefix(at);
  return value;
}

bool StartsWithNoCase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0;
}

}  // namespace

int ParseContentRange(std::string_view value, BYTEPART* part) {
  std::string_view text = Trim(value);
  if (!StartsWithNoCase(text, "bytes")) return 0;
  text.remove_prefix(5);
  if (text.empty() || !IsSpace(text.front())) return 0;
  text = Trim(text);
  const int64_t first = TakeNumber(&text);
  if (first < 0 || text.empty() || text.front() != '-') return 0;
  text.remove_prefix(1);
  const int64_t last = TakeNumber(&text);
  if (last < first || text.empty() || text.front() != '/') return 0;
  text.remove_prefix(1);
  int64_t total = -1;
  if (text == "*") {
    text.remove_prefix(1);
  } else {
    total = TakeNumber(&text);
    if (total <= last) return 0;
  }
  if (!text.empty()) return 0;
  part->first = first;
  part->last = last;
  part->total = total;
  return 1;
}

std::string ByteRangesBoundary(std::string_view contentType) {
  std::string_view text = Trim(contentType);
  if (!StartsWithNoCase(text, "multipart/byteranges") && !StartsWithNoCase(text, "multipart/x-byteranges"))
    return "";
  const size_t semicolon = text.find(';');
  if (semicolon == std::string_view::npos) return "";
  const std::string_view type = Trim(text.substr(0, semicolon));
  const auto is = [&](std::string_view name) {
    return type.size() == name.size() && strncasecmp(type.data(), name.data(), name.size()) == 0;
  };
  if (!is("multipart/byteranges") && !is("multipart/x-byteranges")) return "";
  text.remove_prefix(semicolon + 1);
  // Parameters "name=value" separated by ";": the one named boundary.
  // Bounded by the text: every turn takes one parameter off it.
  while (!text.empty()) {
    const size_t end = text.find(';');
    std::string_view parameter = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!StartsWithNoCase(parameter, "boundary=")) continue;
    std::string_view boundary = parameter.substr(9);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty() || boundary.size() > kMaxBoundary) return "";
    for (char c : boundary)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') return "";
    return std::string(boundary);
  }
  return "";
}

BYTEPARTSREADER::BYTEPARTSREADER(std::string boundary) : delimiter("--" + std::move(boundary)) {
  lineBudget = kMaxHead;
  if (delimiter.size() <= 2) state = kFailed;
}

int BYTEPARTSREADER::DelimiterKind(std::string_view text) const {
  if (text.substr(0, delimiter.size()) != delimiter) return 0;
  std::string_view rest = text.substr(delimiter.size());
  int kind = 1;
  if (rest.substr(0, 2) == "--") {
    kind = 2;
    rest.remove_prefix(2);
  }
  // (Blanks may pad the delimiter's line.)
  return Trim(rest).empty() ? kind : 0;
}

int BYTEPARTSREADER::Feed(std::string_view bytes) {
  // Bounded by the bytes: every turn takes at least one of them, or ends.
  while (!bytes.empty()) {
    switch (state) {
      case kFailed:
        return 0;
      case kEpilogue:
        // What follows the closing delimiter is no part of the document.
        return 1;
      case kBody: {
        const size_t take = bodyLeft < int64_t(bytes.size()) ? size_t(bodyLeft) : bytes.size();
        bodyLeft -= int64_t(take);
        bytes.remove_prefix(take);
        if (bodyLeft == 0) {
          ++partsRead;
          state = kBodyEnd;
        }
        break;
      }
      default: {
        // The line-read states: gather up to the line feed, within the budget.
        // A head and the preamble share one budget over their lines; a
        // delimiter's line has its own.
        const int shared = state == kPreamble || state == kHead;
        const size_t limit = shared ? lineBudget : kMaxHead;
        const size_t feed = bytes.find('\n');
        const size_t take = feed == std::string_view::npos ? bytes.size() : feed;
        if (line.size() + take >= limit) {
          state = kFailed;
          return 0;
        }
        line.append(bytes.data(), take);
        bytes.remove_prefix(take);
        if (feed == std::string_view::npos) return 1;
        bytes.remove_prefix(1);
        if (shared) lineBudget -= line.size() + 1;
        std::string whole;
        whole.swap(line);
        if (!whole.empty() && whole.back() == '\r') whole.pop_back();
        if (!TakeLine(whole)) {
          state = kFailed;
          return 0;
        }
        break;
      }
    }
  }
  return state == kFailed ? 0 : 1;
}

int BYTEPARTSREADER::TakeLine(std::string_view text) {
  switch (state) {
    case kPreamble:
    case kDelimiter: {
      const int kind = DelimiterKind(text);
      if (kind == 0) {
        // Before the first delimiter anything may stand; between parts only
        // the delimiter itself.
        return state == kPreamble ? 1 : 0;
      }
      if (kind == 2) {
        // A body of no part at all is no byte-range body.
        if (partsRead == 0) return 0;
        state = kEpilogue;
        return 1;
      }
      state = kHead;
      lineBudget = kMaxHead;
      rangeSeen = 0;
      return 1;
    }
    case kHead: {
      if (text.empty()) {
        // The head ended: a part must say which bytes it holds, and every
        // part must be of the one document.
        if (!rangeSeen) return 0;
        if (partsRead == 0) documentTotal = part.total;
        else if (part.total != documentTotal) return 0;
        bodyLeft = part.last - part.first + 1;
        state = kBody;
        return 1;
      }
      const size_t colon = text.find(':');
      if (colon == 0 || colon == std::string_view::npos) return 0;
      const std::string_view name = text.substr(0, colon);
      for (char c : name)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 0;
      if (name.size() == 13 && strncasecmp(name.data(), "Content-Range", 13) == 0) {
        BYTEPART range;
        if (rangeSeen || !ParseContentRange(text.substr(colon + 1), &range)) return 0;
        part = range;
        rangeSeen = 1;
      }
      return 1;
    }
    case kBodyEnd:
      // The line end that closes a part's bytes; a server that leaves it out
      // puts the delimiter straight after them.
      state = kDelimiter;
      return text.empty() ? 1 : TakeLine(text);
    default:
      return 0;
  }
}
