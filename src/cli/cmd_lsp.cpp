#include "cli/handlers.hpp"

#include "base/runtime.hpp"
#include "lsp/lsp_server.hpp"

namespace dorv::cli {

void run_lsp() {
  Runtime runtime;
  lsp::run_lsp_server(runtime);
  // Document checks still running are waited for before the process ends.
  runtime.shutdown();
}

} // namespace dorv::cli
