#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace dorv {

// A run's reaper: a small copy of this program that stands between it and a program it runs.
// It becomes the subreaper of everything below it, so a process the program starts that leaves
// its process group or session (`setsid`, a double fork) is still its descendant, and it ends
// them all (SIGKILL) when the program exits, when it is asked to end the run (SIGTERM), and when
// this program dies (its parent-death signal). It runs the program in a process group of its own
// and ends with the program's exit status (or by the signal that ended it), so that a reaper
// stands for its program towards this process. When the program stops (the terminal's suspend
// key, say), a reaper that follows stops stops as well, and continues the program when it is
// continued itself.
//
// The reaper is this program started again through /proc/self/exe with the reaper's name as its
// first argument; a program that can start one calls `run_reaper` at the top of its `main` when
// `started_as_reaper` holds.

// How the reaper runs its program.
enum class ReaperMode {
  // In the background: stops of the program are no business of the reaper.
  captured,
  // Stops of the program are followed.
  follow_stops,
  // Stops are followed, and the program's group is made the foreground group of the terminal on
  // standard input before the program runs.
  terminal,
};

// The descriptor on which a starting reaper reports the program's process id, or the negated
// error number of its failed start, as a native `int`.
inline constexpr int k_reaper_report_fd = 3;

// The arguments a reaper is started with, `program` and `args` run by it on behalf of process
// `parent`.
std::vector<std::string> reaper_arguments(pid_t parent, ReaperMode mode, const std::string& program,
                                          const std::vector<std::string>& args);

// Whether this process was started as a run's reaper.
bool started_as_reaper(int argc, char** argv) noexcept;

// The reaper's whole life, with the arguments given by `reaper_arguments`.
[[noreturn]] void run_reaper(int argc, char** argv);

// The process through which a run is ended: its reaper, or, where no reaper could start, the
// program itself, leading a process group of its own.
struct RunLeader {
  pid_t pid = -1;
  bool reaper = false;

  // Ends the run: a reaper is asked to end everything below it, at once also when it is stopped;
  // a program without a reaper is killed with its process group. Call only while `pid` has not
  // been reaped, so that it names this run's process and no other.
  void end() const noexcept;
};

} // namespace dorv
