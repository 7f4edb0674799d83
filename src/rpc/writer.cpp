#include "rpc/writer.hpp"

#include <cerrno>
#include <unistd.h>

#include "base/files.hpp"

namespace dorv::rpc {

std::expected<void, std::string> MessageWriter::write(std::string_view bytes) {
  // One message holds the output for all of its bytes, so a reader never sees two mixed.
  std::scoped_lock lock(m_mutex);
  if (m_closed) {
    return std::unexpected("the output is closed");
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void MessageWriter::close() {
  std::scoped_lock lock(m_mutex);
  m_closed = true;
}

} // namespace dorv::rpc
