/*
 * Keeps a binary log of events in a ring buffer, writes it out as text, and dumps memory and
 * thread stacks to files. TraceEvent packs its arguments, one letter each, into a per-thread
 * record, and Place copies that into the ring under the mutex, dropping the oldest records in its
 * way. WriteTraceLog walks the ring from the oldest record, and WriteRecord decodes by the same
 * letters, so a change to one letter switch must be made in the other too. Publish folds the
 * enabled, frozen and paused switches into one mask of wanted categories. The dump routines leave
 * the ring alone and share only the file heading with the log.
 */
#include "platform/trace.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "os/osthread.h"
#include "platform/keyword.h"
#include "platform/pgmthrea.h"
#include "platform/spsystem.h"
#include "platform/textspan.h"
#include "platform/timevalu.h"
#include "platform/version.h"

namespace {

// ---------------------------------------------------------------- names

#define WD_KW(NAME, VALUE) {NAME, 0, 1, VALUE, 0, 0}
// The event table's address travels as an integer in the first user word; TraceEventName casts it
// back.
#define WD_KW_SUB(NAME, VALUE, SUB) {NAME, 0, 1, VALUE, reinterpret_cast<uintptr_t>(SUB), 0}
// The zero entry ends a table. Lookups are judged by the live field, which is 0 here.
#define WD_KW_END {"", 0, 0, 0, 0, 0}

// Event codes have a meaning only within their category: 1 is "Receive" here and "Create" in
// kBudsysEvents. The codes are what the ring stores, so renumbering changes how recorded events
// read.
const KEYWORDREC kCommEvents[] = {WD_KW("Receive", 1), WD_KW("Transmit", 2), WD_KW("Event", 3),
                                  WD_KW("Status", 4), WD_KW("DNS-Response", 5), WD_KW_END};
const KEYWORDREC kDdeEvents[] = {WD_KW("Acknowledged", 1),
                                 WD_KW("Received", 2),
                                 WD_KW("Processed", 3),
                                 WD_KW("Executed", 4),
                                 WD_KW("Transmitted", 5),
                                 WD_KW("Transmit Failed", 6),
                                 WD_KW("Connection Terminated", 7),
                                 WD_KW("Advise", 8),
                                 WD_KW("Unadvise", 9),
                                 WD_KW("Initiated", 10),
                                 WD_KW_END};
const KEYWORDREC kTaskEvents[] = {WD_KW("Event Wait", 1),     WD_KW("Event Wake", 2),
                                  WD_KW("Event Post", 3),     WD_KW("Post Error", 4),
                                  WD_KW("Sem. Reserve", 5),   WD_KW("Sem. Release", 6),
                                  WD_KW("Thread Created", 7), WD_KW("Thread Started", 8),
                                  WD_KW("Thread Stopped", 9), WD_KW("Thread Killed", 10),
                                  WD_KW("Msg Posted", 11),    WD_KW_END};
const KEYWORDREC kAppEvents[] = {WD_KW("Event", 1), WD_KW("Read", 2), WD_KW("Write", 3),
                                 WD_KW("Convert", 4), WD_KW_END};
// The codes jump from 6 to 11. An event without an entry is still recorded and prints as "Code=7",
// for example.
const KEYWORDREC kMemoryEvents[] = {WD_KW("System Alloc", 1),
                                    WD_KW("System Free", 2),
                                    WD_KW("c++_Alloc", 3),
                                    WD_KW("c++_Free", 4),
                                    WD_KW("Shared_Alloc", 5),
                                    WD_KW("Shared_Free", 6),
                                    WD_KW("Pool Create", 11),
                                    WD_KW("Pool Delete", 12),
                                    WD_KW("Alloc", 13),
                                    WD_KW("Free", 14),
                                    WD_KW("Block Alloc", 15),
                                    WD_KW("Block Free", 16),
                                    WD_KW("Buffer Alloc", 17),
                                    WD_KW("Buffer Free", 18),
                                    WD_KW("Shared Buffer Alloc", 19),
                                    WD_KW("Shared Buffer Free", 20),
                                    WD_KW_END};
const KEYWORDREC kBudsysEvents[] = {WD_KW("Create", 1), WD_KW("Add Memory", 2), WD_KW("Alloc", 3),
                                    WD_KW("Freed", 4),  WD_KW("Combine", 5),    WD_KW("Split", 6),
                                    WD_KW("Available", 7), WD_KW("Reserved", 8), WD_KW_END};
const KEYWORDREC kFunctionEvents[] = {WD_KW("Called", 1), WD_KW("Return", 2), WD_KW("Executed", 3),
                                      WD_KW_END};
const KEYWORDREC kTimerEvents[] = {WD_KW("Set", 1), WD_KW("Cleared", 2), WD_KW("Popped", 3),
                                   WD_KW_END};
const KEYWORDREC kCacheEvents[] = {WD_KW("Accept", 1),      WD_KW("Remove", 2),
                                   WD_KW("Retrieve", 3),    WD_KW("Read", 4),
                                   WD_KW("Write", 5),       WD_KW("ERROR", 6),
                                   WD_KW("Buffer Read", 7), WD_KW("Buffer Write", 8),
                                   WD_KW_END};
const KEYWORDREC kInterfaceEvents[] = {WD_KW("Opened", 1),
                                       WD_KW("Closed", 2),
                                       WD_KW("Connect", 3),
                                       WD_KW("Disconnect", 4),
                                       WD_KW("Status", 5),
                                       WD_KW("Dialing", 6),
                                       WD_KW("Hangup", 7),
                                       WD_KW("IP Connection", 8),
                                       WD_KW("IP Connection Failed", 9),
                                       WD_KW("Dialing Complete", 10),
                                       WD_KW("Phonebook Entry", 11),
                                       WD_KW("Routing Update", 12),
                                       WD_KW_END};

// The category table; each record's first user word is its event table.
const KEYWORDREC kCategories[] = {WD_KW_SUB("COMM", TRC_COMM, kCommEvents),
                                  WD_KW_SUB("DDE", TRC_DDE, kDdeEvents),
                                  WD_KW_SUB("TASK", TRC_TASK, kTaskEvents),
                                  WD_KW_SUB("APP", TRC_APP, kAppEvents),
                                  WD_KW_SUB("MEMORY", TRC_MEMORY, kMemoryEvents),
                                  WD_KW_SUB("BUDSYS", TRC_BUDSYS, kBudsysEvents),
                                  WD_KW_SUB("FUNCTION", TRC_FUNCTION, kFunctionEvents),
                                  WD_KW_SUB("TIMER", TRC_TIMER, kTimerEvents),
                                  WD_KW_SUB("CACHE", TRC_CACHE, kCacheEvents),
                                  WD_KW_SUB("INTERFACE", TRC_INTERFACE, kInterfaceEvents),
                                  WD_KW_END};

#undef WD_KW
#undef WD_KW_SUB
#undef WD_KW_END

const KEYWORDREC* FindCategory(uint32_t category) {
  const KEYWORDREC* rec = FindKeywordByCode(kCategories, static_cast<int32_t>(category));
  // Turns the lookup's "not found" record into null for the callers here.
  return rec->live ? rec : nullptr;
}

// ---------------------------------------------------------------- recording

// Longest text an 's' argument may have: a record's length is 16 bits.
constexpr size_t kMaxRecord = 0xFFFF;

// Each thread serialises its record here before it enters the ring, so the ring's
// mutex is held only for the copy (and never while another module's lock is taken
// to read a row).
thread_local std::vector<uint8_t> t_record;
// Set while the thread is inside TraceEvent: a lock that traces its own use must not
// come back into the ring.
thread_local int t_inTrace = 0;

// Lets another module supply the code that splits a row into columns for the 'r' letter. While it
// is null, such arguments add nothing to the record.
std::atomic<TRACEROWREADER> g_rowReader{nullptr};

// Appends arguments to the calling thread's record, whose header space is already in the vector,
// so the size test covers the whole record. Once a part does not fit, tooBig stays set and
// TraceEvent discards the record; a half-written argument never reaches the ring.
struct RECORDBUILDER {
  std::vector<uint8_t>& out;
  uint32_t count = 0;
  int32_t cap;
  bool tooBig = false;

