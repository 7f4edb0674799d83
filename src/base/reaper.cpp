#include "base/reaper.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace dorv {
namespace {

constexpr std::string_view k_reaper_name = "dorv-reaper";

// How long a reaper goes on ending what is below it once the run is over: a process can be stuck
// in the kernel for a while even after SIGKILL; it is then left to end by itself.
constexpr auto k_end_limit = std::chrono::seconds(2);

char mode_letter(ReaperMode mode) {
  switch (mode) {
  case ReaperMode::captured:
    return '-';
  case ReaperMode::follow_stops:
    return 's';
  case ReaperMode::terminal:
    return 't';
  }
  return '-';
}

template <typename Number> std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The parent's id of process `pid`, read from /proc; none once it is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  // "PID (COMM) STATE PPID ...": the command may hold anything, so the last ')' ends it.
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) {
    return std::nullopt;
  }
  const std::string_view stat(buffer, static_cast<std::size_t>(n));
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) {
    return std::nullopt;
  }
  std::string_view rest = stat.substr(close + 4); // past ") S "
  rest = rest.substr(0, rest.find(' '));
  return parse_number<pid_t>(rest);
}

// The ids of every process below this one, from each process's parent in /proc.
std::vector<pid_t> descendants() {
  std::vector<std::pair<pid_t, pid_t>> parents;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return {};
  }
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid) {
      continue;
    }
    if (const auto parent = parent_of(*pid)) {
      parents.emplace_back(*pid, *parent);
    }
  }
  ::closedir(proc);
  std::vector<pid_t> found{::getpid()};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[i]) {
        found.push_back(pid);
      }
    }
  }
  found.erase(found.begin());
  return found;
}

// Waits at most `limit` for a child to change state.
void wait_for_child_signal(std::chrono::milliseconds limit) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  timespec wait{};
  wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(limit).count());
  ::sigtimedwait(&set, nullptr, &wait);
}

// Kills everything below this process and reaps what comes back to it, until nothing is left or
// the time is up.
void end_everything_below() {
  const auto deadline = std::chrono::steady_clock::now() + k_end_limit;
  while (true) {
    pid_t reaped = 0;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 || std::chrono::steady_clock::now() >= deadline) {
      return; // no child left (ECHILD)
    }
    // Parents before their children would do, too: an orphan comes to this process, and the
    // next round finds it.
    for (const pid_t pid : descendants()) {
      ::kill(pid, SIGKILL);
    }
    wait_for_child_signal(std::chrono::milliseconds(20));
  }
}

// Reaps the orphans that have exited; gives the program's wait status once it has exited, its
// process group killed first (until the program is reaped, its id names that group alone).
std::optional<int> reap_exited(pid_t program) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
      return std::nullopt;
    }
    if (info.si_pid != program) {
      ::waitpid(info.si_pid, nullptr, 0);
      continue;
    }
    ::kill(-program, SIGKILL);
    int raw = 0;
    ::waitpid(program, &raw, 0);
    return raw;
  }
}

int end_program(pid_t program) {
  ::kill(-program, SIGKILL);
  int raw = 0;
  while (::waitpid(program, &raw, 0) < 0 && errno == EINTR) {
  }
  return raw;
}

// The signal that stopped the program, once for each stop.
std::optional<int> program_stop(pid_t program) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(program), &info, WSTOPPED | WNOHANG) != 0 ||
      info.si_pid != program || info.si_code != CLD_STOPPED) {
    return std::nullopt;
  }
  return info.si_status;
}

// Stops this process by `signal_number`, as the program was stopped, so that this program's
// parent sees which stop it was (a read from the terminal in the background, say); returns once
// continued. A stop signal that is ignored here stops nothing.
void stop_as(int signal_number) {
  if (signal_number == SIGSTOP) {
    ::kill(::getpid(), SIGSTOP);
    return;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::kill(::getpid(), signal_number);
  // Taken the moment it is unblocked.
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Ends this process as the program ended: with its exit code, or by the signal that ended it.
[[noreturn]] void exit_as(int raw) {
  if (WIFSIGNALED(raw)) {
    const int signal_number = WTERMSIG(raw);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signal_number);
    ::_exit(128 + signal_number);
  }
  ::_exit(WEXITSTATUS(raw));
}

void report(int value) {
  const char* bytes = reinterpret_cast<const char*>(&value);
  std::size_t written = 0;
  while (written < sizeof value) {
    const ssize_t n = ::write(k_reaper_report_fd, bytes + written, sizeof value - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break; // the asker is gone
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(k_reaper_report_fd);
}

// Starts the program in a process group of its own with every signal unblocked; gives its id or
// the error number of the failed start.
std::pair<pid_t, int> start_program(char** argv, ReaperMode mode) {
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (mode == ReaperMode::terminal) {
    // Before the program runs: one that reads or sets the terminal at once would otherwise be
    // stopped for doing so from the background.
    ::posix_spawn_file_actions_addtcsetpgrp_np(&actions, STDIN_FILENO);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return {pid, rc};
}

} // namespace

std::vector<std::string> reaper_arguments(pid_t parent, ReaperMode mode, const std::string& program,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> all{std::string(k_reaper_name), std::to_string(parent),
                               std::string(1, mode_letter(mode)), program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

bool started_as_reaper(int argc, char** argv) noexcept {
  return argc >= 4 && argv[0] == k_reaper_name;
}

void run_reaper(int argc, char** argv) {
  // Started with every signal blocked, so that none falls between its start and here: the
  // program's end, the end of the run and the parent's death are taken one at a time below, and
  // the terminal's keys (when the program holds the terminal) are the program's alone.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_NAME, k_reaper_name.data());
  if (argc < 4) {
    ::_exit(2);
  }
  const auto parent = parse_number<pid_t>(argv[1]);
  const std::string_view letter = argv[2];
  if (!parent || letter.size() != 1) {
    ::_exit(2);
  }
  const ReaperMode mode = letter == "t"   ? ReaperMode::terminal
                          : letter == "s" ? ReaperMode::follow_stops
                                          : ReaperMode::captured;
  // An ignored SIGCHLD would have the system reap the children behind the reaper's back.
  std::signal(SIGCHLD, SIG_DFL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::fcntl(k_reaper_report_fd, F_SETFD, FD_CLOEXEC);
  if (::getppid() != *parent) {
    ::_exit(1); // the run's asker died before the death signal was set: nothing is started
  }
  const auto [program, error] = start_program(argv + 3, mode);
  report(error == 0 ? program : -error);
  if (error != 0) {
    ::_exit(127);
  }

  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  int status = 0;
  while (true) {
    const int signal_number = ::sigwaitinfo(&waited, nullptr);
    if (signal_number == SIGTERM) {
      status = end_program(program);
      break;
    }
    if (mode != ReaperMode::captured) {
      if (const auto stop = program_stop(program)) {
        stop_as(*stop);
        ::kill(-program, SIGCONT);
      }
    }
    if (const auto ended = reap_exited(program)) {
      status = *ended;
      break;
    }
  }
  end_everything_below();
  exit_as(status);
}

void RunLeader::end() const noexcept {
  if (pid <= 0) {
    return;
  }
  if (reaper) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
  } else {
    ::kill(-pid, SIGKILL);
  }
}

} // namespace dorv
