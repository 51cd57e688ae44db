/*
 * Lets a test steer the server's services and read back what was asked of them. The service
 * methods write entries to the shared RootJournal, and settings, start, load and stop answer from
 * RootBehaviour, which a test fills by service name before the control thread starts. The fixture
 * puts its own types into the global holders, builds a root over a temporary directory and
 * collects the window's messages in received. TearDown ends a control thread still running before
 * it releases the root, then puts back the saved globals.
 */
#include "server/rootsvc.h"

#include <chrono>
#include <cstring>

#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/localreq.h"

ROOTJOURNAL RootJournal;
std::map<std::string, ROOTBEHAVIOUR> RootBehaviour;

namespace {
// Looking up a name that has no entry adds one with the defaults, so a service the test never
// mentioned succeeds.
ROOTBEHAVIOUR& Behaviour(const char* name) { return RootBehaviour[name ? name : ""]; }

std::string Entry(const char* call, const char* name) { return std::string(call) + " " + name; }
}  // namespace

void ROOTJOURNAL::Add(const std::string& entry) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries.push_back(entry);
}

std::vector<std::string> ROOTJOURNAL::Entries() {
  std::lock_guard<std::mutex> guard(m_lock);
  // The copy is made under the lock, so a caller can walk it while other threads still add
  // entries.
  return m_entries;
}

int ROOTJOURNAL::Count(const std::string& entry) {
  std::lock_guard<std::mutex> guard(m_lock);
  int count = 0;
  for (const std::string& e : m_entries) count += e == entry;
  return count;
}

void ROOTJOURNAL::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries.clear();
}

int ROOTCFG::ReadSettings(PROFILE* profileArg, const char* sectionArg) {
  profile = profileArg;
  CopyText(section, sectionArg ? sectionArg : "", sizeof(section));
  RootJournal.Add(std::string("settings ") + section);
  // The section is "<name> Configuration".
  std::string name(section);
  // "FTP Configuration" has its first space at 3, which leaves "FTP"; without a space, find gives
  // npos and the whole section is the name.
  name = name.substr(0, name.find(' '));
  badKey = Behaviour(name.c_str()).badKey;
  return Behaviour(name.c_str()).settings;
}

namespace {
// The local-request command of the HTTP stand-in.
KEYWORDREC g_rootCommands[] = {
    {"GET", 0, 1, 0, 0, 0},
    {"", 0, 0, 0, 0, 0},
};
}  // namespace

ROOTTYPE::ROOTTYPE(const char* nameArg) : TESTTYPE(nameArg) {
  // The configuration set up by the base is let go first, so that ReadSettings reaches the ROOTCFG
  // put in its place.
  configuration->Release();
  configuration = new ROOTCFG;
  configuration->AddRef();
  if (std::strcmp(name, "HTTP") == 0) {
    localHandler = new APPLOCAL(this);
    localHandler->AddRef();
    localHandler->commands = g_rootCommands;
  }
}

APPDEFINITION* ROOTTYPE::CreateDefinition() {
  ROOTDEFINITION* made = new ROOTDEFINITION(this);
  made->AddRef();
  return made;
}

ROOTDEFINITION::ROOTDEFINITION(APPTYPE* typeArg) : TESTDEFINITION(typeArg) {
  process = [this](APPREQUEST* request) {
    char command[64] = {};
    TEXTSPAN span(command, sizeof(command));
    request->message->GetCommand(&span);
    // Skips four characters: "REQ 17" run by HTTP is journaled as "run HTTP 17". A "GET " prefix
    // has the same length and drops out too.
    RootJournal.Add(Entry("run", name) + " " + (command + std::strlen("REQ ")));
    request->Completed(this);
    request->Free(1);
  };
}

DATAREQUEST* ROOTDEFINITION::CreateRequest(TEXTSPAN* line) {
  if (!line || !line->text || line->length <= 0) return nullptr;
  // The span carries its own length, so the text is copied to a string that supplies the
  // terminating zero.
  return new DATAREQUEST(std::string(line->text, size_t(line->length)).c_str(), 1);
}

int ROOTDEFINITION::StartApplication() {
  RootJournal.Add(Entry("start", name));
  const ROOTBEHAVIOUR& behaviour = Behaviour(name);
  // The entry is already written here, so a start told to fail still shows in the journal.
  if (!behaviour.start) return 0;
  for (int i = 0; i < behaviour.instances; ++i) {
    APPINSTANCE* instance = new APPINSTANCE(this);
    instance->AddRef();
    instances.Append(instance);
    instance->Start(&TestRunner);
  }
  return 1;
}

int ROOTDEFINITION::StopApplication() {
  RootJournal.Add(Entry("stop", name));
  return Behaviour(name).stop;
}

int ROOTDEFINITION::LoadData() {
  RootJournal.Add(Entry("load", name));
  return Behaviour(name).load;
}

void ROOTDEFINITION::Terminate() { RootJournal.Add(Entry("terminate", name)); }

int32_t ROOTDEFINITION::CancelRequests() {
  RootJournal.Add(Entry("cancel", name));
  // A fixed answer, not a count of requests really cancelled.
  return 2;
}

void ROOTDEFINITION::CacheOptions(APPCACHE*, int direction) {
  RootJournal.Add(Entry(direction ? "cache1" : "cache0", name));
}

void ROOTDEFINITION::ProxyOptions(APPPROXIES*, int direction) {
  RootJournal.Add(Entry(direction ? "proxy1" : "proxy0", name));
}

void ROOTDEFINITION::SecurityOptions(APPSECURITY*, int direction) {
  RootJournal.Add(Entry(direction ? "security1" : "security0", name));
}

