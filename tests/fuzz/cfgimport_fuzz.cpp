// ".cfg" import: any file either replaces the program INI whole (a profile that
// names the imported users' file) or leaves it byte for byte as it was; no
// staging file is left behind.
#include <filesystem>

#include "serverfuzz.h"
#include "server/cfgwrite.h"
#include "server/svrcfg.h"

namespace {

// A program INI the profile writer made, so that writing it again gives the same bytes.
std::string SettledIni() {
  static const std::string text = [] {
    const std::string path = FuzzPath("SETTLE.INI");
    {
      PROFILE profile(path.c_str(), 0, 1);
      profile.SetString("Server Configuration", "User Security", "YES");
      profile.SetString("Applications", "HTTP", "YES");
      profile.SetString("HTTP Configuration", "TCP/IP Service Port", "8080");
      profile.Write();
    }
    PROFILE again(path.c_str());
    again.Write();
    return FuzzReadFile(path);
  }();
  return text;
}

int StagingFilesLeft() {
  int left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FuzzDir()))
    if (entry.path().extension() == ".IMP") ++left;
  return left;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const std::string original = SettledIni();
  FuzzClearDir();
  const std::string ini = FuzzPath(kProgramIni);
  FuzzWriteFile(ini, original);
  const std::string import = FuzzPath("IMPORT.cfg");
  FuzzWriteFile(import, std::string_view(reinterpret_cast<const char*>(data), size));
  SVRSYSTEM* root = NewFuzzRoot();
  FUZZ_CHECK(root->configuration.Load(ini.c_str()) == 1);
  char name[256] = {};
  CopyText(name, import.c_str(), sizeof name);
  const int imported = TransferConfiguration(name, int(sizeof name), TRANSFER_IMPORT, 0);
  FUZZ_CHECK(StagingFilesLeft() == 0);
  if (imported) {
    PROFILE result(ini.c_str());
    FUZZ_CHECK(result.IsLoaded());
    FUZZ_CHECK(result.Get("Server Configuration", "User Profile") == kUsersImportFile);
    FUZZ_CHECK(root->configuration.replaced == 1);
  } else {
    FUZZ_CHECK(FuzzReadFile(ini) == original);
  }
  root->configuration.Close();
  ReleaseFuzzRoot(root);
}

std::vector<std::string> FuzzSeeds() {
  return {
      "{SYSTEM}\n[Server Configuration]\nUser Security = YES\n{USERS}\n[Authorized Users]\nalice = 10.0.0.5\n"
      "{MAILBOXES}\n",
      "{SYSTEM}\r\n[Applications]\r\nFTP = YES\r\n{USERS}\r\n{DHCP}\r\n[Addresses]\r\na = 1\r\n{NAT}\r\n"
      "x = y\r\n{MAILBOXES}\r\n",
      "{SYSTEM}\n" + std::string(5000, 'k') + " = v\n{USERS}\n\x1a{NOPE}\n",
      "{USERS}\nbob = 10.0.0.6\n",
      "{SYSTEM\n{UNKNOWN}\n",
  };
}
