#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_view(const ViewCommand&) { fail("the `view` command is not available in this build"); }

void run_status(const StatusCommand&) { fail("the `status` command is not available in this build"); }

} // namespace dorv::cli
