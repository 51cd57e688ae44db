// Test support for the HTTP service: a server core of its own with the HTTP
// type, its worker thread running, sockets on 127.0.0.1; the definition made
// as the manager makes it, started on a free port, stopped and let go.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "comms/datareq.h"
#include "comms/tcpctl.h"
#include "http/httpappl.h"
#include "http/httpcfg.h"
#include "http/httpdefi.h"
#include "http/httpobj.h"
#include "http/httpsite.h"
#include "os/ossock.h"
#include "platform/diskcach.h"
#include "platform/pgmthrea.h"
#include "platform/strutil.h"
#include "server/appmgr.h"
#include "server/svrsys.h"
#include "support/sockwait.h"
#include "support/svcroot.h"
#include "support/tempdir.h"

class HttpServiceCore : public SERVICEROOT {
 protected:
  void SetUp() override {
    SERVICEROOT::SetUp();
    type = new HTTPAPPTYPE;
    type->AddRef();
    cfg = type->Settings();
    OnLoopback(cfg);
    cfg->memoryCacheSize = 64 * 1024;
    cfg->diskCacheSize = 1 << 20;
    CopyText(cfg->diskCacheDirectory, cacheDir.Path().c_str(), sizeof cfg->diskCacheDirectory);
    StartMonitor();
  }
  void TearDown() override {
    Drop();
    StopMonitor();
    type->Release();
    SERVICEROOT::TearDown();
  }

  // The definition as the manager makes and holds it.
  void Make() {
    definition = dynamic_cast<HTTPDEFINITION*>(type->CreateDefinition());
    ASSERT_NE(definition, nullptr);
    definition->type = type;
    Hold(definition);
  }
  // Stops it when started and lets it go as the server's stop does.
  void Drop() {
    if (!definition) return;
    if (started) {
      EXPECT_EQ(StopService(definition, false), 1);
      started = 0;
    }
    LetGo(definition);
    type->definition = nullptr;
    definition->Release();
    definition = nullptr;
  }
  uint16_t Start() {
    EXPECT_EQ(definition->StartApplication(), 1);
    started = 1;
    return uint16_t(std::atoi(definition->ListeningPort()));
  }
  HTTPAPPINSTANCE* Instance() {
    return dynamic_cast<HTTPAPPINSTANCE*>(definition->FirstInstance());
  }
  // The instance's queue is run by the routine on "App-Request-Monitor"
  // alone, one request at a time, in place of the service's own workers.
  void RunQueueWith(APPRUNNER routine) {
    Instance()->StopWorkers();
    Instance()->runner = routine;
  }
  // The site of that name: the one in the store, else a kept or a new one.
  HTTPSITE* Site(const char* name) {
    HTTPSITE* site = definition->FindSite(name);
    return site ? site : definition->TakeSavedSite(name);
  }
  // A cached object of the site with these bytes, in the disk level.
  HTTPOBJECT* Cache(HTTPSITE* site, const char* name, const std::string& bytes) {
    HTTPOBJECT* object = definition->NewObject(site, name);
    object->SetData(bytes);
    object->SetComplete(1, 0);
    object->storable = 1;
    EXPECT_EQ(definition->diskCache->Add(object), 1) << name;
    return object;
  }

  TEMPDIR cacheDir;
  HTTPAPPTYPE* type = nullptr;
  HTTPCFG* cfg = nullptr;
  HTTPDEFINITION* definition = nullptr;
  int started = 0;
};
