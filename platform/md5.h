// MD5 message digest (RFC 1321).
#pragma once
#include <cstddef>
#include <cstdint>

class MD5 {
 public:
  MD5() { Reset(); }
  void Reset();
  void Update(const void* data, size_t length);
  // Writes the 16-byte digest; the object must be Reset before further use.
  void Final(uint8_t digest[16]);

 private:
  void Transform(const uint8_t block[64]);
  uint32_t m_state[4];
  uint64_t m_bits;
  uint8_t m_buffer[64];
  size_t m_used;
};

// The digest of the C string: 16 raw bytes, or with hex set 32 lower-case
// hexadecimal digits and a NUL (out then needs 33 bytes). Answers out.
char* Md5Hex(const char* text, char* out, int hex);
