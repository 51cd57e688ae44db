// The user's commands: what the menus, the tool bar, the tray menu and the SpeedBar
// ask of the main window (ids below 3100), handled on the GUI thread.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "comms/linkctl.h"
#include "gateways/tcpclien.h"
#include "kit/kitbox.h"
#include "os/osproc.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "platform/trace.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appuser.h"
#include "server/cfgwrite.h"
#include "server/reqdump.h"
#include "server/svropts.h"
#include "server/svrsys.h"
#include "shell/formapp.h"
#include "shell/shelldlg.h"

namespace {

// Numbers for ShellText. Several of these texts serve as printf formats, in Formatted or directly
// in snprintf, so an edited text must keep placeholders that match the arguments passed here.
constexpr uint32_t kStrAlert = 2;
constexpr uint32_t kStrSystem = 7;
constexpr uint32_t kStrDefaultEditor = 12;
constexpr uint32_t kStrConfigureCaption = 50;
constexpr uint32_t kStrConfigureText = 51;
constexpr uint32_t kStrInvalidValue = 100;
constexpr uint32_t kStrWriteError = 138;
constexpr uint32_t kStrRunError = 139;
constexpr uint32_t kStrCopyError = 140;
constexpr uint32_t kStrOverwrite = 141;
constexpr uint32_t kStrReadError = 142;
constexpr uint32_t kStrConfirmAction = 175;
constexpr uint32_t kStrTraceCleared = 200;
constexpr uint32_t kStrWritten = 201;
constexpr uint32_t kStrCacheCleared = 202;
constexpr uint32_t kStrLogCleared = 203;
constexpr uint32_t kStrCapturing = 216;
constexpr uint32_t kStrConfirmClear = 220;
constexpr uint32_t kStrClearCache = 221;
constexpr uint32_t kStrClearLog = 222;
constexpr uint32_t kStrOptionsChanged = 252;
constexpr uint32_t kStrRestartNeeded = 253;
constexpr uint32_t kStrConfirmLock = 280;
constexpr uint32_t kStrLockText = 281;

// Bare names without a directory: the writer, FileExists and the editor are each given the same
// relative name, so all of them depend on the process's current directory staying the same.
constexpr const char* kTraceLog = "TRACE.LOG";
constexpr const char* kCacheLog = "CACHE.LOG";
constexpr const char* kCacheUrls = "CACHE.URL";
constexpr const char* kUsersLog = "USERS.LOG";
constexpr const char* kIndexLog = "INDEX.LOG";
constexpr const char* kDiagsLog = "DIAGS.LOG";
constexpr const char* kRequestsLog = "REQUESTS.LOG";
constexpr const char* kSpeedBarLog = "SPEEDBAR.LOG";
constexpr size_t kFileNameSize = 256;
constexpr const char* kNoMailboxes = "Mailboxes are not available: no service of Wendrake keeps them.";
constexpr size_t kLogCopyNameSize = 64;
constexpr int kDefaultClientWidth = 345;
constexpr int kDefaultClientHeight = 143;

// The trace commands and the category each switches.
struct TRACECOMMAND {
  uint32_t command;
  uint32_t category;
};
// One row is enough for a new category: OnUserCommand searches this table after its switch, and
// TraceCommand takes the category from it.
constexpr TRACECOMMAND kTraceCommands[] = {
    {1325, TRC_COMM},     {1326, TRC_APP},   {1327, TRC_MEMORY},    {1329, TRC_TASK},
    {1330, TRC_FUNCTION}, {1331, TRC_CACHE}, {1332, TRC_INTERFACE}, {1333, TRC_TIMER},
};

// The string itself is the format, so it may take at most one %s. A null argument prints as empty
// text, and the result is cut at 511 characters.
std::string Formatted(uint32_t id, const char* argument) {
  char text[512];
  std::snprintf(text, sizeof text, ShellText(id), argument ? argument : "");
  return text;
}

// Null when there is no server root or no such type is registered, so callers must test the answer
// before using it.
APPTYPE* ServiceType(const char* name) {
  SVRSYSTEM* root = ServerSystem;
  return root ? root->manager.FindType(name) : nullptr;
}

// A word of the editor's command line as one argument, whatever it holds.
std::string Quoted(const char* text) {
  // Only the double quote gets a backslash: a"b becomes "a\"b" with the outer quotes. An empty
  // text still yields a pair of quotes, so the argument does not vanish from the line.
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    if (*p == '"') out += '\\';
    out += *p;
  }
  return out + "\"";
}