  void Put(const void* data, size_t n) {
    if (tooBig) return;
    if (out.size() + n > kMaxRecord) {
      tooBig = true;
      return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
  }
  template <class T>
  void PutValue(char letter, T value) {
    // The value follows its letter as raw bytes without padding, so an 'h' takes three bytes.
    // WriteRecord therefore has to read values unaligned.
    Put(&letter, 1);
    Put(&value, sizeof value);
    ++count;
  }
  void PutData(char letter, const void* data, size_t n) {
    // The length field has 16 bits, so the caller must clamp n first; a larger value would be
    // stored truncated while the data is appended in full.
    uint16_t len = static_cast<uint16_t>(n);
    Put(&letter, 1);
    Put(&len, 2);
    if (n) Put(data, n);
    ++count;
  }
  void PutSpan(char letter, const TEXTSPAN* span, bool capped) {
    size_t n = 0;
    // A null span, a null text and a length of 0 or less all count as empty. The argument is still
    // written with length 0, so the arguments after it keep their places.
    if (span && span->text && span->length > 0) n = static_cast<size_t>(span->length);
    if (capped && n > static_cast<size_t>(cap)) n = static_cast<size_t>(cap);
    if (n > kMaxRecord) n = kMaxRecord;  // the stored length is 16 bits
    PutData(letter, n ? span->text : nullptr, n);
  }
  // The callback given to the row reader; context is the builder. Each call adds one counted 'd'
  // argument, so a single 'r' letter can yield several arguments.
  static void Column(void* context, const void* data, size_t length) {
    auto* self = static_cast<RECORDBUILDER*>(context);
    if (!data) length = 0;
    if (length > static_cast<size_t>(self->cap)) length = static_cast<size_t>(self->cap);
    self->PutData('d', data, length);
  }
};

void SetBaseName(char (&out)[10], const char* file) {
  std::memset(out, 0, sizeof out);
  if (!file) return;
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  // Copies at most eight characters into the zeroed buffer, so the name is always terminated:
  // "platform/trace.cpp" gives "trace".
  for (int i = 0; i < 8 && base[i] && base[i] != '.'; ++i) out[i] = base[i];
}

}  // namespace

TRACETABLE::TRACETABLE(uint32_t categories, uint32_t size) {
  // The mask is set even when no ring is wanted yet, because a later Enable adds its categories to
  // this one.
  m_mask.store(categories, std::memory_order_relaxed);
  if (size) Enable(categories, size);
}

TRACETABLE::~TRACETABLE() {
  if (IsEnabled()) Disable();
}

namespace {
uint8_t* TakeRing(uint32_t size) {
  return static_cast<uint8_t*>(SpBlock.mainPool ? SpBlock.mainPool->Alloc(size, "TRCT")
                                                : new (std::nothrow) uint8_t[size]);
}
// Makes the same choice as TakeRing, so a ring taken from the pool must be given back while
// mainPool is still set.
void GiveRing(uint8_t* ring) {
  if (!ring) return;
  if (SpBlock.mainPool)
    SpBlock.mainPool->Free(ring);
  else
    delete[] ring;
}
}  // namespace

// The ring is taken and given back outside the lock: the pool traces its own work,
// so a thread inside the pool may be waiting for this lock.
int TRACETABLE::Enable(uint32_t categories, uint32_t size) {
  if (size == 0) size = kTraceDefaultSize;
  uint8_t* ring = TakeRing(size);
  if (ring) std::memset(ring, 0, size);
  uint8_t* old;
  {
    MSEMLOCK lock(m_mutex);
    // Switched off before the ring changes and on again only once the new one is complete. If no
    // memory was found, the old ring is given up all the same, tracing stays off and the answer is
    // 0.
    m_enabled.store(0, std::memory_order_relaxed);
    old = m_ring;
    m_ring = ring;
    m_size = ring ? size : 0;
    m_oldest = m_next = 0;
    m_wrapped = 0;
    if (ring) {
      // Categories are added to the mask, not replaced, so those from the constructor or an
      // earlier Enable remain.
      m_mask.fetch_or(categories, std::memory_order_relaxed);
      // Both clocks are read together, which ties the process clock stored in the records to
      // calendar time.
      m_startClock = static_cast<int32_t>(OsClockMs());
      m_startTime = static_cast<int32_t>(std::time(nullptr));
      m_enabled.store(1, std::memory_order_relaxed);
    }
    Publish();
  }
  GiveRing(old);
  return ring ? 1 : 0;
}

void TRACETABLE::Disable() {
  uint8_t* old;
  {
    MSEMLOCK lock(m_mutex);
    // A thread may have passed TraceEvent's unlocked test just before this. Place tests the switch
    // and the ring again under the lock, so its record is dropped instead of being written to
    // freed memory.
    m_enabled.store(0, std::memory_order_relaxed);
    Publish();
    old = m_ring;
    m_ring = nullptr;
    m_size = 0;
  }
  GiveRing(old);
}

void TRACETABLE::Clear() {
  MSEMLOCK lock(m_mutex);
  m_oldest = m_next = 0;
  m_wrapped = 0;
  // Equal offsets without a wrap mean an empty ring. Two zero bytes also make the first length
  // invalid; the rest of the old contents can stay.
  if (m_ring && m_size >= 2) std::memset(m_ring, 0, 2);
}

TRACETABLE* PlatformTraceTable() {
  return SpBlock.control ? &SpBlock.control->traceTable : nullptr;
}

std::atomic<uint32_t> TraceWantedCategories{0};

void TRACETABLE::Publish() {
  auto compute = [this] {
    const bool on = m_enabled.load(std::memory_order_relaxed) && !m_frozen.load(std::memory_order_relaxed) &&
                    !m_paused.load(std::memory_order_relaxed);
    // An answer of 0 means nothing is wanted, so one load can stand for all three switches and the
    // mask.
    return on ? m_mask.load(std::memory_order_relaxed) : 0u;
  };
  // Switches may change on several threads at once: whoever stores last reads the
  // switches again after its store and repeats until its answer still holds, so
  // the answer left behind is never an older one.
  for (;;) {
    // The loads and stores here are relaxed; the fences order this store against the second
    // reading of the switches, on which the retry depends.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t wanted = compute();
    m_wanted.store(wanted, std::memory_order_relaxed);
    // Only the platform's own table feeds the global mask; another table keeps its answer in
    // m_wanted alone.
    if (this == PlatformTraceTable()) TraceWantedCategories.store(wanted, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (compute() == wanted) return;
  }
}

TRACEROWREADER SetTraceRowReader(TRACEROWREADER reader) { return g_rowReader.exchange(reader); }

const char* TraceCategoryName(uint32_t category) {
  const KEYWORDREC* rec = FindCategory(category);
  return rec ? rec->name : nullptr;
}

const char* TraceEventName(uint32_t category, uint32_t event) {
  const KEYWORDREC* rec = FindCategory(category);
  if (!rec || !rec->user1) return nullptr;
  const KEYWORDREC* ev = FindKeywordByCode(reinterpret_cast<const KEYWORDREC*>(rec->user1),
                                           static_cast<int32_t>(event));
  return ev->live ? ev->name : nullptr;
}

void* TraceEvent(TRACETABLE* table, const char* file, int line, uint32_t category, uint32_t event,
                 const char* letters, ...) {
  // A cheap test without the lock; Place repeats the enabled one under it. The category is not
  // compared with the mask here, so a caller that wants filtering has to do it before the call.
  if (!table || table->IsFrozen() || table->IsPaused() || !table->IsEnabled() || t_inTrace)
    return nullptr;
  t_inTrace = 1;

  std::vector<uint8_t>& rec = t_record;
  // Reserves zeroed space for the header, which is filled in last, when length and argument count
  // are known. assign keeps the vector's capacity, so a thread's later records rarely allocate.
  rec.assign(kTraceHeaderSize, 0);
  RECORDBUILDER b{rec, 0, table->DataCap()};

  va_list ap;
  va_start(ap, letters);
  for (const char* l = letters ? letters : ""; *l && !b.tooBig; ++l) {
    switch (*l) {
      case 'b':
        // Small integers reach a variadic function promoted to int, so 'b' and 'h' are read as int
        // and then narrowed.
        b.PutValue('b', static_cast<uint8_t>(va_arg(ap, int)));
        break;
      case 'c':
        // Stores the address, not the text. WriteRecord follows it when the log is written, so the
        // text must still exist then, as a string literal does.
        b.PutValue('c', reinterpret_cast<uint64_t>(va_arg(ap, const char*)));
        break;
      case 'i':
      case 'l':
      case 'o':
        // These three letters store the same four bytes and differ only in print: 'i' signed, 'l'
        // hexadecimal, 'o' unsigned.
        b.PutValue(*l, static_cast<uint32_t>(va_arg(ap, unsigned int)));
        break;
      case 'p':
        b.PutValue('p', reinterpret_cast<uint64_t>(va_arg(ap, void*)));
        break;
      case 'h':
        b.PutValue('h', static_cast<uint16_t>(va_arg(ap, int)));
        break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        // Looking further than a record can hold is pointless; stop there.
        size_t n = s ? strnlen(s, kMaxRecord) : 0;
        // The text goes in with its ending zero and no length field. A null pointer is stored as
        // an empty text.
        char letter = 's';
        b.Put(&letter, 1);
        if (n) b.Put(s, n);
        b.Put("", 1);
        ++b.count;
        break;
      }
      case 'd':
      case 'x':
        // 'd' and 'x' are cut to the table's data cap, while 'X' may fill the record. 'd' prints
        // as text, the other two as a hex dump.
        b.PutSpan(*l, va_arg(ap, const TEXTSPAN*), true);
        break;
      case 'X':
        b.PutSpan('X', va_arg(ap, const TEXTSPAN*), false);
        break;
      case 'r': {
        const void* row = va_arg(ap, const void*);
        if (TRACEROWREADER reader = g_rowReader.load(); reader && row)
          reader(row, &RECORDBUILDER::Column, &b);
        break;
      }
      // An unknown letter takes one int from the list to stay in step, so the caller must have
      // passed one. Nothing is recorded for it.
      default:
        (void)va_arg(ap, int);
        break;
    }
  }
  va_end(ap);

  void* where = nullptr;
  const size_t size = rec.size();
  // The count is checked as well, because the header holds it in 16 bits.
  if (!b.tooBig && b.count <= 0xFFFF) {
    TRACERECORD head{};
    head.length = static_cast<uint16_t>(size);
    head.argCount = static_cast<uint16_t>(b.count);
    head.category = static_cast<uint16_t>(category);
    head.event = static_cast<uint16_t>(event);
    // The low 32 bits of the millisecond clock, which start again at 0 after about 49.7 days.
    head.clock = static_cast<uint32_t>(OsClockMs());
    head.threadId = OsThreadId();
    SetBaseName(head.file, file);
    head.line = static_cast<uint16_t>(line);
    std::memcpy(rec.data(), &head, sizeof head);
    where = table->Place(rec.data(), size);
  }
  // The code above has no return after the flag was set; leaving early would keep this thread from
  // tracing again.
  t_inTrace = 0;
  return where;
}

void* TRACETABLE::Place(const uint8_t* record, size_t size) {
  m_mutex.Reserve(-1, 1);
  void* where = nullptr;
  // A record larger than the whole ring is dropped, and the answer is null.
  if (m_enabled.load(std::memory_order_relaxed) && m_ring && size <= m_size) {
    const int32_t ringSize = static_cast<int32_t>(m_size);
    const int32_t need = static_cast<int32_t>(size);
    if (m_next + need > ringSize) {
      // Mark the unused tail and go round to the start.
      int32_t tail = ringSize - m_next;
      // Two zero bytes are enough: the reader takes them as a length of 0, which no record has. A
      // tail too short for a header is recognised by its position alone.
      if (tail > 2) tail = 2;
      if (tail > 0) std::memset(m_ring + m_next, 0, static_cast<size_t>(tail));
      // A record is never split across the end. With a ring of 1000, m_next 940 and 100 bytes to
      // write, the record goes to 0. Old records lying beyond 940 are given up too, and the one at
      // 0 is now the oldest.
      m_next = 0;
      m_oldest = 0;
      m_wrapped = 1;
    }
    // Drop the old records the new one overwrites. Each step moves on by at least
    // one header or goes to 0; going to 0 while writing at 0 means every record of
    // the last lap was dropped.
    while (m_oldest >= m_next && m_oldest < m_next + need && !(m_oldest == m_next && !m_wrapped)) {
      // Continuing that example with old records of 60 bytes: the record at 0 is overwritten, then
      // the one at 60, and m_oldest stops at 120, the first offset not below 100.
      uint16_t len = 0;
      if (m_oldest + static_cast<int32_t>(kTraceHeaderSize) <= ringSize)
        std::memcpy(&len, m_ring + m_oldest, 2);
      // No valid record here means the last lap ended at this point, so the oldest one left is at
      // the start.
      if (len < kTraceHeaderSize || m_oldest + len > ringSize) {
        m_oldest = 0;
      } else {
        m_oldest += len;
        if (m_oldest >= ringSize) m_oldest = 0;
      }
      // With both offsets at 0 and m_wrapped set, the loop condition would hold again and the same
      // records would be walked without end.
      if (m_oldest == 0 && m_next == 0) break;
    }
    where = m_ring + m_next;
    std::memcpy(where, record, size);
    // May equal the ring size exactly; the next record then finds no tail to mark and starts at 0.
    m_next += need;
  }
  m_mutex.Release();
  // The address points into the ring, where a later record may overwrite it as soon as the lock is
  // released.
  return where;
}

// ---------------------------------------------------------------- writing

namespace {

constexpr size_t kMaxLine = 128;
constexpr int kRuleWidth = 127;
const char kOmitted[] = " - Omitted Line(s) Same as Above -";

void WriteRule(FILE* f) {
  char rule[kRuleWidth + 1];
  std::memset(rule, '=', kRuleWidth);
  rule[kRuleWidth] = 0;
  std::fprintf(f, "\n%s\n\n", rule);
}

// Builds the output one line at a time, never longer than 128 characters. After
// the first line of a record every line is a continuation line indented to the
// argument column; the first one carries the source name and line.
class TRACEWRITER {
 public:
  explicit TRACEWRITER(FILE* f) : m_file(f) {}

