/*
 * Tests the repair tool's pieces without running Python: which cell is chosen, what context is
 * gathered, what JSON the executor gets, and how test results are written. Helpers build cells and
 * notebooks in memory. notebook_of accepts the named code cells so that they start valid. Changing
 * an accepted cell's source afterwards makes it not valid, which is how most cases set up a cell
 * to repair.
 */
#include "mcp/repair.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "notebook/shas.hpp"
#include "test_runner/test_notebook.hpp"

namespace dorv::mcp {
namespace {

// The source is a single line. `dorv`, when given, is parsed as JSON and stored under the metadata
// key "dorv".
Cell cell_of(CellKind kind, std::string id, std::string source, const char* dorv = nullptr) {
  Cell cell;
  cell.kind = kind;
  cell.id = std::move(id);
  cell.source = {std::move(source)};
  if (dorv != nullptr) {
    cell.metadata["dorv"] = Json::parse(dorv);
  }
  return cell;
}

Cell code(std::string id, std::string source = "x = 1\n", const char* dorv = nullptr) {
  return cell_of(CellKind::code, std::move(id), std::move(source), dorv);
}

Cell markdown(std::string id) { return cell_of(CellKind::markdown, std::move(id), "# title"); }

// `cells` with the code cells named in `accepted` accepted as they stand.
Notebook notebook_of(std::vector<Cell> cells, std::vector<std::string> accepted = {}) {
  Notebook notebook;
  notebook.cells = std::move(cells);
  // Ids absent from the notebook are ignored. A repeated id accepts every cell that carries it.
  for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
    if (std::find(accepted.begin(), accepted.end(), notebook.cells[i].id) != accepted.end()) {
      accept_cell(notebook, i);
    }
  }
  return notebook;
}

// The choice as text: the chosen index, the answer, or the error.
std::string choice_text(const Notebook& notebook, std::optional<std::string> cell_id) {
  try {
    // The params are positional: path, cell id, detail level. The path "nb.ipynb" appears in every
    // answer and error text.
    const auto choice = choose_repair_cell(notebook, {"nb.ipynb", std::move(cell_id), {}});
    if (const auto* index = std::get_if<std::size_t>(&choice)) {
      return "index " + std::to_string(*index);
    }
    return std::get<std::string>(choice);
  } catch (const Error& error) {
    // Errors are flattened to text, so one table can compare indices, answers and failures alike.
    return "error: " + error.joined(": ");
  }
}

TEST(RepairCellChoice, FirstCellThatIsNotValidOrTheNamedOne) {
  // Both cells start accepted, and then a's source changes. The "warnings only" case expects index
  // 0: that change alone leaves a not valid and makes it the one chosen.
  Notebook with_warning = notebook_of({code("a"), code("b")}, {"a", "b"});
  with_warning.cells[0].source = {"x = 2\n"};
  struct Case {
    const char* name;
    Notebook notebook;
    std::optional<std::string> cell_id;
    std::string want;
  };
  const Case cases[] = {
      {"no cells", notebook_of({}), std::nullopt,
       "All cells in `nb.ipynb` are valid. Nothing to repair."},
      {"only markdown", notebook_of({markdown("m")}), std::nullopt,
       "All cells in `nb.ipynb` are valid. Nothing to repair."},
      {"all accepted", notebook_of({markdown("m"), code("a")}, {"a"}), std::nullopt,
       "All cells in `nb.ipynb` are valid. Nothing to repair."},
      {"first not valid, markdown counted",
       notebook_of({markdown("m"), code("a"), code("b"), code("c")}, {"a"}), std::nullopt,
       "index 2"},
      {"warnings only", with_warning, std::nullopt, "index 0"},
      {"named cell", notebook_of({code("a"), code("b")}), "b", "index 1"},
      {"named cell is valid", notebook_of({code("a"), code("b")}, {"a"}), "a",
       "Cell `a` in `nb.ipynb` is already valid. Nothing to repair."},
      {"named markdown cell", notebook_of({markdown("m"), code("a")}), "m",
       "error: Code cell `m` not found in `nb.ipynb`"},
      {"unknown id", notebook_of({code("a")}), "A", "error: Code cell `A` not found in `nb.ipynb`"},
      {"repeated id", notebook_of({markdown("a"), code("a"), code("a")}), "a", "index 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choice_text(c.notebook, c.cell_id), c.want);
  }
}

TEST(RepairContext, GathersTheCellsRecordAndDistinctTypes) {
  // c is accepted while a and b still hold their first source. Changing a and b afterwards gives c
  // ancestor_modified, and c's diff "@@ nope" gives diff_conflict. d's record is the number 7, not
  // an object.
  Notebook notebook =
      notebook_of({markdown("m"), code("a"), code("b"),
                   code("c", "y = 1\n", R"({"diff": "@@ nope"})"), code("d", "z", "7")},
                  {"c"});
  notebook.cells[1].source = {"x = 3\n"};
  notebook.cells[2].source = {"x = 4\n"};
  struct Case {
    std::size_t index;
    std::string types;
    bool has_record;
  };
  // Cell d shows that a record which does not read still gives a record, so has_value is true.
  const Case cases[] = {
      {1, "missing", false},
      // The snapshot of c names a and b: both changed, and its diff does not apply.
      {3, "ancestor_modified,diff_conflict", true},
      // A record that does not read counts as the empty record.
      {4, "missing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const RepairContext context =
        gather_repair_context(notebook, c.index, {"p.ipynb", std::nullopt, std::nullopt});
    std::string types;
    // The distinct types are joined with commas, so they can be compared as one string.
    for (const auto& name : type_names(context)) {
      types += (types.empty() ? "" : ",") + name;
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(context.index, c.index);
    EXPECT_EQ(context.cell_id, notebook.cells[c.index].id);
    EXPECT_EQ(context.notebook_path, "p.ipynb");
    EXPECT_EQ(context.record.has_value(), c.has_record);
    EXPECT_TRUE(context.detail_level.empty());
  }
  // Cell c has three diagnostics but only two types: repeats are dropped from the types but kept
  // in the diagnostics.
  const RepairContext c = gather_repair_context(notebook, 3, {"p", std::nullopt, std::nullopt});
  EXPECT_EQ(c.diagnostics.size(), 3u);
  EXPECT_EQ(c.source, "y = 1\n");
}

// `value`, a notebook, with the fresh ids of its cells numbered in order.
Json with_numbered_ids(Json value) {
  for (std::size_t i = 0; i < value["cells"].size(); ++i) {
    value["cells"][i]["id"] = std::to_string(i);
  }
  return value;
}

TEST(RepairTestRun, ExecutorGetsCompactJson) {
  const Notebook notebook = notebook_of(
      {markdown("m"), code("a", "print('é')\n"),
       code("b", "y = 1\n", R"({"test": {"name": "t", "source": "assert y == 1\n"}})")});
  const std::string text = repair_test_notebook_text(notebook, 2);
  // The notebook the file writer lays out, written by the JSON writer with no whitespace at all.
  const Json value = parse_json(text);
  // Each build of the test notebook gives its cells fresh ids, which may differ between builds.
  // Both sides are renumbered, and everything else in the value must match.
  EXPECT_EQ(with_numbered_ids(value),
            with_numbered_ids(parse_json(write_notebook_json(build_test_notebook(notebook, 2)))));
  // The text equals the compact rewrite of its own value and holds no newline. It starts with the
  // "cells" key, which sorts before the notebook's other top-level keys.
  EXPECT_EQ(text, write_json(value, -1));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(0, 10), R"({"cells":[)");
}

TEST(RepairTestResult, TextAndPassedDecision) {
  const auto subtest = [](const char* name, bool passed, std::optional<std::string> error) {
    return SubtestResult{name, passed, std::move(error), std::nullopt};
  };
  const auto completed = [](std::vector<SubtestResult> subtests) {
    return TestResult{"c", "t", std::move(subtests)};
  };
  const auto error = [](std::optional<std::string> traceback) {
    return TestResult{"c", "t",
                      TestRunError{"fixture", "a", "f", "NameError: x", std::move(traceback)}};
  };
  struct Case {
    TestResult result;
    std::string text;
    bool passed;
  };
  // Zero subtests count as passed, and a passing subtest's error text ("ignored") is not shown. A
  // traceback is appended only when the error has one.
  const Case cases[] = {
      {completed({}), "All 0 subtests passed:", true},
      {completed({subtest("one", true, std::nullopt), subtest("two", true, "ignored")}),
       "All 2 subtests passed:\n  - one ✓\n  - two ✓", true},
      {completed({subtest("one", true, std::nullopt), subtest("two", false, "AssertionError: x"),
                  subtest("three", false, std::nullopt)}),
       "FAILED — 2 of 3 subtests failed:\n  - one ✓\n  - two ✗ — AssertionError: x\n  - three ✗ — "
       "(no detail)",
       false},
      {error(std::nullopt), "ERROR in phase `fixture`: NameError: x", false},
      {error("Traceback line\nmore"),
       "ERROR in phase `fixture`: NameError: x\n\nTraceback:\n```\nTraceback line\nmore\n```",
       false},
  };
  for (const Case& c : cases) {
    // The expected text identifies the failing case in the trace, since the results themselves
    // don't print.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(test_result_text(c.result), c.text);
    EXPECT_EQ(test_passed(c.result), c.passed);
  }
}

} // namespace
} // namespace dorv::mcp
