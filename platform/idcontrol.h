// Id allocator: hands out 32-bit ids from 1, takes freed ids back and hands them
// out again before new ones, last freed first. Freed ids are kept in chunks of
// 400 so that many freed ids cost no allocation each.
#pragma once
#include <cstdint>

#include "platform/chain.h"
#include "platform/objstrea.h"
#include "platform/semaphor.h"

// One id; 0 means that there is none.
struct IDVALUE {
  IDVALUE() = default;
  explicit IDVALUE(uint32_t v) : id(v) {}
  operator uint32_t() const { return id; }
  uint32_t id = 0;
};

// A chunk of kept ids.
class IDCTLGROUP : public STORABLE {
  WD_CLASSINFO(IDCTLGROUP, "IDCTLGROUP", "idcg")
 public:
  static constexpr int32_t kIds = 400;
  int32_t count = 0;
  uint32_t ids[kIds] = {};
};

class IDCONTROL : public STORABLE, public STREAMABLE {
  WD_CLASSINFO(IDCONTROL, "IDCONTROL", "IDCa")
 public:
  // keepLimit: 0 keeps every freed id, a positive number at most that many,
  // a negative one none.
  explicit IDCONTROL(int32_t keepLimit = 0, int withMutex = 1);
  ~IDCONTROL() override;

  // Stores a new id in the value and returns it (0 when none is available).
  uint32_t AllocateId(IDVALUE& value);
  // Takes the id back and sets the value to 0. Id 0 is no id: nothing happens.
  void FreeId(IDVALUE& value);
  // Marks an id read from storage as used.
  void ReserveId(const IDVALUE& value);

  // Body: one nested record of next id, keep limit and kept count (the kept ids
  // themselves are not stored).
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;

  void SetHighestId(uint32_t highest) { m_highestId = highest; }
  uint32_t HighestId() const { return m_highestId; }
  uint32_t NextId() const { return m_nextId; }
  int32_t KeepLimit() const { return m_keepLimit; }
  int32_t KeptCount() const { return m_kept; }
  int32_t Chunks() const { return m_groups.Count(); }
  MSEMAPHORE& Mutex() { return m_mutex; }

 private:
  MSEMAPHORE m_mutex;
  int32_t m_keepLimit = 0;
  uint32_t m_nextId = 1;
  uint32_t m_highestId = 0;
  int32_t m_kept = 0;
  CHAIN<IDCTLGROUP> m_groups{0};  // guarded by m_mutex
};
