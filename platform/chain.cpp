/*
 * Keeps doubly linked lists of objects and walks, searches and sorts them. Insertions end in Link
 * and single removals in Remove; both relink the neighbours and adjust the node count, the change
 * counter and the object's container count, while Clear detaches the whole list at once. These
 * steps run under the chain's mutex, which nested calls take again. An iterator's First may hold
 * that mutex until End, and SetKey sets the key layout that FindKey and InsertKeyed use.
 */
#include "platform/chain.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/abend.h"
#include "platform/allocato.h"
#include "platform/spsystem.h"

// Constant initialisation puts the end node in place before constructors of static objects run, so
// a chain built that early can already point at it.
constinit bSPOINTER SpEndNode;
std::atomic<int64_t> SpClearSpared{0};

// ---- nodes -----------------------------------------------------------------

bSPOINTER* bSPOINTER::Create(STORABLE* object) {
  ALLOCATOR* allocator = SpBlock.nodeAllocator;
  void* entry = allocator ? allocator->AllocEntry() : nullptr;
  if (!entry) return nullptr;
  bSPOINTER* node = ::new (entry) bSPOINTER;
  node->object = object;
  return node;
}

void bSPOINTER::Free() {
  if (linked) Abend("OBJ102", this, sizeof *this);
  if (this == EndNode()) return;
  // The node was built by placement new in an allocator entry, so its destructor is called by hand
  // and the entry goes back to the allocator.
  this->~bSPOINTER();
  SpBlock.nodeAllocator->Free(this);
}

// ---- keys ------------------------------------------------------------------

const char* KeyAddress(const char* base, uint32_t keyOffset, uint32_t keyPointerOffset) {
  if (!base) return "";
  if (keyPointerOffset != 0) {
    const char* text = nullptr;
    // Positions count from 1: keyPointerOffset 9 reads the pointer stored at base + 8, and
    // keyOffset 3 then gives text + 2. Copying the bytes makes no demand on that address's
    // alignment.
    std::memcpy(&text, base + keyPointerOffset - 1, sizeof text);
    if (!text) return "";
    base = text;
  }
  return base + (keyOffset ? keyOffset - 1 : 0);
}

const char* ObjectStartKeyBase(STORABLE* object) {
  return object ? static_cast<const char*>(object->ObjectStart()) : nullptr;
}

