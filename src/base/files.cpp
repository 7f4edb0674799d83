#include "base/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_flags.hpp"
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

// How long a command waits for another one's lock before it says that it waits.
constexpr auto k_lock_patience = std::chrono::seconds(1);
constexpr const char* k_waiting = "waiting for another dorv command writing {}...\n";
constexpr const char* k_not_locked =
    "warning: cannot lock {}: {}; a dorv command writing it at the same time may lose changes\n";

void print_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

mode_t creation_mode() { return 0666 & ~current_umask(); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path shown when a write fails: the path as given, or a symbolic link's target.
std::filesystem::path shown_target(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::is_symlink(path, ignored)) {
    auto resolved = std::filesystem::canonical(path, ignored);
    if (!ignored) {
      return resolved;
    }
  }
  return path;
}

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

// Opens the file `name` in `folder` for reading and writing, or for reading alone where writing
// is not permitted. Not blocking: a FIFO put in the file's place would otherwise wait for a
// writer; and never through a link, which would lead out of the folder resolved.
std::pair<UniqueFd, bool> open_existing(int folder, const std::string& name) {
  constexpr int flags = O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | flags));
  if (fd.open()) {
    return {std::move(fd), true};
  }
  return {UniqueFd(::openat(folder, name.c_str(), O_RDONLY | flags)), false};
}

// Waits for the exclusive lock on `fd`, saying once (`told`) on standard error when the wait
// takes more than a moment. Gives 0, or the error number when the file cannot be locked.
int take_lock(int fd, const std::filesystem::path& path, std::atomic<bool>& told) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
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
            print_stderr(text);
          }
        });
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Writes all of `data` to `fd` from `offset` on.
void write_all_at(int fd, std::string_view data, off_t offset = 0) {
  while (!data.empty()) {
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

// All of the file open at `fd`, from its start.
std::string read_from_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    fail_errno(errno);
  }
  return read_all(fd);
}

void sync_file(int fd) {
  if (::fsync(fd) != 0) {
    fail_errno(errno);
  }
}

// Flushes the folder's entries, so that a rename or a new name survives a crash. A folder opened
// only as a path (one that may not be listed) or a file system that cannot flush folders skips it.
void sync_folder(int folder) {
  if (::fsync(folder) != 0 && errno != EBADF && errno != EINVAL) {
    fail_errno(errno);
  }
}

// The names of the extended attributes of the file open at `fd`; none where the file system has
// none; nothing when they cannot be read.
std::optional<std::vector<std::string>> attribute_names(int fd) {
  while (true) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) {
        return std::vector<std::string>{};
      }
      return std::nullopt;
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) {
        continue; // grew meanwhile
      }
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(got));
    std::vector<std::string> names;
    for (std::size_t start = 0; start < buffer.size();) {
      const std::size_t end = buffer.find('\0', start);
      names.push_back(buffer.substr(start, end - start));
      start = end == std::string::npos ? buffer.size() : end + 1;
    }
    return names;
  }
}

std::optional<std::string> attribute_value(int fd, const std::string& name) {
  while (true) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) {
      return std::nullopt;
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) {
      return std::nullopt;
    }
  }
}

