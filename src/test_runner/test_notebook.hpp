#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.hpp"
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

// Writes the test notebooks of many targets of one notebook, each as `write_notebook_json` of
// `build_test_notebook` would write it. A replayed cell's generated cells are built and written
// once for all the notebooks that replay it; each notebook gives every cell a fresh id. `source`
// must outlive the writer unchanged.
class TestNotebookWriter {
public:
  explicit TestNotebookWriter(const Notebook& source);
  std::string write(std::size_t target_index);

private:
  // A generated cell as written, cut where its id goes.
  struct CellText {
    std::string before_id;
    std::string after_id;
    std::size_t size() const { return before_id.size() + after_id.size(); }
  };
  static CellText cell_text(Cell cell);
  // Writes the replaying cells of every cell up to `target_index` not written yet.
  void replay_up_to(std::size_t target_index);

  const Notebook& m_source;
  Json m_metadata;
  CellText m_setup;
  CellText m_results;
  CellText m_teardown;
  // About the length of the text around the cells.
  std::size_t m_metadata_size;
  // Per cell of the source, the texts of the cells replaying it (none for markdown and raw).
  std::vector<std::vector<CellText>> m_replays;
  // Per cell of the source, the length of the replaying texts up to and including it.
  std::vector<std::size_t> m_replay_sizes;
};

} // namespace dorv
