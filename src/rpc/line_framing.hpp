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
  explicit LineReader(int fd) : m_fd(fd) {}

  // The next line without its line break, or none at the end of input.
  std::optional<std::string> next_line();

private:
  int m_fd;
  std::string m_buffer;
  std::size_t m_start = 0;   // where the next line begins in m_buffer
  std::size_t m_scanned = 0; // m_buffer holds no "\n" between m_start and here
  bool m_at_end = false;
};

} // namespace dorv::rpc
