#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_playground(const PlaygroundCommand&) { fail("the `playground` command is not available in this build"); }

} // namespace dorv::cli
