#include "base/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/stop_signals.hpp"
#include "base/text.hpp"

namespace dorv {

std::string json_quote_path(const std::string& path);

namespace {

[[noreturn]] void fail_errno(int error_number) { fail(os_error_text(error_number)); }

std::string read_all(int fd) {
  std::string data;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    data.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_errno(errno);
    }
    if (n == 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Fails with the system's description of `error_number` "at path" `path`.
[[noreturn]] void fail_at_path(int error_number, const std::filesystem::path& path) {
  fail(fmt::format("{} at path {}", os_error_text(error_number), json_quote_path(path.string())));
}

std::string random_suffix(std::size_t length) {
  static constexpr char k_chars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof k_chars - 2);
  std::string suffix;
  for (std::size_t i = 0; i < length; ++i) {
    suffix.push_back(k_chars[pick(engine)]);
  }
  return suffix;
}

// Creates a new file exclusively in `directory` named `prefix` and six random characters. A
// failure names `shown`, or the new file's own name when there is none.
std::pair<std::filesystem::path, int>
create_exclusive(const std::filesystem::path& directory, std::string_view prefix, mode_t mode,
                 const std::filesystem::path* shown = nullptr) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::filesystem::path candidate = directory / (std::string(prefix) + random_suffix(6));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      return {std::move(candidate), fd};
    }
    if (errno != EEXIST) {
      fail_at_path(errno, shown != nullptr ? *shown : candidate);
    }
  }
  fail("too many temporary files exist");
}

std::string_view kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a special file";
}

// Refuses a file of `mode` that a rewrite would turn into a regular file. Folders pass: what
// reads or writes them reports them itself.
void require_replaceable(const std::filesystem::path& path, mode_t mode) {
  if (!S_ISREG(mode) && !S_ISDIR(mode)) {
    failf("cannot replace {}: it is {}, not a regular file", path_hint(path), kind_of_file(mode));
  }
}

} // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string path_hint(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string read_text_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail_errno(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
    fail_errno(EISDIR);
  }
  std::string text = read_all(fd.get());
  if (!is_valid_utf8(text)) {
    fail("stream did not contain valid UTF-8");
  }
  return text;
}

std::string read_stdin_text() {
  std::string text = read_all(STDIN_FILENO);
  if (!is_valid_utf8(text)) {
    fail("stream did not contain valid UTF-8");
  }
  return text;
}

namespace {

// What the new file takes over from the file it replaces.
struct Kept {
  mode_t mode = 0;
  // Owner and group, when there is a file to replace.
  std::optional<std::pair<uid_t, gid_t>> owner;
};

// The bits, owner and group of `target`, after checking that a plain write to it would be
// allowed; for a new file, the bits it gets under the creation mask.
Kept kept_from(const std::filesystem::path& path, const std::filesystem::path& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return {.mode = 0666 & ~mask, .owner = std::nullopt};
  }
  require_replaceable(path, info.st_mode);
  // A plain write checks the file's own protection, which the rename alone would not look at.
  if (!S_ISDIR(info.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    fail_at_path(errno, target);
  }
  return {.mode = info.st_mode & 07777, .owner = std::pair{info.st_uid, info.st_gid}};
}

// Writes `contents` to `fd`, gives it the owner and group in `kept` as far as this process may
// and exactly the bits `kept.mode` (the creation mask may have narrowed them, and a change of
// owner clears some), and flushes it to the disk.
void fill_and_sync(int fd, const Kept& kept, std::string_view contents) {
  write_all(fd, contents);
  if (kept.owner) {
    const auto [uid, gid] = *kept.owner;
    // Giving a file away needs a privilege; keeping at least the group may still be allowed.
    if (::fchown(fd, uid, gid) != 0) {
      if (errno != EPERM) {
        fail_errno(errno);
      }
      if (::fchown(fd, static_cast<uid_t>(-1), gid) != 0 && errno != EPERM) {
        fail_errno(errno);
      }
    }
  }
  if (::fchmod(fd, kept.mode) != 0) {
    fail_errno(errno);
  }
  if (::fsync(fd) != 0) {
    fail_errno(errno);
  }
}

// Gives the unnamed file `fd` the name `name`; false when neither way of naming it works here.
bool link_unnamed(int fd, const std::filesystem::path& name) {
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  // Naming a file by its descriptor needs a privilege; its /proc entry does not.
  const std::string by_proc = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

enum class Replaced { yes, unsupported };

// The contents go to an unnamed file in `directory`, which gets a name only once it is written
// and flushed, and loses it at once to the rename over `target`. A process killed at any other
// moment leaves nothing behind; only between those two calls does the temporary name exist.
Replaced replace_through_unnamed_file(const std::filesystem::path& directory,
                                      const std::filesystem::path& target, const Kept& kept,
                                      std::string_view contents) {
  UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kept.mode));
  if (fd.get() < 0) {
    // The file system or the kernel has no unnamed files; any other cause shows again, with
    // its path, when the named file is created.
    return Replaced::unsupported;
  }
  fill_and_sync(fd.get(), kept, contents);
  const std::string prefix = "." + target.filename().string() + ".";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The name is ready before the file gets it, so nothing runs between link and rename.
    const std::filesystem::path temp_path = directory / (prefix + random_suffix(6));
    if (!link_unnamed(fd.get(), temp_path)) {
      if (errno == EEXIST) {
        continue;
      }
      return Replaced::unsupported;
    }
    if (::rename(temp_path.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::unlink(temp_path.c_str());
      fail_errno(error);
    }
    return Replaced::yes;
  }
  fail("too many temporary files exist");
}

