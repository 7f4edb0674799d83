#include "base/uuid.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace dorv {
namespace {

// The 36-character lower-case hyphenated form of a random (version 4, RFC 4122 variant) UUID.
bool is_uuid_v4(std::string_view id) {
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == id.npos) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (hyphen ? id[i] != '-' : !hex) {
      return false;
    }
  }
  return true;
}

TEST(Uuid, ManyIdsFromSeveralThreadsAreWellFormedAndDistinct) {
  // Enough ids to draw several blocks of random bytes in each thread.
  constexpr int k_per_thread = 2000;
  std::vector<std::string> ids[4];
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    threads.emplace_back([&list] {
      for (int i = 0; i < k_per_thread; ++i) {
        list.push_back(generate_uuid_v4());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::string> seen;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      EXPECT_TRUE(is_uuid_v4(id)) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), 4u * k_per_thread);
}

} // namespace
} // namespace dorv
