// The application frame: the program's main window with its menu bar, a client
// area, and the status-line place docked at the bottom (20 pixels).
//
// The frame belongs to a message window (os/oswindow.h) on the GUI thread: chosen
// menu commands are posted to it as WM_COMMAND. Its window class is "AppFrameCL".
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/kitapp.h"
#include "kit/kitmenu.h"

class KITICON;
class KITPANEL;

class KITFRAME {
 public:
  static constexpr const char* kClassName = "AppFrameCL";
  static constexpr int kStatusLineHeight = 20;

  // Show states as the program keeps them.
  enum : int { SHOW_HIDDEN = 0, SHOW_NORMAL = 1, SHOW_MINIMISED = 2, SHOW_MAXIMISED = 3 };

  KITFRAME(HWND window, const char* title);
  ~KITFRAME();
  KITFRAME(const KITFRAME&) = delete;
  KITFRAME& operator=(const KITFRAME&) = delete;

  HWND Window() const { return m_window; }
  void SetTitle(const char* title);
  std::string Title() const;
  void SetIcons(const KITICON* big, const KITICON* small);

  // The menu bar shows this menu (null: none) and follows its changes. The menu
  // must outlive the frame or be replaced first.
  void SetMenu(KITMENU* menu);
  KITMENU* Menu() const { return m_menu; }

  // The status-line place and its text.
  void ShowStatusLine(int on);
  int StatusLineShown() const;
  void SetStatusText(const char* text);
  std::string StatusText() const;

  // Panels the program draws: the status line docked at the bottom (20 pixels
  // high) and the tool bar along the left edge of the client area. Null takes the
  // panel out again; the caller owns the panel and takes it out before it goes.
  void SetStatusPanel(KITPANEL* panel);
  KITPANEL* StatusPanel() const { return m_statusPanel; }
  void SetToolbarPanel(KITPANEL* panel);
  KITPANEL* ToolbarPanel() const { return m_toolbarPanel; }
  // The client area shows a view: a header strip (null: none) above a data panel
  // that scrolls when its content (KITPANEL::SetContentHeight) is taller than the
  // place. Both null: the empty client area again. The caller owns the panels and
  // takes them out before they go.
  void SetViewPanels(KITPANEL* head, KITPANEL* data);
  KITPANEL* ViewPanel() const { return m_viewPanel; }

  // Geometry in screen pixels: the window with its frame, and the client area.
  KITRECT WindowRect() const;
  KITRECT ClientRect() const;
  void Move(const KITRECT& windowRect);
  // Resizes so that the client area gets the size, keeping the top-left corner.
  void SetClientSize(int width, int height);
  // The window rectangle as last known, kept in plain words so that code that must
  // not call the kit (the fatal-error routine) can read it from any thread.
  KITRECT LastWindowRect() const;

  void SetTopmost(int on);
  int Topmost() const;
  // 0 hidden, 1 normal, 2/6/7 minimised, 3 maximised.
  void Show(int showCommand);
  int ShowState() const;
  int IsHiddenOrMinimised() const { return ShowState() == SHOW_HIDDEN || ShowState() == SHOW_MINIMISED; }
  // Restores a minimised or hidden window and brings it to the front.
  void BringToFront();

  // The close request: answers 1 when it consumed the request (the frame stays).
  std::function<int()> onQueryClose;
  // The user minimised the window (the program may hide it in the tray instead).
  std::function<void()> onMinimise;
  // A menu item or popup was highlighted (popup: the KITMENU of that popup, id 0),
  // or the menu closed (id 0xFFFF, no popup).
  std::function<void(uint32_t id, KITMENU* popup)> onMenuSelect;
  // F1 over the window: the program's help.
  std::function<void()> onHelp;
  // The window became the active one (it takes the keyboard).
  std::function<void()> onActivate;

  // The Qt widget, for the kit's own use.
  void* Widget() const;

 private:
  struct IMPL;
  std::unique_ptr<IMPL> m_impl;
  HWND m_window;
  KITMENU* m_menu = nullptr;
  KITPANEL* m_statusPanel = nullptr;
  KITPANEL* m_toolbarPanel = nullptr;
  KITPANEL* m_headPanel = nullptr;
  KITPANEL* m_viewPanel = nullptr;
  std::atomic<int> m_rect[4] = {};
  friend struct IMPL;
};

// The frame of a message window, or null (GUI thread).
KITFRAME* KitFrameOf(HWND window);
