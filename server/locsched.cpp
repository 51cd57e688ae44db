/*
 * Turns a request line into a LOCALREQUEST and works out when it runs. ParseRequestLine cuts the
 * leading clauses off the line, builds a LOCALTIMER from the AT clause, has the type's definition
 * make the service request from the remaining text, then ties the result to its caller and may
 * queue it. LOCALTIMER keeps the clause texts, so ComputeNext can derive a later run from them,
 * even after the timer was written to a stream and read back. MatchFilter and RecordVisitedLink
 * judge links by the filter list and visited-link tree of the parent request, which its children
 * share.
 */
#include "server/locsched.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/abend.h"
#include "platform/dataobj.h"
#include "platform/index.h"
#include "platform/objstrea.h"
#include "platform/strutil.h"
#include "server/appdef.h"
#include "server/localreq.h"
#include "server/svrsys.h"

// While set, it replaces CurrentTime for all schedule arithmetic here, through Now().
SCHEDULECLOCKFN ScheduleClock = nullptr;

namespace {

constexpr int kDaySeconds = 24 * 60 * 60;

const char* SkipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\r') ++text;
  return text;
}

// A case-sensitive prefix test: a longer word that begins with the keyword passes too.
int StartsWith(const char* text, const char* keyword) {
  return std::strncmp(text, keyword, std::strlen(keyword)) == 0;
}

int IsClause(const char* text, const char* keyword) {
  return text ? StartsWith(SkipBlanks(text), keyword) : 0;
}

// Local calendar fields of a time, a number of days later.
uint32_t AddLocalDays(uint32_t value, int days) {
  const time_t seconds = time_t(value);
  struct tm t{};
  if (!localtime_r(&seconds, &t)) return 0;
  // The day may run past the month's end; mktime normalises it, so 31 January plus 1 becomes 1
  // February.
  t.tm_mday += days;
  // Makes mktime decide on daylight saving for the new date. With the old flag, 08:00 would become
  // 07:00 or 09:00 across a change.
  t.tm_isdst = -1;
  const time_t result = mktime(&t);
  // 0 means "no time" to the callers, so failures and results at or beyond kNever are folded into
  // it.
  if (result <= 0 || int64_t(result) >= int64_t(TIMEVALUE::kNever)) return 0;
  return uint32_t(result);
}

// The first of first, first + step days, ... that lies after `after`; whole local
// days keep the time of day across daylight-saving changes.
uint32_t StepAfter(uint32_t first, int step, uint32_t after) {
  const uint32_t stepSeconds = uint32_t(step) * kDaySeconds;
  // Jumps close in one go and stops a step short, so an hour gained or lost to daylight saving
  // cannot carry it past the answer. With step 1 and `after` 10.5 days on, the quotient is 10: it
  // jumps 9 days and the loop adds two single days, giving day 11.
  if (first && after > first && (after - first) / stepSeconds > 1)
    first = AddLocalDays(first, int(((after - first) / stepSeconds - 1) * uint32_t(step)));
  // Needs few steps after the jump; a 0 from AddLocalDays ends it and is answered as 0.
  for (int i = 0; i < 8 && first && first <= after; ++i) first = AddLocalDays(first, step);
  return first > after ? first : 0;
}

// The first occurrence after `after` of a time of day ("[day,] hour[:min] [AM|PM]");
// several times may be given separated by ',' (the earliest wins). 0 when the text
// is no time.
uint32_t NextOccurrence(const char* text, uint32_t after) {
  TIMEVALUE parsed;
  uint32_t first = parsed.Parse(text, 1, 0);
  if (first) {
    // A day name repeats weekly, a plain time daily; whole steps in local days keep
    // the time of day across daylight-saving changes.
    const int step = std::strchr(text, ',') ? 7 : 1;
    return StepAfter(first, step, after);
  }
  // A comma in text that parsed whole belongs to a day name; in text that did not, it separates a
  // list. Each part holds no comma, so the recursion below goes one level deep.
  if (!std::strchr(text, ',')) return 0;
  uint32_t best = 0;
  std::string list(text);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string part = list.substr(start, comma - start);
    if (!part.empty() && !std::strchr(part.c_str(), ',')) {
      const uint32_t next = NextOccurrence(part.c_str(), after);
      // At 12:00, "8:00,20:00" gives tomorrow 08:00 and today 20:00, and the latter wins.
      if (next && (!best || next < best)) best = next;
    }
    start = comma + 1;
  }
  return best;
}

