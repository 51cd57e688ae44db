// The phonebook: any file gives its entries or none; each entry read, written
// into a phonebook of its own and read back, is the same entry.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <map>

#include "comms/phonebk.h"
#include "fuzz.h"

namespace {

// Settings are looked up without case: compare them that way.
std::map<std::string, std::string> Folded(const std::map<std::string, std::string>& settings) {
  // Keys that differ only in case fall together and emplace keeps the first in map order: with
  // "Delay" = 1 and "delay" = 2, 'D' sorts before 'd', so the result is "delay" = 1.
  std::map<std::string, std::string> folded;
  for (const auto& [key, value] : settings) {
    std::string lower = key;
    // The cast matters: tolower is undefined for a negative char other than EOF, and bytes above
    // 0x7f may be negative.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    folded.emplace(lower, value);
  }
  return folded;
}

// Only the entry name and the setting keys are compared without case; setting values and the other
// fields must match exactly.
bool Same(const RASPBENTRY& a, const RASPBENTRY& b) {
  return strcasecmp(a.name.c_str(), b.name.c_str()) == 0 && a.backend == b.backend &&
         a.deviceType == b.deviceType && a.deviceName == b.deviceName &&
         a.phoneNumber == b.phoneNumber && a.userName == b.userName && a.password == b.password &&
         a.domain == b.domain && a.passwordSaved == b.passwordSaved && a.options == b.options &&
         a.entryType == b.entryType && a.dns == b.dns && a.dnsAlt == b.dnsAlt &&
         Folded(a.settings) == Folded(b.settings);
}

// The password shows up as its length only, so two passwords of equal length look alike here even
// when they are what differs.
void Show(const char* what, const RASPBENTRY& e) {
  std::fprintf(stderr, "%s: [%s] backend '%s' type '%s' device '%s' phone '%s' user '%s' domain '%s' "
               "password %zu saved %d options %u entry %u dns %08x %08x\n", what, e.name.c_str(),
               e.backend.c_str(), e.deviceType.c_str(), e.deviceName.c_str(),
               e.phoneNumber.c_str(), e.userName.c_str(), e.domain.c_str(), e.password.size(), e.passwordSaved,
               e.options, e.entryType, e.dns, e.dnsAlt);
  for (const auto& [key, value] : e.settings)
    std::fprintf(stderr, "  '%s' = '%s'\n", key.c_str(), value.c_str());
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  // Without this, a COPY file left by an earlier input could still hold entries when this one is
  // written.
  FuzzClearDir();
  const std::string input = FuzzPath("PHONEBK.INI");
  FuzzWriteFile(input, std::string_view(reinterpret_cast<const char*>(data), size));
  PROFILEPHONEBOOK book(input);
  std::vector<std::string> names = book.EntryNames();
  // Bounds the work, and the number of copies written, for one input.
  if (names.size() > 8) names.resize(8);
  int n = 0;
  for (const std::string& name : names) {
    RASPBENTRY entry;
    // A listed name may still fail to read; it is skipped before n moves on, so the copies stay
    // numbered without gaps.
    if (!book.ReadEntry(name, &entry)) continue;
    const std::string copyPath = FuzzPath(("COPY" + std::to_string(n++) + ".INI").c_str());
    PROFILEPHONEBOOK copy(copyPath);
    FUZZ_CHECK(copy.WriteEntry(entry));
    RASPBENTRY back;
    // Looked up by the name stored in the entry, which is what WriteEntry was given, not by the
    // name from the list.
    FUZZ_CHECK(copy.ReadEntry(entry.name, &back));
    // Both entries are printed first, since the check inside repeats a comparison already known to
    // be false.
    if (!Same(entry, back)) {
      Show("read", entry);
      Show("written and read back", back);
      FUZZ_CHECK(Same(entry, back));
    }
  }
}

std::vector<std::string> FuzzSeeds() {
  FuzzClearDir();
  const std::string path = FuzzPath("PHONEBK.INI");
  PROFILEPHONEBOOK book(path);
  RASPBENTRY dialup;
  dialup.name = "Provider";
  dialup.deviceType = "modem";
  dialup.deviceName = "ttyS0";
  dialup.phoneNumber = "0123 456789";
  dialup.userName = "user";
  // The text is se"cr\et: a quote and a backslash, which the file format has to carry through
  // unchanged.
  dialup.password = "se\"cr\\et";
  dialup.passwordSaved = 1;
  dialup.options = RASEO_SpecificNameServers;
  dialup.dns = 0x0101A8C0;
  dialup.settings["Connect Command"] = "pppd call provider";
  dialup.settings["Connect Timeout"] = "30";
  book.WriteEntry(dialup);
  RASPBENTRY simulated;
  simulated.name = "Simulated";
  simulated.backend = "simulated";
  simulated.entryType = 3;
  simulated.settings["Simulated Delay"] = "10";
  simulated.settings["Simulated Address"] = "10.0.0.2";
  book.WriteEntry(simulated);
  // Both entries went through the same book to one path, so this is a single seed with two
  // entries.
  return {FuzzReadFile(path)};
}
