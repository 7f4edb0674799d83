#pragma once

#include <filesystem>

#include "base/files.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv::cli {

// For a command that writes its notebook back: the file held from before it is read until the
// command ends, so commands side by side take their turns (see `FileLock`). Nothing is held with
// `from_stdin`, when the file is not touched.
FileLock lock_command_notebook(const std::filesystem::path& path, bool from_stdin);

// The notebook a command works on: from standard input when `from_stdin` (then `path` only
// names it in messages), else from the file at `path`, read through `held` when given (the lock
// `lock_command_notebook` took on `path`).
Notebook read_command_notebook(const std::filesystem::path& path, bool from_stdin,
                               StoredSnapshots snapshots = StoredSnapshots::read,
                               const FileLock* held = nullptr);

// Writes the notebook back: its text on standard output when `to_stdout`, else over the file
// (through `held`, the lock on it, when given). `pending` snapshots as for `write_notebook_json`.
void write_command_notebook(const Notebook& notebook, const std::filesystem::path& path,
                            bool to_stdout, const PendingSnapshots* pending = nullptr,
                            FileLock* held = nullptr);

// Writes `text` to standard output; a failed write is an error.
void print_stdout(std::string_view text);

} // namespace dorv::cli
