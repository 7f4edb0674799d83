/*
 * Tests `build_test_notebook`, `replay_diff_error` and `TestNotebookWriter` against small
 * notebooks built here. Each cell's "dorv" record is given as JSON text. `layout` flattens a built
 * notebook into one "role id/fixture: source" line per generated cell, so a whole notebook
 * compares as a list of strings. Diff failures are checked three ways per case: the error record,
 * the writer's `diff_error` and the message `build_test_notebook` throws. The writer is checked by
 * comparing its text with the built notebook's written text, after the random cell ids in both are
 * numbered in order.
 */
#include "test_runner/test_notebook.hpp"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/uuid_testing.hpp"
#include "notebook/diff_utils.hpp"
#include "test_runner/executor.hpp"

namespace dorv {
namespace {

// `dorv`, when given, is parsed into metadata "dorv". With null the metadata stays as a
// default-made `Cell` leaves it, so the cell has no record at all.
Cell cell_of(CellKind kind, std::string id, std::string source, const char* dorv = nullptr) {
  Cell cell;
  cell.kind = kind;
  cell.id = std::move(id);
  cell.source = source_pieces(source);
  if (dorv != nullptr) {
    cell.metadata["dorv"] = Json::parse(dorv);
  }
  return cell;
}

Cell code(std::string id, std::string source, const char* dorv = nullptr) {
  return cell_of(CellKind::code, std::move(id), std::move(source), dorv);
}

Notebook notebook_of(std::vector<Cell> cells) {
  Notebook notebook;
  notebook.cells = std::move(cells);
  return notebook;
}

// Each generated cell as "role source_cell_id/fixture_name: joined source".
std::vector<std::string> layout(const Notebook& notebook) {
  std::vector<std::string> lines;
  for (const auto& cell : notebook.cells) {
    // "?" and "-" stand for a missing role, source cell id or fixture name. For example, the setup
    // cell has neither an id nor a fixture, so it prints as "setup -/-: import dorv".
    lines.push_back(fmt::format("{} {}/{}: {}", runner_role(cell).value_or("?"),
                                runner_source_cell_id(cell).value_or("-"),
                                runner_fixture_name(cell).value_or("-"), cell.joined_source()));
  }
  return lines;
}

// The three fixed cells every test notebook has, spelled as `layout` prints them from the sources
// the builder generates.
const std::string k_setup = "setup -/-: import dorv";
const std::string k_results = "results -/-: import json as _json\nprint(\"__DORV_RESULTS__\" + "
                              "dorv._runner.get_test_results())";
const std::string k_teardown = "teardown -/-: dorv._runner.run_teardowns()";

// `literal` is the JSON string literal of the replayed source. For example, load("c1", "\"x =
// 1\"") expects the line cell_source c1/-: dorv._runner.load_cell("x = 1"), then a newline and
// dorv.execute_cell().
std::string load(const std::string& id, const std::string& literal) {
  return fmt::format("cell_source {}/-: dorv._runner.load_cell({})\ndorv.execute_cell()", id,
                     literal);
}

TEST(TestNotebook, ReplaysCellsUpToTheTarget) {
  const char* with_test = R"({"test": {"name": "t", "source": "assert x"}})";
  // Fixture "a" (priority -1) runs first, then "B" and "b" at priority 5 in bytewise order, since
  // 'B' is 0x42 and 'b' is 0x62. "B" has an empty source, so its line ends right after ": ".
  const char* fixtures = R"({"fixtures": {
      "b": {"description": "", "priority": 5, "source": "b = 1"},
      "a": {"description": "", "priority": -1, "source": "a = 1\n"},
      "B": {"description": "", "priority": 5, "source": ""}},
    "test": {"name": "t", "source": "assert a\nassert b\n"}})";
  struct Case {
    const char* name;
    Notebook notebook;
    std::size_t target;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"first cell without record",
       notebook_of({code("c1", "x = 1"), code("c2", "y = 2", with_test)}),
       0,
       {k_setup, load("c1", "\"x = 1\""), k_results, k_teardown}},
      {"fixtures by priority, then bytewise name",
       notebook_of({code("c1", "x = 1\n", fixtures)}),
       0,
       {k_setup, "fixture c1/a: a = 1\n", "fixture c1/B: ", "fixture c1/b: b = 1",
        load("c1", "\"x = 1\\n\""), "test c1/-: assert a\nassert b\n", k_results, k_teardown}},
      {"markdown counts in the index; later cells and their tests stay out",
       notebook_of({cell_of(CellKind::markdown, "m", "# t"), code("c1", "", with_test),
                    cell_of(CellKind::raw, "r", "raw"), code("c2", "y", with_test)}),
       1,
       {k_setup, load("c1", "\"\""), "test c1/-: assert x", k_results, k_teardown}},
      {"only the target contributes its test",
       notebook_of({code("c1", "a", with_test), code("c2", "b", with_test)}),
       1,
       {k_setup, load("c1", "\"a\""), load("c2", "\"b\""), "test c2/-: assert x", k_results,
        k_teardown}},
      {"a record that does not read has no parts",
       notebook_of({code("c1", "a", "[1]"), code("c2", "b", R"({"test": 5})")}),
       1,
       {k_setup, load("c1", "\"a\""), load("c2", "\"b\""), k_results, k_teardown}},
      {"the source literal escapes what JSON escapes",
       notebook_of({code("c1", "s = \"\\\t\u00e9\"\n\x01")}),
       0,
       {k_setup,
        load("c1", R"("s = \"\\\t)"
                   "\u00e9"
                   R"(\"\n\u0001")"),
        k_results, k_teardown}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test output, since every case shares one `EXPECT_EQ`.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout(build_test_notebook(c.notebook, c.target)), c.want);
  }
}

