/*
 * Computes MD5 digests of data fed in pieces of any length. Update gathers bytes in a 64-byte
 * buffer and runs Transform on each full block, which folds it into four state words; Final pads
 * through Update itself and then writes those words out. Md5Hex runs the whole sequence for one C
 * string.
 */
#include "platform/md5.h"

#include <cstring>

namespace {

// Per-step additive constants: the integer part of 2^32 * |sin(i)|, i = 1..64.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Left-rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

}  // namespace

void MD5::Reset() {
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  m_bits = 0;
  m_used = 0;
}

void MD5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  // Words are built bytewise, lowest byte first, so the result does not depend on the host's byte
  // order.
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
           uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (int step = 0; step < 64; ++step) {
    const int round = step / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = step;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // Later rounds visit the words in another order: step 16 reads word 81 % 16 = 1, step 17
        // word 86 % 16 = 6.
        k = (5 * step + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * step + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * step) % 16;
        break;
    }
    const uint32_t next = b + Rotl(a + f + x[k] + kSine[step], kShift[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

void MD5::Update(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  m_bits += static_cast<uint64_t>(length) * 8;
  while (length > 0) {
    // Takes the rest of the block or of the input, whichever is smaller: with m_used at 60 and 10
    // bytes given, 4 complete the block and 6 start the next.
    size_t take = 64 - m_used < length ? 64 - m_used : length;
    std::memcpy(m_buffer + m_used, p, take);
    m_used += take;
    p += take;
    length -= take;
    if (m_used == 64) {
      Transform(m_buffer);
      m_used = 0;
    }
  }
}

void MD5::Final(uint8_t digest[16]) {
  // Padding: a 1 bit, zeros up to 56 mod 64 bytes, then the bit length (little-endian).
  const uint64_t bits = m_bits;
  const uint8_t one = 0x80;
  const uint8_t zero = 0;
  // The bit count was copied first because these Updates add to m_bits. For "abc" the marker
  // leaves m_used at 4, 52 zeros bring it to 56, and the 8 length bytes fill the block. From 60,
  // the zeros run on into a second block.
  Update(&one, 1);
  while (m_used != 56) Update(&zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  Update(length, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(m_state[i] >> (8 * j));
}

char* Md5Hex(const char* text, char* out, int hex) {
  MD5 md5;
  // A null text gives the digest of empty input.
  if (text) md5.Update(text, std::strlen(text));
  uint8_t digest[16];
  md5.Final(digest);
  if (!hex) {
    std::memcpy(out, digest, sizeof digest);
    return out;
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[i * 2] = kHex[digest[i] >> 4];
    out[i * 2 + 1] = kHex[digest[i] & 15];
  }
  out[32] = '\0';
  return out;
}
