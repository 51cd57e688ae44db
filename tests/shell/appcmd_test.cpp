// The user's commands: what each one does to the gateway, what it asks first, and
// the gate in front of them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/kitbox.h"
#include "platform/password.h"
#include "platform/spsystem.h"
#include "platform/trace.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/netiface.h"
#include "shell/appmain.h"
#include "shell/shelldlg.h"
#include "tests/shell/shelltest.h"

namespace {

// A service type that counts what the commands ask of it.
class COUNTINGTYPE : public APPTYPE {
 public:
  explicit COUNTINGTYPE(const char* name) : APPTYPE(name) {}
  void ClearCache() override { ++cleared; }
  void WriteContents(const char* fileName, int detailed, int flag) override {
    std::ofstream(fileName) << "contents " << detailed << " " << flag << "\n";
    written.push_back(fileName);
  }
  int cleared = 0;
  std::vector<std::string> written;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The commands run in the configuration directory, as in the program.
class Commands : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    char here[PATH_MAX] = {};
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    m_cwd = here;
    ASSERT_EQ(chdir(config.dir.Path().c_str()), 0);
    type = new COUNTINGTYPE("HTTP");
    type->AddRef();
    root->manager.types.Append(type);
    form->runDialog = [this](int dialog) {
      dialogs.push_back(dialog);
      return dialogChanges;
    };
  }
  void TearDown() override {
    root->manager.types.Remove(root->manager.types.First());
    type->Release();
    ShellTest::TearDown();
    (void)!chdir(m_cwd.c_str());
  }
  // An editor that writes each of its arguments on a line of ARGS.TXT.
  void UseRecordingEditor() {
    const std::string script = config.dir.Path() + "/record editor.sh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << config.dir.Path()
                          << "/ARGS.TXT'\n";
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    CopyText(root->configuration.logfileEditor, ("\"" + script + "\"").c_str(),
             sizeof root->configuration.logfileEditor);
  }
  std::string EditorArguments() {
    const std::string path = config.dir.Path() + "/ARGS.TXT";
    EXPECT_TRUE(RunUntil([&] { return !Slurp(path).empty(); }));
    return Slurp(path);
  }

  COUNTINGTYPE* type = nullptr;
  std::vector<int> dialogs;
  int dialogChanges = 0;

 private:
  std::string m_cwd;
};

TEST_F(Commands, ClearingTheCacheAsksFirstAndClearsEveryService) {
  port.answers = {IDNO};
  EXPECT_EQ(form->OnCommand(1341, 0), 1);
  EXPECT_EQ(type->cleared, 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0].rfind("Confirm Before Clearing: All saved data in Wendrake's cache", 0), 0u);
  port.answers = {IDYES};
  form->OnCommand(1341, 0);
  EXPECT_EQ(type->cleared, 1);
  EXPECT_EQ(form->StatusLine()->Text(), "All cached data has been cleared.");
}

TEST_F(Commands, ClearingTheSystemLogEmptiesItAfterTheQuestion) {
  ASSERT_TRUE(root->OpenSystemLog(config.dir.Path().c_str(), 0, 1));
  root->systemLog.WriteLine("a line to lose");
  root->systemLog.Flush();
  const std::string file = root->systemLog.GetFileName(0);
  ASSERT_NE(Slurp(file).find("a line to lose"), std::string::npos);
  port.answers = {IDNO};
  form->OnCommand(1205, 0);
  EXPECT_NE(Slurp(file).find("a line to lose"), std::string::npos);
  port.answers = {IDYES};
  form->OnCommand(1205, 0);
  root->systemLog.Flush();
  EXPECT_EQ(Slurp(file).find("a line to lose"), std::string::npos);
  EXPECT_EQ(form->StatusLine()->Text(), "The System log has been cleared.");
  root->systemLog.Close();
}

