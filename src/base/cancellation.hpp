#pragma once

#include <mutex>
#include <sys/types.h>
#include <vector>

namespace dorv {

// Lets whoever asked for some work end the child processes that work runs on its behalf: each
// run records the process group its child leads while the child runs, and `cancel` kills every
// group recorded, and at once each one recorded later. Shared by the asker and the work; every
// member may be called from any thread.
class Cancellation {
public:
  // Ends the runs now and those still to come. Calling it again does nothing more.
  void cancel() noexcept;

  bool cancelled() const noexcept;

  // Records the group led by `leader`, a child that has not been reaped; kills that group at once
  // when the work was cancelled already. May fail to allocate.
  void attach(pid_t leader);

  // Forgets the group led by `leader`. Must come before the leader is reaped: until then its id
  // names the group and cannot be taken by another process, so a cancel never kills a stranger.
  void detach(pid_t leader) noexcept;

private:
  // Held while a group is killed, so that a detach (and the reaping after it) waits for the kill.
  mutable std::mutex m_mutex;
  bool m_cancelled = false;
  std::vector<pid_t> m_leaders;
};

} // namespace dorv
