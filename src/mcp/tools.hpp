#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "mcp/tool_params.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv::mcp {

// What one tool call comes to: the answer text, the error that ended it, or the failure of the
// blocking task that ran its work.
using ToolOutcome = std::variant<std::string, Error, TaskFailure>;

// Receives a tool call's outcome, on whichever worker finished it. Called exactly once, unless
// the runtime shuts down before the call is over.
using ToolReply = std::move_only_function<void(ToolOutcome)>;

// The first cell, in notebook order, that is a code cell with the id `cell_id`, as its index
// among all cells.
std::optional<std::size_t> find_code_cell(const Notebook& notebook, const std::string& cell_id);

// The unified diff from the cell's source to `patched_source`, in a fenced block, with the
// `dorv update` command that stores it; or a note that the two are the same. Fails when the
// notebook does not load or has no such code cell.
std::string generate_diff_tool(const GenerateDiffParams& params);

// Cancels the runs of one tool call: given to the call by the server, cancelled when the client
// gives the call up or the connection ends.
using CallCancellation = std::shared_ptr<Cancellation>;

// Runs the cell after everything before it, on the blocking pool, and replies with what it
// printed or the error that stopped it (a cancel kills the run, which then fails).
void execute_cell_tool(ExecuteCellParams params, Runtime& runtime, CallCancellation cancellation,
                       ToolReply reply);

} // namespace dorv::mcp
