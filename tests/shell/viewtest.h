// Views under test: a drawing surface that measures every character 6 pixels wide
// and 12 high and keeps what was drawn, and helpers that lay a list out.
#pragma once
#include <string>
#include <vector>

#include "kit/kitpanel.h"
#include "shell/listpane.h"

class FAKESURFACE : public KITSURFACE {
 public:
  struct DRAWN {
    int x, y;
    std::string text;
    KITCOLOR colour;
  };
  static constexpr int kChar = 6;
  void FillRect(const KITRECT& r, KITCOLOR colour) override { fills.push_back({r, colour}); }
  void Line(int, int, int, int, KITCOLOR) override {}
  void Bevel(const KITRECT&, int) override {}
  void SetFont(const char*, int) override {}
  void SetTextColour(KITCOLOR colour) override { m_colour = colour; }
  void Text(int x, int y, const char* text) override { drawn.push_back({x, y, text ? text : "", m_colour}); }
  int TextWidth(const char* text) override { return kChar * int(std::string(text ? text : "").size()); }
  int FontHeight() override { return 12; }
  int AverageCharWidth() override { return kChar; }
  void Icon(const KITICON*, int, int, int) override {}
  void Bitmap(const KITBITMAP*, int, int, int) override {}

  // The texts drawn on the line whose top is y.
  std::vector<std::string> TextsAt(int y) const {
    std::vector<std::string> out;
    for (const DRAWN& d : drawn)
      if (d.y == y) out.push_back(d.text);
    return out;
  }
  std::vector<DRAWN> drawn;
  std::vector<std::pair<KITRECT, KITCOLOR>> fills;

 private:
  KITCOLOR m_colour = 0;
};

// Lays the list out as a paint of the whole pane does.
inline void PaintAll(LISTPANE& list, FAKESURFACE* surface = nullptr) {
  FAKESURFACE own;
  FAKESURFACE& s = surface ? *surface : own;
  const KITRECT client = list.Panel().ClientRect();
  list.Paint(s, KITRECT{0, 0, client.width, client.height});
}
