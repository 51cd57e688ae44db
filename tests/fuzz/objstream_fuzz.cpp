// Object streams: any bytes decode as a header or as invalid, consume no more
// than they hold and re-encode to the same header; records walked nested or
// read as objects never leave the buffer; the objects read, written again, read
// back the same.
#include <cstring>
#include <memory>
#include <utility>

#include "fuzz.h"
#include "platform/objstrea.h"

namespace {

constexpr uint32_t kWriterFlags = ~(kStreamFormMask | kStreamSwapped);

void HeaderRoundTrip(const uint8_t* bytes, size_t size) {
  uint32_t flags = 0, id = 0, length = 0;
  const size_t used = STREAMBUF::StreamHeaderDecode(bytes, size, &flags, &id, &length);
  FUZZ_CHECK(used <= size);
  if (flags & kStreamInvalid) return;
  FUZZ_CHECK(used == 3 || used == 6 || used == 12);
  FUZZ_CHECK((flags & kStreamOpenLength) || length <= size - used);

  uint8_t header[12];
  const size_t n = STREAMBUF::StreamHeaderEncode(header, sizeof header, flags & ~kStreamSwapped, id,
                                                 length, nullptr);
  FUZZ_CHECK(n == 3 || n == 6 || n == 12);
  std::vector<uint8_t> record(header, header + n);
  if (!(flags & kStreamOpenLength)) record.resize(n + length, 0xEE);
  uint32_t backFlags = 0, backId = 0, backLength = 0;
  FUZZ_CHECK(STREAMBUF::StreamHeaderDecode(record.data(), record.size(), &backFlags, &backId,
                                           &backLength) == n);
  FUZZ_CHECK((backFlags & kWriterFlags) == (flags & kWriterFlags));
  FUZZ_CHECK(backId == id);
  FUZZ_CHECK((flags & kStreamOpenLength) ? backLength == 0 : backLength == length);
}

// Nested records, each opened and closed, at most 8 deep and 64 wide.
void Walk(STREAMBUF& buffer, const uint8_t* start, size_t size, int depth) {
  for (int i = 0; i < 64 && buffer.Remaining() > 0; ++i) {
    STREAMHEADER header;
    buffer.BeginRead(&header);
    FUZZ_CHECK(buffer.Cursor() >= start && buffer.Cursor() + buffer.Remaining() <= start + size);
    const bool invalid = (header.flags & kStreamInvalid) != 0;
    if (!invalid && depth < 8) Walk(buffer, start, size, depth + 1);
    buffer.EndRead();
    FUZZ_CHECK(buffer.Cursor() >= start && buffer.Cursor() + buffer.Remaining() <= start + size);
    if (invalid) break;
  }
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the input is caught.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  HeaderRoundTrip(bytes.get(), size);

  STREAMBUF walk;
  walk.Attach(bytes.get(), size);
  walk.StartRead(size);
  Walk(walk, bytes.get(), size, 0);

  // Counts read as objects, one after another.
  STREAMBUF in;
  in.Attach(bytes.get(), size);
  in.StartRead(size);
  std::vector<std::pair<uint32_t, uint32_t>> read;
  for (int i = 0; i < 256 && in.Remaining() > 0; ++i) {
    STREAMCOUNT count;
    const size_t before = in.Remaining();
    const int result = in.ReadObject(&count);
    FUZZ_CHECK(in.Cursor() >= bytes.get() && in.Cursor() + in.Remaining() <= bytes.get() + size);
    if (result == 1 && !(in.HeaderFlags() & kStreamInvalid)) read.emplace_back(count.m_objectId, count.count);
    if (in.Remaining() >= before) break;
  }

  STREAMBUF out;
  FUZZ_CHECK(out.Alloc(read.size() * 16 + 16));
  out.StartWrite();
  for (const auto& [id, value] : read) {
    STREAMCOUNT count(value, 0, id);
    FUZZ_CHECK(out.WriteObject(&count) == 1);
  }
  const size_t written = out.Used();
  out.StartRead(written);
  for (const auto& [id, value] : read) {
    STREAMCOUNT back;
    FUZZ_CHECK(out.ReadObject(&back) == 1);
    FUZZ_CHECK(back.m_objectId == id && back.count == value);
  }
  FUZZ_CHECK(out.Remaining() == 0);
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  STREAMBUF out;
  out.Alloc(4096);
  // Counts in each header form, one seed each and all of them together.
  const std::pair<uint32_t, uint32_t> counts[] = {{5, 7}, {300, 0xFFFFFFFF}, {70000, 1}};
  std::string all;
  for (const auto& [id, value] : counts) {
    out.StartWrite();
    STREAMCOUNT count(value, id > 65535 ? kStreamHasTag : 0, id);
    out.WriteObject(&count);
    seeds.emplace_back(reinterpret_cast<char*>(out.Start()), out.Used());
    all += seeds.back();
  }
  seeds.push_back(all);
  // A nested record holding a count.
  out.StartWrite();
  STREAMHEADER outer;
  outer.id = 9;
  out.BeginWrite(outer);
  STREAMCOUNT inner(42, 0, 3);
  out.WriteObject(&inner);
  out.EndWrite();
  seeds.emplace_back(reinterpret_cast<char*>(out.Start()), out.Used());
  return seeds;
}
