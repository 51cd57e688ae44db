// Stored objects: any bytes read as an object definition, a named value or an
// index record, or are refused, without a crash and leaving nothing behind;
// what was read, written and read back writes the same bytes again. The first
// byte chooses the kind; the rest is the record.
#include "fuzz.h"
#include "fuzzstream.h"
#include "platform/dataobj.h"
#include "platform/idcontrol.h"

namespace {

using STORE = FUZZSTORE;

// Reads the record into `read`; when it reads, writes it, reads that back into
// `back` and writes again. `prepare` runs on each before it is written.
template <class T, class PREPARE>
void Check(std::string_view record, T* read, T* back, PREPARE prepare) {
  if (FuzzDecode(record, read) != 1) return;
  prepare(read);
  const std::string first = FuzzEncode(read);
  FUZZ_CHECK(FuzzDecode(first, back) == 1);
  prepare(back);
  FUZZ_CHECK(FuzzEncode(back) == first);
}

// Byte values go to the data file, never inside the definition record.
void DataKeptOut(DATAOBJECT* object) { object->KeepDataOut(1); }
template <class T>
void AsRead(T*) {}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string_view record(reinterpret_cast<const char*>(data) + 1, size - 1);
  STORE s;
  switch (data[0] % 3) {
    case 0: {
      DATAOBJECT* read = new (s.store) DATAOBJECT(s.store, "doc", 0, 0, 0);
      DATAOBJECT* back = new (s.store) DATAOBJECT(s.store, "doc", 0, 0, 0);
      Check(record, read, back, DataKeptOut);
      back->Release();
      read->Release();
      break;
    }
    case 1: {
      DATAVALUE* read = new (s.store) DATAVALUE(s.store);
      DATAVALUE* back = new (s.store) DATAVALUE(s.store);
      Check(record, read, back, AsRead<DATAVALUE>);
      back->Release();
      read->Release();
      break;
    }
    default: {
      OBJECTOWNER owner(s.store, nullptr);
      OBJECTNAME read(&owner, nullptr, nullptr);
      OBJECTNAME back(&owner, nullptr, nullptr);
      Check(record, &read, &back, AsRead<OBJECTNAME>);
      break;
    }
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
  return seeds;
}
