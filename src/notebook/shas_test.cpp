/*
 * Checks by example what a cell's SHA covers, and what `accept_cell` stores. The tests accept
 * cells of a three-cell notebook, then edit, swap, delete or insert cells in copies. Each copy
 * must yield exactly the expected message texts, own messages before ancestor ones. Further tests
 * cover markdown cells, empty or wrongly formed snapshot lists, and precomputed SHAs. They also
 * check that a failed accept leaves the metadata as it was.
 */
#include "notebook/shas.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

// A code cell with one source line and no metadata.
Cell code(std::string id, std::string source) {
  Cell cell;
  cell.kind = CellKind::code;
  cell.id = std::move(id);
  cell.source = {std::move(source)};
  return cell;
}

// Cells a, b and c, none of them accepted yet.
Notebook three_cells() {
  Notebook notebook;
  notebook.cells = {code("a", "x = 1\n"), code("b", "y = 2\n"), code("c", "z = x + y\n")};
  return notebook;
}

// Own messages first, then ancestor ones, matching the order the comparison reports.
std::vector<std::string> all_messages(const ShaState& state) {
  std::vector<std::string> messages = state.own_changes;
  messages.insert(messages.end(), state.ancestor_changes.begin(), state.ancestor_changes.end());
  return messages;
}

// The full texts are compared, so any change in wording fails these tests.
const std::string k_modified_a =
    "Cell `a` (which this cell depends on) was modified since this cell was last accepted. "
    "Check whether the changes affect this cell's tests, then run `dorv accept`.";
const std::string k_own = "This cell's source or metadata changed since it was last accepted. "
                          "Review the changes and run `dorv accept` to re-baseline.";
const std::string k_reordered = "Cells were reordered since this cell was last accepted. Re-run "
                                "`dorv accept` to update the baseline.";

TEST(CellSha, IgnoresShasOutputsAndOtherMetadata) {
  Cell cell = code("a", "x = 1\n");
  // Pinned to a fixed value, so that any change to what the hash covers fails here.
  EXPECT_EQ(cell_sha(cell), "5b2bbe16ea6627cb68cf1cc3059f745ef1304c46");
  const std::string before = cell_sha(cell);
  cell.metadata["tags"] = Json::array({"t"});
  cell.metadata["dorv"] = Json::parse(R"({"shas": [{"cell_id": "a", "sha": "0"}]})");
  cell.outputs.push_back(Json::parse(R"({"output_type":"stream","name":"stdout","text":"1"})"));
  cell.execution_count = 3;
  cell.id = "other";
  EXPECT_EQ(cell_sha(cell), before);
  // The presence of a diff key counts, even when its text is empty.
  cell.metadata["dorv"]["diff"] = "";
  EXPECT_NE(cell_sha(cell), before);
  Cell markdown = code("m", "x = 1\n");
  markdown.kind = CellKind::markdown;
  // The cell's kind is not part of the SHA.
  EXPECT_EQ(cell_sha(markdown), before);
}

TEST(CellSnapshots, StatesAfterAccept) {
  Notebook notebook = three_cells();
  EXPECT_EQ(sha_change_messages(notebook, 2).kind, ShaState::Kind::never_accepted);
  accept_cell(notebook, 2);
  EXPECT_EQ(sha_change_messages(notebook, 2).kind, ShaState::Kind::up_to_date);
  // The stored list holds one entry for each of the three cells, not only for the accepted one.
  EXPECT_EQ(notebook.cells[2].metadata["dorv"]["shas"].size(), 3u);

  Notebook edited = notebook;
  edited.cells[0].source = {"x = 10\n"};
  // Editing a changes an earlier cell's SHA, so c gets only the modified message.
  EXPECT_EQ(all_messages(sha_change_messages(edited, 2)), std::vector<std::string>{k_modified_a});

  Notebook own = notebook;
  own.cells[2].metadata["dorv"]["diff"] = "d";
  // A diff on c itself changes its own SHA; accepting again clears it.
  EXPECT_EQ(all_messages(sha_change_messages(own, 2)), std::vector<std::string>{k_own});
  accept_cell(own, 2);
  EXPECT_EQ(sha_change_messages(own, 2).kind, ShaState::Kind::up_to_date);

  Notebook swapped = notebook;
  std::swap(swapped.cells[0], swapped.cells[1]);
  // Swapping keeps every SHA, so the reorder message is the only one.
  EXPECT_EQ(all_messages(sha_change_messages(swapped, 2)), std::vector<std::string>{k_reordered});

  Notebook deleted = notebook;
  deleted.cells.erase(deleted.cells.begin());
  // With a deleted, c now sits at index 1.
  EXPECT_EQ(all_messages(sha_change_messages(deleted, 1)),
            std::vector<std::string>{"Cell `a` was deleted from the notebook after this cell was "
                                     "last accepted. Re-run `dorv accept` to update the baseline."});

  Notebook inserted = notebook;
  // The new cell goes before c, which moves to index 3.
  inserted.cells.insert(inserted.cells.begin() + 2, code("new", "w = 0\n"));
  EXPECT_EQ(all_messages(sha_change_messages(inserted, 3)),
            std::vector<std::string>{"Cell `new` was inserted before this cell after it was last "
                                     "accepted. Re-run `dorv accept` to update the baseline."});
  Notebook after = notebook;
  after.cells.push_back(code("new", "w = 0\n"));
  // A cell appended after c is not reported.
  EXPECT_EQ(sha_change_messages(after, 2).kind, ShaState::Kind::up_to_date);
}

