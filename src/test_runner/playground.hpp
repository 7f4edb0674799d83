#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv {

// Whether the launcher script ends in an interactive Python console.
enum class PlaygroundMode { interactive, non_interactive };

// One piece of code the launcher script runs.
struct PlaygroundStep {
  std::string cell_id;
  std::string source;
  std::optional<std::string> fixture_name; // present for a fixture's step
};

// A plain Python script that runs, in one namespace, the fixtures (by priority, then name) and
// the patched source of every code cell up to and including the one at `target_index`;
// interactively it then opens a console in that namespace whose banner names `banner_path` and
// `banner_cell_id`. Needs nothing but Python itself. Fails, as `replayed_source` does, when a
// cell's diff cannot be applied.
std::string build_playground_script(const Notebook& notebook, std::size_t target_index,
                                    PlaygroundMode mode, std::string_view banner_path,
                                    std::string_view banner_cell_id);

// Runs the code of the notebook at `notebook_path` up to the code cell `cell_id` with the
// interpreter "python" and gives what it printed on standard output. A run that ends with a
// non-zero exit code fails with its trimmed standard error, else its trimmed standard output,
// else "Python exited with status {}". Blocks for the whole run, or until `cancellation`, when
// given, is cancelled.
std::string run_playground(const std::string& notebook_path, const std::string& cell_id,
                           Cancellation* cancellation = nullptr);

} // namespace dorv
