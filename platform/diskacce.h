// The file side of a disk level. DISKACCESS names each stored object's files,
// writes and reads definitions and data, deletes files and runs the thread
// "I/O-Service-Thread", which serves a write queue and a read queue so that
// request threads never wait for the disk. At close it writes the index
// "WENDRAKE.IDX"; at start DISKREADER::ReadStore rebuilds a store from that
// index, or from a scan of the directory when the index is missing or stale.
//
// Files in a store directory:
//   "WENDRAKE.DSK"         marker, one 32-bit word 0, written at every open
//   "WENDRAKE.IDX"         record file: a count (0 while the store is open) and one
//                          entry per object
//   <base><definition ext> the object's index entry, then its definition record
//   <base><data ext>       DATA bytes then ALT-DATA bytes, nothing else
// The base name is "<owner hex>/" (with owner subdirectories and a non-zero owner
// number) followed by the object number as 8 lower-case hexadecimal digits.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/baseitem.h"
#include "platform/objstrea.h"
#include "platform/semaphor.h"

class DISKACCESS;
class DISKITEM;

inline constexpr const char* kStoreMarkerName = "WENDRAKE.DSK";
inline constexpr const char* kStoreIndexName = "WENDRAKE.IDX";
inline constexpr uint32_t kStoreIndexBuffer = 4096;
inline constexpr int kDataCopyChunk = 32768;

// Result codes of the store's file work.
inline constexpr int kStoreOpenFailed = 9999;
inline constexpr int kStoreIoError = 9998;
inline constexpr int kStoreBadRecord = 9996;
inline constexpr int kStoreNoWriter = 9995;
inline constexpr int kStoreDiskFull = 9994;

// One index entry: which object of which store, its numbers and size.
class DISKENTRY : public STREAMABLE {
  WD_CLASSINFO(DISKENTRY, "OBJECTNAME", "DANa")
 public:
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  // 76, or both name lengths + 76 for the header.
  uint32_t BodySize(int forHeader) override;
  void Clear();

  std::string storeName;
  std::string objectName;
  uint32_t objectNumber = 0;
  uint32_t totalSize = 0;
  uint32_t ownerNumber = 0;
  uint8_t relation = 0;  // the object has a primary or a second relation
};

// A request step that waits for a queued read; told when the object's bytes are
// there (result 0) or the read failed. The store holds a reference meanwhile.
class DISKWAITER : public virtual BASEITEM {
 public:
  virtual void ReadDone(DISKITEM* object, int result) = 0;
  int32_t waiting = 0;  // set while the step waits for a queued read
};

// What a disk level needs of a stored object: its disk bookkeeping, the state the
// store reads and sets, and the hooks through which the store writes and reads the
// object's definition and bytes.
class DISKITEM : public virtual BASEITEM {
 public:
  // Disk bookkeeping, 0 after construction.
  DISKACCESS* pageStore = nullptr;
  int32_t pendingReads = 0;  // reads queued for the I/O thread
  int32_t readLimit = 0;     // bytes a read keeps in memory; -1 everything
  int32_t dataWanted = 0;    // a queued read must also read the data file
  int32_t queuedWrite = 0;
  int32_t beingRemoved = 0;
  int32_t pageInQueued = 0;
  int32_t pageOutQueued = 0;

  // Object state the store reads and keeps.
  int32_t prepared = 0;           // the object has been through a completion
  int32_t storable = 0;           // may be saved and found by name
  int32_t partial = 0;            // the bytes held do not cover the expected total
  int32_t noDataFile = 0;         // only a definition file is kept
  int32_t definitionChanged = 1;  // the definition file must be rewritten
  int32_t dataChanged = 1;        // the data file must be rewritten
  int32_t dataSaved = 0;          // the bytes are written to disk
  int32_t dataExternal = 0;       // the bytes are only on disk
  void* levelLink[2] = {nullptr, nullptr};  // the stores holding the object, by level

