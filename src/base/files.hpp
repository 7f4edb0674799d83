#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

class FileLock;

// Replaces the contents of the file at `path` with `contents` as a whole (through a symbolic
// link, the link's target). Where the new file can be given everything the old one had (its
// owner and group, its permission bits, every extended attribute, POSIX ACLs included) and the
// old file has a single name, the text goes to a new file beside it, which is flushed and
// renamed over it, and the folder is flushed after: readers see the old file or the new one, and
// a failure or a stop leaves the old one. The new file has no name until it is complete (where
// the file system has unnamed files); it then takes a hidden temporary name for just the moment
// before the rename.
// Otherwise (a writer that may not give the file its owner, a file with several hard links) the
// file is written in place, keeping its identity: a complete copy of the old text is written
// and flushed beside it first under the name `in_place_copy_name` gives, then the new text over
// the old file, flushed, then the copy is removed. A process killed in between leaves the copy,
// never a torn file without one; a stop signal waits until the file is whole again.
// Only what a plain write could change is replaced: a target that the caller may not write fails
// with the system's description "at path" the target, and so does a folder in which no file can
// be created; a target that is not a regular file fails as `FileLock` describes.
void replace_file(const std::filesystem::path& path, std::string_view contents);

// The same for the file `held` holds: the one it locked and read, wherever its path leads by
// now. A new file that takes its name is locked before it does, and held with the old one until
// `held` is destroyed, so no other command gets in between before this one ends.
void replace_file(FileLock& held, std::string_view contents);

// The name of the copy of a file's old text that an in-place write keeps beside the file named
// `file_name` while it writes: "." + `file_name` + ".dorv-old".
std::string in_place_copy_name(std::string_view file_name);

// An exclusive advisory lock on the file at `path`, held until destruction. A command that
// rewrites a file takes it before it reads the file and keeps it to its end, so two such
// commands never interleave: the second one reads what the first one wrote. The path is resolved
// once, when the lock is taken (every symbolic link followed): the command then reads and writes
// that file (`read_text_file`, `replace_file` with the lock), whatever the links name meanwhile.
// No file is created for it. A path that names no file or a folder is not locked (reading it
// then fails with its own message); one that names anything else but a regular file (a FIFO, a
// device, a socket) fails with "cannot replace {}: it is {}, not a regular file" before it is
// opened for reading. A wait of more than a second for another command is announced once on
// standard error, and so is a file system on which the file cannot be locked.
class FileLock {
public:
  // Holds nothing.
  FileLock() = default;
  explicit FileLock(const std::filesystem::path& path);

  bool locked() const { return m_locked; }
  // The path as given.
  const std::filesystem::path& path() const { return m_path; }

private:
  friend std::string read_text_file(const FileLock& held);
  friend void replace_file(FileLock& held, std::string_view contents);

  std::filesystem::path m_path;
  // The file as resolved when it was locked: its folder, held open so that its name is looked up
  // there whatever the links on the way name by now, and its name in that folder. The folder is
  // not open when nothing could be opened.
  UniqueFd m_folder;
  std::string m_name;
  // The file read and written (opened for writing where permitted: locks over NFS need that).
  UniqueFd m_file;
  bool m_writable = false;
  bool m_locked = false;
  // The files that this lock's file has replaced, still locked.
  std::vector<UniqueFd> m_replaced;
};

// The text of the file `held` holds, read through the lock; as `read_text_file(path)` when it
// holds nothing.
std::string read_text_file(const FileLock& held);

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
