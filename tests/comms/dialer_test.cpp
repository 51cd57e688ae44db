/*
 * Exercises lines of several kinds (dial-up, network adapter, satellite and dial extension), their
 * routes and the phonebook against a simulated network and files in a temporary directory. A
 * typical test writes a phonebook, has CreateLines build the line list, finds its line by name and
 * calls Connect. The dial then goes on by itself and reports each state through a callback into a
 * locked log, which the test polls. Settings, callbacks, hooks and the line list are process-wide,
 * so the fixtures save or set them before a test and put them back or clear them after it. The
 * derived fixtures add hand-made lines for routes, a scripted dial extension and a scripted host
 * address resolver.
 */
#include "comms/dialer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/phonebk.h"
#include "comms/routes.h"
#include "comms/winsockd.h"
#include "comms/tcpctl.h"
#include "os/osiphlp.h"
#include "os/oslib.h"
#include "os/ossock.h"
#include "os/osroute.h"
#include "platform/pgmthrea.h"
#include "platform/profile.h"
#include "platform/spsystem.h"
#include "platform/sysserv.h"
#include "support/simnet.h"
#include "support/tempdir.h"

namespace {

uint32_t A(const char* dotted) { return ParseIpAddress(dotted); }

// One call of the status callback. The text is copied, so it stays valid after the call; the line
// is a bare pointer that serves only for comparison and may outlive its line.
struct SEEN {
  LINKINTERFACE* line;
  int32_t code;
  std::string text;
};

// What the line status callback was told; it clears the change mark as the
// shell's callback does.
struct STATUSLOG {
  // Guards the list of calls, because the callback can add to it from a dial's thread while the
  // test polls it.
  std::mutex m;
  std::vector<SEEN> seen;
  // Returns a copy of the codes told for one line, oldest first, so the caller can walk it without
  // the lock while more reports arrive.
  std::vector<int32_t> Codes(LINKINTERFACE* line) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<int32_t> v;
    for (const SEEN& s : seen)
      if (s.line == line) v.push_back(s.code);
    return v;
  }
  // Searches from the newest call backwards. A line that was told nothing gives a null line, code
  // 0 and an empty text, so a failed expectation shows zeros instead of crashing.
  SEEN Last(LINKINTERFACE* line) {
    std::lock_guard<std::mutex> lock(m);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->line == line) return *it;
    return {nullptr, 0, ""};
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m);
    seen.clear();
  }
};
STATUSLOG* g_log = nullptr;

// Reads the state code under the log's lock at the moment of the call, so the recorded code is
// what the line held then. A null text is stored as an empty one. g_log is used unchecked and must
// be set while this callback is installed.
void StatusCallback(LINKINTERFACE* line, const char* text) {
  std::lock_guard<std::mutex> lock(g_log->m);
  line->changeMark = 0;
  g_log->seen.push_back({line, line->stateCode, text ? text : ""});
}

// Polls (at most 10 s) until the condition holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop makes 2000 rounds of 5 ms, and the condition may have become true during the last
  // sleep, so it is asked once more before giving up.
  return done();
}

// The script for the credentials prompt: answer 0 refuses, save is handed back as the wish to keep
// the password, and asked counts the prompts so that a test can tell whether one was skipped.
struct CREDENTIALS {
  int answer = 1;
  int save = 0;
  int asked = 0;
  const char* user = "dave";
  const char* password = "pa55";
  const char* domain = "HOME";
};
CREDENTIALS* g_credentials = nullptr;

// A refusal returns before the buffers are touched. No buffer sizes are passed in, so the scripted
// texts have to stay short enough for the caller's fields.
int AskCredentials(LINKINTERFACE*, char* user, char* password, char* domain, int32_t* save) {
  ++g_credentials->asked;
  if (!g_credentials->answer) return 0;
  std::strcpy(user, g_credentials->user);
  std::strcpy(password, g_credentials->password);
  std::strcpy(domain, g_credentials->domain);
  *save = g_credentials->save;
  return 1;
}

std::vector<std::string> g_routeLines;
uint32_t g_routeAnswers[2] = {0, 0};
int g_routeCalls = 0;
// Stands in for the route program. The first call gets g_routeAnswers[0] and every later one
// g_routeAnswers[1], since the index is capped at 1; set g_routeCalls back to 0 to start again
// with the first answer.
uint32_t RecordRoute(const char* args) {
  g_routeLines.push_back(args);
  return g_routeAnswers[std::min(g_routeCalls++, 1)];
}

OSNETIF Iface(const char* name, uint32_t index, uint32_t type, const char* address) {
  return SimInterface(name, index, type, address);
}

// A configuration directory with a phonebook, the remote-access and IP helper
// libraries over a simulated network, and a status callback that records.
class Dialer : public ::testing::Test {
 protected:
  void SetUp() override {
    probedBefore = RemoteAccess.available;
    std::memcpy(savedDir, SpBlock.control->configDirectory, sizeof savedDir);  // given back whole in TearDown
    std::snprintf(SpBlock.control->configDirectory, sizeof SpBlock.control->configDirectory, "%s",
                  dir.Path().c_str());
    // Taken before the assignments below, so that TearDown restores the values from before the
    // test and not the ones chosen here.
    savedSettings = CommSettings;
    CommSettings.dynamicRoutingUpdate = 1;
    CommSettings.multipleDefaultRoutes = 1;
    CommSettings.phonebookRoutingUpdate = 0;
    CommSettings.localHostRouting = 0;
    // ppp0 has the address that the simulated ISP entry hands out, which is how a dialled line is
    // matched to interface index 7. eth1 deliberately has no address.
    net.SetInterfaces({Iface("lo", 1, OSIF_LOOPBACK, "127.0.0.1"),
                       Iface("eth0", 2, OSIF_ETHERNET, "127.5.0.2"),
                       Iface("eth1", 3, OSIF_ETHERNET, nullptr),
                       Iface("ppp0", 7, OSIF_PPP, "127.1.0.1"),
                       Iface("ppp1", 8, OSIF_PPP, "127.1.0.2")});
    OsSetNetBackend(&net);
    OsRegisterRemoteAccessLibraries();
    OsRegisterIpHelperLibrary();
    book = InstallPhonebook(dir.Path().c_str());
    // Has to follow the registrations above: the probe only finds libraries that are registered at
    // that moment, and a line cannot dial while RemoteAccess.available is 0.
    ProbeRemoteAccess();
    // The log and the credentials are in place before the callback is installed, because
    // StatusCallback and AskCredentials use these pointers without a check.
    g_log = &log;
    g_credentials = &credentials;
    SetLineStatusCallback(&StatusCallback);
    // UpdateRoutes works once per mark. Without a fresh mark a test could inherit the used-up
    // state of the one before it and see no route commands at all.
    MarkRoutesForUpdate();
  }
  void TearDown() override {
    // Comes first because it ends the dial threads. Only then can the callback be removed, the
    // lines be freed and g_log be cleared without a late report reaching them.
    OsRasShutdown();
    SetLineStatusCallback(nullptr);
    DialCredentialsCallback = nullptr;
    FreeLinkInterfaces();
    ReleaseRemoteAccess();
    OsRasSetPhonebook(nullptr);
    OsSetNetBackend(nullptr);
    // The libraries the modules probed at start are there again for later tests.
    if (probedBefore) ProbeRemoteAccess();
    RouteRunner = &OsRouteExe;
    CommSettings = savedSettings;
    DialsInProgress = 0;
    g_log = nullptr;
    g_credentials = nullptr;
    std::memcpy(SpBlock.control->configDirectory, savedDir, sizeof savedDir);
  }

  void Phonebook(const std::string& text) { dir.Write(kPhonebookFile, text); }
  // Compares the whole name with case. Gives null both for an unknown name and for a list entry
  // that is not a WINSOCKINTERFACE.
  WINSOCKINTERFACE* Line(const char* name) {
    for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode(); n = n->next)
      if (std::strcmp(n->As<LINKINTERFACE>()->name, name) == 0)
        return dynamic_cast<WINSOCKINTERFACE*>(n->As<LINKINTERFACE>());
    return nullptr;
  }
  std::string Record(const char* value) {
    char text[300] = {};
    if (MachineRegistryValue(kConnectionKey, value, nullptr, TEXTSPAN(text, 300)) < 0) return "<none>";
    return text;
  }
  // Looks only at the newest code told for the line. A state that is quickly followed by another
  // can slip between two polls, so wait for a state the line stays in, and clear the log before
  // dialling the same line again.
  bool Reached(WINSOCKINTERFACE* line, int32_t code) {
    return Eventually([&] {
      std::vector<int32_t> codes = log.Codes(line);
      return !codes.empty() && codes.back() == code;
    });
  }

  TEMPDIR dir;
  OSSIMNET net;
  STATUSLOG log;
  CREDENTIALS credentials;
  PROFILEPHONEBOOK* book = nullptr;
  // TearDown copies this whole array back, so the control's directory field must be at least as
  // long as it.
  char savedDir[256] = {};
  COMMSETTINGS savedSettings;
  int probedBefore = 0;  // the remote-access libraries were probed before the test
};

