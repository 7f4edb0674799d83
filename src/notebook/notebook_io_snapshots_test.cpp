/*
 * Checks that two ways of accepting every code cell write the same notebook text. In the first,
 * the model gets each snapshot list through `accept_cell` before writing. In the second, code
 * cells' stored lists are left unread and `accept_cells` hands the new lists to the writer as
 * `PendingSnapshots`, which is written whole and also streamed. Both paths take the SHAs from one
 * `collect_cell_shas` call made before any accept. The cases are a crafted notebook with mixed
 * records and every corpus notebook that has ids.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "notebook/notebook_io.hpp"
#include "notebook/shas.hpp"

namespace dorv {
namespace {

// Indices in notebook order, so each index given to `accept_cell` or `accept_cells` is a position
// into the same cell list that `shas` was collected from.
std::vector<std::size_t> code_cells(const Notebook& notebook) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
    if (notebook.cells[i].is_code()) {
      indices.push_back(i);
    }
  }
  return indices;
}

// Accepting every code cell one by one into the model, then writing it.
std::string accepted_in_model(std::string_view text) {
  Notebook notebook = parse_notebook_text(text, "nb");
  // One hashing pass serves every accept, since storing a snapshot changes no cell's SHA.
  const std::vector<ShaEntry> shas = collect_cell_shas(notebook.cells);
  for (const std::size_t index : code_cells(notebook)) {
    accept_cell(notebook, index, &shas);
  }
  return write_notebook_json(notebook);
}

// Accepting every code cell with the old lists left unread and the new ones handed to the
// writer, written whole and in pieces.
std::pair<std::string, std::string> accepted_by_writer(std::string_view text) {
  // `cell_sha` leaves "shas" out of the record, so dropping the stored lists here yields the same
  // SHAs as the full read.
  Notebook notebook = parse_notebook_text(text, "nb", StoredSnapshots::leave_out_of_code_cells);
  const std::vector<ShaEntry> shas = collect_cell_shas(notebook.cells);
  // `pending` holds a span over `shas`, so both writes below must finish while `shas` is still in
  // scope.
  const PendingSnapshots pending = accept_cells(notebook, code_cells(notebook), shas);
  std::string streamed;
  std::size_t pieces = 0;
  // The sink only appends, so `streamed` must match the whole text byte for byte.
  stream_notebook_json(notebook, &pending, [&](std::string_view piece) {
    streamed += piece;
    ++pieces;
  });
  EXPECT_GE(pieces, 1u);
  return {write_notebook_json(notebook, &pending), streamed};
}

// Cells with and without records, records with keys on both sides of "shas", stale and
// missing lists, and a markdown cell whose list must stay as it is.
constexpr const char* k_notebook = R"({
 "cells": [
  {"cell_type": "markdown", "id": "m1", "metadata": {"dorv": {"shas": [{"cell_id": "old", "sha": "1"}], "zz": 1}}, "source": "# T"},
  {"cell_type": "code", "id": "c1", "metadata": {"tags": ["a"]}, "outputs": [], "source": ["x = 1\n"], "execution_count": null},
  {"cell_type": "code", "id": "c2", "metadata": {"dorv": {"diff": "", "fixtures": {}, "shas": [{"cell_id": "gone", "sha": "2"}], "test": {"name": "t", "source": "pass"}, "~mine": [1, {"a": null}]}, "z": {}}, "outputs": [{"output_type": "stream", "name": "stdout", "text": "a\nb"}], "source": "y = 2", "execution_count": 3},
  {"cell_type": "raw", "id": "r1", "metadata": {}, "source": []},
  {"cell_type": "code", "id": "c3", "metadata": {"dorv": {"shas": "not a list", "a": 1}}, "outputs": [], "source": []},
  {"cell_type": "code", "id": "c4", "metadata": {"dorv": {}}, "outputs": [], "source": "caf\u00e9 \ud83d\ude00"}
 ],
 "metadata": {"language_info": {"name": "python"}},
 "nbformat": 4,
 "nbformat_minor": 5
})";

TEST(AcceptWriting, ListsHandedToTheWriterGiveTheSameText) {
  const auto [whole, streamed] = accepted_by_writer(k_notebook);
  EXPECT_EQ(whole, accepted_in_model(k_notebook));
  EXPECT_EQ(streamed, whole);
}

TEST(AcceptWriting, OtherCellsKeepTheirListsWhenCodeCellsLeaveThemUnread) {
  const Notebook notebook =
      parse_notebook_text(k_notebook, "nb", StoredSnapshots::leave_out_of_code_cells);
  // A markdown cell keeps its stored list and its other keys even under `leave_out_of_code_cells`.
  EXPECT_EQ(write_json(notebook.cells[0].metadata, -1),
            R"({"dorv":{"shas":[{"cell_id":"old","sha":"1"}],"zz":1}})");
  // Only "shas" is gone from the code cell's record; its other keys remain in the order shown,
  // with "~mine" after "test".
  EXPECT_EQ(
      write_json(notebook.cells[2].metadata["dorv"], -1),
      R"({"diff":"","fixtures":{},"test":{"name":"t","source":"pass"},"~mine":[1,{"a":null}]})");
}

TEST(AcceptWriting, ARecordThatIsNotAnObjectStillFails) {
  const std::string text = R"({"cells": [{"cell_type": "code", "id": "c1", "metadata": {"dorv": 1},
    "outputs": [], "source": ""}], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})";
  // The leaner read still takes a non-object record, so the failure must come from `accept_cells`
  // under the cell's context.
  Notebook notebook = parse_notebook_text(text, "nb", StoredSnapshots::leave_out_of_code_cells);
  const std::vector<ShaEntry> shas = collect_cell_shas(notebook.cells);
  try {
    accept_cells(notebook, {0}, shas);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.chain(),
              (std::vector<std::string>{"accepting cell `c1`", "dorv must be an object"}));
  }
}

const std::filesystem::path k_corpus =
    std::filesystem::path(__FILE__).parent_path() / "../../tests/fixtures/corpus";

TEST(AcceptWriting, EveryCorpusNotebookIsWrittenAlike) {
  std::size_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(k_corpus)) {
    if (entry.path().extension() != ".ipynb") {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = read_text_file(entry.path());
    // Without ids, each of the two reads would assign different random ids, so the texts could not
    // match.
    if (text.find("\"id\"") == std::string::npos) {
      continue; // cells without ids get new random ones on every read
    }
    std::string expected;
    try {
      expected = accepted_in_model(text);
    } catch (const Error& refused) {
      // Not a notebook to work on: the leaner read must refuse it with the same report.
      try {
        accepted_by_writer(text);
        ADD_FAILURE() << "read";
      } catch (const Error& error) {
        EXPECT_EQ(error.chain(), refused.chain());
      }
      continue;
    }
    const auto [whole, streamed] = accepted_by_writer(text);
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(streamed, expected);
    ++compared;
  }
  // A floor on comparisons keeps an empty or wrong corpus directory from passing without comparing
  // anything.
  EXPECT_GE(compared, 10u);
}

} // namespace
} // namespace dorv
