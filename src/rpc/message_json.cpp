#include "rpc/message_json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"

namespace dorv::rpc {
namespace {

// String literals from this many bytes on are decoded here; shorter ones are not worth it.
constexpr std::size_t k_long_literal = 4096;
// A long string's place in the text the general reader sees: the mark, then its number. The
// reader gives a string holding U+0001 only for the escape "\u0001", so a text without that
// escape holds no string that could be taken for a place.
constexpr char k_mark = '\x01';
constexpr std::string_view k_mark_escape = "\\u0001";

// The four hex digits at `p`, moving `p` past them; -1 when they are not there.
std::int32_t read_hex4(const char*& p, const char* end) {
  if (end - p < 4) {
    return -1;
  }
  std::int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(*p++);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a byte of `word` is a quotation mark, a backslash or a control character: the bytes
// that end a run of plain string content. Eight bytes are looked at in one step.
bool has_special_byte(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return (has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')) |
          ((word - ones * 0x20) & ~word & highs)) != 0;
}

// Decodes the string literal that opens at `p` (its quotation mark) into `out` as the JSON
// reader does, and gives the position just past its closing quotation mark; nullptr when the
// reader would refuse it (an unknown escape, a lone surrogate, a control character, no end).
// UTF-8 is checked by the caller.
const char* decode_literal(const char* p, const char* end, std::string& out) {
  ++p;
  while (true) {
    const char* run = p;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (has_special_byte(word)) {
        break;
      }
      p += 8;
    }
    while (p < end && *p != '\\' && *p != '"' && static_cast<unsigned char>(*p) >= 0x20) {
      ++p;
    }
    out.append(run, p);
    if (p == end || static_cast<unsigned char>(*p) < 0x20) {
      return nullptr;
    }
    if (*p++ == '"') {
      return p;
    }
    if (p == end) {
      return nullptr;
    }
    switch (*p++) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      const std::int32_t unit = read_hex4(p, end);
      if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
        return nullptr;
      }
      if (unit < 0xD800 || unit > 0xDBFF) {
        append_utf8(out, static_cast<std::uint32_t>(unit));
        break;
      }
      // The first half of a pair must be followed by the escape of the second half.
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
        return nullptr;
      }
      p += 2;
      const std::int32_t low = read_hex4(p, end);
      if (low < 0xDC00 || low > 0xDFFF) {
        return nullptr;
      }
      append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                           (static_cast<std::uint32_t>(low) - 0xDC00));
      break;
    }
    default:
      return nullptr;
    }
  }
}

// The long string values of a text, decoded, and where their literals lie.
struct LongStrings {
  struct Literal {
    std::size_t start = 0;
    std::size_t end = 0;
  };
  std::vector<Literal> literals;
  std::vector<std::string> values;
};

// Every string literal of `text` decoded in one pass; the long ones that are values, not member
// names, are kept. Nothing when a literal is one the reader refuses: the text is then read by
// the general reader, which names the fault.
std::optional<LongStrings> long_strings(std::string_view text) {
  LongStrings found;
  std::string scratch;
  const char* const end = text.data() + text.size();
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = text.find('"', pos);
    if (start == std::string_view::npos) {
      return found;
    }
    scratch.clear();
    // A long value is decoded without growing its buffer step by step: no value is longer than
    // the rest of the text.
    if (scratch.capacity() < k_long_literal) {
      scratch.reserve(text.size() - start);
    }
    const char* after = decode_literal(text.data() + start, end, scratch);
    if (after == nullptr) {
      return std::nullopt;
    }
    pos = static_cast<std::size_t>(after - text.data());
    if (pos - start < k_long_literal) {
      continue;
    }
    std::size_t next = pos;
    while (next < text.size() && is_blank(text[next])) {
      ++next;
    }
    if (next < text.size() && text[next] == ':') {
      continue;
    }
    if (!is_valid_utf8(text.substr(start, pos - start))) {
      return std::nullopt;
    }
    found.literals.push_back(LongStrings::Literal{start, pos});
    found.values.push_back(std::exchange(scratch, {}));
  }
}

// Puts the decoded long strings in the places marked in `value`.
void fill_places(Json& value, std::vector<std::string>& strings) {
  if (value.is_structured()) {
    for (Json& element : value) {
      fill_places(element, strings);
    }
    return;
  }
  if (!value.is_string()) {
    return;
  }
  std::string& text = value.get_ref<std::string&>();
  if (text.empty() || text.front() != k_mark) {
    return;
  }
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), index);
  if (error != std::errc{} || end != text.data() + text.size() || index >= strings.size()) {
    panic("a long string's place in a message lost its number");
  }
  text = std::move(strings[index]);
}

} // namespace

std::optional<std::string> decode_string_literal(std::string_view literal) {
  if (literal.empty() || literal.front() != '"' || !is_valid_utf8(literal)) {
    return std::nullopt;
  }
  std::string out;
  const char* const end = literal.data() + literal.size();
  if (decode_literal(literal.data(), end, out) != end) {
    return std::nullopt;
  }
  return out;
}

// The general reader sees the text with every long string literal replaced by a short one that
// marks its place; the structure around the literals, and so every way the text can fail,
// stays as it was. Whenever anything does not fit (a literal the reader would refuse, a text
// that does not read), the general reader reads the original text and has the last word.
Json parse_message_json(std::string_view text) {
  if (text.size() < k_long_literal) {
    return parse_json(text);
  }
  std::optional<LongStrings> strings = long_strings(text);
  if (!strings || strings->literals.empty() || text.find(k_mark_escape) != std::string_view::npos) {
    return parse_json(text);
  }
  std::string outline;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < strings->literals.size(); ++i) {
    const LongStrings::Literal& literal = strings->literals[i];
    outline.append(text.substr(copied, literal.start - copied));
    outline += '"';
    outline += k_mark_escape;
    outline += std::to_string(i);
    outline += '"';
    copied = literal.end;
  }
  outline.append(text.substr(copied));
  Json value;
  try {
    value = parse_json(outline);
  } catch (const Error&) {
    return parse_json(text);
  }
  fill_places(value, strings->values);
  return value;
}

} // namespace dorv::rpc
