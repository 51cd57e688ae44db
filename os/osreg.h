// The registry: a store of keys and typed values kept in one text file in the
// configuration directory. Keys live under two roots; key paths use '\' between
// their parts; key and value names are compared without regard to ASCII case.
//
// File format (LF lines; CR before LF is accepted):
//   WDREG 1
//   key "<root>\<path>"
//   value "<name>" string "<text>"
//   value "<name>" dword 000000ff          (data bytes in hexadecimal, file order)
//   value "<name>" dword-be 000000ff
//   value "<name>" binary 0a0b
//   value "<name>" type:<n> 0a0b
// Quoted texts escape '\', '"' and control bytes (\n, \r, \t, \xHH). Blank lines
// and lines starting with '#' are ignored.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using HKEY = int;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 1;
inline constexpr HKEY HKEY_CURRENT_USER = 2;

enum : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_DWORD_BIG_ENDIAN = 5,
};

// Largest value the store keeps, and the largest file it reads.
inline constexpr size_t kRegMaxValueBytes = 16384;
inline constexpr size_t kRegMaxFileBytes = 4 * 1024 * 1024;
inline constexpr size_t kRegMaxNameChars = 255;

struct OSREGVALUE {
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};

// Answers of value queries.
enum OSREGRESULT { OSREG_OK = 0, OSREG_NO_KEY = 1, OSREG_NO_VALUE = 2, OSREG_FAILED = 3 };

class OSREGISTRY {
 public:
  // The store kept in `filePath`; read at the first use.
  explicit OSREGISTRY(std::string filePath);
  OSREGISTRY(const OSREGISTRY&) = delete;
  OSREGISTRY& operator=(const OSREGISTRY&) = delete;

  // The store of a directory ("" = the current directory), file "REGISTRY.DAT";
  // one store per directory for the life of the process.
  static OSREGISTRY& At(const std::string& directory);
  static constexpr const char* kFileName = "REGISTRY.DAT";

  bool KeyExists(HKEY root, const char* subkey);
  // Creates the key and its missing parents; true when it exists afterwards.
  bool CreateKey(HKEY root, const char* subkey);
  OSREGRESULT QueryValue(HKEY root, const char* subkey, const char* name, OSREGVALUE* out);
  // Sets a value of an existing key (the key is never created here).
  OSREGRESULT SetValue(HKEY root, const char* subkey, const char* name, uint32_t type,
                       const void* data, size_t length);
  OSREGRESULT DeleteValue(HKEY root, const char* subkey, const char* name);

  // The reason the file could not be read in full ("" when it was read cleanly).
  // Lines that could not be read are skipped; the keys around them are kept, and
  // before the file is first rewritten the unreadable original is kept beside it
  // as "<file>.BAD".
  std::string LoadError();
  const std::string& FilePath() const { return m_path; }

 private:
  using VALUES = std::vector<std::pair<std::string, OSREGVALUE>>;
  struct KEY {
    std::string path;  // as first spelled
    VALUES values;
  };
  // Runs `change` on the key's values and rewrites the file; when the rewrite fails
  // the values are put back.
  OSREGRESULT ChangeKey(HKEY root, const char* subkey,
                        const std::function<OSREGRESULT(VALUES&)>& change);
  void LoadLocked();
  bool SaveLocked();
  KEY* FindKeyLocked(HKEY root, const char* subkey);
  static std::string KeyText(HKEY root, const char* subkey);

  std::mutex m_mutex;
  std::string m_path;
  bool m_loaded = false;
  bool m_unusable = false;  // the file exists but cannot be read at all
  bool m_keepBad = false;   // the file had bad lines: keep a copy before rewriting
  std::string m_loadError;
  std::map<std::string, KEY> m_keys;  // by upper-cased full path
};
