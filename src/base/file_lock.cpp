#include "base/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <stop_token>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/journal_write.hpp"

namespace dorv {
namespace {

// How long a command waits for another one's lock before it says that it waits.
constexpr auto k_lock_patience = std::chrono::seconds(1);
constexpr const char* k_waiting = "waiting for another dorv command writing {}...\n";
constexpr const char* k_not_locked =
    "warning: cannot lock {}: {}; a dorv command writing it at the same time may lose changes\n";
constexpr const char* k_not_locked_for_reading =
    "warning: cannot lock {}: {}; a dorv command writing it at the same time may leave it "
    "half-written to this one\n";

// Where a file lives: its folder, open, and its name there, every symbolic link on the way
// resolved now. A path that names nothing yet (a new file, a link to nothing) is taken as it is
// written. Gives the error number when the folder cannot be opened.
struct Located {
  UniqueFd folder;
  std::string name;
};

std::pair<Located, int> locate(const std::filesystem::path& path) {
  std::filesystem::path real = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  Located located;
  located.name = real.filename().native();
  if (located.name.empty() || located.name == "." || located.name == "..") {
    return {std::move(located), EISDIR};
  }
  std::filesystem::path folder = real.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  located.folder = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!located.folder.open()) {
    // A folder that may not be listed can still hold files to write; only its flush is lost.
    located.folder = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  const int error = located.folder.open() ? 0 : errno;
  return {std::move(located), error};
}

// Not blocking: a FIFO put in the file's place would otherwise wait for a writer; and never
// through a link, which would lead out of the folder resolved.
constexpr int k_open_flags = O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// Opens the file `name` in `folder` for reading and writing, or for reading alone where writing
// is not permitted; says which.
std::pair<UniqueFd, bool> open_existing(int folder, const std::string& name) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | k_open_flags));
  if (fd.open()) {
    return {std::move(fd), true};
  }
  return {UniqueFd(::openat(folder, name.c_str(), O_RDONLY | k_open_flags)), false};
}

// Why the file `name` in `folder` cannot be opened for writing.
int write_open_error(int folder, const std::string& name) {
  const UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | k_open_flags));
  return fd.open() ? EBADF : errno;
}

// Waits for the lock `operation` (LOCK_EX or LOCK_SH) on `fd`, saying once (`told`) on standard
// error when the wait takes more than a moment. Gives 0, or the error number when the file
// cannot be locked.
int take_lock(int fd, int operation, const std::filesystem::path& path, std::atomic<bool>& told) {
  if (::flock(fd, operation | LOCK_NB) == 0) {
    return 0;
  }
  if (errno != EWOULDBLOCK && errno != EINTR) {
    return errno;
  }
  // Another command holds the file. The wait itself stays the kernel's; a second thread only
  // speaks up if it lasts.
  std::jthread notice;
  if (!told.load()) {
    notice = std::jthread(
        [&told, text = fmt::format(k_waiting, path_hint(path))](const std::stop_token& stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock hold(mutex);
          if (!wake.wait_for(hold, stop, k_lock_patience, [&] { return stop.stop_requested(); }) &&
              !told.exchange(true)) {
            file_io::print_stderr(text);
          }
        });
  }
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Whether `fd` is still the file that the name `name` in `folder` leads to: a writer that held
// the lock before may have renamed its result over the name, and that new file is the one to read.
bool still_named(int folder, const std::string& name, int fd) {
  struct stat current {};
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 &&
         ::fstatat(folder, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
         file_identity::same_file(current, opened);
}

// Puts back the old text of a cut-off write for a command that holds the file shared and has let
// it go: putting back needs the file to itself. Another command may have done it meanwhile.
// Gives false when the name has meanwhile been given to another file (nothing done).
bool put_back_for_reader(int folder, const std::string& name, const std::filesystem::path& path,
                         std::atomic<bool>& told) {
  auto [fd, writable] = open_existing(folder, name);
  if (!fd.open()) {
    return false;
  }
  if (!writable) {
    journal_write::put_back_cut_off_write(folder, name, path, -1, write_open_error(folder, name));
  }
  if (take_lock(fd.get(), LOCK_EX, path, told) == 0 && !still_named(folder, name, fd.get())) {
    return false;
  }
  if (journal_write::cut_off_copy_exists(folder, name, path)) {
    journal_write::put_back_cut_off_write(folder, name, path, fd.get(), 0);
  }
  return true;
}

} // namespace

FileLock::FileLock(const std::filesystem::path& path, LockMode mode) : m_path(path) {
  auto [located, error] = locate(path);
  if (error != 0) {
    m_folder_error = error;
    return;
  }
  const int folder = located.folder.get();
  const std::string& name = located.name;
  const bool shared = mode == LockMode::shared;
  std::atomic<bool> told{false};
  // Gives whether the file of `file_mode` is one to open and lock; refuses, for a writer, what it
  // may not replace.
  const auto lockable = [&](mode_t file_mode) {
    if (S_ISDIR(file_mode)) {
      return false;
    }
    if (!shared) {
      require_replaceable(path, file_mode);
    }
    return S_ISREG(file_mode);
  };
  while (true) {
    struct stat named {};
    if (::fstatat(folder, name.c_str(), &named, 0) != 0 || !lockable(named.st_mode)) {
      break;
    }
    UniqueFd fd;
    bool writable = false;
    if (shared) {
      fd = UniqueFd(::openat(folder, name.c_str(), O_RDONLY | k_open_flags));
    } else {
      std::tie(fd, writable) = open_existing(folder, name);
    }
    struct stat opened {};
    if (!fd.open() || ::fstat(fd.get(), &opened) != 0 || !lockable(opened.st_mode)) {
      break;
    }
    const int lock_error = take_lock(fd.get(), shared ? LOCK_SH : LOCK_EX, path, told);
    if (lock_error != 0) {
      // A file system without locks: the command goes on as it would without them, and says so.
      const std::string shown = path_hint(path);
      file_io::print_stderr(
          shared ? fmt::format(k_not_locked_for_reading, shown, os_error_text(lock_error))
                 : fmt::format(k_not_locked, shown, os_error_text(lock_error)));
    } else if (!still_named(folder, name, fd.get())) {
      continue;
    }
    if (journal_write::cut_off_copy_exists(folder, name, path)) {
      if (shared) {
        fd.reset();
        put_back_for_reader(folder, name, path, told);
        continue;
      }
      journal_write::put_back_cut_off_write(folder, name, path, writable ? fd.get() : -1,
                                            writable ? 0 : write_open_error(folder, name));
    }
    m_locked = lock_error == 0;
    m_file = std::move(fd);
    m_writable = writable;
    break;
  }
  m_folder = std::move(located.folder);
  m_name = std::move(located.name);
}

} // namespace dorv
