/*
 * Holds a menu as a tree: each KITMENU has a vector of ITEMs, and a popup item owns the KITMENU
 * below it. Changes by id search the whole tree depth first, and every reported change climbs the
 * parent pointers to the top menu's listener. KitLoadMenu builds such a tree from a resource table
 * through the same append methods, so a listener already set hears of each entry. ITEM pointers
 * and references point into the vectors and last only until entries of that menu are added or
 * removed.
 */
#include "kit/kitmenu.h"

#include "resources/menus.h"

void KITMENU::Changed(uint32_t id, int structure) {
  // The listener receives `this`, the menu that changed, and not the top menu the climb ends at. A
  // listener set on a popup is not called while the popup has a parent.
  KITMENU* top = this;
  while (top->m_parent) top = top->m_parent;
  if (top->m_listener) top->m_listener(this, id, structure);
}

void KITMENU::AppendItem(uint32_t id, const char* text) { InsertItem(Count(), id, text); }

void KITMENU::AppendToggle(uint32_t id, const char* text, int checked) {
  ITEM item;
  item.id = id;
  item.text = text ? text : "";
  item.checkable = true;
  item.checked = checked != 0;
  m_items.push_back(std::move(item));
  Changed(id, 1);
}

void KITMENU::AppendSeparator() {
  ITEM item;
  item.separator = true;
  m_items.push_back(std::move(item));
  Changed(0, 1);
}

KITMENU* KITMENU::AppendPopup(const char* text) {
  ITEM item;
  item.text = text ? text : "";
  item.popup = std::make_unique<KITMENU>();
  item.popup->m_parent = this;
  item.popup->m_title = item.text;
  // The popup lives on the heap, so this pointer stays good when m_items grows and moves its
  // ITEMs. It ends when the entry is removed or the menu is cleared.
  KITMENU* popup = item.popup.get();
  m_items.push_back(std::move(item));
  Changed(0, 1);
  return popup;
}

void KITMENU::InsertItem(int position, uint32_t id, const char* text) {
  ITEM item;
  item.id = id;
  item.text = text ? text : "";
  // A position equal to Count() is valid and also means the end; AppendItem relies on that.
  if (position < 0 || position > Count()) position = Count();
  m_items.insert(m_items.begin() + position, std::move(item));
  Changed(id, 1);
}

int KITMENU::DeleteItem(uint32_t id) {
  int found = 0, here = 0;
  for (auto it = m_items.begin(); it != m_items.end();) {
    // Popups and separators carry id 0, so they are skipped here; otherwise deleting id 0 would
    // take them too.
    if (!it->separator && !it->popup && it->id == id) {
      it = m_items.erase(it);
      here = 1;
      continue;
    }
    // A popup tells the top menu itself.
    if (it->popup) found |= it->popup->DeleteItem(id);
    ++it;
  }
  // One report covers all the items erased from this menu. With an id twice here and once in a
  // popup, the listener runs twice: for the popup, then for this menu.
  if (here) Changed(id, 1);
  return found | here;
}

int KITMENU::RemovePosition(int position) {
  if (position < 0 || position >= Count()) return 0;
  m_items.erase(m_items.begin() + position);
  Changed(0, 1);
  return 1;
}

void KITMENU::Clear() {
  m_items.clear();
  Changed(0, 1);
}

KITMENU::ITEM* KITMENU::Find(uint32_t id) {
  return const_cast<ITEM*>(static_cast<const KITMENU*>(this)->Find(id));
}

