// The mark-up of the Message Center's texts: the character with code 10 ends a
// line; the character with code 8 followed by three decimal numbers, each followed
// by ',' (red, green, blue), sets the colour of what follows. The texts come from the
// program INI and the administration pages, so the reading is bounded: a number has
// at most three digits and is held to 255; a mark that is cut short is dropped (its
// code-8 character shows nothing) and what follows it is text; the text is read up to
// its first 1024 characters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/kitpanel.h"

struct MARKUPTOKEN {
  enum KIND : int { WORD, LINEBREAK, COLOUR };
  KIND kind = WORD;
  std::string text;      // WORD
  KITCOLOR colour = 0;   // COLOUR
};

inline constexpr size_t kMarkupLimit = 1024;

// The words, line breaks and colour marks of the text. A line break at the very
// end of the text ends the text (no empty line after it).
std::vector<MARKUPTOKEN> ParseMarkup(const std::string& text);

// A laid-out line: pieces drawn at x in their colour.
struct MESSAGEPIECE {
  int x = 0;
  std::string text;
  KITCOLOR colour = 0;
};
struct MESSAGELINE {
  std::vector<MESSAGEPIECE> pieces;
};

// Word wrap: a word that would reach or pass the right edge first ends the line
// (a word alone on its line stays there and overflows); a word after the first on
// a line is preceded by one space; a colour mark carries over the wraps.
std::vector<MESSAGELINE> LayoutMarkup(const std::vector<MARKUPTOKEN>& tokens,
                                      const std::function<int(const std::string&)>& width, int left,
                                      int right);
