/*
 * Keeps a tree of keys and typed values in memory and mirrors it in one text file. The first
 * public call on a store parses the file line by line; later calls work on the map alone. A change
 * is made in memory first, then the whole file is written anew, and if that write fails the memory
 * is put back to match the disk. The methods whose names end in Locked expect m_mutex to be held,
 * because the public ones take it once and the mutex is not recursive. Lookups go through one
 * normalized, upper-cased path, so spelling differences in case or outer backslashes reach the
 * same key.
 */
#include "os/osreg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "os/osfile.h"

namespace {
// Written as the first line of the file. LoadLocked compares the two words separately and does not
// use this constant, so a new version number has to be changed in both places.
constexpr const char* kHeader = "WDREG 1";
// Limits the path below the root, counted after the outer backslashes are stripped.
constexpr size_t kMaxKeyPathChars = 1024;

std::string Upper(const std::string& s) {
  std::string u(s);
  // The cast to unsigned char matters: toupper is undefined for negative values, which bytes from
  // 0x80 up would give where char is signed.
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool SameName(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

// Null marks a handle that is neither root. KeyText turns that into an empty path, which its
// callers treat as a bad key.
const char* RootName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  return nullptr;
}

// --- Text form -------------------------------------------------------------

void AppendQuoted(std::string& out, const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The control bytes without a short escape become two hex digits: 0x1b gives \x1b, from
        // 0x1b >> 4 = 1 and 0x1b & 15 = 11. Bytes from 0x80 up go out unchanged, so UTF-8 text
        // stays readable in the file.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendQuoted(std::string& out, const std::string& s) {
  AppendQuoted(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Gives 0 to 15, or -1 for a character that is no hex digit. Both cases are read, though the store
// writes lower case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over one line; every reader stops at the line's end.
struct LINE {
  // Both pointers borrow from the text being parsed, which must outlive the cursor and stay
  // unmodified.
  const char* p;
  const char* end;

  void SkipBlanks() {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
  }
  // Moves past blanks as a side effect. LoadLocked relies on that: after a false answer, p stands
  // on a readable character that is not a blank.
  bool AtEnd() {
    SkipBlanks();
    return p >= end;
  }
  // Returns an empty string at the end of the line, so a missing word fails the caller's
  // comparison instead of needing its own test.
  std::string Word() {
    SkipBlanks();
    const char* s = p;
    while (p < end && *p != ' ' && *p != '\t') ++p;
    return std::string(s, p);
  }
  // A quoted text; false when it is malformed, cut short or longer than `limit`.
  bool Quoted(std::string& out, size_t limit, const char** why) {
    SkipBlanks();
    out.clear();
    if (p >= end || *p != '"') return *why = "a quoted text was expected", false;
    ++p;
    while (p < end && *p != '"') {
      char c = *p++;
      // The writer escapes these bytes, so a raw one means a damaged or badly edited line. A raw
      // tab is refused too; it has to be written as \t.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return *why = "a raw control byte in a quoted text", false;
      if (c == '\\') {
        // A backslash as the last character of the line has nothing to escape; leaving the loop
        // here reports the text as not closed.
        if (p >= end) break;
        char e = *p++;
        switch (e) {
          case '\\': c = '\\'; break;
          case '"': c = '"'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'x': {
            int hi = p < end ? HexDigit(p[0]) : -1;
            // The second digit has its own bound test, so an escape cut off at the line's end
            // gives -1 rather than a read past it.
            int lo = p + 1 < end ? HexDigit(p[1]) : -1;
            if (hi < 0 || lo < 0) return *why = "a bad \\x escape", false;
            c = static_cast<char>(hi * 16 + lo);
            p += 2;
            break;
          }
          default:
            return *why = "an unknown escape", false;
        }
      }
      // The limit counts decoded characters, so \x41 counts as one. With a limit of 255, a text of
      // exactly 255 passes and the 256th character fails. On failure `out` may hold a partial text
      // that must be discarded.
      if (out.size() >= limit) return *why = "a text too long", false;
      out += c;
    }
    if (p >= end) return *why = "a quoted text is not closed", false;
    ++p;
    return true;
  }
};

bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  // The even length makes text[i + 1] below a valid index. Empty text passes and gives empty data,
  // which is how a value of zero bytes is read back.
  if (text.size() % 2 != 0 || text.size() / 2 > kRegMaxValueBytes) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string TypeWord(uint32_t type) {
  switch (type) {
    case REG_SZ: return "string";
    case REG_DWORD: return "dword";
    case REG_DWORD_BIG_ENDIAN: return "dword-be";
    case REG_BINARY: return "binary";
    // Types without a word keep their number, so REG_NONE is written as type:0 and survives a save
    // and a load.
    default: return "type:" + std::to_string(type);
  }
}

bool ParseTypeWord(const std::string& w, uint32_t* type) {
  if (w == "string") return *type = REG_SZ, true;
  if (w == "dword") return *type = REG_DWORD, true;
  if (w == "dword-be") return *type = REG_DWORD_BIG_ENDIAN, true;
  if (w == "binary") return *type = REG_BINARY, true;
  // Allows one to ten digits after the five characters of the prefix. Ten digits are at most
  // 9999999999, so the 64-bit sum cannot overflow before the range test.
  if (w.rfind("type:", 0) != 0 || w.size() < 6 || w.size() > 15) return false;
  uint64_t n = 0;
  for (size_t i = 5; i < w.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(w[i]))) return false;
    n = n * 10 + static_cast<unsigned>(w[i] - '0');
  }
  // Type 1 is refused in numeric form because REG_SZ data is written as quoted text, not as
  // hexadecimal. Other numbers with a word are accepted: type:4 loads as REG_DWORD and is saved as
  // dword.
  if (n > 0xffffffffu || n == REG_SZ) return false;
  *type = static_cast<uint32_t>(n);
  return true;
}

// Replaces the value of that name (any case) or adds it at the end.
void PutValue(std::vector<std::pair<std::string, OSREGVALUE>>& values, const std::string& name,
              OSREGVALUE value) {
  for (auto& [n, v] : values)
    if (SameName(n, name)) {
      // Only the data and type change; the name keeps its first spelling and its place in the
      // list. When a file repeats a name within a key, the last line therefore wins.
      v = std::move(value);
      return;
    }
  values.emplace_back(name, std::move(value));
}

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so the loop advances by what was accepted. An
    // interrupted call is repeated; a result of zero counts as failure, as it could otherwise loop
    // forever.
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` to `path` through a temporary file and a rename; mode 0600.
bool ReplaceFile(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  int fd = OsCreateFreshFile(temp.c_str(), 0600);
  if (fd < 0) return false;
  // The data is flushed before the rename, so `path` is not switched to contents that have not
  // been written out. Until the rename, the old file stays in place untouched.
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when writing
  // failed, and an error it reports still counts.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool ReadFile(const std::string& path, std::string& text, int* err) {
  *err = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return *err = errno, false;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kRegMaxFileBytes) {
    *err = EFBIG;
    close(fd);
    return false;
  }
  text.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size was tested before reading, but the file can grow meanwhile, so the limit is
    // enforced again on the bytes really read.
    if (text.size() > kRegMaxFileBytes) {
      *err = EFBIG;
      break;
    }
  }
  close(fd);
  return *err == 0;
}
}  // namespace

OSREGISTRY::OSREGISTRY(std::string filePath) : m_path(std::move(filePath)) {}

OSREGISTRY& OSREGISTRY::At(const std::string& directory) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<OSREGISTRY>> stores;
  std::string path = directory;
  // The slash is added before the lookup, so "conf" and "conf/" share one store. An empty
  // directory gets none, as "/" would mean the root directory.
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFileName;
  // This lock guards only the table of stores. The file is read later, under the store's own
  // mutex, so a slow load does not hold up callers asking for another directory.
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = stores[path];
  if (!slot) slot = std::make_unique<OSREGISTRY>(path);
  return *slot;
}

// Builds the one spelling of a path that the rest of the class compares, or an empty string for a
// bad root or name. "\A\B\" under HKEY_CURRENT_USER gives "HKEY_CURRENT_USER\A\B"; "A\\B", with
// two backslashes inside, fails because the part between them is empty. A null or empty subkey
// means the root itself.
std::string OSREGISTRY::KeyText(HKEY root, const char* subkey) {
  const char* rootName = RootName(root);
  if (!rootName) return {};
  std::string sub(subkey ? subkey : "");
  size_t b = sub.find_first_not_of('\\');
  size_t e = sub.find_last_not_of('\\');
  sub = b == std::string::npos ? std::string() : sub.substr(b, e - b + 1);
  if (sub.size() > kMaxKeyPathChars) return {};
  // Every part of the path is a name of 1 to kRegMaxNameChars characters.
  size_t start = 0;
  while (!sub.empty()) {
    size_t next = sub.find('\\', start);
    size_t len = (next == std::string::npos ? sub.size() : next) - start;
    if (len == 0 || len > kRegMaxNameChars) return {};
    if (next == std::string::npos) break;
    start = next + 1;
  }
  return sub.empty() ? std::string(rootName) : std::string(rootName) + '\\' + sub;
}

void OSREGISTRY::LoadLocked() {
  if (m_loaded) return;
  // Set before reading, so a failed load is not tried again and its error stays for LoadError.
  m_loaded = true;
  std::string text;
  int err = 0;
  if (!ReadFile(m_path, text, &err)) {
    if (err == ENOENT) return;  // no file yet: an empty store
    // Blocks both queries and changes from here on. Treating the store as empty would let the next
    // save replace a file whose contents were never seen.
    m_unusable = true;
    m_loadError = m_path + ": " + (err == EFBIG ? "file too large" : std::strerror(err));
    std::fprintf(stderr, "registry: %s; the store is not used\n", m_loadError.c_str());
    return;
  }

  int bad = 0;
  auto note = [&](int lineNo, const char* why) {
    // Keeps the first reason only; later bad lines just raise the count that is added to the
    // message at the end.
    if (bad++ == 0) m_loadError = m_path + " line " + std::to_string(lineNo) + ": " + why;
  };
  KEY* current = nullptr;
  bool sawHeader = false;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t stop = nl == std::string::npos ? text.size() : nl;
    LINE line{text.data() + pos, text.data() + stop};
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++lineNo;
    if (line.end > line.p && line.end[-1] == '\r') --line.end;
    if (line.AtEnd() || *line.p == '#') continue;

    const char* why = nullptr;
    std::string word = line.Word();
    if (!sawHeader) {
      sawHeader = true;
      if (word == "WDREG") {
        if (line.Word() != "1" || !line.AtEnd()) note(lineNo, "an unknown format version");
        // Even with an unknown version the following lines are parsed, and those not understood
        // are noted one by one.
        continue;
      }
      note(lineNo, "the file does not start with \"WDREG 1\"");
      // Go on: the lines after it may still be readable.
    }
    if (word == "key") {
      std::string path;
      // Cleared before the path is checked, so the values below an unreadable key line are
      // reported instead of being added to the key before it.
      current = nullptr;
      // The extra 32 leaves room for the root name and its backslash, at most 18 + 1 characters.
      // KeyText applies the exact limit to the rest.
      if (!line.Quoted(path, kMaxKeyPathChars + 32, &why)) {
        note(lineNo, why);
        continue;
      }
      if (!line.AtEnd()) {
        note(lineNo, "text after the key path");
        continue;
      }
      HKEY root = 0;
      std::string sub;
      for (HKEY r : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        std::string name = RootName(r);
        // The character after the root name must be a backslash or the end, so
        // "HKEY_CURRENT_USERS" does not pass as HKEY_CURRENT_USER.
        if (SameName(path.substr(0, name.size()), name) &&
            (path.size() == name.size() || path[name.size()] == '\\')) {
          root = r;
          sub = path.size() > name.size() ? path.substr(name.size() + 1) : std::string();
        }
      }
      std::string keyText = root ? KeyText(root, sub.c_str()) : std::string();
      if (keyText.empty()) {
        note(lineNo, "a key path outside the two roots or with a bad name");
        continue;
      }
      // A key listed twice lands in the same entry and its values are merged. Pointers into a
      // std::map survive later insertions, so `current` stays valid.
      KEY& key = m_keys[Upper(keyText)];
      if (key.path.empty()) key.path = keyText;
      current = &key;
      continue;
    }
    if (word == "value") {
      std::string name, typeWord;
      OSREGVALUE value;
      if (!current) {
        note(lineNo, "a value outside a readable key");
        continue;
      }
      if (!line.Quoted(name, kRegMaxNameChars, &why)) {
        note(lineNo, why);
        continue;
      }
      typeWord = line.Word();
      if (!ParseTypeWord(typeWord, &value.type)) {
        note(lineNo, "an unknown value type");
        continue;
      }
      if (value.type == REG_SZ) {
        std::string data;
        if (!line.Quoted(data, kRegMaxValueBytes, &why)) {
          note(lineNo, why);
          continue;
        }
        value.data.assign(data.begin(), data.end());
      } else {
        std::string hex = line.AtEnd() ? std::string() : line.Word();
        if (!ParseHex(hex, value.data)) {
          note(lineNo, "bad hexadecimal data");
          continue;
        }
      }
      if (!line.AtEnd()) {
        note(lineNo, "text after the value");
        continue;
      }
      PutValue(current->values, name, std::move(value));
      continue;
    }
    // An unknown line belongs to no key; the values after it stay with the current key.
    note(lineNo, "an unknown line");
  }
  if (bad > 0) {
    // Makes the next save copy the file aside first, since the skipped lines are not in memory and
    // the rewrite drops them.
    m_keepBad = true;
    if (bad > 1) m_loadError += " (and " + std::to_string(bad - 1) + " more lines)";
    std::fprintf(stderr, "registry: %s; unreadable lines are skipped\n", m_loadError.c_str());
  }
}

bool OSREGISTRY::SaveLocked() {
  std::string text = std::string(kHeader) + "\n";
  for (auto& [upper, key] : m_keys) {
    text += "key ";
    AppendQuoted(text, key.path);
    text += '\n';
    for (auto& [name, value] : key.values) {
      text += "value ";
      AppendQuoted(text, name);
      text += ' ';
      text += TypeWord(value.type);
      text += ' ';
      if (value.type == REG_SZ) {
        AppendQuoted(text, value.data.data(), value.data.size());
      } else {
        static const char kHex[] = "0123456789abcdef";
        for (uint8_t b : value.data) {
          text += kHex[b >> 4];
          text += kHex[b & 15];
        }
      }
      text += '\n';
    }
  }
  if (m_keepBad) {
    std::string original;
    int err = 0;
    // If the copy cannot be written the save fails and the original stays as it is. The flag is
    // cleared after the first success, so a later save does not overwrite the copy with a file
    // that has already lost the bad lines.
    if (ReadFile(m_path, original, &err) && !ReplaceFile(m_path + ".BAD", original)) return false;
    m_keepBad = false;
  }
  return ReplaceFile(m_path, text);
}

// Null means either a bad path or an absent key. The pointer is good only while m_mutex is held,
// because CreateKey can erase entries when its save fails.
OSREGISTRY::KEY* OSREGISTRY::FindKeyLocked(HKEY root, const char* subkey) {
  std::string keyText = KeyText(root, subkey);
  if (keyText.empty()) return nullptr;
  auto it = m_keys.find(Upper(keyText));
  return it == m_keys.end() ? nullptr : &it->second;
}

bool OSREGISTRY::KeyExists(HKEY root, const char* subkey) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LoadLocked();
  std::string keyText = KeyText(root, subkey);
  if (keyText.empty() || m_unusable) return false;
  // A root counts as existing even when the map has no entry for it.
  return keyText == RootName(root) || FindKeyLocked(root, subkey) != nullptr;
}

bool OSREGISTRY::CreateKey(HKEY root, const char* subkey) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LoadLocked();
  std::string keyText = KeyText(root, subkey);
  if (keyText.empty() || m_unusable) return false;
  std::vector<std::string> added;
  // Each ancestor path ends at a backslash; the loop runs once per part.
  for (size_t i = std::strlen(RootName(root)) + 1; i <= keyText.size(); ++i) {
    if (i != keyText.size() && keyText[i] != '\\') continue;
    std::string part = keyText.substr(0, i);
    KEY& key = m_keys[Upper(part)];
    if (key.path.empty()) {
      key.path = part;
      added.push_back(Upper(part));
    }
  }
  if (added.empty() || SaveLocked()) return true;
  // Removes only the entries this call added; parents that were there before keep their values.
  for (auto& a : added) m_keys.erase(a);
  return false;
}

OSREGRESULT OSREGISTRY::QueryValue(HKEY root, const char* subkey, const char* name,
                                   OSREGVALUE* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LoadLocked();
  if (m_unusable) return OSREG_FAILED;
  KEY* key = FindKeyLocked(root, subkey);
  if (!key) return OSREG_NO_KEY;
  std::string n(name ? name : "");
  for (auto& [vn, v] : key->values)
    if (SameName(vn, n)) {
      // A null `out` turns the query into a test for existence.
      if (out) *out = v;
      return OSREG_OK;
    }
  return OSREG_NO_VALUE;
}

OSREGRESULT OSREGISTRY::ChangeKey(HKEY root, const char* subkey,
                                  const std::function<OSREGRESULT(VALUES&)>& change) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LoadLocked();
  if (m_unusable) return OSREG_FAILED;
  KEY* key = FindKeyLocked(root, subkey);
  if (!key) return OSREG_NO_KEY;
  VALUES saved = key->values;
  OSREGRESULT r = change(key->values);
  // A result other than OSREG_OK skips both the save and the restore, so `change` must leave the
  // values untouched when it refuses.
  if (r != OSREG_OK || SaveLocked()) return r;
  key->values = std::move(saved);  // the file still holds the old values
  return OSREG_FAILED;
}

OSREGRESULT OSREGISTRY::SetValue(HKEY root, const char* subkey, const char* name, uint32_t type,
                                 const void* data, size_t length) {
  std::string n(name ? name : "");
  // Checked before anything is stored: the same limits apply on loading, so a longer name or value
  // would be written and then skipped as a bad line. Null data is accepted only with length 0.
  if (n.size() > kRegMaxNameChars || length > kRegMaxValueBytes || (length && !data))
    return OSREG_FAILED;
  OSREGVALUE value;
  value.type = type;
  value.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  return ChangeKey(root, subkey, [&](VALUES& values) {
    PutValue(values, n, std::move(value));
    return OSREG_OK;
  });
}

OSREGRESULT OSREGISTRY::DeleteValue(HKEY root, const char* subkey, const char* name) {
  std::string n(name ? name : "");
  return ChangeKey(root, subkey, [&](VALUES& values) {
    // When nothing matches, the answer is OSREG_NO_VALUE and ChangeKey does not rewrite the file.
    return std::erase_if(values, [&](auto& pair) { return SameName(pair.first, n); }) > 0
               ? OSREG_OK
               : OSREG_NO_VALUE;
  });
}

std::string OSREGISTRY::LoadError() {
  std::lock_guard<std::mutex> lock(m_mutex);
  LoadLocked();
  return m_loadError;
}