// Goes depth first in menu order, so with duplicate ids the first one met is the one read or
// changed.
const KITMENU::ITEM* KITMENU::Find(uint32_t id) const {
  for (const ITEM& item : m_items) {
    if (item.popup) {
      if (const ITEM* inner = item.popup->Find(id)) return inner;
    } else if (!item.separator && item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

namespace {
// The menu that holds the item, for telling the listener where the change was.
KITMENU* Owner(KITMENU* menu, uint32_t id) {
  // Walks in the same order as Find, so for duplicate ids it names the menu of the very item Find
  // returned, and is not null once Find has succeeded.
  for (int i = 0; i < menu->Count(); ++i) {
    const KITMENU::ITEM& item = menu->At(i);
    if (item.popup) {
      if (KITMENU* inner = Owner(item.popup.get(), id)) return inner;
    } else if (!item.separator && item.id == id) {
      return menu;
    }
  }
  return nullptr;
}
}  // namespace

int KITMENU::SetFlag(uint32_t id, bool ITEM::*flag, int on) {
  ITEM* item = Find(id);
  if (!item) return 0;
  // Setting a flag to the value it has answers 1 but reports nothing, so callers may repeat a
  // state without causing redraws.
  if (item->*flag != (on != 0)) {
    item->*flag = on != 0;
    Owner(this, id)->Changed(id, 0);
  }
  return 1;
}

int KITMENU::CheckItem(uint32_t id, int on) {
  ITEM* item = Find(id);
  if (!item) return 0;
  if (on && !item->checkable) {
    item->checkable = true;
    // With the mark already set, SetFlag below would see no change, so the new check box is
    // reported here. Otherwise SetFlag makes the one report.
    if (item->checked) Owner(this, id)->Changed(id, 0);
  }
  return SetFlag(id, &ITEM::checked, on);
}

int KITMENU::EnableItem(uint32_t id, int on) { return SetFlag(id, &ITEM::enabled, on); }

int KITMENU::SetItemText(uint32_t id, const char* text) {
  ITEM* item = Find(id);
  if (!item) return 0;
  std::string value = text ? text : "";
  if (item->text != value) {
    item->text = std::move(value);
    Owner(this, id)->Changed(id, 0);
  }
  return 1;
}

int KITMENU::Contains(uint32_t id) const { return Find(id) ? 1 : 0; }

int KITMENU::IsChecked(uint32_t id) const {
  const ITEM* item = Find(id);
  return item && item->checked ? 1 : 0;
}

int KITMENU::IsCheckable(uint32_t id) const {
  const ITEM* item = Find(id);
  return item && item->checkable ? 1 : 0;
}

int KITMENU::IsEnabled(uint32_t id) const {
  const ITEM* item = Find(id);
  return item && item->enabled ? 1 : 0;
}

std::string KITMENU::ItemText(uint32_t id) const {
  const ITEM* item = Find(id);
  return item ? item->text : std::string();
}

KITMENU* KITMENU::PopupAt(int position) const {
  if (position < 0 || position >= Count()) return nullptr;
  return m_items[static_cast<size_t>(position)].popup.get();
}

int KitLoadMenu(KITMENU* menu, uint32_t resource) {
  size_t count = 0;
  const MENUENTRY* const* popups = FindMenuResource(resource, &count);
  if (!popups) return 0;
  for (size_t p = 0; p < count; ++p) {
    // Each popup runs from its first entry to the END that closes it; the popups
    // open meanwhile are the path from the menu to the current one.
    std::vector<KITMENU*> open{menu};
    // For the entries POPUP, ITEM, END the path's size goes 2, 2, 1 and the loop ends; a nested
    // popup takes it to 3 and back. The table has no length here, so each popup needs its matching
    // END.
    for (const MENUENTRY* e = popups[p]; !open.empty(); ++e) {
      switch (e->kind) {
        case MENU_ITEM: open.back()->AppendItem(e->id, e->text); break;
        case MENU_TOGGLE: open.back()->AppendToggle(e->id, e->text); break;
        case MENU_SEPARATOR: open.back()->AppendSeparator(); break;
        case MENU_POPUP: open.push_back(open.back()->AppendPopup(e->text)); break;
        case MENU_END: open.pop_back(); break;
      }
      if (open.size() == 1) break;  // the popup closed
    }
  }
  return 1;
}
