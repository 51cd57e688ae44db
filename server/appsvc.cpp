#include "server/appsvc.h"

#include <cstring>

#include "platform/strutil.h"

APPSERVERS::APPSERVERS(const APPSERVERS& other)
    : BASEITEM(), STORABLE(), leaseStart(other.leaseStart), leaseEnd(other.leaseEnd) {
  std::memcpy(mailAddress, other.mailAddress, sizeof(mailAddress));
  std::memcpy(telnetServer, other.telnetServer, sizeof(telnetServer));
  std::memcpy(nntpServer, other.nntpServer, sizeof(nntpServer));
  std::memcpy(pop3Server, other.pop3Server, sizeof(pop3Server));
  std::memcpy(smtpServer, other.smtpServer, sizeof(smtpServer));
  std::memcpy(assignedAddress, other.assignedAddress, sizeof(assignedAddress));
  std::memcpy(hardwareAddress, other.hardwareAddress, sizeof(hardwareAddress));
}

APPSERVERS::~APPSERVERS() = default;

char* ServerField(APPSERVERS* servers, int32_t field) {
  if (!servers) {
    return nullptr;
  }
  switch (field) {
    case SERVER_NNTP:
      return servers->nntpServer;
    case SERVER_POP3:
      return servers->pop3Server;
    case SERVER_SMTP:
      return servers->smtpServer;
    default:
      return nullptr;
  }
}

APPSERVICE::APPSERVICE(const char* nameArg) {
  if (nameArg) {
    CopyText(name, nameArg, sizeof(name));
  }
}

APPSERVICE::~APPSERVICE() = default;

SVCOPTIONS::SVCOPTIONS() = default;

SVCOPTIONS::~SVCOPTIONS() {
  // to be built: release every row
}

int SVCOPTIONS::TransferServices(int direction) {
  // to be built
  (void)direction;
  return 0;
}

APPSERVICE* SVCOPTIONS::AddService(const char* name, int configured, int enabled,
                                   int telnetApplication) {
  // to be built
  (void)name;
  (void)configured;
  (void)enabled;
  (void)telnetApplication;
  return nullptr;
}

APPSERVICE* SVCOPTIONS::FindService(const char* name) {
  // to be built
  (void)name;
  return nullptr;
}

char* ReadApplicationServer(APPSERVICE* service, char* buffer) {
  // to be built
  (void)service;
  (void)buffer;
  return nullptr;
}

int WriteApplicationServer(APPSERVICE* service, const char* text) {
  // to be built
  (void)service;
  (void)text;
  return 1;
}
