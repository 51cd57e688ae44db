/*
 * Keeps dial-up entries as sections of an INI file and converts between those sections and
 * RASPBENTRY values. Reading, writing and listing each take the object's lock and load a fresh
 * local PROFILE from Path(), so no entry is cached between calls. Keys known here map to entry
 * fields and the others travel through the settings map; IsOwnKey keeps the two groups apart in
 * both directions. InstallPhonebook owns the one book that is handed to the remote access layer.
 */
#include "comms/phonebk.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "comms/tcpiface.h"
#include "platform/password.h"
#include "platform/profile.h"
#include "platform/spsystem.h"
#include "platform/strutil.h"

namespace {

// Ties an option's key to its bit. Reading, writing and IsOwnKey all walk the one table, so a new
// row serves all three.
struct OPTIONKEY {
  const char* key;
  uint32_t bit;
};
const OPTIONKEY kOptionKeys[] = {
    {"Specific Name Servers", RASEO_SpecificNameServers},
    {"Remote Default Gateway", RASEO_RemoteDefaultGateway},
    {"Disable LCP Extensions", RASEO_DisableLcpExtensions},
};
// A field's key left out of this list would also be read into settings, and since settings are
// written last, the old text would then overwrite a changed field.
const char* const kOwnKeys[] = {"Backend",  "Device Type", "Device Name",       "Phone Number",
                                "User Name", "Domain",     "Password",          "Entry Type",
                                "DNS Server", "Second DNS Server"};

// Case is ignored, so "entry type" in settings counts as "Entry Type".
bool IsOwnKey(const std::string& key) {
  for (const char* k : kOwnKeys)
    if (strcasecmp(k, key.c_str()) == 0) return true;
  for (const OPTIONKEY& o : kOptionKeys)
    if (strcasecmp(o.key, key.c_str()) == 0) return true;
  return false;
}

std::string Dotted(uint32_t address) {
  char text[16];
  return FormatIpAddress(address, TEXTSPAN(text, int32_t(sizeof text)));
}

// The key names of a section, in file order.
std::vector<std::string> KeysOf(PROFILE& profile, const char* section) {
  std::vector<char> buf(65536);
  std::vector<std::string> keys;
  int n = profile.GetKeyNames(section, TEXTSPAN(buf.data(), int32_t(buf.size())));
  // A count larger than the buffer gives an empty list, not a partial one.
  if (n <= 0 || n > int(buf.size())) return keys;
  for (const char* p = buf.data(); *p && p < buf.data() + n; p += std::strlen(p) + 1)
    keys.emplace_back(p);
  return keys;
}

// A value as text: up to its first NUL or carriage return and trimmed as the
// profile trims values, which is what an entry written back holds (the profile
// stores no line break) and what the backend's commands take.
std::string TextOf(PROFILE& profile, const char* section, const char* key) {
  std::string value = profile.Get(section, key);
  // Without a carriage return find gives npos, the largest size_t, so the NUL decides. "abc\rdef"
  // gives min(3, 7) = 3.
  value.resize(std::min(value.find('\r'), std::strlen(value.c_str())));
  value.resize(std::strlen(TrimRight(value.data())));
  return value;
}

// A listed section (with a null key) or key names something only when it can be
// written back and looked up as it stands. One holding a carriage return cannot
// (the profile stores no line break), nor one the list cut short (names are
// listed up to 255 characters). Its line stays in the file, but names nothing.
bool Named(PROFILE& profile, const std::string& section, const char* key = nullptr) {
  if (section.find('\r') != std::string::npos || (key && std::strchr(key, '\r'))) return false;
  return profile.FindRow(section.c_str(), key) != nullptr;
}

void Scrub(std::string& s) {
  if (!s.empty()) std::memset(s.data(), 0, s.size());
  s.clear();
}

}  // namespace

PROFILEPHONEBOOK::PROFILEPHONEBOOK(std::string path) : m_path(std::move(path)) {}

// Worked out at each call: an explicit path wins, then the configuration directory. With neither,
// the bare file name is relative to the working directory.
std::string PROFILEPHONEBOOK::Path() const {
  if (!m_path.empty()) return m_path;
  std::string dir = SpBlock.control ? SpBlock.control->configDirectory : "";
  return dir.empty() ? kPhonebookFile : dir + "/" + kPhonebookFile;
}

