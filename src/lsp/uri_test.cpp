/*
 * Table-driven tests of uri_path and file_uri_path. Each row pairs an input with the expected
 * string, where "-" means nothing was returned, and SCOPED_TRACE names the row that fails.
 */
#include "lsp/uri.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace dorv::lsp {
namespace {

TEST(Uri, PathAsWritten) {
  for (auto [uri, want] : {std::pair{"file:///home/a%20b.ipynb", "/home/a%20b.ipynb"},
                           {"file://host/x.ipynb?q=1#f", "/x.ipynb"},
                           {"untitled:Untitled-1", "Untitled-1"},
                           {"file://host", ""},
                           {"no scheme", "-"},
                           {"/abs/path", "-"},
                           {"1x:/y", "-"}}) {
    SCOPED_TRACE(uri);
    const auto path = uri_path(uri);
    EXPECT_EQ(path ? std::string(*path) : "-", want);
  }
}

// Rows are std::string so that the one with a raw NUL keeps its full length; built from a plain
// char pointer it would stop at the NUL. "%000" checks that an escaped NUL is refused even when a
// digit follows it.
TEST(Uri, LocalFileOfAFileUri) {
  using namespace std::string_literals;
  // A NUL, raw or escaped, would make the system read a shorter name than the URI's.
  for (auto [uri, want] : std::vector<std::pair<std::string, std::string>>{
                              {"file:///home/a%20b.ipynb", "/home/a b.ipynb"},
                           {"FILE://localhost/t/%C3%A9.ipynb", "/t/\xC3\xA9.ipynb"},
                           {"file:///x.ipynb#frag", "/x.ipynb"},
                           {"file://server/share/x.ipynb", "-"},
                           {"http:///x.ipynb", "-"},
                           {"file:x.ipynb", "-"},
                           {"file:///a%2Fb.ipynb", "-"},
                           {"file:///a%00.ipynb", "-"},
                           {"file:///notes.json\0.ipynb"s, "-"},
                           {"file:///a%000.ipynb", "-"},
                           {"file:///a%2", "-"},
                           {"file:///a%zz", "-"}}) {
    SCOPED_TRACE(uri);
    const auto path = file_uri_path(uri);
    EXPECT_EQ(path ? path->string() : "-", want);
  }
}

} // namespace
} // namespace dorv::lsp
