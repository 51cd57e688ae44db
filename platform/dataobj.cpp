#include "platform/dataobj.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "platform/abend.h"
#include "platform/bufferpo.h"
#include "platform/cache.h"
#include "platform/index.h"
#include "platform/iobuffer.h"
#include "platform/spsystem.h"
#include "platform/textcase.h"

// ---------------------------------------------------------------- system store

namespace {
std::mutex systemStoreGuard;
// The one in use: read without the guard by every value made (each header of
// every message), written only under it.
std::atomic<DATASTORE*> systemStore{nullptr};
DATASTORE* builtinStore = nullptr;  // made here when nobody installed one
IDCONTROL* builtinIds = nullptr;

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

uint32_t LoadWord(const uint8_t* p, int swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? Swap32(v) : v;
}

void StoreWord(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Writes the bytes as one sub-block (flags 0, id 0).
void WriteBytesBlock(STREAMBUF* buffer, const std::string& bytes, uint32_t flags = 0,
                     uint32_t id = 0) {
  STREAMHEADER header;
  header.flags = flags;
  header.id = id;
  header.length = uint32_t(bytes.size());
  buffer->BeginWrite(header);
  buffer->Write(bytes.data(), bytes.size());
  buffer->EndWrite();
}

// Reads all bytes of the next sub-block.
std::string ReadBytesBlock(STREAMBUF* buffer, STREAMHEADER* headerOut = nullptr) {
  STREAMHEADER header;
  buffer->BeginRead(&header);
  std::string bytes(buffer->Remaining(), '\0');
  size_t n = buffer->Read(bytes.data(), bytes.size());
  bytes.resize(n);
  buffer->EndRead();
  if (headerOut) *headerOut = header;
  return bytes;
}

// A field of the table, from its field allocator.
FIELD* NewTableField(TABLE* table) {
  return new (table->FieldAllocator()) FIELD(table);
}

// The store mutex for the life of the scope; nothing for an object of no store.
class STORELOCK : public MSEMHOLD {
 public:
  explicit STORELOCK(DATASTORE* store) : MSEMHOLD(store ? &store->Mutex() : nullptr) {}
};

// The value kind a column gives its fields.
uint32_t ColumnKind(const COLUMN* column) {
  if (!column) return 0;
  if (column->type.type == TYPE_BUFFERS) return FIELD_BUFFERCHAIN;
  if (column->type.type == TYPE_BLOCK) return FIELD_BLOCK;
  return 0;
}

// Gives the field the value kind (dropping its value) when it has another.
void EnsureKind(FIELD* field, uint32_t kind) {
  if (field && (field->Flags() & (FIELD_BLOCK | FIELD_BUFFERCHAIN)) != kind) field->SetValueKind(kind);
}
}  // namespace

namespace {
bool teardownRegistered = false;

// The built-in store goes with the platform, before the pools it lives in.
void SystemStoreTeardown() {
  teardownRegistered = false;
  ReleaseSystemStore();
}
}  // namespace

DATASTORE* SystemStore() {
  if (DATASTORE* store = systemStore.load(std::memory_order_acquire)) return store;
  std::lock_guard<std::mutex> lock(systemStoreGuard);
  if (!systemStore.load(std::memory_order_relaxed)) {
    if (!teardownRegistered) teardownRegistered = AtPlatformTeardown(&SystemStoreTeardown) != 0;
    if (!builtinIds) builtinIds = new IDCONTROL(0, 1);
    builtinStore = new DATASTORE(1, kSystemOwnerName, kSystemStoreName, nullptr, nullptr, 0, builtinIds);
    systemStore.store(builtinStore, std::memory_order_release);
  }
  return systemStore.load(std::memory_order_relaxed);
}

DATASTORE* SetSystemStore(DATASTORE* store) {
  std::lock_guard<std::mutex> lock(systemStoreGuard);
  DATASTORE* old = systemStore.load(std::memory_order_relaxed);
  systemStore.store(store ? store : builtinStore, std::memory_order_release);
  return old;
}

void ReleaseSystemStore() {
  std::lock_guard<std::mutex> lock(systemStoreGuard);
  if (systemStore.load(std::memory_order_relaxed) == builtinStore)
    systemStore.store(nullptr, std::memory_order_release);
  if (builtinStore) builtinStore->Release();
  builtinStore = nullptr;
  if (builtinIds) builtinIds->Release();
  builtinIds = nullptr;
}

// ---------------------------------------------------------------- DATASTORE

size_t DATASTORE::ValueEntrySize() { return std::max<size_t>(244, sizeof(DATAVALUE)); }

DATASTORE::DATASTORE(int withColumns, const char* ownerName, const char* storeName, MEMORYPOOL* pool,
                     DATASTORE* parent, uint32_t presetNumber, IDCONTROL* ids)
    // Objects are made on request threads while the disk store's thread reads and
    // writes their definitions: the row and field allocators lock.
    : TABLE(pool, parent, parent ? 0 : 1), m_ownMutex(parent ? 0 : 1), m_parent(parent) {
  m_headerFlags |= STREAM_OPENSIZE;
  if (parent) m_mutexp = parent->m_mutexp;
  MEMORYPOOL* valuesPool = pool ? pool : SpBlock.mainPool;
  m_values = new ALLOCATOR(MakeTag("DAVa"), ValueEntrySize(), 4096, parent ? 0 : 1, 0, valuesPool);
  // Values are made and freed on every thread that parses or builds a message
  // (a header line is one): each keeps a few free entries of its own.
  if (!parent) m_values->UseThreadCaches();
  m_valueAllocator = parent ? parent->m_valueAllocator : m_values;
  m_ids = ids ? ids : parent ? parent->m_ids : nullptr;
  DATASTORE* system = systemStore.load(std::memory_order_acquire);
  if (!m_ids && this != builtinStore && system) m_ids = system->m_ids;

  m_ownerName = NewTableField(this);
  m_storeName = NewTableField(this);
  if (!m_ownerName || !m_storeName) Abend("STG101", this, sizeof(void*));
  m_ownerName->SetValue(std::string_view(ownerName && *ownerName ? ownerName : kSystemOwnerName));
  m_storeName->SetValue(std::string_view(storeName ? storeName : ""));

  if (withColumns) {
    if (m_ids) {
      if (presetNumber) {
        m_number.id = presetNumber;
        m_ids->ReserveId(m_number);
      } else {
        m_ids->AllocateId(m_number);
      }
    } else {
      m_number.id = presetNumber;
    }
    COLUMN* nameColumn = AddColumn()->As<COLUMN>();
    COLUMN* dataColumn = AddColumn()->As<COLUMN>();
    COLUMN* altColumn = AddColumn()->As<COLUMN>();
    if (!nameColumn || !dataColumn || !altColumn) Abend("STG101", this, sizeof(void*));
    nameColumn->SetName("NAME");
    dataColumn->SetName("DATA");
    // DATA and ALT-DATA hold their bytes as buffer chains (with the saved and
    // External marks in the value descriptor).
    dataColumn->type.type = kDataColumnType;
    altColumn->SetName("ALT-DATA");
    altColumn->type.type = kDataColumnType;
    FindColumns();
  }
}

DATASTORE::~DATASTORE() {
  // The store number is kept: files named after it may still exist.
  if (m_ownerName) m_ownerName->Release();
  if (m_storeName) m_storeName->Release();
  m_ownerName = m_storeName = nullptr;
  // The index goes first: the objects released below no longer have entries to leave.
  if (m_nameIndex) m_nameIndex->Release();
  m_nameIndex = nullptr;
  // Rows go before the value allocator and the mutex: an object's destructor
  // takes the store mutex. Each object forgets its node before it is released.
  for (int32_t left = Rows().Count(); left > 0 && !Rows().IsEmpty(); --left) {
    bSPOINTER* node = Rows().First();
    DATAOBJECT* object = node->As<DATAOBJECT>();
    Rows().Remove(node);
    if (object) {
      object->storeNode = nullptr;
      object->Release();
    }
  }
  Clear(0);
  if (m_values) m_values->Release();
  m_values = nullptr;
}

void DATASTORE::FindColumns() {
  m_nameColumn = FindColumnByName("NAME")->As<COLUMN>();
  m_dataColumn = FindColumnByName("DATA")->As<COLUMN>();
  m_altDataColumn = FindColumnByName("ALT-DATA")->As<COLUMN>();
}

std::string DATASTORE::OwnerName() const { return m_ownerName ? m_ownerName->Value() : ""; }
std::string DATASTORE::StoreName() const { return m_storeName ? m_storeName->Value() : ""; }

bSPOINTER* DATASTORE::AddObject(DATAOBJECT* object, TIMEVALUE time, DATAOBJECT* before) {
  MSEMLOCK lock(Mutex());
  object->added = time;
  bSPOINTER* at = before && before->storeNode ? before->storeNode : EndNode();
  bSPOINTER* node = Rows().InsertBefore(object, at);
  if (node == EndNode()) return node;
  object->storeNode = node;
  SetRowCursor(node);
  if (m_nameIndex) {
    bSPOINTER* entryNode = m_nameIndex->AddRow(object);
    object->indexNode = entryNode == EndNode() ? nullptr : entryNode;
  }
  return node;
}

int DATASTORE::CreateNameIndex() {
  MSEMLOCK lock(Mutex());
  if (m_nameIndex) return 1;
  if (!m_nameColumn) return 0;
  m_nameIndex = new INDEX(this, m_nameColumn);
  m_nameIndex->AddRef();
  CITERATOR<ROW> it;
  for (ROW* row = it.First(&Rows()); row; row = it.Next())
    if (auto* object = dynamic_cast<DATAOBJECT*>(row)) object->indexNode = m_nameIndex->FindRowNode(row);
  return 1;
}

void DATASTORE::RowLeaving(ROW* row) {
  MSEMLOCK lock(Mutex());
  if (m_nameIndex) m_nameIndex->RemoveRow(row);
  if (auto* object = dynamic_cast<DATAOBJECT*>(row)) {
    object->indexNode = nullptr;
    object->storeNode = nullptr;  // the table unlinks the node itself
  }
}

bSPOINTER* DATASTORE::AddStoredRow() {
  // Every row of a store is an object: it takes its number from what it reads.
  // The stored columns have just replaced the store's own.
  FindColumns();
  auto* object = new (this) DATAOBJECT(this, nullptr, 0, 1, 0);
  if (object->storeNode) return object->storeNode;
  object->Release();
  return EndNode();
}

bSPOINTER* DATASTORE::RowNode(ROW* row) {
  auto* object = dynamic_cast<DATAOBJECT*>(row);
  if (object && object->storeNode) return object->storeNode;
  return TABLE::RowNode(row);
}

INDEXENTRY* DATASTORE::NameEntry(std::string_view name) {
  return m_nameIndex ? m_nameIndex->FindValue(name) : nullptr;
}

void DATASTORE::RemoveObject(DATAOBJECT* object, int release) {
  // The store's own reference keeps the object alive while the levels let go.
  object->AddRef();
  {
    MSEMLOCK lock(Mutex());
    object->storable = 0;
    for (int guard = object->shadows.Count(); guard > 0 && !object->shadows.IsEmpty(); --guard) {
      DATAOBJECT* shadow = object->shadows.First()->As<DATAOBJECT>();
      object->shadows.Remove(object->shadows.First());
      if (shadow) {
        shadow->primary = nullptr;
        shadow->shadowNode = nullptr;
        shadow->primaryNumber = shadow->primaryStore = 0;
      }
    }
    if (object->diskLevel) object->diskLevel->Remove(object, 0, 0);
    if (object->memoryLevel) object->memoryLevel->Remove(object, 0, 0);
    if (object->storeNode && !Rows().IsClearing()) {
      if (RowCursor() == object->storeNode) SetRowCursor(object->storeNode->next);
      UnlinkRow(object->storeNode);  // leaves the name index on the way
    } else if (m_nameIndex) {
      m_nameIndex->RemoveRow(object);
    }
    object->storeNode = nullptr;
    object->indexNode = nullptr;
  }
  object->DropRef();
  if (release) object->Release();
}

namespace {
int NameMatches(DATAOBJECT* object, std::string_view name, int storableOnly) {
  if (!object || !object->name) return 0;
  if (storableOnly && !object->storable) return 0;
  return object->name->Length() == name.size() && object->name->CompareSpan(name) == 0;
}
}  // namespace

DATAOBJECT* DATASTORE::FindObject(std::string_view name, int storableOnly) {
  MSEMLOCK lock(Mutex());
  if (m_nameIndex) {
    // Names that agree in their first 255 bytes share the entry: compare them whole.
    INDEXENTRY* entry = NameEntry(name);
    if (!entry) return nullptr;
    CITERATOR<ROW> it;
    for (ROW* row = it.First(&entry->Rows()); row; row = it.Next()) {
      DATAOBJECT* object = dynamic_cast<DATAOBJECT*>(row);
      if (NameMatches(object, name, storableOnly)) {
        it.End();
        return object;
      }
    }
    return nullptr;
  }
  for (bSPOINTER* node = Rows().First(); node != EndNode(); node = node->next) {
    DATAOBJECT* object = node->As<DATAOBJECT>();
    if (NameMatches(object, name, storableOnly)) return object;
  }
  return nullptr;
}

DATAOBJECT* DATASTORE::FindObjectByNumber(uint32_t number) {
  MSEMLOCK lock(Mutex());
  for (bSPOINTER* node = Rows().First(); node != EndNode(); node = node->next) {
    DATAOBJECT* object = node->As<DATAOBJECT>();
    if (object && object->number.id == number) return object;
  }
  return nullptr;
}

CHAIN<ROW>* DATASTORE::FindNameEntry(std::string_view name) {
  MSEMLOCK lock(Mutex());
  INDEXENTRY* entry = NameEntry(name);
  return entry ? &entry->Rows() : nullptr;
}

int DATASTORE::WriteBody(STREAMBUF* buffer) {
  STREAMHEADER header;
  buffer->BeginWrite(header);
  buffer->WriteWord(m_number.id);
  buffer->EndWrite();
  WriteBytesBlock(buffer, OwnerName());
  WriteBytesBlock(buffer, StoreName());
  return TABLE::WriteBody(buffer);
}

int DATASTORE::ReadBody(STREAMBUF* buffer) {
  STREAMHEADER header;
  buffer->BeginRead(&header);
  uint32_t number = 0;
  if (!buffer->ReadWord(&number)) number = 0;
  buffer->EndRead();
  m_number.id = number;
  std::string owner = ReadBytesBlock(buffer);
  std::string storeName = ReadBytesBlock(buffer);
  if (m_ownerName) m_ownerName->SetValue(std::string_view(owner));
  if (m_storeName) m_storeName->SetValue(std::string_view(storeName));
  // The rows and columns are replaced: an index is built again over the new ones.
  int indexed = m_nameIndex != nullptr;
  if (m_nameIndex) m_nameIndex->Release();
  m_nameIndex = nullptr;
  int result = TABLE::ReadBody(buffer);
  FindColumns();
  if (m_ids) {
    // Numbers the objects read back never go out again as new ones.
    CITERATOR<ROW> it;
    for (ROW* row = it.First(&Rows()); row; row = it.Next())
      if (auto* object = dynamic_cast<DATAOBJECT*>(row)) m_ids->ReserveId(object->number);
  }
  if (indexed) CreateNameIndex();
  return result;
}

// ---------------------------------------------------------------- DATAOBJECT

void* DATAOBJECT::operator new(size_t size) { return operator new(size, SystemStore()); }

void* DATAOBJECT::operator new(size_t size, DATASTORE* store) {
  if (size == 0) Abend("NEW104");
  MEMORYPOOL* pool = store && store->Pool() ? store->Pool() : SpBlock.mainPool;
  return BASEITEM::operator new(size, pool);
}

// Out of line, beside the allocation: memory from the class's own new goes back
// through the base's delete, which knows the pool it came from.
void DATAOBJECT::operator delete(void* p) { BASEITEM::operator delete(p); }

void DATAOBJECT::operator delete(void* p, DATASTORE*) {
  if (p) MEMORYPOOL::FreeBlock(p);
}

DATAOBJECT::DATAOBJECT() : ROW(nullptr, 0) { m_headerFlags |= STREAM_OPENSIZE; }

DATAOBJECT::DATAOBJECT(DATASTORE* inStore, const char* objectName, int takeNewNumber, int addToStore,
                       uint32_t presetNumber)
    : ROW(inStore ? inStore : SystemStore(), 1) {
  m_headerFlags |= STREAM_OPENSIZE;
  store = static_cast<DATASTORE*>(Table());
  IDCONTROL* ids = store->Ids();
  if (ids) {
    if (takeNewNumber) {
      ids->AllocateId(number);
    } else if (presetNumber) {
      number.id = presetNumber;
      ids->ReserveId(number);
    }
  } else if (!takeNewNumber) {
    number.id = presetNumber;
  }
  if (store->DataColumn()) {
    data = AddField(store->DataColumn())->As<FIELD>();
    bufferChain = store->DataColumn()->type.type == TYPE_BUFFERS ? 1 : 0;
  }
  if (store->NameColumn()) {
    name = AddField(store->NameColumn())->As<FIELD>();
    if (name) {
      if (objectName && *objectName)
        name->SetValue(std::string_view(objectName));
      else
        name->SetValue(std::string_view(std::string("#").append(std::to_string(number.id))));
    }
  }
  if (addToStore) store->AddObject(this, TIMEVALUE(TIMEVALUE().SetSpecial(3)), nullptr);
}

void DATAOBJECT::DropRelations() {
  for (int guard = shadows.Count(); guard > 0 && !shadows.IsEmpty(); --guard) {
    DATAOBJECT* shadow = shadows.First()->As<DATAOBJECT>();
    shadows.Remove(shadows.First());
    if (shadow) {
      shadow->primary = nullptr;
      shadow->shadowNode = nullptr;
    }
  }
  for (int guard = linkers.Count(); guard > 0 && !linkers.IsEmpty(); --guard) {
    DATAOBJECT* linker = linkers.First()->As<DATAOBJECT>();
    linkers.Remove(linkers.First());
    if (linker) {
      linker->linkTarget = nullptr;
      linker->linkerNode = nullptr;
    }
  }
}

DATAOBJECT::~DATAOBJECT() {
  if (store) {
    MSEMLOCK lock(store->Mutex());
    shareable = 0;
    storable = 0;
    // A level still linked here holds no live reference any more: only forget it.
    if (diskLevel) diskLevel->Detach(this);
    if (memoryLevel) memoryLevel->Detach(this);
    SetPrimary(nullptr);
    SetLink(nullptr);
    DropRelations();
    if (storeNode && !store->Rows().IsClearing()) {
      if (store->RowCursor() == storeNode) store->SetRowCursor(storeNode->next);
      store->UnlinkRow(storeNode);  // leaves the name index on the way
    } else if (store->NameIndex()) {
      store->NameIndex()->RemoveRow(this);
    }
    storeNode = nullptr;
    indexNode = nullptr;
    if (store->Ids()) store->Ids()->FreeId(number);
  } else {
    SetPrimary(nullptr);
    SetLink(nullptr);
    DropRelations();
  }
  data = altData = name = nullptr;
}

int DATAOBJECT::KeepOrRelease() {
  if (!MayKeepOnRelease(this)) return 0;
  // Under the store mutex, under which a lookup takes its reference and finds
  // the bytes in memory or not: the bytes of an object a lookup has just
  // taken, to answer from them, are never let go under it. A reference that is
  // not the last is given back under it too: two releases at once never both
  // see the other's reference and leave the object to neither of them.
  STORELOCK lock(store);
  if (!KeepOnRelease(this, 0) && RefCount() <= 1) return 0;
  DropReference();
  return 1;
}

void DATAOBJECT::Release() {
  if (KeepOrRelease()) return;
  BASEITEM::Release();
}

void DATAOBJECT::ReleaseToPool(MEMORYPOOL* pool) {
  if (KeepOrRelease()) return;
  BASEITEM::ReleaseToPool(pool);
}

void DATAOBJECT::ReleaseToAllocator(ALLOCATOR* allocator) {
  if (KeepOrRelease()) return;
  BASEITEM::ReleaseToAllocator(allocator);
}

uint32_t DATAOBJECT::DataLength() const { return data ? data->Length() : 0; }
uint32_t DATAOBJECT::AltDataLength() const { return altData ? altData->Length() : 0; }

std::string DATAOBJECT::Name() const { return name ? name->Value() : std::string(); }

// The saved and external marks are set by the disk thread as it writes the
// object while a release on another thread asks them (without the store lock):
// each is read and written whole, and a release that sees "saved" also sees
// the writes before it.
namespace {
uint32_t LoadMark(const uint32_t& mark) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(mark)).load(std::memory_order_acquire);
}
void StoreMark(uint32_t& mark, uint32_t value) {
  std::atomic_ref<uint32_t>(mark).store(value, std::memory_order_release);
}
}  // namespace

