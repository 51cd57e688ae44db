// Client admission of the TCP services: the client-PC table and the admission.
// admission: see tcpclien — these bodies admit everyone until the table is built.
#include "gateways/tcpapp.h"

void BuildClientTable(TCPDEFINITION*) {}

void ReleaseClientTable() {}

int32_t TCPDEFINITION::UserLogin(APPCONNECTION* connection, int login) {
  // admission: see tcpclien
  return APPDEFINITION::UserLogin(connection, login);
}

void TCPDEFINITION::RenameUser(const char* oldName, const char* newName) {
  // admission: see tcpclien
  APPDEFINITION::RenameUser(oldName, newName);
}

void TCPDEFINITION::UserChanged(APPUSER* user, const char* text, int removed) {
  // admission: see tcpclien
  APPDEFINITION::UserChanged(user, text, removed);
}