void ReleaseCleared(STORABLE* object, ALLOCATOR* allocator) {
  // Clear has already taken its own container off the count, so a count above 0 means another
  // container still holds the object.
  if (object->ContainerCount() > 0) {
    SpClearSpared.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (object->IsBlocked() && allocator)
    object->ReleaseToAllocator(allocator);
  else
    object->Release();
}

// ---- chains ----------------------------------------------------------------

bCHAIN::bCHAIN(int withMutex, int ownsObjects)
    : m_mutex(withMutex), m_ownsObjects(ownsObjects ? 1 : 0) {}

bCHAIN::~bCHAIN() {
  if (m_count < 0) Abend("CNT102", this, sizeof *this);
  // Only a chain that owns its objects empties itself here. Any other must be emptied beforehand,
  // or the next check abends.
  if (m_ownsObjects && m_count > 0) Clear(1, nullptr);
  if (m_count != 0 || First() != EndNode()) Abend("CNT101", this, sizeof *this);
  m_mutex.Close();
}

// Expects an unlinked node and the mutex held. Where a neighbour would be the end node, the
// chain's first or last pointer is set instead, because that node is shared and must stay
// unwritten. Linking B before C in the chain A, C points B at both, then A's next and C's prev at
// B.
void bCHAIN::Link(bSPOINTER* node, bSPOINTER* before) {
  if (before == EndNode()) {
    node->prev = Last();
    node->next = EndNode();
    if (Last() == EndNode())
      SetFirst(node);
    else
      Last()->next = node;
    SetLast(node);
  } else {
    node->next = before;
    node->prev = before->prev;
    if (before == First())
      SetFirst(node);
    else
      before->prev->next = node;
    before->prev = node;
  }
  node->linked = 1;
  m_count = m_count + 1;
  Changed();
  if (node->object) node->object->AddContainer();
}

bSPOINTER* bCHAIN::AppendNode(bSPOINTER* node) {
  MSEMLOCK lock(m_mutex);
  if (node->linked) Abend("OBJ104", node, sizeof *node);
  Link(node, EndNode());
  return node;
}

bSPOINTER* bCHAIN::Append(STORABLE* object) {
  if (!object) return EndNode();
  bSPOINTER* node = bSPOINTER::Create(object);
  if (!node) return EndNode();
  return AppendNode(node);
}

bSPOINTER* bCHAIN::InsertNodeBefore(bSPOINTER* node, bSPOINTER* before) {
  MSEMLOCK lock(m_mutex);
  if (node->linked) Abend("OBJ104", node, sizeof *node);
  if (!before) before = EndNode();
  if (before != EndNode() && !before->linked) Abend("OBJ104", before, sizeof *before);
  Link(node, before);
  return node;
}

bSPOINTER* bCHAIN::InsertBefore(STORABLE* object, bSPOINTER* before) {
  if (!object) return EndNode();
  // Held from the position check through the linking, so the position cannot be unlinked by
  // another thread in between.
  MSEMLOCK lock(m_mutex);
  if (!before) before = EndNode();
  if (before != EndNode() && !before->linked) Abend("OBJ104", before, sizeof *before);
  bSPOINTER* node = bSPOINTER::Create(object);
  if (!node) return EndNode();
  Link(node, before);
  return node;
}

STORABLE* bCHAIN::Remove(bSPOINTER* node, int freeNode) {
  MSEMLOCK lock(m_mutex);
  if (m_count <= 0) Abend("CNT103", this, sizeof *this);
  if (!node->object || !node->linked) Abend("OBJ103", node, sizeof *node);
  if (node == First())
    SetFirst(node->next);
  else
    node->prev->next = node->next;
  if (node == Last())
    SetLast(node->prev);
  else
    node->next->prev = node->prev;
  node->next = node->prev = nullptr;
  // Must be cleared before Free below, which abends on a node still marked as linked.
  node->linked = 0;
  m_count = m_count - 1;
  Changed();
  STORABLE* object = node->object;
  object->RemoveContainer();
  if (freeNode) node->Free();
  return object;
}

STORABLE* bCHAIN::RemoveFirst() {
  // Covers both the test for an empty chain and the removal, so no other thread can take the node
  // in between.
  MSEMLOCK lock(m_mutex);
  return First() == EndNode() ? nullptr : Remove(First(), 1);
}

STORABLE* bCHAIN::RemoveLast() {
  MSEMLOCK lock(m_mutex);
  return Last() == EndNode() ? nullptr : Remove(Last(), 1);
}

void bCHAIN::Clear(int release, ALLOCATOR* allocator) {
  if (First() == EndNode()) return;
  MSEMLOCK lock(m_mutex);
  m_clearing = 1;
  bSPOINTER* node = First();
  // The chain is made empty before any object is released, so code run by a release finds no
  // half-cleared list. The old nodes are then reached only through the local pointer.
  SetFirst(EndNode());
  SetLast(EndNode());
  m_count = 0;
  Changed();
  while (node != EndNode()) {
    bSPOINTER* next = node->next;
    node->linked = 0;
    STORABLE* object = node->object;
    node->Free();
    if (object) {
      object->RemoveContainer();
      if (release) ReleaseCleared(object, allocator);
    }
    node = next;
  }
  m_clearing = 0;
}

int bCHAIN::Sort(int (*compare)(const void*, const void*)) {
  if (m_count < 2) return 1;
  std::unique_ptr<bSPOINTER*[]> nodes(new (std::nothrow) bSPOINTER*[size_t(m_count)]);
  if (!nodes) return 0;
  size_t n = 0;
  for (bSPOINTER* p = First(); p != EndNode() && n < size_t(m_count); p = p->next) nodes[n++] = p;
  // The array holds node addresses, so compare receives the address of an address and dereferences
  // twice to reach a node's field. The order among equal nodes is not guaranteed.
  std::qsort(nodes.get(), n, sizeof(bSPOINTER*), compare);
  bSPOINTER* prev = EndNode();
  for (size_t i = 0; i < n; ++i) {
    nodes[i]->prev = prev;
    nodes[i]->next = i + 1 < n ? nodes[i + 1] : EndNode();
    prev = nodes[i];
  }
  SetFirst(nodes[0]);
  SetLast(nodes[n - 1]);
  Changed();
  return 1;
}

// ---- iterators -------------------------------------------------------------

bCITERATOR::~bCITERATOR() {
  // With keep-lock set, End leaves the mutex held. Such an iterator needs SetKeepLock(0) and then
  // End before it is destroyed.
  if (m_holdsLock) Abend("SEM107", this, sizeof *this);
}

void bCITERATOR::Bind(bCHAIN* chain) {
  // A lock kept from a walk over another chain is given up first.
  if (m_holdsLock && m_chain != chain) {
    m_chain->Mutex().Release();
    m_holdsLock = 0;
  }
  m_chain = chain;
}

bSPOINTER* bCITERATOR::First(bCHAIN* chain) {
  Bind(chain);
  if (chain->IsEmpty()) {
    m_current = EndNode();
    return m_current;
  }
  // A lock kept from an earlier walk over this chain is not reserved again, so the single Release
  // in End balances it.
  if (chain->HasMutex() && !m_holdsLock) {
    chain->Mutex().Reserve(-1);
    m_holdsLock = 1;
  }
  // The chain may have emptied while the lock was awaited.
  m_current = chain->First();
  // The end node has no object, so a chain found empty after the wait gives the lock up again
  // through End.
  if (!m_current->object) return End();
  return m_current;
}

bSPOINTER* bCITERATOR::FirstUnlocked(bCHAIN* chain) {
  if (chain->HasMutex()) Abend("SEM103", chain, sizeof *chain);
  Bind(chain);
  m_current = chain->First();
  return m_current;
}

bSPOINTER* bCITERATOR::Next() {
  if (!m_chain || m_current == EndNode() || m_current == m_chain->Last()) return End();
  m_current = m_current->next;
  return m_current;
}

bSPOINTER* bCITERATOR::End() {
  if (m_holdsLock && !m_keepLock) {
    m_holdsLock = 0;
    m_chain->Mutex().Release();
  }
  m_current = EndNode();
  return m_current;
}

STORABLE* bCITERATOR::RemoveCurrent(int freeNode) {
  if (!m_chain || m_current == EndNode()) return nullptr;
  // Taken before Remove, which clears the node's links and may free it. In A, B, C with B current,
  // C becomes current, so calling Next straight afterwards would pass over C.
  bSPOINTER* following = m_current == m_chain->Last() ? EndNode() : m_current->next;
  STORABLE* object = m_chain->Remove(m_current, freeNode);
  m_current = following;
  if (following == EndNode()) End();
  return object;
}

// Reserves nothing, so the caller has to keep the chain from changing during the walk.
bSPOINTER* bCITERATOR::StartAt(bCHAIN* chain, bSPOINTER* node) {
  Bind(chain);
  m_current = (!node || node == EndNode()) ? chain->First() : node;
  return m_current;
}

void bCITERATOR::SetKey(uint32_t keyOffset, uint32_t keyPointerOffset, uint32_t keyLength,
                        char fill) {
  m_keyOffset = keyOffset;
  m_keyPointerOffset = keyPointerOffset;
  m_keyLength = keyLength;
  m_fill = fill;
}

int bCITERATOR::CompareNode(bSPOINTER* node, std::string_view padded) const {
  const char* text = KeyAddress(m_keyBase(node->object), m_keyOffset, m_keyPointerOffset);
  return std::strncmp(text, padded.data(), padded.size());
}

bSPOINTER* bCITERATOR::FindKey(const char* key, uint32_t length, int stopEqual, int stopGreater) {
  m_found = 0;
  if (!m_chain || m_chain->IsEmpty()) {
    m_current = EndNode();
    return m_current;
  }
  // The search key, cut to the key length and padded with the fill character.
  char buffer[256];
  size_t keyLength = m_keyLength < sizeof buffer ? m_keyLength : sizeof buffer;
  size_t n = length ? length : std::strlen(key);
  // Key length 0 uses the search key's own length, up to the buffer's 256 bytes. Otherwise key AB
  // with key length 4 and fill * becomes AB**.
  if (keyLength == 0) keyLength = n < sizeof buffer ? n : sizeof buffer;
  if (n > keyLength) n = keyLength;
  std::memcpy(buffer, key, n);
  std::memset(buffer + n, m_fill, keyLength - n);
  std::string_view padded(buffer, keyLength);

  MSEMLOCK lock(m_chain->Mutex());
  bSPOINTER* node = m_chain->First();
  for (; node != EndNode(); node = node == m_chain->Last() ? EndNode() : node->next) {
    int c = CompareNode(node, padded);
    m_found = c == 0;
    // Stopping at a greater key assumes ascending order. In 10, 20, 30 a search for 25 stops at 30
    // with m_found 0; a search for 40 reaches the end node.
    if ((c == 0 && stopEqual) || (c > 0 && stopGreater)) break;
  }
  m_current = node;
  return node;
}

bSPOINTER* bCITERATOR::InsertKeyed(STORABLE* object) {
  if (!m_chain || !object) return EndNode();
  MSEMLOCK lock(m_chain->Mutex());
  const char* text = KeyAddress(m_keyBase(object), m_keyOffset, m_keyPointerOffset);
  size_t n = m_keyLength ? strnlen(text, m_keyLength) : std::strlen(text);
  // Equal keys do not stop the search, so a new 20 in 10, 20, 30 goes before 30, behind the older
  // 20. The mutex held above keeps that position valid until the insertion.
  bSPOINTER* before = FindKey(text, uint32_t(n), 0, 1);
  // FindKey sets m_found when the last node it compared was equal, so it is reset after an
  // insertion.
  m_found = 0;
  return m_chain->InsertBefore(object, before);
}
