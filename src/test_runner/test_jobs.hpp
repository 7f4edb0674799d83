#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notebook/filter.hpp"
#include "notebook/notebook_io.hpp"
#include "test_runner/test_result.hpp"

namespace dorv {

// One cell's test run, self-contained so that it can move to a thread of its own.
struct TestJob {
  std::string cell_id;
  std::string test_name;
  std::string notebook_json; // the test notebook in the notebook file layout
};

// What a test thread gives back.
struct TestThreadResult {
  std::string cell_id;
  std::string test_name;
  TestResult result;
};

// A started test thread. It must be joined before it is destroyed.
class TestThread {
public:
  TestThread(std::thread thread, std::future<TestThreadResult> result)
      : m_thread(std::move(thread)), m_result(std::move(result)) {}
  TestThread(TestThread&&) = default;
  TestThread& operator=(TestThread&&) = default;
  ~TestThread();

  // Waits for the thread; gives its result, or none when it stopped abnormally.
  std::optional<TestThreadResult> join();

private:
  std::thread m_thread;
  std::future<TestThreadResult> m_result;
};

// The job of `target`: its test notebook, written as a notebook file is written. Fails with the
// context line "serializing test notebook".
TestJob prepare_test_job(const Notebook& notebook, const TestTarget& target);

// Starts one thread per job, all at once and without a limit, each running one executor
// process with `python` and `timeout` (seconds, passed on as decimal text). The handles come
// back in job order. When the system refuses a thread, the threads already started are waited
// for and the call fails with "starting test thread for cell `{}`" over the system's error.
std::vector<TestThread> spawn_test_threads(std::vector<TestJob> jobs, const std::string& python,
                                           std::uint64_t timeout);

// The body of one test thread.
TestThreadResult executor_thread_main(std::string python, std::string timeout, TestJob job);

} // namespace dorv
