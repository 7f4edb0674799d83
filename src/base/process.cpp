#include "base/process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/stop_signals.hpp"
#include "base/terminal.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace dorv {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec, so a pipe made for one child never leaks into a child that another
// thread starts at the same moment (which would keep the first child's input from ending).
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
public:
  FileActions() { ::posix_spawn_file_actions_init(&m_actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &m_actions; }

private:
  posix_spawn_file_actions_t m_actions;
};

// Which signals a child starts with blocked.
enum class StartMask {
  // None: this process may block the stop signals, and a program should not inherit that.
  none,
  // All: a reaper takes each one in its turn.
  all,
};

// Children start in a process group of their own, with the signal mask `mask` and the default
// action for `defaults`: this process ignores SIGPIPE, and a child should not inherit that.
class SpawnAttributes {
public:
  SpawnAttributes(const std::vector<int>& defaults, StartMask mask) {
    ::posix_spawnattr_init(&m_attributes);
    sigset_t set;
    if (mask == StartMask::all) {
      sigfillset(&set);
    } else {
      sigemptyset(&set);
    }
    ::posix_spawnattr_setsigmask(&m_attributes, &set);
    sigemptyset(&set);
    for (const int signal_number : defaults) {
      sigaddset(&set, signal_number);
    }
    ::posix_spawnattr_setsigdefault(&m_attributes, &set);
    ::posix_spawnattr_setpgroup(&m_attributes, 0);
    ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &m_attributes; }

private:
  posix_spawnattr_t m_attributes;
};

ExitStatus status_from_wait(int raw) {
  if (WIFSIGNALED(raw)) {
    return {ExitStatus::Kind::signalled, WTERMSIG(raw)};
  }
  return {ExitStatus::Kind::exited, WEXITSTATUS(raw)};
}

std::expected<ExitStatus, int> wait_for(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return status_from_wait(raw);
}

ExitStatus status_from_info(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    return {ExitStatus::Kind::exited, info.si_status};
  }
  return {ExitStatus::Kind::signalled, info.si_status};
}

// Waits for `pid` to exit without reaping it: until it is reaped, its id (and that of a group it
// leads) cannot be taken by another process.
std::expected<siginfo_t, int> wait_for_exit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return info;
}

// The standard streams a child gets: a descriptor of this process each, or -1 to inherit it.
using Streams = std::array<int, 3>;

void add_streams(FileActions& actions, const Streams& streams) {
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) {
      ::posix_spawn_file_actions_adddup2(actions.get(), streams[target], target);
    }
  }
}

std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// A started run: its leader, and the process group its program leads.
struct Started {
  RunLeader leader;
  pid_t group = -1;
};

