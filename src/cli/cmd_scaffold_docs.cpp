#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_scaffold(const ScaffoldCommand&) { fail("the `scaffold` command is not available in this build"); }

void run_docs(const DocsCommand&) { fail("the `docs` command is not available in this build"); }

} // namespace dorv::cli
