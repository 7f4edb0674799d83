#include "cli/handlers.hpp"

#include "cli/notebook_input.hpp"
#include "editor/edit.hpp"

namespace dorv::cli {

void run_edit(const EditCommand& command) {
  if (command.continue_) {
    const ConflictCheck check = command.force ? ConflictCheck::skip : ConflictCheck::run;
    print_stdout(edit_continue(command.path, check, warn_on_stderr));
  } else if (command.clean) {
    print_stdout(edit_clean(command.path));
  } else {
    print_stdout(edit_create(command.path));
  }
}

} // namespace dorv::cli
