#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>

#include "base/reaper.hpp"

namespace dorv {

// A stop signal (SIGTERM, SIGINT or SIGHUP) ends this process together with what it started:
// every run recorded here is ended, every temporary file recorded here is removed, and the
// process exits with 128 plus the signal's number.
//
// Blocks the stop signals in the calling thread, and so in every thread started after it, and
// starts the one thread that waits for them. A stop signal this process was started with ignored
// (`nohup`, a script's `&`) is left as it is: it stays ignored here and in every child. Call once,
// at start-up, before other threads exist. Without it, records are kept and never acted on, and the
// signals keep their usual effect.
void handle_stop_signals();

// Whether `handle_stop_signals` has taken the stop signals over.
bool stop_signals_handled();

// How a recorded child is ended on a stop.
enum class ChildScope {
  // The run is ended through its leader (`RunLeader::end`), so what its program started goes
  // with it.
  group,
  // The same, for a run whose program may hold the terminal on standard input: a stop first takes
  // the terminal back from the program's group, and, once the run is gone, puts back the
  // terminal's settings from before the program started.
  terminal_group,
};

// The records, held while a child is started or a file created and then recorded, so that a
// stop never falls between the two and finds a child or a file it does not know of.
[[nodiscard]] std::unique_lock<std::mutex> hold_stop_records();

// Holds the records, as `hold_stop_records` does, for a step that a stop must not cut (a write
// that leaves a file whole only at its end). When it lets go, a stop signal that came meanwhile
// ends the process before anything else runs in this thread, so the command never goes on, nor
// ends in success, after a stop it held off.
class StopHold {
public:
  StopHold();
  ~StopHold();
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;

private:
  std::unique_lock<std::mutex> m_held;
};

// Records the run led by `leader` (started while `held`); may fail to allocate. A
// `terminal_group` run comes with the terminal's `settings`, taken before it started. A leader
// that is the program itself leads the program's group; a reaper's program group is recorded
// with `record_program_group` once the reaper has told it.
void record_child(const std::unique_lock<std::mutex>& held, RunLeader leader, ChildScope scope,
                  const std::optional<termios>& settings = std::nullopt);
void record_program_group(pid_t leader, pid_t group) noexcept;
// Forgets the run led by `pid`. It must be forgotten before its leader is reaped: until then the
// leader's id names this run's process and cannot be taken by another process.
void forget_child(pid_t pid) noexcept;

// Records the temporary file at `path` (created while `held`); may fail to allocate.
void record_temp_file(const std::unique_lock<std::mutex>& held, const std::string& path);
void forget_temp_file(const std::string& path) noexcept;

} // namespace dorv
