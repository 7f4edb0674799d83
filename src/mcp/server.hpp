#pragma once

#include "base/runtime.hpp"

namespace dorv::mcp {

// Serves the tools `repair_dorv`, `execute_cell` and `generate_diff` to one client, reading
// messages from `input_fd` and writing answers to `output_fd`, one JSON text per line. Each
// request is answered by a task of its own on `runtime`: with its result, or with an error that
// names what stopped its work (no thread for a run, no memory). A call that the client cancels
// has its Python run killed, and its answer tells how the run ended. Returns when the input ends
// or a line arrives that is no message: answers still being worked out then are never written,
// and the Python runs still going are killed. Fails when the handshake does not complete
// ("connection closed: initialized request", …), and, after killing those runs, when an answer
// cannot be written ("Send message error …, when sending response") or a message cannot be taken
// in for want of memory.
void run_mcp_server(Runtime& runtime, int input_fd = 0, int output_fd = 1);

} // namespace dorv::mcp
