// Configuration writers and the ".cfg" transfer: the writers change only the
// profile, stay silent once an import replaced the INI, and an import takes lines
// of any length and replaces the program INI whole or not at all.
#include "server/cfgwrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cfgfixture.h"
#include "server/appcfg.h"

namespace {

using WriterTest = CONFIGFIXTURE;

// The writers are silent in two states: before an INI is loaded, and while replaced is set after
// an import. The same two calls are made with the flag set and again with it cleared, which shows
// that the flag alone held them back. Writing then would put the old running settings over the
// configuration just imported.
TEST_F(WriterTest, WritersDoNothingUntilLoadedAndAfterAnImport) {
  Config().connectSpeedCheck = 1;
  Config().WriteConnectSpeedCheck();
  Config().WriteLogOptions();
  EXPECT_EQ(Config().Get(kSecServerCommunications, "Connect Speed Check"), "");
  ASSERT_TRUE(LoadIni("[Server Communications]\nConnect Speed Check = NO\n"));
  Config().replaced = 1;
  Config().WriteConnectSpeedCheck();
  Config().WriteRequestOptions(1, 9);
  EXPECT_EQ(Config().Get(kSecServerCommunications, "Connect Speed Check"), "NO");
  // Without a key, FindRow asks for the section itself; a null result shows that the blocked
  // writer did not even leave an empty one.
  EXPECT_EQ(Config().FindRow(kSecApplicationRequests, nullptr), nullptr);
  Config().replaced = 0;
  Config().WriteConnectSpeedCheck();
  Config().WriteRequestOptions(1, 9);
  EXPECT_EQ(Config().Get(kSecServerCommunications, "Connect Speed Check"), "YES");
  EXPECT_EQ(Config().Get(kSecApplicationRequests, "Maximum Simultaneous Requests"), "9");
  EXPECT_EQ(Config().Get(kSecApplicationRequests, "Simultaneous Request Support"), "YES");
  // Writers change the profile in memory only.
  EXPECT_EQ(DiskValue(kSecServerCommunications, "Connect Speed Check"), "NO");
}

TEST_F(WriterTest, LogAdminAndDisplayGroups) {
  ASSERT_TRUE(LoadIni(""));
  // The number of backup files is kept with the accounting options. The writer puts it in the
  // profile and also copies it to the configuration's own field, checked below.
  root->options.accounting.backupFiles = 5;
  Config().logFormat = LOG_SITES;
  Config().logFormatSupport = LOG_NONE;
  Config().WriteLogOptions();
  // The two log formats share one value, first the format and then the support format, with a
  // comma between them.
  EXPECT_EQ(Config().Get(kSecServerConfiguration, "Logfile Format"), "SITES,NONE");
  EXPECT_EQ(Config().Get(kSecServerConfiguration, "Backup Files"), "5");
  EXPECT_EQ(Config().backupFiles, 5);

  root->options.admin.password = PASSWORD("admin pass");
  Config().allowExternalUsers = 1;
  Config().WriteAdminOptions();
  std::string stored = Config().Get(kSecServerConfiguration, "Administrator Password");
  EXPECT_EQ(stored.find("admin pass"), std::string::npos);  // never in the clear
  PASSWORD back;
  // The stored text has to decode to the same password, so it cannot simply be blanked or
  // shortened to keep it out of sight.
  ASSERT_TRUE(back.Decode(stored.c_str()));
  EXPECT_STREQ(back.Text(), "admin pass");
  EXPECT_EQ(Config().Get(kSecServerConfiguration, "Allow External Users"), "YES");
  EXPECT_EQ(Config().Get(kSecServerCommunications, "TCP/IP Dynamic Routing Update"), "NO");

  int32_t window[5] = {10, -20, 300, 400, 1};
  std::memcpy(Config().startupWindow, window, sizeof(window));
  Config().startupView = 0x2a;
  root->lines.samplingInterval = 15;
  Config().WriteDisplaySettings();
  // The five window numbers are written in decimal, negative ones included, and the view follows
  // in hexadecimal without a prefix: 0x2a becomes "2a".
  EXPECT_EQ(Config().Get(kSecServerConfiguration, "Startup Window"), "10,-20,300,400,1,2a");
  // This window was not set by the test, so its five numbers are written as zeros and the key is
  // not left out.
  EXPECT_EQ(Config().Get(kSecServerConfiguration, "Status Line Window"), "0,0,0,0,0");
  EXPECT_EQ(Config().Get(kSecServerCommunications, "Network Sampling Interval"), "15");
  EXPECT_EQ(Config().Get(kSecServerCommunications, "Status Display"), "YES");
}

TEST_F(WriterTest, WritingBackKeepsCommentsAndKeysNobodyReads) {
  ASSERT_TRUE(LoadIni("; kept comment\n[Server Configuration]\nUnknown Key = 42\nStart Locked = YES\n"
                      "[Somebody Else]\nOwn = value\n"));
  Config().startLocked = 0;
  Config().WriteAdminOptions();
  Config().WriteDisplaySettings();
  // Write returns 0 on success, the opposite of the loading and transfer calls, which return 1.
  ASSERT_EQ(Config().Write(), 0);
  std::string text = dir.Read(kProgramIni);
  // Position 0 means that the comment is not merely kept but still stands at the top of the file.
  EXPECT_EQ(text.find("; kept comment\n"), 0u);
  EXPECT_EQ(DiskValue(kSecServerConfiguration, "Unknown Key"), "42");
  EXPECT_EQ(DiskValue(kSecServerConfiguration, "Start Locked"), "NO");
  EXPECT_EQ(DiskValue("Somebody Else", "Own"), "value");
  EXPECT_EQ(dir.Mode(kProgramIni), 0600u);
}

TEST_F(WriterTest, MessageCenterTextRoundTripsAndAnEmptyOneClearsTheDisplay) {
  ASSERT_TRUE(LoadIni(""));
  // The line breaks, tab, quotes, equals sign and backslash would each spoil or blur a one-line
  // INI value if they were written as they are.
  const char* text = "Dear users,\n\tthe line is \"down\" = today\\tomorrow";
  Config().newMessageDisplay = 0;
  Config().WriteMessageCenterText(text);
  EXPECT_EQ(Config().newMessageDisplay, 1);
  char buffer[128];
  // The return value is the length of the decoded text without its terminator.
  EXPECT_EQ(Config().ReadMessageCenterText(buffer, sizeof(buffer)), int(std::strlen(text)));
  EXPECT_STREQ(buffer, text);
  Config().WriteMessageCenterText("");
  EXPECT_EQ(Config().newMessageDisplay, 0);
  int found = 0;
  EXPECT_EQ(Config().Get(kSecServerConfiguration, "Message Center Text", &found), "");
  // A result of 0 with an empty value means that the key exists and is blank; a missing key gives
  // -1.
  EXPECT_EQ(found, 0);
  // A text whose encoded form does not fit is not written.
  Config().WriteMessageCenterText(std::string(20000, '\n').c_str());
  // The earlier empty value is still there: a text that is too long is dropped whole and not cut
  // to fit.
  EXPECT_EQ(Config().Get(kSecServerConfiguration, "Message Center Text"), "");
}

TEST_F(WriterTest, SecurityWriterListsExactlyTheRecordsRatingSystems) {
  ASSERT_TRUE(LoadIni("[PICS Content Rating Systems]\nold.rat = YES\nkept.rat = NO\n"));
  // The record decides, not the INI: kept.rat turns from NO to YES because it is listed, new.rat
  // is added, and old.rat is removed because the record does not have it.
  APPSECURITY* record = root->options.security;
  record->AddRatingSystem("kept.rat");
  record->AddRatingSystem("new.rat");
  record->password = PASSWORD("filter");
  record->SetVcrRating("PG");
  Config().WriteSecurityOptions();
  EXPECT_EQ(Config().Get(kSecRatingSystems, "kept.rat"), "YES");
  EXPECT_EQ(Config().Get(kSecRatingSystems, "new.rat"), "YES");
  int found = 0;
  Config().Get(kSecRatingSystems, "old.rat", &found);
  EXPECT_EQ(found, -1);
  EXPECT_EQ(Config().Get(kSecContentSecurity, "VCR Rating"), "PG");
  PASSWORD back;
  ASSERT_TRUE(back.Decode(Config().Get(kSecContentSecurity, "Security Password").c_str()));
  EXPECT_STREQ(back.Text(), "filter");
}

TEST_F(WriterTest, LineSectionsCarryTheKeysOfTheirPlace) {
  ASSERT_TRUE(LoadIni(""));
  LINEINTERFACE* one = root->lines.Line(1);
  LINEINTERFACE* two = root->lines.Line(2);
  CopyText(one->phonebookEntry, "Provider", sizeof(one->phonebookEntry));
  one->options[LO_CONNECT_WHEN_LAUNCHED] = 1;
  one->options[LO_IDLE_MINUTES] = 15;
  two->options[LO_CONNECT_IN_PARALLEL] = 1;
  two->options[LO_ACTIVE_REQUEST_COUNT] = 6;
  Config().WriteLines(&root->lines);
  EXPECT_EQ(Config().Get("Network Interface - Line 1", "Phonebook Entry"), "Provider");
  EXPECT_EQ(Config().Get("Network Interface - Line 1", "Connect When Launched"), "YES");
  EXPECT_EQ(Config().Get("Network Interface - Line 1", "Idle Minutes"), "15");
  EXPECT_EQ(Config().FindRow("Network Interface - Line 1", "Active Request Count"), nullptr);
  EXPECT_EQ(Config().Get("Network Interface - Line 2", "Connect In Parallel With Line 1"), "YES");
  EXPECT_EQ(Config().Get("Network Interface - Line 2", "Connect If Line 1 Drops"), "NO");
  EXPECT_EQ(Config().Get("Network Interface - Line 2", "Active Request Count"), "6");
  EXPECT_EQ(Config().FindRow("Network Interface - Line 2", "Connect When Launched"), nullptr);
  // What is written reads back the same.
  ASSERT_EQ(Config().Write(), 0);
  NEXTROOT next;
  ASSERT_EQ(next.Config().Load(IniPath().c_str()), 1);
  // On failure the message shows errorKey, the key at which reading stopped.
  ASSERT_EQ(next.Config().ReadConfiguration(), 1) << next.Config().errorKey;
  EXPECT_EQ(next.root->lines.Line(2)->options[LO_ACTIVE_REQUEST_COUNT], 6);
  EXPECT_EQ(next.root->lines.Line(1)->options[LO_IDLE_MINUTES], 15);
}

// A dot counts only after the last separator, and both slash and backslash separate, so
// "dir.d/backup" still gets ".cfg". A dot at the very end counts as an extension given on purpose.
TEST(TransferNames, DefaultExtensionOnlyWhenTheLastPartHasNone) {
  struct CASE {
    const char* given;
    const char* expected;
  } cases[] = {{"backup", "backup.cfg"},
               {"dir.d/backup", "dir.d/backup.cfg"},
               {"dir.d\\backup", "dir.d\\backup.cfg"},
               {"backup.txt", "backup.txt"},
               {"backup.", "backup."}};
  for (const CASE& c : cases) {
    char name[64];
    CopyText(name, c.given, sizeof(name));
    AddDefaultExtension(name, sizeof(name));
    EXPECT_STREQ(name, c.expected) << c.given;
  }
  // "abcdef.cfg" needs 11 bytes with its terminator and the buffer has 8. The name must stay
  // untouched and not receive part of the extension.
  char tight[8] = "abcdef";  // no room: left as it is
  EXPECT_EQ(AddDefaultExtension(tight, sizeof(tight)), 0);
  EXPECT_STREQ(tight, "abcdef");
}

using TransferTest = CONFIGFIXTURE;

// Long enough that a reader working with a fixed line buffer would cut or split the value on its
// way through export and import.
const std::string kLongValue(100000, 'x');

TEST_F(TransferTest, ExportedFileImportsAgainAndReplacesTheIniAtRestart) {
  ASSERT_TRUE(LoadIni("[Server Configuration]\nAuto Restart = 7\nLong = " + kLongValue + "\n"));
  char name[256];
  CopyText(name, (dir / "saved").c_str(), sizeof(name));
  ASSERT_EQ(TransferConfiguration(name, sizeof(name), TRANSFER_EXPORT, 1), 1);
  EXPECT_STREQ(name, (dir / "saved.cfg").c_str());
  EXPECT_EQ(dir.Mode("saved.cfg"), 0600u);
  std::string exported = dir.Read("saved.cfg");
  EXPECT_EQ(exported.find("{SYSTEM}\n"), 0u);
  EXPECT_NE(exported.find("\n{USERS}\n"), std::string::npos);
  // "{MAILBOXES}" and its line break make 12 characters, so this block is the last one and is
  // empty.
  EXPECT_EQ(exported.substr(exported.size() - 12), "{MAILBOXES}\n");

  // This change exists in memory only. After the import the disk must show the exported 7, which
  // proves that the running value was not written over it.
  Config().SetString(kSecServerConfiguration, "Auto Restart", "9");  // not saved
  ASSERT_EQ(TransferConfiguration(name, sizeof(name), TRANSFER_IMPORT, 0), 1);
  EXPECT_EQ(root->restartAfterShutdown, 1);
  EXPECT_EQ(Config().replaced, 1);
  EXPECT_EQ(DiskValue(kSecServerConfiguration, "Auto Restart"), "7");
  EXPECT_EQ(DiskValue(kSecServerConfiguration, "Long"), kLongValue);
  // The blocks other than SYSTEM go to files of their own, and the new INI names them for the next
  // start. There was no DHCP block, so its key must be missing.
  EXPECT_EQ(DiskValue(kSecServerConfiguration, "User Profile"), kUsersImportFile);
  EXPECT_EQ(DiskValue("Mail Configuration", "Mail Profile"), kMailImportFile);
  EXPECT_EQ(DiskValue("DHCP Configuration", "Address Profile"), "<absent>");
  EXPECT_TRUE(dir.Exists(kUsersImportFile));
  EXPECT_EQ(dir.Mode(kProgramIni), 0600u);
  // The imported INI is built under this temporary name, and nothing of it may be left behind
  // after success.
  EXPECT_FALSE(dir.Exists(std::string(kProgramIni) + ".IMP"));

  // Until the restart nothing writes over the imported INI.
  Config().connectSpeedCheck = 1;
  Config().WriteConnectSpeedCheck();
  EXPECT_EQ(Config().WriteUsers(nullptr, 0), 0);
  EXPECT_EQ(DiskValue(kSecServerCommunications, "Connect Speed Check"), "<absent>");
}

TEST_F(TransferTest, AFailedImportLeavesTheRunningConfigurationInTheIni) {
  const std::string ini = "[Server Configuration]\nAuto Restart = 7\n";
  struct CASE {
    const char* what;
    std::string file;
  } cases[] = {
      {"only a SYSTEM block", "{SYSTEM}\n[Server Configuration]\nAuto Restart = 1\n"},
      {"lower-case block name", "{SYSTEM}\n[A]\n{users}\n[Authorized Users]\n"},
      {"unknown block", "{SYSTEM}\n[A]\n{USERS}\n{OTHER}\nx\n"},
      {"block name with a blank", "{SYSTEM }\n[A]\n{USERS}\n"},
      {"no blocks at all", "[Server Configuration]\nAuto Restart = 1\n"},
      {"binary bytes", std::string("\x00\xff{SYSTEM}\x01\n\x1b\x7f", 14)},
      {"end of file before USERS", "{SYSTEM}\n[A]\n\x1a{USERS}\n"},
      {"empty file", ""},
  };
  // Every case gets a fresh root and a fresh INI, because a transfer changes both. The files fail
  // in their block structure: no USERS block is reached, or a block name is not known. Names must
  // match exactly, so "{users}" and "{SYSTEM }" do not count.
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    NEXTROOT next;
    dir.Write(kProgramIni, ini);
    ASSERT_EQ(next.Config().Load(IniPath().c_str()), 1);
    next.Config().SetString(kSecServerConfiguration, "Auto Restart", "8");  // in memory only
    dir.Write("in.cfg", c.file);
    char name[256];
    CopyText(name, (dir / "in.cfg").c_str(), sizeof(name));
    EXPECT_EQ(TransferConfiguration(name, sizeof(name), TRANSFER_IMPORT, 0), 0);
    // Three values tell the outcomes apart: 7 was on disk, 8 is in memory and 1 is in some of the
    // files. Finding 8 shows that the running configuration was saved and that nothing from the
    // refused file got in.
    EXPECT_EQ(DiskValue(kSecServerConfiguration, "Auto Restart"), "8");
    EXPECT_EQ(next.root->restartAfterShutdown, 0);
    // With the flag still 0, the writers go on working after a failed import.
    EXPECT_EQ(next.Config().replaced, 0);
    EXPECT_FALSE(dir.Exists(std::string(kProgramIni) + ".IMP"));
  }
  char missing[256];
  CopyText(missing, (dir / "missing.cfg").c_str(), sizeof(missing));
  EXPECT_EQ(TransferConfiguration(missing, sizeof(missing), TRANSFER_IMPORT, 0), 0);
  // The mode 3 is neither the import nor the export used here, and is refused with the same 0.
  EXPECT_EQ(TransferConfiguration(missing, sizeof(missing), 3, 0), 0);
}

