#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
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

// Refuses a file of `mode` that a rewrite would turn into a regular file, with "cannot replace {}:
// it is {}, not a regular file". Folders pass: what reads or writes them reports them itself.
void require_replaceable(const std::filesystem::path& path, mode_t mode);

class FileLock;

// Replaces the contents of the file at `path` with `contents` as a whole (through a symbolic
// link, the link's target), holding the file as a `FileLock` does for the time of the write.
// Where the new file can be given everything the old one had (its owner and group, its
// permission bits, every extended attribute, POSIX ACLs included) and the old file has a single
// name, the text goes to a new file beside it, which is flushed and renamed over it, and the
// folder is flushed after: readers see the old file or the new one, and a failure or a stop
// leaves the old one. The new file has no name until it is complete (where the file system has
// unnamed files); it then takes a hidden temporary name for just the moment before the rename.
// Otherwise (a writer that may not give the file its owner, a file with several hard links) the
// file is written in place, keeping its identity, behind a rollback copy of its old text named
// `in_place_copy_name`: a stop signal waits until the file is whole again, and a kill leaves the
// copy, whole, which the next command that opens the file puts back (see `FileLock`).
// Only what a plain write could change is replaced: a target that the caller may not write fails
// with the system's description "at path" the target, and so does a folder in which no file can
// be created; a target that is not a regular file fails as `FileLock` describes.
void replace_file(const std::filesystem::path& path, std::string_view contents);

// The same for the file `held` holds: the one it locked and read, wherever its path leads by
// now. A new file that takes its name is locked before it does, and held with the old one until
// `held` is destroyed, so no other command gets in between before this one ends.
void replace_file(FileLock& held, std::string_view contents);

// The name of the rollback copy of a file's old text that an in-place write keeps beside the
// file named `file_name` while it writes: "." + `file_name` + ".dorv-old".
std::string in_place_copy_name(std::string_view file_name);

enum class LockMode {
  // Held by a command that rewrites the file, from before it reads it to its end.
  exclusive,
  // Held by a command that only reads the file, while it reads it.
  shared,
};

// An advisory lock on the file at `path`, held until destruction. A command that rewrites a file
// takes it exclusive before it reads the file and keeps it to its end, so two such commands
// never interleave: the second one reads what the first one wrote. A command that reads a file
// takes it shared while it reads, so it sees the text before a write or after it, never half of
// it. The path is resolved once, when the lock is taken (every symbolic link followed): the
// command then reads and writes that file (`read_text_file`, `replace_file` with the lock),
// whatever the links name meanwhile. No file is created for it. A path that names no file or a
// folder is not locked (reading it then fails with its own message); one that names anything
// else but a regular file (a FIFO, a device, a socket) fails, for an exclusive lock, with "cannot
// replace {}: it is {}, not a regular file" before it is opened for reading, and is left to the
// reader for a shared one. A wait of more than a second for another command is announced once on
// standard error, and so is a file system on which the file cannot be locked.
// Once the lock is held, the rollback copy of a cut-off in-place write (`in_place_copy_name`) is
// looked for: one found then belongs to a write that no command is doing any more, and its old
// text is put back in place before the file is read (a shared holder takes the lock exclusive for
// that moment), with one line on standard error. Where it cannot be put back, or the copy's name
// is taken by anything but a regular file, the lock fails with a message naming the copy.
class FileLock {
public:
  // Holds nothing.
  FileLock() = default;
  explicit FileLock(const std::filesystem::path& path, LockMode mode = LockMode::exclusive);

  bool locked() const { return m_locked; }
  // Whether the file was opened: a regular file, found and readable.
  bool opened() const { return m_file.open(); }
  // The path as given.
  const std::filesystem::path& path() const { return m_path; }

private:
  friend std::string read_text_file(const FileLock& held);
  friend void replace_file(FileLock& held, std::string_view contents);

  std::filesystem::path m_path;
  // The file as resolved when it was locked: its folder, held open so that its name is looked up
  // there whatever the links on the way name by now, and its name in that folder. The folder is
  // not open when it could not be opened (`m_folder_error` says why).
  UniqueFd m_folder;
  int m_folder_error = 0;
  std::string m_name;
  // The file read and written (opened for writing where permitted, under an exclusive lock: locks
  // over NFS need that). Not open when no regular file could be opened.
  UniqueFd m_file;
  bool m_writable = false;
  bool m_locked = false;
  // The files that this lock's file has replaced, still locked.
  std::vector<UniqueFd> m_replaced;
};

// The text of the file `held` holds, read through the lock; as `read_text_file(path)` when it
// holds nothing.
std::string read_text_file(const FileLock& held);

// The text of the notebook file at `path`, read under a shared `FileLock` (which puts back the
// old text of a cut-off write first) and let go at once.
std::string read_notebook_file(const std::filesystem::path& path);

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
