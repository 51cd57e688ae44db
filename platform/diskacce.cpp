// The file side of the disk levels: object files, the I/O thread, the index and
// the rebuild of a store at start.
#include "platform/diskacce.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/abend.h"
#include "platform/spsystem.h"
#include "platform/sysserv.h"
#include "platform/trace.h"
#include "os/osthread.h"

namespace fs = std::filesystem;

namespace {

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  if (tail.size() > text.size()) return false;
  return strncasecmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? -1 : int64_t(size);
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Reads the count record of an index; 0 when it cannot be read.
uint32_t ReadIndexCount(FILESTREAM& file) {
  STREAMCOUNT count;
  if (!file.ReadObject(&count) || file.Result()) return 0;
  return count.count;
}

// Rewrites the count record in place, keeping the entries behind it.
int PatchIndexCount(const std::string& path, uint32_t value) {
  FILESTREAM file;
  file.openExisting = 1;  // update in place: the entries behind the count stay
  if (file.Open(path.c_str(), kStoreIndexBuffer, 3) == 0) {
    STREAMCOUNT count(value);
    file.WriteObject(&count);
  }
  return file.Close();
}

bool IsHexNumber(const std::string& name) {
  if (name.empty() || name.size() > 8) return false;
  uint32_t value = 0;
  for (char c : name) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    value = value * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  return value != 0;
}

// ---- the object's side -----------------------------------------------------------

// The DATA value's saved and External marks.
void MarkSaved(DATAOBJECT* object, int saved) { object->SetDataState(saved, object->IsExternal()); }
void MarkExternal(DATAOBJECT* object, int external) {
  object->SetDataState(object->IsSaved(), external);
}

// Index entries are OBJECTNAME records whose fields come from the object's store.
OBJECTOWNER OwnerOf(DATAOBJECT* object) {
  return OBJECTOWNER(object && object->store ? object->store : nullptr);
}

// Leaves DATA and ALT-DATA out of the definition record while it is written: their
// bytes go to the data file.
class BYTESOUT {
 public:
  explicit BYTESOUT(DATAOBJECT* object) : m_object(object) { object->KeepDataOut(1); }
  ~BYTESOUT() { m_object->KeepDataOut(0); }
  BYTESOUT(const BYTESOUT&) = delete;
  BYTESOUT& operator=(const BYTESOUT&) = delete;

 private:
  DATAOBJECT* m_object;
};

// Holds the object's store mutex (when it has a store) while its chains are walked.
MSEMAPHORE* StoreMutex(DATAOBJECT* object) {
  return object->store ? &object->store->Mutex() : nullptr;
}

}  // namespace

// ---- DISKACCESS ------------------------------------------------------------------

DISKACCESS::DISKACCESS(const char* directory, const char* definitionExtension,
                       const char* dataExtension)
    : m_definitionExtension(definitionExtension ? definitionExtension : ""),
      m_dataExtension(dataExtension ? dataExtension : "") {
  SetDirectory(directory);
}

DISKACCESS::~DISKACCESS() {
  if (m_threadStarted) {
    if (!stopRequested) Close(1, nullptr, 0, 0);
    if (m_threadStarted) m_thread.WaitForEnd();
    m_threadStarted = 0;
  }
}

void DISKACCESS::SetDirectory(const char* directory) {
  m_directory = directory ? std::string(directory).substr(0, 255) : std::string();
}

std::string DISKACCESS::FormatBaseName(uint32_t ownerNumber, uint32_t objectNumber) const {
  char text[32];
  if (ownerSubdirectories && ownerNumber)
    std::snprintf(text, sizeof text, "%x/%08x", ownerNumber, objectNumber);
  else
    std::snprintf(text, sizeof text, "%08x", objectNumber);
  return text;
}

std::string DISKACCESS::FileBaseName(DATAOBJECT* object) const {
  return FormatBaseName(object->GetOwnerNumber(), object->Number());
}

std::string DISKACCESS::StorePath(const std::string& relative) const {
  return m_directory.empty() ? relative : m_directory + "/" + relative;
}

std::string DISKACCESS::DefinitionPath(DATAOBJECT* object) const {
  return StorePath(FileBaseName(object) + m_definitionExtension);
}

std::string DISKACCESS::DataPath(DATAOBJECT* object) const {
  return StorePath(FileBaseName(object) + m_dataExtension);
}

int DISKACCESS::Open(int startThread) {
  directoryUsable = 0;
  if (m_directory.empty() && SpBlock.control) SetDirectory(SpBlock.control->configDirectory);
  std::error_code ec;
  if (!m_directory.empty() && !fs::is_directory(m_directory, ec)) {
    fs::create_directories(m_directory, ec);
    if (ec) return 0;
  }
  std::string marker = StorePath(kStoreMarkerName);
  if (FILE* file = std::fopen(marker.c_str(), "wb")) {
    uint32_t zero = 0;
    bool written = std::fwrite(&zero, 4, 1, file) == 1;
    if (std::fclose(file) == 0 && written) directoryUsable = 1;
  } else if (errno == EACCES || errno == EINVAL || errno == EROFS) {
    if (FILE* readable = std::fopen(marker.c_str(), "rb")) {
      std::fclose(readable);
      readOnly = 1;
      directoryUsable = 1;
    }
  }
  if (startThread && directoryUsable && !m_threadStarted) {
    stopRequested = 0;
    closed = 0;
    m_started.Reset();
    m_thread.SetName("I/O-Service-Thread");
    if (!m_thread.Start(&DISKACCESS::DiskServiceThread, this)) return 0;
    m_threadStarted = 1;
    m_started.Wait(-1);
    return threadRunning;
  }
  return directoryUsable;
}

