// The one place the shell opens its dialogs and prompts from. The option notebooks,
// the connection settings, the prompts and the alert boxes are not part of this
// program yet: each of them shows a box saying so and changes nothing. The file
// prompts use the kit's file chooser.
#pragma once
#include <cstddef>
#include <cstdint>

// The dialogs the main window opens.
enum SHELLDIALOG : int {
  DLG_OPTIONS,              // "Options" notebook: users, servers, cache, mail, administration
  DLG_FILTER_OPTIONS,       // content-filter notebook
  DLG_ADVANCED_OPTIONS,     // downloads, protocols, proxies, satellite, misc.
  DLG_CONNECTION_SETTINGS,  // the connection-settings notebook of the lines
  DLG_RELOAD_APPLICATION,   // the reload prompt (template 1040)
  DLG_SUBMIT_REQUEST,       // the request prompt (template 1042)
  DLG_ABOUT,                // the About box (template 1004)
  DLG_ALERT,                // an alert box by template number
  DLG_DIALING_CONTROL,      // the dialing-control pop-up
  DLG_USER_PROPERTIES,      // the user-property notebook of the users view
  DLG_LINE_PROPERTIES,      // the line-properties notebook of the lines view
};

// Shows the dialog; answers 1 when it stored a change, 0 when nothing changed (the
// dialogs that are not built yet always answer 0). `templateId` names the template of
// an alert box; `text` is what the alert shows (the fatal error's code).
int ShellDialog(SHELLDIALOG dialog, uint32_t templateId = 0, const char* text = nullptr);

// The file prompts (templates 1070 to 1076): a file to read (`save` 0) or to write
// (`save` 1), of the program's configuration files or any. The chosen path goes into
// the buffer; 1 when chosen, 0 when cancelled or nobody can answer.
int ShellFilePrompt(uint32_t templateId, int save, char* file, size_t size);
