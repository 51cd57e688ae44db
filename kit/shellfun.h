// Shell helpers: the tray icon and the taskbar position through the built-in
// "SHELL32.DLL", the processor affinity through "KERNEL32.DLL", the open-file and
// directory choosers, the selection of a multi-select list as one text, and the
// choice of a font by size; the factory of applications that are not built in and
// the empty start-up hook.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/kitapp.h"
#include "os/oswindow.h"

class KITICON;
class APPTYPE;

// Loads both entry-point tables (a library missing any entry counts as missing);
// then sets the process's affinity to `affinityMask` ("Multi-Processor Affinity")
// when it is not 0 and the entry was found.
void LoadShellFunctions(uintptr_t affinityMask = 0);
void FreeShellFunctions();

// 1 with the taskbar's rectangle; 0 and an empty rectangle when the shell functions
// are missing or the desktop has no taskbar or panel.
int GetTaskbarPosition(KITRECT* rect);
// Moves the rectangle off the taskbar; answers the overlap (0 without a taskbar).
int KeepClearOfTaskbar(int* x, int* y, int width, int height);
// The rule itself, for a taskbar rectangle on a desktop whose right edge is given.
int KeepClearOfTaskbarAt(const KITRECT& taskbar, int desktopRight, int* x, int* y, int width,
                         int height);

// 0 when the tray icon was added; 6 when the shell functions are missing or there is
// no tray. The tip is the window's title (at most 63 characters).
int AddTrayIcon(HWND window, int reserved, const KITICON* icon);
void ModifyTrayIcon(HWND window, const KITICON* icon);
void DeleteTrayIcon(HWND window);
// The tip and owner of the shown tray icon, for tests ("" when none shows).
std::string TrayIconTip();

// The open-file chooser. `filters` is a null-ended list of description and pattern
// pairs. The chosen path goes into the file buffer and its name part into the title
// buffer (each cut to its size). 1 when a file was chosen; 0 when cancelled, too
// long, or unattended.
int AskOpenFileName(HWND owner, const char* title, const char* initialDirectory,
                     const char* const* filters, char* file, size_t fileSize, char* fileTitle,
                     size_t fileTitleSize);
// The same for a file to write, which need not exist yet.
int AskSaveFileName(HWND owner, const char* title, const char* initialDirectory,
                    const char* const* filters, char* file, size_t fileSize, char* fileTitle,
                    size_t fileTitleSize);
// The directory chooser: the chosen directory into the path buffer and its last
// part into the name buffer. 1 when chosen.
int AskDirectory(HWND owner, const char* title, const char* initialDirectory, char* path,
                 size_t pathSize, char* name, size_t nameSize);
// The first error of a failed chooser (0 when none), kept once for diagnosis.
uint32_t FirstChooserError();

// A list whose selected texts can be read.
class KITLISTSOURCE {
 public:
  virtual ~KITLISTSOURCE() = default;
  // The selected texts; false when the list cannot be read.
  virtual bool SelectedTexts(std::vector<std::string>* texts) const = 0;
};
// Copies every selected text followed by a NUL, each cut to the room left, and a
// final NUL when room is left. Answers the bytes needed (texts, their NULs and the
// final NUL), 0 when nothing is selected or the list cannot be read. A null buffer
// only asks for the size.
size_t GetListSelection(const KITLISTSOURCE& list, char* buffer, size_t size);

// A font of a face by size.
struct KITFONT {
  std::string face;
  int size = 0;      // points
  int weight = 400;  // 400 normal, 700 bold
  bool found = false;  // the face exists
};
// One font of a face as the display lists it.
struct KITFONTENTRY {
  int size = 0;  // points; ignored for a scalable font
  bool scalable = false;
  int weight = 400;
};
// The choice among the face's fonts: the exact size, else the largest smaller one,
// else a scalable font at the size, else the first larger one. Bold asked raises the
// weight to 700; not asked lowers a bold fixed-size font to 400.
KITFONT ChooseFont(const char* face, const std::vector<KITFONTENTRY>& fonts, int size, int bold);
// The same over the display's fonts; a face it does not have gives that name and
// size with the default weight (found false).
KITFONT FindFont(void* display, const char* face, int size, int bold);

// Applications that are not built in cannot be made: always null.
APPTYPE* CreateApplicationType(const char* name, const char* iniFile, const char* displayName);
// Called once after the configuration is applied; does nothing.
void StartupHook();
