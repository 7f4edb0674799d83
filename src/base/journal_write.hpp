#pragma once

// The write in place, for a file that must stay the same file (several hard links, an owner the
// writer cannot give a new file), kept safe as a database keeps its pages: a rollback copy.
//
// A complete copy of the old text is written beside the file under no name (or a temporary one
// where the file system has no unnamed files), flushed, and only then named
// `in_place_copy_name`, the folder flushed: a file under that name is always whole. Then the new
// text goes over the file and is flushed, and the write is committed by removing the copy (the
// folder flushed). A copy found under that name while no writer holds the file belongs to a write
// that was cut off between: `put_back_cut_off_write` undoes it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_io.hpp"

namespace dorv::journal_write {

// Writes `contents` over the target's file, open for writing at `write_fd`, as described above.
// A stop signal waits until the file is whole (new, or old put back) and the copy gone. When the
// new text cannot be written, the old one is put back and the write fails with its reason.
void write_in_place(const file_io::WriteTarget& target, int write_fd, std::string_view contents);

// Whether the copy of a cut-off write lies beside the file `name` in `folder` (the file at
// `path`, as given). Fails naming the copy when its name is taken by anything but a regular file.
bool cut_off_copy_exists(int folder, const std::string& name, const std::filesystem::path& path);

// Puts the copy's text back over the file, open for writing at `fd` (-1 when it could not be
// opened for writing, for the reason `open_error`), flushes it, removes the copy and flushes the
// folder; says so on standard error in one line. Where that cannot be done, fails with a message
// naming the copy, the file and how to put it back, the copy left as it is.
void put_back_cut_off_write(int folder, const std::string& name, const std::filesystem::path& path,
                            int fd, int open_error);

} // namespace dorv::journal_write