// Ends with a newline so that tests can append more keys to the [ISP] section, or a further
// section, by joining strings. The simulated address is the one of ppp0 in the fixture.
const char kIsp[] =
    "[ISP]\nBackend=simulated\nDevice Type=modem\nDevice Name=Sim Modem\nPhone Number=555-0199\n"
    "User Name=erin\nPassword=\"\"\nSimulated Delay=2\nSimulated Speed=33600\n"
    "Simulated Address=127.1.0.1\n";

}  // namespace

TEST_F(Dialer, ASimulatedLineDialsReportsEveryStateConnectsAndHangsUp) {
  Phonebook(kIsp);
  ASSERT_EQ(CreateLines("ISP"), 0);
  WINSOCKINTERFACE* line = Line("ISP");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->dialUp, 1);
  EXPECT_EQ(line->lineNumber, 1);

  // A return of 1 means only that the dial has begun. The connection itself is reported later,
  // hence the wait further down.
  ASSERT_EQ(line->Connect(1), 1);
  EXPECT_EQ(Record("CurrentPBEntry"), "ISP");
  EXPECT_EQ(Record("LineAccess"), "Primary");
  EXPECT_EQ(Record("UserName"), "erin");
  EXPECT_EQ(Record("ComPort"), "");
  EXPECT_EQ(Record("PhoneNumber"), "555-0199");
  ASSERT_TRUE(Reached(line, LINE_CONNECTED));
  // Compares the full sequence, so a state that is skipped, repeated or told out of order fails
  // the test, not just a wrong final state.
  EXPECT_EQ(log.Codes(line), (std::vector<int32_t>{LINE_OPENING, LINE_DEVICE_CONNECTING,
                                                   LINE_DEVICE_CONNECTED, LINE_AUTHENTICATING,
                                                   LINE_AUTHENTICATED, LINE_CONNECTED}));
  EXPECT_EQ(line->up, 1);
  EXPECT_EQ(line->connecting, 0);
  EXPECT_STREQ(line->addressText, "127.1.0.1");
  EXPECT_EQ(line->subnetMask, A("255.255.255.0"));
  EXPECT_EQ(line->connectSpeed, 33600u);
  // The rate in thousands is cut, not rounded: 33600 / 1000 is 33.6 and gives 33.
  EXPECT_EQ(line->connectSpeedK, 33u);
  EXPECT_STREQ(line->deviceName, "Sim Modem");
  EXPECT_EQ(Record("Status"), "Complete");
  EXPECT_EQ(DialsInProgress.load(), 0);
  EXPECT_EQ(line->IsActive(1), 1);

  // The line manager tells a connected line; the routes go through it.
  line->OnConnected();
  EXPECT_EQ(net.Commands(), (std::vector<std::string>{"ip route add 0.0.0.0/0 dev ppp0 metric 1",
                                                      "ip route add 127.1.0.0/24 dev ppp0 metric 1"}));
  EXPECT_EQ(line->defaultRouteSet, 1);
  EXPECT_EQ(line->interfaceIndex, 7u);

  // Kept in a local because Disconnect sets the line's handle to 0, and the status query below has
  // to ask about the old connection.
  HRASCONN handle = line->connectionHandle;
  EXPECT_EQ(line->Disconnect(1, 1), 1);
  EXPECT_EQ(line->stateCode, LINE_DISCONNECTED);
  EXPECT_EQ(line->connectionHandle, 0u);
  EXPECT_EQ(line->up, 0);
  RASCONNSTATUSA st{};
  st.dwSize = sizeof st;
  EXPECT_NE(RasGetConnectStatusA(handle, &st), 0u);  // released within the wait
  EXPECT_EQ(line->Disconnect(1, 1), 0);              // once per connection
}

TEST_F(Dialer, ADroppedLineIsSeenByThePollAndDialsAgain) {
  Phonebook(std::string(kIsp) + "Simulated Drop After=30\n");
  CreateLines("ISP");
  WINSOCKINTERFACE* line = Line("ISP");
  // The second round shows that a line that failed and was hung up can be dialled again with
  // nothing left over from the first connection.
  for (int round = 0; round < 2; ++round) {
    // Without this the codes of the previous round would still be in the log when Reached looks
    // for its newest entry.
    log.Clear();
    ASSERT_EQ(line->Connect(1), 1) << round;
    ASSERT_TRUE(Reached(line, LINE_CONNECTED)) << round;
    ASSERT_TRUE(Eventually([&] { return line->IsActive(1) == 0; })) << round;
    EXPECT_EQ(line->stateCode, LINE_FAILED);
    EXPECT_EQ(log.Last(line).code, LINE_FAILED);
    EXPECT_EQ(line->up, 0);
    // The drop handling hangs the line up.
    line->Disconnect(1, 1);
    EXPECT_EQ(line->stateCode, LINE_DISCONNECTED);
  }
}

TEST_F(Dialer, EveryDialFailureEndsInADropStateWithItsText) {
  // Three kinds of outcome: known failures share one code and carry a readable sentence, 1157 has
  // a code of its own with an empty text, and a number without a sentence, such as 777, is passed
  // on as the text itself.
  struct CASE {
    const char* result;
    int32_t code;
    const char* text;
  } cases[] = {
      {"busy", LINE_DIAL_ERROR_TEXT, "The line is busy."},
      {"refused", LINE_DIAL_ERROR_TEXT,
       "Access was denied because the user name or password is not valid."},
      {"no answer", LINE_DIAL_ERROR_TEXT, "There is no answer."},
      {"error 1157", LINE_DIAL_ERROR_1157, ""},
      {"error 777", LINE_DIAL_ERROR_NUMBER, "777"},
  };
  for (const CASE& c : cases) {
    Phonebook(std::string(kIsp) + "Simulated Result=" + c.result + "\n");
    FreeLinkInterfaces();
    // The log still names lines that were just freed. A new line may be allocated at the same
    // address and would then seem to have their reports, so the log is emptied before the lines
    // are created.
    log.Clear();
    CreateLines("ISP");
    WINSOCKINTERFACE* line = Line("ISP");
    ASSERT_EQ(line->Connect(1), 1) << c.result;
    ASSERT_TRUE(Reached(line, c.code)) << c.result;
    EXPECT_EQ(log.Last(line).text, c.text);
    EXPECT_EQ(line->connecting, 0) << c.result;
    EXPECT_EQ(line->up, 0);
    EXPECT_EQ(Record("Status"), "Failed");
    EXPECT_EQ(DialsInProgress.load(), 0) << c.result;
    line->Disconnect(1, 1);
    // Ends this round's dial completely, so that no thread still works with the line when the next
    // round frees it.
    OsRasShutdown();
  }
}

TEST_F(Dialer, AFailureReportedAtOnceIsNeverLost) {
  Phonebook(
      "[Fast]\nBackend=simulated\nUser Name=x\nPassword=\"\"\nSimulated Delay=0\n"
      "Simulated Result=busy\n");
  CreateLines("Fast");
  WINSOCKINTERFACE* line = Line("Fast");
  // With a delay of 0 the failure can arrive while Connect is still at work. The order varies from
  // run to run, so the dial is repeated 20 times; in each one the report must arrive, and
  // connecting and DialsInProgress must be back at 0.
  for (int i = 0; i < 20; ++i) {
    log.Clear();
    ASSERT_EQ(line->Connect(1), 1);
    ASSERT_TRUE(Reached(line, LINE_DIAL_ERROR_TEXT)) << i;
    EXPECT_EQ(line->connecting, 0);
    EXPECT_EQ(DialsInProgress.load(), 0);
    line->Disconnect(1, 1);
  }
}

TEST_F(Dialer, TheCredentialsPromptCanRefuseOrFillTheDial) {
  Phonebook("[Ask]\nBackend=simulated\nSimulated Delay=0\n");
  DialCredentialsCallback = &AskCredentials;
  CreateLines("Ask");
  WINSOCKINTERFACE* line = Line("Ask");

  // The entry has neither a user name nor a password, so Connect has to ask. The refusal ends the
  // dial inside Connect: it returns 0, and no handle and no count of a running dial remain.
  credentials.answer = 0;
  EXPECT_EQ(line->Connect(1), 0);
  EXPECT_EQ(line->stateCode, LINE_CREDENTIALS_REFUSED);
  EXPECT_EQ(log.Last(line).code, LINE_CREDENTIALS_REFUSED);
  EXPECT_EQ(line->connecting, 0);
  EXPECT_EQ(line->connectionHandle, 0u);
  EXPECT_EQ(DialsInProgress.load(), 0);

  // Given and not saved: the user name and the domain are kept, the password not.
  credentials.answer = 1;
  ASSERT_EQ(line->Connect(1), 1);
  ASSERT_TRUE(Reached(line, LINE_CONNECTED));
  EXPECT_EQ(Record("UserName"), "dave");
  EXPECT_EQ(line->dialParams.szPassword[0], '\0');  // not kept after the dial
  RASPBENTRY e;
  ASSERT_TRUE(book->ReadEntry("Ask", &e));
  EXPECT_EQ(e.userName, "dave");
  EXPECT_EQ(e.domain, "HOME");
  EXPECT_EQ(e.passwordSaved, 0);
  line->Disconnect(1, 1);

  // Saved: scrambled in a file only its owner may read; no prompt next time.
  credentials.save = 1;
  // The prompt still appears here, because the dial before it stored only the user name and the
  // domain. This time the password is kept as well.
  ASSERT_EQ(line->Connect(1), 1);
  ASSERT_TRUE(Reached(line, LINE_CONNECTED));
  line->Disconnect(1, 1);
  ASSERT_TRUE(book->ReadEntry("Ask", &e));
  EXPECT_EQ(e.password, "pa55");
  // ReadEntry gives the password back in clear, while the text of the file must not contain it.
  EXPECT_EQ(dir.Read(kPhonebookFile).find("pa55"), std::string::npos);
  EXPECT_EQ(dir.Mode(kPhonebookFile), 0600u);
  int asked = credentials.asked;
  ASSERT_EQ(line->Connect(1), 1);
  // The counter has not moved, so this dial took the stored password instead of asking.
  EXPECT_EQ(credentials.asked, asked);
  ASSERT_TRUE(Reached(line, LINE_CONNECTED));
}