int DISKACCESS::OpenLevel(OBJECTSTORE* level, const char* directory, int startThread,
                          int runThread) {
  if (directory) SetDirectory(directory);
  int ready = Open(runThread);
  level->closed = 0;
  level->enabled = level->open = startThread ? threadRunning : directoryUsable;
  return ready;
}

void DISKACCESS::DiskServiceThread(void* access) {
  static_cast<DISKACCESS*>(access)->ServiceThread();
}

int DISKACCESS::Close(int discard, void* window, uint32_t command, uintptr_t parameter) {
  if (m_threadStarted && !stopRequested && closed) {
    // A close already under way on the level's thread finishes as it began (its
    // queues served, its index written, its command posted): this one waits for
    // it, with or without discard, and neither stops it short nor does it again.
    m_thread.WaitForEnd();
    m_threadStarted = 0;
    return 1;
  }
  if (m_threadStarted && !stopRequested) {
    int asynchronous = 0;
    if (discard) {
      writeIndexAtClose = 0;
    } else {
      writeIndexAtClose = threadRunning;
      m_closeWindow = window;
      m_closeCommand = command;
      m_closeParameter = parameter;
      asynchronous = window && command;
    }
    if (asynchronous) {
      closed = 1;
      m_work.Post();
      return 0;
    }
    stopRequested = 1;
    m_work.Post();
    m_thread.WaitForEnd();
    m_threadStarted = 0;
    closed = 1;
    ServiceThread();  // on this thread: finishes the queues and the index
    return 1;
  }
  closed = 1;
  return 1;
}

void DISKACCESS::ServiceThread() {
  if (!stopRequested) {
    threadRunning = 1;
    m_started.Post();
    while (!stopRequested) {
      m_work.Wait(-1);
      m_work.Reset();
      // Each pass takes at most one entry off each queue; ends when both are empty.
      while (!stopRequested && (ServeWriteQueue() | ServeReadQueue())) AfterService();
      if (closed) break;
    }
    if (!closed) {
      threadRunning = 0;  // a synchronous close finishes the work on its own thread
      return;
    }
  }
  threadRunning = 0;
  while (ServeWriteQueue() | ServeReadQueue()) AfterService();
  WriteIndexFile();
  stopRequested = 1;
  if (m_closeWindow && m_closeCommand) {
    void* window = m_closeWindow;
    m_closeWindow = nullptr;
    if (closeNotifier)
      closeNotifier(window, m_closeCommand, m_closeParameter);
    else
      PostAppCommand(window, m_closeCommand, LPARAM(m_closeParameter));
  }
}

void DISKACCESS::WriteIndexFile() {
  std::string path = StorePath(kStoreIndexName);
  int result = 0;
  int count = 0;
  {
    FILESTREAM file;
    file.ownerOnly = ownerOnlyFiles;
    result = file.Open(path.c_str(), kStoreIndexBuffer, 2);
    if (result == 0) {
      STREAMCOUNT zero(0);
      file.WriteObject(&zero);
      if (writeIndexAtClose) {
        int answer = WriteIndex(&file);
        if (answer > 0) count = answer;
        if (answer < 0 && file.Result() == 0) file.SetResult(-answer);
      } else {
        file.SetResult(-1);
      }
    }
    int closeResult = file.Close();
    if (result == 0) result = closeResult;
  }
  if (result == 0 && count > 0) result = PatchIndexCount(path, uint32_t(count));
  if (result != 0) RemoveFile(path);
  AfterIndex(writeIndexAtClose);
}

int DISKACCESS::ServeWriteQueue() {
  DATAOBJECT* object;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_writeQueue.empty()) return 0;
    object = m_writeQueue.front();
    m_writeQueue.pop_front();
    ++m_busy;
  }
  if (object->disk.pageOutQueued) {
    object->disk.pageOutQueued = 0;
    for (int part = 0; part < 2; ++part) {
      if (PendingPaging(object, part, 0) && !PageOutNow(object, part)) break;
    }
    object->Release();
  } else if (object->disk.queuedWrite) {
    object->disk.queuedWrite = 0;
    if (!object->prepared) {
      object->Release();
    } else {
      object->AddRef();  // kept over a failure so that the failure can be handled
      int result = WriteObject(object, 1, dropAfterWrite, 1);
      if (result) WriteFailed(object);
      object->Release();
    }
  } else if (object->disk.beingRemoved) {
    if (object->disk.pendingReads > 0) {
      std::lock_guard<std::mutex> lock(m_queueLock);
      m_writeQueue.push_back(object);
    } else {
      DeleteFiles(object);
      ReleaseObject(object);
    }
  } else {
    object->Release();
  }
  std::lock_guard<std::mutex> lock(m_queueLock);
  --m_busy;
  return 1;
}

