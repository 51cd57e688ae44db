#include "server/appdef.h"

#include <cstring>

#include "platform/strutil.h"

#include "platform/abend.h"

APPTYPE::APPTYPE(const char* nameArg) {
  if (nameArg) {
    CopyText(name, nameArg, sizeof(name));
  }
}

APPTYPE::~APPTYPE() {
  // to be built: free configuration, log and local-request handler
}

APPDEFINITION* APPTYPE::CreateDefinition() { Abend("PVF001", this); }

APPDEFINITION::APPDEFINITION(APPTYPE* typeArg) : type(typeArg) {
  // to be built: access bit from the application tables, unlisted flag
}

APPDEFINITION::~APPDEFINITION() {
  // to be built: empty the three chains, releasing what they hold
}

DATAREQUEST* APPDEFINITION::CreateRequest(TEXTSPAN* requestLine) {
  (void)requestLine;
  return nullptr;
}

int32_t APPDEFINITION::CancelRequests() {
  // to be built
  return 0;
}

void* APPDEFINITION::ReservedOperation() { return nullptr; }

int APPDEFINITION::CheckResponse(APPREQUEST* request) {
  (void)request;
  return 0;
}

int APPDEFINITION::CheckRequest(APPREQUEST* request) {
  (void)request;
  return 0;
}

int APPDEFINITION::WriteIndex(const char* fileName) {
  (void)fileName;
  return 0;
}

int APPDEFINITION::WriteStatistics(const char* fileName, int append) {
  (void)fileName;
  (void)append;
  return 1;
}

void APPDEFINITION::Terminate() {
  // to be built: close the instance chain's mutex by force, RequestStop every instance
}

const char* APPDEFINITION::UserName(APPCONNECTION* connection) {
  // to be built
  (void)connection;
  return "";
}

APPRATINGSYS* APPDEFINITION::CreateRatingSystem(const char* ratingFileName) {
  (void)ratingFileName;
  return nullptr;
}

void APPDEFINITION::NetworkSettingsChanged(int applied) { (void)applied; }

void APPDEFINITION::LineStateChanged(LINKINTERFACE* line) { (void)line; }

int APPDEFINITION::SubmitRequest(DATAREQUEST* request) {
  // to be built
  (void)request;
  return 0;
}

int APPDEFINITION::QueueRequest(APPREQUEST* request) {
  // to be built
  (void)request;
  return 0;
}

void APPDEFINITION::RenameUser(const char* oldName, const char* newName) {
  (void)oldName;
  (void)newName;
}

int APPDEFINITION::ResumeRequest(DATAREQUEST* request) {
  // to be built
  (void)request;
  return 0;
}

const char* APPDEFINITION::ResultSuppressed(DATARESULT* result) {
  (void)result;
  return nullptr;
}

int APPDEFINITION::SaveData(int final, void* window, uint32_t doneCommand, uintptr_t extra) {
  (void)final;
  (void)window;
  (void)doneCommand;
  (void)extra;
  return 1;
}

int APPDEFINITION::PrepareShutdown() { return 1; }
int APPDEFINITION::LoadData() { return 1; }
int APPDEFINITION::PrepareNetwork() { return 1; }

void APPDEFINITION::ViewOpened(void* pane, int32_t viewCode) {
  (void)pane;
  (void)viewCode;
}

void APPDEFINITION::ViewClosing(void* pane, int32_t viewCode) {
  (void)pane;
  (void)viewCode;
}

void APPDEFINITION::ServerReady() {}
int APPDEFINITION::StartApplication() { return 1; }
int APPDEFINITION::StopApplication() { return 1; }

int APPDEFINITION::LineConnectRequested(LINKINTERFACE* line) {
  (void)line;
  return 1;
}

int APPDEFINITION::LineHangupRequested(LINKINTERFACE* line) {
  (void)line;
  return 1;
}

int32_t APPDEFINITION::LoadSiteList(const char* fileName, int flag) {
  (void)fileName;
  (void)flag;
  return 0;
}

void APPDEFINITION::CacheOptions(APPCACHE* record, int direction) {
  (void)record;
  (void)direction;
}

void APPDEFINITION::ProxyOptions(APPPROXIES* record, int direction) {
  (void)record;
  (void)direction;
}

void APPDEFINITION::SecurityOptions(APPSECURITY* record, int direction) {
  (void)record;
  (void)direction;
}

void APPDEFINITION::ServerNameChanged(TEXTSPAN* serverName, int apply) {
  (void)serverName;
  (void)apply;
}

void APPDEFINITION::UserChanged(APPUSER* user, const char* text, int removed) {
  (void)user;
  (void)text;
  (void)removed;
}

void APPDEFINITION::OptionsChanged(uint32_t noticeCode) { (void)noticeCode; }

int32_t APPDEFINITION::UserLogin(APPCONNECTION* connection, int login) {
  // to be built
  (void)connection;
  (void)login;
  return 0;
}

int APPDEFINITION::LogRequest(APPREQUEST* request) {
  // to be built
  (void)request;
  return 0;
}

int APPDEFINITION::StartInstances() {
  // to be built
  return 0;
}

int APPDEFINITION::StopInstances() {
  // to be built
  return 0;
}

void APPDEFINITION::OnConnectionEvent(DATACONNECTION* connection, int event) {
  // to be built
  (void)connection;
  (void)event;
}

void APPDEFINITION::DeferredLogout(void* user) {
  // to be built
  (void)user;
}