  void StartRecord() {
    m_len = 0;
    m_tidCol = m_argCol = 0;
    m_labelPending = false;
  }
  // Remembers where the thread id starts; the source label goes under it on the record's second
  // line.
  void MarkThreadColumn() { m_tidCol = m_len; }
  void MarkArgumentColumn() { m_argCol = m_len; }
  void SetLabel(const char* file, unsigned line) {
    // Eight characters, a colon, up to ten digits and the ending zero make 20 bytes, which fits
    // m_label.
    std::snprintf(m_label, sizeof m_label, "%.8s:%u", file, line);
    m_labelPending = true;
  }

  void Append(const char* text, size_t n) {
    // m_len never exceeds kMaxLine, so the subtraction cannot wrap. Text beyond the bound is cut
    // without notice; PutText avoids that by continuing on a new line first.
    if (m_len + n > kMaxLine) n = kMaxLine - m_len;
    std::memcpy(m_line + m_len, text, n);
    m_len += n;
  }
  void Append(const char* text) { Append(text, std::strlen(text)); }
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[kMaxLine + 1];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0) Append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  }

  void Emit() {
    // m_line has one byte more than kMaxLine for this newline. A failed write is only remembered,
    // and WriteTraceLog asks for it through Ok at the end.
    m_line[m_len] = '\n';
    if (std::fwrite(m_line, 1, m_len + 1, m_file) != m_len + 1) m_ok = false;
    m_len = 0;
  }