uint32_t Now() {
  if (ScheduleClock) {
    const time_t now = ScheduleClock();
    return now > 0 ? uint32_t(now) : 0;
  }
  return CurrentTime();
}

// "IMMEDIATE" is now; any other text its next occurrence as a time of day.
uint32_t TimeOf(const char* text) {
  if (StartsWith(text, "IMMEDIATE")) return Now();
  return NextOccurrence(text, Now());
}

// The number in a REPEAT or COUNT text: -1 for a time of day.
int32_t NumberOf(const char* text) {
  // "90" is 90 minutes and "8" is 8 minutes, not eight o'clock; a time of day needs its ':' or
  // ','. A word without leading digits, such as EVERYDAY, gives 0, which sends ComputeNext to the
  // repeat text.
  if (std::strchr(text, ':') || std::strchr(text, ',')) return -1;
  return int32_t(std::strtol(text, nullptr, 10));
}

// Texts of the stream body: at most the room left minus one characters and a NUL.
void WriteText(STREAMBUF* buffer, const char* text) {
  // Without this test the unsigned Remaining() - 1 below would wrap around on a full buffer.
  if (buffer->Remaining() == 0) return;
  size_t n = std::strlen(text);
  if (n > buffer->Remaining() - 1) n = buffer->Remaining() - 1;
  buffer->Write(text, n);
  buffer->Write("", 1);
}

void WriteByte(STREAMBUF* buffer, uint8_t value) { buffer->Write(&value, 1); }

uint8_t ReadByte(STREAMBUF* buffer) {
  uint8_t value = 0;
  buffer->Read(&value, 1);
  return value;
}

int32_t ReadSigned(STREAMBUF* buffer) {
  uint32_t value = 0;
  // A word that cannot be read counts as 0, so a short stream leaves the later numbers at 0.
  if (!buffer->ReadWord(&value)) return 0;
  return int32_t(value);
}

// The next request line word ending at a blank, tab or ';'.
int NextWord(const char** cursor, char* out, int size) {
  return ScanWord(cursor, out, size, 1, 0, " \t;", " \t\r\n");
}

}  // namespace

// Copies a NUL-terminated text of the stream into out (cut to its size) and moves
// past the NUL; a text without NUL takes what remains.
void ReadStreamText(STREAMBUF* buffer, char* out, size_t size) {
  const uint8_t* cursor = buffer->Cursor();
  const size_t remaining = buffer->Remaining();
  size_t n = 0;
  while (n < remaining && cursor[n] != 0) ++n;
  if (size > 0) {
    // One byte of out is kept for the NUL; with size 0 nothing is written, yet the text is still
    // skipped.
    const size_t copied = n < size - 1 ? n : size - 1;
    std::memcpy(out, cursor, copied);
    out[copied] = '\0';
  }
  // Skips the full text even when the copy was cut; otherwise the next field would be read from
  // the middle of this one.
  buffer->Skip(n < remaining ? n + 1 : n);
}

void WriteStreamText(STREAMBUF* buffer, const char* text) { WriteText(buffer, text ? text : ""); }

// ---------------------------------------------------------------- LOCALTIMER

LOCALTIMER::LOCALTIMER() = default;

