// The disk store's index: with any index file beside the definitions of a few
// accounts, the store is rebuilt from the index or a scan without a crash and
// without leaving objects behind; every account it held is there again, under
// the same number, when the store is rebuilt after its close. (An index may
// leave accounts out whose files a later scan finds again.)
#include <cstdio>
#include <filesystem>
#include <map>

#include "fuzz.h"
#include "platform/diskstor.h"
#include "tests/support/accounts.h"

namespace fs = std::filesystem;

namespace {

// Name to number of every account the store holds.
std::map<std::string, uint32_t> Held(ACCOUNTS& accounts) {
  std::map<std::string, uint32_t> held;
  for (bSPOINTER* node = accounts.data->Rows().First(); node != EndNode(); node = node->next) {
    DATAOBJECT* object = node->As<DATAOBJECT>();
    if (object && accounts.store.Holds(object)) held.emplace(object->Name(), object->Number());
  }
  return held;
}

// The files of a store of three accounts, written once by the store itself.
const std::map<std::string, std::string>& StoreFiles() {
  static const std::map<std::string, std::string> files = [] {
    FuzzClearDir();
    const std::string dir = FuzzPath("store");
    fs::create_directories(dir);
    {
      ACCOUNTS accounts(dir);
      accounts.Start();
      accounts.Put(0x1a, "alice", "secret data of alice");
      accounts.Put(0x1b, "bob", std::string(3000, 'b'));
      accounts.Put(0x1c, "carol", "");
    }
    std::map<std::string, std::string> read;
    for (const auto& entry : fs::directory_iterator(dir))
      read[entry.path().filename().string()] = FuzzReadFile(entry.path().string());
    return read;
  }();
  return files;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  const auto& files = StoreFiles();
  FuzzClearDir();
  const std::string dir = FuzzPath("store");
  fs::create_directories(dir);
  for (const auto& [name, bytes] : files)
    if (name != kStoreIndexName) FuzzWriteFile(dir + "/" + name, bytes);
  FuzzWriteFile(dir + "/" + kStoreIndexName,
                std::string_view(reinterpret_cast<const char*>(data), size));

  std::map<std::string, uint32_t> first;
  {
    ACCOUNTS accounts(dir);
    accounts.Start();
    first = Held(accounts);
  }
  ACCOUNTS again(dir);
  again.Start();
  const std::map<std::string, uint32_t> second = Held(again);
  for (const auto& [name, number] : first) {
    auto kept = second.find(name);
    if (kept == second.end() || kept->second != number)
      std::fprintf(stderr, "account %s #%x held before the close is gone after it\n", name.c_str(),
                   number);
    FUZZ_CHECK(kept != second.end() && kept->second == number);
  }
}

std::vector<std::string> FuzzSeeds() {
  const auto& files = StoreFiles();
  auto index = files.find(kStoreIndexName);
  if (index == files.end()) return {};
  return {index->second, index->second.substr(0, index->second.size() / 2)};
}
