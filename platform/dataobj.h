// Stored objects. A DATASTORE is a table whose rows are DATAOBJECTs: named
// objects with data bytes (DATA, plus ALT-DATA while a download arrives in two
// ranges), times, state flags, links to the memory and disk levels that hold
// them, and relations to other objects (primary and shadows, link target and
// linkers). DATAVALUE is a named value in a store, OBJECTNAME the index record
// of a stored object, OBJECTOWNER the mix-in by which a service object owns a store.
//
// The store mutex (recursive) guards the store's rows, its name index and the
// relations between its objects. Objects and values made without a store belong
// to the system store (owner "*system", store name "SystemGeneralStore").
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/allocato.h"
#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/idcontrol.h"
#include "platform/memorypo.h"
#include "platform/objstrea.h"
#include "platform/sharedword.h"
#include "platform/semaphor.h"
#include "platform/table.h"
#include "platform/textspan.h"
#include "platform/timevalu.h"

class DATASTORE;
class DATAOBJECT;
class OBJECTSTORE;
class REQUESTPROCESS;
class APPREQUEST;
class IOBUFFER;
class INDEX;
class INDEXENTRY;
class STREAMDEST;

// Value type of the DATA and ALT-DATA columns: their bytes are held as chains of
// I/O buffers, which readers clone instead of copying.
inline constexpr int16_t kDataColumnType = TYPE_BUFFERS;

// Owner and store names of the system store.
inline constexpr const char kSystemOwnerName[] = "*system";
inline constexpr const char kSystemStoreName[] = "SystemGeneralStore";

// The system store. Until the data manager installs its own, the first call
// creates one over the main pool with an object-id allocator of its own.
DATASTORE* SystemStore();
// Installs the data manager's store (null goes back to the built-in one, made
// again on the next call). Answers the store it replaced.
DATASTORE* SetSystemStore(DATASTORE* store);
// Releases the built-in system store when it is the one installed (teardown).
void ReleaseSystemStore();

class DATASTORE : public TABLE {
  WD_CLASSINFO(DATASTORE, "DATASTORE", "DASa")
 public:
  // Entry size of the value allocator: the stored size, widened to the object.
  static size_t ValueEntrySize();

  // With `withColumns` the store takes its number (the preset one, reserved with
  // the id allocator, or a new one) and gets the NAME, DATA and ALT-DATA columns.
  // A null pool is the main pool; a null id allocator is the parent's, else the
  // system store's.
  DATASTORE(int withColumns, const char* ownerName, const char* storeName, MEMORYPOOL* pool = nullptr,
            DATASTORE* parent = nullptr, uint32_t presetNumber = 0, IDCONTROL* ids = nullptr);
  ~DATASTORE() override;

  // Appends the object (or inserts it before `before`) and enters it in the
  // name index; its added time becomes `time`. Answers its store node.
  bSPOINTER* AddObject(DATAOBJECT* object, TIMEVALUE time, DATAOBJECT* before = nullptr);
  // Builds the name index over the present rows (1; 0 without a NAME column).
  // From then on objects enter and leave it with the store.
  int CreateNameIndex();
  // Takes the object out of its levels, the name index and the store; with
  // `release` the caller's reference is released as well.
  void RemoveObject(DATAOBJECT* object, int release);
  // The first object with exactly this name (with storableOnly the first Storable
  // one). The index finds the entry of the name's first 255 bytes; every object
  // in it is compared by its whole name.
  DATAOBJECT* FindObject(std::string_view name, int storableOnly = 0);
  DATAOBJECT* FindObjectByNumber(uint32_t number);
  // The index entry's row chain for the name's key, or null (also without index).
  CHAIN<ROW>* FindNameEntry(std::string_view name);
  int QueryNameIndex(const char*) { return 0; }

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;

  // Diagnostics: the store, its value allocator and every object, appended to the
  // file or replacing it; 0 when the file cannot be opened.
  int WriteDump(const char* fileName, int append);
  // One line per Storable object as its URL (brief), or every object with its
  // size, number and state (detailed). Answers the sizes listed, -1 when a write failed.
  int32_t ListObjects(FILE* file, int detailed);

