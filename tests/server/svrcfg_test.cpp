// The program INI: every key with its default, the last malformed key named,
// the line sections, the start-up registry and system-file updates, and the
// shipped default configuration.
#include "server/svrcfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cfgfixture.h"
#include "platform/spsystem.h"
#include "platform/sysserv.h"
#include "server/appcfg.h"

namespace {

using ConfigTest = CONFIGFIXTURE;

// An empty file is a valid configuration: the read answers 1, names no key and leaves every field
// at its default. These values are what an installation gets when its INI omits the keys, so a
// changed default has to be changed here too.
TEST_F(ConfigTest, EmptyIniGivesTheStartUpDefaults) {
  ASSERT_TRUE(LoadIni(""));
  ASSERT_EQ(Config().ReadConfiguration(), 1);
  SVRCFG& c = Config();
  EXPECT_EQ(c.errorKey, nullptr);
  EXPECT_EQ(c.userSecurity, 1);
  EXPECT_EQ(c.startupDialogTime, 30);
  EXPECT_EQ(c.multipleDefaultRoutes, 1);
  EXPECT_EQ(c.largeBufferThreshold, 2);
  EXPECT_EQ(c.secondaryWinsockLine, 2);
  EXPECT_EQ(c.startupRegistryUpdate, 1);
  EXPECT_STREQ(c.logfileEditor, "notepad.exe");
  EXPECT_STREQ(c.displayFonts[0], "MS Sans Serif");
  EXPECT_STREQ(c.userStorageDirectory, "USERS");
  EXPECT_EQ(c.logFormat, LOG_FULL);
  EXPECT_EQ(c.logFormatSupport, LOG_FULL);
  // The local user's default name is also put into the profile.
  EXPECT_EQ(c.Get(kSecServerConfiguration, "Local User Name"), "Local User");
  EXPECT_STREQ(root->options.users.localUserName, "Local User");
  // "Backup Files" absent gives 0 backups, not the option group's constructed 3.
  EXPECT_EQ(root->options.accounting.backupFiles, 0);
  // The request limit is kept in the root's local state, not in SVRCFG. Reading the INI therefore
  // also fills other parts of the root, and a new root is needed to start from a clean state.
  EXPECT_EQ(root->localState.maximumSimultaneous, 5);
}

// Both failures answer 0 without a key to blame. A caller that prints errorKey after a 0 has to
// allow for null, because reading before any load leaves it unset.
TEST_F(ConfigTest, ReadingNeedsALoadedFileAndAMissingFileIsAnError) {
  EXPECT_EQ(Config().ReadConfiguration(), 0);
  EXPECT_EQ(Config().errorKey, nullptr);
  EXPECT_EQ(Config().Load((dir / "NONE.INI").c_str()), 0);
  EXPECT_EQ(Config().loaded, 0);
}

// A save that arrives after the close (line settings applied at the end of the
// desktop session) writes nothing: the INI on disk stays as it was, and the
// profile can be loaded again.
TEST_F(ConfigTest, ASaveAfterTheCloseLeavesTheIniAsItWas) {
  // Both values differ from anything written later in the test, so a write that got through after
  // the close would show up as a changed name on disk.
  const std::string ini = "[Server Configuration]\nLocal User Name = Kim\n[Line 1]\nName = dial\n";
  ASSERT_TRUE(LoadIni(ini));
  ASSERT_EQ(Config().ReadConfiguration(), 1);
  Config().Close();
  EXPECT_EQ(Config().loaded, 0);
  EXPECT_EQ(Config().IsLoaded(), 0);
  // This call has no result to check, so its effect is judged from the file: the name must still
  // be Kim, not Lee. The explicit Write that follows answers -1, and LastResult repeats that
  // answer.
  Config().WriteLocalUserName("Lee");
  EXPECT_EQ(Config().Write(), -1);
  EXPECT_EQ(Config().LastResult(), -1);
  EXPECT_EQ(DiskValue(kSecServerConfiguration, "Local User Name"), "Kim");
  EXPECT_EQ(DiskValue("Line 1", "Name"), "dial");
  // The same object is loaded again after its close, which shows that closing ends one session of
  // the profile and does not make the object unusable.
  ASSERT_EQ(Config().Load(IniPath().c_str()), 1);
  EXPECT_EQ(Config().Get("Line 1", "Name"), "dial");
}

// Each value is written as given into its key; a malformed one is named.
TEST_F(ConfigTest, MalformedValuesAreNamedAndWellFormedOnesTaken) {
  // Numbers are taken whole or not at all: 12x is malformed rather than 12, and 99999999999, which
  // does not fit 32 bits, is malformed rather than cut. Trace Data accepts 0 and 16 but not 8, so
  // its check is narrower than a test for digits.
  struct CASE {
    const char* section;
    const char* key;
    std::string value;
    bool malformed;
  } cases[] = {
      {"Server Configuration", "Auto Terminate", "yes", true},  // booleans are case-sensitive
      {"Server Configuration", "Auto Terminate", "ON", false},
      {"Server Configuration", "Auto Restart", "12x", true},
      {"Server Configuration", "Auto Restart", "99999999999", true},
      {"Server Configuration", "Auto Restart", std::string("1\x01\xff", 3), true},
      {"Server Configuration", "Trace Buffer", "64", false},
      {"Server Configuration", "Trace Buffer", "65537", true},
      {"Server Configuration", "Trace Buffer", "-1", true},
      {"Server Configuration", "Trace Data", "8", true},
      {"Server Configuration", "Trace Data", "16", false},
      {"Server Configuration", "Trace Data", "0", false},
      {"Server Configuration", "Line3 Color", "0x00ff00", false},
      {"Server Configuration", "Line3 Color", "green", true},
      {"Server Configuration", "Administrator Password", "\"\\q\"", true},
      {"Server Communications", "TCP/IP Use Keep-Alive", "No", true},
      {"Server Communications", "Check Connect Speeds", "Modem, 28800, fast", true},
      {"Application Requests", "Request Delay", "", false},  // an empty number is 0
      {"Application Requests", "Request Delay", "5 seconds", true},
      {"Server Startup", "Timer Tracing", "TRUE", false},
      // Its malformed value is not reported.
      {"Server Startup", "Add Local User", "maybe", false},
      // Texts are never malformed, only cut to their field.
      {"Server Configuration", "Logfile Editor", std::string(100000, 'e'), false},
      {"Server Communications", "Local Subnet Mask", std::string("\x01\x02\x80\xfe", 4), false},
  };
  // Each case has its own root and a file holding a single key. Nothing read by an earlier case
  // can carry over, and the key named after a failure can only be the one under test.
  for (const CASE& c : cases) {
    // The value is cut to 20 characters for the failure message, since one case carries a text of
    // 100000 characters.
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.substr(0, 20));
    NEXTROOT fresh;
    dir.Write(kProgramIni, "[" + std::string(c.section) + "]\n" + c.key + " = " + c.value + "\n");
    ASSERT_EQ(fresh.Config().Load(IniPath().c_str()), 1);
    EXPECT_EQ(fresh.Config().ReadConfiguration(), c.malformed ? 0 : 1);
    if (c.malformed) {
      ASSERT_NE(fresh.Config().errorKey, nullptr);
      // For keys of these sections the error names the key itself. Malformed network interface
      // lines are reported by their section name instead, as a later test shows.
      EXPECT_STREQ(fresh.Config().errorKey, c.key);
    }
  }
}

