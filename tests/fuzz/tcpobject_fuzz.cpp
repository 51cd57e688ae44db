// Stored header objects: any bytes read as a header object's record are taken
// or refused without a crash; a record that reads and writes again reads back
// with the same headers in the same order. (Whether the stored-object part
// writes again is the data object target's matter.)
#include "fuzz.h"
#include "fuzzstream.h"
#include "gateways/tcphost.h"
#include "platform/idcontrol.h"

namespace {

// A store of its own for each input, released with everything in it.
struct STORE : FUZZSTORE {
  // No number of its own: it takes the one its record holds.
  TCPOBJECT* New() { return new (store) TCPOBJECT(store, "doc", 0, 0, 0); }
};

std::string Encode(TCPOBJECT* object) {
  object->KeepDataOut(1);  // the disk store keeps the bytes out of the record
  return FuzzEncode(object);
}

// The record's bytes, or empty when the object refuses to write.
std::string TryEncode(TCPOBJECT* object) {
  object->KeepDataOut(1);
  return EncodeRecord(object);
}

// Names, values and flags of every header in order.
std::string HeaderList(TCPOBJECT* object) {
  std::string all;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&object->headers); value; value = walk.Next())
    all += std::string(value->name) + '\0' + value->Value() + '\0' + std::to_string(value->Flags()) + '\n';
  return all;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  STORE s;
  TCPOBJECT* read = s.New();
  TCPOBJECT* back = s.New();
  if (FuzzDecode(std::string_view(reinterpret_cast<const char*>(data), size), read) == 1) {
    const std::string first = TryEncode(read);
    if (!first.empty()) {
      FUZZ_CHECK(FuzzDecode(first, back) == 1);
      FUZZ_CHECK(HeaderList(back) == HeaderList(read));
    }
  }
  back->Release();
  read->Release();
}

std::vector<std::string> FuzzSeeds() {
  STORE s;
  TCPOBJECT* none = s.New();
  TCPOBJECT* some = s.New();
  some->AddHeader("Content-Type", "text/plain");
  some->AddHeader("Status", nullptr);
  some->AddHeader("X-Hidden", "h")->As<DATAVALUE>()->SetFlags(kHeaderHidden);
  std::vector<std::string> seeds{Encode(none), Encode(some)};
  some->Release();
  none->Release();
  return seeds;
}
