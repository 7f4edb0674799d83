#pragma once

// The write that puts a new file in the old one's place: the text goes to a file beside it,
// which is flushed and renamed over it. Readers see the old file or the new one, and a failure or
// a stop leaves the old one.

#include <string_view>
#include <sys/types.h>

#include "base/file_io.hpp"
#include "base/unique_fd.hpp"

namespace dorv::rename_write {

enum class Replaced {
  yes,
  // The new file could not be given everything the old one had; nothing was changed.
  not_wholly,
};

// Writes `contents` to a new file of mode `mode` (when there is no old file) and renames it over
// the target; on `Replaced::yes` gives the new file, open and locked, in `fresh`. The new file
// has no name until it is complete (where the file system has unnamed files); it then takes a
// hidden temporary name for just the moment before the rename. The folder is flushed after.
Replaced replace_by_rename(const file_io::WriteTarget& target, mode_t mode,
                           std::string_view contents, UniqueFd& fresh);

} // namespace dorv::rename_write
