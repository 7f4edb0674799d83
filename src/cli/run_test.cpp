/*
 * Checks the three layouts of error_report: a lone message, a single cause indented by four
 * spaces, and numbered causes whose later lines are indented by seven.
 */
#include "cli/run.hpp"

#include <gtest/gtest.h>

namespace dorv::cli {
namespace {

// The last level is the root error, and context is added from the inside out, so `levels[0]` ends
// up as the outermost message.
Error chain(std::vector<std::string> levels) {
  Error error(levels.back());
  for (auto it = levels.rbegin() + 1; it != levels.rend(); ++it) {
    error.add_context(*it);
  }
  return error;
}

TEST(ErrorReport, Layouts) {
  EXPECT_EQ(error_report(chain({"just this"})), "Error: just this\n");
  EXPECT_EQ(error_report(chain({"outer\nsecond line", "cause\nmore"})),
            "Error: outer\nsecond line\n\nCaused by:\n    cause\n    more\n");
  EXPECT_EQ(error_report(chain({"outer", "middle", "inner\nmore"})),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n       more\n");

  std::vector<std::string> eleven{"top"};
  for (int i = 0; i < 11; ++i) {
    eleven.push_back("cause " + std::to_string(i));
  }
  const std::string report = error_report(chain(eleven));
  // The index sits in a five-wide right-aligned field, so index 9 gets one more leading space than
  // index 10.
  EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n"), std::string::npos) << report;
}

} // namespace
} // namespace dorv::cli