// "Wendrake Log" copies the log and opens the copy in the editor, the file one
// argument whatever its name holds; a missing editor is reported with string 139.
TEST_F(Commands, TheLogOpensInTheEditorWithTheFileAsOneArgument) {
  UseRecordingEditor();
  ASSERT_TRUE(root->OpenSystemLog(config.dir.Path().c_str(), 0, 1));
  root->systemLog.WriteLine("seen in the editor");
  form->OnCommand(1224, 0);
  EXPECT_EQ(EditorArguments(), "SYSTEM.LOG\n");
  EXPECT_NE(Slurp(config.dir.Path() + "/SYSTEM.LOG").find("seen in the editor"), std::string::npos);

  std::remove((config.dir.Path() + "/ARGS.TXT").c_str());
  const char* odd = "a \"quoted\" name; $(rm -rf x).txt";
  EXPECT_EQ(form->OpenInEditor(odd), 1);
  EXPECT_EQ(EditorArguments(), std::string(odd) + "\n");
  root->systemLog.Close();

  CopyText(root->configuration.logfileEditor, "/no/such/editor", sizeof root->configuration.logfileEditor);
  port.boxes.clear();
  EXPECT_EQ(form->OpenInEditor("x.txt"), 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_NE(port.boxes[0].find("attempting to execute the /no/such/editor program."), std::string::npos);
}

TEST_F(Commands, TheShippedEditorNameMeansTheDesktopsViewer) {
  CopyText(root->configuration.logfileEditor, "notepad.exe", sizeof root->configuration.logfileEditor);
  unsetenv("VISUAL");
  EXPECT_EQ(form->EditorCommand(), "xdg-open");
  setenv("VISUAL", "gedit", 1);
  EXPECT_EQ(form->EditorCommand(), "gedit");
  unsetenv("VISUAL");
  root->configuration.logfileEditor[0] = '\0';
  EXPECT_EQ(form->EditorCommand(), "xdg-open");
}

TEST_F(Commands, CacheListingsAreWrittenAndShown) {
  UseRecordingEditor();
  form->OnCommand(1233, 0);
  EXPECT_EQ(EditorArguments(), "CACHE.URL\n");
  EXPECT_EQ(Slurp("CACHE.URL"), "contents 0 0\n");
  form->OnCommand(1343, 0);
  EXPECT_EQ(Slurp("CACHE.LOG"), "contents 1 1\n");
  EXPECT_EQ(form->StatusLine()->Text(), "Output has been written to the file CACHE.LOG");
}

// An export asks before it writes over a file; an import of the whole configuration
// that cannot be read says so with string 142.
TEST_F(Commands, ExportsAskBeforeOverwritingAndFailedImportsSaySo) {
  const std::string target = config.dir.Path() + "/users.cfg";
  std::ofstream(target) << "keep me\n";
  form->askFile = [&](uint32_t, int, char* file, size_t size) {
    CopyText(file, target.c_str(), size);
    return 1;
  };
  port.answers = {IDNO};
  form->OnCommand(1215, 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0], "Please Confirm Action: The file already exists. OK to overwrite it?");
  EXPECT_EQ(Slurp(target), "keep me\n");
  port.boxes.clear();
  form->OnCommand(1217, 0);
  ASSERT_EQ(port.boxes.size(), 1u) << "the whole configuration asks too";
  EXPECT_EQ(Slurp(target), "keep me\n");

  const std::string missing = config.dir.Path() + "/none.cfg";
  form->askFile = [&](uint32_t, int, char* file, size_t size) {
    CopyText(file, missing.c_str(), size);
    return 1;
  };
  port.boxes.clear();
  form->OnCommand(1213, 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0], "Wendrake Jolter Alert: Error reading file " + missing + ".");

  // Cancelled prompts do nothing.
  form->askFile = [](uint32_t, int, char*, size_t) { return 0; };
  port.boxes.clear();
  for (uint32_t id : {1211u, 1213u, 1215u, 1217u, 1455u}) form->OnCommand(id, 0);
  EXPECT_TRUE(port.boxes.empty());
  // Mailboxes: said to be unavailable instead of a prompt that leads nowhere.
  int prompts = 0;
  form->askFile = [&](uint32_t, int, char*, size_t) { return ++prompts, 0; };
  for (uint32_t id : {1212u, 1216u, 1401u, 1402u}) form->OnCommand(id, 0);
  EXPECT_EQ(prompts, 0);
  ASSERT_EQ(port.boxes.size(), 4u);
  EXPECT_EQ(port.boxes[0], "Wendrake Jolter Alert: Mailboxes are not available: no service of Wendrake keeps them.");
}

