#include "base/cancellation.hpp"

#include <algorithm>
#include <csignal>

namespace dorv {

void Cancellation::cancel() noexcept {
  std::scoped_lock lock(m_mutex);
  m_cancelled = true;
  for (const pid_t leader : m_leaders) {
    ::kill(-leader, SIGKILL);
  }
}

bool Cancellation::cancelled() const noexcept {
  std::scoped_lock lock(m_mutex);
  return m_cancelled;
}

void Cancellation::attach(pid_t leader) {
  std::scoped_lock lock(m_mutex);
  if (m_cancelled) {
    ::kill(-leader, SIGKILL);
  }
  m_leaders.push_back(leader);
}

void Cancellation::detach(pid_t leader) noexcept {
  std::scoped_lock lock(m_mutex);
  std::erase(m_leaders, leader);
}

} // namespace dorv