  virtual uint32_t ObjectNumber() const = 0;
  // The owner number that files the object in a subdirectory (0 none).
  virtual uint32_t GetOwnerNumber() const { return 0; }
  // Store name, object name and relation flag of the object's index entry.
  virtual void FillEntry(DISKENTRY* entry) = 0;
  // The definition record; while `dataOut` is set the record leaves out the bytes.
  virtual STREAMABLE* Definition() = 0;
  virtual void KeepDataOut(int dataOut) { (void)dataOut; }
  // Byte counts of DATA (part 0) and ALT-DATA (part 1) and where ALT-DATA starts.
  virtual int64_t DataLength(int part) const = 0;
  virtual int64_t AltDataStart() const { return 0; }
  // Sets the DATA byte count (from an index entry) without bytes in memory.
  virtual void SetDataLength(int64_t length) = 0;
  // Writes DATA then ALT-DATA raw to the file; 0 or the file's result code.
  virtual int WriteData(STREAMDEST* file) = 0;
  // Reads `length` bytes of a part raw from the file into memory; 0 or a code.
  virtual int ReadData(STREAMDEST* file, int part, int64_t length) = 0;
  // Frees the bytes in memory, keeping the byte counts.
  virtual void DropData() = 0;
  // Joins the parts: ALT-DATA is dropped.
  virtual void DropAltData() {}
  // The time that decides between two copies of one object: the later wins.
  virtual int64_t StoreTime() const { return 0; }
};

using DISKENTRYFN = int (*)(DISKACCESS* store, STREAMDEST* stream, DISKITEM* object, int mode,
                            DISKENTRY* entry);
using DISKINDEXFN = int (*)(DISKACCESS* store, STREAMDEST* stream, uintptr_t userData);
using DISKFULLFN = int (*)(DISKACCESS* store, DISKITEM* object, int code);
using DISKCLOSEFN = void (*)(void* window, uint32_t command, uintptr_t parameter);

class DISKACCESS {
 public:
  DISKACCESS(const char* directory, const char* definitionExtension, const char* dataExtension);
  virtual ~DISKACCESS();
  DISKACCESS(const DISKACCESS&) = delete;
  DISKACCESS& operator=(const DISKACCESS&) = delete;

  // Marks the object being removed, detaches it (Unlink) and deletes its files, on
  // the I/O thread unless `now`; then releases it (with release) or drops one
  // reference. 1 when the work was done or queued.
  virtual int RemoveObject(DISKITEM* object, int release, int now);
  // Takes over an object read from the directory, copying its data file from the
  // source path when one is given. 1 on success.
  virtual int ImportObject(DISKITEM* object, int flag, const char* sourceDataPath);
  virtual void Unlink(DISKITEM* object, int now);
  virtual void DeleteFiles(DISKITEM* object);
  virtual void ReleaseObject(DISKITEM* object);
  virtual int IsExternal(DISKITEM* object);
  // Reads the definition (unless Prepared) and, with data, the data file. 0 or a code.
  virtual int ReadObject(DISKITEM* object, int withData);
  virtual void AfterService();
  virtual void AfterIndex(int indexWritten);
  // Writes the index entries; answers the count, or minus an error code.
  virtual int WriteIndex(STREAMDEST* stream);
  // Writes what changed of the definition and the bytes. 0 or a code.
  virtual int WriteObject(DISKITEM* object, int dropReference, int dropAfter, int trace);

  // "<owner hex>/<8 hex digits>" relative to the directory.
  std::string FileBaseName(DISKITEM* object) const;
  std::string FormatBaseName(uint32_t ownerNumber, uint32_t objectNumber) const;
  // Full paths of an object's files and of the store's own files.
  std::string DefinitionPath(DISKITEM* object) const;
  std::string DataPath(DISKITEM* object) const;
  std::string StorePath(const std::string& relative) const;

  // Writes the marker and, with startThread, starts the I/O thread. Answers
  // whether the thread runs (with startThread) or the directory is usable.
  int Open(int startThread);
  // Synchronous close answers 1 after the queues and the index are done; an
  // asynchronous close (window and command given) answers 0 and posts the command
  // once the index is written.
  int Close(int discard, void* window, uint32_t command, uintptr_t parameter);
  void QueueWrite(DISKITEM* object);
  // Queues a read for the waiting step (0), or reads at once (1).
  int RequestRead(DISKITEM* object, DISKWAITER* waiter, int withoutData, int32_t limit);
  // Writes the object when unsaved; 1 when it belongs in the index.
  int PrepareForIndex(DISKITEM* object);
  // Mode 1 reads one entry into `entry`; mode 2 fills it from the object and writes it.
  static int ReadWriteIndexEntry(DISKACCESS* store, STREAMDEST* stream, DISKITEM* object,
                                 int mode, DISKENTRY* entry);
  // Waits until both queues are empty (bounded by `ms`); 1 when they are.
  int WaitIdle(int32_t ms);