  void Continue() {
    Emit();
    std::memset(m_line, ' ', m_argCol);
    m_len = m_argCol;
    if (m_labelPending) {
      size_t n = std::strlen(m_label);
      // Leaves one blank between label and arguments: with the thread column at 8 and arguments at
      // 40 there is room for 31 characters.
      size_t room = m_argCol > m_tidCol + 1 ? m_argCol - m_tidCol - 1 : 0;
      std::memcpy(m_line + m_tidCol, m_label, std::min(n, room));
      m_labelPending = false;
    }
  }

  // The source label on a line of its own, for a record without continuation lines.
  void FinishRecord() {
    Emit();
    // When a continuation line already carried the label, the record is complete.
    if (!m_labelPending) return;
    std::memset(m_line, ' ', m_tidCol);
    m_len = m_tidCol;
    Append(m_label);
    Emit();
    m_labelPending = false;
  }

  // Text with C escapes, continued on further lines when it reaches the bound.
  void PutText(const uint8_t* p, size_t n, bool escape) {
    for (size_t i = 0; i < n; ++i) {
      char token[2];
      size_t t = 1;
      token[0] = static_cast<char>(p[i]);
      if (escape) {
        const char* e = EscapeOf(p[i]);
        if (e) {
          token[0] = '\\';
          token[1] = *e;
          t = 2;
        }
      }
      // Checked for the whole token, so the backslash and the letter of an escape stay on the same
      // line.
      if (m_len + t > kMaxLine) Continue();
      Append(token, t);
    }
  }

