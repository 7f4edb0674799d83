#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "notebook/metadata.hpp"
#include "notebook/notebook_io.hpp"
#include "test_runner/test_result.hpp"

namespace dorv {

// The role of a generated test-notebook cell, stored at metadata "dorv" → "runner" → "role".
enum class RunnerRole { setup, fixture, cell_source, test, results, teardown };

std::string runner_role_text(RunnerRole role);

// The marker the results cell prints in front of the subtest list.
inline constexpr const char* k_results_marker = "__DORV_RESULTS__";

// The source that a test or the playground runs for the code cell `cell`, whose record (read
// from its metadata) is `record`, null when it has none: its joined source with the record's
// diff applied. A diff reroutes the cell from real resources to its fixtures' stand-ins, so the
// source it replaces must never run: fails with the context line "applying diff for cell `{}`"
// over the diff's error, or, when the record does not read but its "diff" member is not null,
// over "the cell's dorv record does not read ({}), so its diff cannot be applied" with the
// reader's message.
std::string replayed_source(const Cell& cell, const DorvData* record);

// Why the test of the code cell at `target_index` cannot run: the first code cell up to and
// including it whose diff `replayed_source` cannot apply. The record is the run's error: phase
// "cell_source", `source_cell_id` that cell, detail the levels of `replayed_source`'s error
// joined by ": ". None when every diff applies.
std::optional<TestRunError> replay_diff_error(const Notebook& source, std::size_t target_index);

// The notebook that tests the code cell at `target_index` (its position among all cells): it
// imports the Python package `dorv`, replays every code cell up to and including the target
// with its fixtures (by priority, then name) and its patched source, runs the target's test,
// prints the subtest results after `k_results_marker` and runs the fixture teardowns. `source` is
// only read. Fails, as `replay_diff_error` tells beforehand, when a replayed cell's diff does
// not apply, with the levels of `replayed_source`'s error joined by ": ".
Notebook build_test_notebook(const Notebook& source, std::size_t target_index);

// Writes the test notebooks of many targets of one notebook, each as `write_notebook_json` of
// `build_test_notebook` would write it. A replayed cell's generated cells are built and written
// once, when the writer is made, for all the notebooks that replay it; each notebook written
// gives every cell a fresh id. The writer keeps no reference to `source`, and writing changes
// nothing in it, so threads may write at the same time.
class TestNotebookWriter {
public:
  // Prepares the notebooks of the cells at `targets` (positions among all cells).
  TestNotebookWriter(const Notebook& source, const std::vector<std::size_t>& targets);
  TestNotebookWriter(const TestNotebookWriter&) = delete;
  TestNotebookWriter& operator=(const TestNotebookWriter&) = delete;
  // The last run to finish destroys the writer, also while a failure unwinds: its JSON is taken
  // apart by `discard_json`, which allocates nothing then.
  ~TestNotebookWriter();
  // As `replay_diff_error`, for one of the targets the writer was made for.
  std::optional<TestRunError> diff_error(std::size_t target_index) const;
  // The test notebook of `target_index`, one of the targets the writer was made for, whose
  // `diff_error` is none.
  std::string write(std::size_t target_index) const;

private:
  // A generated cell as written, cut where its id goes.
  struct CellText {
    std::string before_id;
    std::string after_id;
    std::size_t size() const { return before_id.size() + after_id.size(); }
  };
  static CellText cell_text(Cell cell);

  std::size_t m_cell_count;
  Json m_metadata;
  CellText m_setup;
  CellText m_results;
  CellText m_teardown;
  // About the length of the text around the cells.
  std::size_t m_metadata_size;
  // Per cell of the source up to the last target, the texts of the cells replaying it (none for
  // markdown and raw cells), and the length of those texts up to and including that cell.
  std::vector<std::vector<CellText>> m_replays;
  std::vector<std::size_t> m_replay_sizes;
  // By cell index, the cells up to the last target whose diff does not apply, and why.
  std::map<std::size_t, TestRunError> m_diff_errors;
  // Per target, its test cell when it has a test.
  std::map<std::size_t, std::optional<CellText>> m_tests;
};

} // namespace dorv