TEST(CellSnapshots, MovedCellBehindTargetIsAReorder) {
  Notebook notebook = three_cells();
  accept_cell(notebook, 1);
  // Cell a now sits after b, so it is neither inserted nor modified for b. The shared ids still
  // read a,b,c stored and b,c,a now, which is a reorder.
  std::rotate(notebook.cells.begin(), notebook.cells.begin() + 1, notebook.cells.end());
  // Now b, c, a: cell b sits at index 0.
  EXPECT_EQ(all_messages(sha_change_messages(notebook, 0)), std::vector<std::string>{k_reordered});
}

TEST(CellSnapshots, MarkdownAndEmptySnapshots) {
  Notebook notebook = three_cells();
  notebook.cells[0].kind = CellKind::markdown;
  // A markdown cell without a record counts as up to date.
  EXPECT_EQ(sha_change_messages(notebook, 0).kind, ShaState::Kind::up_to_date);
  notebook.cells[0].metadata["dorv"] = Json::object();
  // An empty record counts as never accepted, even for markdown.
  EXPECT_EQ(sha_change_messages(notebook, 0).kind, ShaState::Kind::never_accepted);
  accept_cell(notebook, 0); // markdown: stores nothing
  EXPECT_EQ(notebook.cells[0].metadata["dorv"], Json::object());

  notebook.cells[0].kind = CellKind::code;
  notebook.cells[0].metadata["dorv"]["shas"] = Json::array();
  // An empty stored list has nothing to compare, so the cell is up to date.
  EXPECT_EQ(sha_change_messages(notebook, 0).kind, ShaState::Kind::up_to_date);
  notebook.cells[2].metadata["dorv"]["shas"] = Json::array();
  // For c, an empty list makes a and b count as inserted, which gives two messages.
  EXPECT_EQ(sha_change_messages(notebook, 2).ancestor_changes.size(), 2u);
}

TEST(CellSnapshots, PrecomputedShasGiveTheSameAnswer) {
  Notebook notebook = three_cells();
  const auto shas = collect_cell_shas(notebook.cells);
  for (std::size_t i = 0; i < 3; ++i) {
    // The precomputed SHAs are taken before the edit below, so they still match the accepted
    // state.
    accept_cell(notebook, i, &shas);
  }
  notebook.cells[1].source = {"y = 3\n"};
  const auto now = collect_cell_shas(notebook.cells);
  for (std::size_t i = 0; i < 3; ++i) {
    // Passing fresh precomputed SHAs must give the same messages as computing them inside the
    // call.
    EXPECT_EQ(all_messages(sha_change_messages(notebook, i, &now)),
              all_messages(sha_change_messages(notebook, i)));
  }
}

TEST(CellSnapshots, AcceptIntoRecordThatDoesNotReadFails) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", "dorv must be an object"},
      {R"({"test": {"name": "t"}})", "missing field `source`"},
      {R"({"fixtures": []})", "invalid type: sequence, expected a map"},
      {R"({"diff": 1, "shas": []})", "invalid type: integer `1`, expected a string"},
  };
  // Each record fails to read; the error names the cell, then the cause. The metadata must stay
  // unchanged.
  for (const auto& [record, cause] : cases) {
    SCOPED_TRACE(record);
    Notebook notebook = three_cells();
    notebook.cells[1].metadata["dorv"] = Json::parse(record);
    const Json before = notebook.cells[1].metadata;
    try {
      accept_cell(notebook, 1);
      ADD_FAILURE() << "accept succeeded";
    } catch (const Error& error) {
      EXPECT_EQ(error.chain(), (std::vector<std::string>{"accepting cell `b`", cause}));
    }
    EXPECT_EQ(notebook.cells[1].metadata, before);
  }
}

TEST(CellSnapshots, AcceptReplacesSnapshotOfTheWrongForm) {
  Notebook notebook = three_cells();
  // A snapshot list of the wrong form does not stop `accept_cell`, and afterwards the cell reads
  // as up to date.
  notebook.cells[1].metadata["dorv"] = Json::parse(R"({"shas": [1], "test": ["t", "pass"]})");
  accept_cell(notebook, 1);
  EXPECT_EQ(sha_change_messages(notebook, 1).kind, ShaState::Kind::up_to_date);
}

} // namespace
} // namespace dorv
