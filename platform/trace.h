// Trace events: every module records what it does into one in-memory ring.
// Records are compact binary entries, turned into text only when the ring is
// written to a file. The caller tests TraceOn before building a record, so
// disabled tracing costs one test.
//
// Argument letters of TraceEvent and what each consumes from the argument list:
//   b  a byte (passed as int)                     stored: 1 byte
//   c  const char* to a text that lives for ever   stored: the pointer (8 bytes)
//   i  int32 (signed decimal)                      stored: 4 bytes
//   l  uint32 (hex)                                stored: 4 bytes
//   o  uint32 (decimal)                            stored: 4 bytes
//   p  a pointer or uintptr_t (hex)                stored: 8 bytes
//   h  a 16-bit value (passed as int)              stored: 2 bytes
//   s  const char* text or null                    stored: the text and its NUL
//   d  const TEXTSPAN* (text), x  (hex dump)       stored: u16 length, bytes cut to the data cap
//   X  const TEXTSPAN* (hex dump)                  stored: u16 length, bytes without the cap
//   r  a table row                                 stored: one d argument per column (see
//                                                  SetTraceRowReader)
// Any other letter consumes one int and stores nothing.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/baseitem.h"
#include "platform/semaphor.h"
#include "platform/sharedword.h"

enum TRACECATEGORY : uint32_t {
  TRC_COMM = 0x1,
  TRC_APP = 0x2,
  TRC_TASK = 0x4,
  TRC_FUNCTION = 0x8,
  TRC_MEMORY = 0x10,
  TRC_BUDSYS = 0x20,
  TRC_CACHE = 0x40,
  TRC_DDE = 0x80,
  TRC_INTERFACE = 0x100,
  TRC_TIMER = 0x200,
};

// Size of the fixed part of every record in the ring.
inline constexpr size_t kTraceHeaderSize = 28;
// Default cap on the bytes kept of one d or x argument.
inline constexpr int32_t kTraceDataCap = 256;
// Ring size used when Enable is asked for size 0.
inline constexpr uint32_t kTraceDefaultSize = 65536;

// Fixed part of a trace record as it lies in the ring (little-endian, packed).
struct TRACERECORD {
  uint16_t length;    // whole record, header included; 0 marks the unused tail
  uint16_t argCount;  // arguments stored
  uint16_t category;  // category bit
  uint16_t event;     // event code within the category
  uint32_t clock;     // process clock in milliseconds
  uint32_t threadId;
  char file[10];      // source base name up to its first '.', at most 8 characters
  uint16_t line;
};
static_assert(sizeof(TRACERECORD) == kTraceHeaderSize);

class TRACETABLE : public virtual BASEITEM {
  WD_CLASSINFO(TRACETABLE, "TRACETABLE", "TRCT")
 public:
  // With a size other than 0 the ring is enabled at once.
  explicit TRACETABLE(uint32_t categories = 0, uint32_t size = 0);
  ~TRACETABLE() override;
  TRACETABLE(const TRACETABLE&) = delete;
  TRACETABLE& operator=(const TRACETABLE&) = delete;

  // Takes a ring of size bytes (0 = 65536) and ORs the categories into the mask.
  // 1, or 0 when no memory could be had (tracing stays off).
  int Enable(uint32_t categories, uint32_t size);
  void Disable();
  // Empties the ring: offsets 0, not wrapped.
  void Clear();
  // Freezing is for the fatal-error routine and lasts for the rest of the run;
  // pausing is the user's switch. Either one stops new records.
  void Freeze() {
    m_frozen.store(1, std::memory_order_relaxed);
    Publish();
  }
  void SetPaused(int paused) {
    m_paused.store(paused ? 1 : 0, std::memory_order_relaxed);
    Publish();
  }
  void SetMask(uint32_t mask) {
    m_mask.store(mask, std::memory_order_relaxed);
    Publish();
  }
  void SetDataCap(int32_t cap) { m_dataCap = cap < 0 ? 0 : cap; }

  int IsEnabled() const { return m_enabled.load(std::memory_order_relaxed); }
  int IsFrozen() const { return m_frozen.load(std::memory_order_relaxed); }
  int IsPaused() const { return m_paused.load(std::memory_order_relaxed); }
  int IsWrapped() const { return m_wrapped; }
  uint32_t Mask() const { return m_mask.load(std::memory_order_relaxed); }
  int32_t DataCap() const { return m_dataCap; }
  int32_t OldestOffset() const { return m_oldest; }
  int32_t NextOffset() const { return m_next; }
  uint32_t RingSize() const { return m_size; }
  const uint8_t* Ring() const { return m_ring; }
  int32_t StartClock() const { return m_startClock; }
  // The lock that serialises writers, readers and Enable/Disable.
  MSEMAPHORE& Mutex() { return m_mutex; }
  int32_t StartTime() const { return m_startTime; }

