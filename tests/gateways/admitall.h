// Test support: a service with the client table's admission left out: every PC,
// from any loopback address, is a user with the mask given (admission itself is
// tested with the client table).
#pragma once
#include <cstdint>

#include "server/appdef.h"
#include "server/appinst.h"
#include "server/appuser.h"

template <class SERVICE>
class ADMITSALL : public SERVICE {
 public:
  using SERVICE::SERVICE;
  int32_t UserLogin(APPCONNECTION* connection, int login) override {
    if (login && connection && !connection->user) {
      auto* user = new APPUSER(connection->clientName, "pc");
      user->AddRef();
      user->accessMask = mask;
      connection->user = user;
    }
    return APPDEFINITION::UserLogin(connection, login);
  }
  uint32_t mask = APPUSER::kAllServices;
};
