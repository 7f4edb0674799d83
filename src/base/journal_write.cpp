#include "base/journal_write.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/stop_signals.hpp"
#include "base/text.hpp"

namespace dorv {

std::string json_quote_path(const std::string& path);

namespace journal_write {
namespace {

using file_io::fail_at_path;
using file_io::fail_errno;
using file_io::sync_file;
using file_io::sync_folder;
using file_io::write_all_at;
using file_io::WriteTarget;

constexpr const char* k_put_back =
    "put back the old text of {} from {}: a dorv command writing it was cut off\n";
constexpr const char* k_cannot_put_back =
    "{} may be half-written: a dorv command writing it was cut off, and its old text cannot be "
    "put back from {}: {}\nTo put it back: cp {} {} && rm {}";
constexpr const char* k_not_a_copy =
    "cannot use {} for the copy of {}: it is {}, not a regular file";

// The copy's path, for messages: beside the file the path leads to.
std::filesystem::path copy_path_of(const std::filesystem::path& path, const std::string& name) {
  return file_io::shown_target(path).parent_path() / in_place_copy_name(name);
}

// Makes the file open at `to` a copy of the whole file open at `from`: in the kernel where it can
// (a file system that shares blocks copies none), else through a buffer.
void copy_contents(int from, int to) {
  off_t in = 0;
  off_t out = 0;
  bool in_kernel = true;
  while (in_kernel) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, std::size_t{1} << 30, 0);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Not between these files or on this kernel: the rest goes through the buffer.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF) {
        fail_errno(errno);
      }
      in_kernel = false;
    }
  }
  if (!in_kernel) {
    std::string buffer(std::size_t{1} << 20, '\0');
    while (true) {
      const ssize_t n = ::pread(from, buffer.data(), buffer.size(), in);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail_errno(errno);
      }
      if (n == 0) {
        break;
      }
      write_all_at(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)), out);
      out += n;
      in += n;
    }
  }
  if (::ftruncate(to, out) != 0) {
    fail_errno(errno);
  }
}

// Puts the copy's text back as the whole content of the file open at `fd`; false when that fails
// too.
bool put_back(int fd, int copy) noexcept {
  try {
    copy_contents(copy, fd);
    return ::fsync(fd) == 0;
  } catch (...) {
    return false;
  }
}

// Fills the new file `copy` with the text of the file open at `from` and flushes it.
void fill_copy(int from, int copy) {
  copy_contents(from, copy);
  sync_file(copy);
}

