#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace dorv {

// What a file keeps beyond its text when a write replaces it, and what its folder must allow
// before a write begins.

// The process's file creation mask, read without changing it: setting it for a moment to learn
// it would give a file that another thread creates meanwhile the wrong permissions.
mode_t current_umask();

// The mask that the "Umask:" line of a /proc/self/status text gives; none without such a line.
std::optional<mode_t> umask_from_status(std::string_view status);

// The mask learnt from a child process, which may change its own at will: the way where
// /proc/self/status has no "Umask:" line (no /proc, or an older kernel).
mode_t umask_from_child();

// Gives the new file `to` the attribute flags that the file `from` has (`chattr`: no dump, no
// access time, synchronous writes, no copy on write, compression, ...), before anything is written
// to it (a file system takes some of them only while the file is empty). Flags that the new file
// got from its folder and `from` lacks are cleared. False when `from` cannot be read or `to`
// cannot be given exactly these flags (one that only a privileged process may set, say); a file
// system without attribute flags has none to give.
bool copy_attribute_flags(int from, int to);

// Refuses, before anything is written, to write a file in the folder open at `folder` (open only
// as a path, possibly) when no file there could be replaced: a folder that is append-only (files
// can be added to it but not renamed or removed, so neither a new file renamed over the old one
// nor the copy of the old text written beside it could be done or undone), immutable, or one in
// which this process may not create files. The message names the folder: its path as the system
// knows it, or `shown` where the system cannot say.
void require_folder_for_writing(int folder, const std::filesystem::path& shown);

// The same for the folder of the file at `path` (every symbolic link followed), for a command
// that is to write or remove that file later.
void require_folder_for_writing(const std::filesystem::path& path);

} // namespace dorv
