#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_test(const TestCommand&) { fail("the `test` command is not available in this build"); }

} // namespace dorv::cli
