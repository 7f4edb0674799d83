/*
 * Tests that `replace_file` and `FileLock` behave as promised: a replaced file keeps its mode,
 * links and extended attributes and leaves no stray files behind; a lock follows the file its path
 * names, even across a rename by another holder; shared holders coexist but wait for an exclusive
 * one; a leftover rollback copy is put back in place; paths that cannot be locked are refused or
 * left alone. `Scratch` gives each case a fresh folder, and `held_elsewhere` and `waited_for`
 * probe kernel lock state, so that threads are synchronised on real lock waits rather than on
 * sleeps alone.
 */
#include "base/files.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class Scratch {
public:
  Scratch() {
    // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so the pattern must be a
    // writable string.
    std::string pattern = (temp_directory() / "dorv-files-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(m_path, ignored);
  }
  const fs::path& path() const { return m_path; }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_path)) {
      names.push_back(entry.path().filename().string());
    }
    // Sorted so that tests can compare against a fixed list whatever order the directory yields.
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  fs::path m_path;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type; a failed stat
  // leaves the zeroed struct, giving 0.
  return info.st_mode & 07777;
}

TEST(ReplaceFile, ReplacesTheTargetAndLeavesNothingElse) {
  // A fixed umask makes the mode of a newly created file predictable: with 022, the "new file"
  // case expects 0644. The old mask is restored after the loop.
  const mode_t mask = ::umask(022);
  const struct {
    const char* name;
    mode_t existing_mode; // 0: no file before
    bool through_link;
    mode_t want_mode;
  } cases[] = {
      {"new file", 0, false, 0644},
      {"existing file", 0640, false, 0640},
      {"bits beyond the creation mask", 04757, false, 04757},
      {"through a symbolic link", 0600, true, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const fs::path target = dir.path() / "nb.ipynb";
    if (c.existing_mode != 0) {
      replace_file(target, "old text\n");
      // Set after the write, so the case checks that an existing mode survives, not the mode the
      // creation gave.
      fs::permissions(target, static_cast<fs::perms>(c.existing_mode));
    }
    const fs::path written = c.through_link ? dir.path() / "link.ipynb" : target;
    if (c.through_link) {
      fs::create_symlink(target, written);
    }
    replace_file(written, "new text\n");
    EXPECT_EQ(read_text_file(target), "new text\n");
    EXPECT_EQ(mode_of(target), c.want_mode);
    EXPECT_EQ(fs::is_symlink(written), c.through_link);
    const std::vector<std::string> want = c.through_link
                                              ? std::vector<std::string>{"link.ipynb", "nb.ipynb"}
                                              : std::vector<std::string>{"nb.ipynb"};
    // Only the expected names remain: no temporary file or rollback copy is left beside the
    // target.
    EXPECT_EQ(dir.names(), want);
  }
  ::umask(mask);
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// Whether some other open file holds a lock on the file at `path` now.
bool held_elsewhere(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // flock locks belong to an open file description, so this fresh open conflicts even with a lock
  // held elsewhere in this same process.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Whether someone waits for a lock on the file `inode` now: the kernel lists each waiter in
// /proc/locks, marked "->", with the file as "major:minor:inode".
bool waited_for(ino_t inode) {
  std::ifstream locks("/proc/locks");
  // The leading colon and the trailing space keep inode 12 from matching "…:123 " or "…:512 ".
  const std::string file = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(file) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(FileLock, HoldsTheFileThePathNamesOnceItHasTheLock) {
  Scratch dir;
  const fs::path path = dir.path() / "nb.ipynb";
  replace_file(path, "first\n");
  auto first = std::make_unique<FileLock>(path);
  EXPECT_TRUE(first->locked());
  EXPECT_TRUE(held_elsewhere(path));
  // The second waits for the first, which meanwhile puts a new file in the old one's place: the
  // second must then hold the new file, not the replaced one.
  const ino_t old_inode = inode_of(path);
  std::unique_ptr<FileLock> second;
  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    second = std::make_unique<FileLock>(path);
    returned = true;
  });
  // Only once the second waits does the first replace the file (a second that took no lock at
  // all returns instead, and fails below).
  while (!waited_for(old_inode) && !returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The new file is renamed over the name while `second` still waits on the old inode.
  replace_file(*first, "second\n");
  EXPECT_NE(inode_of(path), old_inode);
  // Releasing `first` lets `second` take the old file's lock, see that the name now leads to
  // another file, and loop to lock the new one.
  first.reset();
  waiting.join();
  EXPECT_TRUE(second->locked());
  // `path` now names the new inode, so this shows that `second` holds the new file, not the
  // replaced one.
  EXPECT_TRUE(held_elsewhere(path));
  EXPECT_EQ(read_text_file(*second), "second\n");
  second.reset();
  EXPECT_FALSE(held_elsewhere(path));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"nb.ipynb"});
}

TEST(FileLock, HoldsTheNewFileFromItsRenameToTheEnd) {
  Scratch dir;
  const fs::path path = dir.path() / "nb.ipynb";
  replace_file(path, "first\n");
  {
    FileLock lock(path);
    const ino_t old_inode = inode_of(path);
    replace_file(lock, "second\n");
    EXPECT_NE(inode_of(path), old_inode);
    // The new file is already locked by `lock` right after the rename, not only once `lock` is
    // taken again.
    EXPECT_TRUE(held_elsewhere(path));
    EXPECT_EQ(read_text_file(lock), "second\n");
  }
  // Destruction lets go of both the new file and the replaced one kept in `m_replaced`.
  EXPECT_FALSE(held_elsewhere(path));
}

TEST(FileLock, WritesTheFileItLockedWhereverTheLinkLeadsByThen) {
  Scratch dir;
  const fs::path a = dir.path() / "a.ipynb";
  const fs::path b = dir.path() / "b.ipynb";
  const fs::path link = dir.path() / "link.ipynb";
  replace_file(a, "a\n");
  replace_file(b, "b\n");
  fs::create_symlink("a.ipynb", link);
  FileLock lock(link);
  // Retargeting the link after the lock was taken must not change which file the lock reads and
  // writes.
  fs::remove(link);
  fs::create_symlink("b.ipynb", link);
  EXPECT_EQ(read_text_file(lock), "a\n");
  replace_file(lock, "a, changed\n");
  EXPECT_EQ(read_text_file(a), "a, changed\n");
  EXPECT_EQ(read_text_file(b), "b\n");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(ReplaceFile, KeepsTheFilesIdentity) {
  // A file of several names is written in place: every name keeps seeing the one file. A file of
  // one name is replaced by a new one that carries its extended attributes.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "two names" : "one name");
    Scratch dir;
    const fs::path path = dir.path() / "nb.ipynb";
    const fs::path other = dir.path() / "other.ipynb";
    // Old text longer than the new checks that the in-place write truncates the leftover tail.
    replace_file(path, "old text, longer than the new\n");
    ASSERT_EQ(::setxattr(path.c_str(), "user.note", "kept", 4, 0), 0);
    if (linked) {
      fs::create_hard_link(path, other);
    }
    const ino_t old_inode = inode_of(path);
    replace_file(path, "new text\n");
    // Only the file with two names keeps its inode; the single-named one is a new file renamed
    // into place.
    EXPECT_EQ(inode_of(path) == old_inode, linked);
    char value[16] = {};
    EXPECT_EQ(::getxattr(path.c_str(), "user.note", value, sizeof value), 4);
    EXPECT_EQ(std::string(value), "kept");
    EXPECT_EQ(read_text_file(path), "new text\n");
    if (linked) {
      EXPECT_EQ(read_text_file(other), "new text\n");
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"nb.ipynb", "other.ipynb"}));
    } else {
      EXPECT_EQ(dir.names(), std::vector<std::string>{"nb.ipynb"});
    }
  }
}

