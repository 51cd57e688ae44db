// Menus as data: items with command ids, separators and popups. The frame and the
// pop-up menus show them; every change is seen by whoever shows the menu.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class KITMENU {
 public:
  struct ITEM {
    uint32_t id = 0;  // 0 for separators and popups
    std::string text;
    bool separator = false;
    bool checked = false;
    bool checkable = false;  // a toggle: it shows a check box, marked or not
    bool enabled = true;
    std::unique_ptr<KITMENU> popup;
  };
  // Told after every change: the menu changed, with `structure` when items came or
  // went (else only a text, check or enable state of item `id`).
  using LISTENER = std::function<void(KITMENU* menu, uint32_t id, int structure)>;

  KITMENU() = default;
  KITMENU(const KITMENU&) = delete;
  KITMENU& operator=(const KITMENU&) = delete;

  void AppendItem(uint32_t id, const char* text);
  // An item that switches something on and off, with its check mark.
  void AppendToggle(uint32_t id, const char* text, int checked = 0);
  void AppendSeparator();
  // A new popup at the end; answers it.
  KITMENU* AppendPopup(const char* text);
  // An item before `position` (at the end when out of range).
  void InsertItem(int position, uint32_t id, const char* text);
  // Removes every item with the id, in this menu and its popups; 1 when one was found.
  int DeleteItem(uint32_t id);
  // Removes the entry at the position (an item or a whole popup); 1 when it existed.
  int RemovePosition(int position);
  void Clear();

  // Searched in this menu and its popups; 0 when no item has the id. A check mark
  // set on a plain item makes it show a check box from then on.
  int CheckItem(uint32_t id, int on);
  int SetItemText(uint32_t id, const char* text);
  int EnableItem(uint32_t id, int on);
  int Contains(uint32_t id) const;
  int IsChecked(uint32_t id) const;
  int IsCheckable(uint32_t id) const;
  int IsEnabled(uint32_t id) const;
  std::string ItemText(uint32_t id) const;

  int Count() const { return static_cast<int>(m_items.size()); }
  const ITEM& At(int position) const { return m_items[static_cast<size_t>(position)]; }
  // The popup at the position, or null.
  KITMENU* PopupAt(int position) const;
  const std::string& Title() const { return m_title; }
  KITMENU* Parent() const { return m_parent; }

  // Only the top menu keeps a listener; popups tell it through their parents.
  void SetListener(LISTENER listener) { m_listener = std::move(listener); }

 private:
  ITEM* Find(uint32_t id);
  const ITEM* Find(uint32_t id) const;
  void Changed(uint32_t id, int structure);
  int SetFlag(uint32_t id, bool ITEM::*flag, int on);

  std::vector<ITEM> m_items;
  std::string m_title;
  KITMENU* m_parent = nullptr;
  LISTENER m_listener;
};

// Appends the popups of a menu resource (resources/menus.h) to the menu; 0 and the
// menu unchanged when there is no such resource.
int KitLoadMenu(KITMENU* menu, uint32_t resource);
