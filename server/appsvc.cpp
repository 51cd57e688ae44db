/*
 * Keeps the table of application services in step with the program INI and builds the keys under
 * which their servers are stored. TransferServices turns the two application lists into rows
 * through AddService, then derives three switch rows from the HTTP and SOCKS settings; writing
 * folds the SOCKS switches back into the SOCKS row before the keys are set. Rows are matched by
 * name without case and belong to the table, so callers get borrowed pointers. The INI is reached
 * through ServerSystem, and without a running server there is no profile to read or write.
 */
#include "server/appsvc.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/strutil.h"
#include "server/appcfg.h"
#include "server/svrsys.h"

// The bases are built fresh instead of being copied, so the new record starts with base state of
// its own and shares nothing with the source.
APPSERVERS::APPSERVERS(const APPSERVERS& other)
    : BASEITEM(), STORABLE(), leaseStart(other.leaseStart), leaseEnd(other.leaseEnd) {
  std::memcpy(mailAddress, other.mailAddress, sizeof(mailAddress));
  std::memcpy(telnetServer, other.telnetServer, sizeof(telnetServer));
  std::memcpy(nntpServer, other.nntpServer, sizeof(nntpServer));
  std::memcpy(pop3Server, other.pop3Server, sizeof(pop3Server));
  std::memcpy(smtpServer, other.smtpServer, sizeof(smtpServer));
  std::memcpy(assignedAddress, other.assignedAddress, sizeof(assignedAddress));
  std::memcpy(hardwareAddress, other.hardwareAddress, sizeof(hardwareAddress));
}

APPSERVERS::~APPSERVERS() = default;

// The result points into the record itself, so writing through it changes the record. SERVER_NONE
// and unknown values give null, which a caller must expect.
char* ServerField(APPSERVERS* servers, int32_t field) {
  if (!servers) {
    return nullptr;
  }
  switch (field) {
    case SERVER_NNTP:
      return servers->nntpServer;
    case SERVER_POP3:
      return servers->pop3Server;
    case SERVER_SMTP:
      return servers->smtpServer;
    default:
      return nullptr;
  }
}

APPSERVICE::APPSERVICE(const char* nameArg) {
  if (nameArg) {
    CopyText(name, nameArg, sizeof(name));
  }
}

APPSERVICE::~APPSERVICE() = default;

SVCOPTIONS::SVCOPTIONS() = default;

SVCOPTIONS::~SVCOPTIONS() { services.Clear(1); }

namespace {

// The program INI of the running server, or null.
SVRCFG* ProgramProfile() { return ServerSystem ? &ServerSystem->configuration : nullptr; }

// "<name> Configuration", cut to 64 bytes.
void ServiceSection(const char* name, char* section, int size) {
  CopyText(section, name, size);
  AppendText(section, kSecServiceSuffix, size);
}

// A text value into the field; absent or empty leaves `fallback`.
void ReadText(PROFILE* profile, const char* section, const char* key, char* field, int size,
              const char* fallback) {
  std::string value = profile->Get(section, key);
  // An empty value counts as an absent one, so a port key left blank reads as "0" in AddService.
  CopyText(field, value.empty() ? fallback : value.c_str(), size_t(size));
}


}  // namespace

std::vector<std::string> ProfileKeyNames(PROFILE* profile, const char* section) {
  std::vector<std::string> names;
  // The first call passes no buffer and only learns the size. The spare zeroed byte makes sure the
  // walk meets an empty name and stops: HTTP, NUL, FTP, NUL, NUL gives two names.
  int need = profile->GetKeyNames(section, TEXTSPAN());
  if (need <= 0) return names;
  std::vector<char> buffer(size_t(need) + 1, '\0');
  profile->GetKeyNames(section, TEXTSPAN(buffer.data(), int32_t(buffer.size())));
  for (const char* name = buffer.data(); *name; name += std::strlen(name) + 1) names.emplace_back(name);
  return names;
}

namespace {

int32_t EnabledOf(SVCOPTIONS* table, const char* name) {
  APPSERVICE* row = table->FindService(name);
  return row ? row->enabled : 0;
}

}  // namespace

