#pragma once

#include <functional>

#include "base/runtime.hpp"
#include "rpc/writer.hpp"

namespace dorv::lsp {

// Hands `task` to a thread that may block for as long as the task takes.
using BlockingSpawner = std::function<void(Task)>;

// Serves one editor: reads Content-Length framed messages from `input_fd`, answers through
// `writer` and checks documents through `spawn_blocking`. Message handling runs on the calling
// thread. Returns when the input ends (once the messages read so far are handled), at the first
// message after "exit", or after answering a message that cannot be decoded.
void serve_lsp(int input_fd, rpc::MessageWriter& writer, const BlockingSpawner& spawn_blocking);

// The `lsp` server on `input_fd` and `output_fd`, checking documents on `runtime`'s blocking
// pool.
void run_lsp_server(Runtime& runtime, int input_fd = 0, int output_fd = 1);

} // namespace dorv::lsp