int DATAOBJECT::IsSaved() const {
  return data && (data->Flags() & (FIELD_BLOCK | FIELD_BUFFERCHAIN)) ? int(LoadMark(data->Descriptor()->saved))
                                                                       : 0;
}

int DATAOBJECT::IsExternal() const {
  return data && (data->Flags() & (FIELD_BLOCK | FIELD_BUFFERCHAIN))
             ? int(LoadMark(data->Descriptor()->external))
             : 0;
}

int DATAOBJECT::SetDataState(int saved, int external) {
  if (data && (data->Flags() & (FIELD_BLOCK | FIELD_BUFFERCHAIN))) {
    StoreMark(data->Descriptor()->external, external ? 1 : 0);
    StoreMark(data->Descriptor()->saved, saved ? 1 : 0);
  }
  return external;
}

uint32_t DATAOBJECT::DataKind() const {
  if (bufferChain) return FIELD_BUFFERCHAIN;
  return ColumnKind(store ? store->DataColumn() : nullptr) ? uint32_t(FIELD_BLOCK) : 0u;
}

CHAINDESC* DATAOBJECT::DataChain(int part) {
  FIELD* field = Part(part);
  return field ? field->Chain() : nullptr;
}

int32_t DATAOBJECT::SetData(const TEXTSPAN& span, int asBlock) {
  STORELOCK lock(store);
  if (!span.text || asBlock) bufferChain = 0;
  DropAltData();
  dataChanged = 1;
  if (!data) return 0;
  EnsureKind(data, DataKind());
  return data->SetValue(span);  // a buffer chain is filled by SetBuffers
}

