#include "base/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/stop_signals.hpp"
#include "base/text.hpp"

namespace dorv {

std::string json_quote_path(const std::string& path);

namespace {

class Fd {
public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

private:
  int m_fd;
};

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

// Creates a new file exclusively in `directory` named `prefix` and six random characters.
std::pair<std::filesystem::path, int> create_exclusive(const std::filesystem::path& directory,
                                                       std::string_view prefix, mode_t mode) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::filesystem::path candidate = directory / (std::string(prefix) + random_suffix(6));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      return {std::move(candidate), fd};
    }
    if (errno != EEXIST) {
      fail(fmt::format("{} at path {}", os_error_text(errno),
                       json_quote_path(candidate.string())));
    }
  }
  fail("too many temporary files exist");
}

} // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string path_hint(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string read_text_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

// The file's bits as the target has them, or as a new file gets them under the creation mask.
mode_t mode_for(const std::filesystem::path& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    return info.st_mode & 07777;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes `contents` to `fd` with exactly the bits `mode` (the creation mask may have narrowed
// them) and flushes it to the disk.
void fill_and_sync(int fd, mode_t mode, std::string_view contents) {
  if (::fchmod(fd, mode) != 0) {
    fail_errno(errno);
  }
  write_all(fd, contents);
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
                                      const std::filesystem::path& target, mode_t mode,
                                      std::string_view contents) {
  Fd fd(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    // The file system or the kernel has no unnamed files; any other cause shows again, with
    // its path, when the named file is created.
    return Replaced::unsupported;
  }
  fill_and_sync(fd.get(), mode, contents);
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
// again when writing fails.
void replace_through_named_file(const std::filesystem::path& directory,
                                const std::filesystem::path& target, mode_t mode,
                                std::string_view contents) {
  auto [temp_path, raw_fd] =
      create_exclusive(directory, "." + target.filename().string() + ".", mode);
  Fd fd(raw_fd);
  try {
    fill_and_sync(fd.get(), mode, contents);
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
  const mode_t mode = mode_for(target);
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  if (replace_through_unnamed_file(directory, target, mode, contents) == Replaced::yes) {
    return;
  }
  replace_through_named_file(directory, target, mode, contents);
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
