#include "test_runner/test_notebook.hpp"

#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/metadata.hpp"

namespace dorv {
namespace {

constexpr const char* k_setup_source = "import dorv";
constexpr const char* k_results_source =
    "import json as _json\nprint(\"__DORV_RESULTS__\" + dorv._runner.get_test_results())";
constexpr const char* k_teardown_source = "dorv._runner.run_teardowns()";

struct RunnerRecord {
  RunnerRole role;
  std::optional<std::string> source_cell_id;
  std::optional<std::string> fixture_name;
};

Cell generated_cell(std::string_view text, const RunnerRecord& record) {
  Json runner = Json::object();
  runner["role"] = runner_role_text(record.role);
  if (record.source_cell_id) {
    runner["source_cell_id"] = *record.source_cell_id;
  }
  if (record.fixture_name) {
    runner["fixture_name"] = *record.fixture_name;
  }
  Cell cell;
  cell.kind = CellKind::code;
  cell.id = generate_cell_id();
  cell.metadata = Json::object();
  cell.metadata["dorv"] = Json{{"runner", std::move(runner)}};
  cell.source = source_pieces(text);
  cell.execution_count = nullptr;
  return cell;
}

// The cell's joined source with its diff applied; a diff that does not apply is passed over.
std::string patched_source(const Cell& cell, const std::optional<DorvData>& record) {
  std::string joined = cell.joined_source();
  if (record && record->diff) {
    try {
      return apply_diff(joined, *record->diff);
    } catch (const Error&) {
    }
  }
  return joined;
}

} // namespace

std::string runner_role_text(RunnerRole role) {
  switch (role) {
  case RunnerRole::setup:
    return "setup";
  case RunnerRole::fixture:
    return "fixture";
  case RunnerRole::cell_source:
    return "cell_source";
  case RunnerRole::test:
    return "test";
  case RunnerRole::results:
    return "results";
  case RunnerRole::teardown:
    return "teardown";
  }
  panic("unknown runner role");
}

Notebook build_test_notebook(const Notebook& source, std::size_t target_index) {
  Notebook notebook;
  notebook.nbformat = 4;
  notebook.nbformat_minor = 5;
  notebook.metadata = source.metadata.is_object() ? source.metadata : Json::object();
  notebook.metadata.erase("dorv");

  notebook.cells.push_back(generated_cell(k_setup_source, {RunnerRole::setup, {}, {}}));
  for (std::size_t index = 0; index < source.cells.size() && index <= target_index; ++index) {
    const Cell& cell = source.cells[index];
    if (!cell.is_code()) {
      continue;
    }
    const std::optional<DorvData> record = read_dorv_data(cell.metadata);
    if (record && record->fixtures) {
      for (const auto& [name, fixture] : fixtures_in_run_order(*record->fixtures)) {
        notebook.cells.push_back(
            generated_cell(fixture.source, {RunnerRole::fixture, cell.id, name}));
      }
    }
    const std::string load = "dorv._runner.load_cell(" +
                             json_string_literal(patched_source(cell, record)) +
                             ")\ndorv.execute_cell()";
    notebook.cells.push_back(generated_cell(load, {RunnerRole::cell_source, cell.id, {}}));
    if (index == target_index && record && record->test) {
      Cell test = generated_cell(record->test->source, {RunnerRole::test, cell.id, {}});
      // The Python package names the test's code, and an error it raises outside every
      // subtest, after the test.
      test.metadata["dorv"]["runner"]["test_name"] = record->test->name;
      notebook.cells.push_back(std::move(test));
    }
  }
  notebook.cells.push_back(generated_cell(k_results_source, {RunnerRole::results, {}, {}}));
  notebook.cells.push_back(generated_cell(k_teardown_source, {RunnerRole::teardown, {}, {}}));
  return notebook;
}

} // namespace dorv