  // Hex dump: 16 bytes a line; a run of equal lines is written once and noted once.
  void PutDump(const uint8_t* p, size_t n) {
    const uint8_t* prev = nullptr;
    size_t prevCount = 0;
    bool omitted = false;
    for (size_t off = 0; off < n; off += 16) {
      size_t m = std::min<size_t>(16, n - off);
      // Compares with the last line written. A shorter final line has another length, so it is
      // written even when its bytes match the start of the line before.
      if (prev && m == prevCount && std::memcmp(prev, p + off, m) == 0) {
        if (!omitted) {
          Continue();
          Append(kOmitted);
          omitted = true;
        }
        continue;
      }
      omitted = false;
      // The first line continues the current output line, beside "Data=" for a record's first
      // argument.
      if (prev) Continue();
      // The offset goes into the seven places before the argument column, but only if they are
      // blank. On a record's first line "  Data=" fills exactly these seven, and a long source
      // label can reach into them; the mark is then left out.
      if (m_argCol >= 7 && m_len == m_argCol &&
          std::memcmp(m_line + m_argCol - 7, "       ", 7) == 0) {
        char mark[24];
        int k = std::snprintf(mark, sizeof mark, "+%04lX", static_cast<unsigned long>(off));
        // At most six characters are copied, so a blank stays before the hex digits. Offset 16
        // shows as "+0010".
        std::memcpy(m_line + m_argCol - 7, mark, static_cast<size_t>(std::min(k, 6)));
      }
      char hex[40];
      size_t h = 0;
      for (size_t i = 0; i < 16; ++i) {
        if (i && i % 4 == 0) hex[h++] = ' ';
        if (i < m) {
          std::snprintf(hex + h, 3, "%02X", p[off + i]);
        } else {
          // Pads a short last line, so its character column lines up with the lines above. A full
          // line has 32 digits and three blanks.
          hex[h] = hex[h + 1] = ' ';
        }
        h += 2;
      }
      Append(hex, h);
      char chars[20];
      size_t c = 0;
      chars[c++] = ' ';
      chars[c++] = '\'';
      for (size_t i = 0; i < m; ++i) {
        uint8_t b = p[off + i];
        chars[c++] = b >= 32 && b <= 126 ? static_cast<char>(b) : '.';
      }
      chars[c++] = '\'';
      Append(chars, c);
      prev = p + off;
      prevCount = m;
    }
  }

