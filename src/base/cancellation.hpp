#pragma once

#include <mutex>
#include <sys/types.h>
#include <vector>

#include "base/reaper.hpp"

namespace dorv {

// Lets whoever asked for some work end the child processes that work runs on its behalf: each
// run records its leader while it runs, and `cancel` ends every run recorded
// (`RunLeader::end`), and at once each one recorded later. Shared by the asker and the work; every
// member may be called from any thread.
class Cancellation {
public:
  // Ends the runs now and those still to come. Calling it again does nothing more.
  void cancel() noexcept;

  bool cancelled() const noexcept;

  // Records the run led by `leader`, a child that has not been reaped; ends that run at once when
  // the work was cancelled already. May fail to allocate.
  void attach(RunLeader leader);

  // Forgets the run led by `leader`. Must come before the leader is reaped: until then its id
  // names this run's process and cannot be taken by another process, so a cancel never ends a
  // stranger.
  void detach(pid_t leader) noexcept;

private:
  // Held while a run is ended, so that a detach (and the reaping after it) waits for the end.
  mutable std::mutex m_mutex;
  bool m_cancelled = false;
  std::vector<RunLeader> m_leaders;
};

} // namespace dorv