// Reads the reaper's report: the program's id, or the negated error number of its failed start;
// none when the reaper ended first.
std::optional<int> read_report(int fd) {
  int value = 0;
  char* bytes = reinterpret_cast<char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, bytes + got, sizeof value - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

// Records `leader` for the stop signals as `scope` while `held`; a failure to record ends the
// run at once.
void record_started(const std::unique_lock<std::mutex>& held, RunLeader leader, ChildScope scope,
                    const std::optional<termios>& settings) {
  try {
    record_child(held, leader, scope, settings);
  } catch (...) {
    leader.end();
    (void)wait_for(leader.pid);
    throw;
  }
}

// Starts `program` with `args` behind a reaper (this program started again, see reaper.hpp), so
// that whatever the program starts ends with the run; gives the run, the error number of the
// program's failed start, or none when no reaper could be started at all (no /proc, say).
std::optional<std::expected<Started, int>>
spawn_behind_reaper(const std::string& program, const std::vector<std::string>& args,
                    const Streams& streams, const std::vector<int>& defaults, ReaperMode mode,
                    ChildScope scope, const std::optional<termios>& settings) {
  auto report = make_pipe();
  if (!report) {
    return std::unexpected(report.error());
  }
  if (report->write.get() == k_reaper_report_fd) {
    // Moved, so that the reaper's copy is made by a real duplication, which opens it on exec.
    report->write = UniqueFd(::fcntl(report->write.get(), F_DUPFD_CLOEXEC, k_reaper_report_fd + 1));
    if (!report->write.open()) {
      return std::unexpected(errno);
    }
  }
  FileActions actions;
  add_streams(actions, streams);
  ::posix_spawn_file_actions_adddup2(actions.get(), report->write.get(), k_reaper_report_fd);
  SpawnAttributes attributes(defaults, StartMask::all);
  const std::vector<std::string> args_of_reaper = reaper_arguments(::getpid(), mode, program, args);
  auto argv = argv_of(args_of_reaper);
  pid_t pid = 0;
  {
    const auto held = hold_stop_records();
    if (::posix_spawn(&pid, "/proc/self/exe", actions.get(), attributes.get(), argv.data(),
                      environ) != 0) {
      return std::nullopt;
    }
    record_started(held, {pid, true}, scope, settings);
  }
  report->write.reset();
  const std::optional<int> value = read_report(report->read.get());
  if (value && *value > 0) {
    record_program_group(pid, *value);
    return Started{{pid, true}, *value};
  }
  forget_child(pid);
  (void)wait_for(pid);
  // A reaper that ended before it could tell (killed, say) started nothing that is left.
  return std::unexpected(value ? -*value : ECHILD);
}

// Starts `program` with `args` in a process group of its own, behind a reaper where one can be
// started, and records the run for the stop signals as `scope`, with the terminal's `settings` for
// a `terminal_group`; gives the run, or the error number of the failed start. In `mode`
// `terminal`, the program's group gets the terminal before the program runs.
std::expected<Started, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                  const Streams& streams, const std::vector<int>& defaults,
                                  ReaperMode mode, ChildScope scope,
                                  const std::optional<termios>& settings = std::nullopt) {
  if (auto started = spawn_behind_reaper(program, args, streams, defaults, mode, scope, settings)) {
    return *started;
  }
  // Without a reaper, the program's group is all that its run reaches.
  FileActions actions;
  add_streams(actions, streams);
  if (mode == ReaperMode::terminal) {
    ::posix_spawn_file_actions_addtcsetpgrp_np(actions.get(), STDIN_FILENO);
  }
  SpawnAttributes attributes(defaults, StartMask::none);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  auto argv = argv_of(all);
  pid_t pid = 0;
  const auto held = hold_stop_records();
  const int rc =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) {
    return std::unexpected(rc);
  }
  record_started(held, {pid, false}, scope, settings);
  return Started{{pid, false}, pid};
}

// A run in progress. However it ends (its leader exits, or the caller gives up on it or fails),
// the run is ended, so nothing its program started outlives it, and the leader is reaped; a
// `cancellation` the run was recorded with forgets it first.
class ChildRun {
public:
  explicit ChildRun(RunLeader leader, Cancellation* cancellation = nullptr)
      : m_leader(leader), m_cancellation(cancellation) {}
  ~ChildRun() { end(); }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  pid_t pid() const { return m_leader.pid; }

  // Waits for the leader to exit, then ends the run; gives how the leader ended.
  std::expected<ExitStatus, int> wait() {
    // Not reaped yet: until `end`, the leader's id keeps naming this run's process.
    const auto info = wait_for_exit(m_leader.pid);
    if (!info) {
      return std::unexpected(info.error());
    }
    end();
    return status_from_info(*info);
  }

  void end_run() const noexcept { m_leader.end(); }

  void end() noexcept {
    if (m_leader.pid <= 0) {
      return;
    }
    m_leader.end();
    forget_child(m_leader.pid);
    if (m_cancellation != nullptr) {
      m_cancellation->detach(m_leader.pid);
    }
    (void)wait_for(m_leader.pid);
    m_leader.pid = -1;
  }

private:
  RunLeader m_leader;
  Cancellation* m_cancellation;
};

// A descriptor that becomes readable when `pid` exits, where the system has them.
UniqueFd exit_notice(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads what `fd` has into `out`; gives false at the end of the stream.
std::expected<bool, int> drain_once(int fd, std::string& out) {
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    }
    return std::unexpected(errno);
  }
}

// Reads what the pipe `from` holds now into `out` and closes it; gives the error number of a
// failed read, else 0. What a process still holding the pipe writes meanwhile is not waited for.
int take_buffered(UniqueFd& from, std::string& out) {
  int buffered = 0;
  if (from.open() && ::ioctl(from.get(), FIONREAD, &buffered) != 0) {
    return errno;
  }
  const std::size_t wanted = out.size() + static_cast<std::size_t>(std::max(buffered, 0));
  while (from.open() && out.size() < wanted) {
    const std::size_t before = out.size();
    const auto more = drain_once(from.get(), out);
    if (!more) {
      return more.error();
    }
    if (!*more || out.size() == before) {
      break;
    }
  }
  from.reset();
  return 0;
}

