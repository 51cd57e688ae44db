#include "http/httpappl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "http/httpcfg.h"
#include "http/httpconn.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httplog.h"
#include "http/httpreqm.h"
#include "http/httpsite.h"
#include "platform/abend.h"
#include "platform/spsystem.h"
#include "platform/strtable.h"
#include "server/appmgr.h"

namespace {

int32_t g_httpModules = 0;

// The comment block that heads the URL listing.
constexpr uint32_t kUrlListingHeadId = 7152;

// Makes the local-request owner once the memory pool is there (module start
// runs before the platform's start).
void EnsureLocalHandler(APPTYPE* type) {
  if (type->localHandler || !SpBlock.mainPool) return;
  auto* made = new HTTPLOCAL(type);
  made->AddRef();
  type->localHandler = made;
}

// One URL a line for every storable object of the site; the sum of their
// sizes, or -1 when a write failed. Every line carries its scheme, so a site
// with a port reads back as a host and a port.
int64_t WriteUrlLines(FILE* file, HTTPSITE* site) {
  int64_t total = 0;
  const std::string siteName = site->Name();
  for (bSPOINTER* node = site->objects->Rows().First(); node != EndNode(); node = node->next) {
    auto* object = node->As<DATAOBJECT>();
    if (!object || !object->storable) continue;
    std::string objectName = object->Name();
    const char* scheme = "http://";
    if (objectName.compare(0, 4, "ftp:") == 0) {
      scheme = "ftp://";
      objectName.erase(0, 4);
    }
    const char* slash = !objectName.empty() && objectName[0] == '/' ? "" : "/";
    if (std::fprintf(file, "%s%s%s%s\n", scheme, siteName.c_str(), slash, objectName.c_str()) < 0)
      return -1;
    total += object->expectedTotal ? int64_t(object->expectedTotal) : int64_t(object->DataLength());
  }
  return total;
}

}  // namespace

int32_t HttpEventWindows() {
  // On one or two cores further threads would only take turns with the event
  // window's and the workers'.
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores <= 2) return 0;
  return std::min(int32_t(cores - 2), kHttpEventWindows);
}

// ---- HTTPAPPTYPE ----------------------------------------------------------------------

HTTPAPPTYPE::HTTPAPPTYPE() : TELAPPTYPE("HTTP", "HTTP", 0, 0) {
  auto* settings = new HTTPCFG;
  settings->AddRef();
  configuration = settings;
  log = new HTTPLOG;
  EnsureLocalHandler(this);
}

HTTPAPPTYPE::~HTTPAPPTYPE() {
  if (HttpTypeSettings() == configuration || HttpTypeSettings() == Current()) SetHttpTypeSettings(nullptr);
  m_published.store(nullptr, std::memory_order_release);
  for (HTTPCFG* copy : m_copies) copy->Release();
}

HTTPCFG* HTTPAPPTYPE::Settings() const { return dynamic_cast<HTTPCFG*>(configuration); }

const HTTPCFG* HTTPAPPTYPE::Current() const {
  const HTTPCFG* published = m_published.load(std::memory_order_acquire);
  return published ? published : Settings();
}

void HTTPAPPTYPE::ReadSettingsAgain(PROFILE* profile, const char* section) {
  TELAPPTYPE::ReadSettingsAgain(profile, section);
  auto edit = [profile, section](HTTPCFG& next) { next.ReadSettings(profile, section); };
  if (HTTPDEFINITION* owner = Definition())
    owner->ChangeSettings(edit);
  else
    Change(edit);
}

const HTTPCFG* HTTPAPPTYPE::Change(const std::function<void(HTTPCFG& next)>& edit) {
  std::lock_guard<std::mutex> guard(m_changeLock);
  const HTTPCFG* current = Current();
  if (!current) return nullptr;
  auto* made = new HTTPCFG(*current);
  made->AddRef();
  edit(*made);
  m_copies.push_back(made);
  m_published.store(made, std::memory_order_release);
  // The messages' settings follow the service's.
  if (HttpTypeSettings() == current) SetHttpTypeSettings(made);
  return made;
}

HTTPDEFINITION* HTTPAPPTYPE::Definition() const { return dynamic_cast<HTTPDEFINITION*>(definition); }

APPDEFINITION* HTTPAPPTYPE::CreateDefinition() {
  EnsureLocalHandler(this);
  // The running service's settings are the ones its messages follow.
  SetHttpTypeSettings(Current());
  HTTPDEFINITION* made = NewHttpDefinition(this);
  definition = made;
  return made;
}

