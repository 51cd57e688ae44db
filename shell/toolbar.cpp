/*
 * Draws a column of square picture buttons, turns a press into a command posted to the owner's
 * port, and turns pointer movement into help text for the main window. The constructor routes the
 * panel's events here and takes the width from the first picture; LoadButtons must follow, since
 * it creates the images and the tip table. Drawing, pressing and tips share one layout, kTop plus
 * i times (m_buttonSize + kGap), so a change to it must reach all three.
 */
#include "shell/toolbar.h"

#include "platform/sysserv.h"
#include "shell/formapp.h"

namespace {
constexpr int kTop = 4;   // the first button starts this far below the pane's top
constexpr int kGap = 2;   // between buttons
constexpr KITCOLOR kDarkLine = 0x404040;
constexpr KITCOLOR kWhite = KitRgb(255, 255, 255);
}  // namespace

// ---- help tips -----------------------------------------------------------------------

HELPTIP::HELPTIP(KITPANEL* pane, int count)
    : m_pane(pane), m_places(size_t(count > 0 ? count : 0)), m_ids(size_t(count > 0 ? count : 0)) {}

HELPTIP::~HELPTIP() {
  FORMAPP* form = MainForm;
  if (!form) return;
  form->tipId = 0;
  form->helpRect = KITRECT{};
  form->tipShown = 1;
  PostAppMessage(form->Window(), EVT_HELP_TEXT, LPARAM(0));
}

void HELPTIP::Set(int i, const KITRECT& place, uint32_t helpId) {
  if (i < 0 || i >= Count()) return;
  m_places[size_t(i)] = place;
  m_ids[size_t(i)] = helpId;
}

int HELPTIP::Hover(int x, int y) {
  for (int i = 0; i < Count(); ++i) {
    const KITRECT& r = m_places[size_t(i)];  // left, top, right, bottom
    if (x < r.left || x > r.width || y < r.top || y > r.height) continue;
    FORMAPP* form = MainForm;
    if (!form) return 1;
    const uint32_t id = m_ids[size_t(i)];
    // Pointer moves inside the same entry stop here, so the event is posted once and not per move.
    if (form->tipShown && form->tipId == id) return 1;
    int left = r.left, top = r.top, right = r.width, bottom = r.height;
    if (m_pane) {
      m_pane->ToScreen(&left, &top);
      m_pane->ToScreen(&right, &bottom);
    }
    form->tipId = id;
    // The stored edges are inclusive, hence the + 1: screen edges 101 and 133 give a width of 33.
    form->helpRect = KITRECT{left, top, right - left + 1, bottom - top + 1};
    form->tipShown = 1;
    PostAppMessage(form->Window(), EVT_HELP_TEXT, LPARAM(id));
    return 1;
  }
  return 0;
}

// ---- the tool bar --------------------------------------------------------------------

TOOLBARPANE::TOOLBARPANE(FORMAPP* owner, uint32_t firstBitmap, int count, uint32_t firstCommand)
    : m_owner(owner), m_firstBitmap(firstBitmap), m_count(count), m_firstCommand(firstCommand) {
  m_panel.onPaint = [this](KITSURFACE& s, const KITRECT& update) { Paint(s, update); };
  m_panel.onMouseDown = [this](int button, int x, int y) { return MousePress(button, x, y); };
  m_panel.onMouseMove = [this](int x, int y, int) { return MouseMove(x, y); };
  // As wide as the first picture and a pixel on either side.
  KITBITMAP first(firstBitmap);
  m_panel.SetFixedWidth(first.Width() + 2);
  m_buttonSize = first.Width();
}

TOOLBARPANE::~TOOLBARPANE() = default;

void TOOLBARPANE::LoadButtons(const uint32_t* helpIds) {
  m_panel.SetBackground(KitRgb(192, 192, 192));
  const KITRECT client = m_panel.ClientRect();
  const int width = client.width > 2 ? client.width : m_buttonSize + 2;
  m_buttonSize = width - 2;
  m_images.clear();
  // On a reload the new table is built first, then the old one's destructor clears the tip on
  // show.
  m_tips = std::make_unique<HELPTIP>(&m_panel, m_count);
  for (int i = 0; i < m_count; ++i) {
    m_images.push_back(std::make_unique<KITBITMAP>(m_firstBitmap + uint32_t(i)));
    const int left = 1, top = kTop + i * (m_buttonSize + kGap);
    // With a button size of 32, button 1 has its top at 4 + 1 * 34 = 38 and the place {1, 38, 33,
    // 70}.
    m_tips->Set(i, KITRECT{left, top, left + m_buttonSize, top + m_buttonSize}, helpIds ? helpIds[i] : 0);
  }
}

void TOOLBARPANE::Repaint() {
  if (!m_painting) m_panel.Update();
}

void TOOLBARPANE::Paint(KITSURFACE& s, const KITRECT& update) {
  m_painting = 1;
  const KITRECT client = m_panel.ClientRect();
  s.Line(1, 0, client.width + 1, 0, kDarkLine);
  s.Line(1, 1, client.width + 1, 1, kWhite);
  for (int i = 0; i < int(m_images.size()); ++i) {
    const int top = kTop + i * (m_buttonSize + kGap);
    if (top >= client.height) break;
    // Both spans exclude their end: a button from 38 to 70 is skipped when the update starts at
    // 70.
    const bool meets = top < update.top + update.height && top + m_buttonSize > update.top;
    if (meets) s.Bitmap(m_images[size_t(i)].get(), 1, top, m_buttonSize);
  }
  m_painting = 0;
}

int TOOLBARPANE::MousePress(int button, int, int y) {
  FORMAPP* form = MainForm;
  if (!form || (button != KITPANEL::BUTTON_LEFT && button != KITPANEL::BUTTON_RIGHT)) return 0;
  // Integer division rounds toward zero, so without this test a press at y 0 to 3 would count as
  // button 0.
  if (y < kTop) return 0;
  // The gap below a button belongs to it.
  const int i = (y - kTop) / (m_buttonSize + kGap);
  if (i >= m_count) return 0;
  (m_owner ? m_owner : form)->Port()->PostCommand(m_firstCommand + uint32_t(i), 0);
  return 1;
}

int TOOLBARPANE::MouseMove(int x, int y) {
  if (m_tips) m_tips->Hover(x, y);
  return 0;
}
