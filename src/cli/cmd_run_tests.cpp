#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/handlers.hpp"
#include "cli/notebook_input.hpp"
#include "cli/record_warnings.hpp"
#include "cli/run.hpp"
#include "notebook/filter.hpp"
#include "test_runner/test_jobs.hpp"
#include "test_runner/test_result.hpp"

namespace dorv::cli {
namespace {

// Exit codes of `test` besides 0: a subtest failed, a run broke down.
constexpr int k_exit_subtest_failed = 1;
constexpr int k_exit_run_error = 2;

bool any_subtest_failed(const TestResult& result) {
  const auto* subtests = result.subtests();
  if (subtests == nullptr) {
    return false;
  }
  for (const auto& subtest : *subtests) {
    if (!subtest.passed) {
      return true;
    }
  }
  return false;
}

} // namespace

void run_test(const TestCommand& command) {
  std::vector<TestJob> jobs;
  {
    const Notebook notebook = read_command_notebook(command.path, false);
    const std::vector<CellFilter> filters = parse_filters(command.filters);
    warn_unreadable_records(notebook);
    const std::vector<TestTarget> targets = matching_test_cells(notebook, filters);
    if (targets.empty()) {
      print_stdout("[]\n");
      return;
    }
    // Each cell's replaying cells are written once here; each run puts its notebook together
    // from them when it starts.
    std::vector<std::size_t> indices;
    indices.reserve(targets.size());
    for (const auto& target : targets) {
      indices.push_back(target.index);
    }
    const auto writer = std::make_shared<const TestNotebookWriter>(notebook, indices);
    jobs.reserve(targets.size());
    for (const auto& target : targets) {
      jobs.push_back(prepare_test_job(writer, target));
    }
  }

  std::vector<TestThread> threads =
      spawn_test_threads(std::move(jobs), command.python, command.timeout);
  // Every run is joined, also after one failed, so none is left behind; the first failure in job
  // order is then the command's.
  std::vector<TestResult> results;
  std::exception_ptr failure;
  for (auto& thread : threads) {
    try {
      results.push_back(thread.join().result);
    } catch (...) {
      if (!failure) {
        failure = std::current_exception();
      }
    }
  }
  threads.clear();
  if (failure) {
    std::rethrow_exception(failure);
  }

  const std::string text = with_context("serializing results", [&] {
    OrderedJson list = OrderedJson::array();
    const ReleaseAtScopeEnd release_list(list);
    for (const auto& result : results) {
      list.push_back(to_json(result));
    }
    return write_json(list, 2);
  });
  print_stdout(text + "\n");

  bool run_error = false;
  bool subtest_failed = false;
  for (const auto& result : results) {
    run_error = run_error || result.status() == TestStatus::error;
    subtest_failed = subtest_failed || any_subtest_failed(result);
  }
  if (run_error) {
    exit_process(k_exit_run_error);
  }
  if (subtest_failed) {
    exit_process(k_exit_subtest_failed);
  }
}

} // namespace dorv::cli
