#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace dorv {

// The operating system's description of `error_number`: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// A path as typed, for messages; bytes that are not UTF-8 show as U+FFFD.
std::string path_hint(const std::filesystem::path& path);

// The whole file as UTF-8 text. Fails with the system's description, or with
// "stream did not contain valid UTF-8".
std::string read_text_file(const std::filesystem::path& path);

// All of standard input as UTF-8 text.
std::string read_stdin_text();

// Replaces the file at `path` with `contents` as a whole: the text goes to a new file beside the
// target (beside a symbolic link's target), which is flushed and renamed over it, keeping the
// target's permission bits and, where the system permits, its owner and group. A failure leaves
// the target as it was, and so does a process killed on the way: readers see the old file or the
// new one. The new file has no name until it is complete (where the file system has unnamed
// files); it then takes a hidden temporary name for just the moment before the rename, the one
// instant at which a kill leaves it behind.
// Only what a plain write could change is replaced: a target that the caller may not write fails
// with the system's description "at path" the target, and so does a folder in which no file can
// be created; a target that is not a regular file fails as `FileLock` describes.
void write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// An exclusive advisory lock on the file at `path` (through a symbolic link, on its target), held
// until destruction. A command that rewrites a file takes it before it reads the file and keeps it
// past the rename of `write_file_atomic`, so two such commands never interleave: the second one
// reads what the first one wrote. No file is created for it. A path that names no file or a
// folder is not locked (reading it then fails with its own message); one that names anything
// else but a regular file (a FIFO, a device, a socket) fails with "cannot replace {}: it is {},
// not a regular file" before it is opened for reading.
class FileLock {
public:
  // Holds nothing.
  FileLock() = default;
  explicit FileLock(const std::filesystem::path& path);

  bool locked() const { return m_fd.open(); }

private:
  UniqueFd m_fd;
};

// The temporary directory: $TMPDIR when set, else /tmp.
std::filesystem::path temp_directory();

// A file created exclusively in the temporary directory under ".tmp" and six random letters
// and digits; removed by the destructor unless released.
class TempFile {
public:
  TempFile();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // Writes all of `contents` and closes the file, which stays on disk until destruction.
  void write_and_close(std::string_view contents);
  // Deletes the file now; a failure is ignored.
  void remove() noexcept;

private:
  std::filesystem::path m_path;
  int m_fd = -1;
};

} // namespace dorv
