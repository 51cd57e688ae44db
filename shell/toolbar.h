// The tool bar: a narrow strip of square picture buttons along the left edge of the
// main window, one per view. A press posts the button's command (1500 and on); the
// pointer over a button puts its help text on the status line through HELPTIP, the
// table of screen places and help texts.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/kitapp.h"
#include "kit/kitpanel.h"

class FORMAPP;
class KITBITMAP;

class HELPTIP {
 public:
  HELPTIP(KITPANEL* pane, int count);
  // Clears the main window's tip and the help text it shows.
  ~HELPTIP();
  HELPTIP(const HELPTIP&) = delete;
  HELPTIP& operator=(const HELPTIP&) = delete;

  // Entry i: its place in the pane (left, top, right, bottom, bounds included) and
  // its help string.
  void Set(int i, const KITRECT& place, uint32_t helpId);
  // The pointer at a point of the pane: the first entry holding it becomes the main
  // window's tip (event 3208 with its help string, once per entry). 1 when on one.
  int Hover(int x, int y);
  int Count() const { return int(m_places.size()); }
  const KITRECT& Place(int i) const { return m_places[size_t(i)]; }

 private:
  KITPANEL* m_pane;
  std::vector<KITRECT> m_places;  // left, top, right, bottom
  std::vector<uint32_t> m_ids;
};

class TOOLBARPANE {
 public:
  TOOLBARPANE(FORMAPP* owner, uint32_t firstBitmap, int count, uint32_t firstCommand);
  ~TOOLBARPANE();
  TOOLBARPANE(const TOOLBARPANE&) = delete;
  TOOLBARPANE& operator=(const TOOLBARPANE&) = delete;

  // The pictures, the buttons' places and the tip table (one help string a button).
  void LoadButtons(const uint32_t* helpIds);
  // Repaints after a change of colours, unless a paint runs.
  void Repaint();
  // The pane's events (its own coordinates); 1 when handled.
  int MousePress(int button, int x, int y);
  int MouseMove(int x, int y);
  void Paint(KITSURFACE& surface, const KITRECT& update);

  KITPANEL& Panel() { return m_panel; }
  HELPTIP& Tips() { return *m_tips; }
  int ButtonSize() const { return m_buttonSize; }

 private:
  FORMAPP* m_owner;
  KITPANEL m_panel;
  std::unique_ptr<HELPTIP> m_tips;
  std::vector<std::unique_ptr<KITBITMAP>> m_images;
  uint32_t m_firstBitmap;
  int m_count;
  uint32_t m_firstCommand;
  int m_buttonSize = 0;
  int m_painting = 0;
};

// The tool bar's buttons, top to bottom: Message Center, users, lines, mailboxes,
// communication activity, with their help strings.
inline constexpr uint32_t kToolbarBitmap = 1150;
inline constexpr int kToolbarButtons = 5;
inline constexpr uint32_t kToolbarCommand = 1500;
inline constexpr uint32_t kToolbarHelp[kToolbarButtons] = {6345, 6343, 6344, 6342, 6341};