  const std::string& Directory() const { return m_directory; }
  void SetDirectory(const char* directory);
  const std::string& DefinitionExtension() const { return m_definitionExtension; }
  const std::string& DataExtension() const { return m_dataExtension; }

  // Flags.
  volatile int32_t stopRequested = 0;
  volatile int32_t threadRunning = 0;
  volatile int32_t closed = 0;
  int32_t writeIndexAtClose = 0;
  int32_t directoryUsable = 0;
  int32_t ownerSubdirectories = 0;
  int32_t readOnly = 0;
  volatile int32_t diskFull = 0;
  int32_t pageOutThreshold = 8;
  uintptr_t indexUserData = 0;
  DISKENTRYFN entryReaderWriter = &DISKACCESS::ReadWriteIndexEntry;
  DISKINDEXFN indexHook = nullptr;
  DISKFULLFN diskFullHandler = nullptr;
  // Posts the close notification; the default goes through PostAppCommand.
  DISKCLOSEFN closeNotifier = nullptr;
  // A failed queued write removes the object (the web cache) or keeps it, marked
  // unsaved, for the next save (stores whose objects must never be lost).
  int32_t removeOnWriteFailure = 1;
  // A written object that only the store holds keeps its bytes on disk only.
  int32_t dropAfterWrite = 1;

 protected:
  // One pass of the I/O thread's service loop, then the close work when closed.
  void ServiceThread();
  int ServeWriteQueue();
  int ServeReadQueue();
  void WriteIndexFile();
  // The failed write of a queued object.
  void WriteFailed(DISKITEM* object);

  std::string m_directory;
  std::string m_definitionExtension;
  std::string m_dataExtension;
  std::thread m_thread;
  ESEMAPHORE m_started;
  ESEMAPHORE m_work;
  CSEMAPHORE m_fileLock;
  std::mutex m_queueLock;
  std::deque<DISKITEM*> m_writeQueue;
  struct READSTEP {
    DISKWAITER* waiter;
    DISKITEM* object;
  };
  std::deque<READSTEP> m_readQueue;
  int32_t m_busy = 0;  // the thread is serving an entry it took off a queue
  void* m_closeWindow = nullptr;
  uint32_t m_closeCommand = 0;
  uintptr_t m_closeParameter = 0;

  friend class DISKREADER;
};

// Rebuilds a store from its index or a directory scan. The hooks create and find
// the owners and objects; the readers of each store fill them in.
class DISKREADER {
 public:
  DISKREADER(void* ownerData, DISKACCESS* access, uint32_t setting, int readFullDefinitions);
  virtual ~DISKREADER();

  // Answers 0, minus the number of bad entries, -1 when the directory cannot be
  // read, or a positive error code (9996 for an index entry without number).
  int ReadStore(const char* directory, const char* filter, int import, int topLevel);

  // Hooks. Owners are opaque to the reader.
  virtual DISKITEM* CreateObject(void* owner, const std::string& objectName, uint32_t number,
                                 int import);
  virtual void* CreateOwner(const std::string& storeName, const std::string& ownerDefinitionPath,
                            uint32_t ownerNumber, int import);
  virtual DISKITEM* FindObject(void* owner, const std::string& objectName, int loadDefinition);
  virtual void* FindOwner(const std::string& storeName, uint32_t ownerNumber);
  virtual uint32_t GetOwnerNumber(void* owner);
  virtual void BeginConvert();
  virtual void EndConvert();
  // The object was accepted (1) or refused (0); the reader drops its reference after.
  virtual void ObjectRead(DISKITEM* object, int accepted, int flag);
  // A newer copy replaced `existing`: the owner lets it go.
  virtual void ReleaseDuplicate(void* owner, DISKITEM* existing);
  virtual void EndRead();
  virtual void BeginScan();
  virtual void EndScan();

  void* ownerData;
  DISKACCESS* access;
  uint32_t setting;
  int32_t readFullDefinitions;
  int32_t useIndex = 1;
  // Counted by the last ReadStore: entries accepted, bad, refused.
  int32_t accepted = 0;
  int32_t badEntries = 0;
  int32_t refused = 0;

 private:
  struct FILTER {
    std::string name;
    int64_t minimum = 0;
    int64_t maximum = 0;
  };
  struct CONTEXT;
  int ReadOneEntry(CONTEXT& context, DISKENTRY& entry, const std::string& definitionPath,
                   const std::string& dataPath, int fromIndex, int fromScan);
  int m_converting = 0;
  int m_sawSubdirectory = 0;
};
