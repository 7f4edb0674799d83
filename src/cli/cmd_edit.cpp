#include "cli/handlers.hpp"

#include "base/files.hpp"
#include "cli/notebook_input.hpp"
#include "editor/edit.hpp"

namespace dorv::cli {

void run_edit(const EditCommand& command) {
  // Held to the command's end: the source's rewrite by `--continue` and the removal of the editor
  // notebook after it are done before another `edit` looks at either.
  FileLock source(command.path);
  if (command.continue_) {
    const ConflictCheck check = command.force ? ConflictCheck::skip : ConflictCheck::run;
    print_stdout(edit_continue(source, check, warn_on_stderr));
  } else if (command.clean) {
    print_stdout(edit_clean(source));
  } else {
    print_stdout(edit_create(source));
  }
}

} // namespace dorv::cli