// Takes "AT when [REPEAT what | EVERYDAY] [UNTIL time | COUNT n]", where UNTIL and COUNT are
// looked for only after a repetition. A malformed clause returns before any time is computed, so
// `due` and the counters keep their defaults while texts already copied stay.
LOCALTIMER::LOCALTIMER(const char* scheduleText) {
  if (!scheduleText) return;
  const char* cursor = scheduleText;
  char word[64];
  if (NextWord(&cursor, word, sizeof word) < 0 || !StartsWith(word, "AT")) return;
  // The when value must be shorter than the text fields.
  if (NextWord(&cursor, word, sizeof word) <= 0 || std::strlen(word) >= size_t(kTextSize)) return;
  CopyText(atText, word, sizeof atText);
  int valid = 1;
  if (NextWord(&cursor, word, sizeof word) > 0) {
    if (StartsWith(word, "REPEAT")) {
      if (NextWord(&cursor, word, sizeof word) <= 0 || std::strlen(word) >= size_t(kTextSize))
        valid = 0;
      else
        CopyText(repeatText, word, sizeof repeatText);
    } else if (StartsWith(word, "EVERYDAY")) {
      // The keyword itself is stored as the repeat text; NextRepeat recognises it there.
      CopyText(repeatText, "EVERYDAY", sizeof repeatText);
    } else {
      valid = 0;
    }
    if (valid && NextWord(&cursor, word, sizeof word) > 0) {
      if (StartsWith(word, "UNTIL")) {
        if (NextWord(&cursor, word, sizeof word) <= 0 || std::strlen(word) >= size_t(kTextSize))
          valid = 0;
        else
          CopyText(untilText, word, sizeof untilText);
      } else if (StartsWith(word, "COUNT")) {
        // The 6 is the length of the "COUNT " prefix, which is stored in the same field as the
        // number.
        if (NextWord(&cursor, word, sizeof word) <= 0 || std::strlen(word) + 6 >= size_t(kTextSize)) {
          valid = 0;
        } else {
          // One field holds either an UNTIL time or a count; the prefix tells them apart below.
          CopyText(untilText, "COUNT ", sizeof untilText);
          AppendText(untilText, word, sizeof untilText);
        }
      } else {
        valid = 0;
      }
    }
  }
  if (!valid) return;
  due = TIMEVALUE(TimeOf(atText));
  if (repeatText[0]) repeatMinutes = NumberOf(repeatText);
  if (StartsWith(untilText, "COUNT ")) {
    runCount = NumberOf(untilText + 6);
  } else if (untilText[0]) {
    // A count of 0 together with an end time makes IsDone go by the end time.
    runCount = 0;
    endTime = TIMEVALUE(TimeOf(untilText));
  }
  // A repetition with neither UNTIL nor COUNT has no end, and IsDone then leaves the counter
  // alone.
  if (repeatText[0] && !untilText[0]) forever = 1;
}

LOCALTIMER::~LOCALTIMER() = default;

// The stream carries no field names, so the order and widths here must match ReadBody exactly;
// change both together.
int LOCALTIMER::WriteBody(STREAMBUF* buffer) {
  WriteByte(buffer, forever ? 1 : 0);
  buffer->WriteWord(uint32_t(runCount));
  buffer->WriteWord(uint32_t(repeatMinutes));
  buffer->WriteWord(endTime.value);
  WriteText(buffer, atText);
  WriteText(buffer, repeatText);
  WriteText(buffer, untilText);
  buffer->WriteWord(due.value);
  buffer->WriteWord(interval);
  WriteByte(buffer, uint8_t(rearmKind));
  WriteByte(buffer, periodic ? 1 : 0);
  return m_errorCode ? 0 : 1;
}

int LOCALTIMER::ReadBody(STREAMBUF* buffer) {
  forever = ReadByte(buffer) ? 1 : 0;
  runCount = ReadSigned(buffer);
  repeatMinutes = ReadSigned(buffer);
  // Passing through a signed value loses nothing: the cast back restores the same 32 bits.
  endTime = TIMEVALUE(uint32_t(ReadSigned(buffer)));
  ReadStreamText(buffer, atText, sizeof atText);
  ReadStreamText(buffer, repeatText, sizeof repeatText);
  ReadStreamText(buffer, untilText, sizeof untilText);
  due = TIMEVALUE(uint32_t(ReadSigned(buffer)));
  interval = uint32_t(ReadSigned(buffer));
  const uint8_t kind = ReadByte(buffer);
  // A byte beyond the last known kind falls back to TS_NONE, so the member does not hold a kind
  // outside the enumeration.
  rearmKind = kind <= TS_TOMORROW ? int(kind) : int(TS_NONE);
  periodic = ReadByte(buffer) ? 1 : 0;
  return m_errorCode ? 0 : 1;
}

uint32_t LOCALTIMER::BodySize(int forHeader) {
  if (forHeader && (m_headerFlags & kStreamMaySpan)) return 0;
  return kBodySize;
}

// The occurrence after `after` of a repetition given as times of day or EVERYDAY.
static uint32_t NextRepeat(const LOCALTIMER& timer, uint32_t after) {
  // A repeat text other than EVERYDAY is itself the list of times; EVERYDAY takes its time from
  // the AT text, or from `due` when that says IMMEDIATE and names no time.
  if (std::strcmp(timer.repeatText, "EVERYDAY") != 0) return NextOccurrence(timer.repeatText, after);
  if (!StartsWith(timer.atText, "IMMEDIATE")) return NextOccurrence(timer.atText, after);
  // The day's run at the time of day the first run had.
  return StepAfter(timer.due.IsSet() ? timer.due.value : after, 1, after);
}

