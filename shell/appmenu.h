// The main window's menu, the help texts shown while a menu is open, and the tray
// icon with its clicks and its menu.
//
// The main window keeps one APPMENU and, with "Use Icon Tray", one APPTRAY; the free
// functions are the rules they apply, usable on any KITMENU.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kit/kitmenu.h"
#include "kit/kittimer.h"
#include "os/oswindow.h"
#include "platform/keyword.h"

class KITFRAME;
class KITICON;
class SVRCFG;
class TRACETABLE;

// The window's system commands (WM_SYSCOMMAND, the command in wParam).
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr WPARAM SC_SIZE = 0xF000;
inline constexpr WPARAM SC_MOVE = 0xF010;
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_RESTORE = 0xF120;

// Commands the tray and its menu post, and the gate commands of tray clicks.
inline constexpr uint32_t kCmdShowSpeedBarFromTray = 210;
inline constexpr uint32_t kCmdDialingControl = 212;
inline constexpr uint32_t kCmdShowMainWindow = 214;
inline constexpr uint32_t kCmdTrayLeftClick = 298;
inline constexpr uint32_t kCmdTrayRightClick = 299;
inline constexpr uint32_t kCmdExit = 1201;
inline constexpr uint32_t kCmdWhatsThisTray = 1485;
// The event that opens the dialing control at a point (y high word, x low word).
inline constexpr uint32_t kEventDialingControl = 3220;

// The first line item (line n is kCmdFirstLine + n - 1) and the most lines shown.
inline constexpr uint32_t kCmdFirstLine = 1300;
inline constexpr int kMenuLines = 8;
// The menu-closed notification: this id and no popup.
inline constexpr uint32_t kMenuClosed = 0xFFFF;

// --- The menu ---------------------------------------------------------------------

// Loads menu 1000, or 1001 with "Technical Support", into an empty menu and trims
// it: without "Debugging Support" the popup at position string 13 - 1 ("&Debugging")
// goes; 1283 stays only with "Use Proxy Networking" and "Enable Proxy Networking"
// both on, and then carries its check mark; line items 2 to 8 above the line count
// go (line 1 always stays, so that dialling can ask for the settings).
void LoadAppMenu(KITMENU* menu, const SVRCFG& config, int lineCount);

// The states that the menu's check marks show when it is built.
struct APPMENUCHECKS {
  const TRACETABLE* trace = nullptr;  // the trace ring; null leaves the trace items clear
  int topmost = 0;                    // 1234
  int locked = 0;                     // 1235
  int offline = 0;                    // 1282
};
// Sets every check mark the built menu shows: 1321 ring on, 1322 paused, the trace
// categories 1325 to 1333 by mask bit, 1234, 1235 and 1282.
void CheckAppMenu(KITMENU* menu, const APPMENUCHECKS& checks);

// A line item's text ("Dial Line &n" or "Hangup Line &n") and whether it can be
// chosen (the link layer has an interface for the line). 0 when the menu has no
// item for the line.
int SetLineMenuItem(KITMENU* menu, int line, int connected, int available);

// --- Menu help ----------------------------------------------------------------------

// The menu help table: records {popup title or "", live 1, popup code or command id,
// help string id in user1}, ended by an empty record.
const KEYWORDREC* MenuHelpTable();

// One record per popup whose title is in the help table: name = the help text, user1
// = the popup (a KITMENU*); ended by an empty record.
using MENUHELPINDEX = std::vector<KEYWORDREC>;
// Walks the menu's popups in menu order, depth first, and fills the index anew.
void BuildMenuHelpIndex(const KITMENU* menu, MENUHELPINDEX* index);
// The help text of a highlighted item: for a command (popup null) the text of its
// help string, for a popup the text its index record holds; null when none.
const char* MenuHelpText(const MENUHELPINDEX& index, uint32_t id, const KITMENU* popup);

// The main window's menu and its help state.
class APPMENU {
 public:
  // Shows a help text in the status line; answers 1 when a status line showed it.
  using SHOWHELP = std::function<int(const char* text)>;

  explicit APPMENU(SHOWHELP showHelp);
  // The frame's menu must be replaced first, or the frame go first.
  ~APPMENU();
  APPMENU(const APPMENU&) = delete;
  APPMENU& operator=(const APPMENU&) = delete;