// The way for file systems without unnamed files: a new file under a temporary name, removed
// again when writing fails. A folder in which no file can be created is reported as the
// target's failure: the temporary name means nothing to the user.
void replace_through_named_file(const std::filesystem::path& directory,
                                const std::filesystem::path& target, const Kept& kept,
                                std::string_view contents) {
  auto [temp_path, raw_fd] =
      create_exclusive(directory, "." + target.filename().string() + ".", kept.mode, &target);
  UniqueFd fd(raw_fd);
  try {
    fill_and_sync(fd.get(), kept, contents);
    if (::close(fd.release()) != 0) {
      fail_errno(errno);
    }
    if (::rename(temp_path.c_str(), target.c_str()) != 0) {
      fail_errno(errno);
    }
  } catch (...) {
    ::unlink(temp_path.c_str());
    throw;
  }
}

} // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::path target = path;
  std::error_code ignored;
  if (std::filesystem::is_symlink(path, ignored)) {
    const auto resolved = std::filesystem::canonical(path, ignored);
    if (!ignored) {
      target = resolved;
    }
  }
  const Kept kept = kept_from(path, target);
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  if (replace_through_unnamed_file(directory, target, kept, contents) == Replaced::yes) {
    return;
  }
  replace_through_named_file(directory, target, kept, contents);
}

FileLock::FileLock(const std::filesystem::path& path) {
  while (true) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || S_ISDIR(named.st_mode)) {
      return;
    }
    require_replaceable(path, named.st_mode);
    // Not blocking: a FIFO put in the file's place since would otherwise wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
      return;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || S_ISDIR(opened.st_mode)) {
      return;
    }
    require_replaceable(path, opened.st_mode);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        // A file system without locks: the command goes on as it would without them.
        return;
      }
    }
    // A writer that held the lock before may have renamed its result over the path; that new
    // file is the one to read, so it is the one to lock.
    struct stat current {};
    if (::stat(path.c_str(), &current) == 0 && current.st_dev == opened.st_dev &&
        current.st_ino == opened.st_ino) {
      m_fd = std::move(fd);
      return;
    }
  }
}

std::filesystem::path temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') {
    return tmpdir;
  }
  return "/tmp";
}

TempFile::TempFile() {
  // Created and recorded under one hold, so that a stop signal always finds it to remove.
  const auto held = hold_stop_records();
  auto [path, fd] = create_exclusive(temp_directory(), ".tmp", 0600);
  m_path = std::move(path);
  m_fd = fd;
  try {
    record_temp_file(held, m_path.native());
  } catch (...) {
    ::close(m_fd);
    ::unlink(m_path.c_str());
    throw;
  }
}

TempFile::~TempFile() { remove(); }

void TempFile::write_and_close(std::string_view contents) {
  try {
    write_all(m_fd, contents);
  } catch (Error& error) {
    error = Error(fmt::format("{} at path {}", error.message(), json_quote_path(m_path.string())));
    throw error;
  }
  ::close(m_fd);
  m_fd = -1;
}

void TempFile::remove() noexcept {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (!m_path.empty()) {
    ::unlink(m_path.c_str());
    forget_temp_file(m_path.native());
    m_path.clear();
  }
}

std::string json_quote_path(const std::string& path) { return "\"" + utf8_lossy(path) + "\""; }

} // namespace dorv
