/*
 * Runs a test notebook through a Python executor child and turns what comes back into a
 * `TestResult`. `run_test_notebook` starts the child. `result_of_executor_run` first checks the
 * exit status and standard error; otherwise it parses standard output as a notebook and upgrades
 * it to the current format. `classify_executed_notebook` then walks the cells in up to four
 * passes, choosing the outcome by the runner role recorded in each cell's metadata. Failures met
 * along this path are returned as error results rather than thrown.
 */
#include "test_runner/executor.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "notebook/upgrade.hpp"
#include "test_runner/test_notebook.hpp"

namespace dorv {
namespace {

// The first labels the read of the child's output through `with_context`; the other two are given
// to `notebook_as_current` for the two older formats it upgrades.
constexpr const char* k_parse_context = "parsing executed notebook from subprocess stdout";
constexpr const char* k_legacy_context = "upgrading legacy notebook from executor";
constexpr const char* k_v3_context = "upgrading v3 notebook from executor";

// Follows metadata "dorv" → "runner" → `key`. A missing step, a step that is not an object, or a
// final value that is not a string gives nothing.
std::optional<std::string> runner_text(const Cell& cell, const char* key) {
  const Json& metadata = cell.metadata;
  if (!metadata.is_object()) {
    return std::nullopt;
  }
  const auto dorv = metadata.find("dorv");
  if (dorv == metadata.end() || !dorv->is_object()) {
    return std::nullopt;
  }
  const auto runner = dorv->find("runner");
  if (runner == dorv->end() || !runner->is_object()) {
    return std::nullopt;
  }
  const auto value = runner->find(key);
  if (value == runner->end() || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// An output whose "output_type" is absent or not a string matches no type.
bool has_type(const Json& output, std::string_view type) {
  const auto it = output.find("output_type");
  return it != output.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Non-code cells are skipped. The pointer refers into `cell.outputs`, so it stays valid only while
// that notebook lives.
const Json* first_error_output(const Cell& cell) {
  if (!cell.is_code()) {
    return nullptr;
  }
  for (const auto& output : cell.outputs) {
    if (has_type(output, "error")) {
      return &output;
    }
  }
  return nullptr;
}

// The text after the marker of the results cell's first stdout stream that begins with it.
std::optional<std::string> results_text(const Cell& cell) {
  if (!cell.is_code()) {
    return std::nullopt;
  }
  const std::string_view marker = k_results_marker;
  for (const auto& output : cell.outputs) {
    // `value` gives "" for an output without "name", so such outputs are skipped like stderr
    // streams.
    if (!has_type(output, "stream") || output.value("name", "") != "stdout") {
      continue;
    }
    const auto text = output.find("text");
    if (text == output.end() || !text->is_string()) {
      continue;
    }
    const std::string& value = text->get_ref<const std::string&>();
    // Only a text that begins with the marker counts; a stream holding the marker further in is
    // passed over.
    if (value.starts_with(marker)) {
      return value.substr(marker.size());
    }
  }
  return std::nullopt;
}

// The cell's source id and fixture name come from its runner metadata and may be absent.
TestRunError error_of_cell(const Cell& cell, std::string phase, const Json& output) {
  auto [detail, traceback] = error_output_detail(output);
  return {std::move(phase), runner_source_cell_id(cell), runner_fixture_name(cell),
          std::move(detail), std::move(traceback)};
}

TestResult completed_result(const Notebook& executed, const std::string& cell_id,
                            const std::string& test_name, std::string_view listed) {
  std::vector<SubtestResult> subtests;
  try {
    // The listed text is trimmed before it is read. A parse failure becomes an error result of
    // phase "results" that includes the reader's message.
    subtests = read_subtest_results(trim_unicode_whitespace(listed));
  } catch (const Error& error) {
    return runner_error_result(cell_id, test_name,
                               {"results", std::nullopt, std::nullopt,
                                fmt::format("Failed to parse results JSON: {}", error.message()),
                                std::nullopt});
  }
  // Only cells whose role is "test" are searched, and the first error found decides. Without one,
  // the single subtest passes under the test's own name.
  if (subtests.empty()) {
    // A test written without subtests stands for one subtest: it failed when the test cell
    // raised.
    SubtestResult whole{test_name, true, std::nullopt, std::nullopt};
    for (const auto& cell : executed.cells) {
      const Json* output = runner_role(cell) == "test" ? first_error_output(cell) : nullptr;
      if (output != nullptr) {
        auto [detail, traceback] = error_output_detail(*output);
        whole = {test_name, false, std::move(detail), std::move(traceback)};
        break;
      }
    }
    subtests.push_back(std::move(whole));
  }
  // Subtests read from the results JSON have not passed through `error_output_detail`, so their
  // text is stripped here.
  for (auto& subtest : subtests) {
    if (subtest.error) {
      subtest.error = strip_ansi(*subtest.error);
    }
    if (subtest.traceback) {
      subtest.traceback = strip_ansi(*subtest.traceback);
    }
  }
  return {cell_id, test_name, std::move(subtests)};
}

std::string run_failure_detail(const RunError& error) {
  switch (error.step) {
  case RunFailure::spawn:
    return "Failed to spawn executor: " + error.message;
  case RunFailure::write_input:
    return "Failed to write to executor stdin: " + error.message;
  case RunFailure::wait:
    return "Failed to wait for executor: " + error.message;
  }
  // Reached only for a value outside the three enumerators the switch handles.
  panic("unknown run failure");
}

} // namespace

std::optional<std::string> runner_role(const Cell& cell) { return runner_text(cell, "role"); }
std::optional<std::string> runner_source_cell_id(const Cell& cell) {
  return runner_text(cell, "source_cell_id");
}
std::optional<std::string> runner_fixture_name(const Cell& cell) {
  return runner_text(cell, "fixture_name");
}

TestResult executor_error_result(const std::string& cell_id, const std::string& test_name,
                                 std::string detail) {
  return runner_error_result(
      cell_id, test_name,
      {"executor", std::nullopt, std::nullopt, std::move(detail), std::nullopt});
}

// Carries the error in place of subtests; the phase inside `error` says where it arose.
TestResult runner_error_result(const std::string& cell_id, const std::string& test_name,
                               TestRunError error) {
  return {cell_id, test_name, std::move(error)};
}

std::pair<std::string, std::string> error_output_detail(const Json& output) {
  // A missing or non-string key gives "", so an output with neither key yields the detail ": ".
  const auto text_of = [&](const char* key) -> std::string {
    const auto it = output.find(key);
    return it != output.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string traceback;
  const auto lines = output.find("traceback");
  if (lines != output.end() && lines->is_array()) {
    bool first = true;
    // A line that is not a string still adds its separator: ["a", 1, "b"] joins to "a\n\nb". A
    // traceback that is not an array gives "".
    for (const auto& line : *lines) {
      if (!first) {
        traceback += "\n";
      }
      first = false;
      if (line.is_string()) {
        traceback += line.get_ref<const std::string&>();
      }
    }
  }
  return {strip_ansi(fmt::format("{}: {}", text_of("ename"), text_of("evalue"))),
          strip_ansi(traceback)};
}

TestResult classify_executed_notebook(const Notebook& executed, const std::string& cell_id,
                                      const std::string& test_name) {
  // A. A fixture or a replayed cell that raised: the test never ran in the state it expects.
  for (const auto& cell : executed.cells) {
    // The order of the passes sets priority. A fixture error hides whatever the results cell
    // printed. Errors in test cells never reach pass C when results were printed, because
    // `completed_result` turns them into a subtest.
    const auto role = runner_role(cell);
    if (role == "fixture" || role == "cell_source") {
      if (const Json* output = first_error_output(cell)) {
        // `*role` is safe to read because the comparison above only matches when the optional
        // holds a string.
        return runner_error_result(cell_id, test_name, error_of_cell(cell, *role, *output));
      }
    }
  }
  // B. The subtests the results cell printed.
  const Cell* results = nullptr;
  for (const auto& cell : executed.cells) {
    // Only the first results cell is considered.
    if (runner_role(cell) == "results") {
      results = &cell;
      break;
    }
  }
  if (results != nullptr) {
    // A results cell with no marked stdout falls through to pass C.
    if (const auto listed = results_text(*results)) {
      return completed_result(executed, cell_id, test_name, *listed);
    }
  }
  // C. Any other error.
  for (const auto& cell : executed.cells) {
    if (const Json* output = first_error_output(cell)) {
      return runner_error_result(
          cell_id, test_name, error_of_cell(cell, runner_role(cell).value_or("unknown"), *output));
    }
  }
  // D. Nothing to report.
  if (results != nullptr) {
    // The results cell exists but printed nothing marked, and no cell raised.
    return runner_error_result(
        cell_id, test_name,
        {"results", std::nullopt, std::nullopt, "Results cell produced no output", std::nullopt});
  }
  return executor_error_result(cell_id, test_name, "Results cell missing from executed notebook");
}

TestResult result_of_executor_run(const CapturedRun& run, const std::string& cell_id,
                                  const std::string& test_name) {
  // The status is checked first, so a failed child's standard output is never parsed. Its standard
  // error is converted lossily, so invalid UTF-8 does not stop the checks.
  if (!run.status.success()) {
    const std::string stderr_text = utf8_lossy(run.stderr_bytes);
    const std::string_view marker = k_exec_error_marker;
    const std::string status = exit_status_text(run.status);
    // With the marker, only the trimmed text after it is shown; without it, the exit status is
    // shown together with the whole trimmed standard error, if there is any.
    if (stderr_text.starts_with(marker)) {
      return executor_error_result(
          cell_id, test_name,
          fmt::format(
              "Executor error: {}",
              trim_unicode_whitespace(std::string_view(stderr_text).substr(marker.size()))));
    }
    if (stderr_text.empty()) {
      return executor_error_result(cell_id, test_name, fmt::format("Executor failed ({})", status));
    }
    return executor_error_result(cell_id, test_name,
                                 fmt::format("Executor failed ({}). stderr: {}", status,
                                             trim_unicode_whitespace(stderr_text)));
  }
  const std::string stdout_text = utf8_lossy(run.stdout_bytes);
  Notebook executed;
  try {
    ReadNotebook read =
        with_context(k_parse_context, [&] { return read_notebook_json(stdout_text); });
    // Older notebook formats are upgraded so classification only ever sees the current format.
    executed = notebook_as_current(std::move(read), k_legacy_context, k_v3_context);
  } catch (...) {
    // Only the step that failed is shown, not its cause.
    return executor_error_result(cell_id, test_name,
                                 fmt::format("Failed to parse executed notebook: {}",
                                             current_exception_as_error().message()));
  }
  return classify_executed_notebook(executed, cell_id, test_name);
}

TestResult run_test_notebook(const std::string& python, const std::string& timeout,
                             const std::string& notebook_json, const std::string& cell_id,
                             const std::string& test_name, Cancellation* cancellation) {
  // The notebook JSON goes to the child's standard input and `timeout` is passed on as its only
  // argument; `cancellation` may be null.
  const auto run =
      run_captured(python, {"-m", "dorv._executor", timeout}, notebook_json, cancellation);
  if (!run) {
    // Covers starting the child, writing its input and waiting for it.
    return executor_error_result(cell_id, test_name, run_failure_detail(run.error()));
  }
  return result_of_executor_run(*run, cell_id, test_name);
}

} // namespace dorv