int DISKACCESS::ServeReadQueue() {
  READSTEP step;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_readQueue.empty()) return 0;
    step = m_readQueue.front();
    m_readQueue.pop_front();
    ++m_busy;
  }
  DATAOBJECT* object = step.object;
  int result = 0;
  if (object && step.pageIn) {
    object->disk.pageInQueued = 0;
    for (int part = 0; part < 2 && result == 0; ++part) {
      int32_t pending = PendingPaging(object, part, 1);
      if (pending && !PageInNow(object, part, pending)) result = kStoreIoError;
    }
  } else if (object) {
    --object->disk.pendingReads;
    if (IsExternal(object)) {
      result = ReadObject(object, object->disk.dataWanted);
      if (result) RemoveObject(object, 0, 0);
    }
  }
  step.waiter->waiting = 0;
  step.waiter->ReadDone(object, result);
  if (object) object->Release();
  step.waiter->Release();
  std::lock_guard<std::mutex> lock(m_queueLock);
  --m_busy;
  return 1;
}

int DISKACCESS::WaitIdle(int32_t ms) {
  int64_t until = OsClockMs() + ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_queueLock);
      if (m_writeQueue.empty() && m_readQueue.empty() && m_busy == 0) return 1;
    }
    if (!threadRunning || OsClockMs() >= until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DISKACCESS::WriteFailed(DATAOBJECT* object) {
  // The object stays marked unsaved (WriteObject did it); the next save retries.
  if (removeOnWriteFailure) RemoveObject(object, 1, 1);
}

void DISKACCESS::QueueWrite(DATAOBJECT* object) {
  if (object->disk.queuedWrite || readOnly) return;
  if (threadRunning && !closed) {
    object->AddRef();
    {
      std::lock_guard<std::mutex> lock(m_queueLock);
      object->disk.queuedWrite = 1;
      m_writeQueue.push_back(object);
    }
    m_work.Post();
    return;
  }
  object->AddRef();
  if (WriteObject(object, 0, dropAfterWrite, 1)) WriteFailed(object);
  object->Release();
}

int DISKACCESS::RequestRead(DATAOBJECT* object, DISKWAITER* waiter, int withoutData, int32_t limit) {
  if (!withoutData) {
    if (limit == -1 || object->disk.readLimit == -1)
      object->disk.readLimit = -1;
    else
      object->disk.readLimit = std::max(object->disk.readLimit, limit);
  }
  if (waiter && waiter->waiting) waiter = nullptr;
  if (!waiter || !threadRunning || closed) {
    ReadObject(object, !withoutData);
    return 1;
  }
  object->AddRef();
  waiter->AddRef();
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    ++object->disk.pendingReads;
    if (!withoutData) object->disk.dataWanted = 1;
    waiter->waiting = 1;
    m_readQueue.push_back({waiter, object, 0});
  }
  m_work.Post();
  return 0;
}

int DISKACCESS::RemoveObject(DATAOBJECT* object, int release, int now) {
  if (closed) {
    // A closed store only detaches the object and lets it go.
    Unlink(object, now);
    if (release) ReleaseObject(object);
    return 1;
  }
  if (object->disk.beingRemoved) return 0;
  // This reference lasts until the files are gone; with release its drop may end
  // the object, without release the caller still holds one.
  object->AddRef();
  object->disk.beingRemoved = 1;
  Unlink(object, now);
  if (readOnly) {
    object->disk.beingRemoved = 0;
  } else if (!now && threadRunning) {
    {
      std::lock_guard<std::mutex> lock(m_queueLock);
      m_writeQueue.push_back(object);  // the thread deletes the files and drops the reference
    }
    m_work.Post();
    return 1;
  } else {
    DeleteFiles(object);
  }
  if (release)
    ReleaseObject(object);
  else
    object->DropRef();
  return 1;
}

void DISKACCESS::Unlink(DATAOBJECT*, int) {}

void DISKACCESS::ReleaseObject(DATAOBJECT* object) { object->Release(); }

int DISKACCESS::IsExternal(DATAOBJECT* object) { return object->IsExternal(); }

void DISKACCESS::AfterService() {}

void DISKACCESS::AfterIndex(int) {}

int DISKACCESS::WriteIndex(STREAMDEST* stream) {
  return indexHook ? indexHook(this, stream, indexUserData) : 0;
}

void DISKACCESS::DeleteFiles(DATAOBJECT* object) {
  m_fileLock.Enter();
  object->disk.beingRemoved = 0;
  object->definitionChanged = 0;
  object->dataChanged = 0;
  object->SetDataState(0, 0);
  RemoveFile(DefinitionPath(object));
  if (!object->noDataFile) RemoveFile(DataPath(object));
  if (ownerSubdirectories && object->GetOwnerNumber()) {
    // Only an empty owner directory goes.
    char owner[16];
    std::snprintf(owner, sizeof owner, "%x", object->GetOwnerNumber());
    std::error_code ec;
    fs::remove(StorePath(owner), ec);
  }
  m_fileLock.Leave();
}

int DISKACCESS::ReadWriteIndexEntry(DISKACCESS* store, STREAMDEST* stream, DATAOBJECT* object,
                                    int mode, OBJECTNAME* entry) {
  std::optional<OBJECTOWNER> owner;
  std::optional<OBJECTNAME> local;
  if (!entry) entry = &local.emplace(&owner.emplace(OwnerOf(object)), nullptr, nullptr);
  if (mode == 1) {
    if (!stream->ReadObject(entry) && stream->Result() == 0) return kStoreBadRecord;
    return stream->Result();
  }
  entry->storeName->SetValue(std::string_view(object->store ? object->store->StoreName() : ""));
  entry->objectName->SetValue(std::string_view(object->Name()));
  entry->objectNumber = object->Number();
  entry->ownerNumber = store && store->ownerSubdirectories ? object->GetOwnerNumber() : 0;
  entry->totalSize = object->DataLength() + object->AltDataLength();
  entry->relation = object->primary || object->primaryNumber || object->linkNumber ? 1 : 0;
  if (!stream->WriteObject(entry) && stream->Result() == 0) return kStoreBadRecord;
  return stream->Result();
}