TEST_F(Commands, TraceCommandsSwitchTheRingAndItsCategories) {
  TRACETABLE& trace = SpBlock.control->traceTable;
  const int wasOn = trace.IsEnabled();
  const uint32_t wasMask = trace.Mask();
  trace.Disable();
  trace.SetMask(0);
  root->configuration.technicalSupport = 1;
  form->BuildMenu();
  // A category while the ring is off turns it on with that category only.
  form->OnCommand(1331, 0);
  EXPECT_EQ(trace.IsEnabled(), 1);
  EXPECT_EQ(trace.Mask(), uint32_t(TRC_CACHE));
  EXPECT_EQ(form->Menu()->IsChecked(1331), 1);
  EXPECT_EQ(form->Menu()->IsChecked(1321), 1);
  form->OnCommand(1325, 0);
  EXPECT_EQ(trace.Mask(), uint32_t(TRC_CACHE | TRC_COMM));
  form->OnCommand(1331, 0);
  EXPECT_EQ(trace.Mask(), uint32_t(TRC_COMM));
  EXPECT_EQ(form->Menu()->IsChecked(1331), 0);
  form->OnCommand(1322, 0);
  EXPECT_EQ(trace.IsPaused(), 1);
  EXPECT_EQ(form->Menu()->IsChecked(1322), 1);
  form->OnCommand(1322, 0);
  form->OnCommand(1324, 0);
  EXPECT_EQ(form->StatusLine()->Text(), "The trace log has been cleared.");
  form->OnCommand(1321, 0);
  EXPECT_EQ(trace.IsEnabled(), 0);
  EXPECT_EQ(form->Menu()->IsChecked(1321), 0);
  trace.SetMask(wasMask);
  if (wasOn) trace.Enable(0, 0);
}

TEST_F(Commands, LineCommandsFollowTheConfiguredLines) {
  // Lines 1 and 2 configured: the menu holds two line items, and line 3 does nothing.
  CopyText(root->lines.Line(1)->phonebookEntry, "Office", sizeof root->lines.Line(1)->phonebookEntry);
  CopyText(root->lines.Line(2)->phonebookEntry, "Home", sizeof root->lines.Line(2)->phonebookEntry);
  EXPECT_EQ(root->lines.ConfiguredLineCount(), 2);
  form->BuildMenu();
  EXPECT_EQ(form->Menu()->Contains(1300), 1);
  EXPECT_EQ(form->Menu()->Contains(1301), 1);
  EXPECT_EQ(form->Menu()->Contains(1302), 0);
  EXPECT_EQ(form->Menu()->Contains(1303), 0);
  form->OnCommand(1302, 0);
  EXPECT_TRUE(port.boxes.empty());
  EXPECT_TRUE(port.posted.empty());

  // No line configured: line 1 stays and asks for the settings.
  root->lines.Line(1)->phonebookEntry[0] = '\0';
  root->lines.Line(2)->phonebookEntry[0] = '\0';
  form->BuildMenu();
  EXPECT_EQ(form->Menu()->Contains(1300), 1);
  EXPECT_EQ(form->Menu()->Contains(1301), 0);
  port.answers = {IDYES};
  form->OnCommand(1300, 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0].rfind("Configure Connection Settings?: ", 0), 0u);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{1281}));
  // The settings notebook is not built yet: it opens through the one dialog place.
  RunPosted();
  EXPECT_EQ(dialogs, (std::vector<int>{DLG_CONNECTION_SETTINGS}));
}

// The notebooks open through the one dialog place; a notebook that stored a change
// has the program INI written.
TEST_F(Commands, OptionsOpenTheirNotebooksOnceReady) {
  root->serversStarted = 1;
  form->OnCommand(1229, 0);
  EXPECT_TRUE(dialogs.empty()) << "not ready yet";
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_NE(port.boxes[0].find("is not ready"), std::string::npos);
  form->ready = 1;
  for (uint32_t id : {1229u, 1230u, 1231u}) form->OnCommand(id, 0);
  EXPECT_EQ(dialogs, (std::vector<int>{DLG_OPTIONS, DLG_FILTER_OPTIONS, DLG_ADVANCED_OPTIONS}));
  // The tool bar's mailbox button is the mailbox command: it needs the program ready.
  form->ready = 0;
  port.boxes.clear();
  form->OnCommand(1503, 0);
  EXPECT_EQ(port.boxes.size(), 1u);
  form->OnCommand(1505, 0);
  EXPECT_EQ(port.boxes.size(), 1u) << "buttons past the fifth are nobody's";
}

