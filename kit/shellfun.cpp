/*
 * Gives the shell its tray icon, taskbar rectangle, processor affinity, choosers, list text and
 * font choice. The tray, taskbar and affinity functions are registered as library entries, and
 * LoadShellFunctions looks them up into atomic pointers. Before that call, or after
 * FreeShellFunctions, the pointers are null and the tray and taskbar calls fail or do nothing.
 * Work that touches Qt goes through KitOnGuiThread, which returns only when the work is done, so
 * lambdas may capture locals by reference. The list and font rules work on plain data and need no
 * display.
 */
#include "kit/shellfun.h"

#include <sched.h>

#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>

#include "kit/kitbox.h"
#include "kit/kitframe.h"
#include "kit/kitqt.h"
#include "kit/kittray.h"
#include "os/oslib.h"
#include "platform/sysserv.h"

// --- The built-in shell libraries ----------------------------------------------

namespace {
// The operations of the tray record and of the taskbar query.
enum : uint32_t { NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2 };
constexpr uint32_t ABM_GETTASKBARPOS = 5;

// The pointers are borrowed for the length of one call: the tray copies the icon and the tip
// before the call returns.
struct TRAYREQUEST {
  HWND window;
  const KITICON* icon;
  const char* tip;
};

// Guards g_tray and g_trayTip, since TrayIconTip reads the tip on its caller's thread while
// changes happen on the GUI thread.
std::mutex g_trayMutex;
std::unique_ptr<KITTRAY> g_tray;
std::string g_trayTip;

int ShellNotifyIcon(uint32_t operation, const TRAYREQUEST* request) {
  // Stays 0 when there is no application, because KitOnGuiThread then skips the work.
  int answer = 0;
  KitOnGuiThread([&] {
    // Locked inside the work, not before it. A caller that held the lock while waiting for the GUI
    // thread would deadlock if that thread were itself waiting for the lock.
    std::lock_guard<std::mutex> lock(g_trayMutex);
    switch (operation) {
      case NIM_ADD:
        if (!g_tray) g_tray = std::make_unique<KITTRAY>(request->window);
        if (g_tray->Add(request->icon, request->tip) == 0) {
          g_trayTip = request->tip ? request->tip : "";
          answer = 1;
        } else {
          // A tray that could not show is dropped, so that later modify and delete requests answer
          // 0 and the next add starts afresh.
          g_tray.reset();
        }
        break;
      case NIM_MODIFY:
        if (g_tray) g_tray->Modify(request->icon);
        answer = g_tray ? 1 : 0;
        break;
      case NIM_DELETE:
        // Read before the reset, so the answer tells whether there was an icon to remove.
        answer = g_tray ? 1 : 0;
        g_tray.reset();
        g_trayTip.clear();
        break;
      default: break;
    }
  });
  return answer;
}

// The taskbar: the part of the screen the work area leaves out, along one edge.
int ShellAppBarMessage(uint32_t message, KITRECT* rect) {
  if (message != ABM_GETTASKBARPOS || !rect) return 0;
  KITAPP* app = KITAPP::Instance();
  if (!app) return 0;
  KITRECT screen, work;
  KitOnGuiThread([&] {
    screen = app->ScreenRect();
    work = app->WorkArea();
  });
  // Equal rectangles mean that no edge is reserved, and an empty work area tells nothing about
  // where a bar would be.
  if (screen == work || work.width <= 0 || work.height <= 0) return 0;
  const int screenRight = screen.left + screen.width, screenBottom = screen.top + screen.height;
  const int workRight = work.left + work.width, workBottom = work.top + work.height;
  // The edges are tried in the order bottom, top, left, right, and the first one with a gap wins.
  // On a 1920 by 1080 screen at 0,0 with a work area 1040 high, the answer is left 0, top 1040,
  // width 1920, height 40.
  if (workBottom < screenBottom)
    *rect = {screen.left, workBottom, screen.width, screenBottom - workBottom};
  else if (work.top > screen.top)
    *rect = {screen.left, screen.top, screen.width, work.top - screen.top};
  else if (work.left > screen.left)
    *rect = {screen.left, screen.top, work.left - screen.left, screen.height};
  else
    *rect = {workRight, screen.top, screenRight - workRight, screen.height};
  return 1;
}

int SetAffinity(uintptr_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Bit i stands for processor i, so a mask of 5 selects processors 0 and 2. The first bound keeps
  // the shift within the width of the mask, the second keeps the index within the set.
  for (unsigned i = 0; i < sizeof mask * 8 && i < CPU_SETSIZE; ++i)
    if (mask & (uintptr_t{1} << i)) CPU_SET(i, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? 1 : 0;
}

using NOTIFYICON = int (*)(uint32_t, const TRAYREQUEST*);
using APPBARMESSAGE = int (*)(uint32_t, KITRECT*);
using PROCESSAFFINITY = int (*)(uintptr_t);

// Null means not loaded. Callers copy a pointer once, then test and call the copy, so that a free
// in between cannot make them call null.
std::atomic<NOTIFYICON> g_notifyIcon{nullptr};
std::atomic<APPBARMESSAGE> g_appBarMessage{nullptr};
std::atomic<PROCESSAFFINITY> g_setAffinity{nullptr};
HMODULE g_shell32 = nullptr;
HMODULE g_kernel32 = nullptr;

// Registers the two libraries once, before the first load.
void RegisterShellLibraries() {
  // The static's initialiser runs once even when several threads arrive together. The functions
  // pass through void pointers, so their signatures must match the NOTIFYICON, APPBARMESSAGE and
  // PROCESSAFFINITY types they are cast back to; the compiler cannot check this.
  static const bool registered = [] {
  const OSLIBENTRY shell[] = {{"Shell_NotifyIconA", 0, reinterpret_cast<void*>(&ShellNotifyIcon)},
                              {"SHAppBarMessage", 0, reinterpret_cast<void*>(&ShellAppBarMessage)}};
  const OSLIBENTRY kernel[] = {
      {"SetProcessAffinityMask", 0, reinterpret_cast<void*>(&SetAffinity)}};
  OsRegisterLibrary("SHELL32.DLL", shell, std::size(shell));
  OsRegisterLibrary("KERNEL32.DLL", kernel, std::size(kernel));
  return true;
  }();
  (void)registered;
}
}  // namespace

void LoadShellFunctions(uintptr_t affinityMask) {
  // Releases the handles of an earlier load, which would otherwise be overwritten and lost.
  FreeShellFunctions();
  RegisterShellLibraries();
  void* notify = nullptr;
  void* appBar = nullptr;
  void* affinity = nullptr;
  DLLFUNCTION shell[] = {{"Shell_NotifyIconA", 0, &notify},
                         {"SHAppBarMessage", 0, &appBar},
                         {"", 0, nullptr}};
  DLLFUNCTION kernel[] = {{"SetProcessAffinityMask", 0, &affinity}, {"", 0, nullptr}};
  g_shell32 = LoadDll("SHELL32.DLL", shell);
  g_kernel32 = LoadDll("KERNEL32.DLL", kernel);
  // The found addresses are published only when the library as a whole loaded; otherwise the
  // pointers keep the null that FreeShellFunctions gave them.
  if (g_shell32) {
    g_notifyIcon = reinterpret_cast<NOTIFYICON>(notify);
    g_appBarMessage = reinterpret_cast<APPBARMESSAGE>(appBar);
  }
  if (g_kernel32) g_setAffinity = reinterpret_cast<PROCESSAFFINITY>(affinity);
  if (affinityMask != 0)
    if (PROCESSAFFINITY set = g_setAffinity.load()) set(affinityMask);
}

void FreeShellFunctions() {
  // The pointers are cleared before the libraries are released, so that no new caller picks up an
  // entry of a freed library.
  g_notifyIcon = nullptr;
  g_appBarMessage = nullptr;
  g_setAffinity = nullptr;
  if (g_shell32) FreeDll(g_shell32);
  if (g_kernel32) FreeDll(g_kernel32);
  g_shell32 = g_kernel32 = nullptr;
}

// --- Taskbar -----------------------------------------------------------------------

int GetTaskbarPosition(KITRECT* rect) {
  *rect = KITRECT{};
  APPBARMESSAGE query = g_appBarMessage.load();
  // A failed query may have written to the rectangle, so it is emptied again before answering 0.
  if (!query || !query(ABM_GETTASKBARPOS, rect)) {
    *rect = KITRECT{};
    return 0;
  }
  return 1;
}

// Works out the bar's edge from its rectangle and shifts the window along one axis only. The other
// axis is not tested, as the bar is taken to span its whole edge. The answer is the overlap before
// the move, and it is zero or negative when the window was already clear.
int KeepClearOfTaskbarAt(const KITRECT& bar, int desktopRight, int* x, int* y, int width,
                         int height) {
  const int barRight = bar.left + bar.width, barBottom = bar.top + bar.height;
  int overlap = 0;
  if (bar.top > 0) {  // bottom
    overlap = *y + height - bar.top;
    // With the bar's top at 1040, a window at y 700 and 400 high overlaps by 60 and moves to 640.
    // The second test refuses a move that would bring y to 0 or less: at y 50 and 1100 high the
    // overlap is 110, so y stays and 110 is still answered.
    if (overlap > 0 && overlap < *y) *y -= overlap;
  } else if (bar.left > 0) {  // right
    overlap = *x + width - bar.left;
    if (overlap > 0 && overlap < *x) *x -= overlap;
  } else if (barRight < desktopRight) {  // left
    // A left bar ends short of the desktop's right edge, while a top bar reaches it. With a bar 60
    // wide, a window at x 20 overlaps by 40 and moves to 60.
    overlap = barRight - *x;
    if (overlap > 0) *x += overlap;
  } else {  // top
    overlap = barBottom - *y;
    if (overlap > 0) *y += overlap;
  }
  return overlap;
}

int KeepClearOfTaskbar(int* x, int* y, int width, int height) {
  KITRECT bar;
  // Without a taskbar the position stays untouched.
  if (!GetTaskbarPosition(&bar)) return 0;
  KITAPP* app = KITAPP::Instance();
  const KITRECT screen = app ? app->ScreenRect() : KITRECT{};
  return KeepClearOfTaskbarAt(bar, screen.left + screen.width, x, y, width, height);
}

// --- Tray --------------------------------------------------------------------------

namespace {
// The tip is the window's caption, at most 63 characters.
std::string WindowTip(HWND window) {
  std::string tip;
  KitOnGuiThread([&] {
    // A window without a frame gives an empty tip.
    if (KITFRAME* frame = KitFrameOf(window)) tip = frame->Title();
  });
  return tip.substr(0, 63);
}
}  // namespace

int AddTrayIcon(HWND window, int, const KITICON* icon) {
  NOTIFYICON notify = g_notifyIcon.load();
  if (!notify) return 6;
  std::string tip = WindowTip(window);
  // The request points into tip, which must live until notify returns.
  TRAYREQUEST request{window, icon, tip.c_str()};
  return notify(NIM_ADD, &request) ? 0 : 6;
}

void ModifyTrayIcon(HWND window, const KITICON* icon) {
  if (NOTIFYICON notify = g_notifyIcon.load()) {
    // The null tip is not read by a modify request, so the tip set when the icon was added stays.
    TRAYREQUEST request{window, icon, nullptr};
    notify(NIM_MODIFY, &request);
  }
}

void DeleteTrayIcon(HWND window) {
  if (NOTIFYICON notify = g_notifyIcon.load()) {
    TRAYREQUEST request{window, nullptr, nullptr};
    notify(NIM_DELETE, &request);
  }
}

std::string TrayIconTip() {
  std::lock_guard<std::mutex> lock(g_trayMutex);
  return g_trayTip;
}

// --- Choosers ----------------------------------------------------------------------

namespace {
std::atomic<uint32_t> g_firstChooserError{0};
// The chooser failed for want of room for its answer.
constexpr uint32_t kBufferTooSmall = 0x3003;

void NoteChooserError(uint32_t code) {
  uint32_t none = 0;
  // Swaps only while the stored value is still 0, so the first error survives later ones, even
  // with several threads.
  g_firstChooserError.compare_exchange_strong(none, code);
}

// Copies the text when it fits the buffer (with its NUL); 0 when it does not.
int Fits(const std::string& text, char* buffer, size_t size) {
  // The NUL counts: a text of 4 characters needs 5 bytes. Nothing is written on failure, and a
  // size of 0 always fails.
  if (!buffer || text.size() + 1 > size) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

// "Description (*.a *.b)" from a description and a pattern list "*.a;*.b".
QString FilterText(const char* description, const char* pattern) {
  QString patterns = QString::fromLocal8Bit(pattern);
  patterns.replace(';', ' ');
  return QString::fromLocal8Bit(description) + " (" + patterns + ")";
}
}  // namespace

uint32_t FirstChooserError() { return g_firstChooserError.load(); }

namespace {
// Runs a chooser on the GUI thread; unattended none shows and the log says so. The
// chosen path and its last part go into the buffers when both fit. 1 when chosen.
int RunChooser(const char* title, const char* what,
               const std::function<QString(const QString& title)>& choose, char* path,
               size_t pathSize, char* last, size_t lastSize) {
  // Emptied first, so that a cancelled or unattended chooser leaves an empty path, not an old one.
  if (path && pathSize) path[0] = 0;
  if (KitUnattended()) {
    KitLog((std::string(title ? title : "") + ": no " + what + " can be chosen unattended").c_str());
    return 0;
  }
  std::string chosen;
  KitOnGuiThread([&] {
    chosen = choose(QString::fromLocal8Bit(title ? title : "")).toLocal8Bit().toStdString();
  });
  // A cancelled chooser and a missing application both end here, and neither is noted as an error.
  if (chosen.empty()) return 0;
  const std::string part =
      QFileInfo(QString::fromLocal8Bit(chosen.c_str())).fileName().toLocal8Bit().toStdString();
  // Nothing is cut short: a path or name that does not fit fails the whole call. The path is
  // copied first, so it has to be emptied again when only the name is too long. A null name buffer
  // skips that check.
  if (!Fits(chosen, path, pathSize) || (last && !Fits(part, last, lastSize))) {
    if (path && pathSize) path[0] = 0;
    NoteChooserError(kBufferTooSmall);
    return 0;
  }
  return 1;
}
}  // namespace

namespace {
int AskFileName(bool save, const char* title, const char* initialDirectory, const char* const* filters,
                char* file, size_t fileSize, char* fileTitle, size_t fileTitleSize) {
  QStringList list;
  // The list is read in pairs and ends at the first null, so a description without a pattern is
  // dropped. A null list gives no filters.
  for (const char* const* f = filters; f && f[0] && f[1]; f += 2) list << FilterText(f[0], f[1]);
  const QString start = QString::fromLocal8Bit(initialDirectory ? initialDirectory : "");
  return RunChooser(
      title, "file",
      [&](const QString& caption) {
        // A file to write need not exist; the program asks itself before it writes
        // over one.
        return save ? QFileDialog::getSaveFileName(nullptr, caption, start, list.join(";;"), nullptr,
                                                   QFileDialog::DontConfirmOverwrite)
                    : QFileDialog::getOpenFileName(nullptr, caption, start, list.join(";;"));
      },
      file, fileSize, fileTitle, fileTitleSize);
}
}  // namespace

int AskOpenFileName(HWND, const char* title, const char* initialDirectory,
                     const char* const* filters, char* file, size_t fileSize, char* fileTitle,
                     size_t fileTitleSize) {
  return AskFileName(false, title, initialDirectory, filters, file, fileSize, fileTitle, fileTitleSize);
}

int AskSaveFileName(HWND, const char* title, const char* initialDirectory,
                    const char* const* filters, char* file, size_t fileSize, char* fileTitle,
                    size_t fileTitleSize) {
  return AskFileName(true, title, initialDirectory, filters, file, fileSize, fileTitle, fileTitleSize);
}

// The owner is not used; the dialog opens without a parent. The name is the last part of the path,
// so /home/data gives data and the root directory gives an empty name.
int AskDirectory(HWND, const char* title, const char* initialDirectory, char* path,
                 size_t pathSize, char* name, size_t nameSize) {
  const QString start = QString::fromLocal8Bit(initialDirectory ? initialDirectory : "");
  return RunChooser(
      title, "directory",
      [&](const QString& caption) { return QFileDialog::getExistingDirectory(nullptr, caption, start); },
      path, pathSize, name, nameSize);
}

// --- List selection --------------------------------------------------------------

size_t GetListSelection(const KITLISTSOURCE& list, char* buffer, size_t size) {
  // needed counts every text in full, while used counts only what was written. For "abc" and "de"
  // in 5 bytes, the first takes 4, the second is cut to its NUL alone, and no room is left for the
  // final NUL; the answer is still 4 + 3 + 1 = 8. An answer above size therefore tells the caller
  // that the text was cut.
  std::vector<std::string> texts;
  if (!list.SelectedTexts(&texts) || texts.empty()) return 0;
  size_t needed = 0, used = 0;
  for (const std::string& text : texts) {
    needed += text.size() + 1;
    if (!buffer || used >= size) continue;
    // Each copy is cut to the room left, and always ends with its NUL.
    const size_t n = std::min(text.size(), size - used - 1);
    std::memcpy(buffer + used, text.data(), n);
    buffer[used + n] = 0;
    used += n + 1;
  }
  ++needed;
  if (buffer && used < size) buffer[used] = 0;
  return needed;
}

// --- Fonts -------------------------------------------------------------------------

KITFONT ChooseFont(const char* face, const std::vector<KITFONTENTRY>& fonts, int size, int bold) {
  KITFONT font;
  font.face = face ? face : "";
  font.size = size;
  if (fonts.empty()) return font;
  font.found = true;
  const KITFONTENTRY* scalable = nullptr;
  const KITFONTENTRY* exact = nullptr;
  const KITFONTENTRY* smaller = nullptr;
  const KITFONTENTRY* larger = nullptr;
  // One pass sorts the entries into four candidates. Among equal smaller sizes the later entry
  // wins, among larger ones the first in list order, and an exact size ends the search.
  for (const KITFONTENTRY& f : fonts) {
    if (f.scalable) {
      scalable = &f;
      continue;
    }
    if (f.size == size) {
      exact = &f;
      break;
    }
    if (f.size < size && (!smaller || f.size >= smaller->size)) smaller = &f;
    if (f.size > size && !larger) larger = &f;
  }
  // Never null, as each entry of the non-empty list falls into one of the four kinds. With fixed
  // sizes 8, 10 and 14 and 12 asked for, 10 is chosen even when a scalable font exists.
  const KITFONTENTRY* chosen = exact ? exact : smaller ? smaller : scalable ? scalable : larger;
  font.size = chosen->scalable ? size : chosen->size;
  // Bold keeps a weight already above 700. Without bold, a fixed-size font lighter than 700 keeps
  // its own weight.
  if (bold)
    font.weight = std::max(chosen->weight, 700);
  else
    font.weight = chosen->scalable || chosen->weight >= 700 ? 400 : chosen->weight;
  return font;
}

KITFONT FindFont(void*, const char* face, int size, int bold) {
  std::vector<KITFONTENTRY> fonts;
  KitOnGuiThread([&] {
    const QString family = QString::fromLocal8Bit(face ? face : "");
    // An unknown face leaves the list empty, which ChooseFont answers with found false.
    if (!QFontDatabase::families().contains(family, Qt::CaseInsensitive)) return;
    for (const QString& style : QFontDatabase::styles(family)) {
      const int weight = QFontDatabase::bold(family, style) ? 700 : 400;
      if (QFontDatabase::isSmoothlyScalable(family, style)) {
        // The size is 0 because ChooseFont gives a scalable font the size asked for.
        fonts.push_back({0, true, weight});
        continue;
      }
      for (int points : QFontDatabase::pointSizes(family, style)) fonts.push_back({points, false, weight});
    }
  });
  return ChooseFont(face, fonts, size, bold);
}

// --- Applications that are not built in, and the start-up hook ---------------------

APPTYPE* CreateApplicationType(const char*, const char*, const char*) { return nullptr; }

void StartupHook() {}
