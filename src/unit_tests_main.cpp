#include <gtest/gtest.h>

#include "base/reaper.hpp"

// The unit tests run children through reapers, which are this program started again.
int main(int argc, char** argv) {
  if (dorv::started_as_reaper(argc, argv)) {
    dorv::run_reaper(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
