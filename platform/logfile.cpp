#include "platform/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "platform/memorypo.h"
#include "platform/profile.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "platform/timevalu.h"

namespace {

constexpr size_t kCopyBlock = 4096;

std::atomic<LOGFILE::FAILUREHOOK> g_failureHook{nullptr};

// The log's stream writes through: every fwrite is one write of the system.
FILE* OpenThrough(const char* path, const char* mode) {
  FILE* file = std::fopen(path, mode);
  if (file) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// How many files grown too large may be moved aside beside the log.
constexpr int kFullFiles = 99;

// The local date and time of a calendar time as "yyyymmddhhmmss" (empty when it
// cannot be converted).
std::string LocalStamp(uint32_t seconds) {
  char text[kTimeTextSize];
  TIMEVALUE(seconds).Format(text, 3, 0);
  return text;
}

// "<text>" or "<text> <suffix>" into a fixed field.
void SetJoined(char* field, size_t size, const char* text, const char* suffix) {
  CopyText(field, text, size);
  if (suffix && *suffix) {
    AppendText(field, " ", size);
    AppendText(field, suffix, size);
  }
}

// The escaped form of the characters that would break a line or be ambiguous.
char EscapeLetter(char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    case '\\': return '\\';
    default: return 0;
  }
}

void AppendLineText(std::string& line, const char* text, int escape) {
  if (!text) return;
  if (!escape) {
    line += text;
    return;
  }
  for (const char* p = text; *p; ++p) {
    const char letter = EscapeLetter(*p);
    if (letter) {
      line += '\\';
      line += letter;
    } else {
      line += *p;
    }
  }
}

// Case-insensitive prefix test for profile key names, which ignore case.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (std::tolower(static_cast<unsigned char>(*text)) !=
        std::tolower(static_cast<unsigned char>(*prefix)))
      return false;
  return true;
}

// The number of a list key "<prefix><n>" written as "%s%d" would write it (no sign,
// no leading zero), at most bound; 0 for any other key.
long EntryNumber(const char* key, const char* prefix, long bound) {
  if (!StartsWithNoCase(key, prefix)) return 0;
  const char* digits = key + std::strlen(prefix);
  if (*digits < '1' || *digits > '9') return 0;
  long n = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + (*p - '0');
    if (n > bound) return 0;
  }
  return n;
}

bool AllDigits(const std::string& s, size_t from, size_t count) {
  if (s.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

// --- LOGBACKUP --------------------------------------------------------------

LOGBACKUP::LOGBACKUP(const char* logName, PROFILE* profile, int count) {
  CopyText(m_logName, logName, sizeof m_logName);
  Configure(profile, count, nullptr);
}

int LOGBACKUP::Configure(PROFILE* profile, int count, const char* section) {
  m_profile = profile;
  m_keep = count;
  if (!profile || count <= 0) {
    m_enabled = 0;
    return 0;
  }
  if (section) CopyText(m_section, section, sizeof m_section);
  m_enabled = 1;
  return 1;
}

char* LOGBACKUP::MakeName(TEXTSPAN& span, const char* extension) const {
  if (!span.text || span.length <= 0) return span.text;
  const size_t room = static_cast<size_t>(span.length);
  span.text[0] = '\0';
  const std::string stamp = LocalStamp(CurrentTime());
  std::string name;
  if (stamp.size() >= 8) {
    if (std::strcmp(m_logName, "SYSTEM") == 0)
      name = stamp.substr(2, 2) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2);
    else
      name = std::string(m_logName, strnlen(m_logName, 4)) + stamp.substr(4, 4);
  }
  name += extension ? extension : ".log";
  CopyText(span.text, name.c_str(), room);
  span.length = static_cast<int32_t>(std::strlen(span.text)) + 1;
  return span.text;
}

int LOGBACKUP::MayDelete(const std::string& entry, const char* openPath) const {
  namespace fs = std::filesystem;
  if (entry.empty() || entry == openPath) return 0;
  const fs::path target(entry);
  const fs::path open(openPath);
  // Only a dated name of this log: "yy-mm-dd<ext>" or "<name4>mmdd<ext>".
  const std::string file = target.filename().string();
  const std::string ext = open.extension().string();
  if (file.size() < ext.size() || file.compare(file.size() - ext.size(), ext.size(), ext) != 0)
    return 0;
  const std::string stem = file.substr(0, file.size() - ext.size());
  if (std::strcmp(m_logName, "SYSTEM") == 0) {
    if (stem.size() != 8 || stem[2] != '-' || stem[5] != '-' || !AllDigits(stem, 0, 2) ||
        !AllDigits(stem, 3, 2) || !AllDigits(stem, 6, 2))
      return 0;
  } else {
    const std::string head(m_logName, strnlen(m_logName, 4));
    if (stem.size() != head.size() + 4 || stem.compare(0, head.size(), head) != 0 ||
        !AllDigits(stem, head.size(), 4))
      return 0;
  }
  // Only in the log's own directory, and never the open file by another spelling.
  std::error_code ec;
  const fs::path targetDir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path openDir = open.has_parent_path() ? open.parent_path() : fs::path(".");
  if (!fs::equivalent(targetDir, openDir, ec) || ec) return 0;
  if (fs::equivalent(target, open, ec)) return 0;
  return 1;
}

int LOGBACKUP::Rotate(const char* path) {
  if (!m_enabled || !m_profile || !path) return 0;
  PROFILE& profile = *m_profile;

  // The entries that name a file, by number. Keys of the list's form that name
  // none (an empty value) are listed too, so that the write-back removes them:
  // left in place, one numbered above the others would follow the open file.
  std::map<long, std::string> entries;
  std::set<long> listed;
  const int listBytes = profile.GetKeyNames(m_section, TEXTSPAN());
  if (listBytes > 0) {
    std::vector<char> list(static_cast<size_t>(listBytes) + 1, '\0');
    profile.GetKeyNames(m_section, TEXTSPAN(list.data(), listBytes));
    for (const char* key = list.data(); *key; key += std::strlen(key) + 1) {
      const long number = EntryNumber(key, m_keyPrefix, INT32_MAX);
      if (number == 0 || !listed.insert(number).second) continue;
      // A file name ends at a NUL byte, as the entry is written back.
      std::string value = profile.Get(m_section, key);
      value.resize(std::strlen(value.c_str()));
      if (!value.empty()) entries[number] = std::move(value);
    }
  }
  const long n = entries.empty() ? 0 : entries.rbegin()->first;
  const long keep = m_keep;

  const bool current = n > 0 && entries[n] == path;
  long excess = n > keep ? n - keep : 0;
  if (excess == 0 && current && listed.size() == entries.size()) return 1;
  if (!current && (excess != 0 || n == keep)) ++excess;

  // The oldest entries go, their files with them; a file that cannot be (or may
  // not be) deleted stays, its entry is dropped all the same.
  std::map<long, std::string> kept;
  for (auto& [number, value] : entries) {
    if (number <= excess) {
      if (MayDelete(value, path)) ::unlink(value.c_str());
    } else {
      kept[number - excess] = std::move(value);
    }
  }
  if (!current) {
    // A dated name comes round again after a year: an older entry for the same
    // file must not delete it later while it is listed as the newest.
    std::erase_if(kept, [path](const auto& entry) { return entry.second == path; });
    kept[n - excess + 1] = path;
  }

  char key[sizeof m_keyPrefix + 24];
  for (const long number : listed) {
    std::snprintf(key, sizeof key, "%s%ld", m_keyPrefix, number);
    if (!kept.count(number)) profile.Delete(m_section, key);
  }
  for (const auto& [number, value] : kept) {
    std::snprintf(key, sizeof key, "%s%ld", m_keyPrefix, number);
    profile.SetString(m_section, key, value.c_str());
  }
  profile.Write();
  return 1;
}

// --- LOGFILE ----------------------------------------------------------------

LOGFILE::LOGFILE(const char* name, const char* description, int textMode)
    : m_textMode(textMode ? 1 : 0) {
  CopyText(m_name, name, sizeof m_name);
  if (description) SetDescription(description, name);
}

LOGFILE::~LOGFILE() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    CloseLocked();
  }
  delete m_backups;
  m_magic = 0;
}

void LOGFILE::SetDirectory(const char* directory) {
  std::lock_guard<std::mutex> guard(m_lock);
  CopyText(m_directory, directory, sizeof m_directory);
  m_path[0] = '\0';
}

void LOGFILE::SetDescription(const char* text, const char* suffix) {
  std::lock_guard<std::mutex> guard(m_lock);
  SetJoined(m_description, sizeof m_description, text, suffix);
}

void LOGFILE::SetStartLine(const char* text, const char* suffix) {
  std::lock_guard<std::mutex> guard(m_lock);
  SetJoined(m_startLine, sizeof m_startLine, text, suffix);
}

void LOGFILE::SetEscape(int on) {
  m_escape.store(on ? 1 : 0, std::memory_order_relaxed);
}

int LOGFILE::SetBackups(PROFILE* profile, int count) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_backups) {
    m_backups = new (std::nothrow) LOGBACKUP(m_name, nullptr, 0);
    if (!m_backups) return 0;
  }
  m_backups->Configure(profile, count, m_textMode ? nullptr : "Data Backup");
  return 1;
}

std::string LOGFILE::BuildPath() {
  char name[256];
  if (m_backups) {
    TEXTSPAN span(name, sizeof name);
    m_backups->MakeName(span, m_textMode ? nullptr : ".DAT");
  } else {
    CopyText(name, m_name, sizeof name);
    AppendText(name, m_textMode ? ".TXT" : ".DAT", sizeof name);
  }
  JoinPath(TEXTSPAN(m_path, sizeof m_path), m_directory, name);
  return m_path;
}

std::string LOGFILE::GetFileName(int rebuild) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (rebuild || !m_path[0]) return BuildPath();
  return m_path;
}

int LOGFILE::IsFromAnotherDay() const {
  struct stat st {};
  if (::stat(m_path, &st) != 0) return 0;
  const std::string written = LocalStamp(static_cast<uint32_t>(st.st_mtime));
  const std::string today = LocalStamp(CurrentTime());
  return written.compare(0, 8, today, 0, 8) != 0 ? 1 : 0;
}

int LOGFILE::Open(int truncate) {
  std::lock_guard<std::mutex> guard(m_lock);
  return OpenLocked(truncate);
}

int LOGFILE::OpenLocked(int truncate) {
  CloseLocked();
  BuildPath();
  // A dated name repeats every year (and a clock may be set back): a file found
  // under today's name that was written on another day is not today's log.
  if (!truncate && m_backups && IsFromAnotherDay()) truncate = 1;
  const char* mode = truncate ? (m_textMode ? "w" : "wb") : (m_textMode ? "a" : "ab");
  m_failing = 0;
  m_file = OpenThrough(m_path, mode);
  if (!m_file) return 0;
  if (m_textMode) {
    std::string head(kHeadWidth, '=');
    head += '\n';
    if (m_backups) {
      char date[kTimeTextSize];
      TIMEVALUE(CurrentTime()).Format(date, 0, 1);
      head += date;
      head += '\n';
    }
    WriteLocked(head.data(), head.size());
    WriteLineLocked(m_description, " log started");
    if (m_startLine[0]) WriteLineLocked(m_startLine, nullptr);
  }
  if (m_backups) m_backups->Rotate(m_path);
  return 1;
}

void LOGFILE::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  CloseLocked();
}

void LOGFILE::CloseLocked() {
  if (m_file && m_textMode) WriteLineLocked(m_description, " log stopped");
  m_failing = 0;
  if (!m_file) return;
  std::fclose(m_file);
  m_file = nullptr;
}

void LOGFILE::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_file) {
    OpenLocked(1);
  } else if (OpenLocked(1)) {
    CloseLocked();
  }
}

int LOGFILE::WriteLine(const char* text, const char* text2) {
  // Made before the lock: under it only the stamp goes in and the line is written.
  std::string line = ComposeLine(text, text2);
  std::lock_guard<std::mutex> guard(m_lock);
  return WriteComposedLocked(line);
}

size_t LOGFILE::StampLocked(char* out) {
  const uint32_t now = CurrentTime();
  if (!m_stampKnown || now != m_stampSecond) {
    FormatDateTimeStampsAt(now, m_stampDate, m_stampTime);
    m_stampSecond = now;
    m_stampKnown = 1;
  }
  size_t length = 0;
  auto add = [&](const char* text) {
    const size_t n = strnlen(text, sizeof m_stampTime - 1);
    std::memcpy(out + length, text, n);
    length += n;
  };
  if (!m_backups) {
    add(m_stampDate);
    out[length++] = ' ';
  }
  add(m_stampTime);
  return length;
}

void LOGFILE::AppendLineStamp(std::string& line) {
  char stamp[kStampRoom];
  line.append(stamp, StampLocked(stamp));
}

void LOGFILE::AppendLineBody(std::string& line, const char* text, const char* text2) const {
  const int escape = m_escape.load(std::memory_order_relaxed);
  AppendLineText(line, text, escape);
  AppendLineText(line, text2, escape);
}

std::string LOGFILE::ComposeLine(const char* text, const char* text2) const {
  std::string line;
  line.reserve(kStampRoom + 2 + (text ? std::strlen(text) : 0) + (text2 ? std::strlen(text2) : 0));
  line.assign(kStampRoom, ' ');
  AppendLineBody(line, text, text2);
  line += '\n';
  return line;
}

int LOGFILE::WriteComposedLocked(std::string& line) {
  if (!m_file && !m_failing) return 0;
  // The stamp and its blank end where the text starts; the whole line is
  // written at once.
  char stamp[kStampRoom];
  const size_t length = StampLocked(stamp);
  const size_t skip = kStampRoom - 1 - length;
  std::memcpy(line.data() + skip, stamp, length);
  const size_t size = line.size() - skip;
  return WriteLocked(line.data() + skip, size);
}

void LOGFILE::SetFailureHook(FAILUREHOOK hook) { g_failureHook.store(hook); }

bool LOGFILE::PutLocked(const char* data, size_t size) {
  if (!m_file) {
    errno = EBADF;
    return false;
  }
  std::clearerr(m_file);
  errno = 0;
  const bool written = std::fwrite(data, 1, size, m_file) == size && std::fflush(m_file) == 0;
  if (!written && errno == 0) errno = EIO;
  return written;
}

void LOGFILE::ReportLocked(const std::string& what) {
  std::fprintf(stderr, "%s log: %s\n", m_name, what.c_str());
  if (FAILUREHOOK hook = g_failureHook.load()) hook(what.c_str());
}

int LOGFILE::ReopenLocked(int error) {
  if (m_file) std::fclose(m_file);  // unbuffered: nothing of ours is left to flush
  m_file = nullptr;
  if (!m_path[0]) return 0;
  if (error == EFBIG) {
    // The file reached the largest size allowed: it is kept beside the log and a
    // new one started.
    for (int n = 1; n <= kFullFiles; ++n) {
      const std::string aside = std::string(m_path) + "." + std::to_string(n);
      struct stat st {};
      if (::stat(aside.c_str(), &st) == 0) continue;
      if (::rename(m_path, aside.c_str()) == 0) break;
    }
  }
  // Read as well: the file's last byte is looked at.
  m_file = OpenThrough(m_path, m_textMode ? "a+" : "ab+");
  if (!m_file) return 0;
  // A line cut by the failure is ended, so the next starts on a line of its own.
  struct stat st {};
  char last = '\n';
  if (m_textMode && ::fstat(fileno(m_file), &st) == 0 && st.st_size > 0 &&
      ::pread(fileno(m_file), &last, 1, st.st_size - 1) == 1 && last != '\n')
    PutLocked("\n", 1);
  return 1;
}

int LOGFILE::WriteLocked(const char* data, size_t size) {
  if (!m_file && !m_failing) return 0;  // closed
  if (PutLocked(data, size)) {
    if (!m_failing) return 1;
  } else {
    const int error = errno;
    if (!m_failing) {
      m_failing = 1;
      m_failError = error;
      ReportLocked(std::string("writing to ") + m_path + " failed: " + std::strerror(error) +
                   "; the file is opened again");
    }
    if (!ReopenLocked(error) || !PutLocked(data, size)) {
      // Why it fails now: the open's or the write's reason.
      if (errno != 0) m_failError = errno;
      ++m_lost;
      return 0;
    }
  }
  // Written again after a failure: the log says what happened, then goes on.
  m_failing = 0;
  std::string note = m_lost ? std::to_string(m_lost) + " line(s) could not be written to the log (" +
                                  std::strerror(m_failError) + "); it is written again"
                           : std::string("the log's file failed (") + std::strerror(m_failError) +
                                 ") and was opened again; no line was lost";
  m_lost = 0;
  ReportLocked(note);
  if (m_textMode) {
    note = ComposeLine(note.c_str(), nullptr);
    char stamp[kStampRoom];
    const size_t length = StampLocked(stamp);
    const size_t skip = kStampRoom - 1 - length;
    std::memcpy(note.data() + skip, stamp, length);
    PutLocked(note.data() + skip, note.size() - skip);
  }
  return 1;
}