// 1 while a debugger traces the process.
int DebuggerAttached() {
  // The kernel reports the tracing process in the TracerPid line, 0 for none. "TracerPid:" is 10
  // characters long, so the number is read from offset 10; atoi skips the white space before it.
  // If the file cannot be read the answer is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  return 0;
}

}  // namespace

// ---- helpers of the commands ------------------------------------------------------

void FORMAPP::ShowTimedText(const char* text) {
  // Both help marks are dropped first, so that the text set next does not count as menu help that
  // a later clearing of the help would remove.
  helpShown = 0;
  appMenu->ClearHelpShown();
  SetStatusText(text, 1, 0);
}

void FORMAPP::Message(const char* text) {
  ShellBox(ShellText(kStrAlert), text, MB_OK | MB_ICONWARNING);
}

// Gives the command line's first part, which may hold options as well as a program. The order is
// the configured editor, then $VISUAL, then xdg-open; a configured value equal to the default
// string, in any case of letters, counts as not configured.
std::string FORMAPP::EditorCommand() const {
  SVRSYSTEM* root = ServerSystem;
  std::string editor = root && root->configuration.logfileEditor[0] ? root->configuration.logfileEditor
                                                                  : ShellText(kStrDefaultEditor);
  // The shipped default names the other system's editor: here the desktop's own
  // viewer for the file, or the one $VISUAL names.
  if (editor.empty() || strcasecmp(editor.c_str(), ShellText(kStrDefaultEditor)) == 0) {
    // A VISUAL that is set but empty is treated like one that is not set.
    const char* visual = std::getenv("VISUAL");
    editor = visual && *visual ? visual : "xdg-open";
  }
  return editor;
}

// 1 means that the process was started; it says nothing about whether the editor found or could
// read the file. A failed start is reported to the user here, so callers need not show their own
// message.
int FORMAPP::OpenInEditor(const char* file) {
  const std::string editor = EditorCommand();
  // The editor's own words, then the file as one argument: no shell sees either.
  const std::string line = editor + " " + Quoted(file ? file : "");
  OSPROCESS* process = nullptr;
  const uint32_t error = OsStartProcess(nullptr, line.c_str(), OSSHOW_DEFAULT, &process);
  if (error != 0) {
    char text[512];
    // The system's error is shown in a range of its own: error 2 appears as 20002.
    std::snprintf(text, sizeof text, ShellText(kStrRunError), int(20000 + error), editor.c_str());
    Message(text);
    return 0;
  }
  OsCloseProcess(process);
  return 1;
}

// The editor gets a copy made at this moment, not the log file that is still being written. Lines
// logged later do not appear in it, and edits do not reach the log.
int FORMAPP::ViewLogFile(LOGFILE* log) {
  if (!log) return 0;
  // Room for the longest name the format allows: 63 characters, the 4 of ".LOG" and the terminator
  // make 68, which is 64 + 4. The system log, named SYSTEM, is copied to SYSTEM.LOG.
  char copy[kLogCopyNameSize + 4];
  std::snprintf(copy, sizeof copy, "%.63s.LOG", log->Name());
  if (log->CopyTo(copy) != LOGFILE::kCopied) {
    char text[512];
    std::snprintf(text, sizeof text, ShellText(kStrCopyError), log->Name(), copy);
    Message(text);
    return 0;
  }
  return OpenInEditor(copy);
}

