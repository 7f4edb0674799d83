/*
 * Tests the runtime through its public calls: the error text when a thread is refused, workers
 * running spawned tasks, the blocking pool growing while no thread is idle, values and failures
 * handed from blocking work to a worker, shutdown waiting for running blocking work, and work
 * dropped after shutdown. The tests wait on promises and latches, so each check runs only after
 * the thread doing the work has reported back.
 */
#include "base/runtime.hpp"

#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

TEST(Runtime, AThreadTheSystemRefusesFailsWithTheSystemsDescription) {
  // In a child process whose address space leaves no room for more thread stacks.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forked, so that the address-space limit binds only the child and not the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string message = "constructed";
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The limit is what the child maps now plus 16 MiB; for example, 3000 pages of 4096 bytes
    // gives about 12 MB plus 16 MiB.
    const rlim_t limit =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (16u << 20);
    const struct rlimit address_space { limit, limit };
    if (::setrlimit(RLIMIT_AS, &address_space) != 0) {
      message = "setrlimit failed";
    } else {
      try {
        Runtime runtime(256);
      } catch (const Error& error) {
        message = "Error: " + error.joined(": ");
      } catch (...) {
        message = "another exception";
      }
    }
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[256];
  ssize_t count = 0;
  // Reads until end of file, which comes only once the child's end closes; the parent's own write
  // end is already closed.
  while ((count = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    got.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The constructor turns the refused thread's std::system_error into an Error that carries the
  // system's text.
  EXPECT_EQ(got, "Error: Resource temporarily unavailable (os error 11)");
}

TEST(Runtime, WorkersRunSpawnedTasks) {
  Runtime runtime(2);
  std::promise<int> result;
  runtime.spawn([&] { result.set_value(7); });
  EXPECT_EQ(result.get_future().get(), 7);
}

TEST(Runtime, BlockingPoolAddsAThreadWhileNoneIsIdle) {
  Runtime runtime(1);
  // Each task waits for the other, so the pool must run them side by side.
  std::latch both_started(2);
  std::promise<void> first_done;
  std::promise<void> second_done;
  runtime.spawn_blocking([&] {
    both_started.arrive_and_wait();
    first_done.set_value();
  });
  runtime.spawn_blocking([&] {
    both_started.arrive_and_wait();
    second_done.set_value();
  });
  first_done.get_future().get();
  second_done.get_future().get();
  // Exactly two: each spawn finds the queue longer than the idle count (zero), and the latch keeps
  // either task from ending before the other starts.
  EXPECT_EQ(runtime.blocking_thread_count(), 2u);
}

TEST(Runtime, BlockingWorkHandsItsOutcomeToAWorker) {
  Runtime runtime(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::promise<std::pair<std::string, bool>> value;
  runtime.run_blocking(
      [] { return std::string("done"); },
      [&](BlockingOutcome<std::string> outcome) {
        value.set_value({std::get<std::string>(outcome), std::this_thread::get_id() != caller});
      });
  // The second value is true because `then` runs on a worker thread and not on the caller's.
  EXPECT_EQ(value.get_future().get(), (std::pair<std::string, bool>{"done", true}));

  struct Case {
    std::function<int()> work;
    std::string want;
  };
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("boom"); }, "stopped with message \"boom\""},
      {[]() -> int { throw Error("outer", {"inner"}); }, "stopped with message \"outer: inner\""},
      {[]() -> int { throw 3; }, "stopped"},
  };
  for (const Case& c : cases) {
    std::promise<std::string> failure;
    runtime.run_blocking(c.work, [&](BlockingOutcome<int> outcome) {
      const TaskFailure& f = std::get<TaskFailure>(outcome);
      // Cuts off "task N " so the expected text does not depend on which id the counter gave out.
      failure.set_value(f.describe().substr(fmt::format("task {} ", f.task_id).size()));
    });
    EXPECT_EQ(failure.get_future().get(), c.want);
  }
}

TEST(Runtime, ShutdownWaitsForRunningBlockingWork) {
  Runtime runtime(1);
  std::latch started(1);
  std::promise<void> go;
  bool finished = false;
  runtime.spawn_blocking([&] {
    started.count_down();
    go.get_future().wait();
    finished = true;
  });
  started.wait();
  std::thread releaser([&] { go.set_value(); });
  runtime.shutdown();
  // The task was already running, so shutdown joined its thread, which makes its write to
  // `finished` visible here.
  EXPECT_TRUE(finished);
  releaser.join();
}

TEST(Runtime, WorkArrivingAfterShutdownIsDropped) {
  Runtime runtime(1);
  runtime.shutdown();
  bool ran = false;
  runtime.spawn([&] { ran = true; });
  runtime.spawn_blocking([&] { ran = true; });
  // A second shutdown finds no threads left and returns.
  runtime.shutdown();
  EXPECT_FALSE(ran);
}

} // namespace
} // namespace dorv
