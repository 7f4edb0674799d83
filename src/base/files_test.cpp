#include "base/files.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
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
    std::string pattern = (temp_directory() / "dorv-files-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const fs::path& path() const { return m_path; }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_path)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  fs::path m_path;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesTheTargetAndLeavesNothingElse) {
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
      write_file_atomic(target, "old text\n");
      fs::permissions(target, static_cast<fs::perms>(c.existing_mode));
    }
    const fs::path written = c.through_link ? dir.path() / "link.ipynb" : target;
    if (c.through_link) {
      fs::create_symlink(target, written);
    }
    write_file_atomic(written, "new text\n");
    EXPECT_EQ(read_text_file(target), "new text\n");
    EXPECT_EQ(mode_of(target), c.want_mode);
    EXPECT_EQ(fs::is_symlink(written), c.through_link);
    const std::vector<std::string> want =
        c.through_link ? std::vector<std::string>{"link.ipynb", "nb.ipynb"}
                       : std::vector<std::string>{"nb.ipynb"};
    EXPECT_EQ(dir.names(), want);
  }
  ::umask(mask);
}

// Whether some other open file holds a lock on the file at `path` now.
bool held_elsewhere(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST(FileLock, HoldsTheFileThePathNamesOnceItHasTheLock) {
  Scratch dir;
  const fs::path path = dir.path() / "nb.ipynb";
  write_file_atomic(path, "first\n");
  auto first = std::make_unique<FileLock>(path);
  EXPECT_TRUE(first->locked());
  EXPECT_TRUE(held_elsewhere(path));
  // The second waits for the first, which meanwhile puts a new file in the old one's place: the
  // second must then hold the new file, not the replaced one.
  std::unique_ptr<FileLock> second;
  std::thread waiting([&] { second = std::make_unique<FileLock>(path); });
  write_file_atomic(path, "second\n");
  first.reset();
  waiting.join();
  EXPECT_TRUE(second->locked());
  EXPECT_TRUE(held_elsewhere(path));
  second.reset();
  EXPECT_FALSE(held_elsewhere(path));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"nb.ipynb"});
}

TEST(FileLock, LeavesWhatItCannotHoldToTheReader) {
  Scratch dir;
  EXPECT_FALSE(FileLock(dir.path() / "missing.ipynb").locked());
  EXPECT_FALSE(FileLock(dir.path()).locked());
  const fs::path fifo = dir.path() / "fifo.ipynb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    FileLock lock(fifo);
    ADD_FAILURE() << "a FIFO was locked";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(),
              "cannot replace " + fifo.string() + ": it is a FIFO, not a regular file");
  }
}

} // namespace
} // namespace dorv
