// The file side of the disk levels: object files, the I/O thread, the index and
// the rebuild of a store at start.
#include "platform/diskacce.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/abend.h"
#include "platform/spsystem.h"
#include "platform/sysserv.h"
#include "platform/trace.h"
#include "os/osthread.h"

namespace fs = std::filesystem;

namespace {

// A record file: each record preceded by its 4-byte little-endian length; raw
// transfers carry bytes without a prefix. Modes: 1 "rb", 2 "wb", 3 "r+b" (an
// existing file), 4 "wb" creating a missing directory.
class DISKFILE : public STREAMDEST {
 public:
  ~DISKFILE() override { Close(); }

  int Open(const char* name, uint32_t recordSize, int mode) override {
    STREAMDEST::Open(name, recordSize ? recordSize : kStoreIndexBuffer, mode);
    const char* how = mode == 1 ? "rb" : mode == 3 ? "r+b" : "wb";
    m_file = std::fopen(name, how);
    if (!m_file && mode == 4 && errno == ENOENT && MakeDirectory(name, 1))
      m_file = std::fopen(name, how);
    if (!m_file) {
      m_errno = errno;
      m_result = kStoreOpenFailed;
    }
    return m_result;
  }

  int Close() override {
    if (m_file) {
      if (m_buffer.IsActive() && m_buffer.Used() > 0 && m_mode != 1) WriteRecord();
      if (std::fclose(m_file) != 0 && m_result == 0) Failed();
      m_file = nullptr;
    }
    if (m_open) STREAMDEST::Close();
    return m_result;
  }

  int ReadRecord() override {
    if (!Usable()) return m_result;
    uint8_t prefix[4];
    size_t got = std::fread(prefix, 1, 4, m_file);
    if (got == 0 && !std::ferror(m_file)) {
      m_end = 1;
      m_result = kStoreBadRecord;  // a record was expected
    } else if (got != 4) {
      m_result = kStoreBadRecord;
    } else {
      uint32_t length = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 |
                        uint32_t(prefix[2]) << 16 | uint32_t(prefix[3]) << 24;
      if (length > m_buffer.Size() || std::fread(m_buffer.Start(), 1, length, m_file) != length) {
        m_result = kStoreBadRecord;
      } else {
        m_buffer.StartRead(length);
        m_buffer.SetActive(1);
        return 0;
      }
    }
    m_buffer.StartRead(0);
    return m_result;
  }

  int WriteRecord() override {
    if (!Usable()) {
      m_buffer.StartWrite();
      return m_result;
    }
    uint32_t length = uint32_t(m_buffer.Used());
    uint8_t prefix[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                         uint8_t(length >> 24)};
    if (std::fwrite(prefix, 1, 4, m_file) != 4 ||
        std::fwrite(m_buffer.Start(), 1, length, m_file) != length)
      Failed();
    m_buffer.StartWrite();
    m_buffer.SetActive(0);
    return m_result;
  }

  int Read(TEXTSPAN span) override {
    if (span.length <= 0) return m_result;
    if (std::fread(span.text, 1, size_t(span.length), m_file) != size_t(span.length))
      m_result = kStoreBadRecord;
    return m_result;
  }

  int Write(TEXTSPAN span) override {
    if (span.length > 0 &&
        std::fwrite(span.text, 1, size_t(span.length), m_file) != size_t(span.length))
      Failed();
    return m_result;
  }

  int LastErrno() const { return m_errno; }

 private:
  void Failed() {
    m_errno = errno;
    if (m_result == 0) m_result = errno == ENOSPC ? kStoreDiskFull : kStoreIoError;
  }

