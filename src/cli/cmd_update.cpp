#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_update(const UpdateCommand&) { fail("the `update` command is not available in this build"); }

} // namespace dorv::cli
