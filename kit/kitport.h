// What the shell's logic needs of the window kit, behind one small interface, so
// that it is tested without a screen.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "os/oswindow.h"

class KITPORT {
 public:
  virtual ~KITPORT() = default;
  // Posts WM_COMMAND with the command to the main window; 1 when posted.
  virtual int PostCommand(uint32_t command, LPARAM data) = 0;
  // A question with Yes and No (the question icon); IDYES or IDNO.
  virtual int AskYesNo(const char* caption, const char* text, int unattendedAnswer) = 0;
  // Any box (kitbox.h styles); the answer.
  virtual int ShowBox(const char* caption, const char* text, unsigned style) = 0;
  // The steady clock in milliseconds.
  virtual int64_t NowMs() = 0;
  // The mouse position on the screen.
  virtual void CursorPosition(int* x, int* y) = 0;
};

// The kit's own: posts to a message window, boxes through KitMessageBox, the
// process's steady clock.
class KITWINDOWPORT : public KITPORT {
 public:
  explicit KITWINDOWPORT(HWND window) : m_window(window) {}
  int PostCommand(uint32_t command, LPARAM data) override;
  int AskYesNo(const char* caption, const char* text, int unattendedAnswer) override;
  int ShowBox(const char* caption, const char* text, unsigned style) override;
  int64_t NowMs() override;
  void CursorPosition(int* x, int* y) override;

 private:
  HWND m_window;
};

// For tests of the shell's logic: keeps what was posted and asked, answers boxes
// from a script (IDOK, or the question's unattended answer, when the script is
// empty), and a clock and a mouse position the test moves.
class KITSCRIPTPORT : public KITPORT {
 public:
  struct POSTED {
    uint32_t command;
    LPARAM data;
  };
  int PostCommand(uint32_t command, LPARAM data) override;
  int AskYesNo(const char* caption, const char* text, int unattendedAnswer) override;
  int ShowBox(const char* caption, const char* text, unsigned style) override;
  int64_t NowMs() override { return now; }
  void CursorPosition(int* x, int* y) override {
    *x = cursorX;
    *y = cursorY;
  }

  std::vector<POSTED> posted;
  std::vector<std::string> boxes;  // "caption: text"
  std::deque<int> answers;
  int64_t now = 0;
  int cursorX = 0;
  int cursorY = 0;
};
