#include "platform/btree.h"

#include <cstring>

#include "platform/abend.h"

namespace {

// Child on side `a`: -1 the lesser side, +1 the greater side.
bSPOINTER*& Child(bSPOINTER* node, int a) { return a < 0 ? node->prev : node->next; }

// Longest search path from the head: an AVL tree of 2^31 nodes is less than 46 high.
constexpr int kMaxPath = 64;

// `r`, the child of `s` on side `a`, takes the place of `s`. Balances are the caller's.
bSPOINTER* RotateOnce(bSPOINTER* s, bSPOINTER* r, int a) {
  Child(s, a) = Child(r, -a);
  Child(r, -a) = s;
  return r;
}

// `s` leans two levels to side `a` and its child `r` leans to the other side:
// r's inner child takes the place of `s`; balances are set for the new shape.
bSPOINTER* RotateTwice(bSPOINTER* s, bSPOINTER* r, int a) {
  bSPOINTER* top = Child(r, -a);
  Child(r, -a) = Child(top, a);
  Child(top, a) = r;
  Child(s, a) = Child(top, -a);
  Child(top, -a) = s;
  s->balance = top->balance == a ? int8_t(-a) : 0;
  r->balance = top->balance == -a ? int8_t(a) : 0;
  top->balance = 0;
  return top;
}

}  // namespace

bBTREE::bBTREE(int withMutex, int ownsObjects)
    : m_mutex(withMutex), m_ownsObjects(ownsObjects ? 1 : 0) {}

bBTREE::~bBTREE() {
  if (m_count < 0) Abend("CNT102", this, sizeof *this);
  if (m_ownsObjects && m_count > 0) Clear(1, nullptr);
  if (m_count != 0) Abend("CNT101", this, sizeof *this);
  if (m_head) {
    m_head->linked = 0;
    m_head->Free();
    m_head = nullptr;
  }
  m_mutex.Close();
}

bool bBTREE::EnsureHead() {
  if (!m_head) {
    m_head = bSPOINTER::Create(nullptr);
    if (!m_head) return false;
    m_head->next = m_head->prev = EndNode();
  }
  return true;
}

void bBTREE::DefineKey(uint32_t keyOffset, uint32_t keyPointerOffset, uint32_t keyLength,
                       char fill) {
  MSEMLOCK lock(m_mutex);
  EnsureHead();
  m_keyOffset = keyOffset;
  m_keyPointerOffset = keyPointerOffset;
  m_keyLength = keyLength < kMaxKeyLength ? keyLength : kMaxKeyLength;
  m_fill = fill;
}

bSPOINTER* bBTREE::Root() const { return m_head ? m_head->next : EndNode(); }

const char* bBTREE::ObjectKey(STORABLE* object) const {
  return KeyAddress(m_keyBase(object), m_keyOffset, m_keyPointerOffset);
}

int bBTREE::Compare(STORABLE* object, std::string_view key) {
  const char* text = ObjectKey(object);
  int c = std::strncmp(text, key.data(), key.size());
  // Equal over the span: a key of varying length must also end there.
  if (c == 0 && m_keyLength == 0 && strnlen(text, key.size() + 1) > key.size()) c = 1;
  return c;
}

uint32_t bBTREE::KeyLength(STORABLE* object) {
  const char* text = ObjectKey(object);
  if (m_keyLength == 0) return uint32_t(std::strlen(text));
  uint32_t n = m_keyLength;
  while (n > 0 && text[n - 1] == m_fill) --n;
  return n;
}

std::string_view bBTREE::KeyText(STORABLE* object) {
  return std::string_view(ObjectKey(object), m_keyLength);
}

std::string_view bBTREE::SearchKey(const char* key, uint32_t length) {
  size_t n = length ? length : std::strlen(key);
  if (m_keyLength == 0) return std::string_view(key, n);
  if (n > m_keyLength) n = m_keyLength;
  std::memmove(m_keyBuffer, key, n);
  std::memset(m_keyBuffer + n, m_fill, m_keyLength - n);
  m_keyBuffer[m_keyLength] = 0;
  return std::string_view(m_keyBuffer, m_keyLength);
}

