#include "cli/notebook_input.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"

namespace dorv::cli {

Notebook read_command_notebook(const std::filesystem::path& path, bool from_stdin) {
  const std::string hint = path_hint(path);
  if (from_stdin) {
    const std::string text =
        with_context("reading notebook from stdin", [] { return read_stdin_text(); });
    return with_context(fmt::format("parsing notebook from stdin (path hint: {})", hint),
                        [&] { return parse_notebook_text(text, hint); });
  }
  return with_context(fmt::format("loading notebook {}", hint), [&] { return load_notebook(path); });
}

void write_command_notebook(const Notebook& notebook, const std::filesystem::path& path,
                            bool to_stdout) {
  if (to_stdout) {
    const std::string text =
        with_context("serializing notebook", [&] { return write_notebook_json(notebook); });
    print_stdout(text);
    return;
  }
  with_context(fmt::format("writing notebook to {}", path_hint(path)),
               [&] { save_notebook(notebook, path); });
}

void print_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fail("failed writing to stdout");
  }
}

} // namespace dorv::cli