TEST_F(TransferTest, ImportStopsAtCtrlZAndIgnoresLinesBeforeTheFirstBlock) {
  ASSERT_TRUE(LoadIni(""));
  // The line before {SYSTEM} belongs to no block and is dropped. The Ctrl-Z byte ends the file in
  // the middle of the text, so the {DHCP} after it is not seen and no address profile is entered.
  dir.Write("in.cfg", "preamble = ignored\n{SYSTEM}\n[Server Configuration]\nAuto Restart = 3\n"
                      "{USERS}\n[Authorized Users]\nalice = 10.0.0.5\n{NAT}\n[Ports]\n\x1a tail\n{DHCP}\n");
  char name[256];
  CopyText(name, (dir / "in.cfg").c_str(), sizeof(name));
  ASSERT_EQ(TransferConfiguration(name, sizeof(name), TRANSFER_IMPORT, 0), 1);
  EXPECT_EQ(DiskValue(kSecServerConfiguration, "Auto Restart"), "3");
  EXPECT_EQ(DiskValue("preamble", "preamble"), "<absent>");
  EXPECT_EQ(DiskValue("NAT Configuration", "Port Profile"), kNatFile);
  EXPECT_EQ(DiskValue("DHCP Configuration", "Address Profile"), "<absent>");
  // A block's file holds its lines exactly, without the heading in braces.
  EXPECT_EQ(dir.Read(kUsersImportFile), "[Authorized Users]\nalice = 10.0.0.5\n");
  EXPECT_EQ(dir.Read(kNatFile), "[Ports]\n");
}

