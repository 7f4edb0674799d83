/*
 * Tests how a finished executor run becomes a test result: the helpers build the JSON of an
 * executed notebook from cells with runner roles and error or stdout outputs. Each case passes
 * that JSON as captured standard output, together with a standard error text and an exit status,
 * to `result_of_executor_run`. It then compares the dumped `to_json` with an expected string. A
 * non-zero exit is judged by standard error alone; a readable notebook is judged by its cells'
 * roles, their error outputs and the results marker. The last test spawns an interpreter that does
 * not exist through `run_test_notebook`.
 */
#include "test_runner/executor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dorv {
namespace {

// A generated cell of an executed test notebook with `outputs`.
Json cell_json(const char* role, Json outputs, const char* source_cell_id = nullptr,
               const char* fixture_name = nullptr) {
  // Only the attributes that are given go into the runner object; a null role leaves the cell's
  // metadata an empty object, which is how a cell without a role is built.
  Json runner = Json::object();
  if (role != nullptr) {
    runner["role"] = role;
  }
  if (source_cell_id != nullptr) {
    runner["source_cell_id"] = source_cell_id;
  }
  if (fixture_name != nullptr) {
    runner["fixture_name"] = fixture_name;
  }
  // The static counter gives every generated cell a distinct id ("g1", "g2", ...) across all
  // tests, so a duplicate id has to be made by copying one over another.
  static int counter = 0;
  return {{"cell_type", "code"},
          {"execution_count", nullptr},
          {"id", fmt::format("g{}", ++counter)},
          {"metadata", role != nullptr ? Json{{"dorv", {{"runner", runner}}}} : Json::object()},
          {"outputs", std::move(outputs)},
          {"source", ""}};
}

// With the default empty traceback, the classified result carries the traceback "".
Json error_output(const char* ename, const char* evalue, Json traceback = Json::array()) {
  return {{"output_type", "error"},
          {"ename", ename},
          {"evalue", evalue},
          {"traceback", std::move(traceback)}};
}

Json stdout_output(const char* text) {
  return {{"output_type", "stream"}, {"name", "stdout"}, {"text", text}};
}

// `minor` 5 makes current output; passing 4 makes early nbformat 4 output, which goes through the
// legacy upgrade step.
std::string executed_text(std::vector<Json> cells, int minor = 5) {
  return write_json(Json{{"cells", std::move(cells)},
                         {"metadata", Json::object()},
                         {"nbformat", 4},
                         {"nbformat_minor", minor}},
                    1);
}

// The tests that expect the notebook to be read rely on the default `ExitStatus` counting as a
// successful exit.
std::string classified(const std::string& stdout_text, const std::string& stderr_text = "",
                       ExitStatus status = {}) {
  // Every expected result therefore carries the cell id "cell" and the test name "the test".
  const CapturedRun run{status, stdout_text, stderr_text};
  return to_json(result_of_executor_run(run, "cell", "the test")).dump();
}

// In an executor-phase error only the detail varies; the source cell, fixture name and traceback
// stay null.
std::string executor_error(const std::string& detail) {
  return to_json(
             TestResult{"cell", "the test",
                        TestRunError{"executor", std::nullopt, std::nullopt, detail, std::nullopt}})
      .dump();
}

TEST(ExecutorRun, NonZeroExitIsDecidedByStandardError) {
  using Kind = ExitStatus::Kind;
  struct Case {
    ExitStatus status;
    const char* stderr_text;
    std::string detail;
  };
  // The marker counts only at the very start of stderr; with a leading space, the case falls back
  // to the generic text. Empty stderr adds no ". stderr:" part, but whitespace-only stderr adds it
  // with nothing after. Trailing Unicode whitespace such as U+3000 is trimmed, a signal is named,
  // and an invalid byte becomes U+FFFD.
  const Case cases[] = {
      {{Kind::exited, 2}, "__DORV_EXEC_ERROR__  kernel died\n", "Executor error: kernel died"},
      {{Kind::exited, 1}, "", "Executor failed (exit code: 1)"},
      {{Kind::exited, 1}, "  \n", "Executor failed (exit code: 1). stderr: "},
      {{Kind::exited, 1},
       " __DORV_EXEC_ERROR__ x",
       "Executor failed (exit code: 1). stderr: "
       "__DORV_EXEC_ERROR__ x"},
      {{Kind::exited, 1},
       "No module named dorv\n\u3000",
       "Executor failed (exit code: 1). stderr: No module named dorv"},
      {{Kind::signalled, 9}, "", "Executor failed (killed by signal 9 (SIGKILL))"},
      {{Kind::exited, 3},
       "bad \xff byte",
       "Executor failed (exit code: 3). stderr: bad \ufffd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    // Standard output is ignored for a failed run.
    EXPECT_EQ(classified(executed_text({}), c.stderr_text, c.status), executor_error(c.detail));
  }
}

TEST(ExecutorRun, UnreadableOutputNamesOnlyTheFailedStep) {
  Json duplicate_ids = Json::parse(
      executed_text({cell_json("results", Json::array()), cell_json("test", Json::array())}, 4));
  // Copying the first cell's id onto the second makes the nbformat 4.4 notebook parse but fail its
  // upgrade.
  duplicate_ids["cells"][1]["id"] = duplicate_ids["cells"][0]["id"];
  // Non-JSON text and an nbformat 5 notebook both fail at the parsing step; only the duplicate ids
  // reach the upgrade step. The detail names just the step that failed.
  const std::pair<std::string, const char*> cases[] = {
      {"not json", "parsing executed notebook from subprocess stdout"},
      {R"({"nbformat": 5, "nbformat_minor": 0, "cells": []})",
       "parsing executed notebook from subprocess stdout"},
      {write_json(duplicate_ids, 1), "upgrading legacy notebook from executor"},
  };
  for (const auto& [text, context] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(classified(text),
              executor_error(std::string("Failed to parse executed notebook: ") + context));
  }
  // Early nbformat 4 output is converted and then classified like current output.
  Json legacy = Json::parse(executed_text(
      {cell_json("results", Json::array({stdout_output("__DORV_RESULTS__[]\n")}))}, 4));
  // Without an id the cell looks like pre-id output; an empty results list with no test error then
  // gives one passing subtest named after the test.
  legacy["cells"][0].erase("id");
  EXPECT_EQ(
      classified(write_json(legacy, 1)),
      R"({"status":"completed","cell_id":"cell","test_name":"the test","subtests":[{"name":"the test","passed":true,"error":null,"traceback":null}]})");
}

TEST(ExecutorRun, ClassifiesTheExecutedNotebook) {
  // The ANSI colour escapes in the traceback are expected stripped, and its lines joined with
  // "\n", in case B.
  const Json test_error =
      error_output("AssertionError", "x", Json::array({"\x1b[31mTraceback\x1b[0m", "line 2"}));
  struct Case {
    const char* name;
    std::vector<Json> cells;
    const char* want;
  };
  // A: an error in a replayed cell or fixture beats the results, and only the first error output
  // of c2 counts. B: the results cell decides; an empty list with a raised test gives one failed
  // subtest carrying that error. Printed subtests keep the escape in their name but lose it in
  // error and traceback, and \r\n becomes \n. C: an error in any other cell is reported under its
  // role, or "unknown", even when the results cell lacks the marker. D: marker missing or results
  // cell missing.
  const Case cases[] = {
      {"A: a replayed cell's error wins over printed subtests",
       {cell_json("setup", Json::array()), cell_json("cell_source", Json::array(), "c1"),
        cell_json("cell_source",
                  Json::array({stdout_output("out"), error_output("NameError", "y", {"tb"}),
                               error_output("Other", "z")}),
                  "c2"),
        cell_json("test", Json::array({test_error}), "c2"),
        cell_json("results",
                  Json::array({stdout_output(R"(__DORV_RESULTS__[{"name":"a","passed":true}])")}))},
       R"j({"status":"error","cell_id":"cell","test_name":"the test","error":{"phase":"cell_source","source_cell_id":"c2","detail":"NameError: y","traceback":"tb"}})j"},
      {"A: a fixture's error names the fixture",
       {cell_json("fixture", Json::array({error_output("KeyError", "\x1b[1m'k'\x1b[0m")}), "c1",
                  "db")},
       R"j({"status":"error","cell_id":"cell","test_name":"the test","error":{"phase":"fixture","source_cell_id":"c1","fixture_name":"db","detail":"KeyError: 'k'","traceback":""}})j"},
      {"B: an empty list stands for one failed subtest when the test raised",
       {cell_json("test", Json::array({test_error}), "c1"),
        cell_json("results", Json::array({stdout_output("__DORV_RESULTS__[]\n")}))},
       R"({"status":"completed","cell_id":"cell","test_name":"the test","subtests":[{"name":"the test","passed":false,"error":"AssertionError: x","traceback":"Traceback\nline 2"}]})"},
      {"B: printed subtests win over the test cell's error; their texts are stripped",
       {cell_json("test", Json::array({test_error}), "c1"),
        cell_json("results",
                  Json::array({stdout_output("other\n"),
                               stdout_output("__DORV_RESULTS__ [[\"\\u001b[1ma\", false, "
                                             "\"\\u001b[31mboom\", \"t\\r\\nb\"]] \n")}))},
       R"({"status":"completed","cell_id":"cell","test_name":"the test","subtests":[{"name":"\u001b[1ma","passed":false,"error":"boom","traceback":"t\nb"}]})"},
      {"B: results that do not read",
       {cell_json("results", Json::array({stdout_output("__DORV_RESULTS__[{\"name\": \"a\"}]")}))},
       R"j({"status":"error","cell_id":"cell","test_name":"the test","error":{"phase":"results","source_cell_id":null,"detail":"Failed to parse results JSON: missing field `passed` at line 1 column 14","traceback":null}})j"},
      {"C: an error in another cell, with its role",
       {cell_json("teardown", Json::array({error_output("RuntimeError", "t")}))},
       R"j({"status":"error","cell_id":"cell","test_name":"the test","error":{"phase":"teardown","source_cell_id":null,"detail":"RuntimeError: t","traceback":""}})j"},
      {"C: a cell without a role",
       {cell_json(nullptr, Json::array({error_output("E", "v")})),
        cell_json("results", Json::array({stdout_output("no marker")}))},
       R"j({"status":"error","cell_id":"cell","test_name":"the test","error":{"phase":"unknown","source_cell_id":null,"detail":"E: v","traceback":""}})j"},
      {"D: a results cell without the marker",
       {cell_json("results", Json::array({stdout_output("text before __DORV_RESULTS__[]")}))},
       R"j({"status":"error","cell_id":"cell","test_name":"the test","error":{"phase":"results","source_cell_id":null,"detail":"Results cell produced no output","traceback":null}})j"},
      {"D: no cells at all",
       {},
       R"j({"status":"error","cell_id":"cell","test_name":"the test","error":{"phase":"executor","source_cell_id":null,"detail":"Results cell missing from executed notebook","traceback":null}})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classified(executed_text(c.cells)), c.want);
  }
}

TEST(ExecutorRun, OnlyTheFirstResultsCellCounts) {
  const std::vector<Json> cells = {
      cell_json("results", Json::array()),
      cell_json("results", Json::array({stdout_output("__DORV_RESULTS__[]")})),
  };
  // Only the first results cell is read: it has no outputs, so the run is a results-phase error
  // although the second cell holds a valid marker.
  EXPECT_EQ(
      classified(executed_text(cells)),
      R"j({"status":"error","cell_id":"cell","test_name":"the test","error":{"phase":"results","source_cell_id":null,"detail":"Results cell produced no output","traceback":null}})j");
}

TEST(ErrorOutputDetail, JoinsAndStripsTheTraceback) {
  // Escapes in the name and a trailing \r in the value are removed; traceback entries join with
  // "\n", an empty entry giving a blank line.
  const auto [detail, traceback] = error_output_detail(
      error_output("\x1b[31mValueError\x1b[0m", "bad\r", Json::array({"a", "", "b\x1b[0m"})));
  EXPECT_EQ(detail, "ValueError: bad");
  EXPECT_EQ(traceback, "a\n\nb");
}

TEST(ExecutorRun, MissingInterpreterIsAnErrorResult) {
  // A failed spawn comes back as an executor-phase error result rather than a thrown error, with
  // the OS error text in the detail.
  const TestResult result = run_test_notebook("dorv-no-such-python", "60", "{}", "c", "t");
  EXPECT_EQ(
      to_json(result).dump(),
      R"j({"status":"error","cell_id":"c","test_name":"t","error":{"phase":"executor","source_cell_id":null,"detail":"Failed to spawn executor: No such file or directory (os error 2)","traceback":null}})j");
}

} // namespace
} // namespace dorv
