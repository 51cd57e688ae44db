// The main window: the one application frame of the program. Every internal command
// (WM_COMMAND) and every application event (message 1124) ends up here, on the GUI
// thread: the start-up and shutdown sequence, the 500 ms tick that drives the
// platform's timers, the command gate with the user-interface lock, placement and
// geometry, the status-line place and the callbacks of the link layer.
//
// What the logic asks of the screen (posting a command, a box, a question, the
// clock) goes through a KITPORT, so the sequence runs under tests without anybody.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/kitapp.h"
#include "kit/kitframe.h"
#include "kit/kitmenu.h"
#include "kit/kitport.h"
#include "kit/kittimer.h"
#include "kit/kittray.h"
#include "platform/chain.h"
#include "platform/pgmthrea.h"
#include "platform/semaphor.h"
#include "server/appstat.h"
#include "shell/appmenu.h"
#include "shell/panes.h"
#include "shell/speedbar.h"
#include "shell/toolbar.h"

class KITICON;
class KITINSTANCE;
class PGMTHREAD;
class LINEINTERFACE;
class LINKINTERFACE;
class LOGFILE;
class BMPSHOWPANE;

// The private event message of the main window (WM_USER + 100); the question whether
// the desktop session may end, and its end, which a termination signal also becomes
// (with the signal number in lParam; the end of the session has 0 there).
inline constexpr uint32_t kAppEventMessage = WM_USER + 100;
inline constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
inline constexpr uint32_t WM_ENDSESSION = 0x0016;


// Four-character view codes, as they are kept in a 32-bit word.
constexpr int32_t ViewCode(const char (&tag)[5]) {
  return int32_t(uint32_t(uint8_t(tag[0])) << 24 | uint32_t(uint8_t(tag[1])) << 16 |
                 uint32_t(uint8_t(tag[2])) << 8 | uint32_t(uint8_t(tag[3])));
}
inline constexpr int32_t kViewMessages = ViewCode("SSMC");
inline constexpr int32_t kViewActivity = ViewCode("SSPC");
inline constexpr int32_t kViewUsers = ViewCode("SSPU");
inline constexpr int32_t kViewLines = ViewCode("SSPN");
inline constexpr int32_t kViewMail = ViewCode("SSPM");

// Internal commands of the start-up and shutdown sequence (the server core names
// the ones its threads post in server/svrsys.h).
enum SHELLCOMMAND : uint32_t {
  CMD_STARTUP = 3100,
  CMD_SHUTDOWN = 3105,
  CMD_SAVE_DONE = 3106,
  CMD_IDLE = 3108,
  CMD_STOP_FROM_OUTSIDE = 3119,
  CMD_COME_FORWARD = 3204,
  CMD_APPLY_LINES = 3222,
  CMD_LINE_MENU_LAST = 3307,
  CMD_CONNECTION_SETTINGS = 1281,
  CMD_TEST_ABEND = 1354,
};

// Application events (message 1124, the code in wParam).
enum SHELLEVENT : uint32_t {
  EVT_APP_STATUS = 3120,
  EVT_REQUEST_LOGGING = 3121,
  EVT_MESSAGE_CENTER = 3122,
  EVT_HELP_TEXT = 3208,
  EVT_PANE_WORK = 3211,
  EVT_PROGRESS = 3216,
  EVT_ALERT_TEMPLATE = 3217,
  EVT_ALERT = 3218,
  EVT_ALERT_ANY = 3219,
  EVT_DIALING_CONTROL = 3220,
  EVT_DIALING_CONTROL_BAR = 3221,
};

// The shell's display lock: a recursive critical section that remembers its holder,
// so a worker that parks after a fatal error can give it back.
class SHELLDISPLAYLOCK : public DISPLAYLOCK {
 public:
  void Enter() override { m_section.Enter(); }
  void Leave() override { m_section.Leave(); }
  int LeaveHeld() { return m_section.LeaveHeld(); }

 private:
  CSEMAPHORE m_section;
};

