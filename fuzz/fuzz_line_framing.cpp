// The line reader gives the same lines whether the bytes arrive at once or in pieces, and those
// are the lines of the whole input: cut at each line feed, a carriage return before it dropped,
// a last piece kept unless it is empty or a lone carriage return. The pieces are packets of a
// socket pair, so each read of the reader takes exactly one; the input's first byte chooses
// their sizes.

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fuzz_support.hpp"
#include "rpc/line_framing.hpp"

using namespace dorv;

namespace {

std::vector<std::string> expected_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = bytes.find('\n', start);
    if (newline == std::string_view::npos) {
      const std::string_view rest = bytes.substr(start);
      if (!rest.empty() && rest != "\r") {
        lines.emplace_back(rest);
      }
      return lines;
    }
    std::string_view line = bytes.substr(start, newline - start);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    start = newline + 1;
  }
}

std::vector<std::string> read_lines(std::string_view bytes, std::size_t largest_piece,
                                    std::uint8_t seed) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    fuzz::property_failed("a socket pair opens");
  }
  std::thread writer([&] {
    std::uint32_t state = seed | 1u;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      state = state * 1103515245u + 12345u;
      const std::size_t piece = std::min<std::size_t>(1 + (state >> 8) % largest_piece,
                                                      bytes.size() - pos);
      if (::send(fds[1], bytes.data() + pos, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) {
        fuzz::property_failed("a packet is sent whole");
      }
      pos += piece;
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  rpc::LineReader reader(fds[0]);
  while (auto line = reader.next_line()) {
    lines.push_back(std::move(*line));
  }
  writer.join();
  ::close(fds[0]);
  return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 200000) {
    return 0;
  }
  const std::uint8_t control = data[0];
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  const std::vector<std::string> expected = expected_lines(bytes);
  DORV_FUZZ_CHECK(read_lines(bytes, bytes.size() + 1, control) == expected);
  DORV_FUZZ_CHECK(read_lines(bytes, (control & 1) ? 8 : 512, control) == expected);
  return 0;
}