TEST_F(Dialer, HangingUpWhileDiallingEndsTheDialForGood) {
  Phonebook(
      "[Slow]\nBackend=simulated\nUser Name=x\nPassword=\"\"\nSimulated Delay=200\n");
  CreateLines("Slow");
  WINSOCKINTERFACE* line = Line("Slow");
  ASSERT_EQ(line->Connect(1), 1);
  // The simulated delay of 200 keeps the line in this state long enough for the poll to see it and
  // for the hang-up to fall in the middle of the dial.
  ASSERT_TRUE(Reached(line, LINE_DEVICE_CONNECTING));
  EXPECT_EQ(line->Disconnect(1, 1), 1);
  EXPECT_EQ(line->stateCode, LINE_DISCONNECTED);
  EXPECT_EQ(Record("Status"), "Failed");
  EXPECT_EQ(DialsInProgress.load(), 0);
  OsRasShutdown();  // every dial thread has ended
  // Checked only after the shutdown: with the dial threads ended no further report can come, so
  // the absence of LINE_CONNECTED is final.
  for (int32_t code : log.Codes(line)) EXPECT_NE(code, LINE_CONNECTED);
  EXPECT_EQ(line->up, 0);
}

TEST_F(Dialer, WithTheDialingLimitASecondDialIsBusy) {
  CommSettings.dialingLimit = 1;
  Phonebook(
      "[One]\nBackend=simulated\nUser Name=x\nPassword=\"\"\nSimulated Delay=100\n"
      "[Two]\nBackend=simulated\nUser Name=x\nPassword=\"\"\nSimulated Delay=100\n");
  CreateLines("One,Two");
  ASSERT_EQ(Line("One")->Connect(1), 1);
  // The first dial is still running and takes up the single place. The refusal must leave
  // connecting at 0, or the second line could never be dialled later.
  EXPECT_EQ(Line("Two")->Connect(1), 0);
  EXPECT_EQ(Line("Two")->stateCode, LINE_BUSY);
  EXPECT_EQ(Line("Two")->connecting, 0);
  Line("One")->Disconnect(1, 1);
  // Hanging up the first line gives its place back at once, even though that dial never got as far
  // as connecting.
  EXPECT_EQ(Line("Two")->Connect(1), 1);
}

TEST_F(Dialer, WithoutRemoteAccessALineCannotDial) {
  // The order matters. The probe has to run while RASAPI32.DLL is unregistered, and the libraries
  // are registered again afterwards without a new probe. So this test sees no remote access, while
  // the probes of later tests find it again.
  ReleaseRemoteAccess();
  OsUnregisterLibrary("RASAPI32.DLL");
  ProbeRemoteAccess();
  OsRegisterRemoteAccessLibraries();
  EXPECT_EQ(RemoteAccess.available, 0);
  EXPECT_EQ(RemoteAccess.ipHelper, 0);
  Phonebook(kIsp);
  CreateLines("ISP");
  EXPECT_EQ(Line("ISP")->Connect(1), 0);
  EXPECT_EQ(Line("ISP")->stateCode, LINE_CANNOT_DIAL);
  // LINE_CANNOT_DIAL carries its reason as a number in the text: "1" when remote access is absent,
  // "2" when a dial extension line has no DialerProfile.
  EXPECT_EQ(log.Last(Line("ISP")).text, "1");
}

TEST_F(Dialer, LineNamesMakeNetworkSatelliteAndPhonebookLines) {
  // With the 256 letters the name is longer than a line can hold. The list below also mixes commas
  // and blanks as separators and uses quotes for names that contain blanks.
  std::string longName = "\"Network Connection (via " + std::string(256, 'x') + ")\"";
  int up = CreateLines(("\"Network Connection (via Dynamic IP Address)\", "
                        "\"Wendrake Satellite (via 127.3.0.9:8080)\" ISP " +
                        longName + " \"Network Connection (via eth0)\"")
                           .c_str());
  EXPECT_EQ(up, 0);  // a satellite starts down, a dynamic network line is only configured
  WINSOCKINTERFACE* dynamic = Line("Network Connection (via Dynamic IP Address)");
  ASSERT_NE(dynamic, nullptr);
  EXPECT_EQ(dynamic->dialUp, 0);
  EXPECT_STREQ(dynamic->addressText, "0.0.0.0");
  EXPECT_EQ(dynamic->stateCode, LINE_CONFIGURED);
  WINSOCKINTERFACE* satellite = Line("Wendrake Satellite (via 127.3.0.9:8080)");
  ASSERT_NE(satellite, nullptr);
  EXPECT_EQ(satellite->port, 8080);
  EXPECT_EQ(satellite->address, A("127.3.0.9"));
  EXPECT_EQ(satellite->satellite, 1);
  EXPECT_EQ(satellite->up, 0) << "up only when its lender reports its line connected";
  EXPECT_EQ(satellite->down, 0);
  EXPECT_EQ(Line("ISP")->dialUp, 1);
  EXPECT_EQ(Line("ISP")->lineNumber, 3);
  // A name too long for a line is left out.
  EXPECT_EQ(Line(("Network Connection (via " + std::string(256, 'x') + ")").c_str()), nullptr);
  WINSOCKINTERFACE* lan = Line("Network Connection (via eth0)");
  ASSERT_NE(lan, nullptr);
  // Only the adapter's name is given; the address and the index come from the simulated interface
  // list.
  EXPECT_EQ(lan->address, A("127.5.0.2"));
  EXPECT_EQ(lan->interfaceIndex, 2u);
  // Numbers go to lines that are really made. The ISP line has 3, and the overlong name between
  // the two used none, so this one gets 4.
  EXPECT_EQ(lan->lineNumber, 4);

  // Known lines are used again, never appended twice.
  int32_t count = LinkInterfaces->Count();
  CreateLines("ISP");
  EXPECT_EQ(LinkInterfaces->Count(), count);
  WINSOCKINTERFACE* isp = Line("ISP");
  // A line marked as freed but still in the list is taken back into use when it is named again:
  // the same object, with the mark cleared.
  isp->freed = 1;
  CreateLines("ISP");
  EXPECT_EQ(LinkInterfaces->Count(), count);
  EXPECT_EQ(Line("ISP"), isp);
  EXPECT_EQ(isp->freed, 0);
  EXPECT_EQ(CreateLines("\"Wendrake Satellite (via 127.3.0.9:99999)\""), 0);
}

// Counts calls of the hook that runs when a line is declared connected. It catches a line that is
// declared connected for a moment and then taken back, which the final state would not show.
std::atomic<int> g_linesDeclaredConnected{0};
void CountDeclaredConnected(WINSOCKINTERFACE*) { ++g_linesDeclaredConnected; }

// A network line is declared connected only while its adapter is up; one whose
// adapter is down fails, is never declared connected (not even for a moment: the
// line figures are not reset for it), and connects once it is up.
TEST_F(Dialer, ANetworkLineWhoseAdapterIsDownStaysDown) {
  LINEFIGURESFN savedHook = LineFiguresResetHook;
  LineFiguresResetHook = &CountDeclaredConnected;
  struct CASE {
    bool adminUp, operUp;
    // All four combinations of the two flags are tried; the line may connect only when both are
    // set.
    int connects;
  } cases[] = {{true, true, 1}, {false, false, 0}, {true, false, 0}, {false, true, 0}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.adminUp << c.operUp);
    OSNETIF eth2 = Iface("eth2", 4, OSIF_ETHERNET, "127.6.0.2");
    eth2.adminUp = c.adminUp;
    eth2.operUp = c.operUp;
    net.SetInterfaces({Iface("lo", 1, OSIF_LOOPBACK, "127.0.0.1"), eth2});
    CreateLines("\"Network Connection (via eth2)\"");
    WINSOCKINTERFACE* lan = Line("Network Connection (via eth2)");
    ASSERT_NE(lan, nullptr);
    ASSERT_EQ(lan->interfaceIndex, 4u);
    log.Clear();
    g_linesDeclaredConnected = 0;
    EXPECT_EQ(lan->Connect(1), c.connects);
    EXPECT_EQ(g_linesDeclaredConnected.load(), c.connects);
    EXPECT_EQ(lan->up, c.connects);
    EXPECT_EQ(lan->stateCode, c.connects ? LINE_CONNECTED : LINE_FAILED);
    // A copy taken before the adapter is brought up below, so the successful second Connect cannot
    // add its LINE_CONNECTED to these codes.
    const std::vector<int32_t> told = log.Codes(lan);
    if (!c.connects) {
      EXPECT_EQ(std::count(told.begin(), told.end(), LINE_CONNECTED), 0);
      EXPECT_EQ(lan->IsActive(1), 0);
      // The adapter comes up: the next connect brings the line up.
      eth2.adminUp = eth2.operUp = true;
      net.SetInterfaces({Iface("lo", 1, OSIF_LOOPBACK, "127.0.0.1"), eth2});
      EXPECT_EQ(lan->Connect(1), 1);
      EXPECT_EQ(lan->up, 1);
    }
    lan->Disconnect(0, 1);
    // CreateLines uses known lines again, so the list is emptied to give the next combination a
    // new line.
    FreeLinkInterfaces();
  }
  LineFiguresResetHook = savedHook;
}