// Moves `due` to the next run and answers 1, or answers 0 when the schedule is over. With atLoad 0
// it counts a run off through IsDone, so call it once per run. With atLoad set it makes up for the
// time the program was not running.
int LOCALTIMER::ComputeNext(int atLoad) {
  const uint32_t now = Now();
  if (atLoad && due.IsSet() && due.value > now) {
    // IsDone reads a count of 0 without an end time as finished; a count of 1 stands for the run
    // still ahead.
    if (runCount == 0 && !endTime.IsSet()) runCount = 1;
    return 1;
  }
  if (!forever && IsDone(atLoad)) return 0;
  uint32_t next = 0;
  if (repeatMinutes > 0) {
    const uint32_t period = uint32_t(repeatMinutes) * 60;
    uint32_t k = 0;
    // Skips the periods that passed before loading: due 08:00, every 30 minutes, now 09:10 gives k
    // = 2 and a next run at 09:30. Without atLoad, k stays 0 and the next run is one period after
    // the last due time, even if that is already past.
    if (atLoad && due.IsSet() && now > due.value) k = (now - due.value) / period;
    // Added in 64 bits so that a sum beyond the 32-bit range is seen and refused rather than
    // wrapped.
    const uint64_t value = uint64_t(due.IsSet() ? due.value : now) + uint64_t(k + 1) * period;
    next = value < TIMEVALUE::kNever ? uint32_t(value) : 0;
  } else if (!repeatText[0]) {
    return 0;
  } else {
    next = NextRepeat(*this, now);
  }
  // No run is scheduled past the UNTIL time.
  if (!next || (endTime.IsSet() && next > endTime.value)) return 0;
  due = TIMEVALUE(next);
  deadlineMs = 0;
  return 1;
}

// Not a pure test: it lowers runCount, so a second call for the same run would use up another one.
int LOCALTIMER::IsDone(int atLoad) {
  if (forever) return 0;
  const uint32_t now = Now();
  if (atLoad && runCount > 0) {
    // From here on `due` is not later than now, so the unsigned subtraction below cannot wrap.
    if (due.IsSet() && due.value > now) return 0;
    // Every run due while the program was not running is counted off; what is
    // left of the count is kept.
    int32_t missed = 0;
    if (!due.IsSet()) {
      missed = runCount;
    } else if (repeatMinutes > 0) {
      // The +1 counts the run at `due` itself: due 08:00, every 30 minutes, now 09:10 gives 3
      // missed runs (08:00, 08:30, 09:00). A count of 5 is left at 2.
      const uint64_t k = (now - due.value) / (uint64_t(repeatMinutes) * 60) + 1;
      missed = k >= uint64_t(runCount) ? runCount : int32_t(k);
    } else if (!repeatText[0]) {
      missed = runCount;
    } else {
      uint32_t at = due.value;
      // Times of day are not evenly spaced, so missed runs are walked one by one, at most runCount
      // of them; a 0 from NextRepeat ends the walk.
      while (missed < runCount && at && at <= now) {
        ++missed;
        at = NextRepeat(*this, at);
      }
    }
    runCount -= missed;
    if (runCount <= 0) {
      runCount = 0;
      return 1;
    }
    return 0;
  }
  // Count 0 means the end time decides; with no end time either, nothing is left to run.
  if (runCount == 0) return !endTime.IsSet() || now >= endTime.value;
  // COUNT 3 goes 2, 1, 0 and is done on the third call. A negative count, from a COUNT given as a
  // time of day, is done at once.
  --runCount;
  return runCount <= 0;
}

// ---------------------------------------------------------------- clause tests

int IsAtClause(const char* text) {
  if (!text) return 0;
  const char* p = SkipBlanks(text);
  // The blank is required so that request text merely beginning with "AT" is not taken for a
  // clause; the other keywords end in ':' and need none.
  return p[0] == 'A' && p[1] == 'T' && (p[2] == ' ' || p[2] == '\t');
}

int IsLinkLevelClause(const char* text) { return IsClause(text, "LINK-LEVEL:"); }
int IsFilterClause(const char* text) { return IsClause(text, "FILTER:"); }
int IsOutputClause(const char* text) { return IsClause(text, "OUTPUT:"); }