// What the start-up gives the window.
struct FORMAPPSETUP {
  std::string title;
  int showCommand = 1;
  int topmost = 0;
  KITRECT placement;      // wanted client size and place (left/top 0: centred)
  int32_t viewCode = 0;   // the view to show first (0: the default)
};

class FORMAPP {
 public:
  static constexpr int kTickPeriod = 500;   // milliseconds
  static constexpr int kSlowWorkTicks = 6;  // every 3 seconds
  static constexpr int kShutdownTimeout = 30000;
  // How long the stop waits for the web requests in flight before it saves the
  // cache anyway (milliseconds).
  static constexpr int kRequestsDoneTimeout = 15000;

  // Builds the frame on the GUI thread; `port` null uses the kit's own (boxes and
  // posts to this window). The window becomes the platform's main window.
  FORMAPP(const FORMAPPSETUP& setup, KITPORT* port = nullptr);
  ~FORMAPP();
  FORMAPP(const FORMAPP&) = delete;
  FORMAPP& operator=(const FORMAPP&) = delete;

  HWND Window() const { return m_window; }
  KITFRAME* Frame() const { return m_frame.get(); }
  KITPORT* Port() const { return m_port; }

  // --- Display ---------------------------------------------------------------
  void OpenDisplay();
  int SelectView(int32_t code);
  void ShowBackground();
  int PlaceStatusLine(int attached, const KITRECT* frameRect, int onTop);
  void SaveGeometry();
  int IsHiddenOrMinimized() const;
  void ApplyShowState();
  void PlaceWindow();
  // A text in the status line: timed (5 seconds, not replaced by an untimed one
  // meanwhile) unless said otherwise.
  void SetStatusText(const char* text, int timed = 1, int clearOnExpiry = 0);
  // The text of the line that shows the gateway's state and the rates (the
  // SpeedBar's when there is one).
  void SetSpeedBarText(const char* text);
  // The status line that shows texts, and the one that shows the rates.
  STATUSLINE* StatusLine() const;
  STATUSLINE* SpeedBarLine() const;
  void HideSpeedBar();
  void ClearHelpText();
  // A status text of a command: timed, and the help texts' flags cleared.
  void ShowTimedText(const char* text);
  // The view's message is refreshed (no text), or shows the text (with its
  // acknowledgement when asked). Nothing while no view is shown.
  void SetViewMessage(const char* text, int acknowledge);
  // The tool bar along the left edge, made once the first view is chosen.
  void EnsureToolbar();
  // The help file: the topic by number (0: its contents).
  void ShowHelp(uint32_t context);
  static constexpr uint32_t kHelpGeneral = 5000;
  static constexpr uint32_t kHelpDefault = 5101;

  // --- The gate every user command passes --------------------------------------
  int CommandGate(uint32_t commandId, int fromTray, int needsReady);
  // The administrator login prompt: 1 with the text typed, 0 when cancelled. Until
  // the dialogs provide it, none: a locked window then refuses every gated command.
  std::function<int(std::string* entered)> askAdminPassword;
  // The dial-up login prompt (line, user name, password, domain, save flag; the texts
  // in the dialer's buffers): 1 entered, 0 cancelled. Until the dialogs provide it,
  // none: a dial without stored credentials is then refused.
  std::function<int(LINKINTERFACE* line, char* user, char* password, char* domain,
                    int32_t* save)>
      askDialCredentials;
  // The dialogs the commands open (shell/shelldlg.h): 1 when the dialog stored a
  // change. Null: the one place that stands in for them until they exist.
  std::function<int(int dialog)> runDialog;
  // The file prompts (template, save flag, buffer): 1 with a file. Null: the kit's
  // file chooser.
  std::function<int(uint32_t templateId, int save, char* file, size_t size)> askFile;
  // Opens the file in the "Logfile Editor" (the desktop's viewer for the shipped
  // default); 0 with a box when the editor cannot be started.
  int OpenInEditor(const char* file);
  // The editor's command line as configured.
  std::string EditorCommand() const;
  // Copies the log to its ".LOG" file and opens the copy in the editor.
  int ViewLogFile(LOGFILE* log);

