/*
 * Tests notebook_diagnostics and the line helpers by rendering each result as one text line per
 * diagnostic. A single string thus compares position, severity, code, source and message, and
 * "nothing" stands apart from an empty list. Cases cover where a range lands on a cell's "source"
 * value, in bytes and in UTF-16 units, and which texts give nothing rather than the upgrade
 * notice. They also cover the superseded flag for both entry points, snapshot warnings built with
 * accept_cell and write_notebook_json, and how the diff-check cache is keyed and evicts.
 */
#include "lsp/notebook_check.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "notebook/shas.hpp"

namespace dorv::lsp {
namespace {

const std::string k_missing =
    "This cell has no tests or fixtures. Use the `repair_dorv` MCP tool for guided setup, or run "
    "`dorv update` to add fixtures and a test, then `dorv accept` to baseline it.";
const std::string k_conflict = "diff does not apply cleanly to the current source. Regenerate "
                               "the diff or update the source to match.";
const std::string k_upgrade =
    "Notebook is not nbformat 4.5. Run `dorv upgrade <path>` to add stable cell IDs.";
// A unified diff that removes "q = 9", a line the cell's source "x" lacks, so it cannot apply and
// the cell gets a diff_conflict error.
constexpr const char* k_broken_diff = "--- original\n+++ modified\n@@ -1 +1 @@\n-q = 9\n+q = 2\n";

// One line per diagnostic: "line:char-line:char severity code source message".
std::string render(const std::optional<std::vector<Diagnostic>>& diagnostics) {
  // An empty result renders as "", so "nothing" keeps an unreadable text apart from one with no
  // findings.
  if (!diagnostics) {
    return "nothing";
  }
  std::string out;
  for (const Diagnostic& d : *diagnostics) {
    // Severity prints as its number: 1 for error, 2 for warning.
    out += fmt::format("{}:{}-{}:{} {} {} {} {}\n", d.range.start.line, d.range.start.character,
                       d.range.end.line, d.range.end.character, static_cast<int>(d.severity),
                       d.code, d.source, d.message);
  }
  return out;
}

std::string check(std::string_view text) {
  // A fresh cache for each check keeps one case's diff results out of the next.
  DiffCheckMap cache(k_diff_check_capacity);
  return render(notebook_diagnostics(text, cache));
}

// A notebook in the layout the program writes: a markdown and a raw cell, then a code cell
// without a record whose source is a list of two lines.
const std::string k_written = R"({
 "cells": [
  {
   "cell_type": "markdown",
   "id": "m1",
   "metadata": {},
   "source": [
    "# T"
   ]
  },
  {
   "cell_type": "raw",
   "id": "r1",
   "metadata": {},
   "source": []
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "abcdefghij",
   "metadata": {},
   "outputs": [],
   "source": [
    "x = 1\n",
    "y = 2"
   ]
  }
 ],
 "metadata": {},
 "nbformat": 4,
 "nbformat_minor": 5
}
)";

// The default minor version 5 is the current format; other values reach the upgrade and unreadable
// paths.
std::string one_cell(std::string_view cell, int minor = 5) {
  return fmt::format(R"({{"cells": [{}], "metadata": {{}}, "nbformat": 4, "nbformat_minor": {}}})",
                     cell, minor);
}