bSPOINTER* bBTREE::Find(const char* key, uint32_t length, int prefix) {
  MSEMLOCK lock(m_mutex);
  m_foundNode = nullptr;
  m_lastVisited = nullptr;
  if (!m_head) return EndNode();
  bSPOINTER* hit = FindOnPath(SearchKey(key, length), prefix);
  if (hit != EndNode() || !prefix) return hit;

  // A shorter key that is a prefix of the search key can lie off the search path
  // (a longer key sharing its start sent the walk aside): look up each length the
  // tree holds keys of, longest first, as an exact key.
  size_t searchLength = length ? length : std::strlen(key);
  if (m_keyLength && searchLength > m_keyLength) searchLength = m_keyLength;
  for (size_t n = searchLength; n > 0; --n) {
    size_t slot = n <= kMaxKeyLength ? n : kMaxKeyLength + 1;
    if (m_lengthCount[slot] == 0) continue;
    hit = FindOnPath(SearchKey(key, uint32_t(n)), 0);
    if (hit != EndNode()) return hit;
  }
  return EndNode();
}

void bBTREE::CountKey(STORABLE* object, int delta) {
  size_t n = KeyLength(object);
  m_lengthCount[n <= kMaxKeyLength ? n : kMaxKeyLength + 1] += delta;
}

bSPOINTER* bBTREE::FindOnPath(std::string_view search, int prefix) {
  m_foundNode = nullptr;
  m_lastVisited = m_head;
  m_deepest = m_head->next;
  m_deepestParent = m_head;
  bSPOINTER* p = m_head->next;
  while (p != EndNode()) {
    m_lastVisited = p;
    size_t n = search.size();
    if (prefix) {
      size_t own = KeyLength(p->object);
      if (own < n) n = own;
    }
    int c = Compare(p->object, search.substr(0, n));
    if (c == 0) {
      m_foundNode = p;
      return p;
    }
    p->lesser = c > 0;
    bSPOINTER* child = c > 0 ? p->prev : p->next;
    if (child != EndNode() && child->balance != 0) {
      m_deepest = child;
      m_deepestParent = p;
    }
    p = child;
  }
  return EndNode();
}

bSPOINTER* bBTREE::Insert(bSPOINTER* node, int positioned) {
  MSEMLOCK lock(m_mutex);
  if (node->linked) Abend("OBJ104", node, sizeof *node);
  if (!EnsureHead()) return EndNode();
  if (!positioned || !m_lastVisited) {
    std::string_view key = KeyText(node->object);
    Find(key.data(), uint32_t(key.size()), 0);
  }
  if (m_foundNode) return m_foundNode;

  node->next = node->prev = EndNode();
  node->balance = 0;
  node->lesser = 0;
  node->linked = 1;
  ++m_count;
  node->object->AddContainer();
  CountKey(node->object, 1);

  if (m_head->next == EndNode()) {
    m_head->next = node;
    m_height = 1;
    m_lastVisited = nullptr;
    return node;
  }
  bSPOINTER* parent = m_lastVisited;
  Child(parent, parent->lesser ? -1 : 1) = node;

  // Balances below the deepest unbalanced node lean towards the new leaf.
  bSPOINTER* s = m_deepest;
  bSPOINTER* t = m_deepestParent;
  int a = s->lesser ? -1 : 1;
  bSPOINTER* r = Child(s, a);
  for (bSPOINTER* p = r; p != node;) {
    int d = p->lesser ? -1 : 1;
    p->balance = int8_t(d);
    p = Child(p, d);
  }
  m_lastVisited = nullptr;

  if (s->balance == 0) {
    // Only the root can be balanced here: the whole tree grew.
    s->balance = int8_t(a);
    ++m_height;
    return node;
  }
  if (s->balance == -a) {
    s->balance = 0;
    return node;
  }
  bSPOINTER* top;
  if (r->balance == a) {
    top = RotateOnce(s, r, a);
    s->balance = r->balance = 0;
  } else {
    top = RotateTwice(s, r, a);
  }
  if (t->next == s)
    t->next = top;
  else
    t->prev = top;
  return node;
}

bSPOINTER* bBTREE::InsertObject(STORABLE* object) {
  if (!object) return EndNode();
  bSPOINTER* node = bSPOINTER::Create(object);
  if (!node) return EndNode();
  bSPOINTER* got = Insert(node, 0);
  if (got != node) node->Free();
  return got;
}