RunError run_error(RunFailure step, int error_number) {
  return {step, os_error_text(error_number)};
}

// What became of child `pid` since it was last asked: it exited (not reaped), it stopped (a stop
// is reported once), or nothing (`si_pid` 0).
std::expected<siginfo_t, int> exit_or_stop_now(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) !=
         0) {
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  if (info.si_pid == pid && info.si_code == CLD_STOPPED) {
    // Taken, so that the next look reports what comes after it; an exit is left waiting.
    siginfo_t taken{};
    ::waitid(P_PID, static_cast<id_t>(pid), &taken, WSTOPPED | WNOHANG);
  }
  return info;
}

// The descriptor of the notice pipe that `note_signal` writes to, -1 while none is open: a signal
// handler can reach nothing else.
std::atomic<int> g_notice_fd{-1};

extern "C" void note_signal(int) {
  const int saved = errno;
  const int fd = g_notice_fd.load();
  if (fd >= 0) {
    const char byte = 0;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// Makes a pipe readable whenever this process is continued (SIGCONT) or a child of it stops,
// continues or exits (SIGCHLD), while it lives, so that a thread waiting for the pipe sees each
// of these. One at a time in a process.
class ChildAndContinueNotice {
public:
  ChildAndContinueNotice() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      fail(os_error_text(errno));
    }
    m_read = UniqueFd(fds[0]);
    m_write = UniqueFd(fds[1]);
    g_notice_fd.store(m_write.get());
    struct sigaction note {};
    note.sa_handler = note_signal;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &note, &m_old_child);
    ::sigaction(SIGCONT, &note, &m_old_continue);
  }
  ~ChildAndContinueNotice() {
    ::sigaction(SIGCHLD, &m_old_child, nullptr);
    ::sigaction(SIGCONT, &m_old_continue, nullptr);
    g_notice_fd.store(-1);
  }
  ChildAndContinueNotice(const ChildAndContinueNotice&) = delete;
  ChildAndContinueNotice& operator=(const ChildAndContinueNotice&) = delete;

  // Forgets the notices so far; what comes after makes the pipe readable again.
  void clear() {
    char buffer[64];
    while (::read(m_read.get(), buffer, sizeof buffer) > 0) {
    }
  }

  // Waits until a notice comes (one that came since the last `clear` counts), or at most
  // `limit` milliseconds (-1: no limit).
  void wait(int limit) {
    pollfd fd{m_read.get(), POLLIN, 0};
    ::poll(&fd, 1, limit);
  }

private:
  UniqueFd m_read;
  UniqueFd m_write;
  struct sigaction m_old_child {};
  struct sigaction m_old_continue {};
};

// How often a run in the background looks whether its shell has brought it to the foreground.
constexpr int k_foreground_check_ms = 50;

// The terminal, shared with a program's group `group` the way a shell shares it with its
// foreground job, through stops and continues of the program and of this process.
class TerminalShare {
public:
  TerminalShare(pid_t group, const std::optional<termios>& settings)
      : m_group(group), m_settings(settings) {}

  // While the program runs, whenever this process's group holds the terminal (at the start, or
  // continued in the foreground by its shell), the program's group gets it, with the settings
  // the program had when it last stopped. Held by the shell (this process continued in the
  // background), the terminal is left alone.
  void hand_over() {
    if (!m_settings || !terminal_held_by(::getpgrp())) {
      return;
    }
    if (m_program_settings) {
      restore_terminal(*m_program_settings);
      m_program_settings.reset();
    }
    give_terminal(m_group);
  }

  // Whether this process's shell may bring it to the foreground without a word: a shell's `fg`
  // continues a job that was stopped, but only hands the terminal to one that runs in the
  // background, so the terminal is then looked at from time to time.
  bool in_background() const {
    return m_settings && !terminal_held_by(::getpgrp()) && !terminal_held_by(m_group);
  }

  // The program was stopped by `signal_number`. A program that read from or set the terminal
  // while this process is in the foreground only lacked the terminal (it had not been handed
  // over yet): it gets it. Otherwise (the terminal's suspend key, say) the terminal comes back
  // with the settings it had before the program started, and this process's group stops as well,
  // by the same signal, so that a shell sees its job stopped; this returns once continued (at
  // once when no shell could continue this group: the stop is then not made).
  void follow_stop(int signal_number) {
    const bool foreground = terminal_held_by(::getpgrp()) || terminal_held_by(m_group);
    if (m_settings && foreground && (signal_number == SIGTTIN || signal_number == SIGTTOU)) {
      return;
    }
    if (m_settings && terminal_held_by(m_group)) {
      m_program_settings = terminal_settings();
    }
    if (m_settings && take_terminal_back(m_group)) {
      restore_terminal(*m_settings);
    }
    // SIGSTOP, which stops also a group that no shell could continue, is followed by the
    // suspend key's signal.
    ::kill(0, signal_number == SIGSTOP ? SIGTSTP : signal_number);
  }

