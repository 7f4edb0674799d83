#include "cli/handlers.hpp"

#include "base/error.hpp"

namespace dorv::cli {

void run_lsp() { fail("the `lsp` command is not available in this build"); }

} // namespace dorv::cli
