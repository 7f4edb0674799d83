#include "cli/handlers.hpp"

#include "base/error.hpp"
#include "cli/notebook_input.hpp"
#include "cli/run.hpp"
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
  FileLock lock = lock_command_notebook(command.path, command.stdin_);
  // With --all every code cell gets a new snapshot list and no filter looks at the old ones,
  // so they are not read into memory at all.
  Notebook notebook = read_command_notebook(
      command.path, command.stdin_,
      command.all ? StoredSnapshots::leave_out_of_code_cells : StoredSnapshots::read, &lock);
  const std::vector<CellFilter> filters = parse_filters(command.filters);
  // Every filter sees the notebook as it was read, before any cell changes.
  const auto selection = matching_code_cells(notebook, filters, command.all);
  const std::vector<ShaEntry> shas = collect_cell_shas(notebook.cells);
  std::vector<std::size_t> accepted;
  for (const auto& [index, selected] : selection) {
    if (selected) {
      accepted.push_back(index);
    }
  }
  const PendingSnapshots pending = accept_cells(notebook, accepted, shas);
  write_command_notebook(notebook, command.path, command.stdin_, &pending, &lock);
  // Done: the process ends here rather than spend time taking the notebook apart.
  exit_process(0);
}

} // namespace dorv::cli
