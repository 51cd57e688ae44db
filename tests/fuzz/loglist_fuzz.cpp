// The list of dated log files (LOG.INI): from any list, bringing it up to date
// for the file just opened deletes only dated files of that log in its own
// directory, leaves the open file as the newest of at most the kept number of
// entries, numbered from 1, and a second rotation for the same file changes
// nothing.
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "fuzz.h"
#include "platform/logfile.h"
#include "platform/profile.h"

namespace fs = std::filesystem;

namespace {

// Files that must outlive every rotation: dated names outside the log directory.
const char* const kOutside[] = {"24-01-03.log", "other/24-01-03.log", "other/SYST0103.log"};
// Dated files inside it, which a list may name.
const char* const kInside[] = {"logs/24-01-01.log", "logs/24-01-02.log", "logs/SYST0101.log"};
constexpr const char* kOpen = "logs/24-12-14.log";

// The list's entries by number (the first of each number), read from the rows.
std::map<long, std::string> Entries(PROFILE& profile) {
  std::map<long, std::string> entries;
  for (bSPOINTER* node = profile.Rows().First(); node != EndNode(); node = node->next) {
    ROW* row = node->As<ROW>();
    FIELD* section = row ? row->Field(profile.SectionColumn()->Id()) : nullptr;
    FIELD* key = row ? row->Field(profile.KeyColumn()->Id()) : nullptr;
    FIELD* value = row ? row->Field(profile.ValueColumn()->Id()) : nullptr;
    // The whole name: a section named with a NUL after these letters is another one.
    if (!section || !key || !value || section->Value().size() != 14 ||
        strcasecmp(section->Value().c_str(), "Logfile Backup") != 0)
      continue;
    const std::string name = key->Value();
    if (strncasecmp(name.c_str(), "BACKUP_FILE", 11) != 0 || name.size() == 11 ||
        name.size() > 18 || name[11] == '0' ||
        name.find_first_not_of("0123456789", 11) != std::string::npos)
      continue;
    entries.emplace(std::stol(name.substr(11)), value->Value());
  }
  return entries;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  FuzzClearDir();
  if (::chdir(FuzzDir().c_str()) != 0) FuzzFail("chdir", __FILE__, __LINE__);
  fs::create_directories("logs");
  fs::create_directories("other");
  for (const char* name : kOutside) FuzzWriteFile(name, "keep");
  for (const char* name : kInside) FuzzWriteFile(name, "old");
  FuzzWriteFile(kOpen, "open");

  const int keep = size > 0 ? 1 + data[0] % 5 : 3;
  FuzzWriteFile("LOG.INI", std::string_view(reinterpret_cast<const char*>(data), size));
  {
    PROFILE list("LOG.INI");
    LOGBACKUP backups("SYSTEM", &list, keep);
    FUZZ_CHECK(backups.Rotate(kOpen) == 1);
  }
  for (const char* name : kOutside) FUZZ_CHECK(fs::exists(name));
  FUZZ_CHECK(fs::exists(kOpen));

  const std::string once = FuzzReadFile("LOG.INI");
  PROFILE list("LOG.INI");
  const std::map<long, std::string> entries = Entries(list);
  FUZZ_CHECK(!entries.empty() && entries.size() <= size_t(keep));
  FUZZ_CHECK(entries.rbegin()->second == kOpen);
  LOGBACKUP again("SYSTEM", &list, keep);
  FUZZ_CHECK(again.Rotate(kOpen) == 1);
  FUZZ_CHECK(FuzzReadFile("LOG.INI") == once);
}

std::vector<std::string> FuzzSeeds() {
  FuzzClearDir();
  if (::chdir(FuzzDir().c_str()) != 0) FuzzFail("chdir", __FILE__, __LINE__);
  fs::create_directories("logs");
  std::vector<std::string> seeds;
  PROFILE list("LOG.INI", 0, 1);
  LOGBACKUP backups("SYSTEM", &list, 4);
  // The writer's own lists, one rotation at a time, with names inside and
  // outside the log directory.
  const char* const opened[] = {"logs/24-01-01.log", "other/24-01-03.log", "logs/24-01-02.log",
                                "logs/../other/SYST0103.log", "24-01-03.log", "logs/24-12-14.log"};
  for (const char* path : opened) {
    backups.Rotate(path);
    seeds.push_back(FuzzReadFile("LOG.INI"));
  }
  return seeds;
}
