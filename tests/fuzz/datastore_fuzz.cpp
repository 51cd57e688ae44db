// Stored data stores: any bytes read as a store body, with its objects, or are
// refused, without a crash and leaving nothing behind; a store read, written
// and read back writes the same bytes again. An object's bytes are never part of
// its record: they are loaded and stored apart, so each object read is written
// with its data kept out, as the disk store writes it.
#include "fuzz.h"
#include "fuzzstream.h"
#include "platform/dataobj.h"
#include "platform/idcontrol.h"

namespace {

struct STORES {
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* read = New();
  DATASTORE* back = New();
  ~STORES() {
    back->Release();
    read->Release();
    ids->Release();
  }
  DATASTORE* New() { return new DATASTORE(1, "owner", "FuzzStore", nullptr, nullptr, 0, ids); }
};

// The store's record, every object's data kept out of it.
std::string Encode(DATASTORE* store) {
  for (bSPOINTER* node = store->Rows().First(); node != EndNode(); node = node->next)
    if (auto* object = node->As<DATAOBJECT>()) object->KeepDataOut(1);
  return FuzzEncode(store);
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  STORES s;
  if (FuzzDecode(std::string_view(reinterpret_cast<const char*>(data), size), s.read) != 1) return;
  const std::string first = Encode(s.read);
  FUZZ_CHECK(FuzzDecode(first, s.back) == 1);
  FUZZ_CHECK(Encode(s.back) == first);
}

std::vector<std::string> FuzzSeeds() {
  STORES s;
  std::vector<std::string> seeds{FuzzEncode(s.read)};
  for (const char* name : {"http://host/a", "http://host/b"}) {
    DATAOBJECT* object = new (s.read) DATAOBJECT(s.read, name);
    object->SetData(std::string_view("bytes"));
    object->storable = 1;
    object->KeepDataOut(1);
  }
  seeds.push_back(FuzzEncode(s.read));
  return seeds;
}
