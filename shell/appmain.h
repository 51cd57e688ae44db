// The main routine: finds the configuration directory, reads the command line and
// the program INI, opens the users, applies an automatic restart's state, prepares
// the system log, creates the main window, runs the message loop and, after it,
// stops and frees what it made.
#pragma once
#include <cstdint>

#include "kit/kitapp.h"
#include "platform/keyword.h"
#include "platform/textspan.h"

class SVRCFG;
class SVRSYSTEM;

// The command-line keywords (abbreviations allowed, case ignored).
enum APPKEYWORD : int32_t {
  KW_INSTALLSETUP = 1,
  KW_MINIMIZED = 2,
  KW_SERVICE = 3,
  KW_SUPPORT = 4,
  KW_DEBUG = 5,
};
extern const KEYWORDREC AppKeywords[];

struct APPCOMMANDLINE {
  int showCommand = 1;
  int setupMode = 0;
  int serviceMode = 0;
  int support = 0;
  int debug = 0;
};

// Applies every word of the command line (the program name included; unknown words
// are ignored) to the flags.
void ReadCommandLine(int argc, char** argv, APPCOMMANDLINE* flags);

// Fills `out` with the configuration directory and makes it current: the candidate
// (the program's directory), then $WENDRAKE, then /WENDRAKE/CONFIG; a directory is
// taken only when it can be made current and the program INI opens there. 0, or -1
// when none works.
int FindConfigDirectory(TEXTSPAN out, const char* candidate);

// Hands the communications settings of the program INI to the communications layer.
void ApplyCommSettings(const SVRCFG& configuration);

// 1 when a saved "Startup Window" fits the screen and is used as it is.
// After a failed run that restarts the program: the display values RESTART.INI
// holds (window places, view, status display, sampling interval) replace the
// configured ones; what it lacks or cannot be read keeps its value.
void ApplyRestartFile(SVRSYSTEM* root);
int SavedPlacementFits(const int32_t window[4], int screenWidth, int screenHeight);

// A fatal error's alert in support mode ("Technical Support"): the alert box with
// the code while the main window exists, else a box with the message. Nothing for a
// fault (its handler may touch no window) nor off the GUI thread.
void AbendSupportAlert(const char* code, uintptr_t data);

// The main routine, on the GUI thread; the exit code is left in the application.
void AppMain(KITAPP* application);

// The program: the application object, AppMain, the exit code.
int WendrakeMain(int argc, char** argv);
