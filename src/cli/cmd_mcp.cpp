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
  // The server has killed the Python runs still going when its input ended; the tasks that ran
  // them are waited for before the process ends, and they end as soon as their child has.
  runtime.shutdown();
  if (failure) {
    throw *failure;
  }
}

} // namespace dorv::cli