int DISKACCESS::PrepareForIndex(DATAOBJECT* object) {
  if (!object->IsSaved()) WriteObject(object, 0, 0, 1);
  if (object->storable && !object->disk.beingRemoved) return 1;
  DeleteFiles(object);
  return 0;
}

int DISKACCESS::WriteDefinition(DATAOBJECT* object, const std::string& path) {
  // Written beside the file and renamed over it, so a rewrite that stops half-way
  // (a killed process) leaves the old definition whole.
  std::string temp = path + ".TMP";
  FILESTREAM file;
  file.ownerOnly = ownerOnlyFiles;
  int result = file.Open(temp.c_str(), kStoreIndexBuffer, 4);
  if (result == 0 && entryReaderWriter) result = entryReaderWriter(this, &file, object, 2, nullptr);
  if (result == 0) {
    BYTESOUT out(object);
    if (!file.WriteObject(object)) result = file.Result() ? file.Result() : kStoreBadRecord;
  }
  int closeResult = file.Close();
  if (!result) result = closeResult;
  if (!result && std::rename(temp.c_str(), path.c_str()) != 0) result = kStoreIoError;
  if (result) std::remove(temp.c_str());
  return result;
}

int DISKACCESS::DiskFullRetry(void*, DATAOBJECT* object) {
  diskFull = 1;
  if (!diskFullHandler) Abend("DSK001", this, sizeof(void*));
  if (!diskFullHandler(this, nullptr, object, 2)) return 0;
  diskFull = 0;
  return 1;
}

int DISKACCESS::WriteObject(DATAOBJECT* object, int dropReference, int dropAfter, int trace) {
  m_fileLock.Enter();
  int result = 0;
  int32_t references = object->RefCount();
  int definitionWanted = object->definitionChanged || !object->IsSaved();
  int dataWanted = object->dataChanged || !object->IsSaved();
  // Each retry follows a disk-full handler that said the work may go on.
  for (int attempt = 0; attempt < 16; ++attempt) {
    bool needDefinition = object->definitionChanged || !object->IsSaved();
    bool needData = object->dataChanged || !object->IsSaved();
    bool wroteData = false;
    result = 0;
    std::string failedPath;
    if (diskFull) {
      result = kStoreDiskFull;
    } else {
      // Each mark is taken before its file is written: a change made while the
      // file is written marks the object again, so the next write takes it.
      if (needDefinition) {
        std::string path = DefinitionPath(object);
        object->definitionChanged = 0;
        result = WriteDefinition(object, path);
        if (result != 0) {
          object->definitionChanged = 1;
          failedPath = path;
        }
      }
      if (result == 0 && needData && !object->IsExternal() && !object->noDataFile) {
        std::string path = DataPath(object);
        FILESTREAM file;
        file.ownerOnly = ownerOnlyFiles;
        const int32_t dataMark = object->dataChanged;
        object->dataChanged = 0;
        result = file.Open(path.c_str(), kStoreIndexBuffer, 4);
        if (result == 0 && !object->WriteData(&file))
          result = file.Result() ? file.Result() : kStoreNotPagedIn;
        int closeResult = file.Close();
        if (result == 0) result = closeResult;
        if (result == 0) {
          wroteData = true;
        } else {
          if (dataMark) object->dataChanged = 1;
          failedPath = path;
        }
      }
    }
    if (result == 0) {
      object->SetDataState(1, wroteData ? 0 : object->IsExternal());
    } else {
      MarkSaved(object, 0);
      if (trace) WD_TRACE(TRC_CACHE, CACHE_EVENT_ERROR, "ss", "WRITE", failedPath.c_str());
    }
    if (result == kStoreDiskFull && DiskFullRetry(nullptr, object)) continue;
    break;
  }
  if (result == 0 && trace)
    WD_TRACE(TRC_CACHE, CACHE_EVENT_WRITE, "pplllll", this, object, object->Number(), references,
             dataWanted, definitionWanted, result);
  m_fileLock.Leave();
  // Callers hold one reference of their own over the write, besides the level's
  // and (with dropReference) the queue's. Nobody else uses the bytes: they stay
  // on disk only. Decided under the store mutex, under which a lookup takes its
  // reference and finds the bytes in memory or not, and taken after the file
  // lock is left: the store mutex always comes first.
  if (result == 0 && dropAfter && !object->noDataFile) {
    MSEMHOLD hold(StoreMutex(object));
    if (object->RefCount() <= 2 + dropReference && object->IsSaved() && !object->dataChanged) {
      MarkExternal(object, 1);
      object->DropData();
    }
  }
  if (dropReference) object->DropRef();
  return result;
}

