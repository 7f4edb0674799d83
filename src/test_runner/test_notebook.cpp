#include "test_runner/test_notebook.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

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

// A generated cell; its id is left empty for the caller to give.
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
  cell.metadata = Json::object();
  cell.metadata["dorv"] = Json{{"runner", std::move(runner)}};
  cell.source = source_pieces(text);
  cell.execution_count = nullptr;
  return cell;
}

constexpr const char* k_applying_diff = "applying diff for cell `{}`";

// The cell's replayed source, or the error of a run that cannot replay it.
std::variant<std::string, TestRunError>
patched_source(const Cell& cell, const std::optional<BorrowedDorvData>& record) {
  try {
    return replayed_source(cell, record ? &record->data : nullptr);
  } catch (const Error& error) {
    return TestRunError{runner_role_text(RunnerRole::cell_source), cell.id, std::nullopt,
                        error.joined(": "), std::nullopt};
  }
}

// The cells that replay the code cell `cell`: one per fixture, by priority, then its patched
// source; or the error of a run that cannot replay it.
std::variant<std::vector<Cell>, TestRunError>
replay_cells(const Cell& cell, const std::optional<BorrowedDorvData>& record) {
  auto source = patched_source(cell, record);
  if (auto* error = std::get_if<TestRunError>(&source)) {
    return std::move(*error);
  }
  std::vector<Cell> cells;
  if (record && record->data.fixtures) {
    for (const auto& [name, fixture] : fixtures_in_run_order(*record->data.fixtures)) {
      cells.push_back(generated_cell(fixture.source, {RunnerRole::fixture, cell.id, name}));
    }
  }
  const std::string load = "dorv._runner.load_cell(" +
                           json_string_literal(std::get<std::string>(source)) +
                           ")\ndorv.execute_cell()";
  cells.push_back(generated_cell(load, {RunnerRole::cell_source, cell.id, {}}));
  return cells;
}

// The target's test cell, when its record has a test.
std::optional<Cell> test_cell(const Cell& cell, const std::optional<BorrowedDorvData>& record) {
  if (!record || !record->data.test) {
    return std::nullopt;
  }
  Cell test = generated_cell(record->data.test->source, {RunnerRole::test, cell.id, {}});
  // The Python package names the test's code, and an error it raises outside every subtest,
  // after the test.
  test.metadata["dorv"]["runner"]["test_name"] = record->data.test->name;
  return test;
}

Json test_notebook_metadata(const Notebook& source) {
  Json metadata = source.metadata.is_object() ? source.metadata : Json::object();
  metadata.erase("dorv");
  return metadata;
}

// Stands in for the id while a generated cell's text is kept; as long as a real one.
constexpr std::string_view k_id_placeholder = "00000000-0000-0000-0000-000000000000";

} // namespace

std::string replayed_source(const Cell& cell, const DorvData* record) {
  if (record != nullptr && record->diff) {
    try {
      return apply_diff(cell.joined_source(), *record->diff);
    } catch (Error& error) {
      // Only the diff's own failures are named: running out of memory is no diff error.
      error.add_context(fmt::format(k_applying_diff, cell.id));
      throw;
    }
  }
  // A record whose "diff" member is set reads with its diff, unless some part of it does not
  // read: then the diff, whatever it holds, cannot be applied, and the source it replaces must
  // not run in its place.
  const Json* diff = find_record_part(cell.metadata, "diff");
  if (diff != nullptr && !diff->is_null()) {
    if (const auto problem = record_read_problem(cell.metadata)) {
      Error error(fmt::format(
          "the cell's dorv record does not read ({}), so its diff cannot be applied", *problem));
      error.add_context(fmt::format(k_applying_diff, cell.id));
      throw error;
    }
  }
  return cell.joined_source();
}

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

std::optional<TestRunError> replay_diff_error(const Notebook& source, std::size_t target_index) {
  for (std::size_t index = 0; index < source.cells.size() && index <= target_index; ++index) {
    const Cell& cell = source.cells[index];
    if (!cell.is_code()) {
      continue;
    }
    auto patched = patched_source(cell, read_dorv_data_borrowed(cell.metadata));
    if (auto* error = std::get_if<TestRunError>(&patched)) {
      return std::move(*error);
    }
  }
  return std::nullopt;
}