TEST(TestNotebook, UsesThePatchedSource) {
  // The diff turns "x = 1\n" into "x = 2\n". Only c1 carries it, so c2, with the same source, must
  // load unchanged.
  const std::string diff = compute_diff("x = 1\n", "x = 2\n").value();
  Notebook notebook = notebook_of({code("c1", "x = 1\n"), code("c2", "x = 1\n")});
  // Set after `notebook_of` because the diff text is computed at run time rather than written as a
  // literal.
  notebook.cells[0].metadata["dorv"] = {{"diff", diff}};
  EXPECT_EQ(layout(build_test_notebook(notebook, 1)),
            (std::vector<std::string>{k_setup, load("c1", "\"x = 2\\n\""),
                                      load("c2", "\"x = 1\\n\""), k_results, k_teardown}));
  EXPECT_EQ(replay_diff_error(notebook, 1), std::nullopt);
}

// The error record as `test` prints it, or "none".
std::string error_text(const std::optional<TestRunError>& error) {
  // Compact JSON with no indentation, matching the expected strings spelled out in the test below.
  return error ? write_json(to_json(*error), -1) : "none";
}

TEST(TestNotebook, ADiffThatDoesNotApplyStopsTheRun) {
  // `stale`'s hunk removes a line the source does not have, so applying it fails. `garbled`'s hunk
  // body holds a tab-led line, so parsing it fails. `unreadable` has a diff, but its "test": 5
  // makes the whole record fail to read.
  const std::string stale = R"({"diff": "@@ -1 +1 @@\n-nothing like this\n+y\n"})";
  const std::string garbled = R"({"diff": "@@ -1 +1 @@\n\ty\n"})";
  const std::string unreadable = R"({"diff": "@@ -1 +1 @@\n\ty\n", "test": 5})";
  const std::string applying_c1 =
      "applying diff for cell `c1`: failed to apply diff: error applying hunk #1";
  struct Case {
    const char* name;
    Notebook notebook;
    std::size_t target;
    std::string failing_cell; // empty when every replayed diff applies
    std::string detail;
  };
  // When c1 and c2 both fail, only c1 is named, being first in cell order. With target 0, c1's
  // stale diff lies past the target and is never replayed. A null "diff" lets an unreadable record
  // count as empty, so its source runs as it stands.
  const Case cases[] = {
      {"the target's own diff", notebook_of({code("c1", "x = 1\n", stale.c_str())}), 0, "c1",
       applying_c1},
      {"an earlier cell's diff, the first one that fails",
       notebook_of({code("c0", "a\n"), code("c1", "x = 1\n", stale.c_str()),
                    code("c2", "y\n", garbled.c_str()), code("c3", "z\n")}),
       3, "c1", applying_c1},
      {"a diff that does not parse",
       notebook_of({code("c2", "y\n", garbled.c_str()), code("c3", "z\n")}), 1, "c2",
       "applying diff for cell `c2`: failed to parse diff: error parsing patch: unexpected line "
       "in hunk body"},
      {"a later cell's diff is not replayed",
       notebook_of({code("c0", "a\n"), code("c1", "x = 1\n", stale.c_str())}), 0, "", ""},
      {"a record that does not read cannot apply its diff",
       notebook_of({code("c0", "a\n"), code("c1", "x = 1\n", unreadable.c_str()),
                    code("c2", "y\n", stale.c_str())}),
       2, "c1",
       "applying diff for cell `c1`: the cell's dorv record does not read (test: invalid type: "
       "integer `5`, expected struct TestMeta), so its diff cannot be applied"},
      {"a record that does not read and has no diff counts as empty",
       notebook_of({code("c1", "x = 1\n", R"({"diff": null, "test": 5})"),
                    code("c2", "y\n", R"({"test": 5})")}),
       1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Field order is phase, source_cell_id, detail, traceback. There is no "fixture_name", because
    // `to_json` leaves it out when the error has none.
    const std::string want =
        c.failing_cell.empty()
            ? "none"
            : fmt::format(R"({{"phase":"cell_source","source_cell_id":"{}","detail":"{}",)"
                          R"("traceback":null}})",
                          c.failing_cell, c.detail);
    // The first two checks must agree, since the writer reports for one target what
    // `replay_diff_error` reports.
    EXPECT_EQ(error_text(replay_diff_error(c.notebook, c.target)), want);
    const TestNotebookWriter writer(c.notebook, {c.target});
    EXPECT_EQ(error_text(writer.diff_error(c.target)), want);
    std::string failure;
    // `failure` stays empty when the build does not throw, matching an empty `detail` in the cases
    // where every diff applies.
    try {
      build_test_notebook(c.notebook, c.target);
    } catch (const Error& error) {
      failure = error.joined(": ");
    }
    EXPECT_EQ(failure, c.detail);
  }
}

// Checks that every generated cell gets a distinct UUID v4 and that the written text drops the
// source's "dorv" metadata while keeping "kernelspec". It also checks that each cell has null
// execution count and empty outputs.
TEST(TestNotebook, WritesFreshIdsAndEmptyOutputs) {
  Notebook source =
      notebook_of({code("c1", "x = 1", R"({"test": {"name": "t", "source": "ok"}})")});
  source.metadata = {{"dorv", {{"editor", true}}}, {"kernelspec", {{"name", "python3"}}}};
  const Notebook built = build_test_notebook(source, 0);
  std::set<std::string> ids;
  for (const auto& cell : built.cells) {
    EXPECT_TRUE(is_uuid_v4(cell.id)) << cell.id;
    ids.insert(cell.id);
  }
  EXPECT_EQ(ids.size(), built.cells.size());

  std::string text = write_notebook_json(built);
  for (std::size_t i = 0; i < built.cells.size(); ++i) {
    // Replaces the first occurrence of each fresh id. Its cell's "id" field comes before any
    // source text, so that is the occurrence replaced.
    text.replace(text.find(built.cells[i].id), built.cells[i].id.size(), fmt::format("id{}", i));
  }
  EXPECT_EQ(text, R"nb({
 "cells": [
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "id0",
   "metadata": {
    "dorv": {
     "runner": {
      "role": "setup"
     }
    }
   },
   "outputs": [],
   "source": [
    "import dorv"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "id1",
   "metadata": {
    "dorv": {
     "runner": {
      "role": "cell_source",
      "source_cell_id": "c1"
     }
    }
   },
   "outputs": [],
   "source": [
    "dorv._runner.load_cell(\"x = 1\")\n",
    "dorv.execute_cell()"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "id2",
   "metadata": {
    "dorv": {
     "runner": {
      "role": "test",
      "source_cell_id": "c1",
      "test_name": "t"
     }
    }
   },
   "outputs": [],
   "source": [
    "ok"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "id3",
   "metadata": {
    "dorv": {
     "runner": {
      "role": "results"
     }
    }
   },
   "outputs": [],
   "source": [
    "import json as _json\n",
    "print(\"__DORV_RESULTS__\" + dorv._runner.get_test_results())"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "id4",
   "metadata": {
    "dorv": {
     "runner": {
      "role": "teardown"
     }
    }
   },
   "outputs": [],
   "source": [
    "dorv._runner.run_teardowns()"
   ]
  }
 ],
 "metadata": {
  "kernelspec": {
   "name": "python3"
  }
 },
 "nbformat": 4,
 "nbformat_minor": 5
}
)nb");
}

TEST(TestNotebook, FixtureNamesStayInTheRunnerRecord) {
  // The fixture name holds a newline. It must reach the runner record unchanged, and its empty
  // source yields an empty piece list.
  const Notebook source = notebook_of({code("c1", "x", R"({"fixtures": {"db\nsetup":
      {"description": "", "priority": 0, "source": ""}}})")});
  const Notebook built = build_test_notebook(source, 0);
  EXPECT_EQ(built.cells[1].metadata,
            Json::parse(R"({"dorv": {"runner": {"role": "fixture", "source_cell_id": "c1",
                            "fixture_name": "db\nsetup"}}})"));
  EXPECT_TRUE(built.cells[1].source.empty());
}

// The notebook text with its cell ids checked (fresh, distinct UUIDs) and then numbered.
std::string with_numbered_ids(std::string text) {
  const Json parsed = Json::parse(text);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < parsed["cells"].size(); ++i) {
    const std::string id = parsed["cells"][i]["id"].get<std::string>();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
    text.replace(text.find(id), id.size(), fmt::format("id{}", i));
  }
  return text;
}