int DISKACCESS::ReadObject(DATAOBJECT* object, int withData) {
  // The store mutex before the file lock, as a lookup that reads the object
  // holds them: the bytes and parts change under both.
  MSEMHOLD hold(StoreMutex(object));
  m_fileLock.Enter();
  int result = 0;
  std::string failedPath;
  if (!object->prepared) {
    std::string path = DefinitionPath(object);
    FILESTREAM file;
    result = file.Open(path.c_str(), kStoreIndexBuffer, 1);
    if (result == 0 && entryReaderWriter) result = entryReaderWriter(this, &file, object, 1, nullptr);
    if (result == 0 && !file.ReadObject(object))
      result = file.Result() ? file.Result() : kStoreBadRecord;
    file.Close();
    if (result == 0) {
      object->prepared = 1;
      object->definitionChanged = 0;
    } else {
      failedPath = path;
    }
  }
  object->SetDataState(1, 1);
  if (result == 0 && withData && !object->noDataFile) {
    std::string path = DataPath(object);
    int64_t data = int64_t(object->DataLength());
    int64_t alt = int64_t(object->AltDataLength());
    FILESTREAM file;
    result = file.Open(path.c_str(), kStoreIndexBuffer, 1);
    // Buffers that end beyond the read limit go to the swap files as they are read.
    int32_t keep = object->disk.readLimit > 0 ? object->disk.readLimit : -1;
    if (keep >= 0) object->disk.pageStore = this;
    if (result == 0) {
      if (object->partial && alt && object->altData && data < object->altStart) {
        result = object->ReadData(&file, 0, uint32_t(data), keep);
        if (result == 0) result = object->ReadData(&file, 1, uint32_t(alt), keep);
      } else if (data + alt > UINT32_MAX) {
        result = kStoreBadRecord;
      } else {
        object->DropAltData();  // the parts join: DATA takes every byte
        result = object->ReadData(&file, 0, uint32_t(data + alt), keep);
      }
    }
    file.Close();
    if (result == 0) {
      object->dataChanged = 0;
      object->SetDataState(1, 0);
    } else {
      object->SetDataState(0, 1);
      failedPath = path;
    }
  }
  object->disk.readLimit = 0;
  object->disk.dataWanted = 0;
  WD_TRACE(TRC_CACHE, CACHE_EVENT_READ, "ppllll", this, object, object->Number(),
           object->RefCount(), withData, result);
  if (result) WD_TRACE(TRC_CACHE, CACHE_EVENT_ERROR, "ss", "READ", failedPath.c_str());
  m_fileLock.Leave();
  return result;
}

int DISKACCESS::ImportObject(DATAOBJECT* object, int, const char* sourceDataPath) {
  m_fileLock.Enter();
  int ok = 1;
  std::string own = DataPath(object);
  int64_t total = int64_t(object->DataLength()) + object->AltDataLength();
  if ((sourceDataPath || object->prepared) && !object->noDataFile) {
    // An object without a data file has nothing to compare.
    if (FileSize(sourceDataPath ? sourceDataPath : own) != total) ok = 0;
  }
  if (ok && sourceDataPath && !object->noDataFile && own != sourceDataPath) {
    FILESTREAM source, target;
    target.ownerOnly = ownerOnlyFiles;
    ok = source.Open(sourceDataPath, kDataCopyChunk, 1) == 0 &&
         target.Open(own.c_str(), kDataCopyChunk, 4) == 0;
    std::vector<char> chunk(kDataCopyChunk);
    // Bounded by the object's length, a chunk at a time.
    for (int64_t left = total; ok && left > 0;) {
      int32_t n = int32_t(std::min<int64_t>(left, kDataCopyChunk));
      ok = source.ReadRaw(TEXTSPAN(chunk.data(), n)) == 0 &&
           target.WriteRaw(TEXTSPAN(chunk.data(), n)) == 0;
      left -= n;
    }
    source.Close();
    if (target.Close() != 0) ok = 0;
    if (!ok) RemoveFile(own);
  }
  if (ok && sourceDataPath && WriteDefinition(object, DefinitionPath(object)) != 0) ok = 0;
  if (ok) {
    object->SetDataState(1, 1);
    object->definitionChanged = 0;
    object->dataChanged = 0;
  }
  m_fileLock.Leave();
  return ok;
}

// ---- paging ------------------------------------------------------------------------

// Buffers of a part still to page in (in 1) or out (in 0); -1 all, 0 none.
int32_t DISKACCESS::PendingPaging(DATAOBJECT* object, int part, int in) {
  CHAINDESC* chain = object->DataChain(part);
  if (!chain) return 0;
  return in ? chain->pendingPageIn : chain->pendingPageOut;
}

int DISKACCESS::PageInNow(DATAOBJECT* object, int part, int32_t count) {
  MSEMHOLD hold(StoreMutex(object));
  CHAINDESC* chain = object->DataChain(part);
  FIELD* field = part ? object->altData : object->data;
  if (!chain || !field) return 0;
  chain->pendingPageIn = 0;
  if (!chain->buffers) return 1;
  CHAIN<IOBUFFER>& buffers = chain->buffers->buffers;
  bSPOINTER* node = chain->pageInPosition ? chain->pageInPosition->next : buffers.First();
  chain->pageOutPosition = nullptr;
  int ok = 1;
  // Bounded by the chain: each step moves one node on.
  for (int32_t handled = 0; node != EndNode() && (count < 0 || handled < count); node = node->next) {
    chain->pageInPosition = node;
    IOBUFFER* buffer = node->As<IOBUFFER>();
    if (!buffer || buffer->HasData()) continue;
    ++handled;
    if (!field->PageInBuffer(buffer)) {
      ok = 0;
      break;
    }
  }
  if (ok && node == EndNode()) chain->pageInPosition = buffers.Last();
  return ok;
}