Notebook build_test_notebook(const Notebook& source, std::size_t target_index) {
  Notebook notebook;
  notebook.nbformat = 4;
  notebook.nbformat_minor = 5;
  notebook.metadata = test_notebook_metadata(source);

  notebook.cells.push_back(generated_cell(k_setup_source, {RunnerRole::setup, {}, {}}));
  for (std::size_t index = 0; index < source.cells.size() && index <= target_index; ++index) {
    const Cell& cell = source.cells[index];
    if (!cell.is_code()) {
      continue;
    }
    const std::optional<BorrowedDorvData> record = read_dorv_data_borrowed(cell.metadata);
    auto replay = replay_cells(cell, record);
    if (auto* error = std::get_if<TestRunError>(&replay)) {
      fail(std::move(error->detail));
    }
    for (Cell& generated : std::get<std::vector<Cell>>(replay)) {
      notebook.cells.push_back(std::move(generated));
    }
    if (index == target_index) {
      if (std::optional<Cell> test = test_cell(cell, record)) {
        notebook.cells.push_back(std::move(*test));
      }
    }
  }
  notebook.cells.push_back(generated_cell(k_results_source, {RunnerRole::results, {}, {}}));
  notebook.cells.push_back(generated_cell(k_teardown_source, {RunnerRole::teardown, {}, {}}));
  for (Cell& cell : notebook.cells) {
    cell.id = generate_cell_id();
  }
  return notebook;
}

TestNotebookWriter::CellText TestNotebookWriter::cell_text(Cell cell) {
  cell.id = std::string(k_id_placeholder);
  std::string text = cell_json_text(cell);
  // The id is written before the metadata and the source, so its first sight is the id itself.
  const std::string needle = fmt::format("\"id\": \"{}\"", k_id_placeholder);
  const std::size_t at = text.find(needle);
  DORV_ASSERT(at != std::string::npos);
  const std::size_t id_start = at + needle.size() - k_id_placeholder.size() - 1;
  return CellText{text.substr(0, id_start), text.substr(id_start + k_id_placeholder.size())};
}

TestNotebookWriter::TestNotebookWriter(const Notebook& source,
                                       const std::vector<std::size_t>& targets)
    : m_cell_count(source.cells.size()), m_metadata(test_notebook_metadata(source)),
      m_setup(cell_text(generated_cell(k_setup_source, {RunnerRole::setup, {}, {}}))),
      m_results(cell_text(generated_cell(k_results_source, {RunnerRole::results, {}, {}}))),
      m_teardown(cell_text(generated_cell(k_teardown_source, {RunnerRole::teardown, {}, {}}))),
      m_metadata_size(write_json(m_metadata, 1).size() + 64) {
  std::size_t end = 0;
  for (const std::size_t target : targets) {
    end = std::max(end, std::min(target + 1, m_cell_count));
  }
  std::size_t size = 0;
  for (std::size_t index = 0; index < end; ++index) {
    const Cell& cell = source.cells[index];
    std::vector<CellText> texts;
    if (cell.is_code()) {
      auto replay = replay_cells(cell, read_dorv_data_borrowed(cell.metadata));
      if (auto* error = std::get_if<TestRunError>(&replay)) {
        m_diff_errors.emplace(index, std::move(*error));
      } else {
        for (Cell& generated : std::get<std::vector<Cell>>(replay)) {
          texts.push_back(cell_text(std::move(generated)));
          size += texts.back().size();
        }
      }
    }
    m_replays.push_back(std::move(texts));
    m_replay_sizes.push_back(size);
  }
  for (const std::size_t target : targets) {
    std::optional<CellText> test;
    if (target < m_cell_count && source.cells[target].is_code()) {
      const Cell& cell = source.cells[target];
      if (std::optional<Cell> generated = test_cell(cell, read_dorv_data_borrowed(cell.metadata))) {
        test = cell_text(std::move(*generated));
      }
    }
    m_tests.emplace(target, std::move(test));
  }
}

TestNotebookWriter::~TestNotebookWriter() { discard_json(m_metadata); }

std::optional<TestRunError> TestNotebookWriter::diff_error(std::size_t target_index) const {
  DORV_ASSERT(m_tests.contains(target_index));
  // The first failing cell of the notebook is the first one this target replays, if it replays
  // any.
  if (m_diff_errors.empty() || m_diff_errors.begin()->first > target_index) {
    return std::nullopt;
  }
  return m_diff_errors.begin()->second;
}

std::string TestNotebookWriter::write(std::size_t target_index) const {
  const auto test = m_tests.find(target_index);
  DORV_ASSERT(test != m_tests.end());
  DORV_ASSERT(!diff_error(target_index));
  const std::size_t end = std::min(target_index + 1, m_cell_count);
  std::vector<const CellText*> cells;
  cells.push_back(&m_setup);
  for (std::size_t index = 0; index < end; ++index) {
    for (const CellText& text : m_replays[index]) {
      cells.push_back(&text);
    }
  }
  if (test->second) {
    cells.push_back(&*test->second);
  }
  cells.push_back(&m_results);
  cells.push_back(&m_teardown);

  std::size_t size = (end == 0 ? 0 : m_replay_sizes[end - 1]) + m_setup.size() + m_results.size() +
                     m_teardown.size() + (test->second ? test->second->size() : 0);
  size += cells.size() * (k_id_placeholder.size() + 8) + m_metadata_size;
  return write_notebook_json(
      m_metadata, cells.size(),
      [&](std::string& out, std::size_t index) {
        out += cells[index]->before_id;
        out += generate_cell_id();
        out += cells[index]->after_id;
      },
      size);
}

} // namespace dorv
