/*
 * Turns a marked-up text into coloured pieces with positions, in two steps. ParseMarkup cuts the
 * text into tokens, then LayoutMarkup places them on lines, measuring only through the width
 * function it is handed. Runs of blanks vanish in the first step; the second puts one space back
 * between words.
 */
#include "shell/markup.h"

namespace {
bool Delimiter(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\b' || c == 127; }

// The three numbers of a colour mark starting after the code-8 character; the
// number of characters they take, 0 when the mark is cut short.
size_t ReadColour(const std::string& text, size_t at, KITCOLOR* colour) {
  int values[3] = {};
  size_t i = at;
  for (int& value : values) {
    size_t digits = 0;
    while (i < text.size() && digits < 3 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    // A fourth digit stands where the comma must be, so 1234 drops the whole mark.
    if (digits == 0 || i >= text.size() || text[i] != ',') return 0;
    if (value > 255) value = 255;
    ++i;
  }
  *colour = KitRgb(values[0], values[1], values[2]);
  return i - at;
}
}  // namespace

std::vector<MARKUPTOKEN> ParseMarkup(const std::string& whole) {
  const std::string text = whole.substr(0, kMarkupLimit);
  std::vector<MARKUPTOKEN> tokens;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    tokens.push_back(MARKUPTOKEN{MARKUPTOKEN::WORD, word, 0});
    word.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!Delimiter(c)) {
      word += c;
      continue;
    }
    flush();
    if (c == '\n') {
      if (i + 1 < text.size()) tokens.push_back(MARKUPTOKEN{MARKUPTOKEN::LINEBREAK, "", 0});
    } else if (c == '\b') {
      KITCOLOR colour = 0;
      const size_t used = ReadColour(text, i + 1, &colour);
      if (used) {
        tokens.push_back(MARKUPTOKEN{MARKUPTOKEN::COLOUR, "", colour});
        // Lands on the mark's last comma, and the loop's ++i steps past it: with code 8 at 0
        // followed by 255,0,0, used is 8 and reading resumes at 9.
        i += used;
      }
    }
  }
  flush();
  return tokens;
}

std::vector<MESSAGELINE> LayoutMarkup(const std::vector<MARKUPTOKEN>& tokens,
                                      const std::function<int(const std::string&)>& width, int left,
                                      int right) {
  std::vector<MESSAGELINE> lines(1);
  KITCOLOR colour = 0;
  int x = left;
  int wordsOnLine = 0;
  std::string run;
  int runX = left;
  auto drawRun = [&] {
    if (!run.empty()) lines.back().pieces.push_back(MESSAGEPIECE{runX, run, colour});
    runX += width(run);
    run.clear();
  };
  auto newLine = [&] {
    drawRun();
    lines.emplace_back();
    x = runX = left;
    wordsOnLine = 0;
  };
  for (const MARKUPTOKEN& t : tokens) {
    switch (t.kind) {
      case MARKUPTOKEN::LINEBREAK:
        newLine();
        break;
      case MARKUPTOKEN::COLOUR:
        // What was collected is drawn; the line goes on after it in the new colour.
        drawRun();
        // Words were measured one by one, drawRun measured the run as a whole; taking x starts the
        // next piece where the wrap test has the line end.
        runX = x;
        colour = t.colour;
        break;
      case MARKUPTOKEN::WORD: {
        const std::string piece = wordsOnLine ? " " + t.text : t.text;
        // With left 0, right 100 and 10 pixels a character, hello ends at 50 and a space plus
        // world would reach 110, so world opens the next line without its space.
        if (wordsOnLine && x + width(piece) >= right) {
          newLine();
          run = t.text;
          x = left + width(t.text);
        } else {
          run += piece;
          x += width(piece);
        }
        ++wordsOnLine;
        break;
      }
    }
  }
  drawRun();
  return lines;
}
