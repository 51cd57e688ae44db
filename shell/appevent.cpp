// Application events: what worker threads report to the main window with message
// 1124, handled on the GUI thread in the order they were posted.
#include <cstdio>
#include <cstring>
#include <string>

#include "comms/linkctl.h"
#include "kit/kitbox.h"
#include "platform/abend.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/localreq.h"
#include "server/svrsys.h"
#include "shell/formapp.h"
#include "shell/shelldlg.h"

namespace {

constexpr uint32_t kStrTitle = 1;
constexpr uint32_t kStrConfigureCaption = 50;
constexpr uint32_t kStrConfigureText = 51;
constexpr size_t kDiskFullDumpBytes = 392;

void ForEachType(void (*fn)(APPTYPE* type, int on), int on) {
  SVRSYSTEM* root = ServerSystem;
  if (!root) return;
  CITERATOR<APPTYPE> walk;
  for (APPTYPE* type = walk.First(&root->manager.types); type; type = walk.Next()) fn(type, on);
  walk.End();
}

// The line's connected flag, 0 for a line that does not exist.
int LineConnected(int number) {
  SVRSYSTEM* root = ServerSystem;
  LINEINTERFACE* line = root ? root->lines.Line(number) : nullptr;
  return line ? line->connected : 0;
}

}  // namespace

LRESULT FORMAPP::OnAppEvent(uint32_t code, LPARAM data) {
  SVRSYSTEM* root = ServerSystem;
  // The view shown is offered every event first.
  if (viewPane && viewPane->HandleEvent(code, data)) return 1;
  switch (code) {
    case EVT_APP_STATUS:
      activityDisplay = data != 0;
      ForEachType([](APPTYPE* type, int on) { type->applicationStatus = on; }, data != 0);
      return 1;
    case EVT_REQUEST_LOGGING:
      requestLogging = data != 0;
      ForEachType([](APPTYPE* type, int on) {
        if (type->log) type->log->Enable(on);
      }, data != 0);
      return 1;
    case EVT_MESSAGE_CENTER:
      OnCommand(CMD_COME_FORWARD, 0);
      if (shownView != kViewMessages) SelectView(kViewMessages);
      // No text: the Message Center shows its stored message for acknowledgement.
      SetViewMessage(reinterpret_cast<const char*>(data), 1);
      return 1;
    case EVT_ADD_CONNECTION_ROW:
      // The activity view shows the row; without it the record stays in the chain.
      return 1;
    case EVT_LINE_STATE: {
      int32_t state = 0;
      LINKINTERFACE* link = TakeLineStateEvent(reinterpret_cast<void*>(data), &state);
      if (!link) {
        // Refresh the line displays: the SpeedBar's line, and the frame's when it shows
        // the rates and no timed text.
        if (speedBar) speedBar->Line()->SetText("", 0, 0);
        if (frameLine && frameLine->ratesFlag && !frameLine->Pinned()) frameLine->SetText("", 0, 0);
        return 1;
      }
      ShowLinkStatus(link);
      if (link->lineNumber >= 1 && link->lineNumber <= 8)
        m_port->PostCommand(CMD_LINE_MENU_FIRST + uint32_t(link->lineNumber) - 1, 0);
      // During the shutdown a line's change is only shown.
      const int stopping = !root || root->shutdownInProgress;
      if (!stopping) {
        // A second stage of a dial brings the line up (its connected handler).
        if (state == LINE_SECOND_STAGE)
          link->Connect(1);
        else
          root->lines.HandleLineState(link, state);
      }
      link->postedMark = 0;
      ShellReleaseLink(link);
      if (stopping) return 1;
      if (STATUSLINE* line = SpeedBarLine(); line && line != StatusLine()) line->SetText("", 0, 0);
      Refresh();
      return 1;
    }
    case EVT_REFRESH_LINES: {
      if (!root || !root->lines.started) return 1;
      root->lines.RefreshLines(0, 1);
      for (int n = 1; n <= 8; ++n)
        if (data || LineConnected(n) != lineStates[n - 1]) OnCommand(CMD_LINE_MENU_FIRST + uint32_t(n) - 1, 0);
      return 1;
    }
    case EVT_REDIAL:
      if (root) root->lines.ConnectLine(int(data), 1, 0);
      return 1;
    case EVT_HELP_TEXT:
      if (data) {
        SetStatusText(ShellText(uint32_t(data)), 0, 0);
        helpShown = 1;
      } else if (!tipId) {
        ClearHelpText();
      }
      return 1;
    case EVT_DISK_FULL: {
      if (!root) return 1;
      std::string text = "Disk Full Error!";
      const int answer = ShellBox(ShellText(2), text.c_str(), MB_RETRYCANCEL | MB_ICONWARNING, IDRETRY);
      if (answer != IDRETRY) Abend("DSK000", uintptr_t(data), kDiskFullDumpBytes);
      // Every answer but Abort lets the waiting writers go on.
      root->AnswerDiskFull();
      return 1;
    }
    case EVT_PANE_WORK:
      return 1;
    case EVT_RUN_LOCAL_REQUESTS:
      RunPendingLocalRequests();
      return 1;
    case EVT_STATUS_TEXT: {
      // The poster hands over a copy made with new[].
      char* text = reinterpret_cast<char*>(data);
      if (text) {
        SetStatusText(text);
        ShellLog(text);
      }
      delete[] text;
      return 1;
    }
    case EVT_PROGRESS:
      // No progress box is open: the event is ignored.
      return 1;
    case EVT_ALERT_TEMPLATE:
    case EVT_ALERT:
    case EVT_ALERT_ANY:
      if (runDialog)
        runDialog(DLG_ALERT);
      else
        ShellDialog(DLG_ALERT, uint32_t(data));
      return 1;
    case EVT_DIALING_CONTROL:
    case EVT_DIALING_CONTROL_BAR: {
      if (!root || !root->serversStarted) return 1;
      LINEINTERFACE* one = root->lines.Line(1);
      LINEINTERFACE* two = root->lines.Line(2);
      if (!(one && one->IsConfigured()) && !(two && two->IsConfigured())) {
        if (ShellBox(ShellText(kStrConfigureCaption), ShellText(kStrConfigureText),
                     MB_YESNO | MB_ICONQUESTION, IDNO) == IDYES)
          m_port->PostCommand(CMD_CONNECTION_SETTINGS, 0);
        return 1;
      }
      root->lines.RefreshLines(0, 1);
      RunDialog(DLG_DIALING_CONTROL);
      return 1;
    }
    case EVT_SPEED_WARNING: {
      char text[96];
      std::snprintf(text, sizeof text, "Line %ld connected below the expected speed.", long(data));
      ShellLog(text);
      return 1;
    }
    default:
      (void)kStrTitle;
      return 0;
  }
}