// In set-up mode the options notebook leads to the connection settings, which open
// again for each further line configured, then the program ends.
TEST_F(Commands, TheSetUpSteps) {
  root->setupMode = 1;
  form->ready = 1;
  form->OnCommand(1229, 0);
  EXPECT_EQ(form->setupStep, 1);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{1281}));
  port.posted.clear();
  form->OnCommand(1229, 0);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{1229})) << "the next set-up page";
  port.posted.clear();
  form->setupStep = 2;
  CopyText(root->lines.Line(1)->phonebookEntry, "Office", sizeof root->lines.Line(1)->phonebookEntry);
  form->OnCommand(1281, 0);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{1281}));
  port.posted.clear();
  form->setupStep = 3;
  form->OnCommand(1281, 0);
  EXPECT_EQ(Posted(), (std::vector<uint32_t>{CMD_SHUTDOWN}));
}

// With the interface locked the help commands still run; the others ask for the
// administrator password.
TEST_F(Commands, ALockedWindowStillAnswersHelpAndAbout) {
  root->serversStarted = 1;
  form->ready = 1;
  port.answers = {IDYES};
  form->OnCommand(1235, 0);
  EXPECT_EQ(form->uiLocked, 1);
  EXPECT_EQ(form->Menu()->IsChecked(1235), 1);
  int asked = 0;
  form->askAdminPassword = [&](std::string* entered) {
    ++asked;
    *entered = "wrong";
    return 1;
  };
  for (uint32_t id : {1481u, 1482u, 1483u, 1485u, 1486u}) form->OnCommand(id, 0);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(dialogs, (std::vector<int>{DLG_ABOUT, DLG_ALERT, DLG_ALERT}));
  form->OnCommand(1234, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(form->topmost, 0) << "refused by the gate";
  EXPECT_EQ(form->uiLocked, 1);
}

TEST_F(Commands, TogglesFollowTheirState) {
  root->configuration.technicalSupport = 1;
  form->BuildMenu();
  form->Frame()->Show(1);
  form->OnCommand(1234, 0);
  EXPECT_EQ(form->topmost, 1);
  EXPECT_EQ(form->Menu()->IsChecked(1234), 1);
  form->OnCommand(1282, 0);
  EXPECT_EQ(root->lines.offline, 1);
  EXPECT_EQ(form->Menu()->IsChecked(1282), 1);
  form->OnCommand(1282, 0);
  EXPECT_EQ(root->lines.offline, 0);
  EXPECT_EQ(form->Menu()->IsChecked(1282), 0);
  form->OnCommand(1315, 0);
  EXPECT_NE(root->lines.statisticsFile, nullptr);
  EXPECT_EQ(form->Menu()->IsCheckable(1315), 1);
  EXPECT_EQ(form->StatusLine()->Text(), "Data is being captured to the file SPEEDBAR.LOG");
  form->OnCommand(1315, 0);
  EXPECT_EQ(root->lines.statisticsFile, nullptr);
  EXPECT_EQ(form->StatusLine()->Text(), "Output has been written to the file SPEEDBAR.LOG");
  form->OnCommand(1240, 0);
  EXPECT_EQ(form->Frame()->ClientRect().width, 345);
}

// Only the items that switch something on and off carry a check box.
TEST_F(Commands, OnlyTogglesCarryCheckBoxes) {
  root->configuration.technicalSupport = root->configuration.debuggingSupport = 1;
  form->BuildMenu();
  for (uint32_t id : {1201u, 1205u, 1224u, 1229u, 1230u, 1231u, 1281u, 1300u, 1311u, 1341u, 1352u, 1482u})
    EXPECT_EQ(form->Menu()->IsCheckable(id), 0) << id;
  for (uint32_t id : {1234u, 1235u, 1237u, 1260u, 1282u, 1315u, 1321u, 1322u, 1325u, 1333u})
    EXPECT_EQ(form->Menu()->IsCheckable(id), 1) << id;
}

TEST_F(Commands, TheSupportAlertShowsTheCodeOnlyInSupportMode) {
  AbendSupportAlert("TST001", 0);
  EXPECT_TRUE(port.boxes.empty());
  root->configuration.technicalSupport = 1;
  AbendSupportAlert("EXE001", 11);
  EXPECT_TRUE(port.boxes.empty()) << "a fault's handler touches no window";
  AbendSupportAlert("TST001", 0);
  ASSERT_EQ(port.boxes.size(), 1u);
  EXPECT_EQ(port.boxes[0], "Wendrake Jolter Alert: TST001");
}

}  // namespace