int DATAOBJECT::AppendBuffer(IOBUFFER* buffer, int32_t offset, APPREQUEST* request) {
  if (!buffer) return 0;
  STORELOCK lock(store);
  FIELD* part = nullptr;
  if (bufferChain && data && data->IsChainKind() && !request &&
      (offset == -1 || int64_t(offset) == int64_t(DataLength())))
    part = data;
  else if (altData && altData->IsChainKind() &&
           int64_t(offset) == int64_t(altStart) + AltDataLength())
    part = altData;
  if (!part || !part->AppendBuffer(buffer)) return 0;
  dataChanged = 1;
  return 1;
}

IOBUFFER* DATAOBJECT::CloneNextBuffer(int part, bSPOINTER*& node, int* pagedOut) {
  if (pagedOut) *pagedOut = 0;
  STORELOCK lock(store);
  CHAINDESC* d = DataChain(part);
  if (!d || !d->buffers) return nullptr;
  const bCHAIN& chain = d->buffers->buffers;
  bSPOINTER* next = !node || node == EndNode() ? chain.First()
                    : node == chain.Last()     ? EndNode()
                                               : node->next;
  if (next == EndNode()) return nullptr;
  IOBUFFER* buffer = next->As<IOBUFFER>();
  if (!buffer->HasData()) {
    if (pagedOut) *pagedOut = 1;
    return nullptr;
  }
  IOBUFFER* clone = buffer->pool->CloneBuffer(buffer);
  if (clone)
    node = next;
  else if (pagedOut)
    *pagedOut = 2;  // no memory for the clone: not the end of the data
  return clone;
}