TEST_F(Dialer, ConnectableNamesListEntriesThenNumberedAdapters) {
  Phonebook(std::string(kIsp) + "[Backup]\nBackend=simulated\n");
  // Two entries with the same name and index stand for one adapter with two addresses, and it must
  // be listed once. The PPP interface must not appear among the adapters.
  net.SetInterfaces({Iface("eth0", 2, OSIF_ETHERNET, "127.5.0.2"),
                     Iface("eth0", 2, OSIF_ETHERNET, "127.5.1.2"),
                     Iface("ppp0", 7, OSIF_PPP, "127.1.0.1")});
  CommSettings.localNetworking = 1;
  char* list = ListConnectionNames();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  // The list is a run of NUL-terminated names closed by an empty one. Each step passes one name
  // and its NUL, and the loop stops at the empty name.
  for (const char* p = list; *p; p += std::strlen(p) + 1) names.emplace_back(p);
  FreeConnectionNames(list);
  EXPECT_EQ(names, (std::vector<std::string>{"ISP", "Backup", "Network Connection (via eth0)"}));

  // Two adapters of one description are told apart by a number.
  OSNETIF second = Iface("eth0", 4, OSIF_ETHERNET, "127.5.2.2");
  net.SetInterfaces({Iface("eth0", 2, OSIF_ETHERNET, "127.5.0.2"), second});
  list = ListConnectionNames();
  names.clear();
  for (const char* p = list; *p; p += std::strlen(p) + 1) names.emplace_back(p);
  FreeConnectionNames(list);
  EXPECT_EQ(names.back(), "Network Connection (via eth0 #2)");

  // Three answers: 1 when the entry names no servers of its own, 0 when it does, as in the
  // phonebook written below, and -1 when there is no such entry.
  EXPECT_EQ(PhonebookEntryNeedsDns("ISP"), 1);
  EXPECT_EQ(PhonebookEntryNeedsDns("Nobody"), -1);
  Phonebook(std::string(kIsp) + "Specific Name Servers=YES\nDNS Server=127.0.0.53\n");
  EXPECT_EQ(PhonebookEntryNeedsDns("ISP"), 0);
  EXPECT_EQ(CreatePhonebookEntry(nullptr), 0);
  EXPECT_EQ(EditPhonebookEntry(nullptr, "ISP"), 0);
}

TEST_F(Dialer, TheLineConnectedMessageCompletesTheLine) {
  Phonebook(kIsp);
  CreateLines("ISP");
  WINSOCKINTERFACE* line = Line("ISP");
  // Nothing is dialled here, so the connection record and the connecting flag that Connect would
  // leave behind are set up by hand.
  PrepareConnectionRecord();
  line->connecting = 1;
  // The line travels as a pointer in the last argument. 1 means the message was handled; kWsDial
  // without a line gives 0 below.
  EXPECT_EQ(DialMessageHandler(nullptr, nullptr, kWsLineConnected, 0,
                               reinterpret_cast<LPARAM>(line)),
            1);
  EXPECT_EQ(line->up, 1);
  EXPECT_EQ(line->connecting, 0);
  EXPECT_EQ(line->stateCode, LINE_CONNECTED);
  EXPECT_EQ(log.Last(line).code, LINE_CONNECTED);
  EXPECT_EQ(DialMessageHandler(nullptr, nullptr, kWsDial, 0, 0), 0);
}

// ---- Routes ---------------------------------------------------------------------------

class Routes : public Dialer {
 protected:
  // A dial-up line that is up with an address, as after a dial.
  WINSOCKINTERFACE* UpLine(const char* name, const char* address, uint32_t index) {
    CreateLines(name);
    WINSOCKINTERFACE* line = Line(name);
    line->MarkUp();
    // An invented handle that makes the line look dialled. Remote access does not know it, so the
    // TearDown of this class has to clear it before the lines are freed.
    line->connectionHandle = 0x900 + index;
    line->address = A(address);
    std::snprintf(line->addressText, sizeof line->addressText, "%s", address);
    line->subnetMask = A("255.255.255.0");
    // Has to be the index of an interface from Dialer::SetUp, 7 for ppp0 or 8 for ppp1, because
    // the recorded commands name the device.
    line->interfaceIndex = index;
    return line;
  }
  void TearDown() override {
    // The handles above were never dialled.
    for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode(); n = n->next)
      if (auto* w = dynamic_cast<WINSOCKINTERFACE*>(n->As<LINKINTERFACE>())) w->connectionHandle = 0;
    g_routeLines.clear();
    g_routeCalls = 0;
    g_routeAnswers[0] = g_routeAnswers[1] = 0;
    // Runs last, since it frees the very lines whose handles were cleared above.
    Dialer::TearDown();
  }
};

TEST_F(Routes, LinesInOneSubnetGetRisingMetricsOrTheFixedOne) {
  WINSOCKINTERFACE* one = UpLine("One", "127.1.0.1", 7);
  WINSOCKINTERFACE* two = UpLine("Two", "127.1.0.2", 8);
  one->defaultRouteSet = 1;
  UpdateRoutes(two, 1);
  // An update for line two writes the routes of every line that is up, in list order: a default
  // and a subnet route each, metric 1 for the first line and 2 for the second.
  EXPECT_EQ(net.Commands(), (std::vector<std::string>{
                                "ip route add 0.0.0.0/0 dev ppp0 metric 1",
                                "ip route add 127.1.0.0/24 dev ppp0 metric 1",
                                "ip route add 0.0.0.0/0 dev ppp1 metric 2",
                                "ip route add 127.1.0.0/24 dev ppp1 metric 2",
                            }));
  EXPECT_EQ(two->routesUpdated, 1);
  // Once per change: nothing more until the routes are marked for update.
  net.ClearCommands();
  UpdateRoutes(two, 1);
  EXPECT_TRUE(net.Commands().empty());

  // A route already there with the same interface and metric is not written again.
  MarkRoutesForUpdate();
  // The mark lets the update run again, but each route is found in the table with the same
  // interface and metric, so no command is issued.
  UpdateRoutes(two, 1);
  EXPECT_TRUE(net.Commands().empty());

  CommSettings.fixedRoutingMetric = 5;
  MarkRoutesForUpdate();
  net.ClearCommands();
  UpdateRoutes(two, 1);
  // Metric 5 differs from the 1 and 2 in the table, so all four routes are written again, both
  // lines now with the same metric.
  EXPECT_EQ(net.Commands().size(), 4u);
  for (const std::string& c : net.Commands()) EXPECT_NE(c.find("metric 5"), std::string::npos) << c;
  // Routes with the earlier metrics 1 and 2 may still stand beside the new ones; any other value
  // would be wrong.
  for (const OSROUTE& r : net.Routes()) EXPECT_EQ(r.metric == 5 || r.metric <= 2, true);

  CommSettings.dynamicRoutingUpdate = 0;
  MarkRoutesForUpdate();
  net.ClearCommands();
  UpdateRoutes(two, 1);
  EXPECT_TRUE(net.Commands().empty());
}

TEST_F(Routes, TheMaximumOfDefaultRoutesLeavesTheRestOut) {
  CommSettings.maximumDefaultRoutes = 1;
  CommSettings.phonebookRoutingUpdate = 1;
  WINSOCKINTERFACE* one = UpLine("One", "127.1.0.1", 7);
  UpLine("Two", "127.1.0.2", 8);
  // Remote access sets the updated line's own default route; the count starts at 1.
  UpdateRoutes(one, 1);
  // With phonebookRoutingUpdate on, the default route of the updated line counts as set already.
  // The count starts at 1 and meets the maximum of 1, so line two gets nothing either.
  EXPECT_TRUE(net.Commands().empty());
  CommSettings.phonebookRoutingUpdate = 0;
  MarkRoutesForUpdate();
  UpdateRoutes(one, 1);
  // Now the count starts at 0. Line one takes the only place, and line two is left out together
  // with its subnet route.
  EXPECT_EQ(net.Commands(), (std::vector<std::string>{"ip route add 0.0.0.0/0 dev ppp0 metric 1",
                                                      "ip route add 127.1.0.0/24 dev ppp0 metric 1"}));
}

