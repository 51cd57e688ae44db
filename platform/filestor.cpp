/*
 * Reads and writes records in C stdio files, and builds a store of fixed-size records on top. Open
 * resets the stream's state and picks the stdio mode; after that each transfer goes through
 * Position, which carries out a requested seek and the switch between reading and writing.
 * ReadRecord and WriteRecord move one record through m_buffer, while Read and Write go straight to
 * the caller's span. The first error stays in m_result and stops later transfers until the stream
 * is opened again.
 */
#include "platform/filestor.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "platform/password.h"
#include "platform/sysserv.h"

FILESTREAM::~FILESTREAM() {
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

namespace {
// Files that may hold secrets are restricted to their owner before anything is written.
FILE* OpenFile(const char* name, const char* how, int ownerOnly) {
  return ownerOnly ? OpenOwnerOnly(name, how) : std::fopen(name, how);
}

FILE* OpenForMode(const char* name, int mode, int openExisting, int ownerOnly) {
  switch (mode) {
    case 1:
      return OpenFile(name, "rb", 0);
    case 2:
      return OpenFile(name, "wb", ownerOnly);
    case 3:
      // "r+b" keeps the contents but fails on a missing file, which "w+b" then creates; "w+b"
      // alone would empty an existing one.
      if (openExisting) {
        if (FILE* f = OpenFile(name, "r+b", ownerOnly)) return f;
      }
      return OpenFile(name, "w+b", ownerOnly);
    case 4: {
      FILE* f = OpenFile(name, "wb", ownerOnly);
      // "wb" creates the file itself, so ENOENT points to a missing directory: create it and try
      // once more.
      if (!f && errno == ENOENT && MakeDirectory(name, 1)) f = OpenFile(name, "wb", ownerOnly);
      return f;
    }
    default:
      return nullptr;
  }
}
}  // namespace

int FILESTREAM::Open(const char* name, uint32_t bufferSize, int mode) {
  // A stream opened again lets go of its earlier file first.
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  m_lastOp = LASTOP::NONE;
  recordLength = 0;
  recordCounter = 0;
  // -1 means no seek is wanted; 0 is a valid target, the first record.
  pendingSeek = -1;
  m_result = 0;
  m_end = 0;
  m_open = 0;
  if (!Set(name, bufferSize, mode, 1)) return -1;

  m_file = OpenForMode(m_name, mode, openExisting, ownerOnly);
  m_buffer.StartWrite();
  m_buffer.SetActive(0);
  if (!m_file) {
    // A buffer supplied from outside is not this stream's to free.
    if (!m_externalBuffer) m_buffer.Free();
    m_result = kFileOpenFailed;
  }
  if (m_result == 0) m_open = 1;
  return m_result;
}

// Keeps the first error. Callers set errno to 0 before the stdio call, so a leftover ENOSPC is not
// taken for a full disk.
void FILESTREAM::WriteFailed(int error) {
  if (m_result == 0) m_result = error == ENOSPC ? kFileNoSpace : kFileIoError;
}

int FILESTREAM::Close() {
  if (m_file) {
    errno = 0;
    // fclose writes out what stdio still buffers, so a full disk may show only here. The pointer
    // is invalid afterwards even on failure.
    if (std::fclose(m_file) != 0) WriteFailed(errno);
  }
  m_file = nullptr;
  m_lastOp = LASTOP::NONE;
  return STREAMDEST::Close();
}

// Record 3 with a fixed size of 128 seeks to byte 384 and sets recordCounter to 3. The request is
// used once. Records of varying length have no computable offset, hence the fixed size is
// required.
int FILESTREAM::Position(LASTOP next) {
  if (m_result) return m_result;
  if (!m_file) return m_result = kFileIoError;
  if (pendingSeek >= 0) {
    if (fixedRecordSize <= 0) return m_result = kFileBadRecord;
    // Widened before multiplying so that large files do not overflow 32 bits.
    off_t at = off_t(pendingSeek) * off_t(fixedRecordSize);
    // A seek first writes out what is buffered: a full device shows here too.
    errno = 0;
    if (fseeko(m_file, at, SEEK_SET) != 0) {
      WriteFailed(errno);
      return m_result;
    }
    recordCounter = pendingSeek;
    pendingSeek = -1;
    if (next == LASTOP::READ) m_end = 0;
  } else if (m_lastOp != LASTOP::NONE && m_lastOp != next) {
    // Update streams need a positioning call between reading and writing.
    errno = 0;
    if (fseeko(m_file, 0, SEEK_CUR) != 0) {
      WriteFailed(errno);
      return m_result;
    }
  }
  m_lastOp = next;
  return 0;
}

// Has three outcomes: a record in m_buffer (0), the end of the file (0 with m_end set and an empty
// buffer), or an error code.
int FILESTREAM::ReadRecord() {
  if (!Usable()) return m_result;
  Position(LASTOP::READ);
  size_t capacity = m_buffer.Size();
  if (m_result == 0 && !m_end) {
    if (lengthPrefix) {
      uint8_t prefix[4];
      size_t got = std::fread(prefix, 1, sizeof prefix, m_file);
      // No bytes at all is a clean end; 1 to 3 bytes mean a cut-off prefix. The length is
      // little-endian: bytes 5, 1, 0, 0 give 261.
      if (got == 0 && !std::ferror(m_file)) {
        m_end = 1;
      } else if (got != sizeof prefix) {
        m_result = std::ferror(m_file) ? kFileIoError : kFileBadRecord;
      } else {
        uint32_t length = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 |
                          uint32_t(prefix[2]) << 16 | uint32_t(prefix[3]) << 24;
        // Checked before the data is read, since a damaged length would otherwise run past the
        // buffer.
        if (length > capacity || length > uint32_t(INT32_MAX))
          m_result = kFileBadRecord;
        else
          recordLength = int32_t(length);
      }
    } else {
      if (recordLength == 0) recordLength = fixedRecordSize;
      // A fixed size beyond the buffer would overrun it.
      if (recordLength < 0 || size_t(recordLength) > capacity) m_result = kFileBadRecord;
    }
  }
  if (m_result == 0 && !m_end) {
    size_t want = size_t(recordLength);
    // Without a length prefix the end of the file shows here too, as a short read giving
    // kFileBadRecord.
    if (want > 0 && std::fread(m_buffer.Start(), 1, want, m_file) != want) {
      m_result = kFileBadRecord;
    } else {
      // A record of length 0 reads as an empty record.
      m_buffer.StartRead(want);
      ++recordCounter;
      return 0;
    }
  }
  if (m_result) {
    // Readers stop at once: the buffer looks full and the code is set.
    m_buffer.StartRead(capacity);
  } else {
    // End of the file: nothing to read.
    m_buffer.StartRead(0);
  }
  return m_result;
}

int FILESTREAM::WriteRecord() {
  if (!Usable()) return m_result;
  recordLength = int32_t(m_buffer.Used());
  Position(LASTOP::WRITE);
  if (m_result == 0) {
    if (lengthPrefix) {
      uint32_t length = uint32_t(recordLength);
      uint8_t prefix[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                           uint8_t(length >> 24)};
      errno = 0;
      if (std::fwrite(prefix, 1, sizeof prefix, m_file) != sizeof prefix) WriteFailed(errno);
    }
    if (m_result == 0 && recordLength > 0) {
      errno = 0;
      if (std::fwrite(m_buffer.Start(), 1, size_t(recordLength), m_file) != size_t(recordLength))
        WriteFailed(errno);
    }
    if (m_result == 0) ++recordCounter;
  }
  // The buffer restarts even after a failed write, so the next record does not begin with this
  // one's bytes.
  m_buffer.StartWrite();
  return m_result;
}

// Transfers raw bytes with no prefix, yet counts as one record; a negative length is treated as 0.
int FILESTREAM::Read(TEXTSPAN span) {
  if (!Usable()) return m_result;
  if (Position(LASTOP::READ)) return m_result;
  size_t want = span.length > 0 ? size_t(span.length) : 0;
  if (want > 0 && std::fread(span.text, 1, want, m_file) != want) return m_result = kFileBadRecord;
  ++recordCounter;
  return 0;
}

int FILESTREAM::Write(TEXTSPAN span) {
  if (!Usable()) return m_result;
  if (Position(LASTOP::WRITE)) return m_result;
  size_t want = span.length > 0 ? size_t(span.length) : 0;
  errno = 0;
  if (want > 0 && std::fwrite(span.text, 1, want, m_file) != want) {
    WriteFailed(errno);
    return m_result;
  }
  ++recordCounter;
  return 0;
}

int FILESTREAM::Flush() {
  if (!Usable()) return m_result;
  errno = 0;
  // Pushes out stdio's buffer only; a record still being built in m_buffer waits for WriteRecord.
  if (m_file && std::fflush(m_file) != 0) WriteFailed(errno);
  return m_result;
}

// ---- FILESTORE ----

void FILEITEM::WriteItem(STREAMBUF* buffer) const {
  for (uint32_t v : values) buffer->WriteWord(v);
  buffer->Write(bytes, sizeof bytes);
}

void FILEITEM::ReadItem(STREAMBUF* buffer) {
  for (uint32_t& v : values)
    if (!buffer->ReadWord(&v)) v = 0;
  // Cleared first so that bytes a short record does not supply read as 0.
  bytes[0] = bytes[1] = 0;
  buffer->Read(bytes, sizeof bytes);
}

int FILESTORE::Open(const char* name, uint32_t bufferSize, int) {
  // Records are located by number times size, so a store without a size is refused before the file
  // is touched. The mode argument is ignored in favour of update mode.
  if (fixedRecordSize <= 0) {
    m_result = kFileOpenFailed;
    return m_result;
  }
  return FILESTREAM::Open(name, bufferSize, 3);
}

// ReadBody must take the fields in this same order: tag, count, items, ids.
int FILESTORE::WriteBody(STREAMBUF* buffer) {
  buffer->WriteWord(ClassTag());
  buffer->WriteWord(recordCount);
  for (const FILEITEM& item : items) item.WriteItem(buffer);
  buffer->WriteObject(&recordIds);
  return m_errorCode ? 0 : 1;
}

int FILESTORE::ReadBody(STREAMBUF* buffer) {
  uint32_t tag = 0;
  // Read only to step past it; the value is not compared.
  if (!buffer->ReadWord(&tag)) tag = 0;
  if (!buffer->ReadWord(&recordCount)) recordCount = 0;
  for (FILEITEM& item : items) item.ReadItem(buffer);
  // A body that ends after the items leaves recordIds as it was.
  if (buffer->Remaining() > 0) buffer->ReadObject(&recordIds);
  return m_errorCode ? 0 : 1;
}
