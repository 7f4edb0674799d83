#include "test_runner/test_jobs.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "test_runner/executor.hpp"
#include "test_runner/test_notebook.hpp"

namespace dorv {

TestThread::~TestThread() {
  // A handle dropped unjoined would end the process; every path joins first.
  DORV_ASSERT(!m_thread.joinable());
}

std::optional<TestThreadResult> TestThread::join() {
  DORV_ASSERT(m_thread.joinable());
  m_thread.join();
  try {
    return m_result.get();
  } catch (...) {
    return std::nullopt;
  }
}

TestJob prepare_test_job(const Notebook& notebook, const TestTarget& target) {
  const Notebook test_notebook = build_test_notebook(notebook, target.index);
  std::string text =
      with_context("serializing test notebook", [&] { return write_notebook_json(test_notebook); });
  return {target.cell_id, target.test_name, std::move(text)};
}

TestThreadResult executor_thread_main(std::string python, std::string timeout, TestJob job) {
  TestResult result =
      run_test_notebook(python, timeout, job.notebook_json, job.cell_id, job.test_name);
  return {std::move(job.cell_id), std::move(job.test_name), std::move(result)};
}

std::vector<TestThread> spawn_test_threads(std::vector<TestJob> jobs, const std::string& python,
                                           std::uint64_t timeout) {
  std::vector<TestThread> threads;
  threads.reserve(jobs.size());
  for (auto& job : jobs) {
    const std::string cell_id = job.cell_id;
    std::packaged_task<TestThreadResult(std::string, std::string, TestJob)> task(
        executor_thread_main);
    std::future<TestThreadResult> result = task.get_future();
    try {
      std::thread thread(std::move(task), python, fmt::format("{}", timeout), std::move(job));
      threads.emplace_back(std::move(thread), std::move(result));
    } catch (const std::system_error& error) {
      for (auto& started : threads) {
        started.join();
      }
      Error failure(os_error_text(error.code().value()));
      failure.add_context(fmt::format("starting test thread for cell `{}`", cell_id));
      throw failure;
    }
  }
  return threads;
}

} // namespace dorv
