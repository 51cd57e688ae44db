// The window kit's application object and message loop.
//
// One KITAPP per process, built on the thread that becomes the GUI thread. Without a
// display (neither DISPLAY nor WAYLAND_DISPLAY set and no platform chosen through
// QT_QPA_PLATFORM) the kit uses its offscreen platform: the program runs unattended,
// message boxes answer by themselves and are written to the log hook (kitbox.h).
//
// Message windows (os/oswindow.h) created on the GUI thread join its loop with
// KitAttachWindow: a post from any thread is handled on the GUI thread in posting
// order, a send from another thread waits for it, a send from the GUI thread runs at
// once. Window timers (SetTimer) run on the GUI thread as WM_TIMER sends.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "os/oswindow.h"

struct KITRECT {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const KITRECT&) const = default;
};

class KITAPP {
 public:
  // The show command given to the program when it names none.
  static constexpr int kShowDefault = 10;

  KITAPP(int argc, char** argv);
  ~KITAPP();
  KITAPP(const KITAPP&) = delete;
  KITAPP& operator=(const KITAPP&) = delete;

  // The one application object, or null.
  static KITAPP* Instance();

  int ShowCommand() const { return m_showCommand; }
  void SetShowCommand(int command) { m_showCommand = command; }
  // 1 on the offscreen platform: nobody can answer a box.
  int Headless() const;
  int OnGuiThread() const;
  int ArgumentCount() const { return m_argc; }
  char** Arguments() const { return m_argv; }

  // The code the process ends with; main returns it after the loop.
  void SetExitCode(int code) { m_exitCode = code; }
  int ExitCode() const { return m_exitCode; }

  // Runs the message loop until Quit; answers the exit code.
  int Run();
  // Ends the loop (from the GUI thread or any other).
  void Quit();
  // When the window system goes away while the loop runs (its display ended), the
  // process does not end with it: `lost` runs on the GUI thread, and the loop goes
  // on without a display (posted work, message windows, timers and signals; boxes
  // are unattended, nothing is painted) until Quit. Then `afterLoop` runs in the
  // place of what follows Run, and the process ends with the exit code.
  void OnDisplayLost(std::function<void()> lost, std::function<void()> afterLoop);
  // Runs the loop for about `milliseconds` (tests, and waits that must keep the
  // windows alive); answers at once when the loop is not needed.
  void ProcessEvents(int milliseconds);

  // The screen and what the system tells about input.
  KITRECT ScreenRect() const;
  // The screen without the taskbar and panels.
  KITRECT WorkArea() const;
  int ColorDepth() const;
  int DoubleClickTime() const;
  // 1 while Shift (or Control) is held.
  int ShiftHeld() const;
  int ControlHeld() const;

 private:
  struct IMPL;
  std::unique_ptr<IMPL> m_impl;
  int m_argc;
  char** m_argv;
  int m_showCommand = kShowDefault;
  int m_exitCode = 0;
};

// Runs the work on the GUI thread and answers when it is done: at once on the GUI
// thread, else the calling thread waits (prompts asked by workers are shown this
// way, never from the worker itself). Nothing runs without an application.
void KitCallOnGuiThread(const std::function<void()>& work);

// Termination requests from outside (SIGTERM, SIGINT, SIGHUP) become a post of the
// message to the window on the GUI thread, with the signal number in lParam, so the
// program stops in its own orderly way. 1 when the signals are taken.
int KitStopOnSignals(HWND window, uint32_t message, WPARAM wParam);

// The end of the desktop session reaches the window as two sends on the GUI thread:
// `queryMessage` (may the session end? 0 is no), then `endMessage` with wParam 1 and
// lParam 0 (it ends: save everything now). The session manager's request to commit
// the program's data starts them; a refusal cancels the end when the manager lets
// the program ask, else the end follows all the same. 1 when the messages are taken;
// a null window takes them back (0).
int KitEndSessionMessages(HWND window, uint32_t queryMessage, uint32_t endMessage);
// What that request does, with or without a session manager: 1 when the end was
// sent, 0 when the window refused and `mayCancel` (asked only then) allowed the
// refusal. Nothing is sent before KitEndSessionMessages.
int KitSessionEnding(const std::function<bool()>& mayCancel);

// Makes a message window created on the GUI thread part of the GUI loop.
void KitAttachWindow(HWND window);
// Takes it out again (before the window is destroyed).
void KitDetachWindow(HWND window);
