/*
 * Holds the main window's two menus as constant tables and looks them up by number. Small
 * constexpr helpers build the entries; one flat array holds a popup together with the popups
 * nested in it, and arrays of pointers put those popups in order. FindMenuResource hands out
 * pointers into this static data, so a caller must not free them.
 */
#include "resources/menus.h"

namespace {

constexpr MENUENTRY Item(uint32_t id, const char* text) { return {MENU_ITEM, id, text}; }
constexpr MENUENTRY Toggle(uint32_t id, const char* text) { return {MENU_TOGGLE, id, text}; }
// A popup carries only a title, so its id is 0 like that of separators and ends; the items and
// toggles below all have ids above 0.
constexpr MENUENTRY Popup(const char* title) { return {MENU_POPUP, 0, title}; }
constexpr MENUENTRY kSeparator{MENU_SEPARATOR, 0, ""};
// The pointer tables store no popup lengths, so a reader relies on this entry to know where to
// stop. Every Popup in an array needs its own kEnd.
constexpr MENUENTRY kEnd{MENU_END, 0, ""};

// The popups both main menus share.
constexpr MENUENTRY kFile[] = {
    Popup("&File"),
    Popup("&Clear"),
    Item(1205, "Wendrake &Log"),
    Item(1206, "&HTTP Log"),
    Item(1207, "&FTP Log"),
    Item(1341, "&Cache"),
    kEnd,
    Popup("&Import"),
    Item(1211, "&User Definitions..."),
    Item(1213, "&Entire Configuration..."),
    kEnd,
    Popup("&Export"),
    Item(1215, "&User Definitions..."),
    Item(1217, "&Entire Configuration..."),
    kEnd,
    kSeparator,
    Item(1201, "E&xit\tAlt+F4"),
    kEnd,
};

constexpr MENUENTRY kView[] = {
    Popup("&View"),
    Item(1224, "Wendrake &Log"),
    Toggle(1237, "&SpeedBar"),
    Toggle(1234, "Stay on &Top"),
    Item(1240, "&Default Size"),
    Toggle(1260, "&No Activity Display"),
    Toggle(1269, "&Message Center"),
    Toggle(1261, "Communication &Activity"),
    Toggle(1265, "Authorized &Users"),
    Toggle(1267, "Net&work Connections"),
    Toggle(1235, "Loc&k"),
    kSeparator,
    Item(1229, "&Gateway Options..."),
    Item(1230, "&Filter Options..."),
    Item(1231, "&Options..."),
    kEnd,
};

constexpr MENUENTRY kConnect[] = {
    Popup("&Connect"),
    Item(1281, "&Settings..."),
    Toggle(1282, "Work &Offline"),
    Toggle(1283, "Satellite &Gateway"),
    kSeparator,
    Item(1300, "Dial/Hangup Line &1"),
    Item(1301, "Dial/Hangup Line &2"),
    Item(1302, "Dial/Hangup Line &3"),
    Item(1303, "Dial/Hangup Line &4"),
    Item(1304, "Dial/Hangup Line &5"),
    Item(1305, "Dial/Hangup Line &6"),
    Item(1306, "Dial/Hangup Line &7"),
    Item(1307, "Dial/Hangup Line &8"),
    kEnd,
};

constexpr MENUENTRY kHelp[] = {
    Popup("&Help"),
    Item(1482, "&General Help"),
    kSeparator,
    Item(1481, "&About Wendrake Jolter..."),
    kEnd,
};

// Two popups nest here. Counting open popups, Support makes 1, Tracing 2, its kEnd 1, Cache 2, its
// kEnd 1, and the last kEnd brings the count to 0.
constexpr MENUENTRY kSupport[] = {
    Popup("&Support"),
    Item(1311, "Submit &Request..."),
    Toggle(1315, "Capture &SpeedBar History"),
    Popup("&Tracing"),
    Toggle(1321, "&Started"),
    Toggle(1322, "&Paused"),
    Item(1323, "&Output"),
    Item(1324, "Clea&r"),
    Item(1226, "&View Log"),
    kSeparator,
    Toggle(1326, "&Application Requests"),
    Toggle(1325, "&Communication Activity"),
    Toggle(1330, "&System Communication Calls"),
    Toggle(1327, "&Memory Activity"),
    Toggle(1329, "&Task Activity"),
    Toggle(1333, "&Timer Activity"),
    Toggle(1331, "&Object-Cache Activity"),
    kEnd,
    Popup("&Cache"),
    Item(1232, "&View Detail"),
    Item(1342, "&Write Detail"),
    kEnd,
    kEnd,
};

constexpr MENUENTRY kDebugging[] = {
    Popup("&Debugging"),
    Item(1352, "Dump System &Diagnostics"),
    Item(1353, "&Break in Debugger"),
    Item(1354, "&Abnormal Program Termination"),
    Item(1355, "S&top Connection"),
    Item(1356, "Res&tart Connection"),
    Item(1359, "&Drop Connection"),
    Item(1358, "&End Connection"),
    kEnd,
};

constexpr const MENUENTRY* kMenu1000[] = {kFile, kView, kConnect, kHelp};
// The shared popups are the same arrays as in kMenu1000, so an edit to one of them changes both
// menus.
constexpr const MENUENTRY* kMenu1001[] = {kFile, kView, kConnect, kSupport, kDebugging, kHelp};

}  // namespace

// The count is written on every path without a null test, so the pointer must be valid. It is
// taken from the array sizes, 4 for kMainMenu and 6 for kSupportMenu, and follows when a popup is
// added.
const MENUENTRY* const* FindMenuResource(uint32_t number, size_t* count) {
  switch (number) {
    case kMainMenu:
      *count = sizeof kMenu1000 / sizeof kMenu1000[0];
      return kMenu1000;
    case kSupportMenu:
      *count = sizeof kMenu1001 / sizeof kMenu1001[0];
      return kMenu1001;
    default:
      *count = 0;
      return nullptr;
  }
}
