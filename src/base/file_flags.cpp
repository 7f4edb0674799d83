#include "base/file_flags.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/unique_fd.hpp"

namespace dorv {

std::string json_quote_path(const std::string& path);

namespace {

constexpr const char* k_append_only =
    "folder {} is append-only (chattr +a): no file in it can be replaced or removed";
constexpr const char* k_immutable =
    "folder {} is immutable (chattr +i): no file in it can be created, replaced or removed";
constexpr const char* k_cannot_create = "no file can be created or removed in folder {}: {}";

// The attribute flags a regular file keeps through a write: those its owner may set that say how
// the file is stored or treated. Immutable and append-only files are not written at all; the
// flags that the file system alone sets (extents, inline data, encryption, verity) are its own.
constexpr int k_kept_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                             FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                             FS_NOCOMP_FL | FS_DAX_FL;

// Errors of a file system that has no attribute flags at all.
bool no_flags_here(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// The whole of the small file at `path`, read with plain calls; none when it cannot be read.
std::optional<std::string> read_small_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.open()) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The attribute flags of the folder open at `folder` (possibly only as a path); none when the
// system cannot say.
std::optional<unsigned> folder_flags(int folder) {
  struct statx info {};
  if (::statx(folder, "", AT_EMPTY_PATH, 0, &info) == 0 &&
      (info.stx_attributes_mask & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) ==
          (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) {
    unsigned flags = 0;
    flags |= (info.stx_attributes & STATX_ATTR_APPEND) != 0 ? FS_APPEND_FL : 0U;
    flags |= (info.stx_attributes & STATX_ATTR_IMMUTABLE) != 0 ? FS_IMMUTABLE_FL : 0U;
    return flags;
  }
  // A file system that does not report them that way may still answer the older question, which
  // needs the folder open for reading.
  UniqueFd opened(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (!opened.open() || ::ioctl(opened.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    return std::nullopt;
  }
  return static_cast<unsigned>(flags);
}

// How a message names the folder open at `folder`.
std::string folder_name(int folder, const std::filesystem::path& shown) {
  char target[4096];
  const std::string link = fmt::format("/proc/self/fd/{}", folder);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target && target[0] == '/') {
    return json_quote_path(std::string(target, static_cast<std::size_t>(n)));
  }
  return json_quote_path(shown.empty() ? std::string(".") : shown.string());
}

} // namespace

std::optional<mode_t> umask_from_status(std::string_view status) {
  constexpr std::string_view key = "Umask:";
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) {
      end = status.size();
    }
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) {
      continue;
    }
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    if (line.empty() || line.size() > 4) {
      return std::nullopt;
    }
    mode_t mask = 0;
    for (const char c : line) {
      if (c < '0' || c > '7') {
        return std::nullopt;
      }
      mask = mask * 8 + static_cast<mode_t>(c - '0');
    }
    return mask & 0777;
  }
  return std::nullopt;
}

mode_t umask_from_child() {
  // Where even a child cannot be had, the narrowest mask: a new file then is the writer's alone,
  // which loses nothing and gives nobody else access by mistake.
  constexpr mode_t k_unknown = 077;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return k_unknown;
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    return k_unknown;
  }
  if (child == 0) {
    // Only calls that are safe in the child of a process with several threads.
    const mode_t mask = ::umask(0);
    const ssize_t written = ::write(write_end.get(), &mask, sizeof mask);
    ::_exit(written == static_cast<ssize_t>(sizeof mask) ? 0 : 1);
  }
  write_end.reset();
  mode_t mask = k_unknown;
  ssize_t n = 0;
  do {
    n = ::read(read_end.get(), &mask, sizeof mask);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof mask) ? mask & 0777 : k_unknown;
}

mode_t current_umask() {
  if (const auto status = read_small_file("/proc/self/status")) {
    if (const auto mask = umask_from_status(*status)) {
      return *mask;
    }
  }
  return umask_from_child();
}

bool copy_attribute_flags(int from, int to) {
  int wanted = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0) {
    return no_flags_here(errno);
  }
  wanted &= k_kept_flags;
  int have = 0;
  if (::ioctl(to, FS_IOC_GETFLAGS, &have) != 0) {
    return wanted == 0 && no_flags_here(errno);
  }
  if ((have & k_kept_flags) == wanted) {
    return true;
  }
  int flags = (have & ~k_kept_flags) | wanted;
  if (::ioctl(to, FS_IOC_SETFLAGS, &flags) != 0) {
    return false;
  }
  // Some file systems pass over a flag they do not keep rather than refuse it.
  return ::ioctl(to, FS_IOC_GETFLAGS, &have) == 0 && (have & k_kept_flags) == wanted;
}

void require_folder_for_writing(int folder, const std::filesystem::path& shown) {
  if (const auto flags = folder_flags(folder)) {
    if ((*flags & FS_IMMUTABLE_FL) != 0) {
      fail(fmt::format(k_immutable, folder_name(folder, shown)));
    }
    if ((*flags & FS_APPEND_FL) != 0) {
      fail(fmt::format(k_append_only, folder_name(folder, shown)));
    }
  }
  // The system's own judgement: permission bits, ACLs, a file system mounted read-only.
  if (::faccessat(folder, ".", W_OK | X_OK, 0) != 0) {
    fail(fmt::format(k_cannot_create, folder_name(folder, shown), os_error_text(errno)));
  }
}

void require_folder_for_writing(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    folder = std::filesystem::path(resolved).parent_path();
    std::free(resolved);
  }
  if (folder.empty()) {
    folder = ".";
  }
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.open()) {
    require_folder_for_writing(fd.get(), folder);
  }
  // A folder that cannot be opened is reported by the step that needs it.
}

} // namespace dorv
