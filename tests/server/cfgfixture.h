// A server root over a temporary configuration directory for the configuration,
// option, service-table and user tests, and a definition that records what the
// change notices tell it.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/strutil.h"
#include "server/svrsys.h"
#include "support/tempdir.h"

class RECORDINGDEFINITION : public APPDEFINITION {
 public:
  explicit RECORDINGDEFINITION(const char* definitionName) { CopyText(name, definitionName, sizeof(name)); }

  void CacheOptions(APPCACHE* record, int direction) override {
    calls.push_back(Call("cache", direction, record));
  }
  void ProxyOptions(APPPROXIES* record, int direction) override {
    calls.push_back(Call("proxy", direction, record));
  }
  void SecurityOptions(APPSECURITY* record, int direction) override {
    calls.push_back(Call("security", direction, record));
  }
  void ServerNameChanged(TEXTSPAN* serverName, int apply) override {
    calls.push_back(Call("server", apply, serverName) + " " + std::string(serverName->text, size_t(serverName->length)));
  }
  void OptionsChanged(uint32_t code) override { calls.push_back(Call("options", 0, nullptr) + " " + std::string(reinterpret_cast<const char*>(&code), 4)); }
  void UserChanged(APPUSER* user, const char* text, int removed) override {
    (void)text;
    calls.push_back(std::string("user ") + (user ? user->name : "(none)") + " " + std::to_string(removed));
  }
  void RenameUser(const char* oldName, const char* newName) override {
    calls.push_back(std::string("rename ") + oldName + " " + newName);
  }

  // "<what> <flag>", with " held" while the definitions-chain mutex is reserved.
  std::string Call(const char* what, int flag, const void*) const {
    std::string text = std::string(what) + " " + std::to_string(flag);
    if (ServerSystem && ServerSystem->manager.definitions.Mutex().IsReserved()) text += " held";
    return text;
  }
  std::vector<std::string> calls;
};

// A second server root, the running one while it lives (a start after another).
class NEXTROOT {
 public:
  NEXTROOT() : root(new SVRSYSTEM), previous(ServerSystem) {
    root->AddRef();
    ServerSystem = root;
  }
  ~NEXTROOT() {
    ServerSystem = previous;
    root->Release();
  }
  NEXTROOT(const NEXTROOT&) = delete;
  NEXTROOT& operator=(const NEXTROOT&) = delete;
  SVRCFG& Config() { return root->configuration; }

  SVRSYSTEM* root;
  SVRSYSTEM* previous;
};

class CONFIGFIXTURE : public ::testing::Test {
 protected:
  void SetUp() override {
    root = new SVRSYSTEM;
    root->AddRef();
    ServerSystem = root;
  }
  void TearDown() override {
    root->manager.definitions.Clear(0);
    for (RECORDINGDEFINITION* definition : definitions) definition->Release();
    ServerSystem = nullptr;
    root->Release();
  }

  SVRCFG& Config() { return root->configuration; }
  std::string IniPath() const { return dir / kProgramIni; }
  // Writes the program INI with this text and loads it.
  int LoadIni(const std::string& text) {
    dir.Write(kProgramIni, text);
    return Config().Load(IniPath().c_str());
  }
  RECORDINGDEFINITION* AddDefinition(const char* name) {
    auto* definition = new RECORDINGDEFINITION(name);
    definition->AddRef();
    definitions.push_back(definition);
    root->manager.definitions.Append(definition);
    return definition;
  }
  // The INI as written on disk, read afresh.
  std::string DiskValue(const char* section, const char* key) {
    PROFILE disk(IniPath().c_str());
    int found = 0;
    std::string value = disk.Get(section, key, &found);
    return found < 0 ? std::string("<absent>") : value;
  }

  TEMPDIR dir;
  SVRSYSTEM* root = nullptr;
  std::vector<RECORDINGDEFINITION*> definitions;
};
