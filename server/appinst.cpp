#include "server/appinst.h"

#include <cstring>

#include "server/appdef.h"

APPINSTANCE::APPINSTANCE(APPDEFINITION* definitionArg)
    : definition(definitionArg), shared(definitionArg ? definitionArg->sharedMonitor : 1) {}

APPINSTANCE::~APPINSTANCE() {
  // to be built: release what the queue still holds
}

void APPINSTANCE::RequestStop() {
  // to be built
}

int APPINSTANCE::Start(APPRUNNER routine) {
  // to be built
  runner = routine;
  return 1;
}

int APPINSTANCE::Stop() {
  // to be built
  return 1;
}

APPREQUEST* APPINSTANCE::Queue(APPREQUEST* request, int lock) {
  // to be built
  (void)lock;
  return request;
}

void APPINSTANCE::Wake() {
  // to be built
}

APPREQUEST* APPINSTANCE::NextRequest() {
  // to be built
  return nullptr;
}

APPREQUEST* APPINSTANCE::SubmitRequest(DATAREQUEST* request) {
  // to be built
  (void)request;
  return nullptr;
}

void APPINSTANCE::OnConnectionEvent(DATACONNECTION* connection, int event) {
  // to be built
  (void)connection;
  (void)event;
}

APPREQUEST::APPREQUEST(APPINSTANCE* instanceArg) : instance(instanceArg) {}

APPREQUEST::~APPREQUEST() {
  // to be built: leave the active chain, release the connection slots, dequeue the timer
}

int APPREQUEST::Restart(int lock, DATAOBJECT* object) {
  // to be built
  (void)lock;
  (void)object;
  return 0;
}

void APPREQUEST::Free(int abort) {
  // to be built
  (void)abort;
}

uint32_t APPREQUEST::RequestId() {
  // to be built
  return 0;
}

void APPREQUEST::Completed(APPDEFINITION* definition) {
  // to be built
  (void)definition;
}

void APPREQUEST::Retry(int reason) {
  // to be built
  (void)reason;
}

int APPREQUEST::DelayRestart(int32_t seconds, int flag) {
  // to be built
  (void)seconds;
  (void)flag;
  return 0;
}

void APPREQUEST::RestartTimerCallback(void* request) {
  // to be built
  (void)request;
}

void APPREQUEST::LogRequest(APPDEFINITION* definition) {
  // to be built
  (void)definition;
}

void APPREQUEST::Dequeued(APPINSTANCE* instanceArg) {
  // to be built
  (void)instanceArg;
}

void APPREQUEST::SetConnection(int slot, APPCONNECTION* connection) {
  // to be built
  (void)slot;
  (void)connection;
}

APPCONNECTION::APPCONNECTION(LINKCONTROL* linkControl, const char* name, const char* hostText,
                             const char* portText, const char* linkKindText)
    : DATACONNECTION(linkControl, name, hostText, portText, linkKindText) {}

APPCONNECTION::APPCONNECTION(APPCONNECTION& model, int rememberModel, int32_t userValueArg)
    : DATACONNECTION(model, rememberModel, userValueArg),
      definition(model.definition),
      serviceWordD(model.serviceWordD) {
  std::memcpy(clientName, model.clientName, sizeof(clientName));
}

APPCONNECTION::~APPCONNECTION() {
  // to be built: log out a logged-in connection, clear the owner request's slot
}

int32_t APPCONNECTION::Login(const char* userName, const char* clientNameArg,
                             const char* password) {
  // to be built
  (void)userName;
  (void)clientNameArg;
  (void)password;
  return loginState;
}

const char* APPCONNECTION::ApplicationName() const {
  return definition ? definition->name : nullptr;
}
