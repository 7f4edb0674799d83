/*
 * Wraps the changes to the terminal on standard input in a guard that blocks SIGTTOU for the span
 * of one call and then puts back the thread's previous signal mask, so callers that already block
 * it keep it blocked.
 */
#include "base/terminal.hpp"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace dorv {
namespace {

// Blocks SIGTTOU in the calling thread for its lifetime.
class TerminalChangeAllowed {
public:
  TerminalChangeAllowed() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &set, &m_previous);
  }
  ~TerminalChangeAllowed() { ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
  TerminalChangeAllowed(const TerminalChangeAllowed&) = delete;
  TerminalChangeAllowed& operator=(const TerminalChangeAllowed&) = delete;

private:
  // The whole mask from before the constructor ran; the destructor restores it as a whole, rather
  // than unblocking SIGTTOU alone.
  sigset_t m_previous;
};

} // namespace

std::optional<termios> terminal_settings() noexcept {
  termios settings{};
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &settings) != 0) {
    return std::nullopt;
  }
  return settings;
}

bool terminal_held_by(pid_t group) noexcept { return ::tcgetpgrp(STDIN_FILENO) == group; }

void give_terminal(pid_t group) noexcept {
  const TerminalChangeAllowed allowed;
  ::tcsetpgrp(STDIN_FILENO, group);
}

bool take_terminal_back(pid_t group) noexcept {
  const TerminalChangeAllowed allowed;
  if (terminal_held_by(group)) {
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
  }
  // Asks the terminal again rather than trusting tcsetpgrp, so a failed change, or a group that
  // never held the terminal, is reported as it stands now.
  return terminal_held_by(::getpgrp());
}

void restore_terminal(const termios& settings) noexcept {
  const TerminalChangeAllowed allowed;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

} // namespace dorv
