// Chains and chain iterators: the program's own doubly linked containers.
//
// A chain holds STORABLE objects through nodes (bSPOINTER) taken from the
// platform's node allocator ("SPTR"); every empty position points to one shared
// end node, so walks test for that node instead of null. Each chain may carry a
// recursive mutex; an iterator holds it from First until the walk ends.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "platform/baseitem.h"
#include "platform/semaphor.h"
#include "platform/sharedword.h"

// The held object of the wanted type, from its STORABLE part (null stays null).
template <class T>
T* StorableCast(STORABLE* s) {
  if (!s) return nullptr;
  if constexpr (requires(STORABLE* p) { static_cast<T*>(p); })
    return static_cast<T*>(s);
  else
    return dynamic_cast<T*>(s);
}

// A node of a chain or tree. In a chain `next`/`prev` are the neighbours; in a
// tree `next` is the greater-side child and `prev` the lesser-side child.
class bSPOINTER : public bBLOCKED {
 public:
  constexpr bSPOINTER() = default;

  // A node from the node allocator for the object; null when none is left.
  static bSPOINTER* Create(STORABLE* object);
  // Gives the node back to the node allocator; "OBJ102" while it is linked.
  void Free();

  template <class T>
  T* As() const {
    return StorableCast<T>(object);
  }
  STORABLE* Object() const { return object; }
  int IsLinked() const { return linked; }

  STORABLE* object = nullptr;
  bSPOINTER* next = nullptr;
  bSPOINTER* prev = nullptr;
  uint8_t linked = 0;
  uint8_t lesser = 0;  // trees: the last comparison here went to the lesser side
  int8_t balance = 0;  // trees: height of greater side minus lesser side
};

// Typed node: a node whose object is a T (read with As<T>()).
template <class T>
using SPOINTER = bSPOINTER;

// The end node shared by every chain and tree. Its links are never written.
extern constinit bSPOINTER SpEndNode;
inline bSPOINTER* EndNode() { return &SpEndNode; }

// Objects a container's Clear with release left alone because another
// container still held them.
extern std::atomic<int64_t> SpClearSpared;
// Clear with release, for one object whose node is gone: released when no
// container holds it any more, else only counted in SpClearSpared.
void ReleaseCleared(STORABLE* object, ALLOCATOR* allocator);

// The start of the object's key text for a key definition: `keyOffset` is the
// 1-based position of the key in the object, or in the text reached through the
// pointer at the 1-based `keyPointerOffset` when that is not 0.
const char* KeyAddress(const char* base, uint32_t keyOffset, uint32_t keyPointerOffset);
// The 1-based position of a member in its class, for key definitions
// (offsetof is sound here for members of the class itself, not of virtual bases).
#define WD_KEY_POSITION(CLASS, MEMBER)                        \
  ([]() constexpr -> uint32_t {                               \
    _Pragma("GCC diagnostic push")                            \
    _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
    return uint32_t(offsetof(CLASS, MEMBER) + 1);             \
    _Pragma("GCC diagnostic pop")                             \
  }())

// Address a key definition is measured from: the object as its container's type sees it.
using KEYBASEFN = const char* (*)(STORABLE* object);
const char* ObjectStartKeyBase(STORABLE* object);
template <class T>
const char* TypedKeyBase(STORABLE* object) {
  return reinterpret_cast<const char*>(StorableCast<T>(object));
}

class bCHAIN : public virtual BASEITEM {
 public:
  explicit bCHAIN(int withMutex = 1, int ownsObjects = 0);
  ~bCHAIN() override;
  bCHAIN(const bCHAIN&) = delete;
  bCHAIN& operator=(const bCHAIN&) = delete;

  // Links the node after the last one; returns it.
  bSPOINTER* AppendNode(bSPOINTER* node);
  // Appends the object in a new node; the end node when the object is null or
  // no node is left.
  bSPOINTER* Append(STORABLE* object);
  // Links the node before `before` (at the end when `before` is the end node).
  bSPOINTER* InsertNodeBefore(bSPOINTER* node, bSPOINTER* before);
  bSPOINTER* InsertBefore(STORABLE* object, bSPOINTER* before);
  // Unlinks the node (and frees it when asked); returns its object.
  STORABLE* Remove(bSPOINTER* node, int freeNode = 1);
  STORABLE* RemoveFirst();
  STORABLE* RemoveLast();
  // Unlinks every node; with `release` objects no other container holds are released
  // (to `allocator` when they are BLOCKED and one is given).
  void Clear(int release = 0, ALLOCATOR* allocator = nullptr);
  // Reorders the chain with `compare`, which receives pointers to two node
  // addresses. No lock is taken. 0 when no work array could be had.
  int Sort(int (*compare)(const void*, const void*));

  bSPOINTER* First() const { return m_first.load(std::memory_order_acquire); }
  bSPOINTER* Last() const { return m_last.load(std::memory_order_acquire); }
  int32_t Count() const { return m_count; }
  int IsEmpty() const { return First() == EndNode(); }
  int IsClearing() const { return m_clearing; }
  int OwnsObjects() const { return m_ownsObjects; }
  void SetOwnsObjects(int owns) { m_ownsObjects = owns ? 1 : 0; }
  int HasMutex() const { return m_mutex.IsUsable(); }
  MSEMAPHORE& Mutex() { return m_mutex; }
  // How often nodes were linked, unlinked or reordered; read without the lock.
  // A copy of the chain's objects made under the lock while the count read n
  // still holds them all, in order, as long as the count reads n.
  uint32_t Changes() const { return m_changes.load(std::memory_order_acquire); }