  // The program is over: the terminal comes back as it was before the program started.
  void take_back() const {
    if (m_settings && take_terminal_back(m_group)) {
      restore_terminal(*m_settings);
    }
  }

private:
  pid_t m_group;
  const std::optional<termios>& m_settings;
  std::optional<termios> m_program_settings;
};

std::vector<int> disposition_defaults_for_child(bool keep_terminal_keys) {
  std::vector<int> defaults{SIGPIPE};
  if (keep_terminal_keys) {
    for (const int signal_number : {SIGINT, SIGQUIT}) {
      struct sigaction current {};
      ::sigaction(signal_number, nullptr, &current);
      if (current.sa_handler != SIG_IGN) {
        defaults.push_back(signal_number);
      }
    }
  }
  return defaults;
}

} // namespace

std::string exit_status_text(ExitStatus status) {
  if (status.kind == ExitStatus::Kind::signalled) {
    const char* name = ::sigabbrev_np(status.value);
    if (name == nullptr) {
      return fmt::format("killed by signal {}", status.value);
    }
    return fmt::format("killed by signal {} (SIG{})", status.value, name);
  }
  const auto code = static_cast<std::uint32_t>(status.value);
  if ((code & 0x8000'0000u) != 0) {
    return fmt::format("exit code: 0x{:x}", code);
  }
  return fmt::format("exit code: {}", code);
}

int exit_code_of(ExitStatus status) {
  return status.kind == ExitStatus::Kind::signalled ? 128 + status.value : status.value;
}

std::expected<CapturedRun, RunError> run_captured(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::string_view input,
                                                  Cancellation* cancellation) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  for (const auto* pipe : {&in, &out, &err}) {
    if (!pipe->has_value()) {
      return std::unexpected(run_error(RunFailure::spawn, pipe->error()));
    }
  }
  const auto started =
      spawn(program, args, {in->read.get(), out->write.get(), err->write.get()},
            disposition_defaults_for_child(false), ReaperMode::captured, ChildScope::group);
  if (!started) {
    return std::unexpected(run_error(RunFailure::spawn, started.error()));
  }
  // From here on, every way out (an error, an exception) ends the run.
  ChildRun child(started->leader, cancellation);
  if (cancellation != nullptr) {
    cancellation->attach(started->leader);
  }
  in->read.reset();
  out->write.reset();
  err->write.reset();

  UniqueFd to_child = std::move(in->write);
  UniqueFd from_stdout = std::move(out->read);
  UniqueFd from_stderr = std::move(err->read);
  // Once the child has exited, what it wrote is all in the pipes; a process it started may hold
  // them open, so its exit, not the end of its output, ends the run. (A reaper exits once its
  // program has and what that started is gone.)
  UniqueFd exited = exit_notice(child.pid());
  CapturedRun run;
  const auto give_up = [&](RunFailure step, int error_number) {
    return std::unexpected(run_error(step, error_number));
  };

  std::size_t written = 0;
  if (input.empty()) {
    to_child.reset();
  } else if (!set_nonblocking(to_child.get())) {
    return give_up(RunFailure::write_input, errno);
  }
  for (const UniqueFd* from : {&from_stdout, &from_stderr}) {
    if (exited.open() && !set_nonblocking(from->get())) {
      return give_up(RunFailure::wait, errno);
    }
  }
  while (to_child.open() || from_stdout.open() || from_stderr.open()) {
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    if (to_child.open()) {
      fds[count++] = {to_child.get(), POLLOUT, 0};
    }
    if (from_stdout.open()) {
      fds[count++] = {from_stdout.get(), POLLIN, 0};
    }
    if (from_stderr.open()) {
      fds[count++] = {from_stderr.get(), POLLIN, 0};
    }
    // Last, so that the pipes' news of the same moment (a closed input) is taken first.
    if (exited.open()) {
      fds[count++] = {exited.get(), POLLIN, 0};
    }
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return give_up(RunFailure::wait, errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      const pollfd& ready = fds[i];
      if (ready.revents == 0) {
        continue;
      }
      if (ready.fd == exited.get()) {
        // What the child's processes write from now on is no part of its run.
        child.end_run();
        to_child.reset();
        for (UniqueFd* from : {&from_stdout, &from_stderr}) {
          std::string& into = from == &from_stdout ? run.stdout_bytes : run.stderr_bytes;
          if (const int error_number = take_buffered(*from, into); error_number != 0) {
            return give_up(RunFailure::wait, error_number);
          }
        }
        break;
      }
      if (ready.fd == to_child.get()) {
        // A closed reading end shows as POLLERR; the write then reports it as EPIPE.
        const std::size_t chunk = std::min<std::size_t>(input.size() - written, 1 << 16);
        const ssize_t n = ::write(ready.fd, input.data() + written, chunk);
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          return give_up(RunFailure::write_input, errno);
        }
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        }
        if (written == input.size()) {
          to_child.reset();
        }
        continue;
      }
      const bool is_stdout = ready.fd == from_stdout.get();
      const auto more = drain_once(ready.fd, is_stdout ? run.stdout_bytes : run.stderr_bytes);
      if (!more) {
        return give_up(RunFailure::wait, more.error());
      }
      if (!*more) {
        (is_stdout ? from_stdout : from_stderr).reset();
      }
    }
  }
  const auto status = child.wait();
  if (!status) {
    return std::unexpected(run_error(RunFailure::wait, status.error()));
  }
  run.status = *status;
  return run;
}