TEST(NotebookDiagnostics, PlacesEachDiagnosticOnTheCellSource) {
  const std::string broken_diff_cell = fmt::format(
      R"({{"cell_type": "code", "id": "abc", "metadata": {{"dorv": {{"diff": {}}}}},
 "outputs": [], "source": "x"}})",
      json_string_literal(k_broken_diff));
  // Older formats, including a 4.0 cell with no id, give only the upgrade notice. Minor 6, major
  // 5, the invalid id "a b", an id repeated across cells, non-JSON and empty text give nothing. A
  // markdown-only notebook gives an empty list.
  const std::vector<std::pair<std::string, std::string>> cases{
      {k_written, "22:13-25:4 1 missing dorv [2] abcdefgh: " + k_missing + "\n"},
      // Lines end at the line feed only; the carriage return does not shift the next line.
      {"{\"cells\": [\r\n{\"cell_type\": \"code\", \"id\": \"abc\", \"metadata\": {},\r\n"
       " \"outputs\": [], \"source\": \"x\"}], \"metadata\": {}, \"nbformat\": 4,\r\n"
       " \"nbformat_minor\": 5}\r\n",
       "2:26-2:29 1 missing dorv [0] abc: " + k_missing + "\n"},
      // Two bytes for "é" and four for the emoji before the range on its line.
      {one_cell(
           R"({"cell_type": "code", "id": "abc", "metadata": {"é": "😀"}, "outputs": [], "source": "x"})"),
       "0:99-0:102 1 missing dorv [0] abc: " + k_missing + "\n"},
      // The first "source" is located; the notebook model reads the last.
      {one_cell(
           R"({"cell_type": "code", "id": "c1", "metadata": {}, "outputs": [], "source": ["a"], "source": "b"})"),
       "0:86-0:91 1 missing dorv [0] c1: " + k_missing + "\n"},
      // A byte order mark, which the notebook reader reads past, counts three bytes.
      {"\xEF\xBB\xBF" +
           one_cell(
               R"({"cell_type": "code", "id": "abc", "metadata": {}, "outputs": [], "source": "x"})"),
       "0:90-0:93 1 missing dorv [0] abc: " + k_missing + "\n"},
      {one_cell(broken_diff_cell), "1:26-1:29 1 missing dorv [0] abc: " + k_missing +
                                       "\n1:26-1:29 1 diff_conflict dorv [0] abc: " + k_conflict +
                                       "\n"},
      {one_cell(R"({"cell_type": "markdown", "id": "m", "metadata": {}, "source": "x"})"), ""},
      {one_cell("", 4), "0:0-0:0 1 upgrade_required dorv " + k_upgrade + "\n"},
      {one_cell(R"({"cell_type": "code", "metadata": {}, "outputs": [], "source": "x"})", 0),
       "0:0-0:0 1 upgrade_required dorv " + k_upgrade + "\n"},
      {R"({"nbformat": 3, "nbformat_minor": 0, "metadata": {}, "worksheets": []})",
       "0:0-0:0 1 upgrade_required dorv " + k_upgrade + "\n"},
      {one_cell("", 6), "nothing"},
      {R"({"cells": [], "metadata": {}, "nbformat": 5, "nbformat_minor": 0})", "nothing"},
      {one_cell(
           R"({"cell_type": "code", "id": "a b", "metadata": {}, "outputs": [], "source": "x"})"),
       "nothing"},
      {one_cell(R"({"cell_type": "markdown", "id": "a", "metadata": {}, "source": "x"},
 {"cell_type": "code", "id": "a", "metadata": {}, "outputs": [], "source": "x"})"),
       "nothing"},
      {"import os\n", "nothing"},
      {"", "nothing"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(check(text), want);
  }
}

// Tracing the first case: the metadata adds 24 bytes before the source, moving the start from 87
// to 111, and "🍎é" with its quotes spans 8 bytes to 119. In UTF-16, "é" counts one unit and each
// emoji two, so the start drops by 1+2+2 to 106, and the range spans 5 units to 111.
TEST(NotebookDiagnostics, ColumnsCountInTheAgreedEncoding) {
  // Start and end of the one "missing" range, in bytes and in UTF-16 code units: two bytes and
  // one unit for "é", three bytes and one unit for "€", four bytes and two units for an emoji.
  struct Case {
    std::string text;
    std::string utf8;
    std::string utf16;
  };
  // In the two-cell case, the second start falls by seven, from 194 to 187: one for "é", two for
  // each of the two emoji and two for "€".
  const std::vector<Case> cases{
      {one_cell(
           R"({"cell_type": "code", "id": "abc", "metadata": {"note": "café 🍎🍐"}, "outputs": [], "source": "🍎é"})"),
       "0:111-0:119", "0:106-0:111"},
      // Two cells on one line: counting goes on along the line from one cell to the next.
      {R"({"cells": [{"cell_type": "code", "id": "a", "metadata": {"n": "é😀"}, "outputs": [], "source": ["x😀"]}, {"cell_type": "code", "id": "b", "metadata": {"n": "€"}, "outputs": [], "source": "y"}], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})",
       "0:98-0:107 0:194-0:197", "0:95-0:102 0:187-0:190"},
      // Characters on earlier lines do not count.
      {"{\"cells\": [\n{\"cell_type\": \"code\", \"id\": \"a\", \"metadata\": {\"n\": "
       "\"😀😀\"},\n \"outputs\": [], \"source\": \"é\"}], \"metadata\": {}, \"nbformat\": 4, "
       "\"nbformat_minor\": 5}",
       "2:26-2:30", "2:26-2:29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const auto& [encoding, want] : {std::pair{PositionEncoding::utf8, c.utf8},
                                         std::pair{PositionEncoding::utf16, c.utf16}}) {
      DiffCheckMap cache(k_diff_check_capacity);
      const auto diagnostics = notebook_diagnostics(c.text, cache, encoding);
      ASSERT_TRUE(diagnostics.has_value());
      std::string ranges;
      for (const Diagnostic& d : *diagnostics) {
        ranges += fmt::format("{}{}:{}-{}:{}", ranges.empty() ? "" : " ", d.range.start.line,
                              d.range.start.character, d.range.end.line, d.range.end.character);
      }
      EXPECT_EQ(ranges, want);
    }
  }
}