// Gives the file `to` exactly the extended attributes of the file `from` (an ACL is one: it
// lives in "system.posix_acl_access"); false when one of them cannot be read or set.
bool copy_attributes(int from, int to) {
  const auto wanted = attribute_names(from);
  const auto present = attribute_names(to);
  if (!wanted || !present) {
    return false;
  }
  // The new file may have got some of its own (an ACL inherited from the folder's default one).
  for (const std::string& name : *present) {
    if (std::ranges::find(*wanted, name) == wanted->end() &&
        ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  for (const std::string& name : *wanted) {
    const auto value = attribute_value(from, name);
    if (!value || ::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) {
      return false;
    }
  }
  return true;
}

// Gives the new file `fd` the owner, group, extended attributes and permission bits of the old
// file `old` (open at `old_fd`, when it could be opened); false when this process may not.
bool give_identity(int fd, int old_fd, const struct stat& old) {
  if (old_fd < 0) {
    return false;
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    fail_errno(errno);
  }
  // Giving a file away needs a privilege, and so does a group the writer is not a member of.
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    if (errno == EPERM) {
      return false;
    }
    fail_errno(errno);
  }
  if (!copy_attributes(old_fd, fd)) {
    return false;
  }
  // Last: a change of owner clears some bits, and the creation mask may have narrowed them.
  if (::fchmod(fd, old.st_mode & 07777) != 0) {
    if (errno == EPERM) {
      return false;
    }
    fail_errno(errno);
  }
  // The system may drop a bit silently (a set-group-ID bit for a group the writer is not in).
  if (::fstat(fd, &now) != 0) {
    fail_errno(errno);
  }
  return now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
         (now.st_mode & 07777) == (old.st_mode & 07777);
}

// The file to write and what it takes from the file it replaces.
struct Target {
  int folder = -1;
  const std::string& name;
  // For messages.
  const std::filesystem::path& path;
  const std::filesystem::path& shown;
  // The file replaced (-1 for a new file, or one that could not be opened), and its status.
  int old_fd = -1;
  std::optional<struct stat> old;
};

// Fills the new file `fd` and gives it what the old file had; false when it cannot have it all.
bool fill_new_file(const Target& target, int fd, mode_t mode, std::string_view contents) {
  // Nobody knows the file yet, so this never waits; it holds the file from the moment it takes
  // the target's name.
  ::flock(fd, LOCK_EX);
  if (target.old && !copy_attribute_flags(target.old_fd, fd)) {
    return false;
  }
  write_all(fd, contents);
  if (target.old) {
    if (!give_identity(fd, target.old_fd, *target.old)) {
      return false;
    }
  } else if (::fchmod(fd, mode) != 0) {
    fail_errno(errno);
  }
  sync_file(fd);
  return true;
}

// Gives the unnamed file `fd` the name `name` in `folder`; false when neither way of naming it
// works here.
bool link_unnamed(int fd, int folder, const std::string& name) {
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  // Naming a file by its descriptor needs a privilege; its /proc entry does not.
  const std::string by_proc = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, by_proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

enum class Replaced { yes, unsupported, not_wholly };

// Fails for the rename of the new file `temp_name` over the target, refused with `error`: names
// the target, removes the new file, and names it too where it stays.
[[noreturn]] void fail_rename(const Target& target, const std::string& temp_name, int error) {
  std::string message =
      fmt::format("{} at path {}", os_error_text(error), json_quote_path(target.shown.string()));
  if (::unlinkat(target.folder, temp_name.c_str(), 0) != 0 && errno != ENOENT) {
    message += fmt::format("; the new text is left in {}",
                           json_quote_path((target.shown.parent_path() / temp_name).string()));
  }
  fail(message);
}

// The contents go to an unnamed file in the folder, which gets a name only once it is written
// and flushed, and loses it at once to the rename over the target. A process killed at any
// other moment leaves nothing behind; only between those two calls does the temporary name exist.
Replaced replace_through_unnamed_file(const Target& target, mode_t mode, std::string_view contents,
                                      UniqueFd& fresh) {
  UniqueFd fd(::openat(target.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (!fd.open()) {
    // The file system or the kernel has no unnamed files; any other cause shows again, with
    // its path, when the named file is created.
    return Replaced::unsupported;
  }
  if (!fill_new_file(target, fd.get(), mode, contents)) {
    return Replaced::not_wholly;
  }
  const std::string prefix = "." + target.name + ".";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The name is ready before the file gets it, so nothing runs between link and rename; a stop
    // signal waits for both.
    const std::string temp_name = prefix + random_suffix(6);
    const auto held = hold_stop_records();
    if (!link_unnamed(fd.get(), target.folder, temp_name)) {
      if (errno == EEXIST) {
        continue;
      }
      return Replaced::unsupported;
    }
    if (::renameat(target.folder, temp_name.c_str(), target.folder, target.name.c_str()) != 0) {
      fail_rename(target, temp_name, errno);
    }
    fresh = std::move(fd);
    return Replaced::yes;
  }
  fail("too many temporary files exist");
}

// The way for file systems without unnamed files: a new file under a temporary name, removed
// again when writing fails (a stop signal waits until it is renamed or removed). A folder in
// which no file can be created is reported as the target's failure: the temporary name means
// nothing to the user.
Replaced replace_through_named_file(const Target& target, mode_t mode, std::string_view contents,
                                    UniqueFd& fresh) {
  const auto held = hold_stop_records();
  const std::string prefix = "." + target.name + ".";
  std::string temp_name;
  UniqueFd fd;
  for (int attempt = 0; attempt < 1000 && !fd.open(); ++attempt) {
    temp_name = prefix + random_suffix(6);
    fd = UniqueFd(::openat(target.folder, temp_name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.open() && errno != EEXIST) {
      fail_at_path(errno, target.shown);
    }
  }
  if (!fd.open()) {
    fail("too many temporary files exist");
  }
  try {
    if (!fill_new_file(target, fd.get(), mode, contents)) {
      ::unlinkat(target.folder, temp_name.c_str(), 0);
      return Replaced::not_wholly;
    }
    if (::renameat(target.folder, temp_name.c_str(), target.folder, target.name.c_str()) != 0) {
      fail_rename(target, temp_name, errno);
    }
  } catch (...) {
    ::unlinkat(target.folder, temp_name.c_str(), 0);
    throw;
  }
  fresh = std::move(fd);
  return Replaced::yes;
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

// Writes `contents` over the old file itself, open for writing at `write_fd`, as a careful editor
// saves: a complete copy of the old text beside it first, flushed and named for good, then the new
// text, flushed, then the copy removed.
void write_in_place(const Target& target, int write_fd, std::string_view contents) {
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
  // A stop signal waits until the file is whole again and the copy gone; only a kill comes
  // between.
  const auto held = hold_stop_records();
  if (::unlinkat(target.folder, copy_name.c_str(), 0) != 0 && errno != ENOENT) {
    fail_at_path(errno, target.shown);
  }
  UniqueFd copy(::openat(target.folder, copy_name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.open()) {
    fail_at_path(errno, target.shown.parent_path() / copy_name);
  }
  try {
    copy_contents(read_fd, copy.get());
    sync_file(copy.get());
    sync_folder(target.folder);
  } catch (...) {
    ::unlinkat(target.folder, copy_name.c_str(), 0);
    throw;
  }
  try {
    write_all_at(write_fd, contents);
    if (::ftruncate(write_fd, static_cast<off_t>(contents.size())) != 0) {
      fail_errno(errno);
    }
    sync_file(write_fd);
  } catch (...) {
    if (put_back(write_fd, copy.get())) {
      ::unlinkat(target.folder, copy_name.c_str(), 0);
      throw;
    }
    const Error error = current_exception_as_error();
    const std::filesystem::path copy_path = target.shown.parent_path() / copy_name;
    throw Error(fmt::format("{}; the old text is kept in {}", error.message(),
                            json_quote_path(copy_path.string())));
  }
  ::unlinkat(target.folder, copy_name.c_str(), 0);
}

// Replaces the target's contents as `replace_file` describes; gives the new file that took the
// target's name, or none when the old file was written in place. `writable_fd` is the old file
// open for writing (-1 when it is not).
UniqueFd replace_at(Target& target, int writable_fd, std::string_view contents) {
  if (target.old_fd >= 0) {
    struct stat info {};
    if (::fstat(target.old_fd, &info) != 0) {
      fail_errno(errno);
    }
    target.old = info;
  } else {
    // A link that leads nowhere is replaced by the new file, as a missing file would be.
    struct stat info {};
    if (::fstatat(target.folder, target.name.c_str(), &info, 0) == 0) {
      target.old = info;
    }
  }
  UniqueFd opened;
  if (target.old) {
    require_replaceable(target.path, target.old->st_mode);
    if (S_ISDIR(target.old->st_mode)) {
      fail_errno(EISDIR);
    }
    if (writable_fd < 0) {
      // A plain write checks the file's own protection, which the rename alone would not look at.
      opened = UniqueFd(::openat(target.folder, target.name.c_str(),
                                 O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (!opened.open()) {
        fail_at_path(errno, target.shown);
      }
      writable_fd = opened.get();
    }
  }
  require_folder_for_writing(target.folder, target.shown.parent_path());
  if (!target.old || target.old->st_nlink == 1) {
    const mode_t mode = target.old ? target.old->st_mode & 07777 : creation_mode();
    UniqueFd fresh;
    Replaced replaced = replace_through_unnamed_file(target, mode, contents, fresh);
    if (replaced == Replaced::unsupported) {
      replaced = replace_through_named_file(target, mode, contents, fresh);
    }
    if (replaced == Replaced::yes) {
      sync_folder(target.folder);
      return fresh;
    }
  }
  write_in_place(target, writable_fd, contents);
  return UniqueFd();
}

} // namespace

std::string in_place_copy_name(std::string_view file_name) {
  return fmt::format(".{}.dorv-old", file_name);
}

void replace_file(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path shown = shown_target(path);
  auto [located, error] = locate(path);
  if (error != 0) {
    fail_at_path(error, shown);
  }
  auto [old, writable] = open_existing(located.folder.get(), located.name);
  Target target{.folder = located.folder.get(),
                .name = located.name,
                .path = path,
                .shown = shown,
                .old_fd = old.get(),
                .old = std::nullopt};
  replace_at(target, writable ? old.get() : -1, contents);
}

void replace_file(FileLock& held, std::string_view contents) {
  if (!held.m_file.open()) {
    replace_file(held.m_path, contents);
    return;
  }
  const std::filesystem::path shown = shown_target(held.m_path);
  Target target{.folder = held.m_folder.get(),
                .name = held.m_name,
                .path = held.m_path,
                .shown = shown,
                .old_fd = held.m_file.get(),
                .old = std::nullopt};
  UniqueFd fresh = replace_at(target, held.m_writable ? held.m_file.get() : -1, contents);
  if (fresh.open()) {
    // The old file stays locked too: a command that opened it before the rename waits for this
    // one to end, then finds the name taken by the new file and locks that.
    held.m_replaced.push_back(std::move(held.m_file));
    held.m_file = std::move(fresh);
    held.m_writable = true;
  }
}

FileLock::FileLock(const std::filesystem::path& path) : m_path(path) {
  auto [located, error] = locate(path);
  if (error != 0) {
    return;
  }
  std::atomic<bool> told{false};
  while (true) {
    struct stat named {};
    if (::fstatat(located.folder.get(), located.name.c_str(), &named, 0) != 0 ||
        S_ISDIR(named.st_mode)) {
      return;
    }
    require_replaceable(path, named.st_mode);
    auto [fd, writable] = open_existing(located.folder.get(), located.name);
    if (!fd.open()) {
      return;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || S_ISDIR(opened.st_mode)) {
      return;
    }
    require_replaceable(path, opened.st_mode);
    if (const int lock_error = take_lock(fd.get(), path, told); lock_error != 0) {
      // A file system without locks: the command goes on as it would without them, and says so.
      print_stderr(fmt::format(k_not_locked, path_hint(path), os_error_text(lock_error)));
    } else {
      // A writer that held the lock before may have renamed its result over the name; that new
      // file is the one to read, so it is the one to lock.
      struct stat current {};
      if (::fstatat(located.folder.get(), located.name.c_str(), &current, AT_SYMLINK_NOFOLLOW) !=
              0 ||
          !same_file(current, opened)) {
        continue;
      }
      m_locked = true;
    }
    m_folder = std::move(located.folder);
    m_name = std::move(located.name);
    m_file = std::move(fd);
    m_writable = writable;
    return;
  }
}

std::string read_text_file(const FileLock& held) {
  if (!held.m_file.open()) {
    return read_text_file(held.m_path);
  }
  std::string text = read_from_start(held.m_file.get());
  if (!is_valid_utf8(text)) {
    fail("stream did not contain valid UTF-8");
  }
  return text;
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
