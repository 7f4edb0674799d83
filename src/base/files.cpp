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

void write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::path target = path;
  std::error_code ignored;
  if (std::filesystem::is_symlink(path, ignored)) {
    const auto resolved = std::filesystem::canonical(path, ignored);
    if (!ignored) {
      target = resolved;
    }
  }
  mode_t mode = 0666 & ~[] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }();
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
  }
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  auto [temp_path, raw_fd] = create_exclusive(directory, "." + target.filename().string() + ".", mode);
  Fd fd(raw_fd);
  try {
    // The creation mask may have narrowed the bits; set them exactly.
    if (::fchmod(fd.get(), mode) != 0) {
      fail_errno(errno);
    }
    write_all(fd.get(), contents);
    if (::fsync(fd.get()) != 0) {
      fail_errno(errno);
    }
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

std::filesystem::path temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') {
    return tmpdir;
  }
  return "/tmp";
}

TempFile::TempFile() {
  auto [path, fd] = create_exclusive(temp_directory(), ".tmp", 0600);
  m_path = std::move(path);
  m_fd = fd;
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
    m_path.clear();
  }
}

std::string json_quote_path(const std::string& path) { return "\"" + utf8_lossy(path) + "\""; }

} // namespace dorv
