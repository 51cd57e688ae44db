/*
 * Keeps a registry of built-in libraries and hands out pointers to its records as module handles.
 * A map leads from normalised names to the current records, while a second list owns every record
 * ever made. Loading looks a name up in the map and counts the load; entry-point lookups and
 * releases check the handle against the owning list instead. One mutex guards both containers and
 * the load counts.
 */
#include "os/oslib.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {
struct ENTRY {
  std::string name;
  uint16_t ordinal;
  void* address;
};
}  // namespace

// The counter belongs to the record, not to the name: registering a name again starts a new record
// at 0.
struct OSLIBRARY {
  std::string name;
  std::vector<ENTRY> entries;
  int loads = 0;
};

namespace {
std::mutex g_mutex;
// Registered libraries by normalised name. Records are never freed, so a handle
// stays valid after its name is unregistered or registered again.
std::map<std::string, OSLIBRARY*>& Registered() {
  // Built on first use, so a registration made while other static objects are being constructed
  // still finds it ready.
  static std::map<std::string, OSLIBRARY*> libraries;
  return libraries;
}
std::vector<std::unique_ptr<OSLIBRARY>>& AllRecords() {
  static std::vector<std::unique_ptr<OSLIBRARY>> records;
  return records;
}

// The file-name part, upper-cased, with ".DLL" when it has no extension.
std::string Normalise(const char* name) {
  // "C:\net\iphlpapi" loses its path, is upper-cased and gains the extension, giving
  // "IPHLPAPI.DLL". A null name or one ending in a slash gives an empty key.
  std::string s(name ? name : "");
  size_t slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s.erase(0, slash + 1);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!s.empty() && s.find('.') == std::string::npos) s += ".DLL";
  return s;
}

// Compares addresses without following the pointer, so a handle that was never issued is turned
// away before it is read. The caller holds g_mutex.
bool IsRecord(HMODULE module) {
  for (auto& r : AllRecords())
    if (r.get() == module) return true;
  return false;
}
}  // namespace

bool OsRegisterLibrary(const char* name, const OSLIBENTRY* entries, size_t count) {
  std::string key = Normalise(name);
  if (key.empty()) return false;
  auto record = std::make_unique<OSLIBRARY>();
  record->name = key;
  for (size_t i = 0; entries && i < count; ++i)
    record->entries.push_back({entries[i].name ? entries[i].name : "", entries[i].ordinal,
                               entries[i].address});
  std::lock_guard<std::mutex> lock(g_mutex);
  // Points the name at the new record; handles to the one it replaces keep finding their own
  // entries.
  Registered()[key] = record.get();
  AllRecords().push_back(std::move(record));
  return true;
}

void OsUnregisterLibrary(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Registered().erase(Normalise(name));
}

HMODULE OsLoadLibrary(const char* name) {
  std::string key = Normalise(name);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Registered().find(key);
  if (it == Registered().end()) return nullptr;
  ++it->second->loads;
  return it->second;
}

void* OsGetProcByOrdinal(HMODULE module, uint16_t ordinal) {
  // Ordinal 0 marks an entry without one, so searching for it would match the first unnumbered
  // entry.
  if (!module || ordinal == 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!IsRecord(module)) return nullptr;
  for (const ENTRY& e : module->entries)
    if (e.ordinal == ordinal) return e.address;
  return nullptr;
}

void* OsGetProcByName(HMODULE module, const char* name) {
  if (!module || !name || !*name) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!IsRecord(module)) return nullptr;
  for (const ENTRY& e : module->entries)
    if (e.name == name) return e.address;
  return nullptr;
}

bool OsFreeLibrary(HMODULE module) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!module || !IsRecord(module) || module->loads <= 0) return false;
  // Only the count changes. The record stays, and entry points can be looked up even after the
  // last release.
  --module->loads;
  return true;
}

int OsLibraryLoadCount(const char* name) {
  // Looks only at the record now under the name; loads of a replaced or unregistered one are not
  // counted.
  std::string key = Normalise(name);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Registered().find(key);
  return it == Registered().end() ? 0 : it->second->loads;
}
