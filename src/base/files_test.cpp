#include "base/files.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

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

} // namespace
} // namespace dorv