// One file covers each kind of value at once: scaled numbers, lists, colours, texts and switches.
// Some results land in SVRCFG and others directly in the root's options, lines and local state, so
// both places are checked.
TEST_F(ConfigTest, ValuesOfEachKindAreTakenAsWritten) {
  ASSERT_TRUE(LoadIni(
      "[Server Configuration]\n"
      "Trace Buffer = 64\nBackup Files = 7\nLogfile Editor = vi\nDisplay Font = Sans  , \n"
      "Startup Window = 1 , 2 , 3 , 4\nStatus Line Window = 1,2,3\nLine16 Color = 255\n"
      "Administrator Password = \"\"\n"
      "[Server Communications]\nCheck Connect Speeds = Fast Modem, 28800, 33600,1,2,3,4,5\n"
      "Network Sampling Interval = 20\nTCP/IP Secondary Winsock Name = " + std::string(300, 'w') + "\n"
      "[Application Requests]\nMaximum Simultaneous Requests = 2\nSimultaneous Request Support = YES\n"
      "[Server Startup]\nLog Application Requests = NO\nInitial Request File = start.req\n"
      "[Application Servers]\nTELNET Server = shell\nNNTP Server = news\nPOP3 Server = pop\n"
      "[Applications]\nHTTP = YES\nFTP = 1\n"));
  ASSERT_EQ(Config().ReadConfiguration(), 1) << Config().errorKey;
  SVRCFG& c = Config();
  // The key is given in units of 1024: 64 * 1024 = 65536.
  EXPECT_EQ(c.traceBuffer, 65536);
  EXPECT_EQ(root->options.accounting.backupFiles, 7);
  EXPECT_STREQ(c.logfileEditor, "vi");
  // The list "Sans  , " is split at the comma and trimmed. The first entry becomes Sans without
  // its trailing blanks, while the blank second entry leaves the default font in place.
  EXPECT_STREQ(c.displayFonts[0], "Sans");
  EXPECT_STREQ(c.displayFonts[1], "MS Sans Serif");
  EXPECT_EQ(c.startupWindow[3], 4);  // four fields are enough; the rest count 0
  EXPECT_EQ(c.startupView, 0);
  EXPECT_EQ(c.statusLineWindow[0], 0);  // three fields are ignored entirely
  // Keys count lines from 1 and the array from 0, so Line16 is stored at index 15.
  EXPECT_EQ(c.lineColors[15], 255);
  EXPECT_STREQ(c.connectSpeedEntry, "Fast Modem");
  EXPECT_EQ(c.connectSpeeds[0], 28800);
  // After the name come 28800, 33600, 1, 2, 3, 4 and 5. Index 5 holds the sixth number, 4, and the
  // seventh number, 5, is dropped without making the value malformed.
  EXPECT_EQ(c.connectSpeeds[5], 4);  // further numbers are ignored
  EXPECT_EQ(root->lines.samplingInterval, 20);
  // The 300 characters are cut to 127 plus the terminating zero, and the read still succeeds.
  EXPECT_EQ(std::strlen(c.secondaryWinsockName), 127u);
  EXPECT_EQ(root->localState.maximumSimultaneous, 2);
  EXPECT_EQ(root->localState.simultaneousSupport, 1);
  EXPECT_EQ(root->options.accounting.requestLogging, 0);
  EXPECT_STREQ(c.initialRequestFile, "start.req");
  EXPECT_STREQ(root->options.servers.telnetServer, "shell");
  EXPECT_STREQ(root->options.servers.nntpServer, "news");
  EXPECT_STREQ(root->options.servers.pop3Server, "pop");
  // A switch may be written as YES or as 1, and both give 1. TELNET has no key in the section and
  // stays 0.
  EXPECT_EQ(c.appHttp, 1);
  EXPECT_EQ(c.appFtp, 1);
  EXPECT_EQ(c.appTelnet, 0);
}

