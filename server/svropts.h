// Server options: accounting, administration, cache, proxy, content security,
// default servers, mail, the user store and the service table, and the change
// notices that hand an edited record to every definition.
#pragma once
#include <cstdint>

#include "platform/password.h"
#include "server/appcfg.h"
#include "server/appsvc.h"
#include "server/appuser.h"
#include "server/appsecur.h"

struct ACCTOPTIONS {
  void* pointer = nullptr;
  int32_t requestLogging = 1;  // [Server Startup] "Log Application Requests"
  int32_t backupFiles = 3;     // [Server Configuration] "Backup Files" (absent: 0)
  char text[256] = {};
};

struct ADMINOPTIONS {
  PASSWORD password;  // [Server Configuration] "Administrator Password"
};

struct MAILOPTIONS {
  int32_t words[4] = {0, 1, 0, 0};
  char text[256] = {};
  int32_t word = 0;
};

class SVROPTIONS : public STORABLE {
  WD_CLASSINFO(SVROPTIONS, "SVROPTIONS", "SVOT")
 public:
  SVROPTIONS();
  ~SVROPTIONS() override;  // option groups go in reverse order

  ACCTOPTIONS accounting;
  ADMINOPTIONS admin;
  APPCACHE cache;
  APPPROXIES proxies;
  APPSECURITY* security = nullptr;  // owned; content security (server/appsecur.h)
  APPSERVERS servers;               // [Application Servers]
  MAILOPTIONS mail;
  USEROPTIONS users;
  SVCOPTIONS services;
};

// Calls fn(definition, data) for every definition of the running server under the
// definitions-chain mutex; with releaseAround the mutex is given up during each call.
void TellDefinitions(void (*fn)(APPDEFINITION* definition, void* data), void* data,
                     int releaseAround = 0);
template <class TELL>
void TellEachDefinition(TELL tell, int releaseAround = 0) {
  TellDefinitions([](APPDEFINITION* definition, void* t) { (*static_cast<TELL*>(t))(definition); },
                  &tell, releaseAround);
}

// Change notices: each walks the definitions chain under its mutex. The apply
// flag handed on is 1 (from a page); server start hands the values over with 0.
void ApplyCacheOptions(APPCACHE* record);  // chain mutex released around each call
void ApplyProxyOptions(APPPROXIES* record);
void ApplySecurityOptions(APPSECURITY* record);  // then SVRCFG::WriteSecurityOptions
void ApplyServerOptions(APPSERVERS* record);     // then SVRCFG::WriteServerNames
void ApplyMailOptions();                         // OptionsChanged("SVOM")