  MSEMAPHORE& Mutex() { return *m_mutexp; }
  uint32_t Number() const { return m_number.id; }
  std::string OwnerName() const;
  std::string StoreName() const;
  COLUMN* NameColumn() const { return m_nameColumn; }
  COLUMN* DataColumn() const { return m_dataColumn; }
  COLUMN* AltDataColumn() const { return m_altDataColumn; }
  INDEX* NameIndex() const { return m_nameIndex; }
  DATASTORE* Parent() const { return m_parent; }
  ALLOCATOR* ValueAllocator() const { return m_valueAllocator; }
  IDCONTROL* Ids() const { return m_ids; }
  // An object's node is the one it remembers.
  bSPOINTER* RowNode(ROW* row) override;
  int IsRemovingAll() const { return const_cast<DATASTORE*>(this)->Rows().IsClearing(); }

 protected:
  // A row leaving the row chain leaves the name index first.
  void RowLeaving(ROW* row) override;
  // A stored row of a store body is read into a new object of this store.
  bSPOINTER* AddStoredRow() override;

 private:
  friend DATASTORE* SystemStore();
  void FindColumns();
  INDEXENTRY* NameEntry(std::string_view name);

  MSEMAPHORE m_ownMutex;
  MSEMAPHORE* m_mutexp = &m_ownMutex;
  IDVALUE m_number;
  FIELD* m_ownerName = nullptr;
  FIELD* m_storeName = nullptr;
  COLUMN* m_nameColumn = nullptr;
  COLUMN* m_dataColumn = nullptr;
  COLUMN* m_altDataColumn = nullptr;
  INDEX* m_nameIndex = nullptr;
  DATASTORE* m_parent = nullptr;
  ALLOCATOR* m_valueAllocator = nullptr;
  IDCONTROL* m_ids = nullptr;
  IDCONTROL* m_ownIds = nullptr;  // the built-in system store's object ids
  ALLOCATOR* m_values = nullptr;  // own "DAVa" allocator
};

// Per-object bookkeeping of the disk store, 0 after construction.
struct DISKBOOK {
  void* pageStore = nullptr;  // the store that paged buffers of the object out
  int32_t pendingReads = 0;
  int32_t readLimit = 0;
  int32_t dataWanted = 0;
  int32_t queuedWrite = 0;
  int32_t beingRemoved = 0;
  int32_t pageInQueued = 0;
  int32_t pageOutQueued = 0;
};

class DATAOBJECT : public ROW {
  WD_CLASSINFO(DATAOBJECT, "DATAOBJECT", "DAOa")
 public:
  // Memory of every stored-object class comes from the system store's pool, or
  // from the given store's pool. Size 0 is "NEW104".
  static void* operator new(size_t size);
  static void* operator new(size_t size, DATASTORE* store);
  static void operator delete(void* p);
  static void operator delete(void* p, DATASTORE* store);

  // A body of no store (requests and results): no fields, no number.
  DATAOBJECT();
  // An object of the store (the system store when null). Its number is a new one
  // with takeNewNumber, else the preset one reserved with the id allocator; an
  // empty name becomes "#" and the number in decimal.
  DATAOBJECT(DATASTORE* store, const char* name, int takeNewNumber = 1, int addToStore = 1,
             uint32_t presetNumber = 0);
  ~DATAOBJECT() override;

  int IsBlocked() const override { return 0; }
  // Each release first asks KeepOnRelease: a kept object only loses the reference.
  void Release() override;
  void ReleaseToPool(MEMORYPOOL* pool) override;
  void ReleaseToAllocator(ALLOCATOR* allocator) override;
  // Drops one reference without the release action (levels and stores that still
  // hold the object by other means); answers the new count.
  int32_t DropRef() { return DropReference(); }

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;
  virtual const char* GetDescription() { return "Data Object"; }
  // The filling request has ended; answers the result to pass on, or null when
  // the object is now Complete and not Partial.
  virtual STREAMABLE* EndRequest(APPREQUEST* request, STREAMABLE* result, int linked = 0);
  // Frees the in-memory bytes of DATA and ALT-DATA, keeping their byte counts.
  virtual void DropData();
  virtual void DescribeState(std::string& out) { (void)out; }
  virtual uint32_t GetOwnerNumber() { return store ? store->Number() : 0; }
  virtual int SetDataState(int saved, int external);

  // Appends a received buffer (its unread bytes) to the DATA chain when no request
  // is given and the offset is -1 or the DATA length; otherwise to the ALT-DATA
  // chain when the offset is ALT-DATA start plus its length. The chain takes a
  // reference of its own. 1, or 0 when the offset fits neither part.
  int AppendBuffer(IOBUFFER* buffer, int32_t offset, APPREQUEST* request = nullptr);
  // Replaces DATA (and drops ALT-DATA): as a buffer chain, or as one block when
  // asBlock is set or the span has no pointer (from then on DATA stays a block).
  // Answers the stored length.
  int32_t SetData(const TEXTSPAN& span, int asBlock = 0);
  int32_t SetData(std::string_view bytes, int asBlock = 0);
  // Copies DATA, then ALT-DATA when DATA reaches its start; paged-out buffers are
  // brought back first (0 when that fails). Answers the bytes copied.
  int32_t GetData(TEXTSPAN out, int asText = 0);
  std::string Data();
  // Cuts DATA to `length` bytes; 0 when DATA is shorter.
  int TruncateData(uint32_t length);

