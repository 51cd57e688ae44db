// The object root of every class of the program and its three mix-ins.
//
// Objects are reference-counted and never deleted directly: they come from a
// memory pool (operator new) or an allocator entry (BLOCKED objects) and are
// destroyed and freed by the release that brings the count to 0 or below.
#pragma once
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

class MEMORYPOOL;
class ALLOCATOR;
class STORABLE;
class STREAMABLE;

// A class tag: a 32-bit word whose four bytes in memory spell the tag.
constexpr uint32_t MakeTag(const char (&t)[5]) {
  static_assert(std::endian::native == std::endian::little, "tags assume little-endian words");
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

class BASEITEM {
 public:
  BASEITEM() = default;
  BASEITEM(const BASEITEM&) {}
  BASEITEM& operator=(const BASEITEM&) { return *this; }
  virtual ~BASEITEM();

  virtual void Release();
  virtual void ReleaseToPool(MEMORYPOOL* pool);
  virtual void ReleaseToAllocator(ALLOCATOR* allocator);
  virtual void AddRef();
  // Takes a reference only while the object still holds one: 0 once its last
  // release came (it is being destroyed). For an object found through a chain
  // that counts no reference, under the lock that guards the chain.
  int AddRefIfLive();
  virtual int IsBlocked() const { return 0; }
  virtual int IsStorable() const { return 0; }
  virtual int IsStreamable() const { return 0; }
  virtual STORABLE* GetStorable() { return nullptr; }
  virtual STREAMABLE* GetStreamable() { return nullptr; }
  virtual const char* ClassName() const = 0;
  virtual uint32_t ClassTag() const = 0;
  virtual void* ObjectStart() = 0;
  virtual size_t ObjectSize() const = 0;

  int32_t RefCount() const { return m_refs.load(std::memory_order_relaxed); }

  // new: from the main pool; from a given pool; from an allocator entry.
  static void* operator new(size_t size);
  static void* operator new(size_t size, MEMORYPOOL* pool);
  static void* operator new(size_t size, ALLOCATOR* allocator);
  // delete always abends "DEL101": objects are freed only by the releases.
  static void operator delete(void* p);
  // Called by the compiler only when a constructor throws.
  static void operator delete(void* p, MEMORYPOOL* pool);
  static void operator delete(void* p, ALLOCATOR* allocator);

 protected:
  // Drops one reference without the release action; answers the new count. For
  // owners that hand a reference back while they still hold the object by other means.
  int32_t DropReference() { return m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  // Runs the destructor of the complete object and hands back its start address.
  void* Destroy();
  void DestroyAndFree(MEMORYPOOL* pool);

  std::atomic<int32_t> m_refs{0};
};

// Objects that chains and trees may hold; counts the containers holding it.
class STORABLE : public virtual BASEITEM {
 public:
  ~STORABLE() override;
  int IsStorable() const override { return 1; }
  STORABLE* GetStorable() override { return this; }
  int32_t ContainerCount() const { return m_containers.load(std::memory_order_relaxed); }
  void AddContainer() { m_containers.fetch_add(1, std::memory_order_relaxed); }
  void RemoveContainer() { m_containers.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> m_containers{0};
};

class STREAMBUF;

// Objects written to and read from object streams (see objstrea.h).
class STREAMABLE : public virtual BASEITEM {
 public:
  STREAMABLE() = default;
  STREAMABLE(uint32_t flags, uint32_t id) : m_headerFlags(flags), m_objectId(id) {}
  // Takes over the other's flags, id and extra word.
  STREAMABLE(const STREAMABLE& other)
      : BASEITEM(), m_headerFlags(other.m_headerFlags), m_objectId(other.m_objectId),
        m_extra(other.m_extra) {}
  STREAMABLE& operator=(const STREAMABLE&) = default;

  int IsStreamable() const override { return 1; }
  STREAMABLE* GetStreamable() override { return this; }
  // Read or write the body through the buffer; 1 for success. The defaults
  // answer 1 while bytes remain in the buffer.
  virtual int ReadBody(STREAMBUF* buffer);
  virtual int WriteBody(STREAMBUF* buffer);
  // Expected body length: chooses the header form when `forHeader` is 1 and is
  // the room needed in the buffer when it is 0; 0 = no estimate.
  virtual uint32_t BodySize(int forHeader);

  uint32_t m_headerFlags = 0;
  uint32_t m_objectId = 0;
  int32_t m_extra = 0;
  int32_t m_errorCode = 0;  // the destination's result after the last read or write
};

// Objects that live in an ALLOCATOR entry and go back to it with ReleaseToAllocator.
class BLOCKED : public virtual BASEITEM {
 public:
  int IsBlocked() const override { return 1; }
};

// Virtual base of the chain node: no fields; deleting one abends.
class bBLOCKED {
 public:
  static void operator delete(void* p);
};

// Class information every concrete class answers.
#define WD_CLASSINFO(CLASS, NAME, TAG)                                        \
 public:                                                                      \
  const char* ClassName() const override { return NAME; }                    \
  uint32_t ClassTag() const override { return MakeTag(TAG); }                \
  void* ObjectStart() override { return dynamic_cast<void*>(this); }         \
  size_t ObjectSize() const override { return sizeof(CLASS); }               \
                                                                              \
 private:
