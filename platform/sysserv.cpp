/*
 * Wraps operating-system calls so that callers get plain numbers, pointers and text cut to their
 * buffers instead of system types and errors. Most of the work sits in a few routines that others
 * build on: JoinPath prepares both paths of CopyFilePatched, LoadDll hands its table to
 * ResolveDllFunctions, and the machine and user registry calls differ only in the root they pass
 * to RegistryValue. Nothing is cached here between calls: PostAppMessage and PlatformRegistry look
 * up SpBlock.control each time, so they follow whatever control is set at that moment, and both
 * cope with there being none.
 */
#include "platform/sysserv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os/oserror.h"
#include "platform/memorypo.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"

namespace {
// Chunk of a patched copy; the buffer also holds the tail of the previous chunk
// that a pattern may start in.
constexpr size_t kCopyChunk = 32768;
// Longest command line of a started program.
constexpr size_t kMaxCommandLine = 259;
// Lines of FindLineInFile are compared over this many characters.
constexpr size_t kLineChars = 127;

// The directory part of a file path ("" when it has none).
std::string DirectoryPart(const char* path, int isFilePath) {
  // For a file path, "a/b/c.txt" gives "a/b", while "c.txt" and "/c.txt" both give an empty text,
  // which MakeDirectory and DeleteDirectory answer with 0 without calling the system.
  std::string p(path ? path : "");
  if (!isFilePath) return p;
  size_t sep = p.find_last_of(kPathSeparator);
  return sep == std::string::npos ? std::string() : p.substr(0, sep);
}

// The span's buffer as a C text of at most length - 1 characters.
size_t BoundedLength(const TEXTSPAN& span) {
  // The span's length must be above 0, as a length of 0 would step back to before the buffer;
  // JoinPath checks this first.
  size_t len = strnlen(span.text, static_cast<size_t>(span.length));
  // No NUL within the span means the text fills it, so its last character gives way to one: 8
  // characters in a span of 8 become 7 and a NUL.
  if (len == static_cast<size_t>(span.length)) span.text[--len] = '\0';
  return len;
}

// A span without a buffer or with a length of 0 or less is left alone, which lets callers pass an
// empty span when they do not want the text. The test also keeps a negative length from turning
// into a huge size_t.
void SetText(TEXTSPAN span, const char* text) {
  if (span.text && span.length > 0) CopyText(span.text, text, static_cast<size_t>(span.length));
}
}  // namespace

// --- Files and directories --------------------------------------------------

int SYSDIR::Open(const char* path) {
  m_status = 0;
  return m_handle.Open(path) ? 1 : 0;
}

const char* SYSDIR::Read() { return m_handle.Read(); }

void SYSDIR::Close() { m_handle.Close(); }

int FileExists(const char* path) { return OsFileReadable(path) ? 1 : 0; }

int MakeDirectory(const char* path, int isFilePath) {
  std::string dir = DirectoryPart(path, isFilePath);
  return !dir.empty() && OsMakeDirectory(dir.c_str()) ? 1 : 0;
}

int DeleteDirectory(const char* path, int isFilePath) {
  std::string dir = DirectoryPart(path, isFilePath);
  return !dir.empty() && OsRemoveDirectory(dir.c_str()) ? 1 : 0;
}

char* CurrentDrive(TEXTSPAN span) {
  SetText(span, "");
  return span.text;
}

char* CurrentDirectory(const char*, TEXTSPAN span, int) {
  std::string cwd;
  SetText(span, OsCurrentDirectory(cwd) ? cwd.c_str() : "");
  return span.text;
}

int ChangeDrive(const char*) { return -1; }

int ChangeDirectory(const char* path) { return OsChangeDirectory(path) ? 0 : -1; }

char* JoinPath(TEXTSPAN span, const char* directory, const char* name) {
  char* buf = span.text;
  if (!buf || span.length <= 0) return buf;
  const size_t size = static_cast<size_t>(span.length);
  // With a null directory, or the buffer itself, the text already in the buffer is the directory,
  // so the buffer must then hold readable text.
  if (directory && directory != buf) CopyText(buf, directory, size);
  size_t len = BoundedLength(span);
  // An empty directory stays empty: the name alone, never a root path.
  if (len > 0 && buf[len - 1] != kPathSeparator && len + 1 < size) {
    // The condition above keeps one byte for the separator and one for the NUL: with a size of 6,
    // "abcd" becomes "abcd/", but "abcde" gets no separator.
    buf[len++] = kPathSeparator;
    buf[len] = '\0';
  }
  if (name) AppendText(buf, name, size);
  return buf + strlen(buf);
}

long CopyFilePatched(const char* directory, const char* source, const char* target,
                     const char* pattern, const char* replacement, long count) {
  char sourcePath[1024], targetPath[1024];
  // A null directory is passed on as an empty text because JoinPath takes null to mean that the
  // buffer already holds the directory, and these arrays are not initialised.
  JoinPath(TEXTSPAN(sourcePath, sizeof sourcePath), directory ? directory : "", source);
  JoinPath(TEXTSPAN(targetPath, sizeof targetPath), directory ? directory : "", target);
  FILE* in = std::fopen(sourcePath, "rb");
  if (!in) return -1;
  // Opening for writing empties an existing target before anything is read, and a later failure
  // leaves there whatever was written so far.
  FILE* out = std::fopen(targetPath, "wb");
  if (!out) {
    std::fclose(in);
    return -1;
  }

  const size_t plen = pattern ? std::strlen(pattern) : 0;
  // The replacement always has the pattern's length, so the copy keeps the source's size and
  // offsets: for pattern "ABCD", "xy" is written as x, y and two zero bytes.
  std::vector<char> repl(plen, '\0');
  if (replacement && plen > 0) std::memcpy(repl.data(), replacement, std::min(plen, std::strlen(replacement)));
  // One byte less than the pattern is the most that an unfinished match can occupy at the end of a
  // chunk. With a pattern of 4, the last 3 bytes stay back, so a match starting at byte 32766 is
  // complete once the next chunk is read behind them.
  const size_t carry = plen > 0 ? plen - 1 : 0;
  const size_t bufSize = kCopyChunk + carry;
  char* buf = static_cast<char*>(SystemAlloc(bufSize));

  long replaced = 0;
  bool ok = buf != nullptr;
  size_t held = 0;        // bytes at the start of buf carried from the last chunk
  size_t searchFrom = 0;  // where the search goes on in buf
  // Each pass reads one chunk; the loop ends at the end of the file or on an error.
  while (ok) {
    size_t n = std::fread(buf + held, 1, kCopyChunk, in);
    if (std::ferror(in)) {
      ok = false;
      break;
    }
    // Read errors were handled just above, so a short read can only mean the end of the file. A
    // file of exactly 32768 bytes takes a second pass that reads nothing and writes the bytes held
    // back.
    const bool atEnd = n < kCopyChunk;
    const size_t total = held + n;
    size_t i = searchFrom;
    if (plen > 0) {
      // A negative count never reaches 0 and so replaces everything; a count of 0 makes a plain
      // copy.
      while (count != 0 && i + plen <= total) {
        if (std::memcmp(buf + i, pattern, plen) == 0) {
          std::memcpy(buf + i, repl.data(), plen);
          ++replaced;
          if (count > 0) --count;
          i += plen;
        } else {
          ++i;
        }
      }
    }
    // The last pass keeps nothing back, so the tail is written as well.
    const size_t keep = atEnd ? 0 : std::min(carry, total);
    const size_t flush = total - keep;
    if (flush > 0 && std::fwrite(buf, 1, flush, out) != flush) {
      ok = false;
      break;
    }
    std::memmove(buf, buf + flush, keep);
    held = keep;
    // The search position moves along with the kept bytes. With a pattern of 4, a match at 32763
    // leaves i at 32767 and flush at 32765, so the next pass starts at 2 and does not search
    // replaced bytes again.
    searchFrom = i > flush ? i - flush : 0;
    if (atEnd) break;
  }
  if (ok && (!std::feof(in) || held != 0)) ok = false;
  if (buf) SystemFree(buf, bufSize);
  std::fclose(in);
  // Buffered output may reach the disk only on closing, so a failure here also counts as a failed
  // copy.
  if (std::fclose(out) != 0) ok = false;
  return ok ? replaced : -1;
}

int FindLineInFile(const char* path, const char* text, int byWords) {
  if (!path || !text) return 0;
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;

  // The words are upper-cased and lose their quotes here just as the line's words do below, which
  // makes the comparison ignore case. A text without words matches the first line.
  std::vector<std::string> words;
  if (byWords) {
    const char* cursor = text;
    char word[kLineChars + 1];
    // Each call takes one word or ends the text; a line has at most kLineChars words.
    while (words.size() <= kLineChars && ScanWord(&cursor, word, sizeof word, 1, 1) >= 0)
      words.emplace_back(word);
  }
  const size_t textLen = std::strlen(text);

  char line[kLineChars + 2];
  int lineNo = 0, found = 0;
  while (!found && std::fgets(line, sizeof line, f)) {
    size_t len = std::strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    // The buffer takes 128 characters, enough for 127 and the line end. If it fills up without a
    // line end, the rest is read away; otherwise fgets would return it as another line and the
    // line numbers would be wrong.
    if (!whole && len > kLineChars) {
      // Only the first characters of a long line count; skip the rest of it.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    line[std::min(len, kLineChars)] = '\0';
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    ++lineNo;
    if (!byWords) {
      // This comparison respects case, and a text longer than 127 characters cannot match, as the
      // line is cut before that.
      if (std::strncmp(line, text, textLen) == 0) found = lineNo;
      continue;
    }
    const char* cursor = line;
    char word[kLineChars + 1];
    size_t matched = 0;
    while (matched < words.size() && ScanWord(&cursor, word, sizeof word, 1, 1) >= 0 &&
           words[matched] == word)
      ++matched;
    if (matched == words.size()) found = lineNo;
  }
  std::fclose(f);
  return found;
}

// --- Windows and messages ---------------------------------------------------

int ShowMessageBox(void* owner, const char* caption, const char* text, int warning) {
  return MessageBox(static_cast<HWND>(owner), caption, text, warning != 0);
}

int PostAppMessage(void* window, uint32_t eventCode, LPARAM data, int send) {
  SPCONTROL* control = SpBlock.control;
  uint32_t message = control ? control->privateMessage : 0;
  if (message == 0 || !window) return 0;
  HWND w = static_cast<HWND>(window);
  // Only the low 16 bits travel: event code 0x12345 arrives as 0x2345.
  WPARAM code = eventCode & 0xFFFFu;
  if (send) {
    // The result of SendMessage is not passed on, so the window is checked beforehand to let the
    // answer tell whether there was one to send to.
    if (!OSWINDOW::IsWindow(w)) return 0;
    SendMessage(w, message, code, data);
    return 1;
  }
  return PostMessage(w, message, code, data) ? 1 : 0;
}

int PostAppCommand(void* window, uint32_t command, LPARAM data, int send) {
  HWND w = static_cast<HWND>(window);
  if (!w) return 0;
  if (send) {
    if (!OSWINDOW::IsWindow(w)) return 0;
    SendMessage(w, WM_COMMAND, command, data);
    return 1;
  }
  return PostMessage(w, WM_COMMAND, command, data) ? 1 : 0;
}

// The cast to HWND selects the window layer's overload; with the plain void pointer the function
// would call itself without end.
void SetWindowIcons(void* window, void* bigIcon, void* smallIcon) {
  ::SetWindowIcons(static_cast<HWND>(window), bigIcon, smallIcon);
}

int StartWindowTimer(void* window, uint32_t id, uint32_t milliseconds) {
  return SetTimer(static_cast<HWND>(window), id, milliseconds) ? 1 : 0;
}

void StopWindowTimer(void* window, uint32_t id) { KillTimer(static_cast<HWND>(window), id); }

void SetMenuItemText(void* window, void* menu, uint32_t commandId, const char* text) {
  SetMenuText(static_cast<HWND>(window), menu, commandId, text);
}

int GetCursorPosition(int* x, int* y) {
  GetCursorPos(x, y);
  return 1;
}

uint32_t GetProcessId() { return OsProcessId(); }

void* FindOtherWindow(void*, char*, const char*, long, long) { return nullptr; }

// --- Processes and libraries ------------------------------------------------

int RunProcess(const char* program, const char* arguments, int hidden, int wait,
               OSPROCESS** processOut) {
  // Cleared before any check, so the caller finds null after every failure.
  if (processOut) *processOut = nullptr;
  auto fail = [](uint32_t err) { return static_cast<int>(20000 + err); };
  std::string prog(program ? program : "");
  std::string args(arguments ? arguments : "");
  // Counts the blank between program and arguments: 100 and 158 characters make 259 and pass, one
  // more is refused before anything is started.
  size_t lineLength = prog.size() + (args.empty() ? 0 : 1 + args.size());
  if (prog.empty()) return fail(OSERR_INVALID_PARAMETER);
  if (lineLength > kMaxCommandLine) return fail(OSERR_NAME_TOO_LONG);

  // The program stays one argument even when its path holds blanks.
  bool quote = prog.find_first_of(" \t") != std::string::npos && prog.find('"') == std::string::npos;
  std::string line = quote ? "\"" + prog + "\"" : prog;
  if (!args.empty()) line += " " + args;
  // A program without a separator in its name is passed as null, so that the command line alone
  // names it.
  const char* application = prog.find(kPathSeparator) != std::string::npos ? prog.c_str() : nullptr;
  OSSHOW show = hidden ? (wait ? OSSHOW_DETACHED : OSSHOW_MINIMISED) : OSSHOW_DEFAULT;

  OSPROCESS* process = nullptr;
  uint32_t err = OsStartProcess(application, line.c_str(), show, &process);
  if (err != 0) return fail(err);
  int result = wait ? static_cast<int>(process->Wait()) : 0;
  if (processOut)
    *processOut = process;
  else
    OsCloseProcess(process);
  return result;
}

int RunAndWait(const char* program, const char* arguments) {
  return RunProcess(program, arguments, 0, 1);
}

HMODULE LoadDll(const char* name, DLLFUNCTION* table, int upperCaseNames) {
  HMODULE module = OsLoadLibrary(name);
  if (!module || !table) return module;
  // Entries found before a missing one keep addresses from the library released below, so after a
  // null answer none of the targets may be used.
  if (ResolveDllFunctions(module, table, upperCaseNames) != 0) {
    OsFreeLibrary(module);
    return nullptr;
  }
  return module;
}

int ResolveDllFunctions(HMODULE module, DLLFUNCTION* table, int upperCaseNames) {
  int missing = 0;
  // The table ends at the entry without a target.
  for (DLLFUNCTION* entry = table; entry && entry->target; ++entry) {
    // An ordinal that is not found falls back to the name. The loop goes on after a miss to count
    // them all, and the target of a missing entry is not written.
    void* address = entry->ordinal ? OsGetProcByOrdinal(module, entry->ordinal) : nullptr;
    if (!address) {
      char name[sizeof entry->name];
      // Upper-casing works on a copy so that the table keeps its names as given.
      CopyText(name, entry->name, sizeof name);
      if (upperCaseNames) MakeUpper(name);
      if (name[0]) address = OsGetProcByName(module, name);
    }
    if (address)
      *entry->target = address;
    else
      ++missing;
  }
  return missing;
}

void FreeDll(HMODULE module) { OsFreeLibrary(module); }

// --- Registry ---------------------------------------------------------------

OSREGISTRY& PlatformRegistry() {
  SPCONTROL* control = SpBlock.control;
  return OSREGISTRY::At(control ? control->configDirectory : "");
}

namespace {
// Hexadecimal text ("0x" allowed) as a 32-bit number; false when it is not one.
bool ParseHex32(const char* text, uint32_t* value) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  uint64_t v = 0;
  int digits = 0;
  for (; *text; ++text, ++digits) {
    char c = *text;
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // At most 8 digits are taken, leading zeros included, so the value fits 32 bits. "0x1F" gives
    // 1 * 16 + 15 = 31.
    if (d < 0 || digits >= 8) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *value = static_cast<uint32_t>(v);
  return true;
}
}  // namespace

int RegistryValue(HKEY root, const char* subkey, const char* name, const char* newValue,
                  TEXTSPAN oldValue) {
  // The type of an existing value decides how newValue is read; the "0x" prefix chooses a type
  // only for a value that does not exist yet. The old text is delivered before anything is
  // written, and the size answered is that of the old value even after a change.
  OSREGISTRY& reg = PlatformRegistry();
  if (!reg.KeyExists(root, subkey)) return -1;
  OSREGVALUE value;
  OSREGRESULT found = reg.QueryValue(root, subkey, name, &value);
  if (found == OSREG_NO_VALUE) {
    if (!newValue) return -1;
    SetText(oldValue, "");
    // Only a lower-case "0x" makes a new value a number; "0X10" is stored as a string, though
    // ParseHex32 accepts it for an existing number.
    if (std::strncmp(newValue, "0x", 2) == 0) {
      uint32_t number;
      if (!ParseHex32(newValue, &number)) return -1;
      return reg.SetValue(root, subkey, name, REG_DWORD, &number, 4) == OSREG_OK ? 4 : -1;
    }
    return reg.SetValue(root, subkey, name, REG_SZ, newValue, std::strlen(newValue)) == OSREG_OK
               ? 0
               : -1;
  }
  if (found != OSREG_OK) return -1;
  const int size = static_cast<int>(value.data.size());

  if (value.type == REG_SZ) {
    if (oldValue.text) {
      // The stored text ends at its first NUL; it must fit the span whole.
      auto end = std::find(value.data.begin(), value.data.end(), uint8_t{0});
      size_t len = static_cast<size_t>(end - value.data.begin());
      // A span too small for the old string ends the call before the new value is set, so a value
      // is not replaced while its old text is lost to the caller.
      if (oldValue.length <= 0 || len + 1 > static_cast<size_t>(oldValue.length)) return -1;
      std::copy(value.data.begin(), end, oldValue.text);
      oldValue.text[len] = '\0';
    }
    if (newValue &&
        reg.SetValue(root, subkey, name, REG_SZ, newValue, std::strlen(newValue)) != OSREG_OK)
      return -1;
    return size;
  }

  if (value.type == REG_BINARY || value.type == REG_DWORD || value.type == REG_DWORD_BIG_ENDIAN) {
    // More than 4 bytes would not fit the 32-bit number that the copy below fills; with fewer, the
    // remaining bytes stay 0. On a little-endian machine the bytes 34 12 read as "0x1234".
    if (value.data.size() > 4) return -1;
    uint32_t number = 0;  // the stored bytes as they lie in memory
    std::copy(value.data.begin(), value.data.end(), reinterpret_cast<uint8_t*>(&number));
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", number);
    SetText(oldValue, text);
    if (newValue) {
      // Deleting applies to number values only; an existing string given an empty text is set to
      // that text in the branch above.
      if (!*newValue) return reg.DeleteValue(root, subkey, name) == OSREG_OK ? size : -1;
      uint32_t fresh;
      if (!ParseHex32(newValue, &fresh)) return -1;
      // The value keeps its type but is written with 4 bytes, even when a shorter binary value was
      // read.
      if (reg.SetValue(root, subkey, name, value.type, &fresh, 4) != OSREG_OK) return -1;
    }
    return size;
  }
  return -1;
}

int MachineRegistryValue(const char* subkey, const char* name, const char* newValue,
                         TEXTSPAN oldValue) {
  return RegistryValue(HKEY_LOCAL_MACHINE, subkey, name, newValue, oldValue);
}

int UserRegistryValue(const char* subkey, const char* name, const char* newValue,
                      TEXTSPAN oldValue) {
  return RegistryValue(HKEY_CURRENT_USER, subkey, name, newValue, oldValue);
}
