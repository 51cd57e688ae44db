// Stored HTTP objects: any bytes read as an object's record are taken or refused
// without a crash; a record that reads whole writes again and reads back with the
// same status, headers, document kind, Authorization and Cookie.
#include "fuzz.h"
#include "fuzzstream.h"
#include "http/htmldoc.h"
#include "http/httpobj.h"
#include "platform/idcontrol.h"

namespace {

// A store of its own for each input, released with everything in it.
struct STORE : FUZZSTORE {
  // No number of its own: it takes the one its record holds.
  HTTPOBJECT* New() { return new (store) HTTPOBJECT(store, nullptr, "doc", 0, 0, 0); }
};

std::string Encode(HTTPOBJECT* object) {
  object->KeepDataOut(1);  // the disk store keeps the bytes out of the record
  return FuzzEncode(object);
}

// Everything the record carries beside the stored-object part.
std::string Summary(HTTPOBJECT* object) {
  std::string all = std::to_string(object->status) + '\n';
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&object->headers); value; value = walk.Next())
    all += std::string(value->name) + '\0' + value->Value() + '\0' + std::to_string(value->Flags()) + '\n';
  all += object->document ? std::to_string(object->document->ClassTag()) : "-";
  all += object->authorization ? "A" + *object->authorization : "-";
  all += object->cookie ? "C" + *object->cookie : "-";
  return all;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  STORE s;
  HTTPOBJECT* read = s.New();
  HTTPOBJECT* back = s.New();
  if (FuzzDecode(std::string_view(reinterpret_cast<const char*>(data), size), read) == 1) {
    FUZZ_CHECK(FuzzDecode(Encode(read), back) == 1);
    FUZZ_CHECK(Summary(back) == Summary(read));
  }
  back->Release();
  read->Release();
}

std::vector<std::string> FuzzSeeds() {
  STORE s;
  HTTPOBJECT* none = s.New();
  HTTPOBJECT* full = s.New();
  full->status = 200;
  full->AddHeader("Content-Type", "text/html");
  full->AddHeader("HTTP/1.0 200 OK", nullptr);
  full->SetAuthorization("Basic dXNlcjpwdw==");
  full->SetCookie("a=1");
  HTMLDOC::Create(full, "t", "h", nullptr, nullptr);
  std::vector<std::string> seeds{Encode(none), Encode(full)};
  full->Release();
  none->Release();
  return seeds;
}
