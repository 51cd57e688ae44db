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

#include "platform/baseitem.h"
#include "platform/cache.h"
#include "platform/dataobj.h"
#include "platform/filestor.h"
#include "platform/objstrea.h"
#include "platform/pgmthrea.h"
#include "platform/semaphor.h"
#include "platform/sharedword.h"

class DISKACCESS;
class FIELD;

inline constexpr const char* kStoreMarkerName = "WENDRAKE.DSK";
inline constexpr const char* kStoreIndexName = "WENDRAKE.IDX";
inline constexpr uint32_t kStoreIndexBuffer = 4096;
inline constexpr int kDataCopyChunk = 32768;

// Result codes of the store's file work (those of the record files).
inline constexpr int kStoreOpenFailed = kFileOpenFailed;
inline constexpr int kStoreIoError = kFileIoError;
inline constexpr int kStoreBadRecord = kFileBadRecord;
inline constexpr int kStoreNoWriter = 9995;
inline constexpr int kStoreDiskFull = kFileNoSpace;
inline constexpr int kStoreNotPagedIn = 9991;  // a paged-out buffer could not come back

// A request step that waits for a queued read or page-in; told when the object's
// bytes are there (result 0) or the read failed. The store holds a reference on
// the step meanwhile.
class DISKWAITER : public virtual BASEITEM {
 public:
  virtual void ReadDone(DATAOBJECT* object, int result) = 0;
  int32_t waiting = 0;  // set while the step waits for the store
};

// Reads (mode 1) one index entry into `entry`, or fills one from the object and
// writes it (mode 2; `entry` may be null). 0 or the stream's result code.
using DISKENTRYFN = int (*)(DISKACCESS* store, STREAMDEST* stream, DATAOBJECT* object, int mode,
                            OBJECTNAME* entry);
using DISKINDEXFN = int (*)(DISKACCESS* store, STREAMDEST* stream, uintptr_t userData);
// Asked on a full disk with the stream or buffer pool that failed; non-zero retries.
using DISKFULLFN = int (*)(DISKACCESS* store, void* streamOrPool, DATAOBJECT* object, int code);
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
  virtual int RemoveObject(DATAOBJECT* object, int release, int now);
  // Takes over an object read from the directory, copying its data file from the
  // source path when one is given. 1 on success.
  virtual int ImportObject(DATAOBJECT* object, int flag, const char* sourceDataPath);
  // Detaches the object from the level that owns this file side.
  virtual void Unlink(DATAOBJECT* object, int now);
  virtual void DeleteFiles(DATAOBJECT* object);
  virtual void ReleaseObject(DATAOBJECT* object);
  virtual int IsExternal(DATAOBJECT* object);
  // Reads the definition (unless Prepared) and, with data, the data file. 0 or a code.
  virtual int ReadObject(DATAOBJECT* object, int withData);
  // Run by the I/O thread after each pass over its queues, and after the index.
  virtual void AfterService();
  virtual void AfterIndex(int indexWritten);
  // Writes the index entries; answers the count, or minus an error code.
  virtual int WriteIndex(STREAMDEST* stream);
  // Writes what changed of the definition and the bytes. 0 or a code.
  virtual int WriteObject(DATAOBJECT* object, int dropReference, int dropAfter, int trace);

  // "<owner hex>/<8 hex digits>" relative to the directory.
  std::string FileBaseName(DATAOBJECT* object) const;
  std::string FormatBaseName(uint32_t ownerNumber, uint32_t objectNumber) const;
  // Full paths of an object's files and of the store's own files.
  std::string DefinitionPath(DATAOBJECT* object) const;
  std::string DataPath(DATAOBJECT* object) const;
  std::string StorePath(const std::string& relative) const;

  // Writes the marker and, with startThread, starts the I/O thread. Answers
  // whether the thread runs (with startThread) or the directory is usable.
  int Open(int startThread);
  // Synchronous close answers 1 after the queues and the index are done; an
  // asynchronous close (window and command given) answers 0 and posts the command
  // once the index is written.
  int Close(int discard, void* window, uint32_t command, uintptr_t parameter);
  void QueueWrite(DATAOBJECT* object);
  // Queues a read for the waiting step (0), or reads at once (1).
  int RequestRead(DATAOBJECT* object, DISKWAITER* waiter, int withoutData, int32_t limit);
  // Brings paged-out buffers of DATA (or ALT-DATA with secondPart) back: `count`
  // of them, 0 the page-out threshold, -1 all. With a step and the thread the
  // work is queued and the step told once it is done (1), also when another
  // step's page-in of the object is queued already. A step that could not be
  // queued (no thread, the store closed, the step waiting already) has the
  // buffers brought back at once and is answered 0: it is not told, its caller
  // looks at the buffers. Without a step answers whether the page-in succeeded.
  int PageIn(DATAOBJECT* object, DISKWAITER* waiter, int secondPart, int32_t count);
  // Pages buffers of the part out to their pools' swap files once `count` more
  // are pending than the page-out threshold (-1: all now); with queued and the
  // thread the work goes to the write queue. 1 when done or queued.
  int PageOut(DATAOBJECT* object, int queued, int secondPart, int32_t count);
  // All paged-out buffers of the part back at once; 1 when they are in memory.
  int MakeResident(DATAOBJECT* object, int secondPart);
  // Writes the object when unsaved; 1 when it belongs in the index.
  int PrepareForIndex(DATAOBJECT* object);
  // The default entry reader/writer: OBJECTNAME records.
  static int ReadWriteIndexEntry(DISKACCESS* store, STREAMDEST* stream, DATAOBJECT* object,
                                 int mode, OBJECTNAME* entry);
  // Waits until both queues are empty (bounded by `ms`); 1 when they are.
  int WaitIdle(int32_t ms);

  const std::string& Directory() const { return m_directory; }
  void SetDirectory(const char* directory);
  const std::string& DefinitionExtension() const { return m_definitionExtension; }
  const std::string& DataExtension() const { return m_dataExtension; }
  PGMTHREAD& IoThread() { return m_thread; }

  // Flags.
  SHAREDWORD stopRequested;
  SHAREDWORD threadRunning;
  SHAREDWORD closed;
  SHAREDWORD writeIndexAtClose;
  int32_t directoryUsable = 0;
  int32_t ownerSubdirectories = 0;
  int32_t readOnly = 0;
  // Files the store writes are readable by their owner only (user accounts).
  int32_t ownerOnlyFiles = 0;
  SHAREDWORD diskFull;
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
  // Opens the level that owns this file side: copies the directory when given,
  // writes the marker and starts the thread with runThread; the level is open
  // when the thread runs (startThread) or the directory is usable. Answers what
  // the file side's Open answers.
  int OpenLevel(OBJECTSTORE* level, const char* directory, int startThread, int runThread);
  // The routine of the I/O thread.
  static void DiskServiceThread(void* access);
  // The service loop, then the close work when closed.
  void ServiceThread();
  int ServeWriteQueue();
  int ServeReadQueue();
  void WriteIndexFile();
  // The failed write of a queued object.
  void WriteFailed(DATAOBJECT* object);
  // Asks the disk-full handler (or ends the program); 1 when the work may be retried.
  int DiskFullRetry(void* streamOrPool, DATAOBJECT* object);
  // The paging walks of PageIn and PageOut, under the file lock.
  int32_t PendingPaging(DATAOBJECT* object, int secondPart, int in);
  int PageInNow(DATAOBJECT* object, int secondPart, int32_t count);
  int PageOutNow(DATAOBJECT* object, int secondPart);
  // Writes the object's definition file (entry, then the object without bytes).
  int WriteDefinition(DATAOBJECT* object, const std::string& path);

  std::string m_directory;
  std::string m_definitionExtension;
  std::string m_dataExtension;
  PGMTHREAD m_thread;
  ESEMAPHORE m_started;
  ESEMAPHORE m_work;
  CSEMAPHORE m_fileLock;
  std::mutex m_queueLock;
  std::deque<DATAOBJECT*> m_writeQueue;
  struct READSTEP {
    DISKWAITER* waiter;
    DATAOBJECT* object;
    int pageIn;  // a queued page-in rather than a read
  };
  std::deque<READSTEP> m_readQueue;
  SHAREDWORD m_busy;  // the thread is serving an entry it took off a queue
  SHAREDWORD m_threadStarted;
  void* m_closeWindow = nullptr;
  uint32_t m_closeCommand = 0;
  uintptr_t m_closeParameter = 0;

  friend class DISKREADER;
};

