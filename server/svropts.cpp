#include "server/svropts.h"

#include <cstring>

#include "server/svrsys.h"

SVROPTIONS::SVROPTIONS() : security(new APPSECURITY) { security->AddRef(); }

SVROPTIONS::~SVROPTIONS() {
  // The groups after the content-security record go first, by their own destructors.
  if (security) security->Release();
  security = nullptr;
}

// The mutex is taken again without time-out after each call; definitions leave
// the chain only when the servers stop, so the walk stays valid.
void TellDefinitions(void (*fn)(APPDEFINITION* definition, void* data), void* data, int releaseAround) {
  if (!ServerSystem) return;
  CHAIN<APPDEFINITION>& chain = ServerSystem->manager.definitions;
  CITERATOR<APPDEFINITION> walk;
  for (APPDEFINITION* definition = walk.First(&chain); definition; definition = walk.Next()) {
    if (releaseAround && walk.HoldsLock()) {
      chain.Mutex().Release();
      fn(definition, data);
      chain.Mutex().Reserve(-1);
    } else {
      fn(definition, data);
    }
  }
}

void ApplyCacheOptions(APPCACHE* record) {
  TellEachDefinition([record](APPDEFINITION* definition) { definition->CacheOptions(record, 1); }, 1);
}

void ApplyProxyOptions(APPPROXIES* record) {
  TellEachDefinition([record](APPDEFINITION* definition) { definition->ProxyOptions(record, 1); });
}

void ApplySecurityOptions(APPSECURITY* record) {
  // From a page the apply flag is 1, as for every other option group.
  TellEachDefinition([record](APPDEFINITION* definition) {
    if (definition->security) definition->SecurityOptions(record, 1);
  });
  if (ServerSystem) ServerSystem->configuration.WriteSecurityOptions();
}

void ApplyServerOptions(APPSERVERS* record) {
  TellEachDefinition([record](APPDEFINITION* definition) {
    const KEYWORDREC* row = FindKeyword(ApplicationServersTable, definition->name, 0, 0);
    if (!row->live) return;
    char* server = ServerField(record, int32_t(row->user1));
    if (!server) return;
    TEXTSPAN name(server, int32_t(std::strlen(server)));
    definition->ServerNameChanged(&name, 1);
  });
  if (ServerSystem) ServerSystem->configuration.WriteServerNames();
}

void ApplyMailOptions() {
  TellEachDefinition([](APPDEFINITION* definition) { definition->OptionsChanged(kNoticeMailOptions); });
}
