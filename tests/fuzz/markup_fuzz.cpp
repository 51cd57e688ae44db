// The Message Center's mark-up from the program INI or the administration pages:
// any text reads within its bound, no colour mark is ever shown as text, every
// colour is a real one, and the laid-out lines hold exactly the words read.
#include "fuzz.h"
#include "shell/markup.h"

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<MARKUPTOKEN> tokens = ParseMarkup(text);
  size_t letters = 0, words = 0;
  for (const MARKUPTOKEN& t : tokens) {
    if (t.kind != MARKUPTOKEN::WORD) {
      FUZZ_CHECK(t.text.empty());
      FUZZ_CHECK((t.colour & 0xFF000000u) == 0);
      continue;
    }
    ++words;
    FUZZ_CHECK(!t.text.empty());
    for (char c : t.text) FUZZ_CHECK(c != '\b' && c != '\n' && c != ' ' && c != '\t' && c != '\r' && c != 127);
    letters += t.text.size();
  }
  FUZZ_CHECK(letters <= kMarkupLimit);
  auto width = [](const std::string& s) { return int(s.size()) * 7; };
  const std::vector<MESSAGELINE> lines = LayoutMarkup(tokens, width, 4, 4 + int(size % 300));
  size_t shown = 0;
  for (const MESSAGELINE& line : lines)
    for (const MESSAGEPIECE& p : line.pieces) {
      FUZZ_CHECK(p.x >= 4);
      for (char c : p.text) shown += c != ' ';
    }
  FUZZ_CHECK(shown == letters);
  (void)words;
}

std::vector<std::string> FuzzSeeds() {
  return {"\b255,0,0,Wendrake is loading ... please wait.",
          "Wendrake is ready. \n1 connection is online. \n3 users are active.",
          "\b0,128,0,green\nand \b999,1234,7,clamped",
          "\b12,cut short\b\b1,2,",
          std::string(1200, 'x') + " tail"};
}
