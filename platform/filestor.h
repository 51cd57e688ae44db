// Record files: object-stream records kept in a disk file through the C run
// time's stdio. By default each record is preceded by its length (4 bytes,
// little-endian); without the prefix the file is a row of fixed-size records,
// record n at byte offset n x size (the buffer swap files).
//
// Failures are result codes, never raised: 9999 the file could not be opened,
// 9998 a seek, read or write error, 9996 a short or oversized record or a seek
// without a record size, 9994 no space left on the device. Once a code is set
// every later operation answers it without touching the file until the next Open.
#pragma once
#include <cstdint>
#include <cstdio>

#include "platform/baseitem.h"
#include "platform/idcontrol.h"
#include "platform/objstrea.h"

// Result codes of record files.
inline constexpr int kFileOpenFailed = 9999;
inline constexpr int kFileIoError = 9998;
inline constexpr int kFileBadRecord = 9996;
inline constexpr int kFileNoSpace = 9994;

class FILESTREAM : public STREAMDEST {
 public:
  FILESTREAM() = default;
  ~FILESTREAM() override;

  // Modes: 1 read ("rb"); 2 write ("wb"); 3 update: "r+b" with the open-existing
  // flag (falling back to "w+b"), else "w+b"; 4 write, creating a missing
  // directory once. Answers the result code (-1 when no buffer could be had).
  int Open(const char* name, uint32_t bufferSize = 0, int mode = 3) override;
  int Close() override;
  // The next record into the stream buffer; the end of the file sets the end flag with 0.
  int ReadRecord() override;
  // The buffer's contents (start to cursor) as one record.
  int WriteRecord() override;
  // Exactly the span's length, raw, with no prefix.
  int Read(TEXTSPAN span) override;
  int Write(TEXTSPAN span) override;

  // Pushes written bytes out of the C run time's buffer to the file, so that a
  // failing write shows now (9994 or 9998) rather than at a later seek or close.
  int Flush();

  int IsFileOpen() const { return m_file != nullptr; }

  // Set by the owner before or between operations.
  int32_t recordLength = 0;      // length of the record last read or written
  int32_t fixedRecordSize = 0;   // record size for seeks and files without prefix (0 none)
  int32_t recordCounter = 0;     // number of the next record
  int32_t pendingSeek = -1;      // record to position at before the next transfer (-1 none)
  int32_t lengthPrefix = 1;      // each record is preceded by its 4-byte length
  int32_t openExisting = 0;      // mode 3 opens an existing file instead of creating one
  int32_t ownerOnly = 0;         // files opened for writing are readable by their owner only

 private:
  enum class LASTOP { NONE, READ, WRITE };
  // Carries out a pending seek; also puts a seek between a read and a write, which
  // stdio requires on update streams. Answers the result code.
  int Position(LASTOP next);
  // 9994 for a full device, else 9998, unless a code is already set.
  void WriteFailed(int error);

  FILE* m_file = nullptr;
  LASTOP m_lastOp = LASTOP::NONE;
};

// One descriptor of a FILESTORE: four 32-bit values and two bytes.
class FILEITEM : public virtual BASEITEM {
  WD_CLASSINFO(FILEITEM, "FILEITEM", "FIIa")
 public:
  // The descriptor's bytes inside a store body; missing words read as 0.
  void WriteItem(STREAMBUF* buffer) const;
  void ReadItem(STREAMBUF* buffer);

  uint32_t values[4] = {0, 0, 0, 0};
  uint8_t bytes[2] = {0, 0};
};

// A record file of fixed-size records opened for update, with two descriptors
// and an allocator of record numbers; its body keeps them.
class FILESTORE : public FILESTREAM, public STREAMABLE {
  WD_CLASSINFO(FILESTORE, "FILESTORE", "FISa")
 public:
  explicit FILESTORE(int32_t recordSize = 0) { fixedRecordSize = recordSize; }

  // Always mode 3; a store without a record size is refused (9999).
  int Open(const char* name, uint32_t bufferSize = 0, int mode = 3) override;
  // Class tag, record count, both descriptors, then the record-number allocator.
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int) override { return kPinnedBodyMedium; }

  uint32_t recordCount = 0;
  FILEITEM items[2];
  IDCONTROL recordIds;
};
