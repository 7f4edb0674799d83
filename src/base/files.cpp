#include "base/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_flags.hpp"
#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/journal_write.hpp"
#include "base/rename_write.hpp"
#include "base/stop_signals.hpp"
#include "base/text.hpp"

namespace dorv {

std::string json_quote_path(const std::string& path);

namespace {

using file_io::fail_at_path;
using file_io::fail_errno;
using file_io::WriteTarget;

// Creates a new file exclusively in `directory` named `prefix` and six random characters.
std::pair<std::filesystem::path, int> create_exclusive(const std::filesystem::path& directory,
                                                       std::string_view prefix, mode_t mode) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::filesystem::path candidate = directory / (std::string(prefix) + file_io::random_suffix(6));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      return {std::move(candidate), fd};
    }
    if (errno != EEXIST) {
      fail_at_path(errno, candidate);
    }
  }
  fail("too many temporary files exist");
}

std::string require_utf8(std::string text) {
  if (!is_valid_utf8(text)) {
    fail("stream did not contain valid UTF-8");
  }
  return text;
}

// Replaces the target's contents as `replace_file` describes; gives the new file that took the
// target's name, or none when the old file was written in place. `writable_fd` is the old file
// open for writing (-1 when it is not).
UniqueFd replace_at(WriteTarget& target, int writable_fd, std::string_view contents) {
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
    const mode_t mode = target.old ? target.old->st_mode & 07777 : file_identity::creation_mode();
    UniqueFd fresh;
    if (rename_write::replace_by_rename(target, mode, contents, fresh) ==
        rename_write::Replaced::yes) {
      return fresh;
    }
  }
  journal_write::write_in_place(target, writable_fd, contents);
  return UniqueFd();
}

} // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string path_hint(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

void require_replaceable(const std::filesystem::path& path, mode_t mode) {
  if (!S_ISREG(mode) && !S_ISDIR(mode)) {
    failf("cannot replace {}: it is {}, not a regular file", path_hint(path),
          file_io::kind_of_file(mode));
  }
}

std::string read_text_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail_errno(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
    fail_errno(EISDIR);
  }
  return require_utf8(file_io::read_all(fd.get()));
}

std::string read_stdin_text() { return require_utf8(file_io::read_all(STDIN_FILENO)); }

std::string read_text_file(const FileLock& held) {
  if (!held.m_file.open()) {
    return read_text_file(held.m_path);
  }
  return require_utf8(file_io::read_from_start(held.m_file.get()));
}

std::string read_notebook_file(const std::filesystem::path& path) {
  const FileLock held(path, LockMode::shared);
  return read_text_file(held);
}

std::string in_place_copy_name(std::string_view file_name) {
  return fmt::format(".{}.dorv-old", file_name);
}

void replace_file(const std::filesystem::path& path, std::string_view contents) {
  FileLock held(path);
  replace_file(held, contents);
}

void replace_file(FileLock& held, std::string_view contents) {
  const std::filesystem::path shown = file_io::shown_target(held.m_path);
  if (!held.m_folder.open()) {
    fail_at_path(held.m_folder_error, shown);
  }
  WriteTarget target{.folder = held.m_folder.get(),
                     .name = held.m_name,
                     .path = held.m_path,
                     .shown = shown,
                     .old_fd = held.m_file.get(),
                     .old = std::nullopt};
  UniqueFd fresh = replace_at(target, held.m_writable ? held.m_file.get() : -1, contents);
  if (fresh.open()) {
    // The old file stays locked too: a command that opened it before the rename waits for this
    // one to end, then finds the name taken by the new file and locks that.
    if (held.m_file.open()) {
      held.m_replaced.push_back(std::move(held.m_file));
    }
    held.m_file = std::move(fresh);
    held.m_writable = true;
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
    file_io::write_all(m_fd, contents);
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
