// Stored header objects: any bytes read as a header object's record are taken
// or refused without a crash; a record that reads is written and read back to
// the same bytes, headers in the same order.
#include "fuzz.h"
#include "fuzzstream.h"
#include "gateways/tcphost.h"

namespace {

std::string Encode(TCPOBJECT* object) {
  object->KeepDataOut(1);  // the disk store keeps the bytes out of the record
  return FuzzEncode(object);
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  TCPOBJECT read(nullptr, "read");
  if (FuzzDecode(std::string_view(reinterpret_cast<const char*>(data), size), &read) != 1) return;
  const std::string first = Encode(&read);
  TCPOBJECT back(nullptr, "back");
  FUZZ_CHECK(FuzzDecode(first, &back) == 1);
  FUZZ_CHECK(back.headers.Count() == read.headers.Count());
  FUZZ_CHECK(Encode(&back) == first);
}

std::vector<std::string> FuzzSeeds() {
  TCPOBJECT none(nullptr, "none");
  TCPOBJECT some(nullptr, "http://host.example.invalid/a");
  some.AddHeader("Content-Type", "text/plain");
  some.AddHeader("Status", nullptr);
  some.AddHeader("X-Hidden", "h")->As<DATAVALUE>()->SetFlags(kHeaderHidden);
  return {Encode(&none), Encode(&some)};
}