void HTTPAPPTYPE::ClearCache() {
  HTTPDEFINITION* owner = Definition();
  if (!owner) return;
  owner->ReleaseSavedSites();
  owner->ReleaseSites(0, 0);
}

void HTTPAPPTYPE::WriteContents(const char* fileName, int detailed, int) {
  HTTPDEFINITION* owner = Definition();
  if (!owner || !fileName) return;
  FILE* file = std::fopen(fileName, "w");
  if (!file) return;
  if (detailed) {
    std::fprintf(file, "Contents of the %s cache ...", name);
  } else {
    const char* head = FindStringResource(kUrlListingHeadId);
    std::fputs(head ? head : "", file);
  }
  int64_t grandTotal = 0;
  {
    MSEMLOCK lock(owner->siteStore->Mutex());
    for (bSPOINTER* node = owner->siteStore->Rows().First(); node != EndNode(); node = node->next) {
      auto* site = node->As<HTTPSITE>();
      if (!site || !site->objects) continue;
      if (detailed)
        std::fprintf(file, "\nWeb Site %s (ID=%lX) Address %s ...\n", site->Name().c_str(),
                     static_cast<unsigned long>(site->GetOwnerNumber()),
                     site->address[0] ? site->address : "unknown");
      const int64_t sum = detailed ? site->objects->ListObjects(file, 1) : WriteUrlLines(file, site);
      if (sum < 0) break;
      if (detailed && sum) std::fprintf(file, "... Total Size = %" PRId64 "\n", sum);
      grandTotal += sum;
    }
  }
  if (detailed) std::fprintf(file, "\n... Total Size of Objects in Cache = %" PRId64 "\n", grandTotal);
  std::fclose(file);
}

// ---- HTTPAPPINSTANCE ------------------------------------------------------------------

HTTPAPPINSTANCE::HTTPAPPINSTANCE(TCPDEFINITION* definitionArg) : TELAPPINSTANCE(definitionArg) {}

// The workers end before the instance's own parts do.
HTTPAPPINSTANCE::~HTTPAPPINSTANCE() { StopWorkers(); }

int HTTPAPPINSTANCE::Start(APPRUNNER routine) {
  auto* owner = dynamic_cast<HTTPDEFINITION*>(Definition());
  if (!control) {
    control = new WINSOCKCONTROL;
    control->AddRef();
  }
  if (!monitor) {
    monitor = new HTTPREQMONITOR(control, REQUESTMONITOR::kOutbound, owner ? owner->Settings() : nullptr,
                                 owner);
    monitor->AddRef();
    monitor->statusCallback = &HandleOutboundEvent;
  }
  if (!templateConnection) {
    templateConnection = new HTTPCONNECTION(control, owner ? owner->name : "HTTP", "", "0");
    templateConnection->AddRef();
  }
  control->receiveHook = &FrameHttpStream;
  control->sendFilter = &PrepareSend;
  control->sendFilterKeepsAll = 1;  // it counts what goes out
  control->sendEmptyHook = &ResumeStreamingServer;
  // A browser's request that a fresh copy in memory answers is served by the
  // thread that read it; the rest goes to the workers.
  runOne = &HttpServeOne;
  mayRunHere = &HttpMayServeHere;
  if (!TELAPPINSTANCE::Start(routine ? routine : &HttpWorkerLoop)) return 0;
  // Requests are served by workers of the service's own (kHttpWorkers, fewer
  // on a machine with fewer cores): cache hits of different browsers go
  // through at once.
  const unsigned cores = std::thread::hardware_concurrency();
  StartWorkers(int32_t(std::clamp(cores, 1u, unsigned(kHttpWorkers))));
  return 1;
}

int HTTPAPPINSTANCE::Stop() { return TELAPPINSTANCE::Stop(); }

TCPCONNECTION* HTTPAPPINSTANCE::NewConnection(int32_t deliver) {
  auto* model = dynamic_cast<APPCONNECTION*>(templateConnection);
  if (!model) return nullptr;
  auto* made = new HTTPCONNECTION(*model, 0, deliver);
  made->AddRef();
  return made;
}

// ---- module start ---------------------------------------------------------------------

HTTPCLASS_INIT::HTTPCLASS_INIT() {
  if (g_httpModules++ > 0) return;
  auto* type = new HTTPAPPTYPE;
  type->AddRef();
  HttpTypeHolder = type;
}

HTTPCLASS_INIT::~HTTPCLASS_INIT() {
  if (--g_httpModules > 0) return;
  APPTYPE* type = HttpTypeHolder;
  HttpTypeHolder = nullptr;
  if (type) type->Release();
}