// Adds a row or refreshes the one of that name, so reading the INI again updates rows in place and
// pointers to them stay good. The returned row carries no reference for the caller.
APPSERVICE* SVCOPTIONS::AddService(const char* name, int configured, int enabled,
                                   int telnetApplication) {
  if (!name || !*name) return nullptr;
  APPSERVICE* row = FindService(name);
  if (!row) {
    row = new APPSERVICE(name);
    // This reference is the table's own; the destructor gives it back through Clear.
    row->AddRef();
    services.Append(row);
  }
  row->configured = configured ? 1 : 0;
  row->enabled = enabled ? 1 : 0;
  row->telnetApplication = telnetApplication ? 1 : 0;
  SVRCFG* profile = ProgramProfile();
  // Switch rows end here: they have no section of their own, so they get fixed values and leave
  // the ports alone. TransferServices fills in the SOCKS ports afterwards.
  if (!configured) {
    row->custom = 0;
    row->protocol = -1;
    row->enableAutoDial = 1;
    row->receiveWindowMultiple = row->sendWindowMultiple = 0;
    row->restrictToLine = 0;
    return row;
  }
  char section[64];
  ServiceSection(row->name, section, sizeof(section));
  if (profile) {
    ReadText(profile, section, "TCP/IP Service Port", row->servicePort, sizeof(row->servicePort), "0");
    ReadText(profile, section, "TCP/IP Outbound Port", row->outboundPort, sizeof(row->outboundPort), "0");
    profile->ReadBool(section, "Enable Auto-Dial", &row->enableAutoDial, 0);
    profile->ReadInt(section, "TCP/IP Receive Window Multiple", &row->receiveWindowMultiple, 0);
    profile->ReadInt(section, "TCP/IP Send Window Multiple", &row->sendWindowMultiple, 0);
    profile->ReadInt(section, "Restrict To Line", &row->restrictToLine, 0);
  }
  const KEYWORDREC* application = FindKeyword(ApplicationTable, row->name, 0, 1);
  // A missed lookup shows in live, not as a null pointer. A name is custom when neither table
  // knows it, and only then is a protocol looked for.
  int known = application->live && application->user1 != 0;
  if (!known) known = FindKeyword(ApplicationServersTable, row->name, 0, 1)->live;
  row->custom = known ? 0 : 1;
  row->protocol = -1;
  if (row->custom && profile) {
    char protocol[64];
    ReadText(profile, section, "TCP/IP Protocol", protocol, sizeof(protocol), "");
    // An empty or unknown protocol text finds no live entry and leaves -1 in place.
    const KEYWORDREC* entry = FindKeyword(ProtocolKeywords, TrimText(protocol), 1, 1);
    if (entry->live) row->protocol = entry->value;
  }
  return row;
}

APPSERVICE* SVCOPTIONS::FindService(const char* name) {
  if (!name) return nullptr;
  CITERATOR<APPSERVICE> walk;
  for (APPSERVICE* row = walk.First(&services); row; row = walk.Next()) {
    if (strcasecmp(row->name, name) == 0) {
      // The walk is ended by hand because the loop is left before Next has run to the end of the
      // chain.
      walk.End();
      return row;
    }
  }
  return nullptr;
}

