/*
 * Writes each message as one line and reads lines back from a file descriptor. next_line searches
 * the buffer for a line feed starting at m_scanned, so bytes already searched are not searched
 * again, and it reads more only when no whole line is buffered. Before each read, wait_for_input
 * blocks in poll on the input and on the optional stop descriptor.
 */
#include "rpc/line_framing.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "rpc/messages.hpp"

namespace dorv::rpc {

std::string line_frame(const OrderedJson& message) { return write_compact(message) + "\n"; }

bool LineReader::wait_for_input() const {
  if (m_stop_fd < 0) {
    return true;
  }
  pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) {
      // The read that follows reports what is wrong with the input.
      return true;
    }
  }
  // Any event on the stop descriptor wins, even when input is ready too.
  return fds[1].revents == 0;
}

std::optional<std::string> LineReader::next_line() {
  while (true) {
    const auto newline = m_buffer.find('\n', m_scanned);
    if (newline != std::string::npos) {
      std::size_t end = newline;
      // The end > m_start test keeps the check for "\r" inside the current line, so an empty line
      // stays empty.
      if (end > m_start && m_buffer[end - 1] == '\r') {
        --end;
      }
      std::string line = m_buffer.substr(m_start, end - m_start);
      m_start = newline + 1;
      m_scanned = m_start;
      return line;
    }
    if (m_at_end) {
      std::string rest = m_buffer.substr(m_start);
      m_buffer.clear();
      m_start = 0;
      m_scanned = 0;
      if (rest.empty() || rest == "\r") {
        return std::nullopt;
      }
      return rest;
    }
    // Lines already handed out are dropped before more input comes in.
    m_buffer.erase(0, m_start);
    m_start = 0;
    // The whole remaining buffer was just searched, so the next search starts at its end.
    m_scanned = m_buffer.size();
    if (!wait_for_input()) {
      m_buffer.clear();
      m_start = 0;
      m_scanned = 0;
      m_at_end = true;
      return std::nullopt;
    }
    char chunk[65536];
    const ssize_t count = ::read(m_fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    // A count of 0 means end of file. A failed read other than EINTR also ends the input, and the
    // loop then hands out what is left.
    if (count <= 0) {
      m_at_end = true;
      continue;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(count));
  }
}

} // namespace dorv::rpc
