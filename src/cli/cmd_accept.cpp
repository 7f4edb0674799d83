#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_accept(const AcceptCommand&) { fail("the `accept` command is not available in this build"); }

} // namespace dorv::cli