int32_t DATAOBJECT::PageOutData(int part, int32_t count) {
  STORELOCK lock(store);
  FIELD* field = Part(part);
  return field ? field->PageOut(count) : 0;
}

int DATAOBJECT::PageInData(int part) {
  STORELOCK lock(store);
  FIELD* field = Part(part);
  return field ? field->PageIn() : 1;
}

int DATAOBJECT::PackData(int part) {
  STORELOCK lock(store);
  FIELD* field = Part(part);
  if (!field || !complete || disk.pendingReads > 0 || disk.queuedWrite || disk.pageInQueued ||
      disk.pageOutQueued || disk.beingRemoved || !waiting.IsEmpty())
    return 0;
  return field->PackBuffers();
}

int DATAOBJECT::WriteData(STREAMDEST* file) {
  for (int part : {0, 1}) {
    FIELD* field = Part(part);
    if (!field) continue;
    if (field->IsChainKind() ? !WriteChainPart(part, file) : field->WriteRaw(file) != 0) return 0;
  }
  return 1;
}

int DATAOBJECT::WriteChainPart(int part, STREAMDEST* file) {
  CHAINDESC* d = DataChain(part);
  if (!file || !d) return 0;
  if (!d->buffers) return 1;
  // The chain keeps its buffers while the object is written (no other writer
  // changes it), so it is walked as it stands; the caller holds the disk
  // level's file lock, which comes after the store mutex, so that mutex is
  // not taken here. A sender may page the buffers in and out meanwhile: each
  // is taken through its pool, as a clone while it holds its data (the clone
  // keeps the data), else as a copy of its slot (it stays paged out), never
  // half paged.
  const bCHAIN& chain = d->buffers->buffers;
  std::string paged;
  bSPOINTER* node = chain.First();
  for (int32_t left = chain.Count(); left > 0 && node != EndNode(); --left) {
    IOBUFFER* buffer = node->As<IOBUFFER>();
    node = node == chain.Last() ? EndNode() : node->next;
    const uint32_t bytes = buffer && buffer->savedLength > 0 ? uint32_t(buffer->savedLength) : 0;
    if (bytes == 0) continue;
    if (!buffer->pool) return 0;
    paged.resize(bytes);
    int copied = 0;
    IOBUFFER* clone = buffer->pool->CloneOrReadPaged(buffer, paged.data(), &copied);
    if (!clone && !copied) return 0;
    const char* from = clone ? reinterpret_cast<const char*>(clone->Cursor()) : paged.data();
    const uint32_t length = clone ? uint32_t(std::min<size_t>(bytes, clone->Remaining())) : bytes;
    const int code = file->WriteRaw(TEXTSPAN(from, int32_t(length)));
    if (clone) clone->Release();
    if (code != 0) return 0;
  }
  return 1;
}

