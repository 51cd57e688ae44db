// Profiles: any file reads whole or is refused; a profile read and written back
// reads as the same settings (section, key and value of every key line, in
// order), and from the second write on the file no longer changes. A key line
// without '=' is written "k =" and reads back with an empty value, written
// "k = ": every lookup answers a missing value and an empty one alike, so the
// two compare as the same, and the file settles one write later.
#include <tuple>

#include "fuzz.h"
#include "platform/profile.h"

namespace {

using SETTING = std::tuple<std::string, std::string, std::string>;

std::vector<SETTING> Settings(PROFILE& profile) {
  std::vector<SETTING> settings;
  for (bSPOINTER* node = profile.Rows().First(); node != EndNode(); node = node->next) {
    ROW* row = node->As<ROW>();
    FIELD* key = row ? row->Field(profile.KeyColumn()->Id()) : nullptr;
    if (!key) continue;
    FIELD* section = row->Field(profile.SectionColumn()->Id());
    FIELD* value = row->Field(profile.ValueColumn()->Id());
    settings.emplace_back(section ? section->Value() : std::string(), key->Value(),
                          value ? value->Value() : std::string());
  }
  return settings;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string input = FuzzPath("INPUT.INI");
  const std::string first = FuzzPath("FIRST.INI");
  const std::string second = FuzzPath("SECOND.INI");
  const std::string third = FuzzPath("THIRD.INI");
  FuzzWriteFile(input, std::string_view(reinterpret_cast<const char*>(data), size));

  PROFILE read(input.c_str());
  FUZZ_CHECK(read.IsLoaded());
  FUZZ_CHECK(read.Write(first.c_str()) == 0);
  PROFILE back(first.c_str());
  FUZZ_CHECK(back.IsLoaded());
  FUZZ_CHECK(Settings(back) == Settings(read));
  FUZZ_CHECK(back.Write(second.c_str()) == 0);
  PROFILE again(second.c_str());
  FUZZ_CHECK(again.IsLoaded());
  FUZZ_CHECK(Settings(again) == Settings(read));
  FUZZ_CHECK(again.Write(third.c_str()) == 0);
  FUZZ_CHECK(FuzzReadFile(third) == FuzzReadFile(second));
}

std::vector<std::string> FuzzSeeds() {
  const std::string path = FuzzPath("SEED.INI");
  PROFILE profile(path.c_str(), 0, 1);
  profile.SetString("General", "Name", "Wendrake");
  profile.SetString("General", "Port", "8080");
  profile.SetString("General", "Empty", nullptr);
  profile.SetString("Logfile Backup", "BACKUP_FILE1", "/var/log/wd/SYST1214.log");
  profile.SetString("{Braced", "Key", "a = b");
  profile.SetString("General", nullptr, "; a comment");
  profile.Write();
  std::vector<std::string> seeds{FuzzReadFile(path)};
  seeds.emplace_back("; top\n\n[A]\nk=v\r\nonly key\n[B]\n[C]\n");
  return seeds;
}
