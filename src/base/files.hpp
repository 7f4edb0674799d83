#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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
// target's permission bits. A failure leaves the target as it was, and so does a process killed
// on the way: readers see the old file or the new one. The new file has no name until it is
// complete (where the file system has unnamed files); it then takes a hidden temporary name for
// just the moment before the rename, the one instant at which a kill leaves it behind.
void write_file_atomic(const std::filesystem::path& path, std::string_view contents);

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
