#include "base/file_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "base/file_flags.hpp"
#include "base/file_io.hpp"

namespace dorv::file_identity {

using file_io::fail_errno;

mode_t creation_mode() { return 0666 & ~current_umask(); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// The names of the extended attributes of the file open at `fd`; none where the file system has
// none; nothing when they cannot be read.
std::optional<std::vector<std::string>> attribute_names(int fd) {
  while (true) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) {
        return std::vector<std::string>{};
      }
      return std::nullopt;
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) {
        continue; // grew meanwhile
      }
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(got));
    std::vector<std::string> names;
    for (std::size_t start = 0; start < buffer.size();) {
      const std::size_t end = buffer.find('\0', start);
      names.push_back(buffer.substr(start, end - start));
      start = end == std::string::npos ? buffer.size() : end + 1;
    }
    return names;
  }
}

std::optional<std::string> attribute_value(int fd, const std::string& name) {
  while (true) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) {
      return std::nullopt;
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) {
      return std::nullopt;
    }
  }
}

// Gives the file `to` exactly the extended attributes of the file `from` (an ACL is one: it
// lives in "system.posix_acl_access"); false when one of them cannot be read or set.
bool copy_attributes(int from, int to) {
  const auto wanted = attribute_names(from);
  const auto present = attribute_names(to);
  if (!wanted || !present) {
    return false;
  }
  // The new file may have got some of its own (an ACL inherited from the folder's default one).
  for (const std::string& name : *present) {
    if (std::ranges::find(*wanted, name) == wanted->end() &&
        ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  for (const std::string& name : *wanted) {
    const auto value = attribute_value(from, name);
    if (!value || ::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) {
      return false;
    }
  }
  return true;
}

} // namespace

bool give_identity(int fd, int old_fd, const struct stat& old) {
  if (old_fd < 0) {
    return false;
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    fail_errno(errno);
  }
  // Giving a file away needs a privilege, and so does a group the writer is not a member of.
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    if (errno == EPERM) {
      return false;
    }
    fail_errno(errno);
  }
  if (!copy_attributes(old_fd, fd)) {
    return false;
  }
  // Last: a change of owner clears some bits, and the creation mask may have narrowed them.
  if (::fchmod(fd, old.st_mode & 07777) != 0) {
    if (errno == EPERM) {
      return false;
    }
    fail_errno(errno);
  }
  // The system may drop a bit silently (a set-group-ID bit for a group the writer is not in).
  if (::fstat(fd, &now) != 0) {
    fail_errno(errno);
  }
  return now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
         (now.st_mode & 07777) == (old.st_mode & 07777);
}

} // namespace dorv::file_identity
