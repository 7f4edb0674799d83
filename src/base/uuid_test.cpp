/*
 * Draws ids on four threads at once; at 16 bytes an id, each thread's 4096-byte block runs out
 * every 256 ids. Then every one of the 8000 ids is checked for the version 4 form.
 */
#include "base/uuid.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/uuid_testing.hpp"

namespace dorv {
namespace {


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
  // The set drops duplicates, so its size reaches 8000 only when no id repeats, within a thread or
  // across threads.
  EXPECT_EQ(seen.size(), 4u * k_per_thread);
}

} // namespace
} // namespace dorv
