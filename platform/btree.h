// Height-balanced (AVL) trees of STORABLE objects keyed by a text inside each
// object. Nodes come from the node allocator like chain nodes; empty child
// positions point to the shared end node. A head node's greater-side child is
// the root. Comparison, key length and key text are virtual, so a tree class
// may key its objects differently.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/chain.h"

class bBTREE : public virtual BASEITEM {
 public:
  explicit bBTREE(int withMutex = 1, int ownsObjects = 0);
  ~bBTREE() override;
  bBTREE(const bBTREE&) = delete;
  bBTREE& operator=(const bBTREE&) = delete;

  // Sets the key definition (see KeyAddress) and creates the head node. A key
  // length of 0 means NUL-terminated keys of varying length; fixed keys are
  // padded with `fill` and are at most kMaxKeyLength long.
  void DefineKey(uint32_t keyOffset, uint32_t keyPointerOffset, uint32_t keyLength, char fill = ' ');

  // The node whose key equals the key (`length` 0 means the key's text length),
  // or the end node. With `prefix` a node matches when its own key (without
  // trailing fill) is a prefix of the search key: the one met on the search path,
  // else the longest such key wherever it lies, so the answer never depends on the
  // order the keys went in. The search path is kept for a following positioned Insert.
  bSPOINTER* Find(const char* key, uint32_t length = 0, int prefix = 0);
  // Links the node unless a node with an equal key exists, which is returned
  // instead. `positioned`: the caller has just done Find for this node's key
  // under the tree's lock.
  bSPOINTER* Insert(bSPOINTER* node, int positioned = 0);
  // Insert of the object in a new node; a node left unused is freed. The end
  // node when the object is null or no node is left.
  bSPOINTER* InsertObject(STORABLE* object);
  // Unlinks the node with rebalancing; "OBJ104" when this tree does not hold it.
  void RemoveNode(bSPOINTER* node, int positioned = 0);
  // RemoveNode, then frees the node; returns its object.
  STORABLE* Remove(bSPOINTER* node, int positioned = 0);
  // Calls `function` for every object, post-order with the lesser side first.
  int ForEach(int (*function)(STORABLE* object, void* data), void* data);
  // Frees every node; with `release` objects no other container holds are
  // released (to `allocator` when they are BLOCKED and one is given).
  void Clear(int release = 0, ALLOCATOR* allocator = nullptr);

  // The object's key against the key span over the span's length, as unsigned
  // bytes; for keys of varying length a longer object key compares greater.
  virtual int Compare(STORABLE* object, std::string_view key);
  // The key's length without trailing fill (fixed keys) or its text length.
  virtual uint32_t KeyLength(STORABLE* object);
  // The object's key over the key length (empty span for keys of varying length).
  virtual std::string_view KeyText(STORABLE* object);

  int32_t Count() const { return m_count; }
  int32_t Height() const { return m_height; }
  uint32_t KeyLengthDefined() const { return m_keyLength; }
  bSPOINTER* Root() const;
  int IsClearing() const { return m_clearing; }
  int OwnsObjects() const { return m_ownsObjects; }
  void SetOwnsObjects(int owns) { m_ownsObjects = owns ? 1 : 0; }
  MSEMAPHORE& Mutex() { return m_mutex; }

  static constexpr uint32_t kMaxKeyLength = 256;

 protected:
  // Start of the object's key text.
  const char* ObjectKey(STORABLE* object) const;
  char* KeyBuffer() { return m_keyBuffer; }

  KEYBASEFN m_keyBase = &ObjectStartKeyBase;

 private:
  bool EnsureHead();
  // The search key: fixed keys cut and padded in the key buffer.
  std::string_view SearchKey(const char* key, uint32_t length);
  void ClearBelow(bSPOINTER* node, int release, ALLOCATOR* allocator);
  static void WalkBelow(bSPOINTER* node, int (*function)(STORABLE*, void*), void* data);

  MSEMAPHORE m_mutex;
  bSPOINTER* m_head = nullptr;
  int32_t m_count = 0;
  int32_t m_height = 0;
  uint32_t m_keyLength = 0;
  int m_clearing = 0;
  int m_ownsObjects = 0;
  uint32_t m_keyOffset = 1;
  uint32_t m_keyPointerOffset = 0;
  char m_fill = ' ';
  char m_keyBuffer[kMaxKeyLength + 1] = {};
  // How many keys the tree holds of each length (the last slot: longer keys), so a
  // prefix search looks up only lengths that occur.
  uint32_t m_lengthCount[kMaxKeyLength + 2] = {};
  void CountKey(STORABLE* object, int delta);
  bSPOINTER* FindOnPath(std::string_view search, int prefix);
  // Search state of the last Find.
  bSPOINTER* m_lastVisited = nullptr;  // parent for a new leaf
  bSPOINTER* m_foundNode = nullptr;    // node with an equal key
  bSPOINTER* m_deepest = nullptr;      // deepest node on the path with a non-zero balance
  bSPOINTER* m_deepestParent = nullptr;
};

template <class T>
class BTREE : public bBTREE {
  WD_CLASSINFO(BTREE, "BTREE<T>", "BTRE")
 public:
  explicit BTREE(int withMutex = 1, int ownsObjects = 0) : bBTREE(withMutex, ownsObjects) {
    m_keyBase = &TypedKeyBase<T>;
  }

  T* FindObject(const char* key, uint32_t length = 0, int prefix = 0) {
    return Find(key, length, prefix)->template As<T>();
  }
  bSPOINTER* InsertObject(T* object) { return bBTREE::InsertObject(object); }
  T* Remove(bSPOINTER* node, int positioned = 0) {
    return StorableCast<T>(bBTREE::Remove(node, positioned));
  }
  // Typed ForEach.
  int ForEach(int (*function)(T* object, void* data), void* data) {
    struct Pass {
      int (*function)(T*, void*);
      void* data;
    } pass{function, data};
    return bBTREE::ForEach(
        [](STORABLE* object, void* p) {
          auto* pass = static_cast<Pass*>(p);
          return pass->function(StorableCast<T>(object), pass->data);
        },
        &pass);
  }
};