  // Streaming without copies: a clone of the buffer after `node` in the DATA
  // (part 0) or ALT-DATA (part 1) chain, from the first when node is null; node
  // then stands on it. Null at the end of what has arrived so far, or when the
  // next buffer is paged out (then *pagedOut is 1 and node stays), or when no
  // clone could be had (*pagedOut 2, node stays). The node stays valid while the
  // part is only appended to.
  IOBUFFER* CloneNextBuffer(int part, bSPOINTER*& node, int* pagedOut = nullptr);
  // Paging of a part's buffers to the swap files and back (under the store mutex):
  // up to `count` buffers out (-1 all), answering how many went; all back in, 1
  // when every byte is in memory.
  int32_t PageOutData(int part, int32_t count = -1);
  int PageInData(int part);
  // A complete object whose part sits in many part-filled buffers (as they came
  // off the network) gets it copied into full ones, once, before readers start:
  // each later read clones and sends far fewer buffers. Nothing happens while the
  // disk store works on the object or a request waits for it; the caller knows
  // that no reader stands in the part. 1 when the part was packed.
  int PackData(int part);
  // The data file side: DATA then ALT-DATA raw to the file (a paged-out buffer
  // copied from its slot and left paged out), 1 on success; and `length` bytes
  // of a part read raw from the file, paging out the buffers that end beyond
  // `pageOutAfter` (negative: none), answering 0 or the code of FIELD::ReadRaw.
  // The caller keeps other writers of the object away meanwhile; senders may
  // page the buffers in and out while the bytes are written.
  int WriteData(STREAMDEST* file);
  int ReadData(STREAMDEST* file, int part, uint32_t length, int32_t pageOutAfter = -1);
  // Keeps DATA and ALT-DATA out of the row body of the definition record (on) or
  // lets them back in (off). A mode of the writing thread: the fields' own
  // flags, which other threads read, stay as they are.
  void KeepDataOut(int on);
  // The DATA or ALT-DATA field's chain descriptor, or null.
  CHAINDESC* DataChain(int part);
  int PrepareAltData(int32_t start, int32_t total);
  void DropAltData();
  void SetComplete(int value, int markPartial);
  DATAOBJECT* SetPartial(int value) {
    partial = value ? 1 : 0;
    return this;
  }
  void SetOwnerRequest(APPREQUEST* request, APPREQUEST* fillingRequest = nullptr);
  void SetPrimary(DATAOBJECT* object);
  void SetLink(DATAOBJECT* object);
  void Save();
  void RemoveFromStore(int stepCursor = 0);

  // DATA byte count plus ALT-DATA byte count.
  uint32_t DataLength() const;
  uint32_t AltDataLength() const;
  // What an object counts for in a cache level.
  uint32_t CacheSize() const { return DataLength() + AltDataLength(); }
  std::string Name() const;
  uint32_t Number() const { return number.id; }
  // The DATA value's saved and External flags.
  int IsSaved() const;
  int IsExternal() const;
  // The link and chain node of the level (0 memory, 1 disk).
  OBJECTSTORE*& LevelLink(int level) { return level ? diskLevel : memoryLevel; }
  bSPOINTER*& LevelNode(int level) { return level ? diskNode : memoryNode; }

