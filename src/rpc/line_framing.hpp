#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"

namespace dorv::rpc {

// `message` as one line: compact JSON and "\n".
std::string line_frame(const OrderedJson& message);

// Splits what arrives on a file descriptor into lines, one message each: at every "\n", with a
// "\r" right before it dropped. At the end of input, a last piece without "\n" is a line too,
// unless it is empty or only "\r". A read error counts as the end of input.
class LineReader {
public:
  // `stop_fd`, when given, ends the input as soon as it becomes readable, while the reader waits
  // for more: what has not made a whole line by then is dropped.
  explicit LineReader(int fd, int stop_fd = -1) : m_fd(fd), m_stop_fd(stop_fd) {}

  // The next line without its line break, or none at the end of input.
  std::optional<std::string> next_line();

private:
  // Waits until the input has something to read; gives false when `m_stop_fd` became readable.
  bool wait_for_input() const;

  int m_fd;
  int m_stop_fd;
  std::string m_buffer;
  std::size_t m_start = 0;   // where the next line begins in m_buffer
  std::size_t m_scanned = 0; // m_buffer holds no "\n" between m_start and here
  bool m_at_end = false;
};

} // namespace dorv::rpc
