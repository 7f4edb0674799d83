/*
 * Tests editor_path on relative, absolute, dotted and trailing-separator sources, and on paths
 * that name no file.
 */
#include "editor/edit.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

TEST(EditorPath, BesideTheSourceNamedAfterItsStem) {
  const std::pair<const char*, const char*> cases[] = {
      {"work/analysis.ipynb", "work/analysis.dorv.ipynb"},
      {"a.b.ipynb", "a.b.dorv.ipynb"},
      {"notes", "notes.dorv.ipynb"},
      {".hidden", ".hidden.dorv.ipynb"},
      {"..x", "..dorv.ipynb"},
      {"trailing.", "trailing.dorv.ipynb"},
      {"/abs/nb.ipynb", "/abs/nb.dorv.ipynb"},
      {"/nb.ipynb", "/nb.dorv.ipynb"},
      {"./nb.ipynb", "./nb.dorv.ipynb"},
      {"dir/nb.ipynb/", "dir/nb.dorv.ipynb"},
      {"dir/nb.ipynb/.", "dir/nb.dorv.ipynb"},
      {"../up/nb.ipynb", "../up/nb.dorv.ipynb"},
  };
  for (const auto& [source, want] : cases) {
    SCOPED_TRACE(source);
    // native() is compared, so the exact text of the result is checked, not just path equivalence.
    EXPECT_EQ(editor_path(source).native(), want);
  }
}

TEST(EditorPath, NoFileName) {
  // "dir/.." and "dir/../" fail even though they name a real directory, because their last
  // component is "..".
  for (const char* source : {"", "/", "//", ".", "..", "dir/..", "dir/../", "./"}) {
    SCOPED_TRACE(source);
    try {
      editor_path(source);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      // The chain holds only the one message, so editor_path adds no context around this failure.
      EXPECT_EQ(error.chain(), std::vector<std::string>{"source path has no file stem"});
    }
  }
}

} // namespace
} // namespace dorv
