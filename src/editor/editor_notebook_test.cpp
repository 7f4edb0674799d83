/*
 * Exercises build_editor_notebook by rendering each editor cell as one line through layout and
 * comparing the result with expected lines built from the constant texts and the header helpers.
 * The helpers cell_of, code, markdown and notebook_of assemble source notebooks, optionally with a
 * "dorv" record parsed from JSON text. The cases cover which cells get sections, how a record's
 * fixtures, diff and test are laid out, how the header follows accepted SHAs and diffs, which
 * metadata, outputs and ids the editor cells carry, and how an incomplete record is shown. Several
 * cases call accept_cell and collect_cell_shas to set up or predict the recorded SHAs.
 */
#include "editor/editor_notebook.hpp"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "editor/save.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/shas.hpp"

namespace dorv {
namespace {

// The optional `dorv` text is parsed as JSON and stored whole under the "dorv" metadata key; only
// code cells get a null execution_count, markdown cells leave it as default.
Cell cell_of(CellKind kind, std::string id, std::string_view source, const char* dorv = nullptr) {
  Cell cell;
  cell.kind = kind;
  cell.id = std::move(id);
  cell.source = source_pieces(source);
  if (dorv != nullptr) {
    cell.metadata["dorv"] = Json::parse(dorv);
  }
  if (kind == CellKind::code) {
    cell.execution_count = nullptr;
  }
  return cell;
}

Cell code(std::string id, std::string_view source, const char* dorv = nullptr) {
  return cell_of(CellKind::code, std::move(id), source, dorv);
}

Cell markdown(std::string id, std::string_view source) {
  return cell_of(CellKind::markdown, std::move(id), source);
}

Notebook notebook_of(std::vector<Cell> cells) {
  Notebook notebook;
  notebook.cells = std::move(cells);
  return notebook;
}

// Each editor cell as "kind role cell_id/fixture_name: text".
std::vector<std::string> layout(const Notebook& editor) {
  std::vector<std::string> lines;
  for (const Cell& cell : editor.cells) {
    // The fixture name is printed only when the marker holds one, so a placeholder fixture with an
    // empty name shows as "rec/" while every other cell shows "/-".
    const Json& marker = cell.metadata["dorv"]["editor"];
    lines.push_back(fmt::format(
        "{} {} {}/{}: {}", cell.is_code() ? "code" : "markdown", editor_role(cell).value_or("?"),
        editor_cell_id(cell).value_or("-"),
        marker.contains("fixture_name") ? marker["fixture_name"].get<std::string>() : "-",
        cell.joined_source()));
  }
  return lines;
}

// Every editor notebook begins with this setup cell, even when the source has no code cell.
const std::string k_setup = "code setup -/-: import dorv\ndorv.register_dorv_skip()";
const std::string k_fixture_guide =
    "markdown guide -/-: ### Fixture setup\n\nThe following **code** cells run before the "
    "patched notebook cell when tests execute. They prepare variables, mocks, or files that cell "
    "needs.\n";
const std::string k_patched_guide =
    "markdown guide -/-: ### Patched notebook cell\n\nThis is the source notebook cell **after** "
    "applying its unified diff (if any). It keeps the **same Jupyter cell ID** as in the original "
    "notebook.\n";
const std::string k_test_guide =
    "markdown guide -/-: ### Test\n\nAssertions and `dorv.subtest(...)`. The `%%dorv_skip` line "
    "skips this cell when you **Run all** in the editor; remove it to run the test locally.\n";
const std::string k_source_guide =
    "markdown guide -/-: ### Source cell\n\nPlain notebook code (no dorv metadata on this cell "
    "yet). To add fixtures or tests, use the dorv workflow and `dorv edit --continue`.\n";
// The status of a record with no recorded SHA and no test or fixture; the "Why" paragraph tells
// the user there are no parts yet.
const std::string k_never_accepted =
    "Needs review\n\nTests exist but have never been validated against the current source (no "
    "SHA recorded yet). Review the test cell below, then run `dorv edit --continue <notebook>` to "
    "lock in the current state.\n\n**Why:** This cell has no tests or fixtures yet. Add them in "
    "the cells below, then run `dorv edit --continue` to save.";
// A record with a test or a fixture is not told that it has none.
const std::string k_never_accepted_with_parts =
    "Needs review\n\nTests exist but have never been validated against the current source (no "
    "SHA recorded yet). Review the test cell below, then run `dorv edit --continue <notebook>` to "
    "lock in the current state.";
// The status once accept_cell has recorded SHAs that still match the source cells.
const std::string k_up_to_date = "Has tests\n\nTests are up to date. Edit the source or test "
                                 "cells below, then run `dorv edit --continue <notebook>`.";

// `n` is the cell's 1-based position among all source cells, markdown included: the second source
// cell gives "Cell 2".
std::string no_record_header(std::string_view id, int n) {
  return fmt::format("markdown section-header {0}/-: ---\n## `{0}` \u00b7 Cell {1} \u00b7 No "
                     "tests\n\nNo tests yet. Edit the source cell below, write a test with "
                     "`%%dorv_skip` / `# test: <name>`, then run `dorv edit --continue "
                     "<notebook>`.",
                     id, n);
}

// `state` is the status text that follows the cell number in the header.
std::string record_header(std::string_view id, int n, std::string_view state) {
  return fmt::format("markdown section-header {}/-: ---\n## `{}` \u00b7 Cell {} \u00b7 {}", id, id,
                     n, state);
}

// Appends the read-only block with the source before the diff, which the header shows whenever a
// record holds a diff, whether or not it applies.
std::string with_original(const std::string& status, std::string_view original) {
  return fmt::format("{}\n\n**Original source** *(before patch \u2014 read only)*\n\n```python\n"
                     "{}\n```",
                     status, original);
}

// Markdown cells get no section: "bare" has no record and gets a source guide plus its source,
// while "rec" with an empty record gets every part, including a placeholder fixture with an empty
// name and an unnamed test.
TEST(EditorNotebook, SectionsForCodeCellsOnly) {
  const Notebook source = notebook_of({markdown("m1", "# Title"), code("bare", "x = 1\n"),
                                       markdown("m2", "text"), code("rec", "y = 2", "{}")});
  const Notebook editor = build_editor_notebook(source, "/abs/nb.ipynb");
  const std::vector<std::string> want = {
      k_setup,
      no_record_header("bare", 2),
      k_source_guide,
      "code source bare/-: x = 1\n",
      record_header("rec", 4, k_never_accepted),
      k_fixture_guide,
      "code fixture rec/: # fixture: \n# description: \n# priority: 0",
      k_patched_guide,
      "code patched-source rec/-: y = 2",
      k_test_guide,
      "code test rec/-: %%dorv_skip\n# test: <unnamed>",
  };
  EXPECT_EQ(layout(editor), want);
  // A notebook without code cells gives only the setup cell.
  EXPECT_EQ(layout(build_editor_notebook(notebook_of({markdown("m", "only")}), "p")),
            std::vector<std::string>{k_setup});
}

TEST(EditorNotebook, FixturesTestAndDiffOfARecord) {
  // The diff turns "y = 2\n" into "y = 3\n", so the patched-source cell must show "y = 3\n" and
  // the header the unpatched text.
  const std::string diff = *compute_diff("y = 2\n", "y = 3\n");
  const Json record = {{"fixtures",
                        {{"b", {{"description", "bee"}, {"priority", 5}, {"source", "b = 1\n"}}},
                         {"c", {{"description", "cee"}, {"priority", -1}, {"source", "c = 1"}}},
                         {"a", {{"description", ""}, {"priority", 5}, {"source", ""}}}}},
                       {"diff", diff},
                       {"test", {{"name", "checks"}, {"source", "assert y == 3\n"}}}};
  const Notebook editor =
      build_editor_notebook(notebook_of({code("rec", "y = 2\n", record.dump().c_str())}), "p");
  // Fixtures are laid out by priority, then by name when priorities tie: c (-1), then a and b
  // (both 5). A fixture with an empty source shows only its three header lines, with no trailing
  // line break.
  const std::vector<std::string> want = {
      k_setup,
      record_header("rec", 1, with_original(k_never_accepted_with_parts, "y = 2\n")),
      k_fixture_guide,
      "code fixture rec/c: # fixture: c\n# description: cee\n# priority: -1\nc = 1",
      "code fixture rec/a: # fixture: a\n# description: \n# priority: 5",
      "code fixture rec/b: # fixture: b\n# description: bee\n# priority: 5\nb = 1\n",
      k_patched_guide,
      "code patched-source rec/-: y = 3\n",
      k_test_guide,
      "code test rec/-: %%dorv_skip\n# test: checks\nassert y == 3\n",
  };
  EXPECT_EQ(layout(editor), want);
}

// Each case stores a record, accepts it with accept_cell and optionally edits cells afterwards.
// The layout always has 11 lines: setup, three for the record-less "first" section, then the
// record section with its header at index 4 and its patched source at index 8.
TEST(EditorNotebook, HeaderFollowsTheSnapshotAndTheDiff) {
  const std::string changed =
      "Needs review\n\nThe source has changed since these tests were saved. Review and update "
      "the test cell below, then run `dorv edit --continue <notebook>`.\n\n**Why:** This cell's "
      "source or metadata changed since it was last accepted. Review the changes and run `dorv "
      "accept` to re-baseline.; Cell `first` (which this cell depends on) was modified since this "
      "cell was last accepted. Check whether the changes affect this cell's tests, then run `dorv "
      "accept`.";
  struct Case {
    const char* name;
    const char* source;
    Json record;
    const char* edited_source; // both cells edited after the accept when set
    std::string header;
    const char* patched;
  };
  const Case cases[] = {
      {"up to date", "a = 1\n", Json::object(), nullptr, k_up_to_date, "a = 1\n"},
      {"diff",
       "a = 0\n",
       {{"diff", *compute_diff("a = 0\n", "a = 2\n")}},
       nullptr,
       with_original(k_up_to_date, "a = 0\n"),
       "a = 2\n"},
      // The diff was made to give the text the cell already holds: it does not apply, and the
      // block still shows the cell's own source, not what undoing the diff on it would give.
      {"stale diff",
       "y = 3\n",
       {{"diff", *compute_diff("y = 2\n", "y = 3\n")}},
       nullptr,
       with_original(k_up_to_date, "y = 3\n"),
       "y = 3\n"},
      {"diff that does not parse",
       "a = 1\n",
       {{"diff", "@@ garbage"}},
       nullptr,
       with_original(k_up_to_date, "a = 1\n"),
       "a = 1\n"},
      {"changed", "a = 1\n", Json::object(), "a = 5\n", changed, "a = 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notebook source = notebook_of({code("first", "0\n"), code("rec", c.source, "{}")});
    source.cells[1].metadata["dorv"] = c.record;
    accept_cell(source, 1);
    // Editing "first" as well makes the header report both the changed source and the dependency
    // on "first".
    if (c.edited_source != nullptr) {
      source.cells[0].source = {"1\n"};
      source.cells[1].source = {c.edited_source};
    }
    const std::vector<std::string> lines = layout(build_editor_notebook(source, "p"));
    ASSERT_EQ(lines.size(), 11U);
    EXPECT_EQ(lines[4], record_header("rec", 2, c.header));
    EXPECT_EQ(lines[8], std::string("code patched-source rec/-: ") + c.patched);
  }
}

// An empty fixtures map yields no fixture cell at all, only the guide, whereas a record with no
// fixtures key gets a placeholder; here 7 lines instead of 8.
TEST(EditorNotebook, EmptyFixtureMapGivesNoFixtureCell) {
  const Notebook editor =
      build_editor_notebook(notebook_of({code("rec", "x", R"({"fixtures": {}})")}), "p");
  const std::vector<std::string> lines = layout(editor);
  ASSERT_EQ(lines.size(), 7U);
  EXPECT_EQ(lines[2], k_fixture_guide);
  EXPECT_EQ(lines[3], k_patched_guide);
}

// The notebook metadata keeps every key but "dorv", which holds only the editor entry with the
// source path and the SHAs of all source cells, in order. A copied source cell keeps its id,
// source pieces, outputs and execution count, but its other metadata such as tags is dropped.
TEST(EditorNotebook, CellsAndMetadataAsWritten) {
  Notebook source = notebook_of({markdown("m", "# T"), code("bare", "x = 1\nprint(x)"),
                                 code("rec", "y", R"({"test": {"name": "t", "source": "s"}})")});
  source.metadata = Json::parse(R"({"kernelspec": {"name": "python3"}, "dorv": {"other": 1}})");
  source.cells[1].metadata["tags"] = Json::array({"keep-out"});
  source.cells[1].outputs.push_back(
      Json::parse(R"({"output_type": "stream", "name": "stdout", "text": "1\n"})"));
  source.cells[1].execution_count = 7;
  source.cells[2].outputs = source.cells[1].outputs;
  source.cells[2].execution_count = 3;

  const Notebook editor = build_editor_notebook(source, "/abs/nb.ipynb");
  Json shas = Json::array();
  for (const ShaEntry& entry : collect_cell_shas(source.cells)) {
    shas.push_back(Json{{"cell_id", entry.cell_id}, {"sha", entry.sha}});
  }
  EXPECT_EQ(
      editor.metadata,
      (Json{{"kernelspec", {{"name", "python3"}}},
            {"dorv", {{"editor", {{"source_path", "/abs/nb.ipynb"}, {"source_shas", shas}}}}}}));
  EXPECT_EQ(editor.nbformat, 4);
  EXPECT_EQ(editor.nbformat_minor, 5);

  // Index 3 is the source cell of "bare": setup, its header and its guide come first, and the
  // markdown cell gets nothing.
  const Cell& copy = editor.cells[3];
  EXPECT_EQ(copy.id, "bare");
  EXPECT_EQ(copy.source, source.cells[1].source);
  EXPECT_EQ(copy.outputs, source.cells[1].outputs);
  EXPECT_EQ(copy.execution_count, Json(7));
  EXPECT_EQ(copy.metadata,
            Json::parse(R"({"dorv": {"editor": {"role": "source", "cell_id": "bare"}}})"));

  // From index 4 on are the cells of the "rec" section; none of them carries outputs, attachments,
  // an execution count or metadata beyond the editor marker.
  for (std::size_t i = 4; i < editor.cells.size(); ++i) {
    const Cell& cell = editor.cells[i];
    SCOPED_TRACE(cell.joined_source());
    EXPECT_TRUE(cell.outputs.empty());
    EXPECT_FALSE(cell.attachments.has_value());
    if (cell.is_code()) {
      EXPECT_TRUE(cell.execution_count.is_null());
    }
    EXPECT_EQ(cell.metadata.size(), 1U);
  }
  EXPECT_EQ(editor.cells[0].metadata, Json::parse(R"({"dorv": {"editor": {"role": "setup"}}})"));
  EXPECT_EQ(editor.cells[4].metadata,
            Json::parse(R"({"dorv": {"editor": {"role": "section-header", "cell_id": "rec"}}})"));
  EXPECT_EQ(
      editor.cells[6].metadata,
      Json::parse(
          R"({"dorv": {"editor": {"role": "fixture", "cell_id": "rec", "fixture_name": ""}}})"));
  EXPECT_EQ(editor.cells[8].id, "rec");
  EXPECT_EQ(editor.cells[8].source, std::vector<std::string>{"y"});
  // Markdown guide text is split into pieces at each line break, each piece keeping its break.
  EXPECT_EQ(editor.cells[2].source,
            (std::vector<std::string>{"### Source cell\n", "\n",
                                      "Plain notebook code (no dorv metadata on this cell yet). "
                                      "To add fixtures or tests, use the dorv workflow and "
                                      "`dorv edit --continue`.\n"}));
}

// Building twice gives the same layout and metadata. Only the source and patched-source cells
// reuse the source cell's id; every other cell gets a new 36-character id on each build.
TEST(EditorNotebook, CreatedCellsGetFreshIds) {
  Notebook source = notebook_of({code("bare", "x"), code("rec", "y", "{}")});
  const Notebook first = build_editor_notebook(source, "p");
  const Notebook second = build_editor_notebook(source, "p");
  EXPECT_EQ(layout(first), layout(second));
  EXPECT_EQ(first.metadata, second.metadata);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < first.cells.size(); ++i) {
    const std::string role = editor_role(first.cells[i]).value_or("?");
    if (role == "source" || role == "patched-source") {
      EXPECT_EQ(first.cells[i].id, second.cells[i].id);
    } else {
      EXPECT_NE(first.cells[i].id, second.cells[i].id);
      EXPECT_EQ(first.cells[i].id.size(), 36U);
      ids.insert(first.cells[i].id);
    }
  }
  // Two cells reuse source ids, so the created ids, all distinct, number the cells minus two.
  EXPECT_EQ(ids.size(), first.cells.size() - 2);

  // A patched-source cell cannot carry an id the notebook model would refuse.
  source.cells[1].id = "not a valid id";
  const Notebook odd = build_editor_notebook(source, "p");
  EXPECT_EQ(editor_cell_id(odd.cells[8]), "not a valid id");
  EXPECT_EQ(odd.cells[8].id.size(), 36U);
}

// The record lacks the test's source, yet the section is still complete: the header of a record
// with no parts, and the placeholder test cell.
TEST(EditorNotebook, MalformedRecordGetsAFullSection) {
  const Notebook editor =
      build_editor_notebook(notebook_of({code("rec", "x", R"({"test": {"name": "t"}})")}), "p");
  EXPECT_EQ(layout(editor)[1], record_header("rec", 1, k_never_accepted));
  EXPECT_EQ(layout(editor).back(), "code test rec/-: %%dorv_skip\n# test: <unnamed>");
}

} // namespace
} // namespace dorv
