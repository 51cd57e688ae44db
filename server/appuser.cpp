#include "server/appuser.h"

#include <cstring>

#include "platform/diskstor.h"
#include "platform/strutil.h"
#include "server/appsvc.h"
#include "server/svrcfg.h"

USERCHANGEFN UserChangeHook = nullptr;

APPUSER::APPUSER(const char* addressArg, const char* nameArg, const char* passwordArg,
                 int temporary, DATASTORE* storeArg)
    : DATAOBJECT(storeArg, nameArg), password(passwordArg) {
  // to be built: a temporary user stays out of the store
  (void)temporary;
  if (addressArg) {
    CopyText(address, addressArg, sizeof(address));
  }
  CopyText(name, nameArg, sizeof(name));
}

APPUSER::APPUSER(const APPUSER& model, const char* nameArg, int copyServers)
    : BASEITEM(), DATAOBJECT(model.store, nameArg), password(model.password),
      mailboxPassword(model.mailboxPassword) {
  // to be built: the servers copy
  (void)copyServers;
  std::memcpy(address, model.address, sizeof(address));
  CopyText(name, nameArg, sizeof(name));
  automaticallyAdded = model.automaticallyAdded;
  dynamicAddress = model.dynamicAddress;
  dynamicName = model.dynamicName;
  accessMask = model.accessMask;
  hasMailbox = model.hasMailbox;
  internalMailOnly = model.internalMailOnly;
  restrictMailbox = model.restrictMailbox;
  std::memcpy(mailboxName, model.mailboxName, sizeof(mailboxName));
}

APPUSER::~APPUSER() {
  // to be built: release the servers record and the last-target field
}

const char* APPUSER::LinkAddress() { return ""; }

void APPUSER::RecordAccess(const char* target, const char* via) {
  // to be built
  (void)target;
  (void)via;
}

int APPUSER::ReadBody(STREAMBUF* buffer) {
  // to be built
  (void)buffer;
  return 0;
}

int APPUSER::WriteBody(STREAMBUF* buffer) {
  // to be built
  (void)buffer;
  return 0;
}

uint32_t APPUSER::BodySize(int forHeader) {
  // to be built
  (void)forHeader;
  return 0;
}

void APPUSER::SetName(const char* newName) {
  // to be built
  (void)newName;
}

void APPUSER::SetMailbox(int hasMailboxArg, const char* mailboxNameArg,
                         const char* mailboxPasswordArg, int restrict, int internalOnly) {
  // to be built
  (void)hasMailboxArg;
  (void)mailboxNameArg;
  (void)mailboxPasswordArg;
  (void)restrict;
  (void)internalOnly;
}

void APPUSER::SetLastAccess(const TIMEVALUE* time) {
  // to be built
  (void)time;
}

int APPUSER::FirstAccessToday(int clear) {
  // to be built
  (void)clear;
  return 0;
}

int APPUSER::IsLocalPC() const {
  // to be built
  return 0;
}

USEROPTIONS::USEROPTIONS() = default;

USEROPTIONS::~USEROPTIONS() {
  // to be built: close the disk store, release the data store
}

int USEROPTIONS::Open(const char* directory) {
  // to be built
  (void)directory;
  return 0;
}

void USEROPTIONS::Close(int discard) {
  // to be built
  (void)discard;
}

int USEROPTIONS::AddUser(APPUSER* user, int removeOnly, int quiet) {
  // to be built
  (void)user;
  (void)removeOnly;
  (void)quiet;
  return 0;
}

void USEROPTIONS::RemoveUser(APPUSER* user) {
  // to be built
  (void)user;
}

APPUSER* USEROPTIONS::FindUser(const char* userName) {
  // to be built
  (void)userName;
  return nullptr;
}

APPUSER* USEROPTIONS::FindUserByAddress(const char* addressArg) {
  // to be built
  (void)addressArg;
  return nullptr;
}

APPUSER* USEROPTIONS::NewUser() {
  // to be built
  return nullptr;
}

int USEROPTIONS::SaveUsers(int touchedSinceStart) {
  // to be built
  (void)touchedSinceStart;
  return 0;
}

void USEROPTIONS::SetLocalUserName(const char* userName) {
  // to be built
  (void)userName;
}

int IsValidUserName(const char* text) {
  // to be built
  (void)text;
  return 0;
}

int ImportUserList(const char* fileName, int addUsers, USERIMPORT* counts) {
  // to be built
  (void)fileName;
  (void)addUsers;
  (void)counts;
  return 0;
}

int SVRCFG::ReadUsers(const char* fileName) {
  // to be built
  (void)fileName;
  return 0;
}

int SVRCFG::WriteUsers(const char* fileName, int append) {
  // to be built
  (void)fileName;
  (void)append;
  return 0;
}
