/*
 * Tests how the process's file creation mask is read, how attribute flags pass from an old file to
 * its replacement, and when a folder is refused for writing. `Scratch` gives each test its own
 * temporary folder and undoes any flags set on it before removing it. `flags_of`, `inode_of` and
 * `MaskScope` let a test set up and inspect what `replace_file` and the functions under test
 * should produce. Tests that need attribute flags skip themselves where the file system or the
 * process's privileges do not allow setting them.
 */
#include "base/file_flags.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/unique_fd.hpp"

namespace dorv {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test (its attribute flags
// cleared first, which an append-only folder needs).
class Scratch {
public:
  // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer of a local string.
  Scratch() {
    std::string pattern = (temp_directory() / "dorv-flags-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    // Flags go first: an append-only or immutable folder would not let remove_all delete its
    // entries.
    set_flags(m_path, 0);
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const fs::path& path() const { return m_path; }

  // Sets the attribute flags of the file or folder at `path`; false when the file system or
  // this process cannot.
  static bool set_flags(const fs::path& path, int flags) {
    // O_RDONLY opens a folder as well as a file; the flags ioctl needs a real descriptor, not an
    // O_PATH one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.open() && ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }

private:
  fs::path m_path;
};

std::optional<int> flags_of(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!fd.open() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    return std::nullopt;
  }
  return flags;
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// Sets the process's creation mask for one scope.
class MaskScope {
public:
  // umask returns the previous mask, which the destructor puts back.
  explicit MaskScope(mode_t mask) : m_old(::umask(mask)) {}
  ~MaskScope() { ::umask(m_old); }

private:
  mode_t m_old;
};

// "0098" fails at the digit '9', "Umask:\t\n" is empty once the tab is trimmed, and "Umask:\t0077"
// with no newline still counts because the last line ends at the end of the text.
TEST(Umask, ReadFromTheStatusText) {
  const struct {
    const char* status;
    std::optional<mode_t> want;
  } cases[] = {
      {"Name:\tdorv\nUmask:\t0022\nState:\tR (running)\n", 022},
      {"Umask:\t0077", 077},
      {"Umask:   0000\n", 0},
      {"Name:\tdorv\nState:\tR (running)\n", std::nullopt},
      {"Umask:\t0098\n", std::nullopt},
      {"Umask:\t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(umask_from_status(c.status), c.want);
  }
}

// The final umask(mask) returns the mask in force, so getting `mask` back shows that neither way
// of reading it changed it.
TEST(Umask, IsReadWithoutBeingChanged) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const MaskScope scope(mask);
    EXPECT_EQ(current_umask(), mask);
    EXPECT_EQ(umask_from_child(), mask);
    EXPECT_EQ(::umask(mask), mask);
  }
}

// With mask 027 a new file should get 0666 & ~027 = 0640.
TEST(Umask, ANewFileFollowsIt) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const MaskScope scope(mask);
    Scratch dir;
    const fs::path path = dir.path() / "new.ipynb";
    replace_file(path, "text\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(::umask(mask), mask);
  }
}

// A new inode shows that the file was replaced rather than rewritten, so its flags can only have
// come from the copy.
TEST(AttributeFlags, AFileReplacedKeepsThem) {
  Scratch dir;
  const fs::path path = dir.path() / "nb.ipynb";
  replace_file(path, "old text\n");
  // No dump, no access times, synchronous writes: what an owner may set on ext4 and others.
  const int kept = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;
  const auto before = flags_of(path);
  if (!before || !Scratch::set_flags(path, *before | kept)) {
    GTEST_SKIP() << "the file system of " << dir.path() << " has no such attribute flags";
  }
  const ino_t old_inode = inode_of(path);
  replace_file(path, "new text\n");
  EXPECT_NE(inode_of(path), old_inode);
  EXPECT_EQ(flags_of(path), *before | kept);
  EXPECT_EQ(read_text_file(path), "new text\n");
}

// Each file gets a flag the other lacks: the copy must add NODUMP and clear NOATIME.
TEST(AttributeFlags, ANewFileGetsExactlyThoseOfTheOld) {
  Scratch dir;
  const fs::path old_path = dir.path() / "old";
  const fs::path new_path = dir.path() / "new";
  UniqueFd old_file(::open(old_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd new_file(::open(new_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  const auto plain = flags_of(old_path);
  if (!plain || !Scratch::set_flags(old_path, *plain | FS_NODUMP_FL) ||
      !Scratch::set_flags(new_path, *plain | FS_NOATIME_FL)) {
    GTEST_SKIP() << "the file system of " << dir.path() << " has no such attribute flags";
  }
  // The new file's own flag (as one inherited from its folder would be) goes; the old one's comes.
  EXPECT_TRUE(copy_attribute_flags(old_file.get(), new_file.get()));
  EXPECT_EQ(flags_of(new_path), *plain | FS_NODUMP_FL);
  // The ioctl on -1 fails with EBADF, which is not one of the no-flags errors, so the copy reports
  // false.
  EXPECT_FALSE(copy_attribute_flags(-1, new_file.get()));
}

// Returns the refusal message, or an empty string when the folder is accepted.
std::string refusal(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  try {
    require_folder_for_writing(fd.get(), "shown");
  } catch (const Error& error) {
    return error.message();
  }
  return "";
}

// The plain folder must pass first, so that each refusal below comes from its flag alone.
TEST(FolderForWriting, RefusesAFolderWhoseFilesCannotBeReplaced) {
  Scratch dir;
  EXPECT_EQ(refusal(dir.path()), "");
  const struct {
    int flag;
    const char* want;
  } cases[] = {
      {FS_APPEND_FL, "folder \"{}\" is append-only (chattr +a): no file in it can be replaced or "
                     "removed"},
      {FS_IMMUTABLE_FL, "folder \"{}\" is immutable (chattr +i): no file in it can be created, "
                        "replaced or removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto before = flags_of(dir.path());
    if (!before || !Scratch::set_flags(dir.path(), *before | c.flag)) {
      GTEST_SKIP() << "setting the flag needs a privilege and a file system that has it";
    }
    std::string want = c.want;
    // The expected message carries the canonical path because the folder is named through
    // /proc/self/fd rather than as "shown".
    want.replace(want.find("{}"), 2, fs::canonical(dir.path()).string());
    EXPECT_EQ(refusal(dir.path()), want);
    // The same folder named through a file in it, which need not exist yet.
    try {
      // realpath fails for the missing file, so its folder comes from parent_path, and the folder
      // is still refused.
      require_folder_for_writing(dir.path() / "new.ipynb");
      ADD_FAILURE() << "not refused";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), want);
    }
    // The old flags come back before the next case, so only one flag is set at a time, and the
    // test stops if they cannot be restored.
    ASSERT_TRUE(Scratch::set_flags(dir.path(), *before));
  }
}

} // namespace
} // namespace dorv