TEST_F(Routes, WithoutTheRouteTableTheRouteProgramIsRun) {
  // Turns off the route table calls, so SetRoute has to go through RouteRunner, which records the
  // command text here.
  RemoteAccess.ipHelper = 0;
  RouteRunner = &RecordRoute;
  WINSOCKINTERFACE* line = UpLine("One", "127.1.0.1", 7);
  // A mask of 0 asks for the default route, so both the destination and the mask are written as
  // 0.0.0.0.
  EXPECT_EQ(SetRoute(line, 0, 1), 1);
  EXPECT_EQ(g_routeLines,
            (std::vector<std::string>{"ADD 0.0.0.0 MASK 0.0.0.0 127.1.0.1 METRIC 1"}));
  // A route that exists is changed, and that counts as set.
  g_routeLines.clear();
  g_routeCalls = 0;
  // ADD is answered with 2, which makes SetRoute try CHANGE. The second answer is still 0, so the
  // route counts as set.
  g_routeAnswers[0] = 2;
  EXPECT_EQ(SetRoute(line, A("255.255.255.0"), 3), 1);
  EXPECT_EQ(g_routeLines, (std::vector<std::string>{
                              "ADD 127.1.0.0 MASK 255.255.255.0 127.1.0.1 METRIC 3",
                              "CHANGE 127.1.0.0 MASK 255.255.255.0 127.1.0.1 METRIC 3"}));
  g_routeCalls = 0;
  // The first answer is still 2 from above, so now ADD and CHANGE both fail and SetRoute returns
  // 0.
  g_routeAnswers[1] = 2;
  EXPECT_EQ(SetRoute(line, 0, 1), 0);

  // The real runner carries the line out on the simulated network.
  RouteRunner = &OsRouteExe;
  net.ClearCommands();
  EXPECT_EQ(SetRoute(line, 0, 1), 1);
  EXPECT_EQ(net.Commands(),
            (std::vector<std::string>{"ip route add 0.0.0.0/0 dev ppp0 metric 1"}));
}

TEST_F(Routes, TheConnectionRecordKeyIsMadeWhenMissing) {
  EXPECT_FALSE(PlatformRegistry().KeyExists(HKEY_LOCAL_MACHINE, kConnectionKey));
  SetConnectionStatus("Dialing");
  EXPECT_TRUE(PlatformRegistry().KeyExists(HKEY_LOCAL_MACHINE, kConnectionKey));
  EXPECT_EQ(Record("Status"), "Dialing");
  // A value that looks like a number stays text.
  WINSOCKINTERFACE* line = UpLine("0x1234", "127.1.0.1", 7);
  std::strcpy(line->dialParams.szUserName, "0xbeef");
  WriteConnectionRecord(line, nullptr);
  EXPECT_EQ(Record("UserName"), "0xbeef");
  EXPECT_EQ(Record("CurrentPBEntry"), "0x1234");
  // No phone number was available in this call, so the value is never written, unlike after a dial
  // of the ISP entry.
  EXPECT_EQ(Record("PhoneNumber"), "<none>");
}

TEST_F(Routes, TelephonyIsAbsentSoTheRateComesFromRemoteAccessOnly) {
  EXPECT_EQ(TapiConnectSpeed("modem", "Sim Modem"), 0u);
  EXPECT_EQ(GetConnectSpeed("Nobody", 0), 0u);
  TapiCallbackProc(4, 19, 0, 0, 0, 0);
  TapiCallbackProc(2, 19, 0, 0, 0, 0);
  TapiCallbackProc(9, 7, 0, 0, 0, 0);
  EXPECT_EQ(TapiLineDevices(), 5);
}

// ---- A phonebook entry with real connect and disconnect commands -----------------

TEST_F(Dialer, TheCommandBackendRunsTheEntrysScripts) {
  std::string up = dir / "up.sh", down = dir / "down.sh";
  // The script saves what it gets on standard input and prints a CONNECT line, from which the
  // line's speed of 64000 is taken.
  dir.Write("up.sh", "#!/bin/sh\ncat > \"" + (dir / "stdin") + "\"\necho CONNECT 64000\n");
  dir.Write("down.sh", "#!/bin/sh\necho \"$@\" > \"" + (dir / "down") + "\"\n");
  // The scripts are started as programs, so their files need the execute permission.
  chmod(up.c_str(), 0700);
  chmod(down.c_str(), 0700);
  Phonebook("[Cmd]\nBackend=command\nInterface=lo\nConnect Timeout=5\nUser Name=frank\n"
            "Connect Command=\"" + up + "\"\nDisconnect Command=\"" + down + "\" Cmd\n");
  credentials.user = "frank";
  credentials.password = "s3cret";
  DialCredentialsCallback = &AskCredentials;
  CreateLines("Cmd");
  WINSOCKINTERFACE* line = Line("Cmd");
  ASSERT_EQ(line->Connect(1), 1);
  ASSERT_TRUE(Reached(line, LINE_CONNECTED));
  EXPECT_STREQ(line->addressText, "127.0.0.1");
  EXPECT_EQ(line->connectSpeed, 64000u);
  // The credentials arrive on standard input as two lines, the user name and then the password.
  EXPECT_EQ(dir.Read("stdin"), "frank\ns3cret\n");
  line->Disconnect(1, 1);
  // Ends the connection's work before the file of the disconnect script is read. That file holds
  // the argument given after the quoted command, "Cmd".
  OsRasShutdown();
  EXPECT_EQ(dir.Read("down"), "Cmd\n");
}

TEST(Phonebook, EntriesAreReadFromTheirSectionsAndMalformedValuesAreLeftOut) {
  TEMPDIR dir;
  // Four values are malformed: a number with a letter after it, an address part above 255, an
  // unknown escape in the password and a word that is no boolean. Each must leave its field at the
  // default and must not spoil the keys beside it.
  dir.Write(kPhonebookFile,
            "; dial-up entries\n[Home ISP]\nBackend=simulated\nEntry Type=7x\n"
            "DNS Server=127.0.0.999\nSecond DNS Server=127.0.0.54\nPassword=\"\\q\"\n"
            "Remote Default Gateway=maybe\nSimulated Delay=5\n[Empty]\n");
  PROFILEPHONEBOOK book(dir / kPhonebookFile);
  RASPBENTRY e;
  // Section names are found without regard to case, while the entry keeps the spelling used in the
  // file.
  ASSERT_TRUE(book.ReadEntry("home isp", &e));
  EXPECT_EQ(e.name, "Home ISP");
  EXPECT_EQ(e.entryType, uint32_t{RASET_Phone});
  EXPECT_EQ(e.dns, 0u);
  EXPECT_EQ(e.dnsAlt, A("127.0.0.54"));
  EXPECT_EQ(e.passwordSaved, 0);
  EXPECT_EQ(e.options, 0u);
  EXPECT_EQ(e.Setting("Simulated Delay"), "5");
  EXPECT_TRUE(book.ReadEntry("Empty", &e));
  EXPECT_EQ(e.backend, "command");
  EXPECT_FALSE(book.ReadEntry("Nobody", &e));
  EXPECT_FALSE(book.ReadEntry("", &e));
  EXPECT_EQ(book.EntryNames(), (std::vector<std::string>{"Home ISP", "Empty"}));

  // A value without a key, and a section without a name, hide nothing after them.
  dir.Write("HIDING.INI",
            "[]\nk=v\n[Dial]\nBackend=simulated\n= x\nConnect Command=up\nUser Name=erin\n");
  PROFILEPHONEBOOK hiding(dir / "HIDING.INI");
  ASSERT_TRUE(hiding.ReadEntry("Dial", &e));
  EXPECT_EQ(e.Setting("Connect Command"), "up");
  EXPECT_EQ(e.userName, "erin");
  EXPECT_EQ(hiding.EntryNames(), (std::vector<std::string>{"Dial"}));
  // What it writes back reads back the same, and only its owner can read it.
  ASSERT_EQ(::chmod((dir / "HIDING.INI").c_str(), 0644), 0);
  e.password = "secret";
  e.passwordSaved = 1;
  ASSERT_TRUE(hiding.WriteEntry(e));
  EXPECT_EQ(dir.Mode("HIDING.INI"), 0600u);
  RASPBENTRY back;
  ASSERT_TRUE(hiding.ReadEntry("Dial", &back));
  EXPECT_EQ(back.Setting("Connect Command"), "up");
  EXPECT_EQ(back.password, "secret");

  PROFILEPHONEBOOK missing(dir / "NONE.INI");
  EXPECT_FALSE(missing.ReadEntry("Home ISP", &e));
  EXPECT_TRUE(missing.EntryNames().empty());
  // A section name of 100000 characters must not upset the reader; looking up another name simply
  // finds nothing.
  dir.Write("BIG.INI", "[" + std::string(100000, 'n') + "]\nBackend=simulated\n");
  PROFILEPHONEBOOK big(dir / "BIG.INI");
  EXPECT_FALSE(big.ReadEntry("x", &e));
  // An entry whose name is longer than a listed name is not listed cut short.
  dir.Write("LONG.INI", "[" + std::string(254, 'n') + " x]\nBackend=simulated\n[Dial]\nk=v\n");
  PROFILEPHONEBOOK longName(dir / "LONG.INI");
  EXPECT_EQ(longName.EntryNames(), (std::vector<std::string>{"Dial"}));
  // The section name has 256 characters: 254 letters, a blank and an x. Cut to 255 it would end in
  // the blank, and that shortened form must not be accepted as the entry's name.
  EXPECT_FALSE(longName.ReadEntry(std::string(254, 'n') + " ", &e));
}

