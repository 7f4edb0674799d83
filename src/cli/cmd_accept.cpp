#include "cli/handlers.hpp"

#include "base/error.hpp"
#include "cli/notebook_input.hpp"
#include "notebook/filter.hpp"
#include "notebook/shas.hpp"

namespace dorv::cli {

void run_accept(const AcceptCommand& command) {
  if (command.all && !command.filters.empty()) {
    fail("--all and --filter are mutually exclusive for `accept`");
  }
  if (!command.all && command.filters.empty()) {
    fail("one of --all or at least one --filter is required for `accept`");
  }
  Notebook notebook = read_command_notebook(command.path, command.stdin_);
  const std::vector<CellFilter> filters = parse_filters(command.filters);
  // Every filter sees the notebook as it was read, before any cell changes.
  const auto selection = matching_code_cells(notebook, filters, command.all);
  const std::vector<ShaEntry> shas = collect_cell_shas(notebook.cells);
  for (const auto& [index, selected] : selection) {
    if (selected) {
      accept_cell(notebook, index, &shas);
    }
  }
  write_command_notebook(notebook, command.path, command.stdin_);
}

} // namespace dorv::cli
