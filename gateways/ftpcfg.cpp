/*
 * Loads the FTP service's configuration keys and decides whether a parked server connection fits a
 * new request. Reading is all or nothing: values gather in a local copy that reaches the caller
 * only once every key has parsed, and the first malformed key stops it with its name handed back.
 * The FTP keys come before the inherited TCP/IP ones, so a bad FTP key keeps those from being
 * read.
 */
#include "gateways/ftpcfg.h"

#include <cstring>

#include "platform/profile.h"
#include "platform/strutil.h"

namespace {

// An integer key: absent keeps the default; malformed fails.
int ReadInt(PROFILE& profile, const char* section, const char* key, int32_t* value,
            const char** badKey) {
  int32_t read = *value;
  const int answer = profile.GetInt(section, key, &read);
  if (answer == 1) {
    *badKey = key;
    return 0;
  }
  if (answer == 0) *value = read;
  return 1;
}

int ReadLoginPassword(PROFILE& profile, const char* section, PASSWORD* password,
                      const char** badKey) {
  static const char kKey[] = "Login Password";
  int found = 0;
  const std::string stored = profile.Get(section, kKey, &found);
  *password = PASSWORD();
  // An absent key is no error: the password stays empty.
  if (found <= 0) return 1;
  if (stored[0] == '"') {
    if (password->Decode(stored.c_str())) return 1;
    *badKey = kKey;
    return 0;
  }
  // A plain value from an older configuration: taken once, stored scrambled.
  if (!PASSWORD::Fits(stored.c_str())) {
    *badKey = kKey;
    return 0;
  }
  *password = PASSWORD(stored.c_str());
  char encoded[PASSWORD_ENCODED_SIZE];
  // When encoding fails the profile entry is left as it was, and the password just read still
  // counts.
  if (password->Encode(TEXTSPAN(encoded, int32_t(sizeof encoded))))
    profile.SetString(section, kKey, encoded);
  return 1;
}

}  // namespace

int ReadFtpSettings(PROFILE& profile, const char* section, FTPSETTINGS* settings,
                    const char** badKey) {
  *badKey = nullptr;
  FTPSETTINGS read;
  if (!ReadInt(profile, section, "Persistant Connections", &read.persistentConnections, badKey))
    return 0;
  if (!ReadInt(profile, section, "Persistant Timeout", &read.persistentTimeout, badKey)) return 0;
  int32_t flag = 0;
  const int answer = profile.GetBool(section, "Use Estimated Size", &flag);
  if (answer == 1) {
    *badKey = "Use Estimated Size";
    return 0;
  }
  if (answer == 0) read.useEstimatedSize = flag;
  if (!ReadLoginPassword(profile, section, &read.loginPassword, badKey)) return 0;
  *settings = read;
  return 1;
}

int FTPCFG::ReadSettings(PROFILE* profileArg, const char* sectionArg) {
  if (!profileArg) return TCPAPPCFG::ReadSettings(profileArg, sectionArg);
  const char* bad = nullptr;
  if (!ReadFtpSettings(*profileArg, sectionArg, &ftp, &bad)) {
    // The base reader is skipped on this path, so the profile, section and failing key are
    // recorded here.
    profile = profileArg;
    if (sectionArg) CopyText(section, sectionArg, sizeof(section));
    badKey = bad;
    return 0;
  }
  return TCPAPPCFG::ReadSettings(profileArg, sectionArg);
}

namespace {

// Null matches only null: a connection with no remembered user does not match a request that names
// an empty one.
int SameOptional(const char* a, const char* b) {
  if (!a || !b) return !a && !b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

int PoolKeyMatches(const FTPPOOLKEY& parked, const FTPPOOLKEY& wanted) {
  if (!parked.host || !wanted.host || std::strcmp(parked.host, wanted.host) != 0) return 0;
  if (parked.port != wanted.port) return 0;
  if (!SameOptional(parked.user, wanted.user) || !SameOptional(parked.password, wanted.password))
    return 0;
  return wanted.line == 0 || parked.line == wanted.line ? 1 : 0;
}
