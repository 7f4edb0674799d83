#include "cli/handlers.hpp"

#include "base/runtime.hpp"
#include "cli/run.hpp"
#include "lsp/lsp_server.hpp"

namespace dorv::cli {

void run_lsp() {
  Runtime runtime;
  if (const std::optional<int> exit_code = lsp::run_lsp_server(runtime)) {
    // The editor told the server to exit: the process ends at once, without waiting for the
    // checks still running, whose results nobody would be sent.
    exit_process(*exit_code);
  }
  // Document checks still running are waited for before the process ends.
  runtime.shutdown();
}

} // namespace dorv::cli