  DATASTORE* store = nullptr;
  CHAIN<ROW> shadows{0};
  CHAIN<ROW> linkers{0};
  CHAIN<REQUESTPROCESS> waiting{1};
  IDVALUE number;
  FIELD* name = nullptr;
  TIMEVALUE added, expiry, modified, confirmed;
  FIELD* data = nullptr;
  FIELD* altData = nullptr;
  int32_t altStart = 0;
  int32_t expectedTotal = 0;
  int32_t complete = 0;
  int32_t prepared = 0;
  int32_t storable = 0;
  int32_t shareable = 0;
  int32_t provisional = 0;
  int32_t bufferChain = 0;
  // Set by the threads that change the object, taken back by the disk thread
  // as it writes the object, asked by others.
  SHAREDWORD definitionChanged{1};
  SHAREDWORD dataChanged{1};
  int32_t reserved = 0;
  int32_t noDataFile = 0;
  int32_t partsJoined = 0;
  int32_t partial = 0;
  int32_t dropWithLastShadow = 0;
  bSPOINTER* storeNode = nullptr;
  bSPOINTER* indexNode = nullptr;
  bSPOINTER* shadowNode = nullptr;
  bSPOINTER* linkerNode = nullptr;
  DATAOBJECT* primary = nullptr;
  DATAOBJECT* linkTarget = nullptr;
  APPREQUEST* ownerRequest = nullptr;
  uint32_t primaryNumber = 0, primaryStore = 0;
  uint32_t linkNumber = 0, linkStore = 0;
  OBJECTSTORE* memoryLevel = nullptr;
  bSPOINTER* memoryNode = nullptr;
  OBJECTSTORE* diskLevel = nullptr;
  bSPOINTER* diskNode = nullptr;
  DISKBOOK disk;

 protected:
  // DATA and ALT-DATA go to the data file; their form is set after reading.
  int KeepsValueOut(uint32_t columnId) const override;
  int LeavesOut(const FIELD* field) const override;

 private:
  friend class DATASTORE;
  // Clears a shadow's or linker's pointer to this object when it goes.
  void DropRelations();
  int KeepOrRelease();
  // The value kind DATA takes: a buffer chain with the buffer-chain flag, else a
  // block in a column of buffers or blocks, else plain.
  uint32_t DataKind() const;
  FIELD* Part(int part) const { return part ? altData : data; }
  // A buffer-chain part raw to the file (WriteData); 1 on success.
  int WriteChainPart(int part, STREAMDEST* file);
  SHAREDWORD m_bytesOut;  // KeepDataOut
};

// Stored-object definition sub-block: 63 bytes.
inline constexpr uint32_t kObjectDefinitionSize = 63;

// The release hook of stored objects: an object whose DATA is saved on disk and
// which only the disk level still holds keeps its definition there and drops its
// bytes. Decided under the object's store mutex, as lookups take their references.
int KeepOnRelease(DATAOBJECT* object, int32_t extraReferences);
// Could a release keep the object so (saved, in memory, held by the disk level
// alone)? Looked at without the store mutex, before the release takes it.
int MayKeepOnRelease(DATAOBJECT* object);

class DATAVALUE : public FIELD, public STREAMABLE {
  WD_CLASSINFO(DATAVALUE, "DATAVALUE", "DAVa")
 public:
  // Entries come from the system store's or the given store's value allocator.
  static void* operator new(size_t size);
  static void* operator new(size_t size, DATASTORE* store);
  static void operator delete(void* p);
  static void operator delete(void* p, DATASTORE* store);

  DATAVALUE();
  // A value named `valueName` (at most 63 characters) in the system store.
  explicit DATAVALUE(const char* valueName, const char* text = nullptr);
  DATAVALUE(const DATAVALUE& other);
  // Empty, in the given store.
  explicit DATAVALUE(DATASTORE* store);
  // A copy in the given store.
  DATAVALUE(DATASTORE* store, const DATAVALUE& other);

  // Back to its store's value allocator; a value of no store is "DEL104".
  void Release() override;
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  void SetName(const char* valueName);
  DATASTORE* Store() const;

  char name[64] = {};
};

// The first value in the chain named `valueName` (exactly, or ignoring case);
// its value is copied as text into `out` when out has a buffer.
DATAVALUE* FindNamedValue(CHAIN<DATAVALUE>* values, const char* valueName, TEXTSPAN* out,
                          int ignoreCase);

class OBJECTOWNER {
 public:
  explicit OBJECTOWNER(DATASTORE* store = nullptr, void* ownerData = nullptr)
      : ownerStore(store ? store : SystemStore()), data(ownerData) {}

  DATASTORE* ownerStore;
  void* data;
};

class OBJECTNAME : public STORABLE, public STREAMABLE {
  WD_CLASSINFO(OBJECTNAME, "OBJECTNAME", "DANa")
 public:
  OBJECTNAME(OBJECTOWNER* owner, const char* storeName, const char* objectName);
  ~OBJECTNAME() override;

  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  OBJECTOWNER* owner;
  FIELD* storeName = nullptr;
  FIELD* objectName = nullptr;
  uint32_t ownerNumber = 0;
  uint32_t objectNumber = 0;
  uint32_t totalSize = 0;
  uint8_t relation = 0;
};