int DATAOBJECT::ReadData(STREAMDEST* file, int part, uint32_t length, int32_t pageOutAfter) {
  FIELD* field = Part(part);
  return field ? field->ReadRaw(file, length, pageOutAfter) : -1;
}

void DATAOBJECT::KeepDataOut(int on) { m_bytesOut = on ? 1 : 0; }

int DATAOBJECT::LeavesOut(const FIELD* field) const {
  if (m_bytesOut && field && (field == data || field == altData)) return 1;
  return ROW::LeavesOut(field);
}

int32_t DATAOBJECT::SetData(std::string_view bytes, int asBlock) {
  return SetData(TEXTSPAN(bytes.data(), int32_t(bytes.size())), asBlock);
}

int32_t DATAOBJECT::GetData(TEXTSPAN out, int asText) {
  // The disk level is asked outside the store mutex: it works under its own locks.
  if (diskLevel && !diskLevel->MakeResident(this, 0)) return 0;
  if (diskLevel && altData && int64_t(DataLength()) == altStart && !diskLevel->MakeResident(this, 1))
    return 0;
  STORELOCK lock(store);
  if (!data || out.length <= 0) return 0;
  if (!data->PageIn()) return 0;
  int32_t room = asText ? out.length - 1 : out.length;
  int32_t copied = int32_t(data->ReadBytes(0, out.text, uint32_t(std::max(room, 0))));
  if (altData && copied == altStart && copied < room) {
    if (!altData->PageIn()) return 0;
    copied += int32_t(altData->ReadBytes(0, out.text + copied, uint32_t(room - copied)));
  }
  if (asText) out.text[copied] = '\0';
  return copied;
}

