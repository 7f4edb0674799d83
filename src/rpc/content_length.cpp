#include "rpc/content_length.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "rpc/messages.hpp"
#include "base/text.hpp"

namespace dorv::rpc {
namespace {

constexpr std::string_view k_content_length = "Content-Length";
constexpr std::string_view k_content_type = "Content-Type";
constexpr std::size_t k_max_header_lines = 2;
// A header line longer than this is no header line this server reads.
constexpr std::size_t k_max_header_line = 4096;
constexpr std::size_t k_max_reserved_body = std::size_t{64} << 20;

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::optional<std::size_t> parse_length(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc{} || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return length;
}

// Whether a media type such as "application/vscode-jsonrpc; charset=utf-8" names UTF-8 as its
// charset. Parameter names and charset values are not case-sensitive in media types.
bool names_utf8_charset(std::string_view media_type) {
  std::size_t pos = media_type.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = media_type.find(';', pos + 1);
    const std::string_view parameter = media_type.substr(pos + 1, next - pos - 1);
    pos = next;
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !equals_ignoring_ascii_case(trim_blanks(parameter.substr(0, equals)), "charset")) {
      continue;
    }
    std::string_view value = trim_blanks(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return equals_ignoring_ascii_case(value, "utf-8") || equals_ignoring_ascii_case(value, "utf8");
  }
  return false;
}

} // namespace

std::string content_length_frame(const OrderedJson& message) {
  const std::string body = write_compact(message);
  return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

void ContentLengthDecoder::feed(std::string_view bytes) {
  if (m_start > 0 && m_start >= m_buffer.size() / 2) {
    m_buffer.erase(0, m_start);
    m_start = 0;
  }
  m_buffer.append(bytes);
}

ContentLengthDecoder::Status ContentLengthDecoder::next(std::string& body) {
  if (m_failed) {
    return Status::header_error;
  }
  if (!m_in_body) {
    const Status header = read_header();
    if (header == Status::header_error) {
      m_failed = true;
    }
    if (header != Status::body) {
      return header;
    }
  }
  if (m_buffer.size() - m_start < m_body_length) {
    return m_finished ? Status::end : Status::need_more;
  }
  body.assign(m_buffer, m_start, m_body_length);
  m_start += m_body_length;
  m_in_body = false;
  return Status::body;
}

// Reads a whole header when it has arrived; gives `body` once its length is known.
ContentLengthDecoder::Status ContentLengthDecoder::read_header() {
  const std::string_view unread = std::string_view(m_buffer).substr(m_start);
  if (unread.empty() && m_finished) {
    return Status::end;
  }
  std::optional<std::size_t> length;
  bool has_type = false;
  std::size_t pos = 0;
  for (std::size_t line_count = 0;; ++line_count) {
    const std::size_t line_feed = unread.find('\n', pos);
    if (line_feed == std::string_view::npos) {
      // A line still waiting for its "\n" may hold the longest line and the "\r" after it.
      if (unread.size() - pos > k_max_header_line + 1) {
        return Status::header_error;
      }
      return m_finished ? Status::end : Status::need_more;
    }
    // Header lines end with "\r\n"; a line feed alone ends none.
    if (line_feed == pos || unread[line_feed - 1] != '\r') {
      return Status::header_error;
    }
    const std::string_view line = unread.substr(pos, line_feed - 1 - pos);
    pos = line_feed + 1;
    if (line.empty()) {
      break;
    }
    if (line_count == k_max_header_lines || line.size() > k_max_header_line) {
      return Status::header_error;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Status::header_error;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (name == k_content_length && !length) {
      length = parse_length(value);
      if (!length) {
        return Status::header_error;
      }
    } else if (name == k_content_type && !has_type) {
      if (!names_utf8_charset(value)) {
        return Status::header_error;
      }
      has_type = true;
    } else {
      return Status::header_error;
    }
  }
  if (!length) {
    return Status::header_error;
  }
  m_start += pos;
  m_body_length = *length;
  m_in_body = true;
  // The body arrives into room made once, not by growing the buffer step by step: an editor's
  // change may carry a notebook of many megabytes. A length no peer could send is not trusted
  // with memory before its bytes arrive.
  if (m_body_length <= k_max_reserved_body) {
    m_buffer.reserve(m_start + m_body_length);
  }
  return Status::body;
}

} // namespace dorv::rpc
