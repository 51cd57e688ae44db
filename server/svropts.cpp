#include "server/svropts.h"

SVROPTIONS::SVROPTIONS() {
  // to be built: security = new APPSECURITY (server/appsecur.h)
}

SVROPTIONS::~SVROPTIONS() {
  // to be built: release the content-security record
}

void ApplyCacheOptions(APPCACHE* record) {
  // to be built
  (void)record;
}

void ApplyProxyOptions(APPPROXIES* record) {
  // to be built
  (void)record;
}

void ApplySecurityOptions(APPSECURITY* record) {
  // to be built
  (void)record;
}

void ApplyServerOptions(APPSERVERS* record) {
  // to be built
  (void)record;
}

void ApplyMailOptions() {
  // to be built
}