TEST_F(ConfigTest, LogfileFormatWords) {
  // The value holds up to two words, for normal requests and for support requests, separated by a
  // comma or a blank. Case does not matter and one letter is enough: "B S" gives brief and sites.
  struct CASE {
    const char* value;
    int normal, support;
  } cases[] = {{"brief", LOG_BRIEF, LOG_FULL}, {"SITES,NONE", LOG_SITES, LOG_NONE},
               {"B S", LOG_BRIEF, LOG_SITES},   {"bogus,n", LOG_FULL, LOG_NONE},
               {",", LOG_FULL, LOG_FULL}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.value);
    NEXTROOT fresh;
    dir.Write(kProgramIni, std::string("[Server Configuration]\nLogfile Format = ") + c.value + "\n");
    ASSERT_EQ(fresh.Config().Load(IniPath().c_str()), 1);
    // An unknown word is not a malformed value here, unlike a wrongly written boolean. In
    // "bogus,n" the first word falls back to LOG_FULL and the second is still taken as LOG_NONE.
    EXPECT_EQ(fresh.Config().ReadConfiguration(), 1);
    EXPECT_EQ(fresh.Config().logFormat, c.normal);
    EXPECT_EQ(fresh.Config().logFormatSupport, c.support);
  }
}

TEST_F(ConfigTest, LineSections) {
  ASSERT_TRUE(LoadIni(
      "[Network Interface - Line 1]\nPhonebook Entry = Network Router (via eth0)\nRedial = YES\n"
      "Connect When Launched = YES\nConnect In Parallel With Line 0 = YES\nRepeat Failed Frequency = 2\n"
      "[Network Interface - Line 2]\nPhonebook Entry = Modem\nConnect In Parallel With Line 1 = YES\n"
      "Connect When Launched = YES\nRepeat Failed Frequency (Seconds) = 45\nActive Request Count = 4\n"
      "Idle Minutes = 5\n"));
  ASSERT_EQ(Config().ReadConfiguration(), 1) << Config().errorKey;
  // Line takes the number used in the section name, counting from 1, unlike the colour array.
  LINEINTERFACE* one = root->lines.Line(1);
  LINEINTERFACE* two = root->lines.Line(2);
  // Only the leading words of the entry are replaced, Network Router by Network Connection. The
  // part in parentheses is carried over.
  EXPECT_STREQ(one->phonebookEntry, "Network Connection (via eth0)");
  EXPECT_EQ(one->options[LO_REDIAL], 1);
  EXPECT_EQ(one->options[LO_CONNECT_WHEN_LAUNCHED], 1);
  EXPECT_EQ(one->options[LO_CONNECT_IN_PARALLEL], 0);  // lines 2 and above only
  EXPECT_EQ(one->options[LO_REPEAT_FAILED_FREQUENCY], 120);  // the old key, in minutes
  EXPECT_EQ(two->options[LO_CONNECT_IN_PARALLEL], 1);
  EXPECT_EQ(two->options[LO_CONNECT_WHEN_LAUNCHED], 0);  // line 1 only
  EXPECT_EQ(two->options[LO_REPEAT_FAILED_FREQUENCY], 45);
  EXPECT_EQ(two->options[LO_ACTIVE_REQUEST_COUNT], 4);
  EXPECT_EQ(two->options[LO_IDLE_MINUTES], 5);
}

