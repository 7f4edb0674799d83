#include "base/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"

extern char** environ;

namespace dorv {
namespace {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  int get() const { return m_fd; }
  bool open() const { return m_fd >= 0; }
  void reset() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

private:
  int m_fd = -1;
};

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

// Children start with an empty signal mask and the default action for `defaults`: this process
// ignores SIGPIPE, and a child should not inherit that.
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
    ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &m_attributes; }

private:
  posix_spawnattr_t m_attributes;
};

// Starts the child; gives its id, or the error number of the failed start.
std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                posix_spawn_file_actions_t* actions,
                                posix_spawnattr_t* attributes) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions, attributes, argv.data(), environ);
  if (rc != 0) {
    return std::unexpected(rc);
  }
  return pid;
}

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

// A child that is not waited for is still reaped, so no finished child stays behind as a zombie.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] { (void)wait_for(pid); }).detach();
  } catch (...) {
    // Without a thread the child stays unreaped until this process ends.
  }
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

RunError run_error(RunFailure step, int error_number) {
  return {step, os_error_text(error_number)};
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
  const auto pid = spawn(program, args, actions.get(), attributes.get());
  if (!pid) {
    return std::unexpected(run_error(RunFailure::spawn, pid.error()));
  }
  in->read.reset();
  out->write.reset();
  err->write.reset();

  UniqueFd to_child = std::move(in->write);
  UniqueFd from_stdout = std::move(out->read);
  UniqueFd from_stderr = std::move(err->read);
  CapturedRun run;
  const auto give_up = [&](RunFailure step, int error_number) {
    to_child.reset();
    from_stdout.reset();
    from_stderr.reset();
    reap_in_background(*pid);
    return std::unexpected(run_error(step, error_number));
  };

  std::size_t written = 0;
  if (input.empty()) {
    to_child.reset();
  } else if (!set_nonblocking(to_child.get())) {
    return give_up(RunFailure::write_input, errno);
  }
  while (to_child.open() || from_stdout.open() || from_stderr.open()) {
    std::array<pollfd, 3> fds{};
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
  const auto status = wait_for(*pid);
  if (!status) {
    return std::unexpected(run_error(RunFailure::wait, status.error()));
  }
  run.status = *status;
  return run;
}

ExitStatus run_inherited(const std::string& program, const std::vector<std::string>& args) {
  SpawnAttributes attributes(disposition_defaults_for_child(true));
  // The terminal sends its interrupt and quit keys to this process too; ignoring them while the
  // child runs leaves them to the child, as a shell does for its foreground job.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_interrupt {};
  struct sigaction old_quit {};
  ::sigaction(SIGINT, &ignore, &old_interrupt);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  const auto restore = [&] {
    ::sigaction(SIGINT, &old_interrupt, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
  };
  const auto pid = spawn(program, args, nullptr, attributes.get());
  if (!pid) {
    restore();
    fail(os_error_text(pid.error()));
  }
  const auto status = wait_for(*pid);
  restore();
  if (!status) {
    fail(os_error_text(status.error()));
  }
  return *status;
}

} // namespace dorv