  // True when a record of this category would be kept.
  bool Wants(uint32_t category) const {
    return (m_wanted.load(std::memory_order_relaxed) & category) != 0;
  }
  // Works out again which categories are kept after a switch changed: the mask
  // while enabled and neither frozen nor paused, else none. The platform's
  // ring also hands the answer to TraceOn.
  void Publish();

 private:
  friend void* TraceEvent(TRACETABLE*, const char*, int, uint32_t, uint32_t, const char*, ...);
  friend int WriteTraceLog(TRACETABLE*, const char*);
  // Copies a finished record into the ring, dropping the old records it covers.
  void* Place(const uint8_t* record, size_t size);

  MSEMAPHORE m_mutex;
  uint8_t* m_ring = nullptr;
  uint32_t m_size = 0;
  int32_t m_oldest = 0;
  int32_t m_next = 0;
  int32_t m_dataCap = kTraceDataCap;
  std::atomic<int32_t> m_enabled{0};
  int32_t m_wrapped = 0;
  std::atomic<int32_t> m_frozen{0};
  std::atomic<int32_t> m_paused{0};
  std::atomic<uint32_t> m_mask{0};
  std::atomic<uint32_t> m_wanted{0};  // the categories kept now (see Publish)
  int32_t m_startClock = 0;
  int32_t m_startTime = 0;
};

// The platform's trace ring (null before the platform starts).
TRACETABLE* PlatformTraceTable();
// The categories the platform's ring keeps now (0 while it is off, frozen or
// paused, or before the platform starts): every trace point tests it, so the
// answer for a ring that is off is one load.
extern std::atomic<uint32_t> TraceWantedCategories;
// True when the platform's ring is enabled and the category is switched on.
inline bool TraceOn(uint32_t category) {
  return (TraceWantedCategories.load(std::memory_order_relaxed) & category) != 0;
}
// Adds one record; returns its address in the ring, or null when none was added
// (frozen or paused, not enabled, or a record larger than the ring).
void* TraceEvent(TRACETABLE* table, const char* file, int line, uint32_t category, uint32_t event,
                 const char* letters, ...);

// Writes the ring as text; 1, or 0 when the file cannot be opened or written.
int WriteTraceLog(TRACETABLE* table, const char* fileName);

// The head line that every trace and diagnostics file starts with.
void FormatTraceHead(char* out, size_t outSize);
// The current time as the diagnostics files show it: "Sun, 06 Nov 1994 08:49:37 GMT".
void FormatGmtNow(char* out, size_t outSize);

// Names of categories and events, as the trace file shows them (null when unknown).
const char* TraceCategoryName(uint32_t category);
const char* TraceEventName(uint32_t category, uint32_t event);

// Reading table rows for the 'r' letter. Tables live above the trace ring, so the
// table module installs a reader: it calls `column` once per column of the row's
// table, in column order, with that column's value (null/0 when the row has none)
// and answers the number of columns. Without a reader 'r' consumes its argument
// and stores nothing.
using TRACECOLUMNSINK = void (*)(void* context, const void* data, size_t length);
using TRACEROWREADER = int (*)(const void* row, TRACECOLUMNSINK column, void* context);
TRACEROWREADER SetTraceRowReader(TRACEROWREADER reader);

// Diagnostics writers. Each creates the file ("w") unless append is set, and
// answers 1, or 0 when the file cannot be opened (DumpThread also for no thread).
int DumpMemoryBlock(const void* block, size_t length, const char* fileName, int append);

class PGMTHREAD;
int DumpThread(PGMTHREAD* thread, const char* fileName, int append);
// Dumps every registered thread except `except` and the caller; with suspend the
// others are suspended meanwhile. Answers the number of threads written.
int DumpAllThreads(PGMTHREAD* except, const char* fileName, int append, int suspend);

// A trace's arguments go through "..." as plain values: a shared state word
// as the number it holds (an object in the list would be read as garbage).
template <class T>
inline decltype(auto) TraceArgument(T&& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, SHAREDWORD>)
    return value.Load();
  else
    return static_cast<T&&>(value);
}
template <class... ARGS>
inline void* TraceEventOf(TRACETABLE* table, const char* file, int line, uint32_t category,
                          uint32_t event, const char* letters, ARGS&&... arguments) {
  return TraceEvent(table, file, line, category, event, letters,
                    TraceArgument(static_cast<ARGS&&>(arguments))...);
}

#define WD_TRACE(category, event, letters, ...)                                             \
  do {                                                                                      \
    if (TraceOn(category))                                                                  \
      TraceEventOf(PlatformTraceTable(), __FILE__, __LINE__, category, event, letters       \
                   __VA_OPT__(, ) __VA_ARGS__);                                             \
  } while (0)
