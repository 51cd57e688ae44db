#include "server/locsched.h"

SCHEDULECLOCKFN ScheduleClock = nullptr;

LOCALTIMER::LOCALTIMER() = default;

LOCALTIMER::LOCALTIMER(const char* scheduleText) {
  // to be built
  (void)scheduleText;
}

LOCALTIMER::~LOCALTIMER() = default;

int LOCALTIMER::ReadBody(STREAMBUF* buffer) {
  // to be built
  (void)buffer;
  return 0;
}

int LOCALTIMER::WriteBody(STREAMBUF* buffer) {
  // to be built
  (void)buffer;
  return 0;
}

uint32_t LOCALTIMER::BodySize(int forHeader) {
  // to be built
  (void)forHeader;
  return kBodySize;
}

int LOCALTIMER::ComputeNext(int atLoad) {
  // to be built
  (void)atLoad;
  return 0;
}

int LOCALTIMER::IsDone(int atLoad) {
  // to be built
  (void)atLoad;
  return 1;
}

LOCALREQUEST* ParseRequestLine(APPTYPE* type, const char* line, int32_t linkLevel,
                               LOCALREQUEST* caller, int makeCallerParent, const char* name,
                               const char* outputFile, int queue, int front) {
  // to be built
  (void)type;
  (void)line;
  (void)linkLevel;
  (void)caller;
  (void)makeCallerParent;
  (void)name;
  (void)outputFile;
  (void)queue;
  (void)front;
  return nullptr;
}

int IsAtClause(const char* text) {
  // to be built
  (void)text;
  return 0;
}

int IsLinkLevelClause(const char* text) {
  // to be built
  (void)text;
  return 0;
}

int IsFilterClause(const char* text) {
  // to be built
  (void)text;
  return 0;
}

int IsOutputClause(const char* text) {
  // to be built
  (void)text;
  return 0;
}

int RecordVisitedLink(LOCALREQUEST* request, const char* url, int32_t length) {
  // to be built
  (void)request;
  (void)url;
  (void)length;
  return 1;
}