  FILE* m_file = nullptr;
  int m_errno = 0;
};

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
uint32_t ReadIndexCount(DISKFILE& file) {
  STREAMCOUNT count;
  if (!file.ReadObject(&count) || file.Result()) return 0;
  return count.count;
}

// Rewrites the count record in place, keeping the entries behind it.
int PatchIndexCount(const std::string& path, uint32_t value) {
  DISKFILE file;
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

}  // namespace

// ---- index entries -------------------------------------------------------------

void DISKENTRY::Clear() {
  storeName.clear();
  objectName.clear();
  objectNumber = totalSize = ownerNumber = 0;
  relation = 0;
}

int DISKENTRY::WriteBody(STREAMBUF* buffer) {
  STREAMHEADER header;
  for (const std::string* name : {&storeName, &objectName}) {
    header.length = uint32_t(name->size());
    buffer->BeginWrite(header);
    buffer->Write(name->data(), name->size());
    buffer->EndWrite();
  }
  buffer->WriteWord(objectNumber);
  buffer->WriteWord(totalSize);
  buffer->WriteWord(ownerNumber);
  buffer->Write(&relation, 1);
  return m_errorCode ? 0 : 1;
}

int DISKENTRY::ReadBody(STREAMBUF* buffer) {
  Clear();
  for (std::string* name : {&storeName, &objectName}) {
    STREAMHEADER header;
    buffer->BeginRead(&header);
    name->resize(buffer->Remaining());
    name->resize(buffer->Read(name->data(), name->size()));
    buffer->EndRead();
  }
  if (!buffer->ReadWord(&objectNumber)) objectNumber = 0;
  if (!buffer->ReadWord(&totalSize)) totalSize = 0;
  if (!buffer->ReadWord(&ownerNumber)) ownerNumber = 0;
  uint8_t flag = 0;
  relation = buffer->Read(&flag, 1) == 1 && flag ? 1 : 0;
  return m_errorCode ? 0 : 1;
}

uint32_t DISKENTRY::BodySize(int forHeader) {
  return forHeader ? uint32_t(storeName.size() + objectName.size() + 76) : 76;
}

// ---- DISKACCESS ------------------------------------------------------------------

DISKACCESS::DISKACCESS(const char* directory, const char* definitionExtension,
                       const char* dataExtension)
    : m_definitionExtension(definitionExtension ? definitionExtension : ""),
      m_dataExtension(dataExtension ? dataExtension : "") {
  SetDirectory(directory);
}

DISKACCESS::~DISKACCESS() {
  if (m_thread.joinable()) {
    if (!stopRequested) Close(1, nullptr, 0, 0);
    if (m_thread.joinable()) m_thread.join();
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

std::string DISKACCESS::FileBaseName(DISKITEM* object) const {
  return FormatBaseName(object->GetOwnerNumber(), object->ObjectNumber());
}

std::string DISKACCESS::StorePath(const std::string& relative) const {
  return m_directory.empty() ? relative : m_directory + "/" + relative;
}

std::string DISKACCESS::DefinitionPath(DISKITEM* object) const {
  return StorePath(FileBaseName(object) + m_definitionExtension);
}

std::string DISKACCESS::DataPath(DISKITEM* object) const {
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
  if (startThread && directoryUsable && !m_thread.joinable()) {
    stopRequested = 0;
    closed = 0;
    m_started.Reset();
    m_thread = std::thread([this] {
      prctl(PR_SET_NAME, "I/O-Service-Thr", 0, 0, 0);  // "I/O-Service-Thread", cut to 15
      ServiceThread();
    });
    m_started.Wait(-1);
    return threadRunning;
  }
  return directoryUsable;
}

int DISKACCESS::Close(int discard, void* window, uint32_t command, uintptr_t parameter) {
  if (m_thread.joinable() && !stopRequested) {
    int asynchronous = 0;
    if (discard || closed) {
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
    m_thread.join();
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
    DISKFILE file;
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
  DISKITEM* object;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_writeQueue.empty()) return 0;
    object = m_writeQueue.front();
    m_writeQueue.pop_front();
    ++m_busy;
  }
  if (object->pageOutQueued) {
    object->pageOutQueued = 0;
    object->Release();
  } else if (object->queuedWrite) {
    object->queuedWrite = 0;
    if (!object->prepared) {
      object->Release();
    } else {
      object->AddRef();  // kept over a failure so that the failure can be handled
      int result = WriteObject(object, 1, dropAfterWrite, 1);
      if (result) WriteFailed(object);
      object->Release();
    }
  } else if (object->beingRemoved) {
    if (object->pendingReads > 0) {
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
  DISKITEM* object = step.object;
  int result = 0;
  if (object) {
    --object->pendingReads;
    if (object->dataExternal) {
      result = ReadObject(object, object->dataWanted);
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

void DISKACCESS::WriteFailed(DISKITEM* object) {
  // The object stays marked unsaved (WriteObject did it); the next save retries.
  if (removeOnWriteFailure) RemoveObject(object, 1, 1);
}

void DISKACCESS::QueueWrite(DISKITEM* object) {
  if (object->queuedWrite || readOnly) return;
  if (threadRunning && !closed) {
    object->AddRef();
    {
      std::lock_guard<std::mutex> lock(m_queueLock);
      object->queuedWrite = 1;
      m_writeQueue.push_back(object);
    }
    m_work.Post();
    return;
  }
  object->AddRef();
  if (WriteObject(object, 0, dropAfterWrite, 1)) WriteFailed(object);
  object->Release();
}

int DISKACCESS::RequestRead(DISKITEM* object, DISKWAITER* waiter, int withoutData, int32_t limit) {
  if (!withoutData) {
    if (limit == -1 || object->readLimit == -1)
      object->readLimit = -1;
    else
      object->readLimit = std::max(object->readLimit, limit);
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
    ++object->pendingReads;
    if (!withoutData) object->dataWanted = 1;
    waiter->waiting = 1;
    m_readQueue.push_back({waiter, object});
  }
  m_work.Post();
  return 0;
}

int DISKACCESS::RemoveObject(DISKITEM* object, int release, int now) {
  if (closed) {
    Unlink(object, now);
    return 1;
  }
  if (object->beingRemoved) return 0;
  // This reference lasts until the files are gone; with release its drop may end
  // the object, without release the caller still holds one.
  object->AddRef();
  object->beingRemoved = 1;
  Unlink(object, now);
  if (readOnly) {
    object->beingRemoved = 0;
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
    object->Release();
  return 1;
}

void DISKACCESS::Unlink(DISKITEM*, int) {}

void DISKACCESS::ReleaseObject(DISKITEM* object) { object->Release(); }

int DISKACCESS::IsExternal(DISKITEM* object) { return object->dataExternal; }

void DISKACCESS::AfterService() {}

void DISKACCESS::AfterIndex(int) {}

int DISKACCESS::WriteIndex(STREAMDEST* stream) {
  return indexHook ? indexHook(this, stream, indexUserData) : 0;
}

void DISKACCESS::DeleteFiles(DISKITEM* object) {
  m_fileLock.Enter();
  object->beingRemoved = 0;
  object->definitionChanged = 0;
  object->dataChanged = 0;
  object->dataSaved = 0;
  object->dataExternal = 0;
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

int DISKACCESS::ReadWriteIndexEntry(DISKACCESS* store, STREAMDEST* stream, DISKITEM* object,
                                    int mode, DISKENTRY* entry) {
  DISKENTRY local;
  if (!entry) entry = &local;
  if (mode == 1) {
    entry->Clear();
    if (!stream->ReadObject(entry) && stream->Result() == 0) return kStoreBadRecord;
    return stream->Result();
  }
  entry->Clear();
  object->FillEntry(entry);
  entry->objectNumber = object->ObjectNumber();
  entry->ownerNumber = store && store->ownerSubdirectories ? object->GetOwnerNumber() : 0;
  entry->totalSize = uint32_t(object->DataLength(0) + object->DataLength(1));
  stream->WriteObject(entry);
  return stream->Result();
}

int DISKACCESS::PrepareForIndex(DISKITEM* object) {
  if (!object->dataSaved) WriteObject(object, 0, 0, 1);
  if (object->storable && !object->beingRemoved) return 1;
  DeleteFiles(object);
  return 0;
}

int DISKACCESS::WriteObject(DISKITEM* object, int dropReference, int dropAfter, int trace) {
  m_fileLock.Enter();
  int result = 0;
  for (int attempt = 0;; ++attempt) {
    bool needDefinition = object->definitionChanged || !object->dataSaved;
    bool needData = object->dataChanged || !object->dataSaved;
    bool wroteData = false;
    result = 0;
    std::string failedPath;
    if (diskFull) {
      result = kStoreDiskFull;
    } else {
      if (needDefinition) {
        std::string path = DefinitionPath(object);
        DISKFILE file;
        result = file.Open(path.c_str(), kStoreIndexBuffer, 4);
        if (result == 0 && entryReaderWriter) entryReaderWriter(this, &file, object, 2, nullptr);
        if (file.Result() == 0) {
          object->KeepDataOut(1);
          file.WriteObject(object->Definition());
          object->KeepDataOut(0);
        }
        int closeResult = file.Close();
        if (result == 0) result = closeResult;
        if (result == 0)
          object->definitionChanged = 0;
        else
          failedPath = path;
      }
      if (result == 0 && needData && !object->dataExternal && !object->noDataFile) {
        std::string path = DataPath(object);
        DISKFILE file;
        result = file.Open(path.c_str(), kStoreIndexBuffer, 4);
        if (result == 0) result = object->WriteData(&file);
        int closeResult = file.Close();
        if (result == 0) result = closeResult;
        if (result == 0) {
          object->dataChanged = 0;
          wroteData = true;
        } else {
          failedPath = path;
        }
      }
    }
    if (result == 0) {
      object->dataSaved = 1;
      if (wroteData) object->dataExternal = 0;
    } else {
      object->dataSaved = 0;
      if (trace) WD_TRACE(TRC_CACHE, 6, "ss", "WRITE", failedPath.c_str());
    }
    if (result == kStoreDiskFull) {
      diskFull = 1;
      if (!diskFullHandler) Abend("DSK001", this, sizeof *this);
      if (attempt < 16 && diskFullHandler(this, object, 2)) {
        diskFull = 0;
        continue;
      }
    }
    break;
  }
  // Callers hold one reference of their own over the write, besides the level's
  // and (with dropReference) the queue's.
  if (result == 0 && dropAfter && !object->noDataFile &&
      object->RefCount() <= 2 + dropReference) {
    // Nobody else uses the bytes: keep them on disk only.
    object->dataExternal = 1;
    object->DropData();
  }
  m_fileLock.Leave();
  if (dropReference) object->Release();
  return result;
}

int DISKACCESS::ReadObject(DISKITEM* object, int withData) {
  m_fileLock.Enter();
  int result = 0;
  std::string failedPath;
  if (!object->prepared) {
    std::string path = DefinitionPath(object);
    DISKFILE file;
    result = file.Open(path.c_str(), kStoreIndexBuffer, 1);
    if (result == 0 && entryReaderWriter) {
      DISKENTRY entry;
      result = entryReaderWriter(this, &file, object, 1, &entry);
    }
    if (result == 0 && !file.ReadObject(object->Definition()))
      result = file.Result() ? file.Result() : kStoreBadRecord;
    file.Close();
    if (result == 0) {
      object->prepared = 1;
      object->definitionChanged = 0;
    } else {
      failedPath = path;
    }
  }
  object->dataSaved = 1;
  object->dataExternal = 1;
  if (result == 0 && withData && !object->noDataFile) {
    std::string path = DataPath(object);
    int64_t data = object->DataLength(0);
    int64_t alt = object->DataLength(1);
    DISKFILE file;
    result = file.Open(path.c_str(), kStoreIndexBuffer, 1);
    if (result == 0) {
      if (object->partial && alt && data < object->AltDataStart()) {
        result = object->ReadData(&file, 0, data);
        if (result == 0) result = object->ReadData(&file, 1, alt);
      } else {
        object->DropAltData();  // the parts join: DATA takes every byte
        result = object->ReadData(&file, 0, data + alt);
      }
    }
    file.Close();
    if (result == 0) {
      object->dataChanged = 0;
      object->dataExternal = 0;
    } else {
      object->dataSaved = 0;
      failedPath = path;
    }
  }
  object->readLimit = 0;
  object->dataWanted = 0;
  WD_TRACE(TRC_CACHE, 4, "pli", this, object->ObjectNumber(), result);
  if (result) WD_TRACE(TRC_CACHE, 6, "ss", "READ", failedPath.c_str());
  m_fileLock.Leave();
  return result;
}

int DISKACCESS::ImportObject(DISKITEM* object, int, const char* sourceDataPath) {
  m_fileLock.Enter();
  int ok = 1;
  std::string own = DataPath(object);
  if ((sourceDataPath || object->prepared) && !object->noDataFile) {
    // An object without a data file has nothing to compare.
    int64_t size = FileSize(sourceDataPath ? sourceDataPath : own);
    if (size != object->DataLength(0) + object->DataLength(1)) ok = 0;
  }
  if (ok && sourceDataPath && !object->noDataFile && own != sourceDataPath) {
    DISKFILE source, target;
    ok = source.Open(sourceDataPath, kDataCopyChunk, 1) == 0 &&
         target.Open(own.c_str(), kDataCopyChunk, 4) == 0;
    int64_t left = object->DataLength(0) + object->DataLength(1);
    std::vector<char> chunk(kDataCopyChunk);
    while (ok && left > 0) {
      int32_t n = int32_t(std::min<int64_t>(left, kDataCopyChunk));
      ok = source.Read(TEXTSPAN(chunk.data(), n)) == 0 && target.Write(TEXTSPAN(chunk.data(), n)) == 0;
      left -= n;
    }
    source.Close();
    if (target.Close() != 0) ok = 0;
    if (!ok) RemoveFile(own);
  }
  if (ok && sourceDataPath) {
    std::string path = DefinitionPath(object);
    DISKFILE file;
    int result = file.Open(path.c_str(), kStoreIndexBuffer, 4);
    if (result == 0 && entryReaderWriter) entryReaderWriter(this, &file, object, 2, nullptr);
    if (file.Result() == 0) {
      object->KeepDataOut(1);
      file.WriteObject(object->Definition());
      object->KeepDataOut(0);
    }
    if (file.Close() != 0 || result != 0) ok = 0;
  }
  if (ok) {
    object->dataSaved = 1;
    object->dataExternal = 1;
    object->definitionChanged = 0;
    object->dataChanged = 0;
  }
  m_fileLock.Leave();
  return ok;
}

// ---- DISKREADER ------------------------------------------------------------------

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

DISKITEM* DISKREADER::CreateObject(void*, const std::string&, uint32_t, int) { return nullptr; }
void* DISKREADER::CreateOwner(const std::string&, const std::string&, uint32_t, int) {
  return nullptr;
}
DISKITEM* DISKREADER::FindObject(void*, const std::string&, int) { return nullptr; }
void* DISKREADER::FindOwner(const std::string&, uint32_t) { return nullptr; }
uint32_t DISKREADER::GetOwnerNumber(void*) { return 0; }
void DISKREADER::BeginConvert() {}
void DISKREADER::EndConvert() {}
void DISKREADER::ObjectRead(DISKITEM*, int, int) {}
void DISKREADER::ReleaseDuplicate(void*, DISKITEM*) {}
void DISKREADER::EndRead() {}
void DISKREADER::BeginScan() {}
void DISKREADER::EndScan() {}

namespace {

bool ShuttingDown() { return SpBlock.control && SpBlock.control->shuttingDown; }

// Reads the entry and definition records of a definition file into the object
// (entry only when object is null). 0 or an error code.
int ReadDefinitionFile(DISKACCESS* access, const std::string& path, DISKENTRY* entry,
                       DISKITEM* object) {
  DISKFILE file;
  int result = file.Open(path.c_str(), kStoreIndexBuffer, 1);
  if (result == 0 && access->entryReaderWriter)
    result = access->entryReaderWriter(access, &file, object, 1, entry);
  if (result == 0 && object && !file.ReadObject(object->Definition()))
    result = file.Result() ? file.Result() : kStoreBadRecord;
  file.Close();
  return result;
}

}  // namespace

int DISKREADER::ReadOneEntry(CONTEXT& context, DISKENTRY& entry, const std::string& definitionPath,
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

  DISKITEM* existing = FindObject(owner, entry.objectName, 0);
  DISKITEM* object = CreateObject(owner, entry.objectName, entry.objectNumber, context.import);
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
    DISKENTRY again;
    read = ReadDefinitionFile(access, definitionPath, &again, object) == 0;
  } else {
    object->SetDataLength(entry.totalSize);
  }
  bool accept = object->ObjectNumber() && read &&
                (context.import || entry.objectNumber == 0 ||
                 entry.objectNumber == object->ObjectNumber());
  bool bad = !read;
  bool filtered = false;
  if (conversion && (!context.topLevel || m_sawSubdirectory)) accept = false;
  if (context.import && object->partial) accept = false;
  int64_t length = object->DataLength(0);
  if (accept && (length < filter.minimum || (filter.maximum && length > filter.maximum))) {
    accept = false;
    filtered = true;  // a size filter never deletes files
  }
  bool sameFiles = false;
  if (accept && existing) {
    int64_t mine = object->DataLength(0) + object->DataLength(1);
    int64_t theirs = existing->DataLength(0) + existing->DataLength(1);
    if (existing->StoreTime() > object->StoreTime() ||
        (existing->StoreTime() == object->StoreTime() && mine <= theirs))
      accept = false;
    sameFiles = existing->ObjectNumber() == object->ObjectNumber() &&
                existing->GetOwnerNumber() == object->GetOwnerNumber();
    if (accept) {
      if (!sameFiles && !context.import) access->DeleteFiles(existing);
      ReleaseDuplicate(owner, existing);
    }
  } else if (existing) {
    sameFiles = existing->ObjectNumber() == object->ObjectNumber();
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
        if (access->WriteObject(object, 0, 0, 1)) accept = false;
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
      DISKFILE index;
      if (index.Open(indexPath.c_str(), kStoreIndexBuffer, 1) == 0) {
        uint32_t remaining = ReadIndexCount(index);
        if (remaining >= 1) {
          fromIndex = true;
          context.fromIndex = 1;
          // Bounded by the count and by the file's end.
          while (remaining > 0 && !ShuttingDown()) {
            DISKENTRY entry;
            int result = access->entryReaderWriter(access, &index, nullptr, 1, &entry);
            if (result) {
              error = result;
              break;
            }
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
      DISKENTRY entry;
      int result = ReadDefinitionFile(access, definitionPath, &entry, nullptr);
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
