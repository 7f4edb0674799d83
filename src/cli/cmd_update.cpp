#include "cli/handlers.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/notebook_input.hpp"
#include "cli/record_warnings.hpp"
#include "cli/run.hpp"
#include "cli/update_fragments.hpp"
#include "notebook/diagnostics.hpp"

namespace dorv::cli {
namespace {

std::string read_update_text(const UpdateCommand& command) {
  if (command.data && command.data_file) {
    fail("cannot pass both --data and --data-file");
  }
  if (command.data) {
    return *command.data;
  }
  if (command.data_file) {
    return with_context(fmt::format("reading data file {}", path_hint(*command.data_file)),
                        [&] { return read_text_file(*command.data_file); });
  }
  fail("one of --data or --data-file is required");
}

// The report of rejected input on standard error; the process ends with exit code 1.
[[noreturn]] void reject(const std::vector<CellDiagnostic>& diagnostics) {
  Json list = Json::array();
  for (const auto& diagnostic : diagnostics) {
    list.push_back(to_json(diagnostic));
  }
  Json report = Json::object();
  report["diagnostics"] = std::move(list);
  report["valid"] = false;
  const std::string text = write_json(report, 2) + "\n";
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  exit_process(1);
}

} // namespace

void run_update(const UpdateCommand& command) {
  const std::string text = read_update_text(command);
  const std::vector<CellUpdate> updates = parse_updates(text);
  FileLock lock = lock_command_notebook(command.path, command.stdin_);
  Notebook notebook =
      read_command_notebook(command.path, command.stdin_, StoredSnapshots::read, &lock);
  const std::vector<CellDiagnostic> diagnostics = validate(notebook, updates);
  if (!diagnostics.empty()) {
    reject(diagnostics);
  }
  // Every fragment is applied in memory first: a failing one leaves the file as it was.
  std::vector<CellDiagnostic> refused;
  for (const auto& update : updates) {
    Cell* cell = find_code_cell(notebook, update.cell_id);
    DORV_ASSERT(cell != nullptr);
    if (auto problem = apply_update(*cell, update)) {
      refused.push_back(std::move(*problem));
    }
  }
  if (!refused.empty()) {
    reject(refused);
  }
  write_command_notebook(notebook, command.path, command.stdin_, nullptr, &lock);
  // A diff is stored as given; one that cannot apply stops every run that replays its cell,
  // which the caller hears of now rather than at the next run.
  std::vector<const Cell*> diff_cells;
  for (const auto& update : updates) {
    const Cell* cell = find_code_cell(notebook, update.cell_id);
    if (update.diff.kind == FieldUpdate::Kind::set &&
        std::find(diff_cells.begin(), diff_cells.end(), cell) == diff_cells.end()) {
      diff_cells.push_back(cell);
    }
  }
  warn_diffs_that_do_not_apply(diff_cells);
}

} // namespace dorv::cli
