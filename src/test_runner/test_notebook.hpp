#pragma once

#include <cstddef>
#include <string>

#include "notebook/notebook_io.hpp"

namespace dorv {

// The role of a generated test-notebook cell, stored at metadata "dorv" → "runner" → "role".
enum class RunnerRole { setup, fixture, cell_source, test, results, teardown };

std::string runner_role_text(RunnerRole role);

// The marker the results cell prints in front of the subtest list.
inline constexpr const char* k_results_marker = "__DORV_RESULTS__";

// The notebook that tests the code cell at `target_index` (its position among all cells): it
// imports the Python package `dorv`, replays every code cell up to and including the target
// with its fixtures (by priority, then name) and its patched source (the unpatched source when
// the diff does not apply), runs the target's test, prints the subtest results after
// `k_results_marker` and runs the fixture teardowns. `source` is only read.
Notebook build_test_notebook(const Notebook& source, std::size_t target_index);

} // namespace dorv
