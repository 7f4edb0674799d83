#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_upgrade(const UpgradeCommand&) { fail("the `upgrade` command is not available in this build"); }

} // namespace dorv::cli