// Values holding a NUL byte or a carriage return are read as text up to it
// (trimmed), as an entry is written and as the backend takes them; a key that
// could not be written back (a NUL or a carriage return in it, or too long to be
// listed whole) is no setting and
// hides none after it. An entry read and written back reads the same.
TEST(Phonebook, ValuesWithNulBytesReadAsTextAndWriteBackTheSame) {
  struct CASE {
    const char* what;
    // Lines with a NUL inside are built with an explicit length, or the string would end at the
    // NUL. The count takes in the NUL and the newline: "Device Name=tty", the NUL, "S0" and the
    // newline make 15 + 1 + 2 + 1 = 19. Adjust it when you change a text.
    std::string line;
    std::string key;
    std::string want;
  } cases[] = {
      {"setting", std::string("Connect Command=pppd\0 call x\n", 29), "Connect Command", "pppd"},
      {"setting that starts with NUL", std::string("Simulated Delay=\0005\n", 19), "Simulated Delay", ""},
      {"own field", std::string("Device Name=tty\0S0\n", 19), "Device Name", "tty"},
      {"blanks before the NUL", std::string("Device Name=x \t\0y\n", 18), "Device Name", "x"},
      {"carriage return in a value", "Connect Command=pppd \r call x\n", "Connect Command", "pppd"},
      {"NUL in a key", std::string("Bad\0Key=1\nConnect Timeout=30\n", 29), "Connect Timeout",
       "30"},
      {"carriage return in a key", "Bad\rKey=1\nConnect Timeout=30\n", "Connect Timeout", "30"},
      // Listed names are cut to 255 characters: this one would be cut after a blank.
      {"key longer than a listed name", std::string(254, 'k') + " x=1\nConnect Timeout=30\n",
       "Connect Timeout", "30"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    TEMPDIR dir;
    dir.Write(kPhonebookFile, "[ISP]\nBackend=simulated\n" + c.line);
    PROFILEPHONEBOOK book(dir / kPhonebookFile);
    RASPBENTRY e;
    ASSERT_TRUE(book.ReadEntry("ISP", &e));
    // Device Name has a field of its own, the other keys are kept among the settings. The "?"
    // comes back for a missing key, so an empty value can be told from none.
    const std::string got = c.key == "Device Name" ? e.deviceName : e.Setting(c.key.c_str(), "?");
    EXPECT_EQ(got, c.want);
    // Exactly one setting shows that the unusable key was dropped rather than kept under a
    // shortened name. A device name does not count as a setting.
    EXPECT_EQ(e.settings.size(), size_t(c.key == "Device Name" ? 0 : 1));
    PROFILEPHONEBOOK copy(dir / "COPY.INI");
    ASSERT_TRUE(copy.WriteEntry(e));
    RASPBENTRY back;
    ASSERT_TRUE(copy.ReadEntry("ISP", &back));
    EXPECT_EQ(back.deviceName, e.deviceName);
    EXPECT_EQ(back.settings, e.settings);
  }
}

TEST_F(Dialer, TheModulesPhonebookFollowsTheConfigurationDirectory) {
  Phonebook(kIsp);
  // With null the phonebook is taken from the configuration directory in the control block, which
  // SetUp pointed at the temporary directory.
  PROFILEPHONEBOOK* current = InstallPhonebook(nullptr);
  EXPECT_EQ(current->Path(), dir / kPhonebookFile);
  RASPBENTRY e;
  EXPECT_TRUE(current->ReadEntry("ISP", &e));
  EXPECT_EQ(e.Setting("Simulated Speed"), "33600");
}

// ---- Dialling through the sockets library's dial extension ------------------------------

namespace {

// A dial extension whose answers the test scripts.
struct FAKEEXTENSION {
  // The members are atomic because the extension can be called on the library's event thread while
  // the test changes the answers and reads the counters.
  std::atomic<int> dialAnswer{0};
  std::atomic<int> online{0};
  std::atomic<int> dials{0};
  std::atomic<int> hangUps{0};
  std::atomic<int32_t> lastEntry{-1};
};
FAKEEXTENSION g_extension;
// An answer of 0 is success and puts the line online. Any other value is a refusal, which still
// counts as a dial but leaves the online flag alone.
int FakeDialModem(int32_t entry) {
  g_extension.lastEntry = entry;
  ++g_extension.dials;
  int answer = g_extension.dialAnswer.load();
  if (answer == 0) g_extension.online = 1;
  return answer;
}
int FakeHangUpModem(int32_t entry) {
  g_extension.lastEntry = entry;
  ++g_extension.hangUps;
  g_extension.online = 0;
  return 0;
}
int FakeIsOnline(int32_t) { return g_extension.online.load(); }

}  // namespace

// A line dialled through a dial extension in a library of its own ("Extension DLL
// Name"), with the host's addresses given by the test's resolver.
class DialExtensionTest : public Dialer {
 protected:
  void SetUp() override {
    Dialer::SetUp();
    g_extension.dialAnswer = 0;
    g_extension.online = 0;
    g_extension.dials = 0;
    g_extension.hangUps = 0;
    OsRegisterSocketLibraries();
    // Remembered so that TearDown removes only the libraries that this test's dials add to the
    // registry.
    registered = WinsockDlls ? WinsockDlls->Count() : 0;
    // Static, so that the table stays valid after SetUp has returned, for as long as the library
    // is registered.
    static const OSLIBENTRY entries[] = {
        {"WSADialModem", 0, reinterpret_cast<void*>(&FakeDialModem)},
        {"WSAHangUpModem", 0, reinterpret_cast<void*>(&FakeHangUpModem)},
        {"WSAIsOnline", 0, reinterpret_cast<void*>(&FakeIsOnline)}};
    OsRegisterLibrary("FAKEDIAL.DLL", entries, 3);
    OsSetSocketResolver([](const char*, std::string& canonical, std::vector<uint32_t>& addresses) {
      canonical = "gateway";
      // The host reports two addresses. The first is given to the LAN interface below, so the
      // second is the one the dial can claim for the line.
      addresses = {A("127.4.0.2"), A("127.9.0.7")};
      return 0;
    });
    profile = new PROFILE(nullptr, 0, 1);
    profile->AddRef();
    profile->SetString("Winsock Control", "Dialer Extensions", "ON");
    profile->SetString("Winsock Control", "Extension DLL Name", "FAKEDIAL.DLL");
    profile->SetString("Winsock Control", "Status Window", "Modem Dialer");
    profile->SetString("Winsock Control", "Hide Window", "YES");
    profile->SetString("Winsock Control", "Logout Command", "40001");
    DialerProfile = profile;
    CommSettings.asyncSelect = 0;
    CommSettings.asyncDns = 0;

    Phonebook(kIsp);
    CreateLines("ISP");
    line = Line("ISP");
    line->extensionEntry = 4;
    control = new WINSOCKCONTROL();
    control->AddRef();
    // Set before the settings are read, because a control without a dial line takes only the
    // library name from the profile.
    control->dialLine = line;
    ReadWinsockSettings(control, profile);
    line->SetDialControl(control, 1);
    // The LAN address belongs to a local interface already.
    lan = new TCPINTERFACE("lan");
    lan->address = A("127.4.0.2");
    lan->subnetMask = A("255.255.255.0");
    lan->AddRef();
    LocalInterfaces->Append(lan);
  }
  void TearDown() override {
    if (control->library) HangUpDialExtension(control, 1);
    // Asked again because the hang-up above may already have made the control leave its library.
    if (control->library) StopWinsock(control, 1);
    control->Release();
    LocalInterfaces->Clear(1);
    DialerProfile = nullptr;
    profile->Release();
    OsSetSocketResolver({});
    OsUnregisterLibrary("FAKEDIAL.DLL");
    // A dial registers its library until the module ends: the registry's
    // reference goes here, so that the tests after this one find no library.
    for (int guard = 8; guard > 0 && WinsockDlls && WinsockDlls->Count() > registered; --guard) {
      WINSOCKDLL* added = WinsockDlls->RemoveLast();
      if (!added) break;
      // Cleared before the release, as the library has left the registry and must not refer to its
      // old place there.
      added->registration = nullptr;
      added->Release();
    }
    Dialer::TearDown();
  }
  WINSOCKDLL* Library() { return control->library; }
  // The thread counts as ended when its object is gone or its id is 0. The library must stay alive
  // during the poll, so callers hold a reference or rely on the one the registry has.
  bool ThreadEnded(WINSOCKDLL* library) {
    return Eventually([&] { return !library->eventThread || library->eventThread->ThreadId() == 0; });
  }

  PROFILE* profile = nullptr;
  WINSOCKCONTROL* control = nullptr;
  WINSOCKINTERFACE* line = nullptr;
  TCPINTERFACE* lan = nullptr;
  int32_t registered = 0;  // libraries in the registry before the test
};

TEST_F(DialExtensionTest, TheSettingsOfTheDialLineAreReadIntoTheControl) {
  // The profile has no "DLL Name", so this is the default. The extension DLL is a separate setting
  // and does not replace it.
  EXPECT_STREQ(control->libraryName, "WS2_32.DLL");
  EXPECT_STREQ(control->dialerWindowTitle, "Modem Dialer");
  EXPECT_EQ(control->dialerExtensions, 1);
  EXPECT_EQ(control->hideDialerWindow, 1);

  // A control without a dial line reads only the library name; lower-case words
  // are not booleans.
  PROFILE* other = new PROFILE(nullptr, 0, 1);
  other->AddRef();
  other->SetString("Winsock Control", "DLL Name", "WSOCK32.DLL");
  other->SetString("Winsock Control", "Dialer Extensions", "on");
  other->SetString("Winsock Control", "Status Window", "Modem Dialer");
  WINSOCKCONTROL* service = new WINSOCKCONTROL();
  service->AddRef();
  ReadWinsockSettings(service, other);
  EXPECT_STREQ(service->libraryName, "WSOCK32.DLL");
  EXPECT_STREQ(service->dialerWindowTitle, "");
  service->dialLine = line;
  ReadWinsockSettings(service, other);
  EXPECT_STREQ(service->libraryName, "WSOCK32.DLL");  // a name once set stays
  EXPECT_EQ(service->dialerExtensions, 0);
  EXPECT_STREQ(service->dialerWindowTitle, "Modem Dialer");
  ReadWinsockSettings(service, nullptr);  // no profile: nothing changes, nothing breaks
  EXPECT_EQ(service->profile, nullptr);
  service->Release();
  other->Release();
}

TEST_F(DialExtensionTest, ADialConnectsWithTheDialledAddressAndAHangUpEndsTheThread) {
  ASSERT_EQ(line->Connect(1), 1);
  ASSERT_TRUE(Reached(line, LINE_CONNECTED));
  WINSOCKDLL* library = Library();
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(g_extension.dials.load(), 1);
  EXPECT_EQ(g_extension.lastEntry.load(), 4);
  EXPECT_NE(library->extensionModule, nullptr);
  EXPECT_EQ(line->up, 1);
  EXPECT_EQ(line->connecting, 0);
  // The LAN address stays the LAN's: the line gets the address the dial added.
  EXPECT_STREQ(line->addressText, "127.9.0.7");
  std::vector<int32_t> codes = log.Codes(line);
  ASSERT_GE(codes.size(), 2u);
  // The line passes through LINE_CONFIGURED, where it gets its address, right before it is
  // reported connected.
  EXPECT_EQ(codes[codes.size() - 2], LINE_CONFIGURED);
  EXPECT_EQ(IsDialerOnline(control), 1);
  EXPECT_EQ(IsDialExtensionBusy(control), 0);
  EXPECT_EQ(line->IsActive(1), 1);

  // The extension drops the line: the poll sees it.
  g_extension.online = 0;
  EXPECT_EQ(IsDialerOnline(control), 0);

  // The hang-up takes the library away from the control, and the checks after it still read the
  // library's fields, so the test holds a reference of its own.
  library->AddRef();
  log.Clear();
  line->Disconnect(0, 1);
  EXPECT_TRUE(ThreadEnded(library));
  EXPECT_EQ(g_extension.hangUps.load(), 1);
  EXPECT_EQ(control->library, nullptr);
  EXPECT_EQ(control->started, 0);
  EXPECT_EQ(library->useCount, 0);
  EXPECT_EQ(library->hangingUp, 0);
  EXPECT_EQ(OsLibraryLoadCount("FAKEDIAL.DLL"), 0);
  EXPECT_EQ(line->up, 0);
  EXPECT_EQ(line->stateCode, LINE_DISCONNECTED);
  library->Release();
}

TEST_F(DialExtensionTest, ADialTheExtensionRefusesFailsTheLineAndEndsCleanly) {
  g_extension.dialAnswer = 5;
  PrepareConnectionRecord();
  // Connect has only started the work when it returns 1; the refusal by the extension becomes
  // known afterwards.
  ASSERT_EQ(line->Connect(1), 1);
  // Searches all codes instead of using Reached, because the hang-up that follows the refusal may
  // report further states after this one.
  ASSERT_TRUE(Eventually([&] {
    std::vector<int32_t> codes = log.Codes(line);
    for (int32_t c : codes)
      if (c == LINE_EXTENSION_FAILED) return true;
    return false;
  }));
  // Taken from the registry, as the control may have left the library by now.
  WINSOCKDLL* library = WinsockDlls->FirstObject();
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(ThreadEnded(library));
  EXPECT_EQ(line->up, 0);
  EXPECT_EQ(line->connecting, 0);
  EXPECT_EQ(line->projectionFailed, 1);
  EXPECT_EQ(Record("Status"), "Failed");
  for (int32_t c : log.Codes(line)) EXPECT_NE(c, LINE_CONNECTED);
  // The refused dial is hung up once and the control leaves the library.
  EXPECT_EQ(g_extension.hangUps.load(), 1);
  EXPECT_EQ(control->library, nullptr);
  EXPECT_EQ(OsLibraryLoadCount("FAKEDIAL.DLL"), 0);
  EXPECT_EQ(IsDialerOnline(control), 0);
}

TEST_F(DialExtensionTest, AHangUpWaitsForTheLinksOfTheLineForAFewTicksOnly) {
  ASSERT_EQ(line->Connect(1), 1);
  ASSERT_TRUE(Reached(line, LINE_CONNECTED));
  WINSOCKDLL* library = Library();
  library->AddRef();

  // Links still on the line hold the hang-up until they leave...
  line->links = 1;
  HangUpDialExtension(control, 0);
  // The running timer shows that the hang-up has begun and is waiting; only then does a hang-up
  // count of 0 prove anything.
  ASSERT_TRUE(Eventually([&] { return library->timer == 1u; }));
  EXPECT_EQ(g_extension.hangUps.load(), 0);
  EXPECT_EQ(library->hangingUp, 1);
  EXPECT_EQ(IsDialExtensionBusy(control), 1);
  line->links = 0;
  EXPECT_TRUE(ThreadEnded(library));
  EXPECT_EQ(g_extension.hangUps.load(), 1);
  std::vector<int32_t> codes = log.Codes(line);
  ASSERT_GE(codes.size(), 1u);
  // The last state told is LINE_DISCONNECTING, though the line ends in LINE_DISCONNECTED: this way
  // of hanging up sets the final state without calling the callback.
  EXPECT_EQ(codes.back(), LINE_DISCONNECTING);
  EXPECT_EQ(line->stateCode, LINE_DISCONNECTED);

  // ... or until ten ticks have passed.
  ASSERT_EQ(line->Connect(1), 1);
  ASSERT_TRUE(Reached(line, LINE_CONNECTED));
  line->links = 1;
  HangUpDialExtension(control, 0);
  // The link count stays at 1 here, so only the limit on the ticks can end the wait.
  EXPECT_TRUE(ThreadEnded(library));
  EXPECT_EQ(g_extension.hangUps.load(), 2);
  EXPECT_EQ(g_extension.dials.load(), 2);
  line->links = 0;
  library->Release();
}

TEST_F(DialExtensionTest, WithoutTheProgramProfileOrWhileBusyTheLineCannotDial) {
  DialerProfile = nullptr;
  EXPECT_EQ(line->Connect(1), 0);
  EXPECT_EQ(line->stateCode, LINE_CANNOT_DIAL);
  EXPECT_EQ(log.Last(line).text, "2");
  EXPECT_EQ(g_extension.dials.load(), 0);
  DialerProfile = profile;

  ASSERT_EQ(line->Connect(1), 1);
  ASSERT_TRUE(Reached(line, LINE_CONNECTED));
  // Imitates a hang-up in progress, which makes the line busy. It is set back at the end so that
  // TearDown can hang up normally.
  Library()->hangingUp = 1;
  line->connecting = 0;
  EXPECT_EQ(line->Connect(1), 0);
  EXPECT_EQ(line->stateCode, LINE_BUSY);
  Library()->hangingUp = 0;
}

// ---- The host's addresses and the line list ---------------------------------------------

// The host's addresses come from the test's resolver.
class HostLines : public Dialer {
 protected:
  void SetUp() override {
    Dialer::SetUp();
    OsRegisterSocketLibraries();
    SetHostAddresses({"127.4.0.2", "127.1.0.1", "127.6.0.9"});
  }
  void TearDown() override {
    OsSetSocketResolver({});
    if (LocalInterfaces) LocalInterfaces->Clear(1);
    Dialer::TearDown();
  }
  void SetHostAddresses(std::vector<std::string> texts) {
    // The texts are captured by value, because the resolver is called long after this function has
    // returned.
    OsSetSocketResolver([texts](const char*, std::string& canonical, std::vector<uint32_t>& out) {
      canonical = "gateway";
      out.clear();
      for (const std::string& t : texts) out.push_back(A(t.c_str()));
      return 0;
    });
  }
  std::vector<std::string> LocalTexts() {
    std::vector<std::string> v;
    for (bSPOINTER* n = LocalInterfaces->First(); n != EndNode(); n = n->next)
      v.push_back(n->As<LINKINTERFACE>()->addressText);
    return v;
  }
  std::vector<std::string> LineNames() {
    std::vector<std::string> v;
    for (bSPOINTER* n = LinkInterfaces->First(); n != EndNode(); n = n->next)
      v.push_back(n->As<LINKINTERFACE>()->name);
    return v;
  }
};

TEST_F(HostLines, TheDefaultLibraryIsATemporaryOneUnloadedAfterUse) {
  WINSOCKDLL* library = GetDefaultWinsockDll();
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->temporary, 1);
  // A temporary library is handed to its caller without being entered in the registry, so it must
  // be given back through ReleaseDefaultWinsockDll.
  EXPECT_EQ(WinsockDlls->Count(), 0);
  EXPECT_EQ(OsLibraryLoadCount("WS2_32.DLL"), 2);  // the library and its version 2 table
  ReleaseDefaultWinsockDll(library);
  EXPECT_EQ(OsLibraryLoadCount("WS2_32.DLL"), 0);

  // Without any sockets library there is none.
  OsUnregisterLibrary("WS2_32.DLL");
  OsUnregisterLibrary("WSOCK32.DLL");
  EXPECT_EQ(GetDefaultWinsockDll(), nullptr);
  EXPECT_TRUE(HostAddresses().empty());
  char list[8] = {'x', 'x'};
  // The list is empty but still needs its closing NUL, hence the size of 1. The buffer starts with
  // an x to show that the NUL is really written.
  EXPECT_EQ(ListHostAddresses(list, 8, 0), 1);
  EXPECT_EQ(list[0], '\0');
}

