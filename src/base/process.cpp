#include "base/process.hpp"

#include <algorithm>
#include <array>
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

// Children start in a process group of their own, with an empty signal mask and the default
// action for `defaults`: this process ignores SIGPIPE and may block the stop signals, and a child
// should inherit neither.
class SpawnAttributes {
public:
  explicit SpawnAttributes(const std::vector<int>& defaults) {
    ::posix_spawnattr_init(&m_attributes);
    sigset_t set;
    sigemptyset(&set);
    ::posix_spawnattr_setsigmask(&m_attributes, &set);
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

// Starts the child and records it for the stop signals as `scope`, with the terminal's
// `settings` for a `terminal_group`; gives its id, or the error number of the failed start.
std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes,
                                ChildScope scope,
                                const std::optional<termios>& settings = std::nullopt) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto held = hold_stop_records();
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions, attributes, argv.data(), environ);
  if (rc != 0) {
    return std::unexpected(rc);
  }
  try {
    record_child(held, pid, scope, settings);
  } catch (...) {
    ::kill(-pid, SIGKILL);
    (void)wait_for(pid);
    throw;
  }
  return pid;
}

// A child that leads a process group of its own. However its run ends (the child exits, or the
// caller gives up on it or fails), the whole group is killed, so nothing the child started
// outlives the run, and the child is reaped.
class GroupLeader {
public:
  explicit GroupLeader(pid_t pid) : m_pid(pid) {}
  ~GroupLeader() { end(); }
  GroupLeader(const GroupLeader&) = delete;
  GroupLeader& operator=(const GroupLeader&) = delete;

  pid_t pid() const { return m_pid; }

  // Waits for the leader to exit, then ends the group; gives how the leader ended.
  std::expected<ExitStatus, int> wait() {
    // Not reaped yet: until `end`, the leader's id keeps naming its group.
    const auto info = wait_for_exit(m_pid);
    if (!info) {
      return std::unexpected(info.error());
    }
    end();
    return status_from_info(*info);
  }

  void kill_group() const noexcept {
    if (m_pid > 0) {
      ::kill(-m_pid, SIGKILL);
    }
  }

  void end() noexcept {
    if (m_pid <= 0) {
      return;
    }
    kill_group();
    forget_child(m_pid);
    (void)wait_for(m_pid);
    m_pid = -1;
  }

private:
  pid_t m_pid;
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

// Waits for `pid` to exit, without reaping it, or to be stopped; a stop is reported once.
std::expected<siginfo_t, int> wait_for_exit_or_stop(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  if (info.si_code == CLD_STOPPED) {
    // Taken, so that the next wait reports what comes after it; an exit is left waiting.
    siginfo_t taken{};
    ::waitid(P_PID, pid, &taken, WSTOPPED | WNOHANG);
  }
  return info;
}

// The child's group `pid` was stopped (the terminal's suspend key, say). This process's group stops
// as well, with the terminal back and its settings as they were, so that a shell sees its job
// stopped; once continued, the child's group gets the terminal again, with the settings it had
// when it stopped, if this process is in the foreground, and is continued too. A group that no
// shell could continue is not stopped, and the child goes on at once.
void follow_stopped_child(pid_t pid, const std::optional<termios>& settings) {
  std::optional<termios> child_settings;
  if (settings && terminal_held_by(pid)) {
    child_settings = terminal_settings();
  }
  if (settings && take_terminal_back(pid)) {
    restore_terminal(*settings);
  }
  ::kill(0, SIGTSTP);
  if (settings && terminal_held_by(::getpgrp())) {
    if (child_settings) {
      restore_terminal(*child_settings);
    }
    give_terminal(pid);
  }
  ::kill(-pid, SIGCONT);
}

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
                                                  std::string_view input) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  for (const auto* pipe : {&in, &out, &err}) {
    if (!pipe->has_value()) {
      return std::unexpected(run_error(RunFailure::spawn, pipe->error()));
    }
  }
  FileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
  SpawnAttributes attributes(disposition_defaults_for_child(false));
  const auto pid = spawn(program, args, actions.get(), attributes.get(), ChildScope::group);
  if (!pid) {
    return std::unexpected(run_error(RunFailure::spawn, pid.error()));
  }
  // From here on, every way out (an error, an exception) ends the child's group.
  GroupLeader child(*pid);
  in->read.reset();
  out->write.reset();
  err->write.reset();

  UniqueFd to_child = std::move(in->write);
  UniqueFd from_stdout = std::move(out->read);
  UniqueFd from_stderr = std::move(err->read);
  // Once the child has exited, what it wrote is all in the pipes; a process it started may hold
  // them open, so its exit, not the end of its output, ends the run.
  UniqueFd exited = exit_notice(*pid);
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
        child.kill_group();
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
  // As a shell runs its foreground job: the child leads a process group of its own, so that a
  // stop, or its end, takes everything it started, and that group gets the terminal, so the
  // terminal's keys reach the child alone. A program started in the background leaves the
  // terminal to its shell.
  const bool foreground = settings && terminal_held_by(::getpgrp());
  FileActions actions;
  if (foreground) {
    // In the child itself too, before its program runs: a program that reads or sets the
    // terminal at once would otherwise be stopped for doing so from the background.
    ::posix_spawn_file_actions_addtcsetpgrp_np(actions.get(), STDIN_FILENO);
  }
  SpawnAttributes attributes(disposition_defaults_for_child(true));
  // A quit key that reaches this process (its standard input is no terminal, so the child's group
  // does not hold it) would end it without ending the child; it is left alone. Where the stop
  // signals are not handled, the same holds for the interrupt key.
  const bool keep_interrupt = stop_signals_handled();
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
  const auto pid = spawn(program, args, actions.get(), attributes.get(),
                         settings ? ChildScope::terminal_group : ChildScope::group, settings);
  if (!pid) {
    restore();
    fail(os_error_text(pid.error()));
  }
  GroupLeader child(*pid);
  // Already done in the child; done here as well, as shells do, so that the group exists for the
  // terminal whichever of the two runs first. Fails, harmlessly, once the child runs its program.
  ::setpgid(*pid, *pid);
  if (foreground) {
    give_terminal(*pid);
  }
  std::expected<siginfo_t, int> info = wait_for_exit_or_stop(*pid);
  while (info && info->si_code == CLD_STOPPED) {
    follow_stopped_child(*pid, settings);
    info = wait_for_exit_or_stop(*pid);
  }
  // Taken back while the child is still recorded, so that a stop meanwhile takes it back as well.
  if (settings && take_terminal_back(*pid)) {
    restore_terminal(*settings);
  }
  child.end();
  restore();
  if (!info) {
    fail(os_error_text(info.error()));
  }
  return status_from_info(*info);
}

} // namespace dorv
