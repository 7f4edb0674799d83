#include "test_runner/test_jobs.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/memory_testing.hpp"

namespace dorv {
namespace {

// Runs one job whose test notebook is too large to be written in the memory left, joins it, and
// prints on standard error the chain of the error the join throws (or "joined"). Leaves the
// process unable to allocate, so it ends it.
[[noreturn]] void join_a_run_out_of_memory() {
  std::shared_ptr<const TestNotebookWriter> writer;
  {
    Notebook notebook;
    Cell cell;
    cell.id = "big";
    cell.source = {"x = 1\n", std::string(std::size_t{64} << 20, '#')};
    cell.metadata["dorv"] = Json::parse(R"({"test": {"name": "t", "source": "pass"}})");
    notebook.cells.push_back(std::move(cell));
    writer = std::make_shared<const TestNotebookWriter>(notebook, std::vector<std::size_t>{0});
  }
  std::vector<TestJob> jobs;
  jobs.push_back(prepare_test_job(writer, TestTarget{"big", 0, "t"}));
  writer.reset();
  use_up_memory();
  // Room for the thread and the error, not for the notebook's text.
  free_memory(12);
  std::vector<TestThread> threads = spawn_test_threads(std::move(jobs), "python3", 60, 1);
  try {
    threads[0].join();
    std::fputs("joined\n", stderr);
  } catch (const Error& error) {
    for (const std::string& line : error.chain()) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  std::_Exit(0);
}

// A run that fails in its thread is no result: joining it throws that failure, in its own words.
TEST(TestJobs, JoinRethrowsTheFailureOfARun) {
  if (k_address_sanitizer) {
    GTEST_SKIP() << "the address sanitizer maps more than a memory limit allows";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(join_a_run_out_of_memory(), testing::ExitedWithCode(0),
              "^serializing test notebook\nmemory allocation failed\n$");
}

} // namespace
} // namespace dorv