TEST_F(ConfigTest, MalformedLineKeyNamesItsSectionAndStopsTheLines) {
  ASSERT_TRUE(LoadIni("[Network Interface - Line 1]\nRedial = Sometimes\n"
                      "[Network Interface - Line 2]\nRedial = YES\n"));
  EXPECT_EQ(Config().ReadConfiguration(), 0);
  // The same key names occur in every line section, so the section is reported: Redial alone would
  // not tell which line is wrong.
  EXPECT_STREQ(Config().errorKey, "Network Interface - Line 1");
  EXPECT_EQ(root->lines.Line(2)->options[LO_REDIAL], 0);
}

// Two server keys are malformed here and each failure replaces the name of the one before, so
// Start Locked is reported and Auto Restart is not. A user who corrects the named key may
// therefore meet another one at the next start.
TEST_F(ConfigTest, MalformedServerKeyKeepsEveryLineSectionUnreadAndTheLastKeyIsNamed) {
  ASSERT_TRUE(LoadIni("[Server Configuration]\nAuto Restart = x\nStart Locked = y\n"
                      "[Server Communications]\nStatus Display = NO\n"
                      "[Network Interface - Line 1]\nRedial = YES\n"));
  EXPECT_EQ(Config().ReadConfiguration(), 0);
  EXPECT_STREQ(Config().errorKey, "Start Locked");
  EXPECT_EQ(Config().statusDisplay, 0);  // reading went on after the malformed keys
  // The line section itself is well formed. It stays unread because the line sections are only
  // reached when the server keys before them were all accepted.
  EXPECT_EQ(root->lines.Line(1)->options[LO_REDIAL], 0);
}

