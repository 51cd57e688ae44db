// System services: the thin layer through which the program reaches the operating
// system: files and directories, the current directory, message boxes, posts to
// the main window, processes, libraries and their entry-point tables, window
// timers, registry values as text, joining paths and copying a file while
// patching bytes. Plain functions with simple results; none keeps state.
#pragma once
#include <cstdint>

#include "os/oslib.h"
#include "os/osproc.h"
#include "os/osreg.h"
#include "os/osfile.h"
#include "os/oswindow.h"
#include "platform/textspan.h"

// The one path separator of the program.
inline constexpr char kPathSeparator = '/';

// A directory listing.
class SYSDIR {
 public:
  // 1 when the directory could be opened.
  int Open(const char* path);
  // The next entry's name ("." and ".." left out), null at the end.
  const char* Read();
  void Close();

 private:
  OSDIRLIST m_handle;
  int m_status = 0;
};

// One entry of an entry-point table; a table ends with an entry whose target is null.
struct DLLFUNCTION {
  char name[32];     // up to 31 characters
  uint16_t ordinal;  // 0 = by name only
  void** target;     // receives the entry point
};

// --- Files and directories --------------------------------------------------

// 1 when the file opens for reading, else 0.
int FileExists(const char* path);
// Creates the directory; with isFilePath the part of the path before its last
// separator (nothing when the path has none). 1 on success.
int MakeDirectory(const char* path, int isFilePath);
// Removes the directory, taken from the path as by MakeDirectory. 1 on success.
int DeleteDirectory(const char* path, int isFilePath);
// There are no drives: the text is empty. Answers the text.
char* CurrentDrive(TEXTSPAN span);
// The current directory cut to the span (empty when it cannot be read); the drive
// text and the drive flag have no effect. Answers the text.
char* CurrentDirectory(const char* drive, TEXTSPAN span, int withDrive);
// There are no drives: -1.
int ChangeDrive(const char* text);
// 0 when the directory became current, else -1.
int ChangeDirectory(const char* path);

// Copies the directory into the span's buffer (unless it already is that buffer, or
// null), adds a separator unless the text is empty or already ends with one, and
// appends the name when given; every step is cut to the buffer. Answers the end of
// the text.
char* JoinPath(TEXTSPAN span, const char* directory, const char* name);

// Copies the source file to the target (both joined to the directory unless it is
// null), replacing up to `count` occurrences of the pattern (a negative count: all)
// by the replacement, cut to the pattern's length or padded with zero bytes. Patterns
// across the copy's internal chunk boundaries are found too. Answers the number of
// replacements, or -1 when a file does not open or the copy did not reach the end.
long CopyFilePatched(const char* directory, const char* source, const char* target,
                     const char* pattern, const char* replacement, long count);

// The number (from 1) of the first line that begins with the text, or with byWords,
// whose first words equal the text's words (upper-cased, the line may have more).
// Lines are compared over their first 127 characters. 0 when none matches or the
// file does not open.
int FindLineInFile(const char* path, const char* text, int byWords);

// --- Windows and messages ---------------------------------------------------

// A box with an OK button and the warning or the information icon; the answer.
int ShowMessageBox(void* owner, const char* caption, const char* text, int warning);
// Posts (or sends) the platform's private message with the event code's low 16 bits
// and the data. 0 and nothing posted while the message number is 0 or there is no
// window; else 1 when posted or sent.
int PostAppMessage(void* window, uint32_t eventCode, LPARAM data, int send = 0);
template <class T>
int PostAppMessage(void* window, uint32_t eventCode, T* data, int send = 0) {
  return PostAppMessage(window, eventCode, reinterpret_cast<LPARAM>(data), send);
}
// Posts (or sends) WM_COMMAND with the command and the data; 1 when posted or sent.
int PostAppCommand(void* window, uint32_t command, LPARAM data = 0, int send = 0);
void SetWindowIcons(void* window, void* bigIcon, void* smallIcon);
// 1 when the window timer with that id was set.
int StartWindowTimer(void* window, uint32_t id, uint32_t milliseconds);
void StopWindowTimer(void* window, uint32_t id);
void SetMenuItemText(void* window, void* menu, uint32_t commandId, const char* text);
// The mouse position in screen coordinates; 1.
int GetCursorPosition(int* x, int* y);
uint32_t GetProcessId();
// No window of another program is ever found here: null.
void* FindOtherWindow(void* parent, char* className, const char* title, long styleMask,
                      long styleValue);

// --- Processes and libraries ------------------------------------------------

// Runs the program with the arguments (the command line of both must fit 259
// characters). hidden and wait: detached; hidden alone: minimised. Answers 0 once
// started without wait, the exit code with wait, or the system error + 20000 when it
// could not be started (exit codes here stay below 256, so the two never meet).
// The process is stored in processOut when given (the caller closes it).
int RunProcess(const char* program, const char* arguments, int hidden, int wait,
               OSPROCESS** processOut = nullptr);
// RunProcess not hidden, waiting.
int RunAndWait(const char* program, const char* arguments);

// Loads the library; with a table, resolves it and answers null (the library freed)
// when any entry is missing. Null when the library is unknown.
HMODULE LoadDll(const char* name, DLLFUNCTION* table = nullptr, int upperCaseNames = 0);
// Each entry by ordinal first (when not 0), then by name (an upper-cased copy with
// the flag); found addresses are stored through the targets. The number not found.
int ResolveDllFunctions(HMODULE module, DLLFUNCTION* table, int upperCaseNames);
void FreeDll(HMODULE module);

// --- Registry ---------------------------------------------------------------

// Reads a value of an existing key as text into oldValue ("0x" and lower-case hex
// digits for numbers) and, when newValue is given, sets it: a new value is a string
// unless the text starts with "0x"; a number value takes the hexadecimal text and is
// deleted by an empty one. Answers the value's size in bytes as read (4 for numbers,
// 0 for a new string), or -1.
int RegistryValue(HKEY root, const char* subkey, const char* name, const char* newValue,
                  TEXTSPAN oldValue);
int MachineRegistryValue(const char* subkey, const char* name, const char* newValue,
                         TEXTSPAN oldValue);
int UserRegistryValue(const char* subkey, const char* name, const char* newValue,
                      TEXTSPAN oldValue);
// The store behind the registry routines: the one in the configuration directory.
OSREGISTRY& PlatformRegistry();
