#pragma once

#include <functional>
#include <optional>

#include "base/runtime.hpp"
#include "rpc/writer.hpp"

namespace dorv::lsp {

// Hands `task` to a thread that may block for as long as the task takes.
using BlockingSpawner = std::function<void(Task)>;

// Serves one editor: reads Content-Length framed messages from `input_fd`, answers through
// `writer` and checks documents through `spawn_blocking`. Message handling runs on the calling
// thread. Returns when the input ends (once the messages read so far are handled), after
// answering a message that cannot be decoded, or at once on "exit", whatever is still in
// progress. Gives the exit code that "exit" asks for, 0 after "shutdown" and 1 without it, or
// nothing when serving ended otherwise.
std::optional<int> serve_lsp(int input_fd, rpc::MessageWriter& writer,
                             const BlockingSpawner& spawn_blocking);

// The `lsp` server on `input_fd` and `output_fd`, checking documents on `runtime`'s blocking
// pool; gives what `serve_lsp` gives.
std::optional<int> run_lsp_server(Runtime& runtime, int input_fd = 0, int output_fd = 1);

} // namespace dorv::lsp
