#include "server/appcfg.h"

#include <cstring>

#include "platform/strutil.h"

#include "platform/logfile.h"
#include "platform/profile.h"

KEYWORDREC ProtocolKeywords[] = {
    {"TCP", 3, 1, 6, 0, 0},
    {"UDP", 3, 1, 17, 0, 0},
    {"", 0, 0, -1, 0, 0},
};

KEYWORDREC LogFormatKeywords[] = {
    {"FULL", 2, 1, LOG_FULL, 0, 0},
    {"BRIEF", 2, 1, LOG_BRIEF, 0, 0},
    {"SITES", 2, 1, LOG_SITES, 0, 0},
    {"NONE", 2, 1, LOG_NONE, 0, 0},
    {"", 0, 0, LOG_FULL, 0, 0},
};

APPCFG::APPCFG() = default;
APPCFG::~APPCFG() = default;

int APPCFG::ReadSettings(PROFILE* profileArg, const char* sectionArg) {
  // to be built
  profile = profileArg;
  if (sectionArg) {
    CopyText(section, sectionArg, sizeof(section));
  }
  return 0;
}

int APPCFG::WriteSettings() {
  // to be built
  return 0;
}

int APPCFG::ServerName(char* text) {
  if (text) {
    text[0] = 0;
  }
  return 0;
}

int APPCFG::SetServerName(const char* text) {
  (void)text;
  return 0;
}

APPLOG::APPLOG(const char* nameArg) {
  if (nameArg) {
    CopyText(name, nameArg, sizeof(name));
  }
}

APPLOG::~APPLOG() {
  // to be built: close and free an owned file
}

void APPLOG::Bind(LOGFILE* fileArg, PROFILE* backups, int count) {
  // to be built
  (void)fileArg;
  (void)backups;
  (void)count;
}

void APPLOG::SetLevel(int levelArg) {
  // to be built
  (void)levelArg;
}

void APPLOG::Enable(int on) {
  // to be built
  (void)on;
}

int APPLOG::Write(const char* text, const char* text2) {
  // to be built
  (void)text;
  (void)text2;
  return 0;
}

int APPLOG::CopyToFile(char* buffer, int size) {
  // to be built
  (void)buffer;
  (void)size;
  return 0;
}

void APPLOG::LogLinkEvent(DATACONNECTION* connection, DATAREQUEST* request, const char* text) {
  // to be built
  (void)connection;
  (void)request;
  (void)text;
}

void APPLOG::LogRequest(APPREQUEST* request, const char* applicationName, const char* userName,
                        int cacheMark) {
  (void)request;
  (void)applicationName;
  (void)userName;
  (void)cacheMark;
}

int APPLOG::WriteTransferLine(APPUSER* user) {
  // to be built
  (void)user;
  return 0;
}

void BindTypeLog(APPTYPE* type, LOGFILE* systemLog, int level) {
  // to be built
  (void)type;
  (void)systemLog;
  (void)level;
}