// ---------------------------------------------------------------- request lines

namespace {

// The clause at the cursor up to its ';' (exclusive); the cursor moves past the
// ';'. -1 when the clause has no ';'.
int TakeClause(const char** cursor, std::string* clause) {
  // There is no quoting: the first ';' ends the clause, even inside a value. On failure the cursor
  // stays where it was.
  const char* semicolon = std::strchr(*cursor, ';');
  if (!semicolon) return -1;
  clause->assign(*cursor, size_t(semicolon - *cursor));
  *cursor = semicolon + 1;
  return 1;
}

// The value of a "FILTER:" or "OUTPUT:" clause: the first word must be the
// keyword exactly, the rest of the clause (trimmed) is the value.
std::string ClauseValue(const std::string& clause, const char* keyword, size_t maximum) {
  const char* cursor = clause.c_str();
  char word[64];
  // The keyword must be followed by a blank: "FILTER: .gif" yields ".gif", while "FILTER:.gif"
  // reads as one word, differs from the keyword and yields an empty value.
  if (NextWord(&cursor, word, sizeof word) < 0 || std::strcmp(word, keyword) != 0) return {};
  std::string value(SkipBlanks(cursor));
  while (!value.empty() && IsSkipChar(value.back())) value.pop_back();
  if (value.size() > maximum) value.resize(maximum);
  return value;
}

void ParseLinkLevel(const std::string& clause, LOCALREQUEST* request) {
  // Skips the keyword by length alone, so the clause must already have passed IsLinkLevelClause.
  const char* cursor = SkipBlanks(clause.c_str()) + std::strlen("LINK-LEVEL:");
  char word[65];
  int32_t level = 0;
  if (ScanWord(&cursor, word, sizeof word) > 0) {
    const char* p = word;
    // Marks may come in any order and number before the digits: "*!3" sets reparse and sameSite
    // and gives level 3.
    for (;; ++p) {
      if (*p == '*') request->reparse = 1;
      else if (*p == '!') request->sameSite = 1;
      else if (*p == '+') request->revalidate = 1;
      else break;
    }
    // Digits are taken only while the value is below 1000000, so it ends at 9999999 at most and
    // fits the 32-bit level.
    long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && value < 1000000) value = value * 10 + (*p++ - '0');
    level = int32_t(value);
  }
  // Replaces the level the caller passed in; a clause with marks but no digits sets 0.
  request->linkLevel = level;
}

}  // namespace

