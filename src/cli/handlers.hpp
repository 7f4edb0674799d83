#pragma once

#include "cli/command.hpp"

namespace dorv::cli {

// Each handler runs one subcommand; a failure leaves as a thrown `Error`. Handlers that choose
// their own exit code end the process through `exit_process`.
void run_mcp();
void run_lsp();
void run_edit(const EditCommand& command);
void run_view(const ViewCommand& command);
void run_update(const UpdateCommand& command);
void run_status(const StatusCommand& command);
void run_accept(const AcceptCommand& command);
void run_scaffold(const ScaffoldCommand& command);
void run_test(const TestCommand& command);
void run_docs(const DocsCommand& command);
void run_playground(const PlaygroundCommand& command);
void run_upgrade(const UpgradeCommand& command);

} // namespace dorv::cli
