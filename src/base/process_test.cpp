/*
 * Tests the child-process helpers by running real shell utilities and checking their output bytes,
 * exit statuses and error texts. Two checks read /proc, so the suite expects Linux. The tests
 * cover several behaviours of a captured run: feeding input while draining both outputs at once,
 * reporting each failed step, passing arguments through without a shell, ending what a child
 * started, honouring a cancellation, and resetting SIGPIPE for children. The `Process` fixture
 * ignores SIGPIPE for the whole suite, matching the program itself.
 */
#include "base/process.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

// The program ignores SIGPIPE; so do these tests, so that a closed pipe is a write error.
class Process : public ::testing::Test {
protected:
  // With SIGPIPE ignored, writing to a child that has exited fails with EPIPE instead of killing
  // the test process, which the write_input case depends on.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST(ExitStatusText, NamesTheCodeOrTheSignal) {
  using Kind = ExitStatus::Kind;
  // 0x7fffffff leaves bit 31 clear and prints in decimal, while 0xc0000005 has it set and prints
  // as hex.
  const std::pair<ExitStatus, const char*> cases[] = {
      {{Kind::exited, 0}, "exit code: 0"},
      {{Kind::exited, 3}, "exit code: 3"},
      {{Kind::exited, 0x7fffffff}, "exit code: 2147483647"},
      {{Kind::exited, static_cast<int>(0xc0000005u)}, "exit code: 0xc0000005"},
      {{Kind::signalled, SIGKILL}, "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(exit_status_text(status), want);
  }
  EXPECT_EQ(exit_code_of({Kind::exited, 5}), 5);
  // SIGTERM is 15, so the expected code is 143.
  EXPECT_EQ(exit_code_of({Kind::signalled, SIGTERM}), 128 + SIGTERM);
}

TEST_F(Process, FeedsInputWhileDrainingBothOutputs) {
  // More than a pipe holds goes both ways at once: read before all input is written.
  std::string input;
  // Builds at least 4 MiB of numbered lines, far more than a pipe buffer holds, so feeding and
  // draining must overlap.
  for (int i = 0; input.size() < (4u << 20); ++i) {
    input += std::to_string(i) + "\n";
  }
  // tee copies its input to both outputs, so each pipe carries the whole 4 MiB; exit 4 checks that
  // a nonzero code survives.
  const auto run = run_captured("sh", {"-c", "tee /dev/stderr; echo done >&2; exit 4"}, input);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, input);
  EXPECT_EQ(run->stderr_bytes, input + "done\n");
  EXPECT_EQ(exit_status_text(run->status), "exit code: 4");
}

TEST_F(Process, EmptyInputEndsAtOnce) {
  const auto run = run_captured("cat", {}, "");
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, "");
  EXPECT_TRUE(run->status.success());
}

TEST_F(Process, ReportsEachFailedStepWithTheSystemsText) {
  const auto missing = run_captured("dorv-no-such-program", {}, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, RunFailure::spawn);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // A child that never reads: the input cannot all fit in the pipe.
  const auto closed = run_captured("true", {}, std::string(4u << 20, 'x'));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().step, RunFailure::write_input);
  EXPECT_EQ(closed.error().message, "Broken pipe (os error 32)");
}

TEST_F(Process, ArgumentsReachTheChildUnchanged) {
  // printf reuses "%s|" for each argument, so the empty argument yields a lone "|", and "$HOME"
  // arrives unexpanded because no shell is involved.
  const auto run = run_captured("printf", {"%s|", "a b", "$HOME", "'\"", ""}, "");
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, "a b|$HOME|'\"||");
}

TEST_F(Process, ASignalledChildIsReportedAsSuch) {
  // $$ is the shell's own id, so the child kills itself.
  const auto run = run_captured("sh", {"-c", "kill -KILL $$"}, "");
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->status.kind, ExitStatus::Kind::signalled);
  EXPECT_EQ(exit_status_text(run->status), "killed by signal 9 (SIGKILL)");
}

TEST_F(Process, InheritedRunGivesTheExitCode) {
  EXPECT_EQ(exit_code_of(run_inherited("sh", {"-c", "exit 5"})), 5);
  // run_inherited reports a failed start by throwing Error, not through its return value.
  try {
    run_inherited("dorv-no-such-program", {});
    ADD_FAILURE() << "spawn succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
  }
}

// Whether `pid` is still a running process (not gone, not a zombie).
bool running(pid_t pid) {
  // A process that is gone yields empty text, no ')' is found, and the result is false; otherwise
  // the state letter sits two bytes past the last ')'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  return end_of_name != std::string::npos && text.substr(end_of_name + 2, 1) != "Z";
}

TEST_F(Process, WhatTheChildStartedEndsWithIt) {
  // The started process holds the child's output open; the run still ends when the child exits,
  // with what the child wrote, and the process goes with it.
  const auto run = run_captured("sh", {"-c", "sleep 3021 & echo $!; echo gone >&2"}, "");
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->stderr_bytes, "gone\n");
  EXPECT_TRUE(run->status.success());
  const pid_t started = std::stoi(run->stdout_bytes);
  // Polls for up to 2000 × 5 ms, ten seconds.
  for (int i = 0; i < 2000 && running(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(running(started));
}

TEST_F(Process, ACancelEndsTheRunAndWhatItStarted) {
  // The child leaves the id of the process it started in a file, then runs on until cancelled.
  std::string dir = (std::filesystem::temp_directory_path() / "dorv-cancel-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's own buffer.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string started_file = dir + "/started";
  Cancellation cancellation;
  std::thread canceller([&] {
    // The shell writes the id to tmp and then renames it, so the file appears only once it is
    // complete; the canceller still cancels after 120 s.
    for (int i = 0; i < 24000 && !std::ifstream(started_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancellation.cancel();
  });
  const auto run = run_captured("sh",
                                {"-c", "sleep 3025 & echo $! > " + dir + "/tmp; mv " + dir +
                                           "/tmp " + started_file + "; sleep 3026"},
                                "", &cancellation);
  canceller.join();
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(exit_status_text(run->status), "killed by signal 9 (SIGKILL)");
  EXPECT_TRUE(cancellation.cancelled());
  std::ifstream file(started_file);
  pid_t started = 0;
  file >> started;
  ASSERT_GT(started, 0);
  for (int i = 0; i < 2000 && running(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(running(started));
  std::filesystem::remove_all(dir);
}

TEST_F(Process, ARunStartedAfterACancelEndsAtOnce) {
  Cancellation cancellation;
  cancellation.cancel();
  // The token is already cancelled, so the sleep is killed rather than left to run.
  const auto run = run_captured("sleep", {"3027"}, "", &cancellation);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(exit_status_text(run->status), "killed by signal 9 (SIGKILL)");
}

TEST_F(Process, ChildrenDoNotInheritIgnoredSigpipe) {
  // /proc/self/status here is grep's own status, so its SigIgn mask shows which signals the child
  // ignores.
  const auto run = run_captured("grep", {"SigIgn", "/proc/self/status"}, "");
  ASSERT_TRUE(run.has_value()) << run.error().message;
  const std::string mask = run->stdout_bytes.substr(run->stdout_bytes.find_last_of(" \t") + 1);
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << run->stdout_bytes;
}

} // namespace
} // namespace dorv
