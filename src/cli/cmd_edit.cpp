#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_edit(const EditCommand&) { fail("the `edit` command is not available in this build"); }

} // namespace dorv::cli