TEST_F(ConfigTest, ContentSecurityAndRatingSystems) {
  PASSWORD password("filter secret");
  char stored[PASSWORD_ENCODED_SIZE];
  // The INI holds the password in encoded form, so the test lets PASSWORD produce that text
  // instead of writing it by hand. The later comparison with the plain text checks that reading
  // decodes what Encode wrote.
  ASSERT_TRUE(password.Encode(TEXTSPAN(stored, int32_t(sizeof(stored)))));
  ASSERT_TRUE(LoadIni(std::string("[Content Security]\nSecurity Password = ") + stored +
                      "\nSite Blocking Enabled = YES\nSite List = blocked.lst\nVCR Rating = " +
                      std::string(40, 'v') +
                      "\n[PICS Content Rating Systems]\nrsaci.rat = YES\nold.rat = NO\nsafe.rat = YES\n"));
  ASSERT_EQ(Config().ReadConfiguration(), 1) << Config().errorKey;
  APPSECURITY* record = root->options.security;
  EXPECT_STREQ(record->password.Text(), "filter secret");
  EXPECT_EQ(record->siteBlockingEnabled, 1);
  EXPECT_EQ(record->contentRatingEnabled, 0);
  EXPECT_STREQ(record->siteList, "blocked.lst");
  // The 40 characters are cut to 19 plus the terminating zero.
  EXPECT_EQ(std::strlen(record->vcrRating), 19u);
  // A rating system set to NO gets no entry in the list at all, so three keys give two objects.
  // They keep the order of the file.
  ASSERT_EQ(record->ratingSystems.Count(), 2);
  EXPECT_STREQ(record->ratingSystems.FirstObject()->fileName, "rsaci.rat");
  EXPECT_STREQ(record->ratingSystems.LastObject()->fileName, "safe.rat");
}

TEST_F(ConfigTest, MessageCenterTextIsDecoded) {
  ASSERT_TRUE(LoadIni("[Server Configuration]\nMessage Center Text = \"Line one\\nLine \\\"two\\\"\"\n"));
  char buffer[64];
  // A null buffer asks for the length alone. Each escape counts as one character after decoding: 8
  // for the first line, 1 for the line break and 10 for the second line give 19, without the
  // terminating zero.
  EXPECT_EQ(Config().ReadMessageCenterText(nullptr, 0), 19);
  EXPECT_EQ(Config().ReadMessageCenterText(buffer, sizeof(buffer)), 19);
  EXPECT_STREQ(buffer, "Line one\nLine \"two\"");
  Config().Delete(kSecServerConfiguration, "Message Center Text");
  // A missing key answers -1, which keeps it distinct from a length.
  EXPECT_EQ(Config().ReadMessageCenterText(buffer, sizeof(buffer)), -1);
}

