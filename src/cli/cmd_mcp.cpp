#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_mcp() { fail("the `mcp` command is not available in this build"); }

} // namespace dorv::cli
