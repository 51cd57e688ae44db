/*
 * Answers requests for a dialog or a file name with a single modal step. ShellDialog builds one
 * line of text, shows it in a message box and reports that nothing changed. ShellFilePrompt hands
 * a caption, a start directory and a filter list to the kit's file chooser, which fills the
 * caller's buffer. Neither keeps anything between calls.
 */
#include "shell/shelldlg.h"

#include <cstdio>
#include <string>

#include "kit/kitbox.h"
#include "kit/shellfun.h"
#include "server/svrsys.h"
#include "shell/formapp.h"

namespace {

constexpr uint32_t kStrTitle = 1;
constexpr uint32_t kStrAlert = 2;

// Each name opens the sentence ShellDialog builds, so it needs a capital and must read well before
// " is not part of". A value without a case ends at "This dialog".
const char* DialogName(SHELLDIALOG dialog) {
  switch (dialog) {
    case DLG_OPTIONS: return "The Gateway Options notebook";
    case DLG_FILTER_OPTIONS: return "The Filter Options notebook";
    case DLG_ADVANCED_OPTIONS: return "The Options notebook";
    case DLG_CONNECTION_SETTINGS: return "The Connection Settings notebook";
    case DLG_RELOAD_APPLICATION: return "The Reload an Application prompt";
    case DLG_SUBMIT_REQUEST: return "The Submit a Request prompt";
    case DLG_ABOUT: return "The About box";
    case DLG_ALERT: return "This help box";
    case DLG_DIALING_CONTROL: return "The Dialing Control";
    case DLG_USER_PROPERTIES: return "The User Properties notebook";
    case DLG_LINE_PROPERTIES: return "The Line Properties notebook";
  }
  return "This dialog";
}

// What each file prompt asks for, by template.
const char* PromptTitle(uint32_t templateId) {
  // The number picks only the caption; whether the chooser opens or saves depends on the caller's
  // `save`, so the two must agree.
  switch (templateId) {
    case 1070: return "Import User Definitions";
    case 1071: return "Import User List";
    case 1072: return "Import MailBox Definitions";
    case 1073: return "Export User Definitions";
    case 1074: return "Export MailBox Definitions";
    case 1075: return "Import Entire Configuration";
    case 1076: return "Export Entire Configuration";
    default: return "File";
  }
}

}  // namespace

int ShellDialog(SHELLDIALOG dialog, uint32_t templateId, const char* text) {
  std::string line;
  if (dialog == DLG_ALERT && text && *text) {
    // A fatal error's alert still tells its code.
    line = text;
  } else {
    line = std::string(DialogName(dialog)) + " is not part of this version of " + ShellText(kStrTitle) +
           "; nothing was changed.";
    // An alert without text can still be told from others by its template number in brackets.
    if (dialog == DLG_ALERT && templateId) line += " (" + std::to_string(templateId) + ")";
  }
  ShellBox(ShellText(dialog == DLG_ALERT ? kStrAlert : kStrTitle), line.c_str(),
           MB_OK | MB_ICONINFORMATION);
  return 0;
}

int ShellFilePrompt(uint32_t templateId, int save, char* file, size_t size) {
  // Label and pattern alternate, and a null pair closes the list.
  static const char* const kFilters[] = {"Wendrake Configuration Files (*.cfg)", "*.cfg",
                                         "All Files (*.*)", "*", nullptr, nullptr};
  if (!file || size == 0) return 0;
  file[0] = '\0';
  // Without a server system or main window the chooser gets an empty start directory and no owner.
  SVRSYSTEM* root = ServerSystem;
  const char* start = root ? root->configDirectory : "";
  HWND owner = MainForm ? MainForm->Window() : nullptr;
  return save ? AskSaveFileName(owner, PromptTitle(templateId), start, kFilters, file, size, nullptr, 0)
              : AskOpenFileName(owner, PromptTitle(templateId), start, kFilters, file, size, nullptr, 0);
}
