// Views under test: a drawing surface that measures every character 6 pixels wide
// and 12 high and keeps what was drawn, and helpers that lay a list out.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "kit/kitpanel.h"
#include "shell/listpane.h"

class FAKESURFACE : public KITSURFACE {
 public:
  struct FONT {
    std::string face;
    int pixels = 0;
    int bold = 0;
  };
  struct DRAWN {
    int x, y;
    std::string text;
    KITCOLOR colour;
    FONT font;
  };
  static constexpr int kChar = 6;
  void FillRect(const KITRECT& r, KITCOLOR colour) override { fills.push_back({r, colour}); }
  void Line(int, int, int, int, KITCOLOR) override {}
  void Bevel(const KITRECT&, int) override {}
  // The faces the display has (empty: every face).
  std::vector<std::string> faces;
  int SetFont(const char* face, int pixels, int bold) override {
    m_font = {face ? face : "", pixels, bold};
    fonts.push_back(m_font);
    return faces.empty() || std::find(faces.begin(), faces.end(), m_font.face) != faces.end() ? 1 : 0;
  }
  void SetTextColour(KITCOLOR colour) override { m_colour = colour; }
  void Text(int x, int y, const char* text) override {
    drawn.push_back({x, y, text ? text : "", m_colour, m_font});
  }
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
  // The font a text was drawn in (none drawn: an empty face and size 0).
  FONT FontOf(const std::string& text) const {
    for (const DRAWN& d : drawn)
      if (d.text == text) return d.font;
    return {};
  }
  std::vector<DRAWN> drawn;
  std::vector<FONT> fonts;
  std::vector<std::pair<KITRECT, KITCOLOR>> fills;

 private:
  KITCOLOR m_colour = 0;
  FONT m_font;
};

// Lays the list out as a paint of the whole pane does.
inline void PaintAll(LISTPANE& list, FAKESURFACE* surface = nullptr) {
  FAKESURFACE own;
  FAKESURFACE& s = surface ? *surface : own;
  const KITRECT client = list.Panel().ClientRect();
  list.Paint(s, KITRECT{0, 0, client.width, client.height});
}
