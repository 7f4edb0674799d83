#pragma once

// The steps every way of reading and writing a file shares: whole reads and writes, flushes, and
// the failures they report. Used by the files module's parts, not by other folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace dorv::file_io {

// Fails with the system's description of `error_number`.
[[noreturn]] void fail_errno(int error_number);
// Fails with the system's description of `error_number` "at path" `path`.
[[noreturn]] void fail_at_path(int error_number, const std::filesystem::path& path);

// All of `fd` from where it stands to its end.
std::string read_all(int fd);
// All of the file open at `fd`, from its start.
std::string read_from_start(int fd);
// Writes all of `data` to `fd` where it stands.
void write_all(int fd, std::string_view data);
// Writes all of `data` to `fd` from `offset` on.
void write_all_at(int fd, std::string_view data, off_t offset = 0);

void sync_file(int fd);
// Flushes the folder's entries, so that a rename, a new name or a removal survives a crash. A
// folder opened only as a path (one that may not be listed) or a file system that cannot flush
// folders skips it.
void sync_folder(int folder);

// `length` random letters and digits, for the names of temporary files.
std::string random_suffix(std::size_t length);

// Gives the unnamed file `fd` (opened with O_TMPFILE) the name `name` in `folder`; false, with
// `errno` set, when neither way of naming it works here (EEXIST: the name is taken).
bool link_unnamed(int fd, int folder, const std::string& name);

// Writes `text` to standard error at once.
void print_stderr(std::string_view text);

// The path shown when a write fails: the path as given, or a symbolic link's target.
std::filesystem::path shown_target(const std::filesystem::path& path);

// "a FIFO", "a directory", ...: what a file of `mode` is, for messages.
std::string_view kind_of_file(mode_t mode);

// The file a write replaces and what the new text takes from the file there now.
struct WriteTarget {
  int folder = -1;
  const std::string& name;
  // For messages.
  const std::filesystem::path& path;
  const std::filesystem::path& shown;
  // The file replaced (-1 for a new file, or one that could not be opened), and its status.
  int old_fd = -1;
  std::optional<struct stat> old;
};

} // namespace dorv::file_io
