// Test support: a store of accounts by name kept by one disk store and rebuilt
// by its reader, shared by the disk store's tests and its fuzz target.
#pragma once
#include <set>
#include <string>

#include "platform/diskstor.h"

// Replaces an object's bytes and marks it ready to be saved.
inline void Fill(DATAOBJECT* object, const std::string& bytes) {
  object->SetData(bytes);
  object->prepared = object->storable = 1;
  object->dataChanged = object->definitionChanged = 1;
  object->SetDataState(0, 0);
}

// A store of accounts by name: a data store whose objects one disk store keeps,
// rebuilt by its reader.
class ACCOUNTS : public DISKREADER {
 public:
  explicit ACCOUNTS(const std::string& directory, int subdirectories = 0, uint32_t owner = 0)
      : DISKREADER(&entryOwner, &store, 0, 1),
        data(new DATASTORE(1, "tester", "Accounts", nullptr, nullptr, owner ? owner : 0xFFFFF0, ids)),
        entryOwner(data),
        store(directory.c_str(), ".USR", ".USD") {
    data->CreateNameIndex();  // accounts are found by name
    store.ownerSubdirectories = subdirectories;
    store.indexHook = &WriteEntries;
    store.indexUserData = reinterpret_cast<uintptr_t>(this);
  }
  ~ACCOUNTS() override {
    store.Close(0);
    for (bSPOINTER* node = data->Rows().First(); node != EndNode(); node = node->next) {
      DATAOBJECT* object = node->As<DATAOBJECT>();
      if (object) store.Unlink(object, 1);
    }
    data->Release();
    ids->Release();
  }

  // Reads the directory, then opens the store (with its thread).
  int Start(int thread = 1) {
    int answer = ReadStore(nullptr, nullptr, 0, 1);
    store.Open(nullptr, thread);
    return answer;
  }
  DATAOBJECT* Put(uint32_t number, const std::string& name, const std::string& bytes,
                  int noDataFile = 0) {
    DATAOBJECT* object = new (data) DATAOBJECT(data, name.c_str(), 0, 1, number);
    Fill(object, bytes);
    object->noDataFile = noDataFile;
    if (noDataFile) noDataFiles.insert(name);
    store.Add(object);
    return object;
  }
  DATAOBJECT* Get(const std::string& name) { return data->FindObject(name); }
  size_t Count() { return size_t(data->Rows().Count()); }
  // The object's bytes, read back from disk when only there.
  std::string Bytes(const std::string& name) {
    DATAOBJECT* object = Get(name);
    if (!object || !store.Use(object)) return "<missing>";
    return object->Data();
  }

  DATAOBJECT* CreateObject(void*, const std::string& name, uint32_t number, int) override {
    DATAOBJECT* object = new (data) DATAOBJECT(data, name.c_str(), 0, 0, number);
    object->noDataFile = noDataFiles.count(name) ? 1 : 0;
    object->AddRef();
    return object;
  }
  void* FindOwner(const std::string&, uint32_t) override { return this; }
  DATAOBJECT* FindObject(void*, const std::string& name, int) override { return Get(name); }
  void ObjectRead(DATAOBJECT* object, int accepted, int) override {
    if (accepted) data->AddObject(object, object->added);
  }

  static int WriteEntries(DISKACCESS* access, STREAMDEST* stream, uintptr_t user) {
    auto* self = reinterpret_cast<ACCOUNTS*>(user);
    int count = 0;
    for (bSPOINTER* node = self->data->Rows().First(); node != EndNode(); node = node->next) {
      DATAOBJECT* object = node->As<DATAOBJECT>();
      if (!object || !self->store.Holds(object) || !access->PrepareForIndex(object)) continue;
      if (int error = access->entryReaderWriter(access, stream, object, 2, nullptr)) return -error;
      ++count;
    }
    return count;
  }

  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* data;
  OBJECTOWNER entryOwner;
  DISKSTORE store;
  // Accounts that keep only a definition (the account classes would say so themselves).
  static inline std::set<std::string> noDataFiles;
};