 private:
  void Link(bSPOINTER* node, bSPOINTER* before);
  // Counts a change; called by the lock's holder once the nodes are relinked.
  void Changed() { m_changes.store(m_changes.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // The ends and the count are read without the lock (IsEmpty and Count: a
  // look before the lock is taken, a view's figure); the lock's holder changes
  // each as a whole.
  void SetFirst(bSPOINTER* node) { m_first.store(node, std::memory_order_release); }
  void SetLast(bSPOINTER* node) { m_last.store(node, std::memory_order_release); }

  MSEMAPHORE m_mutex;
  std::atomic<bSPOINTER*> m_first{EndNode()};
  std::atomic<bSPOINTER*> m_last{EndNode()};
  SHAREDWORD m_count;
  int m_ownsObjects = 0;
  SHAREDWORD m_clearing;
  std::atomic<uint32_t> m_changes{0};
};

template <class T>
class CHAIN : public bCHAIN {
  WD_CLASSINFO(CHAIN, "CHAIN<T>", "CHNA")
 public:
  explicit CHAIN(int withMutex = 1, int ownsObjects = 0) : bCHAIN(withMutex, ownsObjects) {}

  bSPOINTER* Append(T* object) { return bCHAIN::Append(object); }
  bSPOINTER* InsertBefore(T* object, bSPOINTER* before) {
    return bCHAIN::InsertBefore(object, before);
  }
  T* Remove(bSPOINTER* node, int freeNode = 1) {
    return StorableCast<T>(bCHAIN::Remove(node, freeNode));
  }
  T* RemoveFirst() { return StorableCast<T>(bCHAIN::RemoveFirst()); }
  T* RemoveLast() { return StorableCast<T>(bCHAIN::RemoveLast()); }
  T* FirstObject() const { return First()->template As<T>(); }
  T* LastObject() const { return Last()->template As<T>(); }
};

class bCITERATOR {
 public:
  explicit bCITERATOR(int keepLock = 0) : m_keepLock(keepLock ? 1 : 0) {}
  ~bCITERATOR();
  bCITERATOR(const bCITERATOR&) = delete;
  bCITERATOR& operator=(const bCITERATOR&) = delete;

  // Binds the chain and returns its first node, holding the chain's mutex while
  // the chain is not empty. An empty chain answers the end node without locking.
  bSPOINTER* First(bCHAIN* chain);
  // As First, for chains without a mutex ("SEM103" for one that has it).
  bSPOINTER* FirstUnlocked(bCHAIN* chain);
  // The following node; past the last node the walk ends (End).
  bSPOINTER* Next();
  // Ends the walk: gives up the lock unless keep-lock is set.
  bSPOINTER* End();
  // Removes the current node from the chain and moves on to the following one.
  STORABLE* RemoveCurrent(int freeNode = 1);
  // Binds the chain without locking and starts at the node (the first node for the end node).
  bSPOINTER* StartAt(bCHAIN* chain, bSPOINTER* node);

  // Keyed search over fixed-length keys (see KeyAddress for the offsets).
  void SetKey(uint32_t keyOffset, uint32_t keyPointerOffset, uint32_t keyLength, char fill = ' ');
  // Walks from the first node until an equal key (when stopEqual) or a greater
  // key (when stopGreater); `length` 0 means the key's text length.
  bSPOINTER* FindKey(const char* key, uint32_t length, int stopEqual = 1, int stopGreater = 1);
  // Links the object before the first node whose key is greater.
  bSPOINTER* InsertKeyed(STORABLE* object);

  bSPOINTER* Current() const { return m_current; }
  bCHAIN* Chain() const { return m_chain; }
  int HoldsLock() const { return m_holdsLock; }
  int Found() const { return m_found; }
  void SetKeepLock(int keep) { m_keepLock = keep ? 1 : 0; }

 protected:
  KEYBASEFN m_keyBase = &ObjectStartKeyBase;

 private:
  void Bind(bCHAIN* chain);
  // The walk's comparison of a node's key with a padded key of m_keyLength bytes.
  int CompareNode(bSPOINTER* node, std::string_view padded) const;

  bCHAIN* m_chain = nullptr;
  bSPOINTER* m_current = EndNode();
  int m_holdsLock = 0;
  int m_keepLock = 0;
  uint32_t m_keyOffset = 1;
  uint32_t m_keyPointerOffset = 0;
  uint32_t m_keyLength = 0;
  char m_fill = ' ';
  int m_found = 0;
};

// Typed iterator: walks answer the objects themselves, null at the end.
template <class T>
class CITERATOR : public bCITERATOR {
 public:
  explicit CITERATOR(int keepLock = 0) : bCITERATOR(keepLock) { m_keyBase = &TypedKeyBase<T>; }

  T* First(CHAIN<T>* chain) { return bCITERATOR::First(chain)->template As<T>(); }
  T* FirstUnlocked(CHAIN<T>* chain) { return bCITERATOR::FirstUnlocked(chain)->template As<T>(); }
  T* Next() { return bCITERATOR::Next()->template As<T>(); }
  T* Object() const { return Current()->template As<T>(); }
  T* RemoveCurrent(int freeNode = 1) {
    return StorableCast<T>(bCITERATOR::RemoveCurrent(freeNode));
  }
  T* StartAt(CHAIN<T>* chain, bSPOINTER* node) {
    return bCITERATOR::StartAt(chain, node)->template As<T>();
  }
  T* FindKey(const char* key, uint32_t length, int stopEqual = 1, int stopGreater = 1) {
    return bCITERATOR::FindKey(key, length, stopEqual, stopGreater)->template As<T>();
  }
  bSPOINTER* InsertKeyed(T* object) { return bCITERATOR::InsertKeyed(object); }
};