int SVCOPTIONS::TransferServices(int direction) {
  // A profile also proves that ServerSystem is set, which the write branch relies on when it looks
  // up running services.
  SVRCFG* profile = ProgramProfile();
  if (!profile) return 0;
  static const char* const kSocksSection = "SOCKS Configuration";
  if (direction) {
    const char* lists[2] = {kSecApplications, kSecTelnetApplications};
    for (int telnet = 0; telnet < 2; ++telnet) {
      // A name in both lists becomes one row, with the enabled state and telnet flag of the telnet
      // list, which is read last.
      for (const std::string& key : ProfileKeyNames(profile, lists[telnet])) {
        int32_t enabled = 0;
        if (profile->GetBool(lists[telnet], key.c_str(), &enabled) != 0) enabled = 0;
        AddService(key.c_str(), 1, enabled, telnet);
      }
    }
    // The lists must be read before this point, since EnabledOf takes the starting value from the
    // HTTP row they produced.
    int32_t security = EnabledOf(this, "HTTP");
    profile->ReadBool("HTTP Configuration", "HTTP Security", &security, 0);
    AddService(kSwitchRowSecurity, 0, security, 0);
    const char* socksRows[2] = {kSwitchRowSocks4, kSwitchRowSocks5};
    const char* socksKeys[2] = {"SOCKS Version 4", "SOCKS Version 5"};
    for (int i = 0; i < 2; ++i) {
      int32_t enabled = EnabledOf(this, "SOCKS");
      profile->ReadBool(kSocksSection, socksKeys[i], &enabled, 0);
      APPSERVICE* row = AddService(socksRows[i], 0, enabled, 0);
      APPSERVICE* socks = FindService("SOCKS");
      if (row && socks) {
        // The SOCKS switch rows carry the ports of the SOCKS row, so that an edit to them can be
        // carried back on writing.
        std::memcpy(row->servicePort, socks->servicePort, sizeof(row->servicePort));
        std::memcpy(row->outboundPort, socks->outboundPort, sizeof(row->outboundPort));
      }
    }
    return 1;
  }

  // A replaced profile is not written to. Otherwise keys are set, but Write is not called here.
  if (profile->replaced) return 0;
  MSEMLOCK lock(services.Mutex());
  if (APPSERVICE* socks = FindService("SOCKS")) {
    APPSERVICE* v4 = FindService(kSwitchRowSocks4);
    APPSERVICE* v5 = FindService(kSwitchRowSocks5);
    // Must come before the walk, which writes the SOCKS row from these values. With V4 off and V5
    // on the result is 1; a missing switch row counts as off. The ports come from the V5 row.
    socks->enabled = ((v4 && v4->enabled) || (v5 && v5->enabled)) ? 1 : 0;
    if (v5) {
      std::memcpy(socks->servicePort, v5->servicePort, sizeof(socks->servicePort));
      std::memcpy(socks->outboundPort, v5->outboundPort, sizeof(socks->outboundPort));
    }
  }
  CITERATOR<APPSERVICE> walk;
  for (APPSERVICE* row = walk.First(&services); row; row = walk.Next()) {
    if (strcasecmp(row->name, kSwitchRowSecurity) == 0) {
      profile->SetString("HTTP Configuration", "HTTP Security", ProfileYesNo(row->enabled));
    } else if (strcasecmp(row->name, kSwitchRowSocks4) == 0) {
      profile->SetString(kSocksSection, "SOCKS Version 4", ProfileYesNo(row->enabled));
    } else if (strcasecmp(row->name, kSwitchRowSocks5) == 0) {
      profile->SetString(kSocksSection, "SOCKS Version 5", ProfileYesNo(row->enabled));
    } else if (row->configured) {
      profile->SetString(row->telnetApplication ? kSecTelnetApplications : kSecApplications,
                         row->name, ProfileYesNo(row->enabled));
      char section[64];
      ServiceSection(row->name, section, sizeof(section));
      profile->SetString(section, "TCP/IP Service Port", row->servicePort);
      profile->SetString(section, "TCP/IP Outbound Port", row->outboundPort);
      profile->SetString(section, "Enable Auto-Dial", ProfileYesNo(row->enableAutoDial));
      profile->SetString(section, "Restrict To Line", std::to_string(row->restrictToLine).c_str());
      // -1 has no keyword, so an existing protocol key is left as it is.
      if (row->protocol >= 0) {
        const KEYWORDREC* entry = FindKeywordByCode(ProtocolKeywords, row->protocol);
        if (entry->live) profile->SetString(section, "TCP/IP Protocol", entry->name);
      }
      // A running service takes the new values at once.
      if (APPTYPE* type = ServerSystem->manager.FindType(row->name))
        type->ReadSettingsAgain(profile, section);
    }
  }
  return 1;
}

void ServerKeyName(const char* serviceName, char* key, int size) {
  const KEYWORDREC* row = FindKeyword(ApplicationServersTable, serviceName ? serviceName : "", 0, 1);
  // user2 holds the display name as a pointer in an integer. A name without a live row or display
  // name is used directly: "Foo" gives "Foo Server".
  const char* display = row->live && row->user2 ? reinterpret_cast<const char*>(row->user2) : serviceName;
  CopyText(key, display, size_t(size));
  AppendText(key, " Server", size_t(size));
}

char* ReadApplicationServer(APPSERVICE* service, char* buffer) {
  SVRCFG* profile = ProgramProfile();
  if (!service || !buffer || !profile) return nullptr;
  char key[128];
  ServerKeyName(service->name, key, sizeof(key));
  // The span is fixed at 256, so the caller's buffer must really be that large.
  if (profile->GetString(kSecApplicationServers, key, TEXTSPAN(buffer, 256)) < 0) return nullptr;
  return buffer;
}

int WriteApplicationServer(APPSERVICE* service, const char* text) {
  if (!service) return 1;
  // A running service gets the new name even when the profile is replaced and the INI stays
  // untouched. Null text is stored as an empty name.
  if (ServerSystem)
    if (APPTYPE* type = ServerSystem->manager.FindType(service->name))
      if (type->configuration) type->configuration->SetServerName(text ? text : "");
  SVRCFG* profile = ProgramProfile();
  if (profile && !profile->replaced) {
    char key[128];
    ServerKeyName(service->name, key, sizeof(key));
    profile->SetString(kSecApplicationServers, key, text ? text : "");
  }
  return 1;
}