TEST(NotebookDiagnostics, ACheckOfASupersededTextGivesNothing) {
  const std::string text = one_cell(
      R"({"cell_type": "code", "id": "abc", "metadata": {}, "outputs": [], "source": "x"})");
  // The flag is set before the call, so a set flag yields nothing from both entry points, and a
  // clear one lets both give a result.
  for (const bool superseded : {false, true}) {
    const std::atomic<bool> flag(superseded);
    DiffCheckMap cache(k_diff_check_capacity);
    EXPECT_EQ(notebook_diagnostics(text, cache, PositionEncoding::utf8, &flag).has_value(),
              !superseded);
    EXPECT_EQ(analyze_document_blocking(text, std::make_shared<DiffCheckCache>(),
                                        PositionEncoding::utf8, &flag)
                  .has_value(),
              !superseded);
  }
}

// Only the id and a one-line source are set; everything else keeps its default.
Cell code_cell(std::string id, std::string source) {
  Cell cell;
  cell.id = std::move(id);
  cell.source = {std::move(source)};
  return cell;
}

// Accepting every cell records a snapshot that each one matches, so the result is an empty list,
// not nothing.
TEST(NotebookDiagnostics, AcceptedCurrentCellsGiveAnEmptyList) {
  Notebook notebook;
  notebook.cells = {code_cell("a", "x = 1\n"), code_cell("b", "y = 2\n")};
  accept_cell(notebook, 0);
  accept_cell(notebook, 1);
  EXPECT_EQ(check(write_notebook_json(notebook)), "");
}

// Sources changed after acceptance make cell a a needs_review warning. Cell b gets both
// needs_review and ancestor_modified, whose message names a. The line numbers follow the layout
// that write_notebook_json produces.
TEST(NotebookDiagnostics, ChangesSinceTheSnapshotAreWarnings) {
  Notebook notebook;
  notebook.cells = {code_cell("a", "x = 1\n"), code_cell("b", "y = 2\n")};
  accept_cell(notebook, 0);
  accept_cell(notebook, 1);
  notebook.cells[0].source = {"x = 10\n"};
  notebook.cells[1].source = {"y = 20\n"};
  const std::string own = "This cell's source or metadata changed since it was last accepted. "
                          "Review the changes and run `dorv accept` to re-baseline.";
  const std::string ancestor = "Cell `a` (which this cell depends on) was modified since this "
                               "cell was last accepted. Check whether the changes affect this "
                               "cell's tests, then run `dorv accept`.";
  // The cell's own change comes before its ancestors'.
  EXPECT_EQ(check(write_notebook_json(notebook)),
            "17:13-19:4 2 needs_review dorv [0] a: " + own + "\n" +
                "40:13-42:4 2 needs_review dorv [1] b: " + own + "\n" +
                "40:13-42:4 2 ancestor_modified dorv [1] b: " + ancestor + "\n");
}

