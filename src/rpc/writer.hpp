#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace dorv::rpc {

// The one writer of a server's output: every message goes out whole, and two messages never
// interleave, whichever threads send them.
class MessageWriter {
public:
  explicit MessageWriter(int fd) : m_fd(fd) {}
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  // Writes all of `bytes`, one framed message. Fails with the system's description of the
  // failure ("Broken pipe (os error 32)"), or when the writer was closed.
  std::expected<void, std::string> write(std::string_view bytes);

  // From now on every write is refused and nothing more reaches the output.
  void close();

private:
  // Held for a whole message, so its bytes stay together.
  std::mutex m_mutex;
  int m_fd;
  bool m_closed = false;
};

} // namespace dorv::rpc