  // --- Messages ----------------------------------------------------------------
  LRESULT OnCommand(uint32_t command, LPARAM data);
  // The user's commands (menus, tool bar, tray, SpeedBar); 0 when not one of them.
  LRESULT OnUserCommand(uint32_t command, LPARAM data);
  LRESULT OnAppEvent(uint32_t code, LPARAM data);
  int QueryClose();
  // The window became the active one: the view's data pane takes the keyboard.
  void OnFocus();
  int OnEndSession(int ending);
  // The desktop session ends (ending 1) or goes on: OnEndSession, then a stop that
  // asks nothing and saves nothing again, as everything was saved and closed; only
  // the cache is saved by that stop, once the web requests in flight are done.
  void EndOfSession(int ending);
  // The display went away: the gateway stops as a stop from outside does, saving
  // everything without a question.
  void StopWithoutDisplay();
  void OnTick();
  void OnStopTimeout();

  // --- Link-layer callbacks and the connection records -------------------------
  void ShowLinkStatus(LINKINTERFACE* link);
  // A free connection row (reused before a new one is made), in use from now on.
  APPCONNSTATUS* TakeConnectionStatus();

  // --- Menus and tray (the rules are in shell/appmenu.h) -----------------------
  void BuildMenu();
  void OnMenuSelect(uint32_t item, KITMENU* popup);
  int OnSysCommand(WPARAM command);
  void OnTrayIcon(LPARAM mouseMessage);
  void ShowTrayMenu();
  void CheckMenuItem(uint32_t commandId, int on);
  KITMENU* Menu() const { return appMenu->Menu(); }

  // --- Fields (GUI thread, unless noted) ----------------------------------------
  STATUSPANE* viewPane = nullptr;   // the current view, null while none is shown
  std::unique_ptr<STATUSPANE> view;
  std::unique_ptr<BMPSHOWPANE> background;  // shown when no view is
  int activityDisplay = 0;
  int requestLogging = 0;
  int uiLocked = 0;
  int speedBarMovePending = 0;
  int speedBarMoved = 0;            // a drag of a status line moved it
  int topmost = 0;
  int32_t viewCode = 0;             // the view to select later, 0 when none
  int32_t shownView = 0;            // the view shown (0: the background pane)
  int backgroundShown = 0;
  // The connection rows (any thread): a free row is taken for every new
  // connection and goes back when it ends (server/appstat.h).
  CONNSTATUSPOOL statusRecords;
  std::unique_ptr<APPMENU> appMenu;
  std::unique_ptr<APPTRAY> tray;       // only with "Use Icon Tray"
  std::unique_ptr<KITICON> bigIcon, smallIcon, trayIcon;   // the idle state
  std::vector<std::unique_ptr<KITICON>> animationIcons;  // one per step while busy
  int animationStep = 0;
  int animating = 0;
  int statusLinePlaced = 0;
  int savingCount = 0;
  int tickCount = 0;
  int helpShown = 0;
  int tipShown = 0;                 // a tool-bar tip's help text is shown
  uint32_t tipId = 0;               // its help string
  int pendingHelp = 0;
  int helpCount = 0;
  int menuOpen = 0;
  // Where a delayed help tip stays shown (screen coordinates; empty: anywhere on
  // the window).
  KITRECT helpRect;
  int lineStates[8] = {};
  // The status line in the frame, the SpeedBar window, the tool bar.
  std::unique_ptr<STATUSLINE> frameLine;
  std::unique_ptr<STATUSWINDOW> speedBar;
  std::unique_ptr<TOOLBARPANE> toolbar;
  int toolbarWidth = 0;             // the width of picture 1150
  int showState = 1;
  int32_t lastLoginCount = 0;
  char applicationName[64] = {};
  // The start-up sequence.
  int requestFileLoaded = 0;
  int requestFileSaved = 0;
  int shutdownRequested = 0;
  int waitingForIdle = 0;
  // The stop waits for the web requests in flight before it saves (until the
  // port's clock reaches requestsDoneBy).
  int waitingForRequests = 0;
  int64_t requestsDoneBy = 0;
  int noConfirm = 0;               // Shift held: no questions, lines stay up
  int quietStop = 0;               // stop from outside: no questions at all
  int sessionEnded = 0;            // saved and closed at the session's end: nothing more is saved
  int ready = 0;
  long readyTime = 0;
  // The "Message Center Text" the program INI holds, read when the program is ready.
  std::string messageCenterText;
  int atLeastOneRunning = 0;
  int everRan = 0;
  int exitReason = 0;
  int initialRequestsSubmitted = 0;
  int setupStep = 0;
  int startFailed = 0;             // the server start failed: the shutdown runs at once
  int loopEnded = 0;               // 3109 ran: the message loop was asked to end
  int otherCopy = 0;               // another copy runs: this one leaves, writing nothing
  // New settings of lines 1 to 16 made by the connection dialogs, applied by command
  // 3222 once each line is down (owned, one reference each; null when none).
  LINEINTERFACE* pendingLines[16] = {};
  PGMTHREAD* serverThread = nullptr;
  // The start-up's short workers ("Initial-Requests", "Abend-Test"), joined
  // before the servers stop.
  PGMTHREADSET workers;
  std::unique_ptr<KITINSTANCE> instance;  // listens for other copies

