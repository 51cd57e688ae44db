// Message boxes and the log of unattended answers.
//
// A box asked from a thread other than the GUI thread is shown by the GUI thread
// while the asking thread waits for the answer. Unattended (on the offscreen
// platform, or when the program says so) no box is shown: the box takes its
// unattended answer, the one that lets the program go on without anybody (OK, Yes,
// Retry) unless the caller names another, and one line goes to the log hook.
#pragma once
#include <cstdint>

#include "os/oswindow.h"

// Buttons and icons.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_OKCANCEL = 0x01;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x02;
inline constexpr unsigned MB_YESNOCANCEL = 0x03;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_RETRYCANCEL = 0x05;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;

// Answers (IDOK is os/oswindow.h's).
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Where unattended boxes are written: the server core hands in the system log.
// Without a hook the line goes to standard error.
using KITLOG = void (*)(const char* line);
void SetKitLogHook(KITLOG hook);
// Writes one line through the hook.
void KitLog(const char* line);
// A remark of the window library itself (a missing runtime folder, a window
// feature the platform lacks): news for the system log, not for the terminal.
// Until a hook is set the first few are held and handed to it when it comes;
// `KitFlushLibraryRemarks` writes what is still held to standard error (the
// program ended before it had a log).
void KitLibraryRemark(const char* line);
void KitFlushLibraryRemarks();

// Unattended is on by itself on the offscreen platform; the program can switch it
// on for a run that must never wait for a person.
void KitSetUnattended(int on);
int KitUnattended();

// Shows the box and answers the button chosen. `unattendedAnswer` 0 takes the
// box's own unattended answer.
int KitMessageBox(HWND owner, const char* caption, const char* text, unsigned style,
                  int unattendedAnswer = 0);
// The unattended answer of a box style: IDOK, IDYES or IDRETRY.
int KitUnattendedAnswer(unsigned style);
// "OK", "Cancel", "Yes", ... for the log.
const char* KitAnswerName(int answer);
