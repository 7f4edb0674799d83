#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace dorv::rpc {

// `message` framed for a Content-Length peer: "Content-Length: N\r\n\r\n" and the compact body.
std::string content_length_frame(const OrderedJson& message);

// Cuts the bytes a Content-Length peer sends into message bodies. A header is one or two lines
// ending "\r\n", closed by an empty line: "Content-Length" with a decimal byte count is required,
// "Content-Type" may stand beside it and must then name the charset utf-8 (or utf8). Names are
// matched with their case; any other header, a third line or a bad value is a header error.
class ContentLengthDecoder {
public:
  enum class Status {
    // `next` filled in a body.
    body,
    // More bytes are needed.
    need_more,
    // The header could not be read; nothing after it can be.
    header_error,
    // The input ended (a message cut short by the end counts as ending there).
    end,
  };

  // Appends bytes that arrived.
  void feed(std::string_view bytes);
  // No more bytes will arrive.
  void finish() { m_finished = true; }

  // The next body in `body`, or why there is none yet. After `header_error` or `end` every
  // further call gives the same.
  Status next(std::string& body);

private:
  Status read_header();

  std::string m_buffer;
  // Where unread bytes start in `m_buffer`.
  std::size_t m_start = 0;
  // The body length of the header just read, while its body is awaited.
  std::size_t m_body_length = 0;
  bool m_in_body = false;
  bool m_finished = false;
  bool m_failed = false;
};

} // namespace dorv::rpc
