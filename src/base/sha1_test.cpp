#include "base/sha1.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace dorv {
namespace {

// Bytes of every value, so that no byte is hashed as another.
std::string varied_bytes(std::size_t count) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<char>((i * 7 + 3) % 256));
  }
  return bytes;
}

TEST(Sha1, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input.substr(0, 60));
    EXPECT_EQ(sha1_hex(input), want);
  }
}

// Lengths around the block of 64 bytes, where the length in bits just fits or takes a block of
// its own.
TEST(Sha1, LengthsAroundABlock) {
  const std::pair<std::size_t, std::string> cases[] = {
      {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},
      {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
      {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
      {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},
      {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
      {127, "34d5e582029e9b9b85b2febe31da3db7cdabaaea"},
      {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
      {1000, "4231a8a50a10fa9758db8ec71fdef855b751048a"},
  };
  for (const auto& [length, want] : cases) {
    SCOPED_TRACE(length);
    EXPECT_EQ(sha1_hex(varied_bytes(length)), want);
  }
}

} // namespace
} // namespace dorv