// Writes the copy of the old text (open at `from`) and names it `copy_name` in `folder` once it is
// whole and flushed, then flushes the folder. Gives the copy, open for reading.
UniqueFd write_copy(int folder, const std::string& copy_name, int from,
                    const std::filesystem::path& copy_path) {
  UniqueFd copy(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (copy.open()) {
    fill_copy(from, copy.get());
    if (file_io::link_unnamed(copy.get(), folder, copy_name)) {
      sync_folder(folder);
      return copy;
    }
    if (errno == EEXIST) {
      fail_at_path(EEXIST, copy_path);
    }
  }
  // No unnamed files here: a temporary name first, which a kill may leave behind but which is
  // never taken for the copy.
  const std::string temp_prefix = copy_name + ".";
  std::string temp_name;
  for (int attempt = 0; attempt < 1000 && !copy.open(); ++attempt) {
    temp_name = temp_prefix + file_io::random_suffix(6);
    copy = UniqueFd(::openat(folder, temp_name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy.open() && errno != EEXIST) {
      fail_at_path(errno, copy_path);
    }
  }
  if (!copy.open()) {
    fail("too many temporary files exist");
  }
  bool moved = false;
  try {
    fill_copy(from, copy.get());
    // Never over a copy already there: that one may be the only whole text.
    moved =
        ::renameat2(folder, temp_name.c_str(), folder, copy_name.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved && (errno != EINVAL ||
                   ::linkat(folder, temp_name.c_str(), folder, copy_name.c_str(), 0) != 0)) {
      fail_at_path(errno, copy_path);
    }
  } catch (...) {
    ::unlinkat(folder, temp_name.c_str(), 0);
    throw;
  }
  if (!moved) {
    ::unlinkat(folder, temp_name.c_str(), 0);
  }
  sync_folder(folder);
  return copy;
}

[[noreturn]] void fail_to_put_back(const std::filesystem::path& path, const std::string& name,
                                   const std::string& reason) {
  const std::string copy = copy_path_of(path, name).string();
  const std::string file = file_io::shown_target(path).string();
  failf(k_cannot_put_back, path_hint(path), path_hint(copy), reason, shell_path_word(copy),
        shell_path_word(file), shell_path_word(copy));
}

} // namespace

void write_in_place(const WriteTarget& target, int write_fd, std::string_view contents) {
  UniqueFd opened;
  int read_fd = target.old_fd;
  if (read_fd < 0) {
    opened = UniqueFd(::openat(target.folder, target.name.c_str(),
                               O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.open()) {
      fail_at_path(errno, target.shown);
    }
    read_fd = opened.get();
  }
  const std::string copy_name = in_place_copy_name(target.name);
  const std::filesystem::path copy_path = copy_path_of(target.path, target.name);
  // A stop signal waits until the file is whole again and the copy gone; only a kill comes
  // between, and the next command puts the old text back from the copy.
  const StopHold held;
  const UniqueFd copy = write_copy(target.folder, copy_name, read_fd, copy_path);
  try {
    write_all_at(write_fd, contents);
    if (::ftruncate(write_fd, static_cast<off_t>(contents.size())) != 0) {
      fail_errno(errno);
    }
    sync_file(write_fd);
  } catch (...) {
    if (put_back(write_fd, copy.get())) {
      // The failure reported is the write's; the folder's flush is only a better chance.
      ::unlinkat(target.folder, copy_name.c_str(), 0);
      ::fsync(target.folder);
      throw;
    }
    const Error error = current_exception_as_error();
    throw Error(fmt::format("{}; the old text is kept in {}", error.message(),
                            json_quote_path(copy_path.string())));
  }
  // The commit: from here on the new text stands. A copy that cannot be removed would undo the
  // write at the next command, so the write is undone now and fails.
  if (::unlinkat(target.folder, copy_name.c_str(), 0) != 0) {
    const int error = errno;
    put_back(write_fd, copy.get());
    fail_at_path(error, copy_path);
  }
  sync_folder(target.folder);
}

bool cut_off_copy_exists(int folder, const std::string& name, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstatat(folder, in_place_copy_name(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    fail_at_path(errno, copy_path_of(path, name));
  }
  if (!S_ISREG(info.st_mode)) {
    failf(k_not_a_copy, path_hint(copy_path_of(path, name)), path_hint(path),
          file_io::kind_of_file(info.st_mode));
  }
  return true;
}

void put_back_cut_off_write(int folder, const std::string& name, const std::filesystem::path& path,
                            int fd, int open_error) {
  const StopHold held;
  if (fd < 0) {
    fail_to_put_back(path, name, os_error_text(open_error));
  }
  const std::string copy_name = in_place_copy_name(name);
  const UniqueFd copy(
      ::openat(folder, copy_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!copy.open()) {
    fail_to_put_back(path, name, os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(copy.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    failf(k_not_a_copy, path_hint(copy_path_of(path, name)), path_hint(path),
          file_io::kind_of_file(info.st_mode));
  }
  try {
    copy_contents(copy.get(), fd);
    sync_file(fd);
    if (::unlinkat(folder, copy_name.c_str(), 0) != 0) {
      fail_errno(errno);
    }
    sync_folder(folder);
  } catch (const Error& error) {
    fail_to_put_back(path, name, error.message());
  }
  file_io::print_stderr(
      fmt::format(k_put_back, path_hint(path), path_hint(copy_path_of(path, name))));
}

} // namespace journal_write
} // namespace dorv
