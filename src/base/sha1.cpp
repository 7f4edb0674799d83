#include "base/sha1.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dorv {
namespace {

constexpr std::size_t k_block_bytes = 64;

constexpr std::uint32_t rotate_left(std::uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

// The digest's running state. Computed here, without a library, so that hashing never allocates
// and never fails: a library that sets itself up on first use may find no memory for that.
class Sha1 {
public:
  void add_block(const unsigned char* block) {
    std::array<std::uint32_t, 80> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
             std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    }
    for (std::size_t i = 16; i < 80; ++i) {
      w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    auto [a, b, c, d, e] = m_state;
    for (std::size_t i = 0; i < 80; ++i) {
      std::uint32_t f = 0;
      std::uint32_t k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t next = rotate_left(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotate_left(b, 30);
      b = a;
      a = next;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
  }

  const std::array<std::uint32_t, 5>& state() const { return m_state; }

private:
  std::array<std::uint32_t, 5> m_state{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
};

} // namespace

std::string sha1_hex(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  Sha1 digest;
  const std::size_t whole = bytes.size() / k_block_bytes * k_block_bytes;
  for (std::size_t offset = 0; offset < whole; offset += k_block_bytes) {
    digest.add_block(data + offset);
  }
  // The rest, the bit 1, zeros, and the length in bits as a big-endian 64-bit number: one block,
  // or two when the rest leaves no room for the length.
  std::array<unsigned char, 2 * k_block_bytes> tail{};
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    std::memcpy(tail.data(), data + whole, rest);
  }
  tail[rest] = 0x80;
  const std::size_t tail_bytes = rest + 9 <= k_block_bytes ? k_block_bytes : 2 * k_block_bytes;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (std::size_t i = 0; i < 8; ++i) {
    tail[tail_bytes - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  for (std::size_t offset = 0; offset < tail_bytes; offset += k_block_bytes) {
    digest.add_block(tail.data() + offset);
  }
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (const std::uint32_t word : digest.state()) {
    for (int shift = 28; shift >= 0; shift -= 4) {
      out.push_back(k_hex[(word >> shift) & 0xF]);
    }
  }
  return out;
}

} // namespace dorv