TEST(TestNotebookWriter, WritesWhatTheBuiltNotebookWrites) {
  // The third fixture's name and source both contain the id placeholder text. The writer's cut
  // must still land on each cell's own "id" field. The "shas" member is extra record data the
  // notebook never shows.
  const char* full = R"({"fixtures": {
      "b": {"description": "", "priority": 5, "source": "b = 1"},
      "a": {"description": "", "priority": -1, "source": "a = 1\n"},
      "\"id\": \"00000000-0000-0000-0000-000000000000\"": {"description": "", "priority": 0,
          "source": "id = \"00000000-0000-0000-0000-000000000000\""}},
    "diff": "--- original\n+++ modified\n@@ -1 +1 @@\n-x = 1\n+x = 2\n",
    "test": {"name": "t", "source": "assert x == 2\n"},
    "shas": [{"cell_id": "c1", "sha": "0"}]})";
  Notebook notebook = notebook_of({
      cell_of(CellKind::markdown, "m", "# title"),
      code("c1", "x = 1\n", full),
      code("c2", "y = 2", R"({"test": {"name": "t2", "source": ""}, "diff": "not a diff"})"),
      cell_of(CellKind::raw, "r", "raw"),
      code("c3", "", R"([1])"),
      code("c4", "z = \"\u00e9\"\n", R"({"test": {"name": "t4", "source": "assert z"}})"),
  });
  notebook.metadata = {{"dorv", {{"editor", true}}}, {"kernelspec", {{"name", "python3"}}}};
  // Targets out of order and repeated, markdown and raw ones included: each text stands alone.
  const std::vector<std::size_t> targets = {5, 1, 2, 1, 0, 3, 4, 5};
  // Prepared once for all targets; each `write` below must match a notebook built for that target
  // alone.
  const TestNotebookWriter writer(notebook, targets);
  for (const std::size_t target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(with_numbered_ids(writer.write(target)),
              with_numbered_ids(write_notebook_json(build_test_notebook(notebook, target))));
  }
  // With no cells, the target is past the end. Both paths give only the setup, results and
  // teardown cells.
  const Notebook empty;
  EXPECT_EQ(with_numbered_ids(TestNotebookWriter(empty, {0}).write(0)),
            with_numbered_ids(write_notebook_json(build_test_notebook(empty, 0))));
}

} // namespace
} // namespace dorv
