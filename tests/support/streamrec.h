// Test support: object records in memory. One record is written into a fresh
// buffer; one is read from an exact-size copy of its bytes, so a read past the
// end is seen by the sanitizers. A store of its own holds objects that need one.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dataobj.h"
#include "platform/idcontrol.h"
#include "platform/objstrea.h"

// Room for any record the tests and the fuzz targets make an object write.
inline constexpr size_t kRecordRoom = 1u << 20;

// The record's bytes; empty when the object refused to write (a record is never
// empty) or no buffer could be had.
inline std::string EncodeRecord(STREAMABLE* object, size_t room = kRecordRoom) {
  STREAMBUF buffer;
  if (buffer.Alloc(room) != 1) return std::string();
  buffer.StartWrite();
  if (buffer.WriteObject(object) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.Start()), buffer.Used());
}

// ReadObject's answer; *left gets the bytes the read left unread.
inline int DecodeRecord(std::string_view bytes, STREAMABLE* object, size_t* left = nullptr) {
  std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  STREAMBUF buffer;
  buffer.Attach(copy.get(), bytes.size());
  buffer.StartRead(bytes.size());
  const int result = buffer.ReadObject(object);
  if (left) *left = buffer.Remaining();
  return result;
}

// A data store of its own with its numbers, released with everything in it.
struct SCRATCHSTORE {
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "owner", "ScratchStore", nullptr, nullptr, 0, ids);
  SCRATCHSTORE() = default;
  SCRATCHSTORE(const SCRATCHSTORE&) = delete;
  SCRATCHSTORE& operator=(const SCRATCHSTORE&) = delete;
  ~SCRATCHSTORE() {
    store->Release();
    ids->Release();
  }
};