std::string DATAOBJECT::Data() {
  std::string bytes(DataLength() + AltDataLength(), '\0');
  int32_t n = GetData(TEXTSPAN(bytes.data(), int32_t(bytes.size())), 0);
  bytes.resize(size_t(std::max(n, 0)));
  return bytes;
}

int DATAOBJECT::TruncateData(uint32_t length) {
  STORELOCK lock(store);
  if (!data || DataLength() < length) return 0;
  return data->Truncate(length);
}

int DATAOBJECT::PrepareAltData(int32_t start, int32_t total) {
  // Under the store mutex: a reader may be cloning the part's buffers.
  STORELOCK lock(store);
  if (altData) {
    altData->ClearValue(0);
  } else {
    if (!store || !store->AltDataColumn()) return 0;
    altData = AddField(store->AltDataColumn())->As<FIELD>();
    if (!altData) return 0;
  }
  altStart = start;
  expectedTotal = total;
  return 1;
}

void DATAOBJECT::DropAltData() {
  // Under the store mutex: a reader may be cloning the part's buffers.
  STORELOCK lock(store);
  if (altData && store && store->AltDataColumn()) RemoveField(store->AltDataColumn()->Id());
  altData = nullptr;
  altStart = 0;
}

void DATAOBJECT::DropData() {
  STORELOCK lock(store);
  if (data) data->ClearValue(1);
  if (altData) altData->ClearValue(1);
}

void DATAOBJECT::SetComplete(int value, int markPartial) {
  complete = value ? 1 : 0;
  if (!complete) return;
  prepared = 1;
  int64_t held = int64_t(DataLength()) + AltDataLength();
  if (expectedTotal == 0) expectedTotal = int32_t(held);
  if (markPartial) partial = 1;
  if (partial && held >= expectedTotal) {
    if (!altData ||
        (int64_t(DataLength()) >= altStart && int64_t(altStart) + AltDataLength() >= expectedTotal))
      partial = 0;
  }
}

STREAMABLE* DATAOBJECT::EndRequest(APPREQUEST* request, STREAMABLE* result, int linked) {
  if (!linked && !result && (!request || ownerRequest == request)) SetOwnerRequest(nullptr);
  if (complete) return result;
  if (linked && !result && altData && altData->Length() == 0) DropAltData();
  int completeNow = 1;
  int covered = 0;
  if (result) {
    int64_t held = int64_t(DataLength()) + AltDataLength();
    int64_t total = expectedTotal ? expectedTotal : held;
    if (held < total) {
      SetPartial(1);
      completeNow = 0;
    } else {
      covered = 1;
    }
  }
  if (completeNow && (covered || !linked)) {
    SetComplete(1, 1);
    storable = 0;
  }
  return complete && !partial ? nullptr : result;
}

void DATAOBJECT::SetOwnerRequest(APPREQUEST* request, APPREQUEST* fillingRequest) {
  (void)fillingRequest;
  // The request classes tell a previous owner to forget the object themselves.
  ownerRequest = request;
}

void DATAOBJECT::SetPrimary(DATAOBJECT* object) {
  if (primary && primary != object) {
    DATAOBJECT* old = primary;
    if (shadowNode) old->shadows.Remove(shadowNode);
    shadowNode = nullptr;
    primary = nullptr;
    primaryNumber = primaryStore = 0;
    int dropFromStore = old->dropWithLastShadow && old->shadows.IsEmpty() && old->store;
    if (dropFromStore) old->store->RemoveObject(old, 0);
    old->Release();
  }
  if (object && object != primary) {
    object->AddRef();
    primary = object;
    shadowNode = object->shadows.Append(this);
    primaryNumber = object->number.id;
    primaryStore = object->store ? object->store->Number() : 0;
  }
}

void DATAOBJECT::SetLink(DATAOBJECT* object) {
  if (linkTarget && linkTarget != object) {
    if (linkerNode) linkTarget->linkers.Remove(linkerNode);
    linkerNode = nullptr;
    linkTarget = nullptr;
    linkNumber = linkStore = 0;
  }
  if (object && object != linkTarget) {
    linkTarget = object;
    linkerNode = object->linkers.Append(this);
    linkNumber = object->number.id;
    linkStore = object->store ? object->store->Number() : 0;
  }
}

void DATAOBJECT::Save() {
  if (memoryLevel) memoryLevel->Save(this);
  if (diskLevel) diskLevel->Save(this);
}

void DATAOBJECT::RemoveFromStore(int stepCursor) {
  if (!store) return;
  if (stepCursor && store->RowCursor() == storeNode) store->SetRowCursor(storeNode->next);
  store->RemoveObject(this, 1);
}

uint32_t DATAOBJECT::BodySize(int forHeader) { return forHeader ? 0 : uint32_t(sizeof(DATAOBJECT)); }

int DATAOBJECT::WriteBody(STREAMBUF* buffer) {
  uint8_t b[kObjectDefinitionSize] = {};
  StoreWord(b + 0, number.id);
  b[4] = uint8_t(complete ? 1 : 0);
  b[5] = uint8_t(storable ? 1 : 0);
  StoreWord(b + 6, DataLength() + AltDataLength());
  StoreWord(b + 10, added.value);
  StoreWord(b + 14, expiry.value);
  StoreWord(b + 18, modified.value);
  StoreWord(b + 22, confirmed.value);
  StoreWord(b + 26, uint32_t(altStart));
  StoreWord(b + 30, uint32_t(expectedTotal));
  StoreWord(b + 34, DataLength());
  StoreWord(b + 38, AltDataLength());
  b[42] = 0;
  b[43] = uint8_t(partial ? 1 : 0);
  b[44] = uint8_t(prepared ? 1 : 0);
  b[45] = uint8_t(shareable ? 0 : 1);
  StoreWord(b + 46, primaryNumber);
  StoreWord(b + 50, primaryStore);
  b[54] = uint8_t(dropWithLastShadow ? 1 : 0);
  StoreWord(b + 55, linkNumber);
  StoreWord(b + 59, linkStore);
  STREAMHEADER header;
  header.length = kObjectDefinitionSize;
  buffer->BeginWrite(header);
  buffer->Write(b, sizeof b);
  buffer->EndWrite();
  return ROW::WriteBody(buffer);
}

