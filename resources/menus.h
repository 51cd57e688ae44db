// The program's menu resources: each menu is a list of popups, each popup a run of
// entries from its MENU_POPUP entry to the matching MENU_END. Popups nest.
#pragma once
#include <cstddef>
#include <cstdint>

enum MENUENTRYKIND : uint8_t {
  MENU_ITEM,       // a command: id and text
  MENU_TOGGLE,     // a command that switches something on and off: it shows a check box
  MENU_SEPARATOR,  // a line between items
  MENU_POPUP,      // opens a popup with the text as its title
  MENU_END,        // closes the innermost open popup
};

struct MENUENTRY {
  MENUENTRYKIND kind;
  uint32_t id;
  const char* text;
};

// The main window's menus: 1000 normally, 1001 in support mode.
inline constexpr uint32_t kMainMenu = 1000;
inline constexpr uint32_t kSupportMenu = 1001;

// The popups of a menu resource in order, or null (count 0) for an unknown number.
const MENUENTRY* const* FindMenuResource(uint32_t number, size_t* count);
