/*
 * Carries out one small interface in two ways. The window port passes its calls straight to the
 * window system or to the kit's box function and holds nothing but the window handle. The script
 * port records commands and box texts and takes its answers from a queue, oldest first, so a test
 * fills the queue in the order the boxes will appear.
 */
#include "kit/kitport.h"

#include "kit/kitbox.h"
#include "os/osthread.h"

int KITWINDOWPORT::PostCommand(uint32_t command, LPARAM data) {
  return PostMessage(m_window, WM_COMMAND, command, data) ? 1 : 0;
}

int KITWINDOWPORT::AskYesNo(const char* caption, const char* text, int unattendedAnswer) {
  return KitMessageBox(m_window, caption, text, MB_YESNO | MB_ICONQUESTION, unattendedAnswer);
}

int KITWINDOWPORT::ShowBox(const char* caption, const char* text, unsigned style) {
  return KitMessageBox(m_window, caption, text, style);
}

int64_t KITWINDOWPORT::NowMs() { return OsClockMs(); }

void KITWINDOWPORT::CursorPosition(int* x, int* y) { GetCursorPos(x, y); }

int KITSCRIPTPORT::PostCommand(uint32_t command, LPARAM data) {
  posted.push_back({command, data});
  return 1;
}

int KITSCRIPTPORT::AskYesNo(const char* caption, const char* text, int unattendedAnswer) {
  boxes.push_back(std::string(caption ? caption : "") + ": " + (text ? text : ""));
  // An unattended answer of 0 counts as Yes here. A scripted answer, by contrast, is returned
  // unchecked, whatever its value.
  if (answers.empty()) return unattendedAnswer ? unattendedAnswer : IDYES;
  int a = answers.front();
  answers.pop_front();
  return a;
}

int KITSCRIPTPORT::ShowBox(const char* caption, const char* text, unsigned style) {
  boxes.push_back(std::string(caption ? caption : "") + ": " + (text ? text : ""));
  if (answers.empty()) return KitUnattendedAnswer(style);
  int a = answers.front();
  answers.pop_front();
  return a;
}
