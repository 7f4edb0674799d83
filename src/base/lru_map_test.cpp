#include "base/lru_map.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(LruMap, ForgetsTheLeastRecentlyUsed) {
  LruMap<std::string, int> map(3);
  map.insert("a", 1);
  map.insert("b", 2);
  map.insert("c", 3);
  // Reading "a" makes "b" the least recently used.
  ASSERT_NE(map.find("a"), nullptr);
  map.insert("d", 4);
  EXPECT_FALSE(map.contains("b"));
  EXPECT_EQ(map.size(), 3u);
  // Replacing a value makes its entry the most recently used without removing another.
  map.insert("c", 30);
  EXPECT_EQ(map.size(), 3u);
  map.insert("e", 5);
  EXPECT_FALSE(map.contains("a"));
  for (auto [key, want] : {std::pair{"c", 30}, {"d", 4}, {"e", 5}}) {
    SCOPED_TRACE(key);
    ASSERT_NE(map.find(key), nullptr);
    EXPECT_EQ(*map.find(key), want);
  }
  EXPECT_EQ(map.find("b"), nullptr);
}

} // namespace
} // namespace dorv