  bool Ok() const { return m_ok; }

 private:
  // Answers the character to put after the backslash, or null when the byte is written as it is.
  static const char* EscapeOf(uint8_t b) {
    switch (b) {
      case '\a': return "a";
      case '\b': return "b";
      case '\f': return "f";
      case '\n': return "n";
      case '\r': return "r";
      case '\t': return "t";
      case '\v': return "v";
      case '\'': return "'";
      case '"': return "\"";
      case '?': return "?";
      case '\\': return "\\";
      case 0: return "0";
      default: return nullptr;
    }
  }

  FILE* m_file;
  bool m_ok = true;
  char m_line[kMaxLine + 1];
  size_t m_len = 0;
  size_t m_tidCol = 0;
  size_t m_argCol = 0;
  char m_label[24] = {};
  bool m_labelPending = false;
};

template <class T>
T ReadAt(const uint8_t* p) {
  T v;
  // Values lie at odd offsets behind their letters, so they are copied out instead of being read
  // through a cast pointer.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One record as text. The record lies in the ring and is read only within its
// own length, whatever its argument count says.
void WriteRecord(TRACEWRITER& w, const uint8_t* rec, size_t len) {
  TRACERECORD h;
  std::memcpy(&h, rec, sizeof h);
  w.StartRecord();
  w.Format("%u  ", h.clock);
  w.MarkThreadColumn();
  w.Format("%X  ", h.threadId);
  // Names are looked up only now, which keeps recording cheap. An unknown category or event prints
  // as its number.
  if (const char* cat = TraceCategoryName(h.category)) {
    if (const char* ev = TraceEventName(h.category, h.event))
      w.Format("%s  %s", cat, ev);
    else
      w.Format("%s  Code=%u", cat, static_cast<unsigned>(h.event));
  } else {
    w.Format("Class=%u  Code=%u", static_cast<unsigned>(h.category),
             static_cast<unsigned>(h.event));
  }
  if (h.line) w.SetLabel(h.file, h.line);

  size_t pos = kTraceHeaderSize;
  if (h.argCount && pos < len) {
    w.Append("  Data=");
    w.MarkArgumentColumn();
  }
  // Stops at the argument count or the end of the record, whichever comes first. When the bytes
  // left are too few for a value, the record is finished with what was printed so far.
  for (unsigned k = 0; k < h.argCount && pos < len; ++k) {
    const char letter = static_cast<char>(rec[pos++]);
    const size_t left = len - pos;
    if (k) w.Continue();
    switch (letter) {
      case 'b':
        if (left < 1) return w.FinishRecord();
        w.Format("0x%X", rec[pos]);
        pos += 1;
        break;
      case 'h':
        if (left < 2) return w.FinishRecord();
        w.Format("0x%X", ReadAt<uint16_t>(rec + pos));
        pos += 2;
        break;
      case 'i':
        if (left < 4) return w.FinishRecord();
        w.Format("%d", ReadAt<int32_t>(rec + pos));
        pos += 4;
        break;
      case 'l':
        if (left < 4) return w.FinishRecord();
        w.Format("0x%X", ReadAt<uint32_t>(rec + pos));
        pos += 4;
        break;
      case 'o':
        if (left < 4) return w.FinishRecord();
        w.Format("%u", ReadAt<uint32_t>(rec + pos));
        pos += 4;
        break;
      case 'p':
        if (left < 8) return w.FinishRecord();
        w.Format("0x%llX", static_cast<unsigned long long>(ReadAt<uint64_t>(rec + pos)));
        pos += 8;
        break;
      case 'c': {
        if (left < 8) return w.FinishRecord();
        const char* text = reinterpret_cast<const char*>(ReadAt<uint64_t>(rec + pos));
        if (text)
          w.PutText(reinterpret_cast<const uint8_t*>(text), std::strlen(text), false);
        pos += 8;
        break;
      }
      case 's': {
        size_t n = strnlen(reinterpret_cast<const char*>(rec + pos), left);
        w.PutText(rec + pos, n, true);
        // Also steps over the ending zero. If the record ends without one, pos passes len by one
        // and the loop ends.
        pos += n + 1;
        break;
      }
      case 'd':
      case 'x':
      case 'X': {
        if (left < 2) return w.FinishRecord();
        size_t n = ReadAt<uint16_t>(rec + pos);
        pos += 2;
        if (n > len - pos) n = len - pos;
        if (letter == 'd')
          w.PutText(rec + pos, n, true);
        else
          w.PutDump(rec + pos, n);
        pos += n;
        break;
      }
      default:
        // The size of an unknown argument cannot be told, so the arguments after it cannot be
        // found either.
        return w.FinishRecord();
    }
  }
  w.FinishRecord();
}

}  // namespace