// The registry store of the configuration directory stands in for the system's.
class RegistryUpdates : public CONFIGFIXTURE {
 protected:
  void SetUp() override {
    CONFIGFIXTURE::SetUp();
    // The directory has to be set before the registry is asked for, because the store is found
    // through it.
    CopyText(SpBlock.control->configDirectory, dir.Path().c_str(), sizeof(SpBlock.control->configDirectory));
    OSREGISTRY& reg = PlatformRegistry();
    // Only these two keys exist. The tests rely on Software\Missing not being among them, to see
    // what happens to an entry whose key is absent.
    reg.CreateKey(HKEY_CURRENT_USER, "Software\\Browser");
    reg.CreateKey(HKEY_LOCAL_MACHINE, "Software\\Net");
    Set(HKEY_CURRENT_USER, "Software\\Browser", "Proxy", "none");
    Set(HKEY_CURRENT_USER, "Software\\Browser", "Pattern", "none");
    Set(HKEY_LOCAL_MACHINE, "Software\\Net", "Gateway", "old");
  }
  void TearDown() override {
    // The control block is global and outlives the test, so the path is cleared lest later tests
    // work with this test's directory.
    SpBlock.control->configDirectory[0] = '\0';
    CONFIGFIXTURE::TearDown();
  }
  static void Set(HKEY root, const char* key, const char* name, const char* value) {
    // RegistryValue hands back the former value whenever it sets a new one. The buffer only
    // satisfies that call and its content is ignored.
    char old[256];
    RegistryValue(root, key, name, value, TEXTSPAN(old, int32_t(sizeof(old))));
  }
  static std::string Value(HKEY root, const char* key, const char* name) {
    char old[256] = {};
    // A null new value makes the call a plain read. A negative result means there is no such
    // value, and the marker text keeps that apart from a value that is empty.
    if (RegistryValue(root, key, name, nullptr, TEXTSPAN(old, int32_t(sizeof(old)))) < 0) return "<none>";
    return old;
  }
};

// Reading saves the old registry values in the INI and then writes the new ones; closing puts back
// the user values and leaves the machine values changed.
TEST_F(RegistryUpdates, UserKeysTakeThePortAndAreRestoredAtCloseMachineKeysStay) {
  ASSERT_TRUE(LoadIni(
      "[Server Configuration]\nStartup Registry Update = YES\n"
      "[HTTP Configuration]\nTCP/IP Service Port = 8080\n"
      "[USER Registry Keys]\nSoftware\\Browser  :  Proxy = localhost:%d\n"
      "Software\\Browser:Pattern = %SystemRoot%\\%s at %ld%%\n"
      "Software\\Missing:Value = x\n"
      "[LOCAL Registry Keys]\nSoftware\\Net:Gateway = 127.0.0.1\n"));
  ASSERT_EQ(Config().ReadConfiguration(), 1) << Config().errorKey;
  // The %d is filled with the HTTP service port from the same INI. The blanks around the colon do
  // not disturb the lookup of key and value name.
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Browser", "Proxy"), "localhost:8080");
  // Only integer placeholders are filled; every other '%' is copied as it stands.
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Browser", "Pattern"), "%SystemRoot%\\%s at 8080%%");
  // The old value is saved under the entry's text exactly as written, blanks included, so a lookup
  // with a tidied name would miss it.
  EXPECT_EQ(DiskValue(kSecSavedUserRegistryKeys, "Software\\Browser  :  Proxy"), "none");
  // With no registry key there is no old value to keep, so nothing is saved, and the entry does
  // not make the read fail.
  EXPECT_EQ(DiskValue(kSecSavedUserRegistryKeys, "Software\\Missing:Value"), "<absent>");
  EXPECT_EQ(DiskValue(kSecSavedLocalRegistryKeys, "Software\\Net:Gateway"), "old");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Net", "Gateway"), "127.0.0.1");
  EXPECT_EQ(Config().restartNeeded, 1);

  Config().Close();
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Browser", "Proxy"), "none");
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Browser", "Pattern"), "none");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Net", "Gateway"), "127.0.0.1");
  EXPECT_EQ(Config().loaded, 0);
}