TEST_F(HostLines, TheAddressListFitsItsBufferAndLeavesOutDialLines) {
  const std::string whole = std::string("127.4.0.2") + '\0' + "127.1.0.1" + '\0' + "127.6.0.9" + '\0' + '\0';
  // Without a buffer the call only tells the size needed: three addresses of 9 characters with a
  // NUL each, and the closing NUL, 3 * 10 + 1 = 31.
  EXPECT_EQ(ListHostAddresses(nullptr, 0, 0), int32_t(whole.size()));
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(ListHostAddresses(buffer, sizeof buffer, 0), int32_t(whole.size()));
  EXPECT_EQ(std::string(buffer, whole.size()), whole);

  // A short buffer takes the addresses that fit whole and never more.
  struct CASE {
    int32_t size;
    std::string expected;
  };
  // An address takes 10 bytes with its NUL. So 9 bytes hold only the list's end, 10 hold one
  // address but no closing NUL, 11 hold both, and 20 hold two addresses without the closing NUL.
  const CASE cases[] = {
      {1, std::string(1, '\0')},
      {9, std::string(1, '\0')},
      {10, std::string("127.4.0.2") + '\0'},
      {11, std::string("127.4.0.2") + '\0' + '\0'},
      {20, std::string("127.4.0.2") + '\0' + "127.1.0.1" + '\0'},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.size);
    // The four extra bytes lie beyond the size that is passed in and must still be x afterwards,
    // which shows that nothing is written past the end.
    std::vector<char> small(size_t(c.size) + 4, 'x');
    // The full 31 is returned however little fitted, so a caller sees from a result above its size
    // that the list was cut.
    EXPECT_EQ(ListHostAddresses(small.data(), c.size, 0), int32_t(whole.size()));
    EXPECT_EQ(std::string(small.data(), c.expected.size()), c.expected);
    for (size_t i = size_t(c.size); i < small.size(); ++i) EXPECT_EQ(small[i], 'x');
  }

  // The address of an up dial-up line is left out when asked.
  Phonebook(kIsp);
  CreateLines("ISP");
  WINSOCKINTERFACE* line = Line("ISP");
  line->MarkUp();
  std::strcpy(line->addressText, "127.1.0.1");
  const std::string without = std::string("127.4.0.2") + '\0' + "127.6.0.9" + '\0' + '\0';
  ASSERT_EQ(ListHostAddresses(buffer, sizeof buffer, 1), int32_t(without.size()));
  EXPECT_EQ(std::string(buffer, without.size()), without);
  EXPECT_EQ(ListHostAddresses(buffer, sizeof buffer, 0), int32_t(whole.size()));
}

