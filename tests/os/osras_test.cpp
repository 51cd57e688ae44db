/*
 * Drives the dial-up calls from dialing to hang-up against a phonebook held in memory. A test adds
 * an entry whose settings decide how the dial goes, then dials it; each state change reaches
 * Notifier, which stores it in the fixture's RECORDER and wakes the waiting test. The test then
 * asks for status, addresses and speed through the handle and hangs up. Phonebook, interface probe
 * and recorder pointer are shared by the whole process, so the fixture sets them up and clears
 * them around each test. CommandBackend swaps the simulated line for shell scripts.
 */
#include "os/osras.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "os/oslib.h"
#include "support/tempdir.h"

namespace {

// Entries are copied in and out under the mutex, so a caller of the overrides never holds a
// reference into the vector. Names match without regard to case, as in a lookup of "cred" for the
// entry "Cred".
class MEMPHONEBOOK : public RASPHONEBOOK {
 public:
  // Leaves *out untouched when no entry matches.
  bool ReadEntry(const std::string& name, RASPBENTRY* out) override {
    std::lock_guard<std::mutex> lock(m);
    for (const RASPBENTRY& e : entries)
      if (strcasecmp(e.name.c_str(), name.c_str()) == 0) {
        *out = e;
        return true;
      }
    return false;
  }
  // Replaces an existing entry and never adds one: an unknown name gives false.
  bool WriteEntry(const RASPBENTRY& entry) override {
    std::lock_guard<std::mutex> lock(m);
    for (RASPBENTRY& e : entries)
      if (strcasecmp(e.name.c_str(), entry.name.c_str()) == 0) {
        e = entry;
        return true;
      }
    return false;
  }
  // Keeps the order in which entries were added; the enumeration test relies on "Second" coming
  // second.
  std::vector<std::string> EntryNames() override {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> v;
    for (const RASPBENTRY& e : entries) v.push_back(e.name);
    return v;
  }
  // Stores a modem entry with fixed device and number. The reference points into the vector, so it
  // is good only until the next Add, which may move the entries.
  RASPBENTRY& Add(const std::string& name, std::map<std::string, std::string> settings,
                  const char* backend = "simulated") {
    RASPBENTRY e;
    e.name = name;
    e.backend = backend;
    e.deviceType = "modem";
    e.deviceName = "Sim Modem";
    e.phoneNumber = "555-0100";
    e.settings = std::move(settings);
    entries.push_back(e);
    return entries.back();
  }
  std::mutex m;
  std::vector<RASPBENTRY> entries;
};

struct EVENT {
  HRASCONN handle;
  uint32_t state;
  uint32_t error;
};

// What the dial notifier saw. The notifier is a plain function, so one recorder.
struct RECORDER {
  std::mutex m;
  std::condition_variable cv;
  std::vector<EVENT> events;
  // Points at the variable RasDialA fills in, not at a copy, so Notifier can tell whether the
  // handle was already stored when a notification came. Null turns the check off.
  HRASCONN* expectHandle = nullptr;
  int handleMismatches = 0;

  // Waits (at most 10 s) until pred holds over the events.
  bool WaitFor(const std::function<bool(const std::vector<EVENT>&)>& pred) {
    // The wait gives up m while it sleeps, which lets Notifier add events. The predicate runs with
    // m held, so it must not call States, which locks m again.
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pred(events); });
  }
  std::vector<uint32_t> States() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<uint32_t> v;
    for (const EVENT& e : events) v.push_back(e.state);
    return v;
  }
};
// Notifier uses this without a null check, so it has to be set before a dial and stay set until no
// dial thread is left.
RECORDER* g_recorder = nullptr;

// Mismatches are counted rather than asserted here, and the test checks the count once the dial is
// over.
void Notifier(HRASCONN h, uint32_t, uint32_t state, uint32_t error, uint32_t) {
  RECORDER* r = g_recorder;
  std::lock_guard<std::mutex> lock(r->m);
  if (r->expectHandle && *r->expectHandle != h) ++r->handleMismatches;
  r->events.push_back({h, state, error});
  r->cv.notify_all();
}