TEST_F(RegistryUpdates, TheFirstSavedValueSurvivesAStartWithoutClose) {
  const std::string ini =
      "[Server Configuration]\nStartup Registry Update = YES\n"
      "[HTTP Configuration]\nTCP/IP Service Port = 8080\n"
      "[USER Registry Keys]\nSoftware\\Browser:Proxy = localhost:%d\n";
  ASSERT_TRUE(LoadIni(ini));
  ASSERT_EQ(Config().ReadConfiguration(), 1);
  // The program ends without Close; the next start runs with another port.
  NEXTROOT next;
  PROFILE disk(IniPath().c_str());
  disk.SetString("HTTP Configuration", "TCP/IP Service Port", "9090");
  ASSERT_EQ(disk.Write(), 0);
  ASSERT_EQ(next.Config().Load(IniPath().c_str()), 1);
  ASSERT_EQ(next.Config().ReadConfiguration(), 1);
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Browser", "Proxy"), "localhost:9090");
  // The second start finds localhost:8080 in the registry. Had it saved that, the close below
  // would restore a leftover of the first start instead of the original value, none.
  EXPECT_EQ(DiskValue(kSecSavedUserRegistryKeys, "Software\\Browser:Proxy"), "none");
  next.Config().Close();
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Browser", "Proxy"), "none");
}

TEST_F(RegistryUpdates, NothingChangesWithoutStartupRegistryUpdate) {
  // The switch has to be written as NO, because an absent key defaults to 1 and would let the
  // update run.
  ASSERT_TRUE(LoadIni("[Server Configuration]\nStartup Registry Update = NO\n"
                      "[USER Registry Keys]\nSoftware\\Browser:Proxy = localhost:%d\n"));
  ASSERT_EQ(Config().ReadConfiguration(), 1);
  EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Browser", "Proxy"), "none");
}

TEST_F(RegistryUpdates, SystemFilesStayInTheirOwnDirectoryAndGetTheirLineOnce) {
  std::filesystem::create_directory(dir / kSystemFilesDirectory);
  // The file ends with the character 0x1a, the old DOS end-of-file mark. The new line has to go in
  // front of it, as the expected text below shows.
  dir.Write(std::string(kSystemFilesDirectory) + "/HOSTS", "127.0.0.1 localhost\n\x1a");
  // The wanted line is already here in other case and with a comment behind it. That counts as
  // present, so the file must come out unchanged.
  dir.Write(std::string(kSystemFilesDirectory) + "/SERVICES", "wendrake 8080/tcp  # the proxy\n");
  dir.Write("OUTSIDE", "keep\n");
  ASSERT_TRUE(LoadIni(
      "[Server Configuration]\nStartup Registry Update = YES\n"
      "[LOCAL System Files]\nHOSTS = 10.0.0.1 gateway\nSERVICES = WENDRAKE 8080/TCP\n"
      "../OUTSIDE = evil\n/etc/OUTSIDE = evil\nsub/OUTSIDE = evil\nABSENT = line\n"));
  // Names that carry a directory part, and a file that does not exist, are passed over without
  // failing the read. No such file is created or changed.
  ASSERT_EQ(Config().ReadConfiguration(), 1) << Config().errorKey;
  EXPECT_EQ(dir.Read(std::string(kSystemFilesDirectory) + "/HOSTS"),
            "127.0.0.1 localhost\n10.0.0.1 gateway\n\x1a");
  EXPECT_EQ(dir.Read(std::string(kSystemFilesDirectory) + "/SERVICES"), "wendrake 8080/tcp  # the proxy\n");
  EXPECT_EQ(dir.Read("OUTSIDE"), "keep\n");
  EXPECT_FALSE(dir.Exists(std::string(kSystemFilesDirectory) + "/ABSENT"));
  // Both files are recorded as checked, the one that gained a line and the one that already had
  // it. This record is what keeps the next start from looking at them again; names that were
  // passed over get none.
  EXPECT_EQ(DiskValue(kSecCheckedSystemFiles, "HOSTS"), "");
  EXPECT_EQ(DiskValue(kSecCheckedSystemFiles, "SERVICES"), "");
  EXPECT_EQ(DiskValue(kSecCheckedSystemFiles, "../OUTSIDE"), "<absent>");
  EXPECT_EQ(Config().restartNeeded, 1);

  // A checked file is not looked at again.
  NEXTROOT next;
  ASSERT_EQ(next.Config().Load(IniPath().c_str()), 1);
  ASSERT_EQ(next.Config().ReadConfiguration(), 1);
  EXPECT_EQ(dir.Read(std::string(kSystemFilesDirectory) + "/HOSTS"),
            "127.0.0.1 localhost\n10.0.0.1 gateway\n\x1a");
  // Nothing was changed by the second start, so it asks for no restart, and HOSTS still has its
  // line only once.
  EXPECT_EQ(next.Config().restartNeeded, 0);
}