int DISKACCESS::PageOutNow(DATAOBJECT* object, int part) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    int stoppedFull = 0;
    {
      MSEMHOLD hold(StoreMutex(object));
      CHAINDESC* chain = object->DataChain(part);
      FIELD* field = part ? object->altData : object->data;
      if (!chain || !field) return 0;
      chain->pendingPageOut = 0;
      if (!chain->buffers) return 1;
      CHAIN<IOBUFFER>& buffers = chain->buffers->buffers;
      bSPOINTER* node = chain->pageOutPosition ? chain->pageOutPosition->next : buffers.First();
      chain->pageInPosition = nullptr;
      // Bounded by the chain: each step moves one node on or stops.
      for (; node != EndNode(); node = node->next) {
        IOBUFFER* buffer = node->As<IOBUFFER>();
        // A buffer a reader still holds (a clone on its way to a link) stops
        // the walk before it: written now it would stay in memory all the
        // same, and a later walk takes it from here once it is sent.
        if (buffer && buffer->HasData() && buffer->RefCount() > 1) break;
        chain->pageOutPosition = node;
        if (!buffer) continue;
        if (!buffer->HasData()) continue;
        // A buffer its pool cannot page stops the walk.
        if (!field->PageOutBuffer(buffer)) {
          auto* pool = dynamic_cast<DISKBUFFERPOOL*>(buffer->pool);
          if (pool && pool->PagingResult() == kStoreDiskFull) stoppedFull = 1;
          if (!buffer->HasData()) continue;  // written, kept while a clone shares it
          break;
        }
      }
      if (node == EndNode()) chain->pageOutPosition = buffers.Last();
    }
    if (!stoppedFull) return 1;
    if (!DiskFullRetry(nullptr, object)) return 0;
  }
  return 0;
}

int DISKACCESS::PageIn(DATAOBJECT* object, DISKWAITER* waiter, int secondPart, int32_t count) {
  CHAINDESC* chain = object->DataChain(secondPart);
  if (!chain) return 0;
  if (count == 0) count = pageOutThreshold;
  if (waiter && !waiter->waiting) {
    int queued = 0;
    {
      // Asked under the queue's lock, under which the thread takes its work:
      // a step queued before the close is served by the close's last pass.
      std::lock_guard<std::mutex> lock(m_queueLock);
      if (threadRunning && !closed) {
        object->AddRef();
        waiter->AddRef();
        if (count < 0 || chain->pendingPageIn < 0)
          chain->pendingPageIn = -1;
        else
          chain->pendingPageIn += count;
        // A page-in of the object queued already by another step: this one
        // is queued and told all the same. The first served brings back what
        // both asked for; the later one finds its part in memory.
        object->disk.pageInQueued = 1;
        waiter->waiting = 1;
        m_readQueue.push_back({waiter, object, 1});
        queued = 1;
      }
    }
    if (queued) {
      m_work.Post();
      return 1;
    }
  }
  // The store mutex before the file lock, the order a lookup holds them in.
  MSEMHOLD hold(StoreMutex(object));
  m_fileLock.Enter();
  int ok = PageInNow(object, secondPart, count);
  m_fileLock.Leave();
  // A step that was not queued is not told: its caller looks at the buffers.
  return waiter ? 0 : ok;
}

int DISKACCESS::PageOut(DATAOBJECT* object, int queued, int secondPart, int32_t count) {
  if (readOnly || diskFull) return 0;
  CHAINDESC* chain = object->DataChain(secondPart);
  if (!chain) return 0;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (count != -1 && chain->pendingPageOut != -1) {
      // Page-outs are batched: nothing happens below the threshold.
      chain->pendingPageOut += count;
      if (chain->pendingPageOut < pageOutThreshold) return 1;
    }
    object->disk.pageStore = this;
    if (queued && threadRunning && !closed) {
      if (!object->disk.pageOutQueued) {
        object->AddRef();
        object->disk.pageOutQueued = 1;
        m_writeQueue.push_back(object);
      }
      chain->pendingPageOut = -1;
    } else {
      queued = 0;
    }
  }
  if (queued) {
    m_work.Post();
    return 1;
  }
  m_fileLock.Enter();
  int ok = PageOutNow(object, secondPart);
  m_fileLock.Leave();
  return ok;
}

int DISKACCESS::MakeResident(DATAOBJECT* object, int secondPart) {
  CHAINDESC* chain = object->DataChain(secondPart);
  if (!chain || chain->pagedOut <= 0) return 1;
  return PageIn(object, nullptr, secondPart, -1);
}

// ---- DISKREADER ------------------------------------------------------------------

// One index entry as read, with its names as text.
struct DISKREADER::ENTRY {
  explicit ENTRY(OBJECTOWNER* owner) : record(owner, nullptr, nullptr) {}
  void Take() {
    storeName = record.storeName->Value();
    objectName = record.objectName->Value();
    objectNumber = record.objectNumber;
    totalSize = record.totalSize;
    ownerNumber = record.ownerNumber;
    relation = record.relation;
  }
  OBJECTNAME record;
  std::string storeName;
  std::string objectName;
  uint32_t objectNumber = 0;
  uint32_t totalSize = 0;
  uint32_t ownerNumber = 0;
  uint8_t relation = 0;
};

struct DISKREADER::CONTEXT {
  FILTER filter;
  int import = 0;
  int topLevel = 0;
  int fromIndex = 0;
  std::string directory;
};

DISKREADER::DISKREADER(void* ownerData, DISKACCESS* access, uint32_t setting,
                       int readFullDefinitions)
    : ownerData(ownerData), access(access), setting(setting),
      readFullDefinitions(readFullDefinitions) {}

DISKREADER::~DISKREADER() = default;

