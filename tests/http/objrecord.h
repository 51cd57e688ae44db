// Object records in tests: one record written into a fresh buffer, and one
// read from a copy of its bytes.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/objstrea.h"

inline std::string WriteRecord(STREAMABLE* object, size_t room = 1u << 18) {
  STREAMBUF buffer;
  EXPECT_EQ(buffer.Alloc(room), 1);
  buffer.StartWrite();
  EXPECT_EQ(buffer.WriteObject(object), 1);
  return std::string(reinterpret_cast<const char*>(buffer.Start()), buffer.Used());
}

inline int ReadRecord(const std::string& bytes, STREAMABLE* object) {
  std::vector<char> copy(bytes.begin(), bytes.end());
  copy.push_back(0);
  STREAMBUF buffer;
  buffer.Attach(copy.data(), bytes.size());
  buffer.StartRead(bytes.size());
  return buffer.ReadObject(object);
}
