// Icons, the system-tray icon and pop-up menus.
#pragma once
#include <cstdint>
#include <memory>

#include "kit/kitmenu.h"
#include "os/oswindow.h"

// The tray icon's mouse messages, posted to its window as message kTrayMessage with
// the mouse message in lParam.
inline constexpr uint32_t kTrayMessage = WM_USER + 101;
inline constexpr uint32_t kTrayIconId = 10001;
inline constexpr LPARAM WM_LBUTTONDOWN = 0x0201;
inline constexpr LPARAM WM_LBUTTONDBLCLK = 0x0203;
inline constexpr LPARAM WM_RBUTTONDOWN = 0x0204;

// An icon by resource number. The program ships no artwork: each number gets a
// generated picture of the size asked for, distinct per number.
class KITICON {
 public:
  explicit KITICON(uint32_t id, int size = 32);
  // The icon of a file; a file that cannot be read gives the picture of the number.
  KITICON(const char* file, uint32_t id, int size);
  // 1 when the picture came from a file.
  int FromFile() const { return m_fromFile; }
  ~KITICON();
  KITICON(const KITICON&) = delete;
  KITICON& operator=(const KITICON&) = delete;
  uint32_t Id() const { return m_id; }
  int Size() const { return m_size; }
  // The Qt icon, for the kit's own use.
  void* Handle() const;

 private:
  struct IMPL;
  std::unique_ptr<IMPL> m_impl;
  uint32_t m_id;
  int m_size;
  int m_fromFile = 0;
};

class KITTRAY {
 public:
  explicit KITTRAY(HWND window);
  ~KITTRAY();
  KITTRAY(const KITTRAY&) = delete;
  KITTRAY& operator=(const KITTRAY&) = delete;

  // 1 when the desktop has a system tray.
  static int Available();
  // 0 when the icon shows; 6 when there is no tray (the window stays minimised).
  int Add(const KITICON* icon, const char* tip);
  void Modify(const KITICON* icon);
  void Delete();
  int Shown() const;

 private:
  struct IMPL;
  std::unique_ptr<IMPL> m_impl;
};

// A pop-up menu at a screen point: a chosen command is posted to the window as
// WM_COMMAND, nothing chosen posts WM_USER. Unattended no menu shows: WM_USER is
// posted at once.
void KitPopupMenu(HWND window, const KITMENU& menu, int x, int y);
