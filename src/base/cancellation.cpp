/*
 * Keeps the cancelled flag and the recorded leaders under one mutex, so cancel, attach and detach
 * each see the others' changes whole.
 */
#include "base/cancellation.hpp"

#include <algorithm>

namespace dorv {

void Cancellation::cancel() noexcept {
  std::scoped_lock lock(m_mutex);
  m_cancelled = true;
  for (const RunLeader& leader : m_leaders) {
    leader.end();
  }
}

bool Cancellation::cancelled() const noexcept {
  std::scoped_lock lock(m_mutex);
  return m_cancelled;
}

void Cancellation::attach(RunLeader leader) {
  std::scoped_lock lock(m_mutex);
  // A run attached after cancel is ended at once but still recorded, so its later detach finds it
  // as usual.
  if (m_cancelled) {
    leader.end();
  }
  m_leaders.push_back(leader);
}

void Cancellation::detach(pid_t leader) noexcept {
  std::scoped_lock lock(m_mutex);
  std::erase_if(m_leaders, [leader](const RunLeader& run) { return run.pid == leader; });
}

} // namespace dorv