  // Builds the menu from the configuration with its check marks, binds the frame's
  // menu-select notification to OnMenuSelect, replaces the frame's menu with it and
  // builds the help index.
  void Build(KITFRAME* frame, const SVRCFG& config, int lineCount, const APPMENUCHECKS& checks);
  // A highlighted item or popup, or the menu closed (kMenuClosed, no popup): shows
  // its help text and keeps the menu-open flag.
  void OnMenuSelect(uint32_t id, KITMENU* popup);
  // Sets or clears a check mark; 0 when the menu has no such item.
  int CheckMenuItem(uint32_t id, int on);

  KITMENU* Menu() const { return m_menu.get(); }
  const MENUHELPINDEX& HelpIndex() const { return m_index; }
  int MenuOpen() const { return m_menuOpen; }
  // A menu help text is in the status line; cleared when the status line is cleared.
  int HelpShown() const { return m_helpShown; }
  void ClearHelpShown() { m_helpShown = 0; }

 private:
  SHOWHELP m_showHelp;
  std::unique_ptr<KITMENU> m_menu;
  MENUHELPINDEX m_index;
  int m_menuOpen = 0;
  int m_helpShown = 0;
};

// --- Tray icon ----------------------------------------------------------------------

// The tray menu: "Show Main Window" 214, "Show SpeedBar" 210 (string 478 while a
// SpeedBar window exists, else 477), "What's This?..." 1485, a separator,
// "Dialing Control..." 212, a separator, "Exit Wendrake" 1201.
void LoadTrayMenu(KITMENU* menu, int speedBarExists);

// The tray icon of the main window (only with "Use Icon Tray"). The window is either
// shown (no icon) or hidden in the tray (show state 0, icon shown); without a tray
// the window stays minimised in the taskbar instead (show state 6).
class APPTRAY {
 public:
  // What the tray needs of the main window.
  struct HOOKS {
    // The command gate (command, from the tray); 1 pass, 0 refuse. Null passes.
    std::function<int(uint32_t command, int fromTray)> gate;
    // Keeps the show state as the window's and applies it.
    std::function<void(int showState)> applyShowState;
    // 1 while the window is hidden or minimised.
    std::function<int()> hiddenOrMinimised;
    // Clicks an open dialing-control pop-up shut.
    std::function<void()> closeDialingControl;
    // 1 while a SpeedBar window exists.
    std::function<int()> speedBarExists;
  };

  APPTRAY(HWND window, HOOKS hooks);
  // Removes the icon.
  virtual ~APPTRAY();
  APPTRAY(const APPTRAY&) = delete;
  APPTRAY& operator=(const APPTRAY&) = delete;

  // The icon the tray shows; while the window is in the tray it changes at once (the
  // tick's animation). The icon must stay while the tray holds it.
  void SetIcon(const KITICON* icon);
  // Adds the icon: 0 when the window is now in the tray, 6 when there is no tray.
  // The answer is the show state to apply.
  int Add();
  // Removes the icon when it shows.
  void Remove();
  int InTray() const { return m_inTray; }
  // The window comes back (command 3204): the icon goes when it was in the tray and
  // the show state is applied.
  void Restore(int showState);

  // WM_SYSCOMMAND; 1 when handled (or swallowed by the gate), 0 for the default.
  int OnSysCommand(WPARAM command);
  // The tray's mouse message (WM_USER+101, the mouse message in lParam).
  void OnTrayIcon(LPARAM mouse);
  // The tray menu at the remembered cursor position; a chosen command is posted as
  // WM_COMMAND, else WM_USER is posted.
  virtual void ShowTrayMenu();

  int ClickTimerActive() const { return m_clickTimer.IsActive(); }
  int ClickTimerFired() const { return m_clickFired; }
  int CursorX() const { return m_cursorX; }
  int CursorY() const { return m_cursorY; }

 protected:
  // The tray itself (kit/shellfun.h); tests stand in for a desktop with a tray.
  virtual int AddTrayIcon(const KITICON* icon);
  virtual void ModifyTrayIcon(const KITICON* icon);
  virtual void DeleteTrayIcon();

 private:
  int Gate(uint32_t command, int fromTray);
  void ApplyShowState(int showState);
  void OnClickTimer();

  HWND m_window;
  HOOKS m_hooks;
  const KITICON* m_icon = nullptr;
  int m_inTray = 0;
  KITTIMER m_clickTimer;
  int m_clickFired = 0;
  int m_cursorX = 0;
  int m_cursorY = 0;
};