// Without an id, each read gives the cell a new one, so the prefixes differ, yet the cache keeps
// one entry because its key does not depend on the id. Offset 12 is "[0] " (4 bytes) plus an
// eight-character prefix.
TEST(NotebookDiagnostics, ACellWithoutAnIdKeepsItsCacheEntry) {
  const std::string text = one_cell(R"({"cell_type": "code", "metadata": {}, "source": "x"})");
  DiffCheckMap cache(k_diff_check_capacity);
  std::vector<std::string> prefixes;
  for (int i = 0; i < 2; ++i) {
    const auto diagnostics = notebook_diagnostics(text, cache);
    ASSERT_TRUE(diagnostics.has_value());
    ASSERT_EQ(diagnostics->size(), 1u);
    const std::string& message = diagnostics->front().message;
    ASSERT_TRUE(message.starts_with("[0] ")) << message;
    // A fresh id of eight characters or more on every read.
    ASSERT_EQ(message.substr(12, 2), ": ") << message;
    prefixes.push_back(message.substr(0, 14));
  }
  EXPECT_NE(prefixes[0], prefixes[1]);
  EXPECT_EQ(cache.size(), 1u);
}

// Cells a and b have equal sources and share one key, so three cells store two entries.
TEST(NotebookDiagnostics, TheDiffCheckIsTakenFromTheCache) {
  Notebook notebook;
  notebook.cells = {code_cell("a", "x = 1\n"), code_cell("b", "x = 1\n"), code_cell("c", "z\n")};
  const std::string text = write_notebook_json(notebook);
  const std::vector<ShaEntry> shas = collect_cell_shas(notebook.cells);
  DiffCheckMap cache(k_diff_check_capacity);
  ASSERT_TRUE(notebook_diagnostics(text, cache).has_value());
  // Cells of equal content share one entry; a cell without a diff stores an empty list.
  EXPECT_EQ(cache.size(), 2u);
  ASSERT_NE(cache.find(shas[2].sha), nullptr);
  EXPECT_TRUE(cache.find(shas[2].sha)->empty());

  // What the cache holds is what is published, so a stored result is never computed again.
  cache.insert(shas[0].sha,
               {CellDiagnostic{DiagnosticType::diff_conflict, Severity::error, "cached", "diff"}});
  // The entry inserted under a's key also serves b, whose content is the same, so both publish the
  // "cached" conflict; c, with its own empty entry, shows only missing.
  const auto diagnostics = notebook_diagnostics(text, cache);
  ASSERT_TRUE(diagnostics.has_value());
  std::vector<std::string> messages;
  for (const Diagnostic& d : *diagnostics) {
    messages.push_back(d.code + " " + d.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"missing [0] a: " + k_missing, "diff_conflict [0] a: cached",
                                      "missing [1] b: " + k_missing, "diff_conflict [1] b: cached",
                                      "missing [2] c: " + k_missing}));
}

// With capacity 256, contents 0 through 256 make 257. The find at i == 1 marks content 0 as
// recently used, so the one insertion beyond capacity evicts content 1 instead.
TEST(NotebookDiagnostics, TheCacheKeepsTheMostRecentlyUsedContents) {
  DiffCheckMap cache(k_diff_check_capacity);
  std::vector<std::string> keys;
  for (int i = 0; i <= static_cast<int>(k_diff_check_capacity); ++i) {
    Notebook notebook;
    notebook.cells = {code_cell("a", fmt::format("x = {}\n", i))};
    keys.push_back(collect_cell_shas(notebook.cells)[0].sha);
    ASSERT_TRUE(notebook_diagnostics(write_notebook_json(notebook), cache).has_value());
    // Content 0 is used again, so content 1 is the oldest when the 257th arrives.
    if (i == 1) {
      ASSERT_NE(cache.find(keys[0]), nullptr);
    }
  }
  EXPECT_EQ(cache.size(), k_diff_check_capacity);
  EXPECT_TRUE(cache.contains(keys[0]));
  EXPECT_FALSE(cache.contains(keys[1]));
  EXPECT_TRUE(cache.contains(keys[2]));
}

TEST(LineStarts, CountsLineFeedsOnly) {
  EXPECT_EQ(line_starts(""), (std::vector<std::size_t>{0}));
  EXPECT_EQ(line_starts("a\r\nb\n"), (std::vector<std::size_t>{0, 3, 5}));
  const std::vector<std::size_t> starts{0, 3, 5};
  for (auto [offset, line, character] :
       {std::tuple{0u, 0u, 0u}, {2u, 0u, 2u}, {3u, 1u, 0u}, {4u, 1u, 1u}, {5u, 2u, 0u}}) {
    EXPECT_EQ(position_at(starts, offset), (Position{line, character})) << offset;
  }
}

} // namespace
} // namespace dorv::lsp
