// The local request line syntax and the schedule of a local request.
//
// A request line: optional clauses, each ended by ";" with optional blanks:
//   AT <IMMEDIATE|time> [REPEAT <minutes|EVERYDAY|times>] [UNTIL <time>|COUNT <n>] ;
//   LINK-LEVEL: [+*!]<n> ;   FILTER: <list> ;   OUTPUT: <file> ;
// then the service request. "AT" counts only when a blank follows it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/baseitem.h"
#include "platform/timer.h"
#include "platform/timevalu.h"

class APPTYPE;
class LOCALREQUEST;

class LOCALTIMER : public TIMER, public STREAMABLE {
  WD_CLASSINFO(LOCALTIMER, "LOCALTIMER", "LOCT")
 public:
  static constexpr int kTextSize = 20;          // 19 characters and the NUL
  static constexpr uint32_t kBodySize = 164;    // announced body size

  LOCALTIMER();
  // From a schedule text ("AT ... [REPEAT ...] [UNTIL ...|COUNT n]").
  explicit LOCALTIMER(const char* scheduleText);
  ~LOCALTIMER() override;

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  // 1 when the timer has a next due time, 0 when the schedule has ended.
  int ComputeNext(int atLoad);
  // 1 when no further run is due. Missed runs of a COUNT schedule are counted off;
  // the remaining runs are kept.
  int IsDone(int atLoad);

  int32_t forever = 0;           // a repetition without UNTIL or COUNT
  char atText[kTextSize] = {};      // "IMMEDIATE" or a time
  char repeatText[kTextSize] = {};  // minutes, "EVERYDAY" or times of day
  char untilText[kTextSize] = {};   // a time, or "COUNT n"
  int32_t repeatMinutes = 0;     // 0 for EVERYDAY; -1 for times of day
  int32_t runCount = 0;          // runs left with COUNT
  TIMEVALUE endTime;             // UNTIL; unset otherwise
};

// Builds, and optionally queues, a local request from a line for a service type.
LOCALREQUEST* ParseRequestLine(APPTYPE* type, const char* line, int32_t linkLevel,
                               LOCALREQUEST* caller, int makeCallerParent, const char* name,
                               const char* outputFile, int queue, int front);

// After blanks, CR and tabs, the text begins with the clause keyword (exact case).
int IsAtClause(const char* text);         // "AT" followed by a blank
int IsLinkLevelClause(const char* text);  // "LINK-LEVEL:"
int IsFilterClause(const char* text);     // "FILTER:"
int IsOutputClause(const char* text);     // "OUTPUT:"

// 0 when the url was already seen under the request's root, else 1.
int RecordVisitedLink(LOCALREQUEST* request, const char* url, int32_t length);

// Texts of the stream bodies: written bounded by the room left and NUL-terminated;
// read up to the NUL (cut to the field's size), the cursor moving past it.
void WriteStreamText(STREAMBUF* buffer, const char* text);
void ReadStreamText(STREAMBUF* buffer, char* out, size_t size);

// The clock of the schedules; tests inject their own. Null means time().
using SCHEDULECLOCKFN = time_t (*)();
extern SCHEDULECLOCKFN ScheduleClock;