// The Gateway entry has no equals sign. The list stops there, so the well-formed Other entry
// behind it is never written, and the error names the section rather than the entry.
TEST_F(RegistryUpdates, AKeyWithoutValueEndsItsListAndIsNamed) {
  ASSERT_TRUE(LoadIni("[Server Configuration]\nStartup Registry Update = YES\n"
                      "[LOCAL Registry Keys]\nSoftware\\Net:Gateway\nSoftware\\Net:Other = 1\n"));
  EXPECT_EQ(Config().ReadConfiguration(), 0);
  EXPECT_STREQ(Config().errorKey, "LOCAL Registry Keys");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "Software\\Net", "Other"), "<none>");
}

TEST(ShippedConfiguration, ReadsWithoutAMalformedKeyAndServesTheDefaults) {
  TEMPDIR dir;
  // The test works on a copy, since loading and reading may write to the file or change its mode,
  // and the shipped one must stay as it is.
  std::filesystem::copy_file(std::string(WENDRAKE_DEFAULT_CONFIG) + "/" + kProgramIni, dir / kProgramIni);
  SVRSYSTEM* root = new SVRSYSTEM;
  root->AddRef();
  // This test has no fixture, so it sets the global root itself and holds one reference to it
  // until the end.
  ServerSystem = root;
  SVRCFG& c = root->configuration;
  ASSERT_EQ(c.Load((dir / kProgramIni).c_str()), 1);
  ASSERT_EQ(c.ReadConfiguration(), 1) << c.errorKey;
  // Mode 0600 lets only the owner read and write the file, which can hold passwords.
  EXPECT_EQ(dir.Mode(kProgramIni), 0600u);
  EXPECT_EQ(c.appHttp, 1);
  EXPECT_EQ(c.appFtp, 1);
  EXPECT_EQ(c.appTelnet, 1);
  // The shipped file differs on purpose from the built-in defaults checked at the top: an empty
  // INI gives registry update 1 and LOG_FULL, this one gives 0 and LOG_BRIEF.
  EXPECT_EQ(c.startupRegistryUpdate, 0);
  EXPECT_EQ(c.logFormat, LOG_BRIEF);
  EXPECT_EQ(c.connectionTimeout, 180);
  EXPECT_EQ(c.connectionRetries, 3);
  EXPECT_EQ(c.activityTimeout, 60);
  EXPECT_EQ(c.shutdownTimeout, 60);
  EXPECT_EQ(c.addLocalUser, 1);
  EXPECT_TRUE(root->options.admin.password.IsEmpty());
  struct SERVICE {
    const char* section;
    const char* port;
  } services[] = {{"HTTP Configuration", "8080"}, {"FTP Configuration", "2121"}, {"TELNET Configuration", "2323"}};
  // All three ports lie above 1023, so the shipped services can listen on Unix systems without
  // special privileges.
  for (const SERVICE& s : services) {
    SCOPED_TRACE(s.section);
    EXPECT_EQ(c.Get(s.section, "TCP/IP Service Port"), s.port);
    EXPECT_EQ(c.Get(s.section, "TCP/IP Link"), "Windows Sockets");
    EXPECT_EQ(FindKeyword(ProtocolKeywords, c.Get(s.section, "TCP/IP Protocol").c_str(), 1, 0)->value, 6);
  }
  EXPECT_EQ(c.Get("HTTP Cache", "Cache"), "YES");
  // The global is cleared before the reference is given up, so it never points at a released root.
  ServerSystem = nullptr;
  root->Release();
}

}  // namespace