 private:
  void StartServerThread();
  void SaveAll();
  void Shutdown(LPARAM data);
  int RequestsInFlight();
  void SaveAtStop();
  void SavingDone();
  void StopServerThread();
 public:
  // Waits until the start-up's workers have ended.
  void JoinWorkers();

 private:
  void EndLoop();
  void LineMenuText(int line);
  void Refresh();
  void AnimateIcons();
  void ClearHelpTextAwayFromTheWindow();
  void ApplyLineSettings();
  void TraceCommand(uint32_t id);
  void DialOrHangUp(int line);
  void Message(const char* text);
  int AskFile(uint32_t templateId, int save, char* file, size_t size);
  // Closes the view shown: its rows stop being live, the services are told.
  void CloseView();
 public:
  // The dialogs (shell/shelldlg.h) through runDialog, else the stand-in.
  int RunDialog(int dialog);

 private:

  HWND m_window = nullptr;
  std::unique_ptr<KITFRAME> m_frame;
  std::unique_ptr<KITPORT> m_ownPort;
  KITPORT* m_port = nullptr;
  std::unique_ptr<KITTIMER> m_tick;
  std::unique_ptr<KITTIMER> m_shutdownTimer;
  std::string m_title;
  KITRECT m_placement;
};

// The one main window, or null (read from any thread).
extern FORMAPP* MainForm;

// Whether a web request is still in flight: the stop saves the cache once none
// is (or FORMAPP::kRequestsDoneTimeout has passed). The program sets it when it
// has the web service; null: nothing to wait for.
extern int (*WebRequestsInFlight)();

// Link-layer callbacks the main window installs.
void LinkStatusCallback(LINKINTERFACE* link, const char* text);
void ShellReleaseLink(LINKINTERFACE* link);
// Asked by the dialer's thread when a line has no stored credentials: the prompt runs
// on the GUI thread while the dialer waits for the answer.
int ShellDialCredentials(LINKINTERFACE* line, char* userName, char* password, char* domain,
                         int32_t* savePassword);

// The one place every box and question of the shell goes through. In service mode,
// and on a machine without a display, nobody is asked: the box takes the answer that
// lets the program go on (or `unattendedAnswer`) and its text goes to the system log.
int ShellBox(const char* caption, const char* text, unsigned style, int unattendedAnswer = 0);
// A string of the table (empty when missing).
const char* ShellText(uint32_t id);
// A line in the system log when it is open, else on standard error.
void ShellLog(const char* line);
// Why the program cannot go on: on standard error, and in the system log when open.
void ShellReportFailure(const char* line);
