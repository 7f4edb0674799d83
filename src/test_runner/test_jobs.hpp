#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notebook/filter.hpp"
#include "notebook/notebook_io.hpp"
#include "test_runner/test_notebook.hpp"
#include "test_runner/test_result.hpp"

namespace dorv {

// One cell's test run, self-contained so that it can move to a thread of its own.
struct TestJob {
  std::string cell_id;
  std::string test_name;
  std::string notebook_json; // the test notebook in the notebook file layout
  // When set, `notebook_json` is left empty and written by the run itself, just before its
  // interpreter starts: the test notebook of the cell at `index`. A run then holds its text
  // only while it runs, instead of every run's text being held from the start.
  std::shared_ptr<const TestNotebookWriter> writer;
  std::size_t index = 0;
  // When set, the job runs nothing and this is its result: a replayed cell's diff does not
  // apply (`replay_diff_error`), and its notebook is left unwritten.
  std::optional<TestRunError> diff_error;
};

// What a test thread gives back.
struct TestThreadResult {
  std::string cell_id;
  std::string test_name;
  TestResult result;
};

class TestRunPool;

// The run of one job: started, or waiting for its turn. It must be joined before it is destroyed.
class TestThread {
public:
  TestThread(std::shared_ptr<TestRunPool> pool, std::future<TestThreadResult> result)
      : m_pool(std::move(pool)), m_result(std::move(result)) {}
  TestThread(TestThread&&) = default;
  TestThread& operator=(TestThread&&) = default;
  ~TestThread();

  // Waits for the run; gives its result, or throws what made it fail (an allocation, writing the
  // job's notebook).
  TestThreadResult join();

private:
  std::shared_ptr<TestRunPool> m_pool;
  std::future<TestThreadResult> m_result;
  bool m_joined = false;
};

// How many interpreters run at once: twice the processors this process may use, at least 4.
std::size_t test_run_limit();

// The job of `target`: its test notebook, written as a notebook file is written, or the error of
// a replayed cell's diff that does not apply. Fails with the context line "serializing test
// notebook".
TestJob prepare_test_job(const Notebook& notebook, const TestTarget& target);
// The same, for one of the targets `writer` was made for; the notebook is written by the run.
TestJob prepare_test_job(std::shared_ptr<const TestNotebookWriter> writer,
                         const TestTarget& target);

// Runs the jobs, each in one executor process with `python` and `timeout` (seconds, passed on as
// decimal text), at most `limit` at once (`test_run_limit` when none is given) and started in
// job order, the others waiting their turn. The handles come back in job order. When the system
// refuses the first thread, the call fails with "starting test thread for cell `{}`" over the
// system's error, naming the first job's cell; when it refuses a later one, the threads already
// started run every job.
std::vector<TestThread> spawn_test_threads(std::vector<TestJob> jobs, const std::string& python,
                                           std::uint64_t timeout,
                                           std::optional<std::size_t> limit = std::nullopt);

// The body of one test thread.
TestThreadResult executor_thread_main(std::string python, std::string timeout, TestJob job);

} // namespace dorv