// Answers a request whose one reference belongs to the caller, or null when the line is refused or
// queuing fails.
LOCALREQUEST* ParseRequestLine(APPTYPE* type, const char* line, int32_t linkLevel,
                               LOCALREQUEST* caller, int makeCallerParent, const char* name,
                               const char* outputFile, int queue, int front) {
  if (!type || !line || !*SkipBlanks(line)) return nullptr;
  APPDEFINITION* definition = type->definition;
  if (!definition) return nullptr;
  if (outputFile && !*outputFile) outputFile = nullptr;

  // Clauses only in this order, each at most once.
  const char* cursor = line;
  std::string atClause, levelClause, filterClause, outputClause;
  const struct {
    int (*test)(const char*);
    std::string* clause;
  } clauses[] = {{IsAtClause, &atClause},
                 {IsLinkLevelClause, &levelClause},
                 {IsFilterClause, &filterClause},
                 {IsOutputClause, &outputClause}};
  int hasLevel = 0;
  // The cursor only moves forward, so a clause out of order is not recognised: in "FILTER: .gif;
  // AT 8:00; X" the text "AT 8:00; X" becomes the request itself.
  for (const auto& entry : clauses) {
    if (!entry.test(cursor)) continue;
    if (TakeClause(&cursor, entry.clause) < 0) return nullptr;
    if (entry.clause == &levelClause) hasLevel = 1;
  }
  const char* text = cursor;
  while (*text == ' ' || *text == '\t') ++text;
  if (!*text) return nullptr;

  std::string output;
  // A file name passed as argument wins over the OUTPUT clause.
  if (outputFile) {
    output = outputFile;
  } else if (!outputClause.empty()) {
    output = ClauseValue(outputClause, "OUTPUT:", 255);
  }
  // An output file outside the output directory refuses the whole line.
  if (!output.empty() && !IsValidOutputFile(output.c_str())) return nullptr;

  LOCALTIMER* schedule = atClause.empty() ? new LOCALTIMER : new LOCALTIMER(atClause.c_str());
  if (!schedule) Abend("STG101");
  if (atClause.empty()) schedule->due = TIMEVALUE(Now());
  // Holds the schedule until the local request has its own reference; each way out below gives
  // this one back.
  schedule->AddRef();

  const size_t length = std::strlen(text);
  TEXTSPAN span(const_cast<char*>(text), int32_t(length));
  DATAREQUEST* request = definition->CreateRequest(&span);
  if (!request) {
    schedule->Release();
    return nullptr;
  }
  // The command is the text after the clauses; schedule, level, filter and output live in the
  // local request instead.
  request->SetCommand(text, int32_t(length));

  LOCALREQUEST* made = MakeLocalRequest(type, request, schedule, linkLevel, name,
                                        output.empty() ? nullptr : output.c_str());
  schedule->Release();  // the request holds its own
  // Must follow MakeLocalRequest, since the clause overrides the linkLevel given there.
  if (hasLevel) ParseLinkLevel(levelClause, made);
  if (!filterClause.empty()) {
    const std::string filter = ClauseValue(filterClause, "FILTER:", 255);
    if (!filter.empty()) made->filterList = NewLocalText(filter.c_str());
  }

  if (caller) {
    // Run for the same PC as the request it follows from.
    made->standing = caller->ForGatewayPc();
    // Keeps follow-up requests in the caller's group: its origin, else the id of its current run.
    // If both are 0, the new request's own id is used further down.
    made->origin = caller->origin ? caller->origin
                                  : (caller->running ? caller->running->RequestId() : 0);
    // The tree stays one level deep: when A's child B makes C, C also becomes a child of A.
    // MatchFilter and RecordVisitedLink rely on this, as they look up one parent only.
    LOCALREQUEST* parent = caller->parent ? caller->parent : (makeCallerParent ? caller : nullptr);
    if (parent) {
      SetLocalParent(made, parent);
      // A LINK-LEVEL clause on the line replaces the parent's marks as a whole, even if it sets
      // none.
      if (!hasLevel) {
        made->reparse = parent->reparse;
        made->sameSite = parent->sameSite;
        made->revalidate = parent->revalidate;
      }
    } else {
      // Without a parent to consult, the new request gets its own copies, and only of what the
      // line or arguments left open.
      if (!made->filterList && caller->filterList)
        made->filterList = NewLocalText(caller->filterList->Text(255).c_str());
      if (!made->name[0]) CopyText(made->name, caller->name, sizeof made->name);
      if (!made->outputFile && caller->outputFile)
        made->outputFile = NewLocalText(caller->outputFile->Text(255).c_str());
    }
  }
  if (!made->origin) made->origin = uint32_t(request->requestId);

  if (queue && !made->Queue(0, front)) {
    // Gives back the only reference held here, so the request is not left behind when it was not
    // queued.
    made->Release();
    return nullptr;
  }
  return made;
}

// ---------------------------------------------------------------- link filter