uint64_t LOGFILE::LostLines() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lost;
}

int LOGFILE::WriteLineLocked(const char* text, const char* text2) {
  std::string line = ComposeLine(text, text2);
  return WriteComposedLocked(line);
}

int LOGFILE::WriteLine(LOGMSG& message, const char* text, const char* text2) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::string stamp;
  AppendLineStamp(stamp);
  std::string line;
  AppendLineBody(line, text, text2);
  return message.Set(stamp.c_str(), line);
}

void LOGFILE::Flush() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_file) std::fflush(m_file);
}

int LOGFILE::WriteRaw(const void* bytes, size_t length) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_file && !m_failing) return 0;
  if (length == 0) return 1;
  if (!bytes) return 0;
  return WriteLocked(static_cast<const char*>(bytes), length);
}

int LOGFILE::ReadRecord(FILE* file, void* record, uint32_t length) const {
  if (m_textMode || !file || !record || length < sizeof(uint32_t)) return 0;
  uint32_t stored = 0;
  if (std::fread(&stored, sizeof stored, 1, file) != 1 || stored != length) return 0;
  std::memcpy(record, &stored, sizeof stored);
  const size_t rest = length - sizeof stored;
  return std::fread(static_cast<char*>(record) + sizeof stored, 1, rest, file) == rest ? 1 : 0;
}

int LOGFILE::CopyTo(const char* path) {
  std::lock_guard<std::mutex> guard(m_lock);
  const bool wasOpen = m_file != nullptr;
  if (wasOpen) {
    std::fflush(m_file);
    const int closed = std::fclose(m_file);
    m_file = nullptr;
    if (closed != 0) return kCloseFailed;
  }
  if (!m_path[0]) BuildPath();

  int result = kCopied;
  std::unique_ptr<char[]> block(new (std::nothrow) char[kCopyBlock]);
  FILE* source = block ? std::fopen(m_path, "rb") : nullptr;
  FILE* target = source && path ? std::fopen(path, "wb") : nullptr;
  if (!block) {
    result = kNoMemory;
  } else if (!source) {
    result = kSourceFailed;
  } else if (!target) {
    result = kTargetFailed;
  } else {
    size_t got;
    while ((got = std::fread(block.get(), 1, kCopyBlock, source)) > 0) {
      if (std::fwrite(block.get(), 1, got, target) != got) {
        result = kWriteFailed;
        break;
      }
    }
    if (std::ferror(source) && result == kCopied) result = kSourceFailed;
  }
  if (target && std::fclose(target) != 0 && result == kCopied) result = kWriteFailed;
  if (source) std::fclose(source);

  // Back to where the log was, without head or stop lines.
  if (wasOpen) {
    m_file = OpenThrough(m_path, m_textMode ? "a" : "ab");
    if (!m_file && result == kCopied) result = kReopenFailed;
  }
  return result;
}

int LOGFILE::IsOpen() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_file || m_failing ? 1 : 0;
}

// ---- log lines in memory --------------------------------------------------------

LOGMSG::LOGMSG(uint32_t blockLength) {
  if (blockLength > 0 && SpBlock.mainPool)
    m_block = static_cast<char*>(SpBlock.mainPool->Alloc(blockLength, "LMSG"));
  if (m_block) {
    m_length = blockLength;
    m_block[0] = '\0';
  }
}

LOGMSG::~LOGMSG() {
  if (m_block) MEMORYPOOL::FreeBlock(m_block);
  m_block = nullptr;
}

int LOGMSG::Set(const char* stamp, std::string_view text) {
  CopyText(m_stamp, stamp, sizeof m_stamp);
  if (!m_block) return 0;
  m_used = uint32_t(std::min<size_t>(text.size(), m_length - 1));
  std::memcpy(m_block, text.data(), m_used);
  m_block[m_used] = '\0';
  return 1;
}