DATAOBJECT* DISKREADER::CreateObject(void*, const std::string&, uint32_t, int) { return nullptr; }
void* DISKREADER::CreateOwner(const std::string&, const std::string&, uint32_t, int) {
  return nullptr;
}
DATAOBJECT* DISKREADER::FindObject(void*, const std::string&, int) { return nullptr; }
void* DISKREADER::FindOwner(const std::string&, uint32_t) { return nullptr; }
uint32_t DISKREADER::GetOwnerNumber(void*) { return 0; }
void DISKREADER::BeginConvert() {}
void DISKREADER::EndConvert() {}
void DISKREADER::ObjectRead(DATAOBJECT*, int, int) {}
void DISKREADER::ReleaseDuplicate(void*, DATAOBJECT* existing) {
  // Held over the detach: the level's reference may be the last one.
  existing->AddRef();
  access->Unlink(existing, 1);
  if (existing->store)
    existing->store->RemoveObject(existing, 1);
  else
    existing->Release();
}
void DISKREADER::EndRead() {}
void DISKREADER::BeginScan() {}
void DISKREADER::EndScan() {}

namespace {

bool ShuttingDown() { return SpBlock.control && SpBlock.control->shuttingDown; }

}  // namespace

OBJECTOWNER* DISKREADER::EntryOwner() { return static_cast<OBJECTOWNER*>(ownerData); }

// Reads the entry and definition records of a definition file into the object
// (entry only when object is null). 0 or an error code.
int DISKREADER::ReadEntryFile(const std::string& path, ENTRY* entry, DATAOBJECT* object) {
  FILESTREAM file;
  int result = file.Open(path.c_str(), kStoreIndexBuffer, 1);
  if (result == 0 && access->entryReaderWriter)
    result = access->entryReaderWriter(access, &file, object, 1, &entry->record);
  if (result == 0) entry->Take();
  if (result == 0 && object) {
    if (!file.ReadObject(object)) result = file.Result() ? file.Result() : kStoreBadRecord;
    // The bytes stay on disk until the object is used.
    if (result == 0) object->DropData();
  }
  file.Close();
  return result;
}

int DISKREADER::ReadOneEntry(CONTEXT& context, ENTRY& entry, const std::string& definitionPath,
                             const std::string& dataPath, int fromIndex, int fromScan) {
  const FILTER& filter = context.filter;
  if (!filter.name.empty() && !EndsWithNoCase(entry.objectName, filter.name)) return 0;
  void* owner = FindOwner(entry.storeName, context.import ? 0 : entry.ownerNumber);
  if (!owner)
    owner = CreateOwner(entry.storeName,
                        access->StorePath(access->FormatBaseName(0, entry.ownerNumber) +
                                          access->DefinitionExtension()),
                        entry.ownerNumber, context.import);
  if (entry.ownerNumber && entry.ownerNumber == entry.objectNumber) return 0;

  DATAOBJECT* existing = FindObject(owner, entry.objectName, 0);
  DATAOBJECT* object = CreateObject(owner, entry.objectName, entry.objectNumber, context.import);
  if (!object) {
    ++badEntries;
    return 0;
  }
  bool conversion = access->ownerSubdirectories && !context.import &&
                    (entry.ownerNumber == 0 || fromScan);
  if (conversion && context.topLevel && !m_sawSubdirectory && !m_converting) {
    m_converting = 1;
    BeginConvert();
  }
  bool readFull = existing || context.import || conversion || entry.objectNumber == 0 ||
                  entry.relation || readFullDefinitions;
  bool read = true;
  if (readFull) {
    ENTRY again(EntryOwner());
    read = ReadEntryFile(definitionPath, &again, object) == 0;
  } else {
    if (object->data) object->data->SetExternalLength(entry.totalSize);
  }
  bool accept = object->Number() && read &&
                (context.import || entry.objectNumber == 0 ||
                 entry.objectNumber == object->Number());
  bool bad = !read;
  bool filtered = false;
  if (conversion && (!context.topLevel || m_sawSubdirectory)) accept = false;
  if (context.import && object->partial) accept = false;
  int64_t length = int64_t(object->DataLength());
  if (accept && (length < filter.minimum || (filter.maximum && length > filter.maximum))) {
    accept = false;
    filtered = true;  // a size filter never deletes files
  }
  bool sameFiles = false;
  if (accept && existing) {
    // The later one stays; with equal times the one with more DATA, else the first read.
    int64_t mine = int64_t(object->DataLength());
    int64_t theirs = int64_t(existing->DataLength());
    if (existing->added.value > object->added.value ||
        (existing->added.value == object->added.value && mine <= theirs))
      accept = false;
    sameFiles = existing->Number() == object->Number() &&
                existing->GetOwnerNumber() == object->GetOwnerNumber();
    if (accept) {
      if (!sameFiles && !context.import) access->DeleteFiles(existing);
      ReleaseDuplicate(owner, existing);
    }
  } else if (existing) {
    sameFiles = existing->Number() == object->Number();
  }
  if (accept) {
    const char* source = context.import || conversion ? dataPath.c_str() : nullptr;
    if (!access->ImportObject(object, fromIndex, source)) {
      ++badEntries;
      bad = true;
      accept = false;
    } else if ((conversion || entry.objectNumber == 0) && !context.import) {
      if (conversion && access->DefinitionPath(object) != definitionPath) {
        RemoveFile(definitionPath);
        if (!object->noDataFile && access->DataPath(object) != dataPath) RemoveFile(dataPath);
      } else if (!conversion) {
        object->definitionChanged = 1;
        if (access->WriteObject(object, 0, 0, 1)) {
          // Refused after its import: the level lets it go again.
          accept = false;
          access->Unlink(object, 1);
        }
      }
    }
  } else if (bad) {
    ++badEntries;
  }
  if (!accept) {
    ++refused;
    // The files of a refused entry go, except for imports, size filters and a copy
    // that shares its files with the object kept.
    if (!ShuttingDown() && !context.import && !filtered && !sameFiles) {
      RemoveFile(definitionPath);
      if (!object->noDataFile) RemoveFile(dataPath);
    }
  } else {
    ++accepted;
  }
  ObjectRead(object, accept ? 1 : 0, 0);
  object->Release();
  return 0;
}

