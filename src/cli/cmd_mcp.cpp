#include "cli/handlers.hpp"

#include <optional>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "mcp/server.hpp"

namespace dorv::cli {

void run_mcp() {
  Runtime runtime;
  std::optional<Error> failure;
  try {
    mcp::run_mcp_server(runtime);
  } catch (...) {
    failure = current_exception_as_error();
  }
  // Python runs the tools started are waited for before the process ends.
  runtime.shutdown();
  if (failure) {
    throw *failure;
  }
}

} // namespace dorv::cli