void ROOTDEFINITION::ServerNameChanged(TEXTSPAN* serverName, int apply) {
  // Gives, for example, "server HTTP myhost 1"; a null name leaves two spaces in a row, "server
  // HTTP  1".
  RootJournal.Add(Entry("server", name) + " " + (serverName && serverName->text ? serverName->text : "") +
                  " " + std::to_string(apply));
}

// Counts from 0 in the order StartApplication appended; an index that is negative or past the end
// gives null.
APPINSTANCE* ROOTDEFINITION::Instance(int index) {
  int i = 0;
  for (bSPOINTER* node = instances.First(); node != EndNode(); node = node->next)
    if (i++ == index) return node->As<APPINSTANCE>();
  return nullptr;
}

void QueueWork(APPINSTANCE* instance, uint32_t id) {
  const std::string command = "REQ " + std::to_string(id);
  instance->SubmitRequest(NewClientRequest(command.c_str()));
}

void ROOTFIXTURE::SetUp() {
  RootJournal.Clear();
  RootBehaviour.clear();
  // The control block outlives the test, so its message number is kept for TearDown to restore.
  m_savedMessage = SpBlock.control->privateMessage;
  SpBlock.control->privateMessage = WM_USER + 100;
  window = OSWINDOW::Create([this](HWND, uint32_t, WPARAM code, LPARAM data) -> LRESULT {
    received.emplace_back(uint32_t(code), data);
    return 0;
  });
  APPTYPE** holders[3] = {&HttpTypeHolder, &TelnetTypeHolder, &FtpTypeHolder};
  const char* names[3] = {"HTTP", "TELNET", "FTP"};
  for (int i = 0; i < 3; ++i) {
    m_savedHolders[i] = *holders[i];
    types[i] = new ROOTTYPE(names[i]);
    types[i]->AddRef();
    *holders[i] = types[i];
  }
  root = nullptr;
  // Comes after the window is created, because NewRoot stores the window handle in the root.
  NewRoot();
}

void ROOTFIXTURE::NewRoot() {
  // The old root goes away here, so a control thread working on it must be stopped first. The
  // journal and received are kept; a test that wants them empty clears them itself.
  if (root) root->Release();
  root = new SVRSYSTEM;
  root->AddRef();
  ServerSystem = root;
  CopyText(root->configDirectory, dir.Path().c_str(), sizeof(root->configDirectory));
  root->mainWindow = reinterpret_cast<uintptr_t>(window);
}

void ROOTFIXTURE::TearDown() {
  // The stop event belongs to the root, so the thread has to end before the root is released.
  if (control) StopControlThread();
  root->Release();
  ServerSystem = nullptr;
  APPTYPE** holders[3] = {&HttpTypeHolder, &TelnetTypeHolder, &FtpTypeHolder};
  for (int i = 0; i < 3; ++i) {
    *holders[i] = m_savedHolders[i];
    types[i]->definition = nullptr;
    types[i]->Release();
  }
  OSWINDOW::Destroy(window);
  SpBlock.control->privateMessage = m_savedMessage;
}

// Only switches services on; names are case-sensitive and an unknown one is ignored.
void ROOTFIXTURE::Enable(std::initializer_list<const char*> names) {
  SVRCFG& c = root->configuration;
  for (const char* name : names) {
    const std::string n(name);
    if (n == "HTTP") c.appHttp = 1;
    if (n == "TELNET") c.appTelnet = 1;
    if (n == "FTP") c.appFtp = 1;
    if (n == "SOCKS") c.appSocks = 1;
    if (n == "DHCP") c.appDhcp = 1;
    if (n == "DNS") c.appDns = 1;
    if (n == "NAT") c.appNat = 1;
    if (n == "RMEDIA") c.appRmedia = 1;
    if (n == "RTSP") c.appRtsp = 1;
  }
}

void ROOTFIXTURE::StartControlThread() {
  control = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
  control->AddRef();
  control->SetName("Server-Control");
  ASSERT_EQ(control->Start(&ServerControlThread, nullptr), 1);
}

void ROOTFIXTURE::StopControlThread() {
  root->controlStopEvent.Post();
  control->WaitForEnd();
  control->Release();
  // Null tells TearDown that no thread is left to stop.
  control = nullptr;
}

int ROOTFIXTURE::WaitForMessage(uint32_t code, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // Starts at 0, so a message received before the call counts as well. The index then moves on, so
  // no entry is checked twice, and it stays valid when dispatching makes the vector grow.
  size_t looked = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (; looked < received.size(); ++looked)
      if (received[looked].first == code) return 1;
    OSMSG msg;
    if (window->GetMessage(msg, 50)) window->DispatchMessage(msg);
  }
  // The last dispatch may have added the code just as the deadline passed, so the new entries get
  // one more look.
  for (; looked < received.size(); ++looked)
    if (received[looked].first == code) return 1;
  return 0;
}

void ROOTFIXTURE::DrainMessages() { window->DispatchPending(); }

std::vector<uint32_t> ROOTFIXTURE::Codes() {
  std::vector<uint32_t> codes;
  for (auto& r : received) codes.push_back(r.first);
  return codes;
}

// Answers for the first message with the code; -1 means none came, unless a message carried -1
// itself.
LPARAM ROOTFIXTURE::DataOf(uint32_t code) {
  for (auto& r : received)
    if (r.first == code) return r.second;
  return -1;
}

int ROOTFIXTURE::CountOf(uint32_t code) {
  int count = 0;
  for (auto& r : received) count += r.first == code;
  return count;
}
