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
#include "base/terminal.hpp"

namespace dorv {
namespace {

constexpr int k_stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

struct RecordedChild {
  RunLeader leader;
  ChildScope scope;
  // The process group its program leads, which may hold the terminal; -1 until known.
  pid_t group = -1;
};

struct StopRecords {
  // Held briefly by the threads that start children and create files, and for good by the
  // stop thread once a stop signal has come.
  std::mutex mutex;
  std::vector<RecordedChild> children;
  std::vector<std::string> files;
  // The terminal's settings from before the child that may hold the terminal started: a child
  // killed in the middle of reading a line may leave the terminal without echo.
  std::optional<termios> terminal;
  std::atomic<bool> handled{false};
  // Set by the stop thread as soon as a stop signal has come, before it waits for the records.
  std::atomic<bool> arrived{false};
};

// One per process, like the signals it answers. Never destroyed: a stop signal may come while
// the process exits and its static objects are being destroyed.
StopRecords& records() {
  static StopRecords* const instance = new StopRecords();
  return *instance;
}

const RecordedChild* terminal_child(const StopRecords& held) {
  const auto found = std::ranges::find_if(
      held.children, [](const auto& child) { return child.scope == ChildScope::terminal_group; });
  return found == held.children.end() ? nullptr : &*found;
}

// How long a stop waits, at most, for the killed children to be gone: a process can be stuck in
// the kernel for a while even after SIGKILL.
constexpr auto k_reap_wait = std::chrono::seconds(2);

[[noreturn]] void stop(StopRecords& held, int signal_number) {
  // Back to this process's group before the child's group goes, as a shell takes the terminal
  // back from a job that ended; the settings follow once nothing of the child can change them.
  const RecordedChild* holder = terminal_child(held);
  const bool terminal_ours =
      held.terminal && holder && holder->group > 0 && take_terminal_back(holder->group);
  for (const auto& child : held.children) {
    child.leader.end();
  }
  // The children are reaped here (the threads that started them wait for this lock first), so
  // that none is still alive when this process's own end is seen; a reaper ends what is below
  // it before it exits.
  const auto deadline = std::chrono::steady_clock::now() + k_reap_wait;
  for (const auto& child : held.children) {
    while (::waitpid(child.leader.pid, nullptr, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (terminal_ours) {
    restore_terminal(*held.terminal);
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
    held.arrived.store(true);
    // Taken for good: nothing starts or is recorded any more.
    held.mutex.lock();
    stop(held, signal_number);
  }
}

} // namespace

void handle_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : k_stop_signals) {
    // Ignored from the start: the user asked for the work to go on through this signal. Blocked,
    // it would be kept for the stop thread instead of being dropped.
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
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

StopHold::StopHold() : m_held(records().mutex) {}

StopHold::~StopHold() {
  m_held.unlock();
  StopRecords& all = records();
  if (!all.handled.load()) {
    return;
  }
  // A signal that came while held is either taken by the stop thread already or still pending
  // for it; either way that thread now ends the process, and this one waits for it.
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool stopping = all.arrived.load();
  for (const int signal_number : k_stop_signals) {
    stopping = stopping || sigismember(&pending, signal_number) == 1;
  }
  while (stopping) {
    ::pause();
  }
}

void record_child(const std::unique_lock<std::mutex>& held, RunLeader leader, ChildScope scope,
                  const std::optional<termios>& settings) {
  DORV_ASSERT(held.owns_lock() && held.mutex() == &records().mutex);
  StopRecords& all = records();
  all.children.push_back({leader, scope, leader.reaper ? -1 : leader.pid});
  if (scope == ChildScope::terminal_group) {
    all.terminal = settings;
  }
}

void record_program_group(pid_t leader, pid_t group) noexcept {
  StopRecords& all = records();
  std::scoped_lock lock(all.mutex);
  for (auto& child : all.children) {
    if (child.leader.pid == leader) {
      child.group = group;
    }
  }
}

void forget_child(pid_t pid) noexcept {
  StopRecords& all = records();
  std::scoped_lock lock(all.mutex);
  std::erase_if(all.children, [pid](const auto& child) { return child.leader.pid == pid; });
  if (!terminal_child(all)) {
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