int LOCALREQUEST::MatchFilter(const char* url, int32_t length, int32_t level, int useOwnFilter,
                              int plusExcludes) {
  if (!url) return 0;
  // A length of 0 asks for the URL to be measured, so it must then end in a NUL.
  if (length == 0) length = int32_t(std::strlen(url));
  if (level != 0) filtered = 1;
  // A child goes by its parent's list, whatever useOwnFilter says and even if it has a list of its
  // own.
  FIELD* list = parent ? parent->filterList : (useOwnFilter ? filterList : nullptr);
  if (!list) return 0;
  const std::string patterns = list->Text(255);
  const std::string_view target(url, size_t(length > 0 ? length : 0));

  size_t start = 0;
  // The first pattern that excludes decides. Since a negated pattern excludes whatever it does not
  // match, a URL must satisfy all negated patterns to remain.
  while (start < patterns.size()) {
    size_t end = patterns.find(',', start);
    if (end == std::string::npos) end = patterns.size();
    std::string pattern = patterns.substr(start, end - start);
    start = end + 1;

    int negate = 0, anywhere = 0, plus = 0;
    size_t p = 0;
    for (; p < pattern.size(); ++p) {
      if (pattern[p] == '+') plus = 1;
      else if (pattern[p] == '!') negate = 1;
      else if (pattern[p] == '~') anywhere = 1;
      else break;
    }
    // With plusExcludes, the '+' mark alone excludes, before the pattern text is compared;
    // otherwise '+' has no effect here.
    if (plus && plusExcludes) return 1;
    pattern.erase(0, p);

    int hasRange = 0;
    long minimum = 0, maximum = -1;
    // The first '-' starts a level range, so pattern text cannot contain one. ".gif-2-4" covers
    // levels 2 to 4; ".gif-2" has no upper limit, as maximum stays -1.
    const size_t dash = pattern.find('-');
    if (dash != std::string::npos) {
      hasRange = 1;
      const char* range = pattern.c_str() + dash + 1;
      char* after = nullptr;
      minimum = std::strtol(range, &after, 10);
      if (after && *after == '-') maximum = std::strtol(after + 1, nullptr, 10);
      pattern.resize(dash);
      if (!negate && level == 0) continue;
    }
    // An empty pattern would match the end of any URL and so exclude everything.
    if (pattern.empty()) continue;

    int matched = 0;
    // Also keeps the unsigned size difference used for the end comparison from wrapping.
    if (pattern.size() <= target.size()) {
      auto equalAt = [&](size_t offset) {
        for (size_t i = 0; i < pattern.size(); ++i)
          if (std::tolower(static_cast<unsigned char>(target[offset + i])) !=
              std::tolower(static_cast<unsigned char>(pattern[i])))
            return false;
        return true;
      };
      // With '~' the pattern may stand anywhere in the URL; otherwise it must be its end. Case is
      // ignored in both.
      if (anywhere) {
        for (size_t offset = 0; offset + pattern.size() <= target.size() && !matched; ++offset)
          matched = equalAt(offset) ? 1 : 0;
      } else {
        matched = equalAt(target.size() - pattern.size()) ? 1 : 0;
      }
    }
    if (matched && hasRange && (level < minimum || (maximum >= 0 && level > maximum))) matched = 0;
    // ".gif" excludes a URL ending in .gif (1 against 0); "!.htm" excludes one not ending in .htm
    // (0 against 1). Outside its range a pattern counts as unmatched, so a negated one excludes
    // there.
    if (matched != negate) return 1;
  }
  return 0;
}

// Answers 0 when the link is already in the tree, and 1 when it was just added or is not tracked:
// bad arguments, an empty URL or a root without link levels.
int RecordVisitedLink(LOCALREQUEST* request, const char* url, int32_t length) {
  if (!request || !url) return 1;
  LOCALREQUEST* root = request->parent ? request->parent : request;
  if (root->linkLevel <= 0) return 1;
  if (length == 0) length = int32_t(std::strlen(url));
  if (length <= 0) return 1;
  // Longer URLs are cut to the key limit, so two that differ only beyond it count as the same
  // link.
  if (uint32_t(length) > bBTREE::kMaxKeyLength) length = int32_t(bBTREE::kMaxKeyLength);
  const std::string_view key(url, size_t(length));

  MSEMAPHORE* lock = ServerSystem ? &ServerSystem->localRequests.Mutex() : nullptr;
  // Covers the creation of the tree, so that children running on different threads do not each
  // make one.
  if (lock) lock->Reserve(-1);
  if (!root->visitedLinks) {
    root->visitedLinks = new FIELDTREE(1, 1);
    root->visitedLinks->AddRef();
  }
  FIELDTREE* tree = root->visitedLinks;
  // This reference keeps the tree alive during the search and insert, which run after the lock is
  // released.
  tree->AddRef();
  if (lock) lock->Release();

  int answer = 0;
  if (!tree->FindObject(key.data(), uint32_t(key.size()))) {
    DATAVALUE* field = new DATAVALUE();
    field->SetValue(key);
    bSPOINTER* node = tree->InsertObject(field);
    // When the insert fails, the link is still reported as new rather than lost.
    if (node == EndNode()) {
      field->Release();
      // Another thread may insert the same key between the search and the insert; the node then
      // holds that thread's object, and the answer stays 0.
      answer = 1;
    } else if (node->Object() != static_cast<STORABLE*>(field)) {
      field->Release();  // another thread recorded it meanwhile
    } else {
      answer = 1;
    }
  }
  tree->Release();
  return answer;
}
