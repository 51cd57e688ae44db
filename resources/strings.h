// The program's string table: numbered texts compiled in from strings.txt.
//
// The build reads strings.txt with ParseStringLines and generates the sorted
// table that StringResources answers; a malformed line stops the build.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One text of the table. `text` is NUL-terminated; `length` excludes the NUL.
struct STRINGRESOURCE {
  uint32_t number;
  uint32_t length;
  const char* text;
};

// The compiled-in table, sorted by number without duplicates.
const STRINGRESOURCE* StringResources(size_t* count);

// The longest text a string may hold (the loaders' buffers are 256 bytes).
constexpr size_t MAX_STRING_TEXT = 255;

struct PARSEDSTRING {
  uint32_t number;
  std::string text;  // decoded bytes
  int line;          // line in the source file, from 1
};

// Reads the string-table text format: one "number<TAB>text" a line, C escapes in
// the text, '#' comment lines and empty lines ignored, CRLF or LF. Answers 1 with
// the texts sorted by number, or 0 with "line N: reason" in `error` at the first
// malformed line (no tab, bad number, duplicate number, bad escape, NUL in the
// text, text longer than MAX_STRING_TEXT).
int ParseStringLines(std::string_view source, std::vector<PARSEDSTRING>& out, std::string& error);
