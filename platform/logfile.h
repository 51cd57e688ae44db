// LOGFILE: one log, a text file of time-stamped lines or a binary file of records.
// LOGBACKUP: dated log files for a log, listed oldest first in a profile section
// (the server keeps them in LOG.INI), of which only the newest few are kept.
//
// A LOGFILE serialises its own use: several threads may write one log at once and
// every line reaches the file whole. Lines end with LF. The file handle never
// leaves the object, so everything written goes through WriteLine or WriteRaw.
//
// Nothing written waits in a buffer: each line goes to the system in one write
// before the call returns, so it is in the file at once and survives the process.
// A write that fails (disk full, file too large, the descriptor gone) never stops
// the log for good: the failure is reported once (standard error and the failure
// hook), the file is opened again (one grown too large is moved aside as
// "<file>.1" ... and a new one started) and the line written once more; lines that
// still could not be written are counted, and the first line that can be written
// again is followed by one that says how many were lost and why.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/baseitem.h"
#include "platform/textspan.h"

class PROFILE;
class LOGMSG;

class LOGBACKUP {
 public:
  static constexpr uint32_t kMagic = MakeTag("LBAK");

  LOGBACKUP(const char* logName, PROFILE* profile, int count);
  LOGBACKUP(const LOGBACKUP&) = delete;
  LOGBACKUP& operator=(const LOGBACKUP&) = delete;

  // Keeps the profile and the count; a given section replaces the current one.
  // 0 (disabled) without a profile or with a count below 1, else 1.
  int Configure(PROFILE* profile, int count, const char* section);
  // The dated file name for today: "yy-mm-dd" for the log "SYSTEM", else the
  // log name's first 4 characters and "mmdd"; then the extension (".log" when
  // none is given), cut to the span. The span's length becomes the text length
  // plus 1. Answers the text.
  char* MakeName(TEXTSPAN& span, const char* extension) const;
  // Brings the list up to date for the file just opened at path and writes the
  // profile back: the path becomes the newest entry and the oldest entries beyond
  // the keep count are removed and their files deleted; keys of the list's form
  // that name no file are removed too. A file is deleted only
  // when it lies in the same directory as path, carries a dated name of this log
  // and is not the open file itself. 0 when disabled, else 1.
  int Rotate(const char* path);

  int IsEnabled() const { return m_enabled; }
  int KeepCount() const { return m_keep; }
  const char* Section() const { return m_section; }
  const char* KeyPrefix() const { return m_keyPrefix; }

 private:
  // 1 when the list entry names a file Rotate may delete for the open path.
  int MayDelete(const std::string& entry, const char* openPath) const;

  int32_t m_keep = 0;
  PROFILE* m_profile = nullptr;  // kept alive by its owner as long as the log
  char m_logName[256] = "";
  char m_section[256] = "Logfile Backup";
  char m_keyPrefix[12] = "BACKUP_FILE";
  int32_t m_enabled = 0;
};

class LOGFILE {
 public:
  static constexpr uint32_t kMagic = MakeTag("LFIL");
  // Told of a log's failing writes and of its recovery, with a line that says
  // what happened. Called under the log's lock: it must not write to that log
  // (posting the text elsewhere is fine). Null: standard error only.
  using FAILUREHOOK = void (*)(const char* line);
  static void SetFailureHook(FAILUREHOOK hook);
  // The line of '=' that opens every text log.
  static constexpr int kHeadWidth = 126;

  // CopyTo results.
  static constexpr int kCopied = 1;
  static constexpr int kSourceFailed = 0;
  static constexpr int kTargetFailed = 254;
  static constexpr int kCloseFailed = 253;
  static constexpr int kWriteFailed = 252;
  static constexpr int kReopenFailed = 251;
  static constexpr int kNoMemory = -1;

  // name: at most 63 characters; textMode 1 for a text log, 0 for a binary log.
  explicit LOGFILE(const char* name, const char* description = nullptr, int textMode = 1);
  ~LOGFILE();
  LOGFILE(const LOGFILE&) = delete;
  LOGFILE& operator=(const LOGFILE&) = delete;

  // The directory of the log's files (empty: the working directory); the path is
  // built anew at the next Open.
  void SetDirectory(const char* directory);
  // description = text, or text, a blank and suffix (at most 127 characters).
  void SetDescription(const char* text, const char* suffix = nullptr);
  // The line written after the "log started" line; same form as the description.
  void SetStartLine(const char* text, const char* suffix = nullptr);
  // With the flag, BEL BS FF LF CR TAB VT and backslash in written texts appear as
  // backslash escapes, so one call always gives one line.
  void SetEscape(int on);
  // Dated backup files listed in the profile ("Logfile Backup" for a text log,
  // "Data Backup" for a binary log). 1, or 0 when they could not be set up.
  int SetBackups(PROFILE* profile, int count);
  // The profile's queue flag, kept for the settings. Queued or not, every line is
  // written through to the file before WriteLine answers: the log is the gateway's
  // accounting, and a line held in memory would be lost if the program were killed.
  void SetQueued(int on) { m_queued.store(on ? 1 : 0, std::memory_order_relaxed); }
  int IsQueued() const { return m_queued.load(std::memory_order_relaxed); }