TEST_F(HostLines, LocalHostRoutingAddsTheAddressesOutsideEveryKnownSubnet) {
  CommSettings.localHostRouting = 1;
  Phonebook(kIsp);
  const char* names = "ISP,\"Network Connection (via 127.6.0.1)\",\"Wendrake Satellite (via 127.4.0.7)\"";
  // Lines without a mask yet hold no subnet.
  CreateLines(names);
  EXPECT_EQ(LocalTexts(), (std::vector<std::string>{"127.4.0.2", "127.1.0.1", "127.6.0.9"}));
  for (bSPOINTER* n = LocalInterfaces->First(); n != EndNode(); n = n->next) {
    auto* face = dynamic_cast<TCPINTERFACE*>(n->As<LINKINTERFACE>());
    ASSERT_NE(face, nullptr);
    EXPECT_STREQ(face->name, "");
    EXPECT_EQ(face->subnetMask, CommSettings.localSubnetMask);
  }
  // A second pass adds nothing already known; without names nothing is looked up.
  CreateLines(names);
  CreateLines(nullptr);
  EXPECT_EQ(LocalInterfaces->Count(), 3);

  // The network line's subnet counts; a satellite's does not.
  LocalInterfaces->Clear(1);
  for (const char* n : {"Network Connection (via 127.6.0.1)", "Wendrake Satellite (via 127.4.0.7)"})
    Line(n)->subnetMask = A("255.255.255.0");
  CreateLines(names);
  EXPECT_EQ(LocalTexts(), (std::vector<std::string>{"127.4.0.2", "127.1.0.1"}));

  LocalInterfaces->Clear(1);
  CommSettings.localHostRouting = 0;
  CreateLines(names);
  EXPECT_EQ(LocalInterfaces->Count(), 0);
}

TEST_F(HostLines, TheLineListIsRebuiltFromTheNamesButNeverWhileDialling) {
  Phonebook(std::string(kIsp) + "[Backup]\nBackend=simulated\n");
  CreateLines("ISP,Backup,\"Network Connection (via 127.6.0.1)\"");
  ASSERT_EQ(LineNames().size(), 3u);
  WINSOCKINTERFACE* network = Line("Network Connection (via 127.6.0.1)");
  // The rebuild drops this line from the list. The reference keeps it alive, so that its last
  // reports can still be looked up by its pointer.
  network->AddRef();

  // A line being dialled stops the rebuild.
  Line("ISP")->connecting = 1;
  EXPECT_EQ(RefreshLinkInterfaces(3, "Backup"), -1);
  EXPECT_EQ(LineNames().size(), 3u);
  Line("ISP")->connecting = 0;
  // The second reason to refuse, tried on its own: a dial is counted as running although no line
  // in the list is marked as connecting.
  DialsInProgress = 1;
  EXPECT_EQ(RefreshLinkInterfaces(3, "Backup"), -1);
  DialsInProgress = 0;

  // Lines no longer named go; the network line is shown "FREED" first.
  log.Clear();
  CommSettings.localHostRouting = 1;
  EXPECT_EQ(RefreshLinkInterfaces(3, "Backup"), 0);
  EXPECT_EQ(LineNames(), std::vector<std::string>{"Backup"});
  ASSERT_FALSE(log.Codes(network).empty());
  EXPECT_EQ(log.Last(network).code, LINE_DISCONNECTING);
  EXPECT_EQ(log.Last(network).text, "FREED");
  EXPECT_EQ(LocalTexts(), (std::vector<std::string>{"127.4.0.2", "127.1.0.1", "127.6.0.9"}));
  network->Release();

  // The line of the dial extension keeps its place under the name now there.
  WINSOCKINTERFACE* backup = Line("Backup");
  backup->viaDialExtension = 1;
  EXPECT_EQ(RefreshLinkInterfaces(3, "ISP"), 0);
  ASSERT_EQ(LineNames(), std::vector<std::string>{"ISP"});
  // The same object under a new name: the line was renamed in its place and not replaced, so a
  // dial extension that refers to it keeps a valid line.
  EXPECT_EQ(Line("ISP"), backup);
  EXPECT_EQ(backup->freed, 0);

  // With no line left at its place it is let go.
  EXPECT_EQ(RefreshLinkInterfaces(3, ""), 0);
  EXPECT_TRUE(LineNames().empty());
}
