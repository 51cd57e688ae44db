/*
 * Puts a question to the person at the screen or, when nobody can answer, picks an answer from the
 * style and logs it. KitMessageBox chooses between the two through KitUnattended: one path opens a
 * Qt box on the GUI thread, the other builds a single line for KitLog. Log lines and the window
 * library's remarks share one hook pointer. Remarks that come before a hook wait in a list under a
 * mutex until SetKitLogHook or KitFlushLibraryRemarks takes them out.
 */
#include "kit/kitbox.h"

#include <QMessageBox>
#include <QString>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kit/kitapp.h"
#include "kit/kitqt.h"

namespace {
// Readers load the hook once and call that copy, so another thread cannot turn it null between the
// test and the call.
std::atomic<KITLOG> g_log{nullptr};
std::atomic<int> g_unattended{0};
// The library's remarks made while no log was there.
constexpr size_t kMostHeldRemarks = 64;
std::mutex g_heldGuard;
std::vector<std::string> g_held;

// The low four bits pick the buttons, the next four the icon: 0x34 is MB_YESNO with
// MB_ICONWARNING.
constexpr unsigned kButtonMask = 0x0F;
constexpr unsigned kIconMask = 0xF0;

QMessageBox::StandardButtons ButtonsOf(unsigned style) {
  switch (style & kButtonMask) {
    case MB_OKCANCEL: return QMessageBox::Ok | QMessageBox::Cancel;
    case MB_ABORTRETRYIGNORE: return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    case MB_YESNOCANCEL: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case MB_YESNO: return QMessageBox::Yes | QMessageBox::No;
    case MB_RETRYCANCEL: return QMessageBox::Retry | QMessageBox::Cancel;
    default: return QMessageBox::Ok;
  }
}

int AnswerOf(int button) {
  switch (button) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Abort: return IDABORT;
    case QMessageBox::Retry: return IDRETRY;
    case QMessageBox::Ignore: return IDIGNORE;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDCANCEL;
  }
}

// Escape (closing the box) answers Cancel, or No for a Yes/No question.
int EscapeAnswer(unsigned style) {
  switch (style & kButtonMask) {
    case MB_OK: return IDOK;
    case MB_YESNO: return IDNO;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    default: return IDCANCEL;
  }
}

int Shown(HWND, const char* caption, const char* text, unsigned style) {
  // The work below writes this local by reference, so the call must not return before the box is
  // closed.
  int answer = EscapeAnswer(style);
  KitOnGuiThread([&] {
    QMessageBox box;
    box.setWindowTitle(QString::fromLocal8Bit(caption ? caption : ""));
    box.setText(QString::fromLocal8Bit(text ? text : ""));
    box.setStandardButtons(ButtonsOf(style));
    switch (style & kIconMask) {
      case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
      case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
      case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
      default: break;
    }
    const int button = box.exec();
    // Without a clicked button the result is no answer, and the escape answer stays.
    if (button != 0 && box.clickedButton()) answer = AnswerOf(button);
  });
  return answer;
}
}  // namespace

void SetKitLogHook(KITLOG hook) {
  g_log = hook;
  if (!hook) return;
  std::vector<std::string> held;
  {
    std::lock_guard<std::mutex> lock(g_heldGuard);
    // Swapping under the lock and calling the hook outside it lets the hook come back into these
    // functions without a deadlock.
    held.swap(g_held);
  }
  for (const std::string& line : held) hook(line.c_str());
}

void KitLibraryRemark(const char* line) {
  if (!line) return;
  if (KITLOG log = g_log.load()) {
    log(line);
    return;
  }
  std::lock_guard<std::mutex> lock(g_heldGuard);
  // With 64 remarks held a further one is dropped, so the list stays bounded while no hook comes.
  if (g_held.size() < kMostHeldRemarks) g_held.emplace_back(line);
}

void KitFlushLibraryRemarks() {
  std::vector<std::string> held;
  {
    std::lock_guard<std::mutex> lock(g_heldGuard);
    held.swap(g_held);
  }
  for (const std::string& line : held) std::fprintf(stderr, "%s\n", line.c_str());
}

void KitLog(const char* line) {
  if (KITLOG log = g_log.load()) {
    log(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line);
}

void KitSetUnattended(int on) { g_unattended = on ? 1 : 0; }

int KitUnattended() {
  if (g_unattended.load()) return 1;
  KITAPP* app = KITAPP::Instance();
  // Without an application object there is no GUI thread to show a box, so that counts as
  // unattended too.
  return !app || app->Headless() ? 1 : 0;
}

int KitUnattendedAnswer(unsigned style) {
  switch (style & kButtonMask) {
    case MB_YESNO:
    case MB_YESNOCANCEL: return IDYES;
    case MB_ABORTRETRYIGNORE:
    case MB_RETRYCANCEL: return IDRETRY;
    default: return IDOK;
  }
}

const char* KitAnswerName(int answer) {
  switch (answer) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    default: return "?";
  }
}

int KitMessageBox(HWND owner, const char* caption, const char* text, unsigned style,
                  int unattendedAnswer) {
  if (!KitUnattended()) return Shown(owner, caption, text, style);
  // 0 can mean "none given" because no answer code has that value.
  const int answer = unattendedAnswer ? unattendedAnswer : KitUnattendedAnswer(style);
  std::string line = caption && *caption ? std::string(caption) + ": " : std::string();
  line += text ? text : "";
  // A box with only OK has one possible answer, so its name is left out. Caption "Save", text
  // "Overwrite?" and MB_YESNO give "Save: Overwrite? [Yes]".
  if ((style & kButtonMask) != MB_OK) line += std::string(" [") + KitAnswerName(answer) + "]";
  KitLog(line.c_str());
  return answer;
}
