/*
 * Implements the repair tool. It loads a notebook, picks the named code cell or the first one
 * whose diagnostics say it is not valid, and gathers what the report needs about it. When the
 * cell's record has a test, it runs that test and adds the result to the report. prepare_repair
 * does all the work that needs no Python: it either yields a finished answer or a PendingRun.
 * repair_dorv_tool then runs the test notebook on the runtime's blocking pool and writes the
 * report in the completion callback.
 */
#include "mcp/repair.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"

#include "notebook/diagnostics.hpp"
#include "notebook/shas.hpp"
#include "test_runner/executor.hpp"
#include "test_runner/test_notebook.hpp"

namespace dorv::mcp {
namespace {

// Test runs of the repair tool always use the interpreter found on the PATH and leave the
// executor this many seconds per cell.
constexpr const char* k_python = "python";
constexpr const char* k_timeout = "30";

// Counts failures first, so the header reads either "All N subtests passed:" or "FAILED — F of N
// subtests failed:". One indented line per subtest follows. For example, three subtests with two
// failing give "FAILED — 2 of 3 subtests failed:". An empty list counts as all passed.
std::string completed_text(const std::vector<SubtestResult>& subtests) {
  const auto failed = static_cast<std::size_t>(std::count_if(
      subtests.begin(), subtests.end(), [](const SubtestResult& s) { return !s.passed; }));
  std::string text =
      failed == 0 ? fmt::format("All {} subtests passed:", subtests.size())
                  : fmt::format("FAILED — {} of {} subtests failed:", failed, subtests.size());
  for (const SubtestResult& subtest : subtests) {
    if (subtest.passed) {
      text += fmt::format("\n  - {} ✓", subtest.name);
    } else {
      // A failing subtest without error text still gets its line, with "(no detail)". The error
      // text of a passing subtest is never shown.
      text += fmt::format("\n  - {} ✗ — {}", subtest.name, subtest.error.value_or("(no detail)"));
    }
  }
  return text;
}

} // namespace

std::variant<std::size_t, std::string> choose_repair_cell(const Notebook& notebook,
                                                          const RepairDorvParams& params) {
  // The shas of all cells are computed once and shared by every cell_diagnostics call below,
  // instead of being recomputed for each cell.
  const NotebookShas current(notebook.cells);
  if (params.cell_id) {
    // Only code cells match, so the id of a markdown cell is reported as not found. With repeated
    // ids, the first code cell carrying it is used.
    const auto index = find_code_cell(notebook, *params.cell_id);
    if (!index) {
      // failf throws, so no index comes back. prepare_repair turns the throw into an error
      // outcome.
      failf("Code cell `{}` not found in `{}`", *params.cell_id, params.notebook_path);
    }
    // A valid named cell is an answer, not an error: its text is returned to the client as the
    // tool's result.
    if (cell_diagnostics(notebook, *index, current).valid) {
      return fmt::format("Cell `{}` in `{}` is already valid. Nothing to repair.", *params.cell_id,
                         params.notebook_path);
    }
    return *index;
  }
  // Without an id, cells are scanned in order, and the index counts markdown cells too. For
  // example, cells m, a (accepted), b and c give index 2, because b is the first code cell that is
  // not valid.
  for (std::size_t index = 0; index < notebook.cells.size(); ++index) {
    if (notebook.cells[index].is_code() && !cell_diagnostics(notebook, index, current).valid) {
      return index;
    }
  }
  // An empty notebook, or one with only markdown cells, also ends here.
  return fmt::format("All cells in `{}` are valid. Nothing to repair.", params.notebook_path);
}

RepairContext gather_repair_context(const Notebook& notebook, std::size_t index,
                                    const RepairDorvParams& params) {
  const Cell& cell = notebook.cells[index];
  RepairContext context;
  context.notebook_path = params.notebook_path;
  context.index = index;
  context.cell_id = cell.id;
  context.diagnostics = cell_diagnostics(notebook, index).diagnostics;
  // Keeps each diagnostic type once, in order of first appearance. Types A, B, A give A, B. The
  // diagnostics themselves keep their repeats.
  for (const CellDiagnostic& diagnostic : context.diagnostics) {
    if (std::find(context.types.begin(), context.types.end(), diagnostic.type) ==
        context.types.end()) {
      context.types.push_back(diagnostic.type);
    }
  }
  context.source = cell.joined_source();
  context.record = read_dorv_data(cell.metadata);
  context.detail_level = params.detail_level.value_or(std::map<std::string, std::string>{});
  // Other cells are only listed when the chosen cell's own diagnostics include a changed ancestor.
  // The `!valid` test is what keeps valid cells out: all_of over an empty diagnostic list is true.
  // The chosen cell itself is listed too when ancestor_modified is its only type.
  if (std::find(context.types.begin(), context.types.end(), DiagnosticType::ancestor_modified) !=
      context.types.end()) {
    const NotebookShas current(notebook.cells);
    for (std::size_t other = 0; other < notebook.cells.size(); ++other) {
      if (!notebook.cells[other].is_code()) {
        continue;
      }
      const CellStatus status = cell_diagnostics(notebook, other, current);
      if (!status.valid && std::all_of(status.diagnostics.begin(), status.diagnostics.end(),
                                       [](const CellDiagnostic& diagnostic) {
                                         return diagnostic.type ==
                                                DiagnosticType::ancestor_modified;
                                       })) {
        context.ancestor_only_cells.push_back(notebook.cells[other].id);
      }
    }
  }
  return context;
}

std::string test_result_text(const TestResult& result) {
  // A result holds either subtests or an error. The code relies on a result with no subtests
  // carrying an error, and dereferences it without a check.
  if (const auto* subtests = result.subtests()) {
    return completed_text(*subtests);
  }
  const TestRunError& error = *result.error();
  // Phase "fixture" with detail "NameError: x" gives "ERROR in phase `fixture`: NameError: x". A
  // traceback, when present, follows in a fenced block.
  std::string text = fmt::format("ERROR in phase `{}`: {}", error.phase, error.detail);
  if (error.traceback) {
    text += fmt::format("\n\nTraceback:\n```\n{}\n```", *error.traceback);
  }
  return text;
}

// An error result never passes. A completed result with zero subtests passes, since all_of over
// nothing is true.
bool test_passed(const TestResult& result) {
  const auto* subtests = result.subtests();
  return subtests != nullptr && std::all_of(subtests->begin(), subtests->end(),
                                            [](const SubtestResult& s) { return s.passed; });
}

std::string repair_test_notebook_text(const Notebook& notebook, std::size_t index) {
  // The notebook writer gives the notebook's JSON value (sorted keys, texts split into lines);
  // the executor reads JSON, so it gets that value without the file layout's indentation.
  return write_json(parse_json(write_notebook_json(build_test_notebook(notebook, index))), -1);
}

namespace {

// A repair call whose cell has a test: what its report needs so far, and the test notebook.
struct PendingRun {
  // Filled by gather_repair_context. Only test_result and passed are left for the run to set.
  RepairContext context;
  // Compact JSON of the test notebook, moved into the blocking task.
  std::string notebook_json;
};

// Everything of a repair call that comes before the test run: its answer when there is no run.
std::variant<ToolOutcome, PendingRun> prepare_repair(const RepairDorvParams& params) {
  // Failures in loading, choosing (an unknown cell id) or gathering reach the outer catch and
  // become an error outcome. So the caller only ever sees an answer or a run to start.
  try {
    const Notebook notebook = load_notebook(params.notebook_path);
    auto choice = choose_repair_cell(notebook, params);
    if (auto* answer = std::get_if<std::string>(&choice)) {
      return ToolOutcome(std::move(*answer));
    }
    const std::size_t index = std::get<std::size_t>(choice);
    PendingRun pending{gather_repair_context(notebook, index, params), {}};
    // A chosen cell with no record, or with a record but no test, is reported without any test
    // run.
    if (!pending.context.record || !pending.context.record->test) {
      return ToolOutcome(repair_report_text(pending.context));
    }
    // A diff that does not apply stops the run before it starts, as it stops `dorv test`: the
    // source it replaces must not run.
    if (auto error = replay_diff_error(notebook, index)) {
      // The diff that failed may belong to another cell. When the error names no cell, the chosen
      // cell is blamed.
      pending.context.unapplied_diff_cell = error->source_cell_id.value_or(pending.context.cell_id);
      const TestResult result{pending.context.cell_id, pending.context.record->test->name,
                              std::move(*error)};
      pending.context.test_result = test_result_text(result);
      pending.context.passed = false;
      return ToolOutcome(repair_report_text(pending.context));
    }
    // Unlike the outer catch, a failure to build the test notebook still yields a repair report,
    // with the failure text in place of a test result.
    try {
      pending.notebook_json = repair_test_notebook_text(notebook, index);
    } catch (...) {
      pending.context.test_result = fmt::format("Failed to serialize test notebook: {}",
                                                current_exception_as_error().joined(": "));
      return ToolOutcome(repair_report_text(pending.context));
    }
    return pending;
  } catch (...) {
    return ToolOutcome(current_exception_as_error());
  }
}

} // namespace

void repair_dorv_tool(RepairDorvParams params, Runtime& runtime, CallCancellation cancellation,
                      ToolReply reply) {
  auto prepared = prepare_repair(params);
  if (auto* outcome = std::get_if<ToolOutcome>(&prepared)) {
    reply(std::move(*outcome));
    return;
  }
  // The bindings refer into `prepared`, which lives until this function returns. Everything the
  // tasks need is moved out of it below.
  auto& [context, notebook_json] = std::get<PendingRun>(prepared);
  // The test run takes a blocking thread for as long as Python runs; the report is written on a
  // worker once it is over.
  std::string cell_id = context.cell_id;
  // cell_id and test_name are copied out before `context` is moved into the completion lambda,
  // because the run lambda needs them too.
  std::string test_name = context.record->test->name;
  runtime.run_blocking(
      [notebook_json = std::move(notebook_json), cell_id = std::move(cell_id),
       test_name = std::move(test_name), cancellation = std::move(cancellation)] {
        // The cancellation goes to the run, so a cancel notice can end the Python process while
        // the completion callback still writes a report.
        return run_test_notebook(k_python, k_timeout, notebook_json, cell_id, test_name,
                                 cancellation.get());
      },
      [context = std::move(context),
       reply = std::move(reply)](BlockingOutcome<TestResult> outcome) mutable {
        // A task that threw is shown as a failed test, not a tool error, so the client still gets
        // the repair context.
        if (const auto* failure = std::get_if<TaskFailure>(&outcome)) {
          context.test_result = fmt::format("Test task panicked: {}", failure->describe());
          context.passed = false;
        } else {
          const TestResult& result = std::get<TestResult>(outcome);
          context.test_result = test_result_text(result);
          context.passed = test_passed(result);
        }
        reply(repair_report_text(context));
      });
}

} // namespace dorv::mcp
