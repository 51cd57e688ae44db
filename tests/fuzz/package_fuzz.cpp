// Data packages: any bytes read as a package of counts and nested packages or
// are refused, leaving nothing behind; a package read, written and read back
// writes the same bytes again.
#include "comms/datapkg.h"
#include "fuzz.h"
#include "fuzzstream.h"

namespace {

// A member class: one number.
class NUMBER : public STORABLE, public STREAMABLE {
  WD_CLASSINFO(NUMBER, "NUMBER", "NUMa")
 public:
  NUMBER() = default;
  explicit NUMBER(uint32_t v, uint32_t id = 0) : STREAMABLE(0, id), value(v) {}
  int ReadBody(STREAMBUF* buffer) override { return buffer->ReadWord(&value); }
  int WriteBody(STREAMBUF* buffer) override { return buffer->WriteWord(value); }
  uint32_t BodySize(int) override { return kPinnedBodyShort; }
  uint32_t value = 0;
};

constexpr uint32_t kCountTag = MakeTag("NUMa");
constexpr uint32_t kPackageTag = MakeTag("PKGa");

// One factory serves both tags, so the tag alone picks the class built; a tag that is neither of
// the two gets null.
STORABLE* Make(uint32_t tag) {
  if (tag == kCountTag) return new NUMBER();
  if (tag == kPackageTag) return new DATAPACKAGE();
  return nullptr;
}

// The cast to DATAPACKAGE holds only while the tag is the one Make built the member for. A package
// is emptied before its release, so its own members are let go first.
void Drop(STREAMABLE* member, uint32_t tag) {
  if (tag == kPackageTag) static_cast<DATAPACKAGE*>(member)->Clear();
  member->Release();
}

void Register() {
  // The static initializer registers the classes once per process, however many inputs and seed
  // calls come through here.
  static const bool done = [] {
    RegisterClass(kCountTag, &Make, &Drop);
    RegisterClass(kPackageTag, &Make, &Drop);
    return true;
  }();
  (void)done;
}

// Keeps one reference for the whole scope and empties the package before giving it up, on the
// early return in FuzzOne too.
struct HELD {
  DATAPACKAGE* package = new DATAPACKAGE();
  HELD() { package->AddRef(); }
  ~HELD() {
    package->Clear();
    package->Release();
  }
};

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  Register();
  HELD read;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (FuzzDecode(bytes, read.package) != 1) {
    FUZZ_CHECK(read.package->Count() == 0);
    return;
  }
  // Later output is compared with this first encoding, not with the input, so input that decodes
  // without being in the writer's own form still passes.
  const std::string first = FuzzEncode(read.package);
  HELD back;
  FUZZ_CHECK(FuzzDecode(first, back.package) == 1);
  FUZZ_CHECK(back.package->Count() == read.package->Count());
  FUZZ_CHECK(FuzzEncode(back.package) == first);
}

std::vector<std::string> FuzzSeeds() {
  Register();
  std::vector<std::string> seeds;
  HELD outer;
  outer.package->OwnLabel().SetName("settings");
  outer.package->AddLabel(new NUMBER(7), "seven");
  // Taken before the nested package is added: the first seed holds one number, the second that
  // number and the package.
  seeds.push_back(FuzzEncode(outer.package));
  DATAPACKAGE* inner = new DATAPACKAGE("inner");
  inner->AddLabel(new NUMBER(0xFFFFFFFF, 3), "max");
  inner->AddLabel(new NUMBER(1), "");
  outer.package->AddLabel(inner, "nested");
  seeds.push_back(FuzzEncode(outer.package));
  return seeds;
}
