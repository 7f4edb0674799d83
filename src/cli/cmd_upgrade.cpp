/*
 * Upgrades a notebook to nbformat 4.5. It reads the text from standard input or from the file,
 * through a held lock only when the result will be written back, then parses it. A 4.5 notebook is
 * mended only when cell ids repeat, while older versions are converted and given stable ids. The
 * result goes to standard output with --stdin or --dry-run, else over the same file through the
 * lock, and a count of ids is printed on standard error.
 */
#include "cli/handlers.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "cli/notebook_input.hpp"
#include "notebook/cell_ids.hpp"
#include "notebook/notebook_io.hpp"
#include "notebook/upgrade.hpp"

namespace dorv::cli {
namespace {

void print_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

} // namespace

void run_upgrade(const UpgradeCommand& command) {
  const std::string hint = path_hint(command.path);
  // Only a run that writes the file back holds it.
  FileLock lock = command.stdin_ || command.dry_run ? FileLock() : FileLock(command.path);
  const std::string text =
      command.stdin_
          ? with_context("reading notebook from stdin", [] { return read_stdin_text(); })
          : with_context(fmt::format("reading notebook {}", hint), [&] {
              // A dry run reads the file directly, since its default-constructed lock holds
              // nothing; a real run reads through the lock so that `replace_file` later writes the
              // same file it read.
              return command.dry_run ? read_notebook_file(command.path) : read_text_file(lock);
            });
  ReadNotebook read = with_context(fmt::format("parsing notebook {}", hint),
                                   [&] { return read_notebook_json(text); });
  Notebook notebook;
  StableIdCounts counts;
  if (read.version == NotebookVersion::current) {
    // A 4.5 notebook needs mending only when cells share an id, which every other command
    // refuses; each later repeat gets a fresh id, as Jupyter gives one when it reads such a file.
    if (!first_repeated_cell_id(read.notebook.cells)) {
      // Returns before any output, so neither standard output nor the file is touched.
      print_stderr(fmt::format("{} is already nbformat 4.5, nothing to do.\n", hint));
      return;
    }
    notebook = std::move(read.notebook);
    counts.generated = renew_repeated_cell_ids(notebook.cells);
  } else {
    notebook =
        notebook_as_current(std::move(read), fmt::format("upgrading legacy notebook {}", hint),
                            fmt::format("upgrading v3 notebook {}", hint));
    counts = assign_stable_ids(notebook);
  }
  std::string upgraded =
      with_context("serializing upgraded notebook", [&] { return write_notebook_json(notebook); });
  const std::string summary = fmt::format("Upgraded {}: {} IDs from _cell_guid, {} generated.\n",
                                          hint, counts.from_cell_guid, counts.generated);
  if (command.stdin_ || command.dry_run) {
    // Only the text printed on standard output gets a trailing newline; the file receives the
    // serialized text as is.
    upgraded += "\n";
    print_stdout(upgraded);
  } else {
    with_context(fmt::format("writing upgraded notebook {}", hint),
                 [&] { replace_file(lock, upgraded); });
  }
  // Printed last, so a failed write throws before any summary appears.
  print_stderr(summary);
}

} // namespace dorv::cli
