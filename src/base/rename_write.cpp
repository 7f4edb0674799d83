#include "base/rename_write.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_flags.hpp"
#include "base/file_identity.hpp"
#include "base/files.hpp"
#include "base/stop_signals.hpp"

namespace dorv {
std::string json_quote_path(const std::string& path);
} // namespace dorv

namespace dorv::rename_write {
namespace {

using file_io::fail_at_path;
using file_io::fail_errno;
using file_io::link_unnamed;
using file_io::random_suffix;
using file_io::sync_file;
using file_io::write_all;
using file_io::WriteTarget;

// Fills the new file `fd` and gives it what the old file had; false when it cannot have it all.
bool fill_new_file(const WriteTarget& target, int fd, mode_t mode, std::string_view contents) {
  // Nobody knows the file yet, so this never waits; it holds the file from the moment it takes
  // the target's name.
  ::flock(fd, LOCK_EX);
  if (target.old && !copy_attribute_flags(target.old_fd, fd)) {
    return false;
  }
  write_all(fd, contents);
  if (target.old) {
    if (!file_identity::give_identity(fd, target.old_fd, *target.old)) {
      return false;
    }
  } else if (::fchmod(fd, mode) != 0) {
    fail_errno(errno);
  }
  sync_file(fd);
  return true;
}

// `Replaced` and one more outcome: this way of writing is not available here.
enum class Attempt { yes, unsupported, not_wholly };

// Fails for the rename of the new file `temp_name` over the target, refused with `error`: names
// the target, removes the new file, and names it too where it stays.
[[noreturn]] void fail_rename(const WriteTarget& target, const std::string& temp_name, int error) {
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
Attempt replace_through_unnamed_file(const WriteTarget& target, mode_t mode,
                                     std::string_view contents, UniqueFd& fresh) {
  UniqueFd fd(::openat(target.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (!fd.open()) {
    // The file system or the kernel has no unnamed files; any other cause shows again, with
    // its path, when the named file is created.
    return Attempt::unsupported;
  }
  if (!fill_new_file(target, fd.get(), mode, contents)) {
    return Attempt::not_wholly;
  }
  const std::string prefix = "." + target.name + ".";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The name is ready before the file gets it, so nothing runs between link and rename; a stop
    // signal waits for both.
    const std::string temp_name = prefix + random_suffix(6);
    const StopHold held;
    if (!link_unnamed(fd.get(), target.folder, temp_name)) {
      if (errno == EEXIST) {
        continue;
      }
      return Attempt::unsupported;
    }
    if (::renameat(target.folder, temp_name.c_str(), target.folder, target.name.c_str()) != 0) {
      fail_rename(target, temp_name, errno);
    }
    fresh = std::move(fd);
    return Attempt::yes;
  }
  fail("too many temporary files exist");
}

// The way for file systems without unnamed files: a new file under a temporary name, removed
// again when writing fails (a stop signal waits until it is renamed or removed). A folder in
// which no file can be created is reported as the target's failure: the temporary name means
// nothing to the user.
Attempt replace_through_named_file(const WriteTarget& target, mode_t mode,
                                   std::string_view contents, UniqueFd& fresh) {
  const StopHold held;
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
      return Attempt::not_wholly;
    }
    if (::renameat(target.folder, temp_name.c_str(), target.folder, target.name.c_str()) != 0) {
      fail_rename(target, temp_name, errno);
    }
  } catch (...) {
    ::unlinkat(target.folder, temp_name.c_str(), 0);
    throw;
  }
  fresh = std::move(fd);
  return Attempt::yes;
}

} // namespace

Replaced replace_by_rename(const WriteTarget& target, mode_t mode, std::string_view contents,
                           UniqueFd& fresh) {
  Attempt attempt = replace_through_unnamed_file(target, mode, contents, fresh);
  if (attempt == Attempt::unsupported) {
    attempt = replace_through_named_file(target, mode, contents, fresh);
  }
  if (attempt != Attempt::yes) {
    return Replaced::not_wholly;
  }
  file_io::sync_folder(target.folder);
  return Replaced::yes;
}

} // namespace dorv::rename_write
