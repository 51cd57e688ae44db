// Stored objects: any bytes read as an object definition, a named value, an
// index record or a whole store, or are refused, without a crash and leaving
// nothing behind; what was read, written and read back writes the same bytes.
// The first byte chooses the kind; the rest is the record.
#include "fuzz.h"
#include "fuzzstream.h"
#include "platform/dataobj.h"
#include "platform/idcontrol.h"

namespace {

// A store of its own for each input, released with everything in it.
struct STORE {
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "owner", "FuzzStore", nullptr, nullptr, 0, ids);
  ~STORE() {
    store->Release();
    ids->Release();
  }
};

DATAOBJECT* NewObject(DATASTORE* store) {
  DATAOBJECT* object = new (store) DATAOBJECT(store, "doc", 0, 0, 0);
  return object;
}

// Reads the record into a fresh object of the kind, then writes it, reads that
// back into another and writes again.
template <class MAKE, class DROP, class PREPARE>
void Check(std::string_view record, MAKE make, DROP drop, PREPARE prepare) {
  auto* read = make();
  if (FuzzDecode(record, read) == 1) {
    prepare(read);
    const std::string first = FuzzEncode(read);
    auto* back = make();
    FUZZ_CHECK(FuzzDecode(first, back) == 1);
    prepare(back);
    FUZZ_CHECK(FuzzEncode(back) == first);
    drop(back);
  }
  drop(read);
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string_view record(reinterpret_cast<const char*>(data) + 1, size - 1);
  STORE s;
  DATASTORE* store = s.store;
  auto none = [](auto*) {};
  switch (data[0] % 4) {
    case 0:
      Check(record, [store] { return NewObject(store); }, [](DATAOBJECT* o) { o->Release(); },
            [](DATAOBJECT* o) { o->KeepDataOut(1); });
      break;
    case 1:
      Check(record, [store] { return new (store) DATAVALUE(store); },
            [](DATAVALUE* v) { v->Release(); }, none);
      break;
    case 2: {
      OBJECTOWNER owner(store, nullptr);
      Check(record, [&owner] { return new OBJECTNAME(&owner, nullptr, nullptr); },
            [](OBJECTNAME* n) { delete n; }, none);
      break;
    }
    default:
      Check(record,
            [s = &s] {
              auto* made = new DATASTORE(1, "owner", "ReadStore", nullptr, nullptr, 0, s->ids);
              return made;
            },
            [](DATASTORE* d) { d->Release(); }, none);
      break;
  }
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  STORE s;
  DATAOBJECT* object = new (s.store) DATAOBJECT(s.store, "http://host/doc");
  object->SetData(std::string_view("0123456789"));
  object->expectedTotal = 30;
  object->partial = object->prepared = object->storable = 1;
  object->added = TIMEVALUE(1000);
  object->expiry = TIMEVALUE(2000);
  object->PrepareAltData(20, 30);
  object->altData->SetValue(std::string_view("ABCDE"));
  object->primaryNumber = 7;
  object->linkNumber = 9;
  object->KeepDataOut(1);
  seeds.push_back('\0' + FuzzEncode(object));

  DATAVALUE* value = new (s.store) DATAVALUE(s.store);
  value->SetName("Server");
  value->SetValue(std::string(300, 'v'));
  seeds.push_back('\1' + FuzzEncode(value));
  value->Release();

  OBJECTOWNER owner(s.store, nullptr);
  OBJECTNAME entry(&owner, "WebCache", "http://host/path");
  entry.objectNumber = 0x1a;
  entry.ownerNumber = 5;
  entry.totalSize = 12345;
  entry.relation = 1;
  seeds.push_back('\2' + FuzzEncode(&entry));

  seeds.push_back('\3' + FuzzEncode(s.store));
  return seeds;
}
