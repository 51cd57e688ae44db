#include "server/localreq.h"

SUBMITDIALOGSTATE SubmitDialogState;

LOCALREQUEST::LOCALREQUEST() = default;

LOCALREQUEST::~LOCALREQUEST() {
  // to be built: dequeue and release the schedule, release request, filter, output, tree
}

int LOCALREQUEST::ReadBody(STREAMBUF* buffer) {
  // to be built
  (void)buffer;
  return 0;
}

int LOCALREQUEST::WriteBody(STREAMBUF* buffer) {
  // to be built
  (void)buffer;
  return 0;
}

uint32_t LOCALREQUEST::BodySize(int forHeader) {
  // to be built
  (void)forHeader;
  return kBodyBase;
}

int LOCALREQUEST::Queue(int startNow, int front) {
  // to be built
  (void)startNow;
  (void)front;
  return 0;
}

int LOCALREQUEST::Cancel(int sameOrigin) {
  // to be built
  (void)sameOrigin;
  return 0;
}

char* LOCALREQUEST::FormatEnd(char* text) {
  // to be built
  return text;
}

char* LOCALREQUEST::FormatRepeat(char* text) {
  // to be built
  return text;
}

char* LOCALREQUEST::FormatNextRun(char* text) {
  // to be built
  return text;
}

int LOCALREQUEST::MatchFilter(const char* url, int32_t length, int32_t level, int useOwnFilter,
                              int plusExcludes) {
  // to be built
  (void)url;
  (void)length;
  (void)level;
  (void)useOwnFilter;
  (void)plusExcludes;
  return 0;
}

LOCALAPPREQUEST::LOCALAPPREQUEST(LOCALREQUEST* localRequestArg, APPINSTANCE* instanceArg)
    : APPREQUEST(instanceArg), localRequest(localRequestArg) {}

LOCALAPPREQUEST::~LOCALAPPREQUEST() = default;

void LOCALAPPREQUEST::Free(int abort) {
  // to be built
  (void)abort;
}

uint32_t LOCALAPPREQUEST::RequestId() {
  // to be built
  return 0;
}

void LOCALAPPREQUEST::Completed(APPDEFINITION* definition) {
  // to be built
  (void)definition;
}

APPLOCAL::APPLOCAL(APPTYPE* typeArg) : type(typeArg) {}

APPLOCAL::~APPLOCAL() {
  // to be built: free the buffer to the main pool
}

int SubmitLocalRequest(const char* line) {
  // to be built
  (void)line;
  return 0;
}

int SubmitLine(const char* line) {
  // to be built
  (void)line;
  return 0;
}

LOCALREQUEST* CreateLocalRequest(APPTYPE* type, DATAREQUEST* request, int32_t linkLevel,
                                 uint32_t origin, const char* name, const char* outputFile,
                                 int queue, int front) {
  // to be built
  (void)type;
  (void)request;
  (void)linkLevel;
  (void)origin;
  (void)name;
  (void)outputFile;
  (void)queue;
  (void)front;
  return nullptr;
}

int SaveLocalRequests(const char* fileName) {
  // to be built
  (void)fileName;
  return 0;
}

int LoadLocalRequests(const char* fileName) {
  // to be built
  (void)fileName;
  return 0;
}

int RunPendingLocalRequests() {
  // to be built
  return 0;
}