// When the askFile hook is set it replaces the real prompt entirely. Zero means that no file was
// chosen, and the commands then stop without a message.
int FORMAPP::AskFile(uint32_t templateId, int save, char* file, size_t size) {
  return askFile ? askFile(templateId, save, file, size) : ShellFilePrompt(templateId, save, file, size);
}

// As with AskFile, a hook that is set takes the place of the dialog. Callers read a nonzero answer
// as accepted.
int FORMAPP::RunDialog(int dialog) {
  SHELLDIALOG which = SHELLDIALOG(dialog);
  return runDialog ? runDialog(dialog) : ShellDialog(which);
}

// ---- the commands ------------------------------------------------------------------

LRESULT FORMAPP::OnUserCommand(uint32_t id, LPARAM data) {
  // The answer tells whether the id is known here, not whether the action succeeded: a cancelled,
  // refused or failed command still gives 1. Only an unknown id, or one of the unused tool bar ids
  // below, gives 0.
  SVRSYSTEM* root = ServerSystem;
  // The tool bar's buttons are the view commands.
  static constexpr uint32_t kToolbarViews[] = {1269, 1265, 1267, 1263, 1261};
  // The buttons are translated before anything else, so that they pass the same gate and code as
  // the menu: 1500 becomes 1269 and 1504 becomes 1261.
  if (id >= 1500 && id <= 1504) id = kToolbarViews[id - 1500];
  if (id >= 1505 && id <= 1520) return 0;

  // Commands that need no gate.
  switch (id) {
    case 208:
      HideSpeedBar();
      return 1;
    // An existing SpeedBar is left alone, so repeating the command does not place a second one.
    case 209:
      if (!speedBar) PlaceStatusLine(0, nullptr, 1);
      return 1;
    case 210:
      if (speedBar)
        speedBar->BringToFront();
      else
        OnUserCommand(209, 0);
      return 1;
    case 212: {
      int x = 0, y = 0;
      m_port->CursorPosition(&x, &y);
      PostDialingControl(this, x, y);
      return 1;
    }
    case 1481:
      RunDialog(DLG_ABOUT);
      return 1;
    case 1482:
    case 1483:
      ShowHelp(id == 1482 ? kHelpGeneral : 0);
      return 1;
    case 1485:
    case 1486:
      // The hook is told only that an alert is wanted; the template number, 1056 or 1057, reaches
      // the real dialog alone.
      if (runDialog)
        runDialog(DLG_ALERT);
      else
        ShellDialog(DLG_ALERT, id == 1485 ? 1056 : 1057);
      return 1;
    case 1235:
      // Locking is done here, after a confirmation. When the interface is already locked the
      // command goes to CommandGate instead, and its answer is not used because nothing else
      // follows.
      if (!uiLocked) {
        if (ShellBox(ShellText(kStrConfirmLock), ShellText(kStrLockText), MB_YESNO | MB_ICONQUESTION, IDNO) ==
            IDYES) {
          uiLocked = 1;
          CheckMenuItem(1235, 1);
        }
        return 1;
      }
      CommandGate(id, 0, 0);
      return 1;
    default:
      break;
  }

  // These three options dialogs and the mail view additionally ask the gate for the ready state;
  // the other commands pass 0.
  const int needsReady = id == 1229 || id == 1230 || id == 1231 || id == 1263;
  // From here on every command has passed the gate. A refused one is answered with 1, so it is not
  // taken for an unknown id.
  if (!CommandGate(id, 0, needsReady)) return 1;
  char file[kFileNameSize] = {};

  switch (id) {
    case 1202:
      // The reload prompt asks for the application's name; until it exists nothing
      // is reloaded.
      RunDialog(DLG_RELOAD_APPLICATION);
      return 1;
    case 1205:
      if (!root) return 1;
      if (ShellBox(ShellText(kStrConfirmClear), ShellText(kStrClearLog), MB_YESNO | MB_ICONQUESTION, IDNO) !=
          IDYES)
        return 1;
      root->systemLog.Reset();
      ShowTimedText(Formatted(kStrLogCleared, ShellText(kStrSystem)).c_str());
      return 1;
    case 1206:
    case 1207: {
      const char* name = id == 1206 ? "HTTP" : "FTP";
      APPTYPE* type = ServiceType(name);
      // A log that writes into the system log is emptied only with it (1205).
      if (!type || !type->log || !type->log->enabled || !type->log->ownsFile || !type->log->file) return 1;
      type->log->file->Reset();
      ShowTimedText(Formatted(kStrLogCleared, name).c_str());
      return 1;
    }
    case 1208: {
      if (!root) return 1;
      // A reference, so the flip changes the options in use at once; ApplyCacheOptions is then
      // handed the same record. Nothing is written to the configuration by this command.
      APPCACHE& cache = root->options.cache;
      cache.splitEnabled = !cache.splitEnabled;
      CheckMenuItem(1208, cache.splitEnabled);
      ApplyCacheOptions(&cache);
      return 1;
    }
    case 1211:
      if (!root || !AskFile(1070, 0, file, sizeof file)) return 1;
      // The box names the key that ReadUsers objected to, or the file when no key was recorded.
      if (!root->configuration.ReadUsers(file))
        ShellBox(ShellText(kStrInvalidValue), root->configuration.errorKey ? root->configuration.errorKey : file,
                 MB_OK | MB_ICONWARNING);
      return 1;
    case 1212:
    case 1216:
    case 1401:
    case 1402:
      // No service of this program keeps mailboxes: nothing to ask a file for.
      ShellBox(ShellText(kStrAlert), kNoMailboxes, MB_OK | MB_ICONINFORMATION);
      return 1;
    case 1213:
      if (!AskFile(1075, 0, file, sizeof file)) return 1;
      if (TransferConfiguration(file, int(sizeof file), TRANSFER_IMPORT, 1) != 1) {
        Message(Formatted(kStrReadError, file).c_str());
        return 1;
      }
      ShellBox(ShellText(kStrOptionsChanged), ShellText(kStrRestartNeeded), MB_OK | MB_ICONINFORMATION);
      return 1;
    case 1215:
    case 1217: {
      if (!root || !AskFile(id == 1215 ? 1073 : 1076, 1, file, sizeof file)) return 1;
      // The extension must be added before the existence test, so that the question about
      // overwriting concerns the name that is really written.
      if (id == 1217) AddDefaultExtension(file, int(sizeof file));
      // Either export asks before it writes over a file.
      if (FileExists(file) &&
          ShellBox(ShellText(kStrConfirmAction), ShellText(kStrOverwrite), MB_YESNO | MB_ICONQUESTION, IDNO) != IDYES)
        return 1;
      // Both writers answer 1 for success; any other value is reported as a write error.
      const int written = id == 1215 ? root->configuration.WriteUsers(file, 0)
                                     : TransferConfiguration(file, int(sizeof file), TRANSFER_EXPORT, 0);
      if (written != 1)
        Message(Formatted(kStrWriteError, file).c_str());
      else
        ShowTimedText(Formatted(kStrWritten, file).c_str());
      return 1;
    }
    case 1224:
      if (root) ViewLogFile(&root->systemLog);
      return 1;
    case 1226:
      // The file is written anew only while tracing is enabled. Otherwise the editor is given
      // TRACE.LOG as an earlier write left it.
      if (SpBlock.control && SpBlock.control->traceTable.IsEnabled())
        WriteTraceLog(&SpBlock.control->traceTable, kTraceLog);
      OpenInEditor(kTraceLog);
      return 1;
    case 1227:
    case 1228: {
      APPTYPE* type = ServiceType(id == 1227 ? "HTTP" : "FTP");
      char copy[kLogCopyNameSize + 8] = {};
      // CopyToFile puts the name of the copy into the buffer, which is why it starts empty and is
      // used only after a nonzero answer.
      if (type && type->log && type->log->CopyToFile(copy, int(kLogCopyNameSize))) OpenInEditor(copy);
      return 1;
    }
    case 1229:
    case 1230:
    case 1231: {
      const int dialog = id == 1229 ? DLG_OPTIONS : id == 1230 ? DLG_FILTER_OPTIONS : DLG_ADVANCED_OPTIONS;
      // A cancelled dialog leaves the configuration file untouched.
      if (RunDialog(dialog) && root) root->configuration.Write();
      // In setup mode the dialogs follow one another. The first one moves setupStep from 0 to 1
      // and asks for the connection settings; at a later step the same dialog is asked for again.
      // The commands are posted, not called, so that this one returns before the next dialog
      // opens. The filter options (1230) take no part.
      if (root && root->setupMode && id != 1230) {
        if (setupStep == 0) {
          setupStep = 1;
          m_port->PostCommand(CMD_CONNECTION_SETTINGS, 0);
        } else {
          m_port->PostCommand(id, 0);
        }
      }
      return 1;
    }
    case 1232:
    case 1233:
    case 1342:
    case 1343: {
      APPTYPE* type = ServiceType("HTTP");
      if (!type) return 1;
      const char* name = id == 1233 ? kCacheUrls : kCacheLog;
      // The old file is removed first, so that FileExists below shows whether this call wrote one.
      // 1232 and 1233 then open the result, while 1342 and 1343 only report it.
      std::remove(name);
      type->WriteContents(name, id != 1233, id == 1343);
      if (id == 1232 || id == 1233) {
        if (FileExists(name)) OpenInEditor(name);
      } else if (FileExists(name)) {
        ShowTimedText(Formatted(kStrWritten, name).c_str());
      } else {
        Message(Formatted(kStrWriteError, name).c_str());
      }
      return 1;
    }
    case 1234:
      topmost = !topmost;
      CheckMenuItem(1234, topmost);
      m_frame->SetTopmost(topmost);
      return 1;
    case 1236:
      if (UsersDumpRoutine && UsersDumpRoutine(kUsersLog, 0)) OpenInEditor(kUsersLog);
      return 1;
    case 1237:
      // The mark is worked out before the switch, from the state about to end: with no SpeedBar
      // yet it is set, because 209 is going to place one.
      CheckMenuItem(1237, speedBar ? 0 : 1);
      OnUserCommand(speedBar ? 208 : 209, 0);
      return 1;
    case 1238: {
      APPTYPE* type = ServiceType("HTTP");
      if (type && type->definition && type->definition->WriteIndex(kIndexLog) && FileExists(kIndexLog))
        OpenInEditor(kIndexLog);
      return 1;
    }
    case 1239:
      // The data is a pointer to the file name. It is only read here and not freed.
      if (data) OpenInEditor(reinterpret_cast<const char*>(data));
      return 1;
    case 1240:
      // The stored placement is changed along with the window, so the two hold the same size.
      m_placement.width = kDefaultClientWidth;
      m_placement.height = kDefaultClientHeight;
      m_frame->SetClientSize(kDefaultClientWidth, kDefaultClientHeight);
      return 1;
    case 1260:
      if (activityDisplay) {
        viewCode = 0;
        ShowBackground();
      }
      return 1;
    case 1261:
    case 1263:
    case 1265:
    case 1267:
    case 1269: {
      const int32_t code = id == 1261 ? kViewActivity
                           : id == 1263 ? kViewMail
                           : id == 1265 ? kViewUsers
                           : id == 1267 ? kViewLines
                                        : kViewMessages;
      // The view already on show is kept as it is, not built again.
      if (viewPane && shownView == code) return 1;
      if (id == 1261) viewCode = 0;
      if (id == 1263) {
        // Mailboxes need a mail service, which this program does not have.
        APPTYPE* mail = ServiceType("POP");
        if (!mail || !mail->definition) return 1;
      }
      // A view that cannot be shown falls back to the messages view. 1269 itself must be excluded,
      // or a failing messages view would call this method without end.
      if (!SelectView(code) && id != 1269 && id != 1261) OnUserCommand(1269, 0);
      return 1;
    }
    case CMD_CONNECTION_SETTINGS: {
      // The lines are applied at once by a direct call, so the setup check below sees the new
      // settings.
      if (RunDialog(DLG_CONNECTION_SETTINGS)) OnCommand(CMD_APPLY_LINES, 0);
      if (root && root->setupMode) {
        LINEINTERFACE* line = setupStep > 1 ? root->lines.Line(setupStep - 1) : nullptr;
        if (line && line->IsConfigured())
          m_port->PostCommand(CMD_CONNECTION_SETTINGS, 0);
        else
          m_port->PostCommand(CMD_SHUTDOWN, 0);
      }
      return 1;
    }
    case 1282:
      if (!root) return 1;
      root->lines.offline = !root->lines.offline;
      CheckMenuItem(1282, root->lines.offline);
      return 1;
    case 1283:
      if (!root) return 1;
      root->configuration.enableProxyNetworking = !root->configuration.enableProxyNetworking;
      CheckMenuItem(1283, root->configuration.enableProxyNetworking);
      // A null line tells the definitions that the change concerns no particular line.
      TellEachDefinition([](APPDEFINITION* d) { d->LineStateChanged(nullptr); });
      return 1;
    case 1311:
      RunDialog(DLG_SUBMIT_REQUEST);
      return 1;
    case 1315: {
      if (!root) return 1;
      // The open file is the switch's state: a null name closes it, a name opens it. The menu mark
      // is read from the pointer afterwards, so a failed opening leaves it off.
      if (root->lines.statisticsFile) {
        root->lines.OpenStatisticsFile(nullptr, 0);
        ShowTimedText(Formatted(kStrWritten, kSpeedBarLog).c_str());
      } else if (root->lines.OpenStatisticsFile(kSpeedBarLog, 0)) {
        ShowTimedText(Formatted(kStrCapturing, kSpeedBarLog).c_str());
      } else {
        Message(Formatted(kStrWriteError, kSpeedBarLog).c_str());
      }
      CheckMenuItem(1315, root->lines.statisticsFile != nullptr);
      return 1;
    }
    case 1321:
    case 1322:
    case 1323:
    case 1324:
      TraceCommand(id);
      return 1;
    case 1341: {
      if (!root) return 1;
      if (ShellBox(ShellText(kStrConfirmClear), ShellText(kStrClearCache), MB_YESNO | MB_ICONQUESTION, IDNO) !=
          IDYES)
        return 1;
      CITERATOR<APPTYPE> walk;
      // The walk covers each registered type, not just HTTP; what clearing means is left to the
      // type.
      for (APPTYPE* type = walk.First(&root->manager.types); type; type = walk.Next()) type->ClearCache();
      walk.End();
      ShowTimedText(ShellText(kStrCacheCleared));
      return 1;
    }
    case 1352:
      // Here only a negative answer is a failure, unlike DumpRequests below, where only 1 is
      // success.
      if (DumpAllThreads(nullptr, kDiagsLog, 0, 1) < 0)
        Message(Formatted(kStrWriteError, kDiagsLog).c_str());
      else
        ShowTimedText(Formatted(kStrWritten, kDiagsLog).c_str());
      return 1;
    case 1353:
      // Without a debugger the trap would end the program.
      if (DebuggerAttached())
        raise(SIGTRAP);
      else
        ShellBox(ShellText(kStrAlert), "No debugger is attached to Wendrake.", MB_OK | MB_ICONINFORMATION);
      return 1;
    case 1357:
      if (DumpRequests(kRequestsLog, 0) != 1)
        Message(Formatted(kStrWriteError, kRequestsLog).c_str());
      else
        ShowTimedText(Formatted(kStrWritten, kRequestsLog).c_str());
      return 1;
    case 1455:
    case 1456:
      // A cancelled prompt ends the test early and shows no message; only a chosen file that fails
      // to import does.
      if (AskFile(1071, 0, file, sizeof file) && !ImportUserList(file, 1))
        Message(Formatted(kStrReadError, file).c_str());
      return 1;
    default:
      break;
  }
  for (const TRACECOMMAND& t : kTraceCommands)
    if (t.command == id) {
      TraceCommand(id);
      return 1;
    }
  if (id >= 1300 && id <= 1307) {
    DialOrHangUp(int(id) - 1299);
    return 1;
  }
  return 0;
}

