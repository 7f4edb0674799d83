/*
 * Manages the editor notebook kept beside a source notebook: creating it from the source's
 * records, recreating it, and writing it back. editor_path derives the "{stem}.dorv.ipynb" name.
 * Create and clean first check that both folders allow files to be replaced and removed, so a
 * later `--continue` can finish. edit_continue loads both notebooks, then either checks for
 * conflicts or drops the source's records. It writes the source, and only then unlinks the editor
 * file.
 */
#include "editor/edit.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file_flags.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "editor/editor_notebook.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv {
namespace {

constexpr const char* k_editor_suffix = ".dorv.ipynb";
constexpr const char* k_already_exists =
    "Editor notebook already exists: {0}\nUse `dorv edit --continue {1}` to apply your changes, "
    "or\n     `dorv edit --clean {1}` to discard it and start fresh.";
constexpr const char* k_not_found =
    "Editor notebook not found: {}\nRun `dorv edit {}` first to create it.";
constexpr const char* k_cannot_continue = "`dorv edit --continue {}` could not write it back";

// stat follows links, so a link that points to nothing reports the path as absent.
bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The path with every link resolved, made absolute; the path as given when that fails.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path result = std::filesystem::canonical(path, error);
  // canonical fails for a path that does not exist yet. The path as given is then shown.
  return error ? path : result;
}

void remove_editor_notebook(const std::filesystem::path& editor) {
  with_context(fmt::format("removing editor notebook {}", path_hint(editor)), [&] {
    // On failure, errno becomes the message, under the context naming the editor file.
    if (::unlink(editor.c_str()) != 0) {
      fail(os_error_text(errno));
    }
  });
}

// Loads the source that `source` holds, builds its editor notebook and writes it to `editor`.
void create_editor_notebook(const FileLock& source, const std::filesystem::path& editor) {
  const Notebook notebook = load_notebook(source);
  // Only code cells must have readable records, matching the cells the editor notebook builds
  // sections for.
  check_records_read(notebook, [&](std::size_t index) { return notebook.cells[index].is_code(); });
  // The recorded source path is resolved to an absolute one, so it does not depend on the current
  // directory.
  const Notebook built = build_editor_notebook(notebook, path_hint(resolved(source.path())));
  with_context(fmt::format("writing editor notebook to {}", path_hint(editor)),
               [&] { save_notebook(built, editor); });
}

// Refuses to begin an edit that `--continue` could not finish: one whose source or editor
// notebook lies in a folder where files cannot be replaced or removed.
void require_folders_for_continue(const FileLock& source, const std::filesystem::path& editor) {
  with_context(fmt::format(fmt::runtime(k_cannot_continue), path_hint(source.path())), [&] {
    require_folder_for_writing(source.path());
    require_folder_for_writing(editor);
  });
}

bool all_slashes(std::string_view text) {
  return !text.empty() && text.find_first_not_of('/') == std::string_view::npos;
}

} // namespace

std::filesystem::path editor_path(const std::filesystem::path& source) {
  std::string text = source.native();
  // Trailing separators and "." components name the same file as the path without them.
  while (true) {
    // Separators are dropped one at a time, but a path made only of slashes stays as the root.
    // E.g. "dir/nb.ipynb/." loses "." and then "/", becoming "dir/nb.ipynb".
    if (text.size() > 1 && text.ends_with('/') && !all_slashes(text)) {
      text.pop_back();
    } else if (text.ends_with("/.")) {
      text.pop_back();
    } else {
      break;
    }
  }
  const std::size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // "dir/.." fails too, because ".." is taken as the name and never resolved against its
  // directory.
  if (name.empty() || name == "." || name == "..") {
    fail("source path has no file stem");
  }
  std::string directory = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  // Doubled separators before the name collapse, so "a//nb" gives directory "a". The root "/" is
  // kept.
  while (directory.size() > 1 && directory.ends_with('/') && !all_slashes(directory)) {
    directory.pop_back();
  }
  const std::size_t dot = name.rfind('.');
  // Only the last extension is dropped, and a leading dot does not start an extension. So
  // ".hidden" keeps its whole name, "a.b.ipynb" gives "a.b", and "trailing." gives "trailing".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::filesystem::path file_name = utf8_lossy(stem) + k_editor_suffix;
  return directory.empty() ? file_name : std::filesystem::path(directory) / file_name;
}

std::string edit_create(const FileLock& source) {
  const std::filesystem::path editor = editor_path(source.path());
  // Refusing an existing editor notebook keeps changes that were not yet continued from being
  // overwritten.
  if (path_exists(editor)) {
    fail(fmt::format(fmt::runtime(k_already_exists), path_hint(editor), path_hint(source.path())));
  }
  // Folders are checked before anything is written, so a refused create leaves no editor notebook
  // behind.
  require_folders_for_continue(source, editor);
  create_editor_notebook(source, editor);
  return fmt::format("Editor notebook created: {}\n", path_hint(resolved(editor)));
}

std::string edit_clean(const FileLock& source) {
  const std::filesystem::path editor = editor_path(source.path());
  // The folder check comes before the removal, so a refused clean keeps the old editor notebook.
  require_folders_for_continue(source, editor);
  if (path_exists(editor)) {
    remove_editor_notebook(editor);
  }
  create_editor_notebook(source, editor);
  return fmt::format("Editor notebook recreated: {}\n", path_hint(resolved(editor)));
}

std::string edit_continue(FileLock& source, ConflictCheck check, const WarningSink& warn) {
  const std::filesystem::path editor_file = editor_path(source.path());
  const std::string source_shown = path_hint(source.path());
  const std::string editor_shown = path_hint(editor_file);
  if (!path_exists(editor_file)) {
    fail(fmt::format(fmt::runtime(k_not_found), editor_shown, source_shown));
  }
  Notebook notebook = with_context(fmt::format("loading source notebook {}", source_shown),
                                   [&] { return load_notebook(source); });
  const Notebook editor = with_context(fmt::format("loading editor notebook {}", editor_shown),
                                       [&] { return load_notebook(editor_file); });
  if (check == ConflictCheck::run) {
    // Refuses a source that changed since the editor notebook was built.
    check_source_unchanged(notebook, editor);
  } else {
    // Forcing discards every record the source holds, so only the editor's content remains.
    for (Cell& cell : notebook.cells) {
      // Records are erased only from cells whose metadata is an object.
      if (cell.metadata.is_object()) {
        cell.metadata.erase("dorv");
      }
    }
  }
  // Both files' folders are checked before either file changes.
  with_context(fmt::format("writing source notebook to {}", source_shown),
               [&] { require_folder_for_writing(source.path()); });
  with_context(fmt::format("removing editor notebook {}", editor_shown),
               [&] { require_folder_for_writing(editor_file); });
  save_editor_notebook(notebook, editor, warn);
  // The source is written from `notebook` after save_editor_notebook has worked on it. If this
  // write fails, the editor notebook still exists, because its removal comes last.
  with_context(fmt::format("writing source notebook to {}", source_shown),
               [&] { save_notebook(notebook, source); });
  // Only now that the source holds the work is the editor notebook given up.
  remove_editor_notebook(editor_file);
  return fmt::format("Saved changes to {}\n", source_shown);
}

} // namespace dorv