// A dial is over when its latest event carries an error or says connected. Only the last event
// counts, so events of an earlier dial must be cleared before waiting on a new one.
bool Ended(const std::vector<EVENT>& ev) {
  return !ev.empty() && (ev.back().error || ev.back().state == RASCS_Connected);
}

// The fields not set here stay zero, and dwSize tells the callee which record layout it gets. The
// copies are unbounded, so the arguments must fit their fields.
RASDIALPARAMSA Params(const char* entry, const char* user = "", const char* password = "") {
  RASDIALPARAMSA p{};
  p.dwSize = sizeof p;
  std::strcpy(p.szEntryName, entry);
  std::strcpy(p.szUserName, user);
  std::strcpy(p.szPassword, password);
  return p;
}

// Asks the status until it fails (at most 5 s); true when it did.
bool StatusGoesAway(HRASCONN h) {
  for (int i = 0; i < 500; ++i) {
    RASCONNSTATUSA st{};
    st.dwSize = sizeof st;
    // Only an invalid handle counts as gone; any other answer, even another error, means asking
    // again.
    if (RasGetConnectStatusA(h, &st) == RASERR_INVALID_HANDLE) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Each test gets a fresh phonebook and recorder. As members they outlive TearDown, so they still
// exist while the dial threads are being ended.
class RemoteAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorder = &rec;
    OsRasSetPhonebook(&book);
  }
  void TearDown() override {
    // Has to come first: a dial thread still running could otherwise find the phonebook gone or
    // call Notifier with a null recorder.
    OsRasShutdown();
    OsRasSetPhonebook(nullptr);
    // Removes the probe that one test installs, so that it cannot answer for the interfaces of
    // later tests.
    OsRasSetInterfaceProbe(nullptr);
    g_recorder = nullptr;
  }
  // True once the connection's status reads disconnected (bounded to about 5 s);
  // false at once when the status call fails.
  static bool ShowsDisconnected(HRASCONN h) {
    RASCONNSTATUSA st{};
    st.dwSize = sizeof st;
    for (int i = 0; i < 500; ++i) {
      if (RasGetConnectStatusA(h, &st) != 0u) return false;
      if (st.rasconnstate == RASCS_Disconnected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  HRASCONN Dial(const char* entry, const char* user = "u", const char* password = "pw") {
    RASDIALPARAMSA p = Params(entry, user, password);
    // Set before dialing, because the first notification may arrive before RasDialA returns.
    rec.expectHandle = &handle;
    // Notifier type 1 goes with the callback that takes five arguments, the shape Notifier has.
    EXPECT_EQ(RasDialA(nullptr, nullptr, &p, 1, reinterpret_cast<void*>(&Notifier), &handle), 0u);
    return handle;
  }
  MEMPHONEBOOK book;
  RECORDER rec;
  HRASCONN handle = 0;
};

}  // namespace

TEST_F(RemoteAccess, ASimulatedDialWalksEveryStateAndKnowsItsHandleFirst) {
  // No delay keeps the walk short. The speed and address are unusual values, so finding them below
  // shows that they came from this entry.
  book.Add("ISP", {{"Simulated Delay", "0"}, {"Simulated Speed", "33600"},
                   {"Simulated Address", "127.1.3.1"}});
  HRASCONN h = Dial("ISP");
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(rec.WaitFor(Ended));
  EXPECT_EQ(rec.States(), (std::vector<uint32_t>{RASCS_OpenPort, RASCS_ConnectDevice,
                                                 RASCS_DeviceConnected, RASCS_Authenticate,
                                                 RASCS_Authenticated, RASCS_Connected}));
  // No mismatch means the handle was in the caller's variable before the first state was reported.
  EXPECT_EQ(rec.handleMismatches, 0);

  RASCONNSTATUSA st{};
  st.dwSize = sizeof st;
  ASSERT_EQ(RasGetConnectStatusA(h, &st), 0u);
  EXPECT_EQ(st.rasconnstate, RASCS_Connected);
  EXPECT_STREQ(st.szDeviceName, "Sim Modem");
  RASPPPIPA ip{};
  ip.dwSize = sizeof ip;
  uint32_t size = sizeof ip;
  ASSERT_EQ(RasGetProjectionInfoA(h, RASP_PppIp, &ip, &size), 0u);
  EXPECT_EQ(ip.dwError, 0u);
  EXPECT_STREQ(ip.szIpAddress, "127.1.3.1");
  uint32_t bps = 0;
  ASSERT_EQ(RnaGetDevicePort(h, &bps), 0u);
  EXPECT_EQ(bps, 33600u);

  RASCONNA conns[4]{};
  // Only the first record needs its dwSize, which stands for the layout of the whole array.
  conns[0].dwSize = sizeof(RASCONNA);
  // bytes goes in as the room for four records; count comes back as the number filled, here 1.
  uint32_t bytes = sizeof conns, count = 0;
  ASSERT_EQ(RasEnumConnectionsA(conns, &bytes, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(conns[0].szEntryName, "ISP");

  EXPECT_EQ(RasHangUpA(h), 0u);
  // The hang-up may return before the connection is gone, so the handle is polled until it turns
  // invalid.
  EXPECT_TRUE(StatusGoesAway(h));
  uint32_t after = 0;
  EXPECT_EQ(RnaGetDevicePort(h, &after), RASERR_INVALID_HANDLE);
}

TEST_F(RemoteAccess, FailuresEndTheDialWithTheirErrorAtTheirState) {
  // The result text decides where the dial stops: a busy line, no answer and a numbered error end
  // it while connecting the device, a refused login only at the authenticate state. A numbered
  // error hands its number on, so "error 1003" must arrive as RASERR_SECOND_STAGE.
  struct CASE {
    const char* result;
    uint32_t state;
    uint32_t error;
  } cases[] = {
      {"busy", RASCS_ConnectDevice, RASERR_LINE_BUSY},
      {"no answer", RASCS_ConnectDevice, RASERR_NO_ANSWER},
      {"refused", RASCS_Authenticate, RASERR_AUTHENTICATION_FAILURE},
      {"error 1003", RASCS_ConnectDevice, RASERR_SECOND_STAGE},
      {"error 1157", RASCS_ConnectDevice, RASERR_NO_NETWORK},
  };
  for (const CASE& c : cases) {
    book.entries.clear();
    book.Add("E", {{"Simulated Delay", "0"}, {"Simulated Result", c.result}});
    {
      // Without this the failure of the previous case would satisfy Ended at once.
      std::lock_guard<std::mutex> lock(rec.m);
      rec.events.clear();
    }
    HRASCONN h = Dial("E");
    ASSERT_TRUE(rec.WaitFor(Ended)) << c.result;
    // WaitFor has released the mutex by now, and looking at events directly needs it. It is still
    // held during RasHangUpA below, so that call must not wait for a notification in progress.
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.events.back().state, c.state) << c.result;
    EXPECT_EQ(rec.events.back().error, c.error) << c.result;
    EXPECT_EQ(rec.handleMismatches, 0);
    EXPECT_EQ(RasHangUpA(h), 0u);
  }
}

TEST_F(RemoteAccess, HangingUpDuringTheDialStopsItsNotifications) {
  // The delay leaves time between states, so a hang-up after the first event comes well before the
  // connected one.
  book.Add("Slow", {{"Simulated Delay", "300"}});
  HRASCONN h = Dial("Slow");
  ASSERT_TRUE(rec.WaitFor([](const std::vector<EVENT>& ev) { return !ev.empty(); }));
  EXPECT_EQ(RasHangUpA(h), 0u);
  EXPECT_TRUE(StatusGoesAway(h));
  OsRasShutdown();  // the dial thread has ended: nothing more can arrive
  for (uint32_t s : rec.States()) EXPECT_NE(s, RASCS_Connected);
}

TEST_F(RemoteAccess, ADroppedLineShowsDisconnectedUntilHungUp) {
  // The line connects normally and then falls by itself. The handle has to stay valid after that,
  // so the program can still see the disconnected state and hang up.
  book.Add("Drop", {{"Simulated Delay", "0"}, {"Simulated Drop After", "20"}});
  HRASCONN h = Dial("Drop");
  ASSERT_TRUE(rec.WaitFor(Ended));
  EXPECT_TRUE(ShowsDisconnected(h));
  // Starts at 1 so that the 0 checked below must have been written by the call.
  uint32_t bps = 1;
  EXPECT_EQ(RnaGetDevicePort(h, &bps), 0u);
  EXPECT_EQ(bps, 0u);
  RasHangUpA(h);
}

TEST_F(RemoteAccess, ProjectionAnswersFollowTheEntry) {
  // With "none" the PPP query itself succeeds and the failure is in the record's dwError, so a
  // caller has to check both. The other two settings make just one protocol answer, and the query
  // for the other returns an error.
  struct CASE {
    const char* projection;
    uint32_t ppp;       // answer for PPP
    uint32_t pppError;  // its error word when answered
    uint32_t slip;
  } cases[] = {
      {"ppp", 0, 0, RASERR_PROTOCOL_NOT_CONFIGURED},
      {"slip", RASERR_PROTOCOL_NOT_CONFIGURED, 0, 0},
      {"none", 0, RASERR_PPP_NO_PROTOCOLS, RASERR_PROTOCOL_NOT_CONFIGURED},
  };
  for (const CASE& c : cases) {
    book.entries.clear();
    book.Add("P", {{"Simulated Delay", "0"}, {"Simulated Projection", c.projection}});
    {
      std::lock_guard<std::mutex> lock(rec.m);
      rec.events.clear();
    }
    HRASCONN h = Dial("P");
    ASSERT_TRUE(rec.WaitFor(Ended));
    RASPPPIPA ip{};
    uint32_t size = 0;
    if (c.ppp == 0) {
      // Asked without a buffer, the call tells the room it needs: two 4-byte words and two
      // 16-character address fields make 40.
      EXPECT_EQ(RasGetProjectionInfoA(h, RASP_PppIp, nullptr, &size), RASERR_BUFFER_TOO_SMALL);
      EXPECT_EQ(size, 40u);
    }
    size = sizeof ip;
    EXPECT_EQ(RasGetProjectionInfoA(h, RASP_PppIp, &ip, &size), c.ppp) << c.projection;
    if (c.ppp == 0) {
      EXPECT_EQ(ip.dwError, c.pppError) << c.projection;
    }
    RASSLIPA slip{};
    size = sizeof slip;
    EXPECT_EQ(RasGetProjectionInfoA(h, RASP_Slip, &slip, &size), c.slip) << c.projection;
    if (c.slip == 0) {
      // The entry sets no address, so this is the default of the simulation.
      EXPECT_STREQ(slip.szIpAddress, "127.1.0.1");
    }
    RasHangUpA(h);
  }
}

TEST_F(RemoteAccess, DialParametersAndSavedPasswords) {
  // Filled in through the reference, which is fine as long as nothing else is added to the book
  // meanwhile.
  RASPBENTRY& e = book.Add("Cred", {});
  e.userName = "alice";
  e.password = "secret";
  e.domain = "DOM";
  e.passwordSaved = 1;
  // Written in lower case on purpose of the lookup: it must still find "Cred".
  RASDIALPARAMSA p = Params("cred");
  int32_t saved = -1;
  ASSERT_EQ(RasGetEntryDialParamsA(nullptr, &p, &saved), 0u);
  EXPECT_EQ(saved, 1);
  EXPECT_STREQ(p.szUserName, "alice");
  EXPECT_STREQ(p.szPassword, "secret");
  EXPECT_STREQ(p.szPhoneNumber, "555-0100");

  // Removing the saved password keeps the user name.
  std::strcpy(p.szUserName, "bob");
  // p still holds the password from the read above, yet the last argument 1 makes the call drop
  // the stored one and save only the new user name.
  ASSERT_EQ(RasSetEntryDialParamsA(nullptr, &p, 1), 0u);
  RASDIALPARAMSA q = Params("Cred");
  ASSERT_EQ(RasGetEntryDialParamsA(nullptr, &q, &saved), 0u);
  EXPECT_EQ(saved, 0);
  EXPECT_STREQ(q.szUserName, "bob");
  EXPECT_STREQ(q.szPassword, "");

  RASDIALPARAMSA missing = Params("Nobody");
  EXPECT_EQ(RasGetEntryDialParamsA(nullptr, &missing, &saved), RASERR_CANNOT_FIND_ENTRY);
  EXPECT_EQ(RasSetEntryDialParamsA(nullptr, &missing, 0), RASERR_CANNOT_FIND_ENTRY);
  RASDIALPARAMSA wrong = Params("Cred");
  // A size that does not fit the record is refused both by this read and by the dial below.
  wrong.dwSize = 1052;
  EXPECT_NE(RasGetEntryDialParamsA(nullptr, &wrong, &saved), 0u);
  HRASCONN h = 0;
  EXPECT_EQ(RasDialA(nullptr, nullptr, &missing, 1, reinterpret_cast<void*>(&Notifier), &h),
            RASERR_CANNOT_FIND_ENTRY);
  EXPECT_NE(RasDialA(nullptr, nullptr, &wrong, 1, reinterpret_cast<void*>(&Notifier), &h), 0u);
  // Neither refused dial may leave a handle behind, so there is nothing to hang up.
  EXPECT_EQ(h, 0u);
}

TEST_F(RemoteAccess, UnterminatedTextFieldsAreReadWithinTheirRecord) {
  // The field has room for one character more than the longest name. Filled to its end it holds
  // one x too many and must not match this entry, as it would if the text were cut to the longest
  // name.
  book.Add(std::string(RAS_MaxEntryName, 'x'), {});
  RASDIALPARAMSA p = Params("");
  std::memset(p.szEntryName, 'x', sizeof p.szEntryName);  // no terminator
  std::memset(p.szUserName, 'y', sizeof p.szUserName);
  int32_t saved = 0;
  EXPECT_EQ(RasGetEntryDialParamsA(nullptr, &p, &saved), RASERR_CANNOT_FIND_ENTRY);
  // Filled again because the read above is free to write to its record.
  std::memset(p.szEntryName, 'x', sizeof p.szEntryName);
  EXPECT_EQ(RasSetEntryDialParamsA(nullptr, &p, 0), RASERR_CANNOT_FIND_ENTRY);
}

TEST_F(RemoteAccess, PropertiesEntriesAndErrorTextsAskForTheirSizeFirst) {
  RASPBENTRY& e = book.Add("Props", {});
  // Both fields are set before the next Add, which may move the entries and leave e dangling.
  e.options = RASEO_SpecificNameServers;
  e.dns = inet_addr("10.0.0.53");
  book.Add("Second", {});

  uint32_t size = 0;
  EXPECT_EQ(RasGetEntryPropertiesA(nullptr, "Props", nullptr, &size, nullptr, nullptr),
            RASERR_BUFFER_TOO_SMALL);
  EXPECT_GT(size, 1767u);
  // Allocated from the size the call reported, not from sizeof, so the record fits whatever the
  // call asks for.
  std::vector<uint8_t> block(size);
  auto* props = reinterpret_cast<RASENTRYA*>(block.data());
  ASSERT_EQ(RasGetEntryPropertiesA(nullptr, "Props", props, &size, nullptr, nullptr), 0u);
  EXPECT_EQ(props->dwfOptions, RASEO_SpecificNameServers);
  EXPECT_EQ(props->ipaddrDns, inet_addr("10.0.0.53"));
  EXPECT_STREQ(props->szLocalPhoneNumber, "555-0100");
  // The record read above goes back with one flag added, so the earlier flag has to survive the
  // round trip into the phonebook.
  props->dwfOptions |= RASEO_RemoteDefaultGateway;
  ASSERT_EQ(RasSetEntryPropertiesA(nullptr, "Props", props, size, nullptr, 0), 0u);
  EXPECT_EQ(book.entries[0].options, RASEO_SpecificNameServers | RASEO_RemoteDefaultGateway);
  EXPECT_NE(RasSetEntryPropertiesA(nullptr, "Props", props, 100, nullptr, 0), 0u);
  EXPECT_EQ(RasGetEntryPropertiesA(nullptr, "None", props, &size, nullptr, nullptr),
            RASERR_CANNOT_FIND_ENTRY);

  uint32_t bytes = 0, count = 0;
  EXPECT_EQ(RasEnumEntriesA(nullptr, nullptr, nullptr, &bytes, &count), RASERR_BUFFER_TOO_SMALL);
  // Each record is 264 bytes: a 4-byte size, a 257-character name field and 3 bytes of padding.
  // Two entries need 528.
  EXPECT_EQ(bytes, 2 * 264u);
  // The sizing call must set count even though it fails, since this allocation and the access to
  // names[0] depend on it.
  std::vector<RASENTRYNAMEA> names(count);
  names[0].dwSize = sizeof(RASENTRYNAMEA);
  bytes = 264;  // one record short
  EXPECT_EQ(RasEnumEntriesA(nullptr, nullptr, names.data(), &bytes, &count),
            RASERR_BUFFER_TOO_SMALL);
  // The size is both input and output, so it is set afresh after the call that failed.
  bytes = 2 * 264;
  ASSERT_EQ(RasEnumEntriesA(nullptr, nullptr, names.data(), &bytes, &count), 0u);
  EXPECT_STREQ(names[1].szEntryName, "Second");

  char text[128];
  for (uint32_t code : {600u, 603u, 623u, 629u, 633u, 676u, 678u, 679u, 680u, 691u, 718u, 720u,
                        731u, 734u, 1003u, 1157u}) {
    EXPECT_EQ(RasGetErrorStringA(code, text, sizeof text), 0u) << code;
    EXPECT_GT(std::strlen(text), 0u);
  }
  EXPECT_NE(RasGetErrorStringA(12345, text, sizeof text), 0u);
  // Four characters cannot hold the text and its terminator, so the call asks for a larger buffer.
  EXPECT_EQ(RasGetErrorStringA(691, text, 4), RASERR_BUFFER_TOO_SMALL);
  EXPECT_NE(RasCreatePhonebookEntryA(nullptr, nullptr), 0u);
  EXPECT_NE(RasEditPhonebookEntryA(nullptr, nullptr, "Props"), 0u);
}

TEST_F(RemoteAccess, TheLibrariesOfferTheirEntries) {
  OsRegisterRemoteAccessLibraries();
  HMODULE ras = OsLoadLibrary("RASAPI32.DLL");
  ASSERT_NE(ras, nullptr);
  EXPECT_EQ(OsGetProcByName(ras, "RasDialA"), reinterpret_cast<void*>(&RasDialA));
  EXPECT_NE(OsGetProcByName(ras, "RnaGetDevicePort"), nullptr);
  // The entry properties call is offered by RNAPH.DLL only, as checked below, so a lookup here has
  // to fail.
  EXPECT_EQ(OsGetProcByName(ras, "RasGetEntryPropertiesA"), nullptr);
  HMODULE rnaph = OsLoadLibrary("RNAPH.DLL");
  ASSERT_NE(rnaph, nullptr);
  EXPECT_NE(OsGetProcByName(rnaph, "RasGetEntryPropertiesA"), nullptr);
  OsFreeLibrary(ras);
  OsFreeLibrary(rnaph);
}

// The command backend runs scripts that only write files: the interface followed
// is the loopback one, which always has its address.
class CommandBackend : public RemoteAccess {
 protected:
  // Writes an executable shell script into the temporary directory and returns its full path. The
  // body must end its own last line.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir / name;
    dir.Write(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0700);
    return path;
  }
  // The script paths are quoted so that a blank in the temporary path does not split them. The
  // name is always "Cmd", so a second call needs the book cleared first: lookups take the first
  // match.
  RASPBENTRY& Entry(const std::string& connect, const std::string& disconnect,
                    const char* iface = "lo", const char* timeout = "5") {
    return book.Add("Cmd", {{"Connect Command", "\"" + connect + "\" --entry Cmd"},
                            {"Disconnect Command", "\"" + disconnect + "\""},
                            {"Interface", iface},
                            {"Connect Timeout", timeout}},
                    "command");
  }
  // Removed only after TearDown has shut dialing down, when no dial thread needs the scripts any
  // more.
  TEMPDIR dir;
};

TEST_F(CommandBackend, ConnectsWhenTheInterfaceHasAnAddressAndPassesCredentialsOnStdin) {
  // The script saves its arguments, its standard input and WENDRAKE_ENTRY to files for the checks
  // below, then prints modem replies. The number after CONNECT becomes the reported speed.
  std::string up = Script("up.sh", "echo \"$@\" > \"" + (dir / "args") +
                                       "\"\ncat > \"" + (dir / "stdin") + "\"\necho \"$WENDRAKE_ENTRY\" > \"" +
                                       (dir / "env") + "\"\necho 'ATDT OK'\necho 'CONNECT 45333'\n");
  std::string down = Script("down.sh", "echo down > \"" + (dir / "down") + "\"\n");
  Entry(up, down);
  HRASCONN h = Dial("Cmd", "carol", "hunter2");
  ASSERT_TRUE(rec.WaitFor(Ended));
  ASSERT_EQ(rec.States().back(), RASCS_Connected);
  EXPECT_EQ(rec.States().front(), RASCS_OpenPort);
  // Just the words from the entry's command line arrive here. The credentials go through standard
  // input, user name first, and so stay out of process listings.
  EXPECT_EQ(dir.Read("args"), "--entry Cmd\n");
  EXPECT_EQ(dir.Read("stdin"), "carol\nhunter2\n");
  EXPECT_EQ(dir.Read("env"), "Cmd\n");
  RASPPPIPA ip{};
  uint32_t size = sizeof ip;
  ASSERT_EQ(RasGetProjectionInfoA(h, RASP_PppIp, &ip, &size), 0u);
  EXPECT_STREQ(ip.szIpAddress, "127.0.0.1");
  uint32_t bps = 0;
  ASSERT_EQ(RnaGetDevicePort(h, &bps), 0u);
  EXPECT_EQ(bps, 45333u);
  // The disconnect command must not run while the connection is up.
  EXPECT_FALSE(dir.Exists("down"));
  RasHangUpA(h);
  EXPECT_TRUE(StatusGoesAway(h));
  // Shutting down waits for the dial thread, so the disconnect script has finished writing its
  // file before it is read.
  OsRasShutdown();
  EXPECT_EQ(dir.Read("down"), "down\n");
}

TEST_F(CommandBackend, ExitCodesAndTimeOutsBecomeDialErrors) {
  // The first two cases turn the script's exit code into a dial error. In the third the script
  // succeeds but its interface never gets an address, so the dial ends when the connect timeout
  // runs out.
  struct CASE {
    const char* body;
    const char* iface;
    uint32_t error;
  } cases[] = {
      {"exit 19\n", "lo", RASERR_AUTHENTICATION_FAILURE},
      {"exit 8\n", "lo", RASERR_NO_ANSWER},
      {"exit 0\n", "wdnoif0", RASERR_PPP_TIMEOUT},
  };
  int n = 0;
  for (const CASE& c : cases) {
    // Every dial thread of the last case has ended, and each case has scripts of
    // its own, so no script is being written while another command starts.
    OsRasShutdown();
    book.entries.clear();
    {
      std::lock_guard<std::mutex> lock(rec.m);
      rec.events.clear();
    }
    ++n;
    // The timeout of 1 instead of the usual 5 keeps the case without an interface short.
    Entry(Script("up" + std::to_string(n) + ".sh", c.body),
          Script("down" + std::to_string(n) + ".sh", "exit 0\n"), c.iface, "1");
    HRASCONN h = Dial("Cmd");
    ASSERT_TRUE(rec.WaitFor(Ended)) << c.body;
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.events.back().error, c.error) << c.body;
    RasHangUpA(h);
  }
}

TEST_F(CommandBackend, AnInterfaceThatLosesItsAddressIsADroppedLine) {
  // Static because the probe is a lambda without captures, and atomic because the probe may run on
  // another thread than the test.
  static std::atomic<int> present{1};
  // The static keeps its value when the test is repeated in one process, and the last run left it
  // at 0.
  present = 1;
  // An answer of 0 means no address. The probe ignores the name, so ppp9 need not exist on the
  // machine.
  OsRasSetInterfaceProbe([](const char*) -> uint32_t { return present ? inet_addr("127.1.9.1") : 0; });
  Entry(Script("up.sh", "exit 0\n"), Script("down.sh", "exit 0\n"), "ppp9");
  HRASCONN h = Dial("Cmd");
  ASSERT_TRUE(rec.WaitFor(Ended));
  ASSERT_EQ(rec.States().back(), RASCS_Connected);
  // The next look at the interface finds no address, which must be taken as a lost line without
  // any hang-up call.
  present = 0;
  EXPECT_TRUE(ShowsDisconnected(h));
  RasHangUpA(h);
}
