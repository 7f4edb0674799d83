#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

// How a child process ended.
struct ExitStatus {
  enum class Kind { exited, signalled };
  Kind kind = Kind::exited;
  // The exit code, or the number of the signal that ended the child.
  int value = 0;

  bool success() const { return kind == Kind::exited && value == 0; }
};

// "exit code: N" in decimal, or "exit code: 0x…" in lower-case hexadecimal when bit 31 of the
// 32-bit code is set; a child ended by a signal reads "killed by signal 9 (SIGKILL)".
std::string exit_status_text(ExitStatus status);

// The code a caller passes on for `status`: the exit code itself, or 128 plus the signal
// number for a child ended by a signal, as shells report it.
int exit_code_of(ExitStatus status);

// What a child wrote, as raw bytes, and how it ended.
struct CapturedRun {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The step of a captured run that failed; each carries the system's error text.
enum class RunFailure { spawn, write_input, wait };

struct RunError {
  RunFailure step;
  std::string message; // "Broken pipe (os error 32)"
};

// Starts `program` (looked up on the PATH when it has no slash) with `args`, never through a
// shell, with the environment and working directory inherited and all three standard streams
// piped, in a process group of its own that is recorded for the stop signals. Feeds `input` to
// its standard input, then closes it, while draining its standard output and standard error, so
// a child that writes much before reading all of its input never stalls, until the child exits.
// The run then ends, even while processes it started still hold its output open: its whole
// process group is killed, what the child wrote is taken, and it is reaped. A child whose input
// could not be written, or whose output could not be read, is killed with its group as well, and
// so is one whose caller fails on the way (an allocation, say).
std::expected<CapturedRun, RunError> run_captured(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::string_view input);

// Starts `program` with `args` and the standard streams of this process, in a process group of its
// own that is recorded for the stop signals, and waits for it; then the whole group is killed and
// the child reaped. When standard input is a terminal that this process holds, the child's group
// holds it while the child runs, as a shell's foreground job does: the terminal's keys reach the
// child alone, a child suspended from the terminal suspends this process too, and afterwards the
// terminal comes back with the settings it had before the child started. Fails with the system's
// error text when it cannot start or wait.
ExitStatus run_inherited(const std::string& program, const std::vector<std::string>& args);

} // namespace dorv