void FormatGmtNow(char* out, size_t outSize) {
  TIMEVALUE now;
  now.SetSpecial(TS_NOW);
  char text[kTimeTextSize];
  std::snprintf(out, outSize, "%s", now.Format(text, 0, 1));
}

void FormatTraceHead(char* out, size_t outSize) {
  char now[64];
  FormatGmtNow(now, sizeof now);
  std::snprintf(out, outSize, "%s Version %d.%d Trace Output at %s", kProductName, kProductMajor,
                kProductMinor, now);
}

int WriteTraceLog(TRACETABLE* table, const char* fileName) {
  if (!table || !fileName) return 0;
  FILE* f = std::fopen(fileName, "w");
  if (!f) return 0;
  char head[160];
  FormatTraceHead(head, sizeof head);
  std::fprintf(f, "%s\n", head);
  WriteRule(f);

  TRACEWRITER w(f);
  // The fatal-error routine writes the ring while the other threads are stopped, and
  // one of them may hold the lock. A frozen ring takes no more records, so after a
  // bounded wait it is written without the lock; the walk stays inside the ring.
  const int locked = table->m_mutex.Reserve(table->IsFrozen() ? 1000 : -1, 1);
  const uint8_t* ring = table->m_ring;
  const int32_t size = static_cast<int32_t>(table->m_size);
  const int32_t next = table->m_next;
  const bool wrapped = table->m_wrapped != 0;
  // Equal offsets mean an empty ring before the first wrap, but a full lap after it, hence the
  // test of m_wrapped.
  if (table->IsEnabled() && ring && (wrapped || next != table->m_oldest)) {
    // Walk from the oldest record to the end of the used ring (phase 1, only in a
    // wrapped ring whose oldest record lies at or after the next offset), then from
    // the start up to the next offset (phase 2).
    int32_t pos = table->m_oldest;
    // With m_oldest 120 and m_next 100 the walk runs from 120 to the end mark, then from 0 to 100.
    // With m_oldest 0 and m_next 500 it is in the second phase from the beginning.
    bool atStart = !(wrapped && pos >= next);
    // Each step passes at least one header, so the ring cannot hold more records than this. The
    // bound ends the walk whatever the contents are.
    for (int32_t guard = size / static_cast<int32_t>(kTraceHeaderSize) + 2; guard > 0; --guard) {
      if (atStart && pos >= next) break;
      uint16_t len = 0;
      bool valid = pos + static_cast<int32_t>(kTraceHeaderSize) <= size;
      if (valid) {
        len = ReadAt<uint16_t>(ring + pos);
        valid = len >= kTraceHeaderSize && pos + len <= size;
      }
      if (!valid) {
        // An invalid length in the first phase is the end of the older lap; in the second phase
        // there is nothing further to read.
        if (atStart) break;
        atStart = true;
        pos = 0;
        continue;
      }
      WriteRecord(w, ring + pos, len);
      pos += len;
    }
  }
  if (locked) table->m_mutex.Release();
  bool ok = w.Ok() && !std::ferror(f);
  // Buffered output may fail only when it is flushed, so the result of closing counts as well.
  if (std::fclose(f) != 0) ok = false;
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------- diagnostics

namespace {

// Copies n bytes from an address that may not be mapped; false when any of them
// cannot be read. The kernel does the reading, so a bad address costs an error
// code instead of a fault.
bool ReadMemory(const void* from, void* to, size_t n) {
  if (n == 0) return true;
  if (!from) return false;
  iovec local{to, n};
  iovec remote{const_cast<void*>(from), n};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == static_cast<ssize_t>(n)) return true;
  // A short read or EFAULT settles that the memory is unreadable. Other errors mean the call
  // itself did not work and lead on to the pipe.
  if (got >= 0 || errno == EFAULT) return false;
  // The call is not allowed here: let a pipe probe the memory instead.
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Writing from a bad address makes write fail instead of raising a signal. The n bytes must fit
  // into the empty pipe, since nobody reads until write returns; the callers here ask for 32 bytes
  // at most.
  bool ok = write(fds[1], from, n) == static_cast<ssize_t>(n) &&
            read(fds[0], to, n) == static_cast<ssize_t>(n);
  close(fds[0]);
  close(fds[1]);
  return ok;
}

FILE* OpenDiagnostics(const char* fileName, int append) {
  if (!fileName) return nullptr;
  FILE* f = std::fopen(fileName, append ? "a" : "w");
  if (!f) return nullptr;
  // Only a new file gets the product heading; appended dumps are set apart by the rule alone.
  if (!append) {
    char head[160];
    FormatTraceHead(head, sizeof head);
    std::fprintf(f, "%s\n", head);
  }
  WriteRule(f);
  return f;
}

}  // namespace