  // The stored path unless rebuild is set or it is empty; otherwise built anew:
  // without backups the directory joined with the name and ".TXT" or ".DAT"; with
  // backups the directory joined with the dated name. Cut to 255 characters.
  std::string GetFileName(int rebuild);
  // (Re)opens the file at a freshly built path, emptied with truncate. A dated
  // file last written on another day is started afresh too. A text log then writes
  // the head: 126 '=', with backups the date and time (HTTP date, UTC), the
  // description and " log started", and the start line when set. With backups the
  // list is rotated. 0 when the file cannot be opened (the log stays closed).
  int Open(int truncate);
  // A text log writes the description and " log stopped"; the file is closed.
  void Close();
  // Empties the file: an open log is closed and reopened with truncate; a closed
  // one is opened with truncate and closed again.
  void Reset();
  // One line: "yy/mm/dd HH:MM:SS " (with backups only "HH:MM:SS "), text, text2
  // (either may be null), LF. 0 when closed or the write failed, else 1.
  int WriteLine(const char* text, const char* text2 = nullptr);
  void Flush();
  // The same line held in memory instead of written: the time stamp (as the log
  // writes it, without the trailing blank) goes to the message's stamp, text and
  // text2 (escaped when the log escapes) to its block, cut to the block's length.
  // Works whether the log is open or not. 1, or 0 when the message has no block.
  int WriteLine(LOGMSG& message, const char* text, const char* text2 = nullptr);
  // Writes the bytes to an open log; 1 when all were written.
  int WriteRaw(const void* bytes, size_t length);
  // Binary logs: reads a record whose first 4 bytes hold its length, which must
  // equal length, into record. 1 on success.
  int ReadRecord(FILE* file, void* record, uint32_t length) const;
  // Copies the whole log file to path in 4096-byte blocks; an open log is flushed
  // and closed for the copy and reopened for append afterwards, writing no head
  // or stop lines. Answers one of the CopyTo results above.
  int CopyTo(const char* path);

  // 1 while the log is open, also while its file is failing and being mended.
  int IsOpen();
  // Lines that could not be written since the log last wrote one.
  uint64_t LostLines();
  const char* Name() const { return m_name; }
  int IsText() const { return m_textMode; }
  LOGBACKUP* Backups() const { return m_backups; }

 private:
  std::string BuildPath();
  int OpenLocked(int truncate);
  void CloseLocked();
  int WriteLineLocked(const char* text, const char* text2);
  // The stamp's room in front of a composed line: date, blank, time, blank.
  static constexpr size_t kStampRoom = 18;
  // The line's time stamp ("yy/mm/dd HH:MM:SS", with backups "HH:MM:SS") into
  // out (kStampRoom bytes), without a NUL; answers its length. Under m_lock.
  size_t StampLocked(char* out);
  // The same appended to the line. Under m_lock.
  void AppendLineStamp(std::string& line);
  // The texts, escaped when the log escapes, appended to the line.
  void AppendLineBody(std::string& line, const char* text, const char* text2) const;
  // A line to write, made without the lock: room for the stamp, the texts, LF.
  std::string ComposeLine(const char* text, const char* text2) const;
  // Puts the stamp into the composed line's room and writes the line in one
  // call (0 when closed or the write failed). Under m_lock.
  int WriteComposedLocked(std::string& line);
  // Writes the bytes through, mending a failing file (see above). Under m_lock.
  int WriteLocked(const char* data, size_t size);
  // One write of the bytes to the open file; errno tells why not.
  bool PutLocked(const char* data, size_t size);
  // Opens the stored path again for append after a failed write with `error`; a
  // file too large is moved aside first. A cut last line is ended. 1 when open.
  int ReopenLocked(int error);
  // Standard error and the failure hook.
  void ReportLocked(const std::string& what);
  // Answers 1 when the file at the stored path was last written on another day.
  int IsFromAnotherDay() const;

  uint32_t m_magic = kMagic;
  FILE* m_file = nullptr;
  // Open on purpose, the file failing: writes go on trying to mend it.
  int32_t m_failing = 0;
  int m_failError = 0;
  uint64_t m_lost = 0;
  char m_directory[256] = "";
  char m_path[256] = "";
  char m_name[64] = "";
  char m_description[128] = "";
  char m_startLine[128] = "";
  LOGBACKUP* m_backups = nullptr;
  int32_t m_textMode = 1;
  std::atomic<int32_t> m_escape{0};  // read without the lock
  std::atomic<int32_t> m_queued{1};
  // The stamp's date and time texts of the second last written (under m_lock):
  // a second's lines are stamped without the clock's fields worked out again.
  uint32_t m_stampSecond = 0;
  int32_t m_stampKnown = 0;
  char m_stampDate[9] = "";
  char m_stampTime[9] = "";
  std::mutex m_lock;
};

// A log line held in memory: a time-stamp text and the line's text in a block
// of the main pool, cut to the block's length (NUL included).
class LOGMSG : public STORABLE {
  WD_CLASSINFO(LOGMSG, "LOGMSG", "LMSG")
 public:
  static constexpr uint32_t kMagic = MakeTag("LMSG");
  static constexpr size_t kStampSize = 32;
  // A block of blockLength bytes (none for 0, or when the pool has no memory).
  explicit LOGMSG(uint32_t blockLength);
  ~LOGMSG() override;
  LOGMSG(const LOGMSG&) = delete;
  LOGMSG& operator=(const LOGMSG&) = delete;

  // Stores the stamp (cut to 31 characters) and the text (cut to the block). 1,
  // or 0 without a block.
  int Set(const char* stamp, std::string_view text);
  const char* Stamp() const { return m_stamp; }
  // The text ("" without a block) and its length.
  const char* Text() const { return m_block ? m_block : ""; }
  uint32_t TextLength() const { return m_used; }
  uint32_t BlockLength() const { return m_length; }
  uint32_t Magic() const { return m_magic; }

 private:
  uint32_t m_magic = kMagic;
  char m_stamp[kStampSize] = "";
  char* m_block = nullptr;
  uint32_t m_length = 0;
  uint32_t m_used = 0;
};
