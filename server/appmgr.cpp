#include "server/appmgr.h"

#include "server/appsvc.h"

APPTYPE* HttpTypeHolder = nullptr;
APPTYPE* TelnetTypeHolder = nullptr;
APPTYPE* FtpTypeHolder = nullptr;

namespace {
uintptr_t Text(const char* text) { return reinterpret_cast<uintptr_t>(text); }
}  // namespace

// value = access bit; user1 = address of the type holder; user2 = configuration section.
KEYWORDREC ApplicationTable[12] = {
    {"HTTP", 0, 1, int32_t(0x80000000u), uintptr_t(&HttpTypeHolder), Text("HTTP Configuration")},
    {"TELNET", 0, 1, 0x10000000, uintptr_t(&TelnetTypeHolder), Text("TELNET Configuration")},
    {"FTP", 0, 1, 0x20000000, uintptr_t(&FtpTypeHolder), Text("FTP Configuration")},
    {"POP", 0, 1, 0x01000000, 0, Text("POP Configuration")},
    {"SMTP", 0, 1, 0x00800000, 0, Text("SMTP Configuration")},
    {"SOCKS", 0, 1, 0x08000000, 0, Text("SOCKS Configuration")},
    {"DNS", 0, 1, 0x04000000, 0, Text("DNS Configuration")},
    {"DHCP", 0, 1, 0, 0, Text("DHCP Configuration")},
    {"NAT", 0, 1, 0x00080000, 0, Text("NAT Configuration")},
    {"RMEDIA", 0, 1, 0x02000000, 0, Text("RMEDIA Configuration")},
    {"RTSP", 0, 1, 0x02000000, 0, Text("RTSP Configuration")},
    {"", 0, 0, 0, 0, 0},
};

// value = access bit; user1 = APPSERVERFIELD; user2 = display name text or 0.
KEYWORDREC ApplicationServersTable[6] = {
    {"NNTP", 0, 1, 0x00200000, SERVER_NNTP, 0},
    {"POP", 0, 1, 0x01000000, SERVER_POP3, Text("POP3")},
    {"SMTP", 0, 1, 0x00800000, SERVER_SMTP, 0},
    {"DNS", 0, 1, 0x04000000, SERVER_NONE, Text("Domain Name")},
    {"IMAP", 0, 1, 0x00400000, SERVER_NONE, 0},
    {"", 0, 0, 0, 0, 0},
};

uint32_t LookUpAccessBit(const char* name, int* unlisted) {
  // to be built
  (void)name;
  if (unlisted) {
    *unlisted = 1;
  }
  return APPDEFINITION::kDefaultAccessBit;
}

SVRAPPMANAGER::SVRAPPMANAGER() = default;

SVRAPPMANAGER::~SVRAPPMANAGER() {
  // to be built: stop the monitor thread, release definitions and types
}

int SVRAPPMANAGER::LoadTypes(SVRCFG* configuration, LOGFILE* systemLog, char* errorText) {
  // to be built
  (void)configuration;
  (void)systemLog;
  (void)errorText;
  return 0;
}

int SVRAPPMANAGER::LoadType(const char* name, SVRCFG* configuration, char* errorText) {
  // to be built
  (void)name;
  (void)configuration;
  (void)errorText;
  return 0;
}

int32_t SVRAPPMANAGER::CreateDefinitions() {
  // to be built
  return 0;
}

void SVRAPPMANAGER::AddDefinition(APPTYPE* type) {
  // to be built
  (void)type;
}

int SVRAPPMANAGER::StartApplications() {
  // to be built
  return 0;
}

int SVRAPPMANAGER::StopApplications() {
  // to be built
  return 0;
}

void SVRAPPMANAGER::ReleaseDefinitions() {
  // to be built
}

APPDEFINITION* SVRAPPMANAGER::FindDefinition(const char* name) {
  // to be built
  (void)name;
  return nullptr;
}

APPTYPE* SVRAPPMANAGER::FindType(const char* name) {
  // to be built
  (void)name;
  return nullptr;
}

void SVRAPPMANAGER::FormatError(char* buffer, const char* configurationError, const char* name) {
  // to be built
  (void)buffer;
  (void)configurationError;
  (void)name;
}

void AppRequestMonitor(void* manager) {
  // to be built
  (void)manager;
}
