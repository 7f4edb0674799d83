#pragma once

// What makes a file the same file to its users beyond its text: its inode, its owner and group,
// its permission bits and its extended attributes (POSIX ACLs among them). A write that puts a
// new file in the old one's place gives it all of these, or does not take that way.

#include <sys/stat.h>

namespace dorv::file_identity {

// The permission bits of a new file: 0666 less the process's creation mask.
mode_t creation_mode();

// Whether `a` and `b` describe one file.
bool same_file(const struct stat& a, const struct stat& b);

// Gives the new file `fd` the owner, group, extended attributes and permission bits of the old
// file `old` (open at `old_fd`, -1 when it could not be opened); false when this process may not.
bool give_identity(int fd, int old_fd, const struct stat& old);

} // namespace dorv::file_identity