int DumpMemoryBlock(const void* block, size_t length, const char* fileName, int append) {
  FILE* f = OpenDiagnostics(fileName, append);
  if (!f) return 0;
  const uintptr_t base = reinterpret_cast<uintptr_t>(block);
  std::fprintf(f, "Memory Block at %lX Length %lX ...\n\n", static_cast<unsigned long>(base),
               static_cast<unsigned long>(length));
  for (size_t off = 0; off < length; off += 32) {
    uint8_t bytes[32];
    size_t m = std::min<size_t>(32, length - off);
    // The dump ends at the first row that cannot be read. The answer is still 1, because the file
    // was written.
    if (!ReadMemory(reinterpret_cast<const void*>(base + off), bytes, m)) break;
    std::fprintf(f, "%08lX  ", static_cast<unsigned long>(base + off));
    for (size_t i = 0; i < m; ++i) {
      std::fprintf(f, "%02X", bytes[i]);
      // Digits stand in groups of four bytes; an incomplete last group gets its blank too.
      if (i % 4 == 3 || i + 1 == m) std::fputc(' ', f);
    }
    std::fputc('\n', f);
  }
  std::fclose(f);
  return 1;
}

namespace {

constexpr int kMaxFrames = 256;

// The frame pointer of a suspended thread's saved processor context, or 0.
uintptr_t FrameOf(const ucontext_t* context) {
  if (!context) return 0;
#if defined(__x86_64__)
  // This register holds a frame address only in code built with frame pointers. WriteStackWalk
  // therefore checks each value before using it.
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(context->uc_mcontext.regs[29]);
#else
  return 0;
#endif
}

// Walks the chain of saved frame pointers: each frame holds the caller's frame
// pointer and then the return address. The walk goes on only while the frames lie
// inside the stack (when its bounds are known), are pointer-aligned, move up the
// stack and can be read.
void WriteStackWalk(FILE* f, uintptr_t frame, uintptr_t low, uintptr_t high) {
  const bool bounded = low != 0 && high > low;
  for (int n = 0; n < kMaxFrames && frame; ++n) {
    if (frame % sizeof(uintptr_t) != 0) break;
    // Both words of the frame, the saved pointer and the return address, must lie below the upper
    // bound.
    if (bounded && (frame < low || frame + 2 * sizeof(uintptr_t) > high)) break;
    uintptr_t words[2];
    if (!ReadMemory(reinterpret_cast<const void*>(frame), words, sizeof words)) break;
    std::fprintf(f, "\nStack Frame at %lX\n", static_cast<unsigned long>(frame));
    std::fprintf(f, "  Return = %lX\n", static_cast<unsigned long>(words[1]));
    // The stack grows downwards, so a caller's frame lies higher. An equal or lower value would
    // let the walk go round in circles.
    if (words[0] <= frame) break;
    frame = words[0];
  }
}

}  // namespace

int DumpThread(PGMTHREAD* thread, const char* fileName, int append) {
  if (!thread) return 0;
  FILE* f = OpenDiagnostics(fileName, append);
  if (!f) return 0;
  const uint32_t id = thread->ThreadId();
  std::fprintf(f, "Thread at %lX ID=%lX (%ld) Handle=%lX Name=%s Start=%lX (%lX) ...\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(thread)),
               static_cast<unsigned long>(id), static_cast<long>(id),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(thread->Handle())),
               thread->Name(),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(thread->Routine())),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(thread->Argument())));
  std::fprintf(f, "  Semaphores: Waiting=%lX Owned=%lX %lX\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(thread->WaitingFor())),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(thread->LastReserved())),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(thread->ReservedBefore())));

  // For another thread this is the value DumpAllThreads stored from its saved context just before
  // the call.
  uintptr_t frame = thread->savedFrame;
  // The calling thread walks from here.
  if (thread == PGMTHREAD::Current())
    frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t low = 0, high = 0;
  // Bounds of 0 make WriteStackWalk do without the range check; alignment, direction and
  // readability still limit the walk.
  if (!thread->StackBounds(&low, &high)) low = high = 0;
  WriteStackWalk(f, frame, low, high);
  std::fclose(f);
  return 1;
}

int DumpAllThreads(PGMTHREAD* except, const char* fileName, int append, int suspend) {
  SPCONTROL* control = SpBlock.control;
  if (!control || !fileName) return 0;
  PGMTHREAD* self = PGMTHREAD::Current();
  if (suspend) PGMTHREAD::SuspendOthers();
  int written = 0;
  CITERATOR<PGMTHREAD> it;
  for (PGMTHREAD* t = it.First(&control->threads); t; t = it.Next()) {
    // The calling thread is left out: it is running, so it has no context saved by a stop.
    if (t == except || t == self) continue;
    // The frame pointer comes from the context saved when the thread was stopped.
    const ucontext_t* context = t->SavedContext();
    t->savedFrame = FrameOf(context);
    // Marks a thread without a saved context unless another error is already noted. It is still
    // dumped, with a frame of 0 and so without a stack walk.
    if (!context && t->contextError == 0) t->contextError = ESRCH;
    // Only the first dump may create the file; later ones must append, or each would erase the one
    // before.
    if (DumpThread(t, fileName, append || written > 0)) ++written;
  }
  // Must be reached whenever the others were suspended, so the loop above must not return early.
  if (suspend) PGMTHREAD::ResumeOthers();
  return written;
}