int DISKREADER::ReadStore(const char* directory, const char* filterText, int import,
                          int topLevel) {
  CONTEXT context;
  context.import = import;
  context.topLevel = topLevel;
  context.directory = directory ? directory : access->Directory();
  if (topLevel) {
    accepted = badEntries = refused = 0;
    m_converting = 0;
    m_sawSubdirectory = 0;
  }
  if (filterText && *filterText) {
    std::string text = filterText;
    size_t comma = text.find(',');
    context.filter.name = text.substr(0, std::min<size_t>(comma, 63));
    if (comma != std::string::npos) {
      std::string bounds = text.substr(comma + 1);
      context.filter.minimum = std::atoll(bounds.c_str());
      size_t dash = bounds.find('-');
      if (dash != std::string::npos) context.filter.maximum = std::atoll(bounds.c_str() + dash + 1);
    }
  }
  auto inDirectory = [&](const std::string& name) {
    return context.directory.empty() ? name : context.directory + "/" + name;
  };
  std::string indexPath = inDirectory(kStoreIndexName);
  int error = 0;
  int badBefore = badEntries;
  bool fromIndex = false;
  if (useIndex && topLevel) {
    bool markerClean = true;
    if (FILE* marker = std::fopen(inDirectory(kStoreMarkerName).c_str(), "rb")) {
      uint32_t word = 1;
      markerClean = std::fread(&word, 4, 1, marker) == 1 && word == 0;
      std::fclose(marker);
    }
    if (markerClean) {
      FILESTREAM index;
      if (index.Open(indexPath.c_str(), kStoreIndexBuffer, 1) == 0) {
        uint32_t remaining = ReadIndexCount(index);
        if (remaining >= 1) {
          fromIndex = true;
          context.fromIndex = 1;
          // Bounded by the count and by the file's end.
          while (remaining > 0 && !ShuttingDown()) {
            ENTRY entry(EntryOwner());
            int result = access->entryReaderWriter(access, &index, nullptr, 1, &entry.record);
            if (result) {
              error = result;
              break;
            }
            entry.Take();
            if (entry.objectNumber == 0) {
              error = kStoreBadRecord;
              break;
            }
            std::string base = access->FormatBaseName(entry.ownerNumber, entry.objectNumber);
            ReadOneEntry(context, entry, inDirectory(base + access->DefinitionExtension()),
                         inDirectory(base + access->DataExtension()), 1, 0);
            --remaining;
          }
        }
        index.Close();
      }
      if (fromIndex && !import && !access->readOnly && PatchIndexCount(indexPath, 0) != 0)
        RemoveFile(indexPath);
    }
  }
  if (fromIndex && error && !ShuttingDown()) {
    // A damaged index: the definition files on disk still name every object.
    // Rebuild from a scan; copies already read keep their files.
    RemoveFile(indexPath);
    fromIndex = false;
    error = 0;
  }
  if (!fromIndex) {
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(context.directory.empty() ? "." : context.directory, ec);
    if (ec) {
      if (topLevel) access->directoryUsable = 0;
      return -1;
    }
    // Bounded by the directory's entries, listed before any file is added or removed.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    if (topLevel) BeginScan();
    for (const std::string& name : names) {
      if (ShuttingDown()) break;
      if (name.empty() || name[0] == '.') continue;
      size_t dot = name.find('.');
      if (dot == std::string::npos) {
        if (topLevel && access->ownerSubdirectories && !m_converting && IsHexNumber(name) &&
            fs::is_directory(inDirectory(name), ec)) {
          if (ReadStore(inDirectory(name).c_str(), filterText, import, 0) <= 0)
            m_sawSubdirectory = 1;
        }
        continue;
      }
      if (strcasecmp(name.c_str() + dot, access->DefinitionExtension().c_str()) != 0) continue;
      std::string definitionPath = inDirectory(name);
      std::string dataPath = inDirectory(name.substr(0, dot) + access->DataExtension());
      ENTRY entry(EntryOwner());
      int result = ReadEntryFile(definitionPath, &entry, nullptr);
      if (result || entry.storeName.empty() || entry.objectName.empty()) {
        ++badEntries;
        if (result == 0 && !import) {
          RemoveFile(definitionPath);
          RemoveFile(dataPath);
        }
        continue;
      }
      ReadOneEntry(context, entry, definitionPath, dataPath, 0, topLevel);
    }
    if (topLevel) EndScan();
  }
  if (topLevel) EndRead();
  if (topLevel && m_converting) {
    m_converting = 0;
    EndConvert();
  }
  if (error || ShuttingDown()) {
    if (!import) access->directoryUsable = 0;
    return error ? error : -1;
  }
  return -(badEntries - badBefore);
}
