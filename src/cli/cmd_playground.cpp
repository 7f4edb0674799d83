/*
 * Reads the notebook, takes the last code cell that passes the filters, and builds a Python script
 * for that cell in the chosen mode. The script is written to a temporary file and run by the given
 * interpreter, and the process ends with the interpreter's exit code. Each step runs inside
 * with_context so that a failure names the step it came from.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "cli/handlers.hpp"
#include "cli/notebook_input.hpp"
#include "cli/record_warnings.hpp"
#include "cli/run.hpp"
#include "notebook/filter.hpp"
#include "test_runner/playground.hpp"

namespace dorv::cli {
namespace {

// Explicit flags decide first, with --interactive checked before --non-interactive; without
// either, the mode follows whether standard input is a terminal.
PlaygroundMode choose_mode(const PlaygroundCommand& command) {
  if (command.interactive) {
    return PlaygroundMode::interactive;
  }
  if (command.non_interactive) {
    return PlaygroundMode::non_interactive;
  }
  // isatty gives 1 only for a terminal, so piped or redirected input yields non_interactive.
  return ::isatty(STDIN_FILENO) == 1 ? PlaygroundMode::interactive
                                     : PlaygroundMode::non_interactive;
}

} // namespace

void run_playground(const PlaygroundCommand& command) {
  const std::string shown = path_hint(command.path);
  // Passed false here, while other commands pass their stdin flag, so the notebook always comes
  // from the path.
  const Notebook notebook = read_command_notebook(command.path, false);
  const std::vector<CellFilter> filters = parse_filters(command.filters);
  warn_unreadable_records(notebook);
  const auto matches = matching_code_cell_indices(notebook, filters);
  // Two messages keep a notebook with no code cells apart from filters that exclude every code
  // cell.
  if (matches.empty()) {
    if (filters.empty()) {
      failf("notebook `{}` has no code cells", shown);
    }
    failf("no code cell in `{}` matches the supplied filters", shown);
  }
  // With several matches only the last entry is used; for matches at indices 1, 4 and 7, cell 7 is
  // run.
  const auto& [target_index, target_id] = matches.back();

  const std::string script =
      with_context(fmt::format("building playground context for cell `{}`", target_id), [&] {
        return build_playground_script(notebook, target_index, choose_mode(command), shown,
                                       target_id);
      });
  TempFile file = with_context("creating temporary launcher script", [] { return TempFile(); });
  with_context("writing launcher script", [&] { file.write_and_close(script); });
  // The interpreter gets the full path, also when the temporary directory is given relative.
  std::error_code ignored;
  // A failure of absolute leaves an empty path, and the code then falls back to the path as given.
  std::filesystem::path script_path = std::filesystem::absolute(file.path(), ignored);
  if (script_path.empty()) {
    script_path = file.path();
  }
  const ExitStatus status =
      with_context(fmt::format("spawning Python interpreter `{}`", command.python),
                   [&] { return run_inherited(command.python, {script_path.string()}); });
  // Removed before exiting, since exit_process does not return to let the TempFile clean up.
  file.remove();
  exit_process(exit_code_of(status));
}

} // namespace dorv::cli