int DATAOBJECT::KeepsValueOut(uint32_t columnId) const {
  if (!store) return 0;
  const COLUMN* dataColumn = store->DataColumn();
  const COLUMN* altColumn = store->AltDataColumn();
  return (dataColumn && dataColumn->Id() == columnId) || (altColumn && altColumn->Id() == columnId);
}

int DATAOBJECT::ReadBody(STREAMBUF* buffer) {
  // An indexed object is filed again under the name it reads back.
  INDEX* index = store && indexNode ? store->NameIndex() : nullptr;
  if (index) {
    MSEMLOCK lock(store->Mutex());
    index->RemoveRow(this);
    indexNode = nullptr;
  }
  std::string remembered = name ? name->Text(255) : std::string();
  STREAMHEADER header;
  buffer->BeginRead(&header);
  uint8_t b[kObjectDefinitionSize] = {};
  buffer->Read(b, sizeof b);  // a value cut off by the end of the sub-block reads as 0
  buffer->EndRead();
  int swap = (header.flags & kStreamSwapped) ? 1 : 0;
  uint32_t storedNumber = LoadWord(b + 0, swap);
  if (!number.id) number.id = storedNumber;
  complete = b[4] ? 1 : 0;
  storable = b[5] ? 1 : 0;
  uint32_t held = LoadWord(b + 6, swap);
  added.value = LoadWord(b + 10, swap);
  expiry.value = LoadWord(b + 14, swap);
  modified.value = LoadWord(b + 18, swap);
  confirmed.value = LoadWord(b + 22, swap);
  int32_t storedAltStart = int32_t(LoadWord(b + 26, swap));
  expectedTotal = int32_t(LoadWord(b + 30, swap));
  uint32_t dataCount = LoadWord(b + 34, swap);
  uint32_t altCount = LoadWord(b + 38, swap);
  partial = b[43] ? 1 : 0;
  prepared = b[44] ? 1 : 0;
  shareable = b[45] ? 0 : 1;
  primaryNumber = LoadWord(b + 46, swap);
  primaryStore = LoadWord(b + 50, swap);
  dropWithLastShadow = b[54] ? 1 : 0;
  linkNumber = LoadWord(b + 55, swap);
  linkStore = LoadWord(b + 59, swap);
  if (complete) prepared = 1;

  // The row body replaces the fields: the pointers are found again afterwards.
  name = data = altData = nullptr;
  int result = ROW::ReadBody(buffer);
  if (store) {
    if (store->NameColumn()) {
      name = Field(store->NameColumn()->Id());
      if (!name) {
        name = AddField(store->NameColumn())->As<FIELD>();
        if (name) name->SetValue(std::string_view(remembered));
      }
    }
    if (store->DataColumn()) {
      data = Field(store->DataColumn()->Id());
      if (!data) data = AddField(store->DataColumn())->As<FIELD>();
      EnsureKind(data, DataKind());
    }
    int keepAlt = partial && altCount != 0 && int64_t(dataCount) < storedAltStart;
    if (store->AltDataColumn()) {
      altData = Field(store->AltDataColumn()->Id());
      if (keepAlt) {
        if (altData)
          altData->ClearValue(0);
        else
          altData = AddField(store->AltDataColumn())->As<FIELD>();
        EnsureKind(altData, ColumnKind(store->AltDataColumn()));
      } else if (altData) {
        RemoveField(store->AltDataColumn()->Id());
        altData = nullptr;
      }
    }
    // The bytes themselves are loaded later by the disk store; only the counts are known.
    // A plain value keeps its bytes in memory, so counts of bytes held apart would be
    // taken and filled here on the record's word alone; the stores we write keep DATA
    // and ALT-DATA as buffer chains or blocks, so such a record is damage.
    auto plain = [](const FIELD* f) { return f && !(f->Flags() & (FIELD_BLOCK | FIELD_BUFFERCHAIN)); };
    // The name goes in the row body, which never holds a value kept as buffers or
    // a block: with a name made so (its stored column says so, or it shares the
    // number of a data column) the store would refuse to be written again.
    if ((name && !plain(name)) || (plain(data) && (altData ? dataCount : held) != 0) ||
        (plain(altData) && altCount != 0)) {
      m_errorCode = 9996;
      result = 0;
    } else if (altData) {
      altStart = storedAltStart;
      if (data) data->SetExternalLength(dataCount);
      altData->SetExternalLength(altCount);
    } else {
      altStart = 0;
      if (data) data->SetExternalLength(held);
    }
  }
  if (index) {
    MSEMLOCK lock(store->Mutex());
    bSPOINTER* entryNode = index->AddRow(this);
    indexNode = entryNode == EndNode() ? nullptr : entryNode;
  }
  return result;
}

// ---------------------------------------------------------------- KeepOnRelease

int MayKeepOnRelease(DATAOBJECT* object) {
  if (!object->IsSaved() || object->IsExternal()) return 0;
  return !object->memoryLevel && object->diskLevel ? 1 : 0;
}

int KeepOnRelease(DATAOBJECT* object, int32_t extraReferences) {
  STORELOCK lock(object->store);
  if (!MayKeepOnRelease(object)) return 0;
  if (object->RefCount() != extraReferences + 1) return 0;
  object->SetDataState(1, 1);
  object->DropData();
  return 1;
}

