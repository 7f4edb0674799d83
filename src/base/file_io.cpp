/*
 * Holds the low-level steps that the file-writing code shares. Reads and writes loop until all the
 * data has passed, retrying on EINTR, and any other failure leaves as an `Error` carrying the
 * system's text. The other helpers are flushes, random names for temporary files, naming an
 * O_TMPFILE file, and the path and file-kind wording of messages.
 */
#include "base/file_io.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"

namespace dorv {

std::string json_quote_path(const std::string& path);

namespace file_io {

void fail_errno(int error_number) { fail(os_error_text(error_number)); }

void fail_at_path(int error_number, const std::filesystem::path& path) {
  fail(fmt::format("{} at path {}", os_error_text(error_number), json_quote_path(path.string())));
}

std::string read_all(int fd) {
  std::string data;
  struct stat info {};
  // The size only reserves room; the loop still reads to the end. Pipes and devices have no
  // meaningful size, so they get no reservation.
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

std::string read_from_start(int fd) {
  // On success lseek returns the new offset, 0 here; a pipe fails with ESPIPE.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    fail_errno(errno);
  }
  return read_all(fd);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data; the loop drops what was written and sends the rest.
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

void write_all_at(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    // pwrite does not move the file offset, so `offset` is advanced by hand: 10 bytes at 100 with
    // 4 written continue at 104 with 6 left.
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

void sync_file(int fd) {
  if (::fsync(fd) != 0) {
    fail_errno(errno);
  }
}

void sync_folder(int folder) {
  // EBADF comes from a folder opened only as a path and EINVAL from a file system that cannot
  // flush folders; both are passed over.
  if (::fsync(folder) != 0 && errno != EBADF && errno != EINVAL) {
    fail_errno(errno);
  }
}

std::string random_suffix(std::size_t length) {
  // sizeof counts the terminating NUL, so `sizeof k_chars - 2` is the last letter or digit, index
  // 61.
  static constexpr char k_chars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Each thread seeds its own engine once, so threads share no generator state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof k_chars - 2);
  std::string suffix;
  for (std::size_t i = 0; i < length; ++i) {
    suffix.push_back(k_chars[pick(engine)]);
  }
  return suffix;
}

bool link_unnamed(int fd, int folder, const std::string& name) {
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) {
    return true;
  }
  // A taken name stays taken, so the /proc way is not tried.
  if (errno == EEXIST) {
    return false;
  }
  // Naming a file by its descriptor needs a privilege; its /proc entry does not.
  const std::string by_proc = fmt::format("/proc/self/fd/{}", fd);
  // AT_SYMLINK_FOLLOW links the file that the /proc entry points to instead of the entry itself;
  // errno is left by this call when it fails.
  return ::linkat(AT_FDCWD, by_proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

void print_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::filesystem::path shown_target(const std::filesystem::path& path) {
  std::error_code ignored;
  // Only a link is resolved; a dangling one makes canonical fail and the path is shown as given.
  if (std::filesystem::is_symlink(path, ignored)) {
    auto resolved = std::filesystem::canonical(path, ignored);
    if (!ignored) {
      return resolved;
    }
  }
  return path;
}

// Any type not tested here falls through to "a special file".
std::string_view kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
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

} // namespace file_io
} // namespace dorv
