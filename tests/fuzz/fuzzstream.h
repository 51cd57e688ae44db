// Object records for the targets of stored objects (tests/support/streamrec.h):
// a write that fails is a finding.
#pragma once
#include <string>
#include <string_view>

#include "fuzz.h"
#include "support/streamrec.h"

// The record's bytes.
inline std::string FuzzEncode(STREAMABLE* object) {
  std::string bytes = EncodeRecord(object);
  FUZZ_CHECK(!bytes.empty());
  return bytes;
}

// ReadObject's answer; *left gets the bytes the read left unread.
inline int FuzzDecode(std::string_view bytes, STREAMABLE* object, size_t* left = nullptr) {
  return DecodeRecord(bytes, object, left);
}

// A store of its own for each input, released with everything in it.
using FUZZSTORE = SCRATCHSTORE;