ExitStatus run_inherited(const std::string& program, const std::vector<std::string>& args) {
  // Taken before the child starts: once it runs it may change them (a console turns echo off
  // while it reads a line).
  const std::optional<termios> settings = terminal_settings();
  // As a shell runs its foreground job: the program leads a process group of its own, so that a
  // stop, or its end, takes everything it started, and that group gets the terminal, so the
  // terminal's keys reach the program alone. A program started in the background gets the
  // terminal once its shell brings this process to the foreground.
  const bool foreground = settings && terminal_held_by(::getpgrp());
  // A quit key that reaches this process (its standard input is no terminal, so the child's group
  // does not hold it) would end it without ending the child; it is left alone. Where the stop
  // signals are not handled, the same holds for the interrupt key.
  const bool keep_interrupt = stop_signals_handled();
  // Taken before the keys are ignored here: the child gets the default action of each key that
  // this process does not ignore.
  const std::vector<int> defaults = disposition_defaults_for_child(true);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_interrupt {};
  struct sigaction old_quit {};
  if (!keep_interrupt) {
    ::sigaction(SIGINT, &ignore, &old_interrupt);
  }
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  const auto restore = [&] {
    if (!keep_interrupt) {
      ::sigaction(SIGINT, &old_interrupt, nullptr);
    }
    ::sigaction(SIGQUIT, &old_quit, nullptr);
  };
  std::optional<ChildAndContinueNotice> notice;
  std::expected<Started, int> started = std::unexpected(0);
  try {
    // Before the child starts, so that no change of it is missed.
    notice.emplace();
    started = spawn(program, args, {-1, -1, -1}, defaults,
                    foreground ? ReaperMode::terminal : ReaperMode::follow_stops,
                    settings ? ChildScope::terminal_group : ChildScope::group, settings);
  } catch (...) {
    restore();
    throw;
  }
  if (!started) {
    restore();
    fail(os_error_text(started.error()));
  }
  ChildRun child(started->leader);
  TerminalShare terminal(started->group, settings);
  std::expected<siginfo_t, int> info;
  while (true) {
    notice->clear();
    info = exit_or_stop_now(child.pid());
    if (!info || (info->si_pid != 0 && info->si_code != CLD_STOPPED)) {
      break;
    }
    if (info->si_pid != 0) {
      terminal.follow_stop(info->si_status);
      // Continued by a shell's `fg` or `bg`, which both continue the job: the program goes on,
      // with the terminal when this process is in the foreground.
      terminal.hand_over();
      ::kill(-child.pid(), SIGCONT);
      continue;
    }
    terminal.hand_over();
    notice->wait(terminal.in_background() ? k_foreground_check_ms : -1);
  }
  // Taken back while the child is still recorded, so that a stop meanwhile takes it back as well.
  terminal.take_back();
  child.end();
  notice.reset();
  restore();
  if (!info) {
    fail(os_error_text(info.error()));
  }
  return status_from_info(*info);
}

} // namespace dorv
