// Test support: the server core around one TCP service under test on loopback
// sockets. A server root of the test's own with its servers started, the
// socket library on the loopback with asynchronous selects; on request the
// request monitor's thread as the manager runs it and the service held in the
// manager's list (so its port is one of the gateway's own). Everything is put
// back as it was at the end.
#pragma once
#include <gtest/gtest.h>

#include "comms/tcpctl.h"
#include "gateways/tcpapp.h"
#include "os/ossock.h"
#include "platform/pgmthrea.h"
#include "platform/strutil.h"
#include "server/appmgr.h"
#include "server/svrsys.h"
#include "support/sockwait.h"

class SERVICEROOT : public ::testing::Test {
 protected:
  void SetUp() override {
    OsRegisterSocketLibraries();
    saved = CommSettings;
    CommSettings.localLoop = 1;
    CommSettings.asyncSelect = 1;
    previousRoot = ServerSystem;
    ServerSystem = new SVRSYSTEM;
    ServerSystem->AddRef();
    ServerSystem->serversStarted = 1;
  }
  void TearDown() override {
    StopMonitor();
    ServerSystem->Release();
    ServerSystem = previousRoot;
    CommSettings = saved;
  }

  // The link settings of a test service: Windows Sockets on a free port, up
  // to 64 connections, TCP, no dialling.
  static void OnLoopback(TCPAPPCFG* cfg) {
    CopyText(cfg->tcpipLink, "Windows Sockets", sizeof cfg->tcpipLink);
    CopyText(cfg->tcpipServicePort, "", sizeof cfg->tcpipServicePort);  // a free port
    cfg->tcpipConnections = 64;
    cfg->ipProtocol = 6;
    cfg->enableAutoDial = 0;
  }
  // The "App-Request-Monitor" thread, stopped at the end if not before.
  void StartMonitor() {
    SVRAPPMANAGER& manager = ServerSystem->manager;
    manager.monitorThread = new PGMTHREAD(nullptr, nullptr, nullptr, 0);
    manager.monitorThread->AddRef();
    manager.monitorThread->SetName("App-Request-Monitor");
    monitorStarted = manager.monitorThread->Start(&AppRequestMonitor, &manager);
    ASSERT_TRUE(monitorStarted);
  }
  void StopMonitor() {
    if (monitorStarted) ServerSystem->manager.StopMonitor();
    monitorStarted = false;
  }
  // The manager's list holds the service with a reference of its own.
  void Hold(APPDEFINITION* definition) {
    definition->AddRef();
    managerNode = ServerSystem->manager.definitions.Append(definition);
  }
  // The list lets it go as the server's stop does.
  void LetGo(APPDEFINITION* definition) {
    if (managerNode && ServerSystem->manager.definitions.Remove(managerNode)) definition->Release();
    managerNode = nullptr;
  }
  // Stops a started service once the test's connections have closed (bounded
  // wait; with `instanceToo` its instance's as well), so the stop finds only
  // the listening and template connections. Answers the stop's result.
  static int StopService(TCPDEFINITION* definition, bool instanceToo) {
    TCPAPPINSTANCE* instance = instanceToo ? definition->FirstInstance() : nullptr;
    WaitFor([&] {
      return definition->monitor->Connections().Count() <= 1 &&
             (!instance || !instance->monitor || instance->monitor->Connections().Count() <= 1);
    }, 5000);
    return definition->StopApplication();
  }

  COMMSETTINGS saved;
  SVRSYSTEM* previousRoot = nullptr;
  bSPOINTER* managerNode = nullptr;
  bool monitorStarted = false;
};
