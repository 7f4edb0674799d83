/*
 * Reads a command's notebook from standard input or from its file, and writes it back to standard
 * output or over the file. When the caller passes a held `FileLock`, both directions go through
 * it. Each step is wrapped in `with_context`, so a failure names what was being done.
 */
#include "cli/notebook_input.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"

namespace dorv::cli {

FileLock lock_command_notebook(const std::filesystem::path& path, bool from_stdin) {
  return from_stdin ? FileLock() : FileLock(path);
}

Notebook read_command_notebook(const std::filesystem::path& path, bool from_stdin,
                               StoredSnapshots snapshots, const FileLock* held) {
  const std::string hint = path_hint(path);
  if (from_stdin) {
    const std::string text =
        with_context("reading notebook from stdin", [] { return read_stdin_text(); });
    return with_context(fmt::format("parsing notebook from stdin (path hint: {})", hint),
                        [&] { return parse_notebook_text(text, hint, snapshots); });
  }
  return with_context(fmt::format("loading notebook {}", hint), [&] {
    return held != nullptr ? load_notebook(*held, snapshots) : load_notebook(path, snapshots);
  });
}

void write_command_notebook(const Notebook& notebook, const std::filesystem::path& path,
                            bool to_stdout, const PendingSnapshots* pending, FileLock* held) {
  if (to_stdout) {
    // The text goes out piece by piece, so a large notebook is never held twice.
    bool written = true;
    with_context("serializing notebook", [&] {
      stream_notebook_json(notebook, pending, [&](std::string_view piece) {
        // After one short write, `written` stays false and the `&&` skips every later `fwrite`, so
        // the remaining pieces are dropped and the failure is reported once.
        written = written && std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
      });
    });
    // A failed flush also counts, since buffered bytes are only sent at that point.
    if (!written || std::fflush(stdout) != 0) {
      fail("failed writing to stdout");
    }
    return;
  }
  with_context(fmt::format("writing notebook to {}", path_hint(path)), [&] {
    if (held != nullptr) {
      save_notebook(notebook, *held, pending);
    } else {
      save_notebook(notebook, path, pending);
    }
  });
}

void print_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fail("failed writing to stdout");
  }
}

} // namespace dorv::cli