bool PROFILEPHONEBOOK::ReadEntry(const std::string& name, RASPBENTRY* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  PROFILE profile(Path().c_str(), 0);
  if (profile.Read(nullptr, 0) != 0 || name.empty()) return false;
  // The section's own spelling is the entry's name.
  std::string section;
  std::vector<char> names(65536);
  int n = profile.GetSectionNames(TEXTSPAN(names.data(), int32_t(names.size())));
  // There is no break, so among sections that differ only in case the last one listed is taken.
  for (const char* p = names.data(); n > 0 && *p && p < names.data() + n; p += std::strlen(p) + 1)
    if (strcasecmp(p, name.c_str()) == 0) section = p;
  if (section.empty() || !Named(profile, section)) return false;
  const char* s = section.c_str();
  // Filled locally and moved out at the end, so a false return leaves *out untouched.
  RASPBENTRY e;
  e.name = section;
  e.backend = TextOf(profile, s, "Backend");
  if (e.backend.empty()) e.backend = "command";
  e.deviceType = TextOf(profile, s, "Device Type");
  e.deviceName = TextOf(profile, s, "Device Name");
  e.phoneNumber = TextOf(profile, s, "Phone Number");
  e.userName = TextOf(profile, s, "User Name");
  e.domain = TextOf(profile, s, "Domain");
  int found = -1;
  std::string stored = profile.Get(s, "Password", &found);
  if (found > 0) {
    PASSWORD password;
    // passwordSaved is set only after a successful Decode. Writing back an entry without it
    // deletes the stored password.
    if (password.Decode(stored.c_str())) {
      e.password = password.Text();
      e.passwordSaved = 1;
    }
    std::memset(password.text, 0, sizeof password.text);
  }
  Scrub(stored);
  int32_t type = RASET_Phone;
  // The test for a positive value comes before the unsigned cast, which would turn -1 into
  // 4294967295.
  if (profile.GetInt(s, "Entry Type", &type) == 0 && type > 0) e.entryType = uint32_t(type);
  ParseIpAddress(TextOf(profile, s, "DNS Server").c_str(), &e.dns);
  ParseIpAddress(TextOf(profile, s, "Second DNS Server").c_str(), &e.dnsAlt);
  for (const OPTIONKEY& o : kOptionKeys) {
    int32_t on = 0;
    if (profile.GetBool(s, o.key, &on) == 0 && on) e.options |= o.bit;
  }
  for (const std::string& key : KeysOf(profile, s))
    if (!IsOwnKey(key) && Named(profile, section, key.c_str()))
      e.settings[key] = TextOf(profile, s, key.c_str());
  *out = std::move(e);
  return true;
}

// The existing file is loaded first so that other sections and unknown keys survive. The first
// failed SetString makes ok false, which skips the later ones and the final Write, leaving the
// file as it was. A setting dropped from the map keeps its old line, because only Password is
// deleted here.
bool PROFILEPHONEBOOK::WriteEntry(const RASPBENTRY& e) {
  std::lock_guard<std::mutex> lock(m_mutex);
  PROFILE profile(Path().c_str(), 0);
  profile.SetFileMode(0600);
  if (profile.Read(nullptr, 0) != 0 || e.name.empty()) return false;
  const char* s = e.name.c_str();
  // The temporary strings from to_string and Dotted live until this whole expression ends, so
  // their c_str() pointers stay valid during the calls. A zero address is stored as empty text.
  bool ok = profile.SetString(s, "Backend", e.backend.c_str()) &&
            profile.SetString(s, "Device Type", e.deviceType.c_str()) &&
            profile.SetString(s, "Device Name", e.deviceName.c_str()) &&
            profile.SetString(s, "Phone Number", e.phoneNumber.c_str()) &&
            profile.SetString(s, "User Name", e.userName.c_str()) &&
            profile.SetString(s, "Domain", e.domain.c_str()) &&
            profile.SetString(s, "Entry Type", std::to_string(e.entryType).c_str()) &&
            profile.SetString(s, "DNS Server", e.dns ? Dotted(e.dns).c_str() : "") &&
            profile.SetString(s, "Second DNS Server", e.dnsAlt ? Dotted(e.dnsAlt).c_str() : "");
  // NO is written out as well, so clearing a bit replaces an earlier YES.
  for (const OPTIONKEY& o : kOptionKeys)
    ok = ok && profile.SetString(s, o.key, (e.options & o.bit) ? "YES" : "NO");
  if (e.passwordSaved && PASSWORD::Fits(e.password.c_str())) {
    PASSWORD password(e.password.c_str());
    char stored[PASSWORD_ENCODED_SIZE];
    ok = ok && password.Encode(TEXTSPAN(stored, int32_t(sizeof stored))) &&
         profile.SetString(s, "Password", stored);
    std::memset(stored, 0, sizeof stored);
    std::memset(password.text, 0, sizeof password.text);
  } else {
    // Also reached when the password fails Fits: the old stored one is removed, not left behind
    // beside the changed entry.
    profile.Delete(s, "Password");
  }
  for (const auto& [key, value] : e.settings)
    if (!IsOwnKey(key)) ok = ok && profile.SetString(s, key.c_str(), value.c_str());
  // The profile's copy is owner-only from its creation, before the password is in it.
  return ok && profile.Write() == 0;
}

std::vector<std::string> PROFILEPHONEBOOK::EntryNames() {
  std::lock_guard<std::mutex> lock(m_mutex);
  PROFILE profile(Path().c_str(), 0);
  std::vector<std::string> out;
  if (profile.Read(nullptr, 0) != 0) return out;
  std::vector<char> names(65536);
  int n = profile.GetSectionNames(TEXTSPAN(names.data(), int32_t(names.size())));
  // Sections pass the same Named test as in ReadEntry, so a name it would refuse is not listed.
  for (const char* p = names.data(); n > 0 && *p && p < names.data() + n; p += std::strlen(p) + 1)
    if (*p && Named(profile, p)) out.emplace_back(p);
  return out;
}

PROFILEPHONEBOOK* InstallPhonebook(const char* directory) {
  static std::unique_ptr<PROFILEPHONEBOOK> book;
  std::string path;
  // A null directory leaves the path empty, to be resolved at each call; an empty string fixes it
  // to the bare file name.
  if (directory) path = *directory ? std::string(directory) + "/" + kPhonebookFile : kPhonebookFile;
  // Detached first, because the assignment below destroys the previous book while its pointer
  // would still be installed.
  OsRasSetPhonebook(nullptr);
  book = std::make_unique<PROFILEPHONEBOOK>(path);
  OsRasSetPhonebook(book.get());
  return book.get();
}
