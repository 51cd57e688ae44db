// Fuzz support for the server core's readers: a server root whose configuration
// directory is the target's scratch directory, and a service type standing in
// for the gateways (the local-request command GET; any request text makes a
// request).
#pragma once
#include <cstdlib>
#include <string>

#include "fuzz.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "server/appdef.h"
#include "server/localreq.h"
#include "server/svrsys.h"

class FUZZDEFINITION : public APPDEFINITION {
 public:
  using APPDEFINITION::APPDEFINITION;
  DATAREQUEST* CreateRequest(TEXTSPAN* line) override {
    if (!line || !line->text || line->length <= 0) return nullptr;
    return new DATAREQUEST(std::string(line->text, size_t(line->length)).c_str(), 1);
  }
};

// Points the platform's configuration directory at the scratch directory.
inline void UseFuzzConfigDirectory() {
  CopyText(SpBlock.control->configDirectory, FuzzDir().c_str(), sizeof SpBlock.control->configDirectory);
}

// A new server root over the scratch directory, made the running one.
inline SVRSYSTEM* NewFuzzRoot() {
  UseFuzzConfigDirectory();
  SVRSYSTEM* root = new SVRSYSTEM;
  root->AddRef();
  CopyText(root->configDirectory, FuzzDir().c_str(), sizeof root->configDirectory);
  ServerSystem = root;
  return root;
}

inline void ReleaseFuzzRoot(SVRSYSTEM* root) {
  if (ServerSystem == root) ServerSystem = nullptr;
  root->Release();
}

// The process's root with the stand-in service type, made at the first call.
inline APPTYPE* FuzzServiceType() {
  static KEYWORDREC commands[] = {
      {"GET", 0, 1, 0, 0, 0},
      {"", 0, 0, 0, 0, 0},
  };
  static APPTYPE* type = [] {
    SVRSYSTEM* root = NewFuzzRoot();
    root->serversStarted = 1;
    APPTYPE* made = new APPTYPE("HTTP");
    made->AddRef();
    made->localHandler = new APPLOCAL(made);
    made->localHandler->AddRef();
    made->localHandler->commands = commands;
    FUZZDEFINITION* definition = new FUZZDEFINITION(made);
    definition->AddRef();
    made->definition = definition;
    root->manager.types.Append(made);
    // Everything goes before the process ends, so the leak check sees only leaks.
    std::atexit([] {
      SVRSYSTEM* root = ServerSystem;
      if (!root) return;
      CloseLocalRequests(root);
      APPTYPE* made = root->manager.types.RemoveFirst();
      if (made) {
        made->definition->Release();
        made->definition = nullptr;
        made->Release();
      }
      ReleaseFuzzRoot(root);
    });
    return made;
  }();
  return type;
}

// Closes every local request of the root and opens them again for the next
// input: nothing may stay, neither a request nor a schedule on the timer list.
inline void CloseFuzzRequests(SVRSYSTEM* root, int32_t timersBefore) {
  CloseLocalRequests(root);
  root->localState.shuttingDown = 0;
  FUZZ_CHECK(root->localRequests.Count() == 0);
  FUZZ_CHECK(SpBlock.control->timers.Count() == timersBefore);
}
