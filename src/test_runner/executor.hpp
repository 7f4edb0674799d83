#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/process.hpp"
#include "notebook/notebook_io.hpp"
#include "test_runner/test_result.hpp"

namespace dorv {

// The marker with which the executor's standard error announces a failure of its own.
inline constexpr const char* k_exec_error_marker = "__DORV_EXEC_ERROR__";

// Runs the test notebook `notebook_json` with `python -m dorv._executor TIMEOUT`: the notebook
// goes to the child's standard input, the executed notebook comes back on its standard output.
// Blocks until the child has ended (there is no time limit here; `timeout` only reaches the
// executor), or until `cancellation`, when given, is cancelled. Never fails: every failure,
// starting or talking to the child included, is an error result.
TestResult run_test_notebook(const std::string& python, const std::string& timeout,
                             const std::string& notebook_json, const std::string& cell_id,
                             const std::string& test_name, Cancellation* cancellation = nullptr);

// What a finished executor run amounts to: an executor failure for a non-zero exit, else the
// classification of the executed notebook on its standard output.
TestResult result_of_executor_run(const CapturedRun& run, const std::string& cell_id,
                                  const std::string& test_name);

// The outcome recorded in an executed test notebook: an error in a fixture or replayed cell,
// else the subtests the results cell printed, else any other error, else a missing result.
TestResult classify_executed_notebook(const Notebook& executed, const std::string& cell_id,
                                      const std::string& test_name);

// An error result of phase "executor" with `detail` and no ids or traceback.
TestResult executor_error_result(const std::string& cell_id, const std::string& test_name,
                                 std::string detail);
TestResult runner_error_result(const std::string& cell_id, const std::string& test_name,
                               TestRunError error);

// The detail ("ename: evalue") and the traceback (lines joined with "\n") of an error output,
// both without terminal escape sequences.
std::pair<std::string, std::string> error_output_detail(const Json& output);

// The runner record of a generated cell: the text at metadata "dorv" → "runner" → `key`, when
// every step is an object and the value is a string.
std::optional<std::string> runner_role(const Cell& cell);
std::optional<std::string> runner_source_cell_id(const Cell& cell);
std::optional<std::string> runner_fixture_name(const Cell& cell);

} // namespace dorv
