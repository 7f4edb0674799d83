#include "base/stop_signals.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace dorv {
namespace {

constexpr int k_stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

struct StopRecords {
  // Held briefly by the threads that start children and create files, and for good by the
  // stop thread once a stop signal has come.
  std::mutex mutex;
  std::vector<std::pair<pid_t, ChildScope>> children;
  std::vector<std::string> files;
  // The terminal's settings from before a child that shares the terminal started: a child killed
  // in the middle of reading a line may leave the terminal without echo.
  std::optional<termios> terminal;
  std::atomic<bool> handled{false};
};

// One per process, like the signals it answers. Never destroyed: a stop signal may come while
// the process exits and its static objects are being destroyed.
StopRecords& records() {
  static StopRecords* const instance = new StopRecords();
  return *instance;
}

bool has_terminal_child(const StopRecords& held) {
  return std::ranges::any_of(held.children,
                             [](const auto& child) { return child.second == ChildScope::process; });
}

// How long a stop waits, at most, for the killed children to be gone: a process can be stuck in
// the kernel for a while even after SIGKILL.
constexpr auto k_reap_wait = std::chrono::seconds(2);

[[noreturn]] void stop(StopRecords& held, int signal_number) {
  for (const auto& [pid, scope] : held.children) {
    ::kill(scope == ChildScope::group ? -pid : pid, SIGKILL);
  }
  // The children are reaped here (the threads that started them wait for this lock first), so
  // that none is still alive when this process's own end is seen.
  const auto deadline = std::chrono::steady_clock::now() + k_reap_wait;
  for (const auto& child : held.children) {
    while (::waitpid(child.first, nullptr, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (held.terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &*held.terminal);
  }
  for (const auto& path : held.files) {
    ::unlink(path.c_str());
  }
  ::_exit(128 + signal_number);
}

void stop_thread_main(sigset_t signals) {
  set_thread_name("stop-signals");
  while (true) {
    siginfo_t info{};
    const int signal_number = ::sigwaitinfo(&signals, &info);
    if (signal_number < 0) {
      continue;
    }
    StopRecords& held = records();
    // Taken for good: nothing starts or is recorded any more.
    held.mutex.lock();
    // The terminal sends its interrupt key to every process of its foreground group; with a
    // child that has the terminal, that key is the child's to answer, as in a shell.
    if (signal_number == SIGINT && info.si_code == SI_KERNEL && has_terminal_child(held)) {
      held.mutex.unlock();
      continue;
    }
    stop(held, signal_number);
  }
}

} // namespace

void handle_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : k_stop_signals) {
    sigaddset(&signals, signal_number);
  }
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
  try {
    std::thread(stop_thread_main, signals).detach();
  } catch (...) {
    // Without the thread the signals keep their usual effect.
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return;
  }
  records().handled.store(true);
}

bool stop_signals_handled() { return records().handled.load(); }

std::unique_lock<std::mutex> hold_stop_records() {
  return std::unique_lock<std::mutex>(records().mutex);
}

void record_child(const std::unique_lock<std::mutex>& held, pid_t pid, ChildScope scope) {
  DORV_ASSERT(held.owns_lock() && held.mutex() == &records().mutex);
  StopRecords& all = records();
  if (scope == ChildScope::process && !all.terminal && ::isatty(STDIN_FILENO) == 1) {
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) == 0) {
      all.terminal = settings;
    }
  }
  all.children.emplace_back(pid, scope);
}

void forget_child(pid_t pid) noexcept {
  StopRecords& all = records();
  std::scoped_lock lock(all.mutex);
  std::erase_if(all.children, [pid](const auto& child) { return child.first == pid; });
  if (!has_terminal_child(all)) {
    all.terminal.reset();
  }
}

void record_temp_file(const std::unique_lock<std::mutex>& held, const std::string& path) {
  DORV_ASSERT(held.owns_lock() && held.mutex() == &records().mutex);
  records().files.push_back(path);
}

void forget_temp_file(const std::string& path) noexcept {
  StopRecords& all = records();
  std::scoped_lock lock(all.mutex);
  const auto found = std::ranges::find(all.files, path);
  if (found != all.files.end()) {
    all.files.erase(found);
  }
}

} // namespace dorv