// A process killed while importing leaves the program INI whole: old or new.
TEST_F(TransferTest, KilledImportLeavesTheIniWholeOldOrNew) {
  // The old INI is filled with 'o' and the new one with 'n', 200000 of each, so a file that is cut
  // short or mixed from both can be told from a whole one.
  const std::string oldIni = "[Server Configuration]\nAuto Restart = 1\nFill = " + std::string(200000, 'o') + "\n";
  ASSERT_TRUE(LoadIni(oldIni));
  dir.Write("in.cfg", "{SYSTEM}\n[Server Configuration]\nAuto Restart = 2\nFill = " + std::string(200000, 'n') +
                          "\n{USERS}\n");
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < 1000; ++i) {
        char name[256];
        CopyText(name, (dir / "in.cfg").c_str(), sizeof(name));
        // A finished import sets this flag; clearing it makes each pass start from the same state
        // as the first. The child works on its own copy of the memory, so the parent's
        // configuration is not affected.
        Config().replaced = 0;
        TransferConfiguration(name, sizeof(name), TRANSFER_IMPORT, 0);
      }
      _exit(0);
    }
    // The five delays run from 20 to 80 milliseconds in steps of 15, to stop the import at
    // different stages.
    usleep(useconds_t(20000 + round * 15000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::string fill = DiskValue(kSecServerConfiguration, "Fill");
    // The size is checked with the fatal form first, because the comparison below looks at the
    // first character.
    ASSERT_EQ(fill.size(), 200000u) << "round " << round;
    std::string restart = DiskValue(kSecServerConfiguration, "Auto Restart");
    // Both keys must come from the same version: 1 with 'o' or 2 with 'n'. A crossed pair would
    // mean that the file was changed in place and not exchanged as a whole.
    EXPECT_TRUE((restart == "1" && fill[0] == 'o') || (restart == "2" && fill[0] == 'n'));
  }
}

}  // namespace
