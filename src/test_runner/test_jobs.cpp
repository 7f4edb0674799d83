#include "test_runner/test_jobs.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/memory_reserve.hpp"
#include "test_runner/executor.hpp"
#include "test_runner/test_notebook.hpp"

namespace dorv {

// The threads that run a list of jobs, each taking the next job not yet taken until none is
// left, so that jobs start in order and never more run at once than there are threads.
class TestRunPool {
public:
  TestRunPool(std::vector<TestJob> jobs, std::string python, std::string timeout)
      : m_jobs(std::move(jobs)), m_python(std::move(python)), m_timeout(std::move(timeout)),
        m_results(m_jobs.size()) {}

  ~TestRunPool() {
    for (auto& thread : m_threads) {
      thread.join();
    }
  }

  std::vector<std::future<TestThreadResult>> futures() {
    std::vector<std::future<TestThreadResult>> futures;
    futures.reserve(m_results.size());
    for (auto& result : m_results) {
      futures.push_back(result.get_future());
    }
    return futures;
  }

  // Starts up to `count` threads; fails only when not even one could start.
  void start(std::size_t count) {
    m_threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        m_threads.emplace_back([this] { work(); });
      } catch (const std::system_error& error) {
        if (!m_threads.empty()) {
          return;
        }
        Error failure(os_error_text(error.code().value()));
        failure.add_context(fmt::format("starting test thread for cell `{}`", m_jobs[0].cell_id));
        throw failure;
      }
    }
  }

private:
  void work() {
    for (std::size_t index = m_next++; index < m_jobs.size(); index = m_next++) {
      try {
        m_results[index].set_value(
            executor_thread_main(m_python, m_timeout, std::move(m_jobs[index])));
      } catch (...) {
        m_results[index].set_exception(std::current_exception());
      }
    }
  }

  // Each job is taken by one thread only, through `m_next`; nothing else is shared while the
  // threads run.
  std::vector<TestJob> m_jobs;
  const std::string m_python;
  const std::string m_timeout;
  std::vector<std::promise<TestThreadResult>> m_results;
  std::atomic<std::size_t> m_next = 0;
  std::vector<std::thread> m_threads;
};

TestThread::~TestThread() {
  // A handle dropped unjoined would leave its run unobserved; every path joins first.
  DORV_ASSERT(m_joined || !m_result.valid());
}

TestThreadResult TestThread::join() {
  DORV_ASSERT(m_result.valid());
  m_joined = true;
  return m_result.get();
}

std::size_t test_run_limit() {
  std::size_t processors = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    processors = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  if (processors == 0) {
    processors = std::thread::hardware_concurrency();
  }
  return std::max<std::size_t>(4, 2 * processors);
}

TestJob prepare_test_job(const Notebook& notebook, const TestTarget& target) {
  if (auto error = replay_diff_error(notebook, target.index)) {
    return {target.cell_id, target.test_name, {}, nullptr, target.index, std::move(error)};
  }
  const Notebook test_notebook = build_test_notebook(notebook, target.index);
  std::string text =
      with_context("serializing test notebook", [&] { return write_notebook_json(test_notebook); });
  return {target.cell_id, target.test_name, std::move(text), nullptr, target.index, std::nullopt};
}

TestJob prepare_test_job(std::shared_ptr<const TestNotebookWriter> writer,
                         const TestTarget& target) {
  std::optional<TestRunError> error = writer->diff_error(target.index);
  return {target.cell_id, target.test_name, {}, std::move(writer), target.index, std::move(error)};
}

TestThreadResult executor_thread_main(std::string python, std::string timeout, TestJob job) {
  if (job.diff_error) {
    TestResult result = runner_error_result(job.cell_id, job.test_name, std::move(*job.diff_error));
    return {std::move(job.cell_id), std::move(job.test_name), std::move(result)};
  }
  if (job.writer) {
    job.notebook_json = with_context("serializing test notebook",
                                     [&] { return job.writer->write(job.index); });
    job.writer.reset();
  }
  // Memory that ran out on the way fails the run here, in ordinary code, while the memory
  // reserve still lets the values on the way out be released.
  check_memory_reserve();
  TestResult result =
      run_test_notebook(python, timeout, job.notebook_json, job.cell_id, job.test_name);
  check_memory_reserve();
  return {std::move(job.cell_id), std::move(job.test_name), std::move(result)};
}

std::vector<TestThread> spawn_test_threads(std::vector<TestJob> jobs, const std::string& python,
                                           std::uint64_t timeout,
                                           std::optional<std::size_t> limit) {
  if (jobs.empty()) {
    return {};
  }
  const std::size_t count = std::min(jobs.size(), std::max<std::size_t>(1, limit.value_or(test_run_limit())));
  auto pool = std::make_shared<TestRunPool>(std::move(jobs), python, fmt::format("{}", timeout));
  std::vector<std::future<TestThreadResult>> futures = pool->futures();
  pool->start(count);
  std::vector<TestThread> threads;
  threads.reserve(futures.size());
  for (auto& future : futures) {
    threads.emplace_back(pool, std::move(future));
  }
  return threads;
}

} // namespace dorv