TEST(FileLock, SharedHoldersReadBesideEachOtherAndWaitForAWriter) {
  Scratch dir;
  const fs::path path = dir.path() / "nb.ipynb";
  replace_file(path, "text\n");
  auto writer = std::make_unique<FileLock>(path);
  std::atomic<bool> read{false};
  std::thread reader([&] {
    EXPECT_EQ(read_notebook_file(path), "text\n");
    read = true;
  });
  while (!waited_for(inode_of(path)) && !read) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The reader must not have returned while the exclusive writer still held the file.
  EXPECT_FALSE(read);
  writer.reset();
  reader.join();
  const FileLock first(path, LockMode::shared);
  const FileLock second(path, LockMode::shared);
  // Two shared holders of the same file both get the lock at once.
  EXPECT_TRUE(first.locked() && second.locked());
  EXPECT_EQ(read_text_file(second), "text\n");
}

TEST(FileLock, PutsBackTheOldTextOfACutOffWriteInPlace) {
  for (const LockMode mode : {LockMode::exclusive, LockMode::shared}) {
    SCOPED_TRACE(mode == LockMode::shared ? "shared" : "exclusive");
    Scratch dir;
    const fs::path path = dir.path() / "nb.ipynb";
    // Simulates a cut-off in-place write: half-written text, a second hard link (a file of several
    // names is written in place), and a rollback copy holding the old text.
    replace_file(path, "half of the new");
    fs::create_hard_link(path, dir.path() / "other.ipynb");
    replace_file(dir.path() / in_place_copy_name("nb.ipynb"), "old text\n");
    const ino_t inode = inode_of(path);
    // For the shared mode, taking the lock briefly upgrades to exclusive to put the copy back.
    const FileLock lock(path, mode);
    EXPECT_EQ(read_text_file(lock), "old text\n");
    // The old text is copied back into the same inode, so the other name sees it too, and the copy
    // is then removed.
    EXPECT_EQ(inode_of(path), inode);
    EXPECT_EQ(read_text_file(dir.path() / "other.ipynb"), "old text\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"nb.ipynb", "other.ipynb"}));
  }
}

TEST(FileLock, LeavesWhatItCannotHoldToTheReader) {
  Scratch dir;
  // A missing file and a folder are left unlocked without failing; reading them later reports its
  // own error.
  EXPECT_FALSE(FileLock(dir.path() / "missing.ipynb").locked());
  EXPECT_FALSE(FileLock(dir.path()).locked());
  const fs::path fifo = dir.path() / "fifo.ipynb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    // An exclusive lock refuses a FIFO before opening it, so the open cannot block waiting for a
    // writer.
    FileLock lock(fifo);
    ADD_FAILURE() << "a FIFO was locked";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(),
              "cannot replace " + fifo.string() + ": it is a FIFO, not a regular file");
  }
}

} // namespace
} // namespace dorv