// Changes the trace table and then sets the menu marks from the table's own state, so the marks
// show what really took effect.
void FORMAPP::TraceCommand(uint32_t id) {
  if (!SpBlock.control) return;
  TRACETABLE& trace = SpBlock.control->traceTable;
  SVRSYSTEM* root = ServerSystem;
  // Without a server root the size is 0; it matters only where the table is being enabled.
  const uint32_t size = root ? uint32_t(root->configuration.traceBuffer) : 0;
  switch (id) {
    case 1321:
      // Enabling from here starts with no category chosen; the category commands add them one by
      // one.
      if (trace.IsEnabled())
        trace.Disable();
      else
        trace.Enable(0, size);
      break;
    case 1322:
      trace.SetPaused(!trace.IsPaused());
      CheckMenuItem(1322, trace.IsPaused());
      break;
    case 1323:
      if (WriteTraceLog(&trace, kTraceLog) != 1)
        Message(Formatted(kStrWriteError, kTraceLog).c_str());
      else
        ShowTimedText(Formatted(kStrWritten, kTraceLog).c_str());
      break;
    case 1324:
      trace.Clear();
      ShowTimedText(ShellText(kStrTraceCleared));
      break;
    default:
      for (const TRACECOMMAND& t : kTraceCommands) {
        if (t.command != id) continue;
        // Three cases: a category in the mask is taken out, one missing from an enabled table is
        // added, and a table not yet enabled is enabled with this category alone. With TRC_COMM
        // and TRC_APP set, 1325 leaves TRC_APP. Taking out the last category does not disable the
        // table.
        if (trace.Mask() & t.category)
          trace.SetMask(trace.Mask() & ~t.category);
        else if (trace.IsEnabled())
          trace.SetMask(trace.Mask() | t.category);
        else
          trace.Enable(t.category, size);
        CheckMenuItem(id, (trace.Mask() & t.category) != 0);
      }
      break;
  }
  // Done after each command, because a category command may have enabled the table as well.
  CheckMenuItem(1321, trace.IsEnabled());
}

void FORMAPP::DialOrHangUp(int n) {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  // Line 1 is always offered, so that dialling can ask for the settings.
  const int count = std::max(1, root->lines.ConfiguredLineCount());
  if (n < 1 || n > count) return;
  LINEINTERFACE* line = root->lines.Line(n);
  if (!line) return;
  // During the shutdown a connected line may still be hung up, but no new dial is started.
  if (root->shutdownInProgress && !line->connected) return;
  if (!line->IsConfigured()) {
    if (ShellBox(ShellText(kStrConfigureCaption), ShellText(kStrConfigureText), MB_YESNO | MB_ICONQUESTION,
                 IDNO) == IDYES)
      m_port->PostCommand(CMD_CONNECTION_SETTINGS, 0);
    return;
  }
  // The second argument is the wanted state, the opposite of the present one: 0 hangs up, 1 dials.
  root->lines.ConnectLine(n, line->connected ? 0 : 1, 0);
  // Updates the menu at once; later changes of the line arrive as EVT_LINE_STATE, which posts the
  // line's menu command again.
  LineMenuText(n);
}