// Rebuilds a store from its index or a directory scan. The hooks create and find
// the owners and objects; the readers of each store fill them in. The owner data
// is the OBJECTOWNER whose store holds the fields of the index entries read.
class DISKREADER {
 public:
  DISKREADER(void* ownerData, DISKACCESS* access, uint32_t setting, int readFullDefinitions);
  virtual ~DISKREADER();

  // Answers 0, minus the number of bad entries, or -1 when the directory cannot
  // be read. A damaged index (a record that does not read, an entry without
  // number) is dropped and the directory scanned instead; a positive error code
  // only when the platform began shutting down before that scan.
  int ReadStore(const char* directory, const char* filter, int import, int topLevel);

  // Hooks. Owners are opaque to the reader. A created object carries one
  // reference for the reader, dropped after ObjectRead.
  virtual DATAOBJECT* CreateObject(void* owner, const std::string& objectName, uint32_t number,
                                   int import);
  virtual void* CreateOwner(const std::string& storeName, const std::string& ownerDefinitionPath,
                            uint32_t ownerNumber, int import);
  virtual DATAOBJECT* FindObject(void* owner, const std::string& objectName, int loadDefinition);
  virtual void* FindOwner(const std::string& storeName, uint32_t ownerNumber);
  virtual uint32_t GetOwnerNumber(void* owner);
  virtual void BeginConvert();
  virtual void EndConvert();
  // The object was accepted (1) or refused (0); the reader drops its reference after.
  virtual void ObjectRead(DATAOBJECT* object, int accepted, int flag);
  // A newer copy replaced `existing`: by default it leaves the level and its store.
  virtual void ReleaseDuplicate(void* owner, DATAOBJECT* existing);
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
  struct ENTRY;
  int ReadOneEntry(CONTEXT& context, ENTRY& entry, const std::string& definitionPath,
                   const std::string& dataPath, int fromIndex, int fromScan);
  int ReadEntryFile(const std::string& path, ENTRY* entry, DATAOBJECT* object);
  OBJECTOWNER* EntryOwner();
  int m_converting = 0;
  int m_sawSubdirectory = 0;
};
