// Object records for the targets of stored objects: one record written into a
// fresh buffer, and one read from an exact-size copy of its bytes.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "platform/dataobj.h"
#include "platform/idcontrol.h"
#include "platform/objstrea.h"

// Room for what a fuzz input of at most a few kilobytes can make an object write.
inline constexpr size_t kFuzzWriteRoom = 1u << 20;

// The record's bytes; a write that fails is a finding.
inline std::string FuzzEncode(STREAMABLE* object) {
  STREAMBUF buffer;
  FUZZ_CHECK(buffer.Alloc(kFuzzWriteRoom) == 1);
  buffer.StartWrite();
  FUZZ_CHECK(buffer.WriteObject(object) == 1);
  return std::string(reinterpret_cast<const char*>(buffer.Start()), buffer.Used());
}

// ReadObject's answer; *left gets the bytes the read left unread.
inline int FuzzDecode(std::string_view bytes, STREAMABLE* object, size_t* left = nullptr) {
  std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  STREAMBUF buffer;
  buffer.Attach(copy.get(), bytes.size());
  buffer.StartRead(bytes.size());
  const int result = buffer.ReadObject(object);
  if (left) *left = buffer.Remaining();
  return result;
}

// A store of its own for each input, released with everything in it.
struct FUZZSTORE {
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "owner", "FuzzStore", nullptr, nullptr, 0, ids);
  FUZZSTORE() = default;
  FUZZSTORE(const FUZZSTORE&) = delete;
  FUZZSTORE& operator=(const FUZZSTORE&) = delete;
  ~FUZZSTORE() {
    store->Release();
    ids->Release();
  }
};
