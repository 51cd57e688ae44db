#include "server/svrsys.h"

#include <cstring>

#include "platform/strutil.h"

#include "platform/version.h"

SVRSYSTEM* ServerSystem = nullptr;
char ProductName[64] = {};
USERSDUMPFN UsersDumpRoutine = nullptr;

SVRSYSTEM::SVRSYSTEM() {
  // to be built: the time now into startTime; product name from string 1
  CopyText(ProductName, kProductName, sizeof(ProductName));
}

SVRSYSTEM::~SVRSYSTEM() {
  // to be built: mark the scheduler closing, release every local request
}

int SVRSYSTEM::StartServers() {
  // to be built
  return 0;
}

void SVRSYSTEM::StopServers(int forced) {
  // to be built
  (void)forced;
}

int SVRSYSTEM::IsBusy(int countPending, int ignoreLogins) {
  // to be built
  (void)countPending;
  (void)ignoreLogins;
  return 0;
}

int32_t SVRSYSTEM::CancelAllRequests() {
  // to be built
  return 0;
}

int SVRSYSTEM::OpenBufferFiles(const char* directory) {
  // to be built
  (void)directory;
  return 0;
}

void SVRSYSTEM::CloseBufferFiles() {
  // to be built
}

int StartServer() {
  // to be built
  return 0;
}

void StopServer(int command) {
  // to be built
  (void)command;
}

void ServerControlThread(void* argument) {
  // to be built
  (void)argument;
}

void SubmitInitialRequests(void* line) {
  // to be built
  (void)line;
}

void ReconnectApplication(void* name) {
  // to be built
  (void)name;
}

void TestAbend(void* argument) {
  // to be built
  (void)argument;
}

void DataConnectionCallback(DATACONNECTION* connection, int event) {
  // to be built
  (void)connection;
  (void)event;
}

int DiskFullCallback(DISKACCESS* store, void* streamOrPool, DATAOBJECT* object, int code) {
  // to be built
  (void)store;
  (void)streamOrPool;
  (void)object;
  (void)code;
  return 0;
}

void MidnightCallback(void* data) {
  // to be built
  (void)data;
}