void bBTREE::RemoveNode(bSPOINTER* node, int) {
  MSEMLOCK lock(m_mutex);
  if (!node->linked || !m_head || !node->object) Abend("OBJ104", node, sizeof *node);

  // The path from the head to the node, with the side taken at each step.
  bSPOINTER* path[kMaxPath];
  int dir[kMaxPath];
  int k = 0;
  path[k] = m_head;
  dir[k++] = 1;
  std::string_view key = KeyText(node->object);
  std::string_view search = SearchKey(key.data(), uint32_t(key.size()));
  bSPOINTER* p = m_head->next;
  while (p != EndNode() && p != node && k < kMaxPath - 1) {
    int c = Compare(p->object, search);
    if (c == 0) break;
    int d = c < 0 ? 1 : -1;
    path[k] = p;
    dir[k++] = d;
    p = Child(p, d);
  }
  if (p != node) Abend("OBJ104", node, sizeof *node);
  m_lastVisited = nullptr;

  int at = k;
  if (node->prev != EndNode() && node->next != EndNode()) {
    // Two children: the in-order neighbour on the greater side takes the node's place.
    path[k] = node;
    dir[k++] = 1;
    bSPOINTER* s = node->next;
    while (s->prev != EndNode()) {
      if (k >= kMaxPath) Abend("OBJ104", node, sizeof *node);
      path[k] = s;
      dir[k++] = -1;
      s = s->prev;
    }
    if (path[k - 1] != node) {
      path[k - 1]->prev = s->next;
      s->next = node->next;
    }
    s->prev = node->prev;
    s->balance = node->balance;
    Child(path[at - 1], dir[at - 1]) = s;
    path[at] = s;
  } else {
    Child(path[k - 1], dir[k - 1]) = node->prev != EndNode() ? node->prev : node->next;
  }

  // Walk back up: each step's side has become one lower.
  bool shrank = true;
  for (int i = k - 1; i >= 1 && shrank; --i) {
    bSPOINTER* n = path[i];
    int d = dir[i];
    if (n->balance == 0) {
      n->balance = int8_t(-d);
      shrank = false;
      break;
    }
    if (n->balance == d) {
      n->balance = 0;
      continue;
    }
    int a = -d;
    bSPOINTER* r = Child(n, a);
    bSPOINTER* top;
    if (r->balance == -a) {
      top = RotateTwice(n, r, a);
    } else {
      top = RotateOnce(n, r, a);
      if (r->balance == 0) {
        n->balance = int8_t(a);
        r->balance = int8_t(-a);
        shrank = false;
      } else {
        n->balance = r->balance = 0;
      }
    }
    Child(path[i - 1], dir[i - 1]) = top;
  }
  if (shrank) --m_height;

  node->next = node->prev = nullptr;
  node->balance = 0;
  node->linked = 0;
  --m_count;
  CountKey(node->object, -1);
  node->object->RemoveContainer();
}

STORABLE* bBTREE::Remove(bSPOINTER* node, int positioned) {
  MSEMLOCK lock(m_mutex);
  RemoveNode(node, positioned);
  STORABLE* object = node->object;
  node->Free();
  return object;
}

void bBTREE::WalkBelow(bSPOINTER* node, int (*function)(STORABLE*, void*), void* data) {
  if (node == EndNode()) return;
  WalkBelow(node->prev, function, data);
  WalkBelow(node->next, function, data);
  function(node->object, data);
}

int bBTREE::ForEach(int (*function)(STORABLE* object, void* data), void* data) {
  MSEMLOCK lock(m_mutex);
  if (m_head) WalkBelow(m_head->next, function, data);
  return 0;
}

void bBTREE::ClearBelow(bSPOINTER* node, int release, ALLOCATOR* allocator) {
  if (node == EndNode()) return;
  ClearBelow(node->prev, release, allocator);
  ClearBelow(node->next, release, allocator);
  STORABLE* object = node->object;
  node->linked = 0;
  node->Free();
  object->RemoveContainer();
  if (release) ReleaseCleared(object, allocator);
}

void bBTREE::Clear(int release, ALLOCATOR* allocator) {
  MSEMLOCK lock(m_mutex);
  if (!m_head) return;
  m_clearing = 1;
  bSPOINTER* root = m_head->next;
  m_head->next = EndNode();
  m_count = 0;
  m_height = 0;
  m_lastVisited = nullptr;
  std::fill(std::begin(m_lengthCount), std::end(m_lengthCount), 0u);
  ClearBelow(root, release, allocator);
  m_clearing = 0;
}