// ---------------------------------------------------------------- DATAVALUE

void* DATAVALUE::operator new(size_t size) { return operator new(size, SystemStore()); }

void* DATAVALUE::operator new(size_t size, DATASTORE* store) {
  return BASEITEM::operator new(size, store->ValueAllocator());
}

void DATAVALUE::operator delete(void* p) { BASEITEM::operator delete(p); }

void DATAVALUE::operator delete(void* p, DATASTORE* store) {
  if (p) store->ValueAllocator()->Free(p);
}

DATAVALUE::DATAVALUE() : FIELD(static_cast<TABLE*>(SystemStore())) { m_headerFlags = STREAM_OPENSIZE; }

DATAVALUE::DATAVALUE(const char* valueName, const char* text)
    : FIELD(static_cast<TABLE*>(SystemStore())) {
  m_headerFlags = STREAM_OPENSIZE;
  SetName(valueName);
  if (text) SetValue(std::string_view(text));
}

DATAVALUE::DATAVALUE(const DATAVALUE& other)
    : BASEITEM(), FIELD(other.Table()), STREAMABLE(other) {
  SetName(other.name);
  CopyValue(other);
}

DATAVALUE::DATAVALUE(DATASTORE* store) : FIELD(static_cast<TABLE*>(store)) {
  m_headerFlags = STREAM_OPENSIZE;
}

DATAVALUE::DATAVALUE(DATASTORE* store, const DATAVALUE& other)
    : BASEITEM(), FIELD(static_cast<TABLE*>(store)), STREAMABLE(other) {
  SetName(other.name);
  CopyValue(other);
}

void DATAVALUE::SetName(const char* valueName) {
  std::memset(name, 0, sizeof name);
  if (valueName) std::memcpy(name, valueName, strnlen(valueName, sizeof name - 1));
}

// Every constructor binds a value to a store (a copy to its original's), so its
// table is one: no run-time check on each release.
DATASTORE* DATAVALUE::Store() const { return static_cast<DATASTORE*>(Table()); }

void DATAVALUE::Release() {
  DATASTORE* store = Store();
  if (!store) Abend("DEL104", this, sizeof(void*));
  ReleaseToAllocator(store->ValueAllocator());
}

uint32_t DATAVALUE::BodySize(int forHeader) { return forHeader ? Length() + 260 : 244; }

int DATAVALUE::WriteBody(STREAMBUF* buffer) {
  buffer->Write(name, std::strlen(name) + 1);
  WriteBytesBlock(buffer, Value(), Flags(), 0);
  return 1;
}

int DATAVALUE::ReadBody(STREAMBUF* buffer) {
  char text[64] = {};
  size_t n = 0;
  char c = 1;
  while (buffer->Read(&c, 1) == 1 && c != '\0') {
    if (n < sizeof text - 1) text[n++] = c;
  }
  SetName(text);
  STREAMHEADER header;
  std::string bytes = ReadBytesBlock(buffer, &header);
  SetColumnId(header.id);
  uint32_t own = Flags() & FIELD_POOLBLOCK;
  ClearFlags(~0u);
  SetFlags((header.flags & kStreamObjectBits & ~FIELD_POOLBLOCK) | own);
  SetValue(std::string_view(bytes));
  return 1;
}

DATAVALUE* FindNamedValue(CHAIN<DATAVALUE>* values, const char* valueName, TEXTSPAN* out,
                          int ignoreCase) {
  if (!values || !valueName) return nullptr;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(values); value; value = walk.Next()) {
    int equal = ignoreCase ? SameIgnoringCase(value->name, valueName) : std::strcmp(value->name, valueName) == 0;
    if (!equal) continue;
    if (out && out->text && out->length > 0) value->GetValue(*out, 1);
    walk.End();
    return value;
  }
  return nullptr;
}

// ---------------------------------------------------------------- OBJECTNAME

OBJECTNAME::OBJECTNAME(OBJECTOWNER* nameOwner, const char* storeNameText, const char* objectNameText)
    : owner(nameOwner) {
  DATASTORE* store = owner && owner->ownerStore ? owner->ownerStore : SystemStore();
  storeName = NewTableField(store);
  objectName = NewTableField(store);
  if (!storeName || !objectName) Abend("STG101", this, sizeof(void*));
  if (storeNameText) storeName->SetValue(std::string_view(storeNameText));
  if (objectNameText) objectName->SetValue(std::string_view(objectNameText));
}

OBJECTNAME::~OBJECTNAME() {
  if (storeName) storeName->Release();
  if (objectName) objectName->Release();
}

uint32_t OBJECTNAME::BodySize(int forHeader) {
  return forHeader ? storeName->Length() + objectName->Length() + 76 : 76;
}

int OBJECTNAME::WriteBody(STREAMBUF* buffer) {
  WriteBytesBlock(buffer, storeName->Value());
  WriteBytesBlock(buffer, objectName->Value());
  buffer->WriteWord(objectNumber);
  buffer->WriteWord(totalSize);
  buffer->WriteWord(ownerNumber);
  buffer->Write(&relation, 1);
  return 1;
}

int OBJECTNAME::ReadBody(STREAMBUF* buffer) {
  storeName->SetValue(std::string_view(ReadBytesBlock(buffer)));
  objectName->SetValue(std::string_view(ReadBytesBlock(buffer)));
  uint32_t* words[3] = {&objectNumber, &totalSize, &ownerNumber};
  for (uint32_t* w : words)
    if (!buffer->ReadWord(w)) *w = 0;
  uint8_t flag = 0;
  if (buffer->Read(&flag, 1) != 1) flag = 0;
  relation = flag ? 1 : 0;
  return 1;
}
