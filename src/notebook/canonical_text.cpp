#include "notebook/canonical_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace dorv {
namespace {

void append_hex4(std::string& out, unsigned value) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(k_hex[(value >> 12) & 0xF]);
  out.push_back(k_hex[(value >> 8) & 0xF]);
  out.push_back(k_hex[(value >> 4) & 0xF]);
  out.push_back(k_hex[value & 0xF]);
}

// Decodes one code point of valid UTF-8 starting at `i` and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // A continuation byte past the end of `s` reads as zero, so a sequence cut off by the end of the
  // text never reads out of range.
  const auto cont = [&](std::size_t k) {
    return k < s.size() ? static_cast<char32_t>(static_cast<unsigned char>(s[k]) & 0x3F) : 0;
  };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  // The lead byte alone picks the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four. For example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 < 0xE0) {
    const char32_t cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(i + 1);
    i += 2;
    return cp;
  }
  if (b0 < 0xF0) {
    const char32_t cp =
        (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(i + 1) << 6) | cont(i + 2);
    i += 3;
    return cp;
  }
  const char32_t cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(i + 1) << 12) |
                      (cont(i + 2) << 6) | cont(i + 3);
  i += 4;
  return cp;
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Quote, backslash, control bytes, DEL and every byte of a multi-byte sequence fall through to
    // the code-point path below.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      // Copy the whole printable ASCII run at once.
      std::size_t end = i + 1;
      while (end < text.size()) {
        const auto d = static_cast<unsigned char>(text[end]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') {
          break;
        }
        ++end;
      }
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case 0x08:
      out += "\\b";
      break;
    case 0x09:
      out += "\\t";
      break;
    case 0x0A:
      out += "\\n";
      break;
    case 0x0C:
      out += "\\f";
      break;
    case 0x0D:
      out += "\\r";
      break;
    default:
      // Code points above U+FFFF become a UTF-16 surrogate pair: U+1F600 gives v = 0xF600, so
      // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      if (cp > 0xFFFF) {
        const char32_t v = cp - 0x10000;
        append_hex4(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_hex4(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        append_hex4(out, static_cast<unsigned>(cp));
      }
    }
  }
  out.push_back('"');
}

void append_float(std::string& out, double value) {
  // Zero keeps its sign, so 0.0 and -0.0 get different texts.
  if (value == 0) {
    out += std::signbit(value) ? "-0E0" : "0E0";
    return;
  }
  char buffer[64];
  // Scientific format with no precision gives the shortest digits that read back as the same
  // double, for example 123456.789 as "1.23456789e+05".
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // Trailing zeros are trimmed only after a decimal point, and a bare point then goes too; a
  // mantissa such as "1" is left whole, so 10.0 becomes "1E1".
  if (mantissa.find('.') != std::string_view::npos) {
    while (mantissa.back() == '0') {
      mantissa.remove_suffix(1);
    }
    if (mantissa.back() == '.') {
      mantissa.remove_suffix(1);
    }
  }
  out.append(mantissa);
  out.push_back('E');
  std::string_view exponent = sci.substr(e + 1);
  if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  }
  bool negative = false;
  if (exponent.front() == '-') {
    negative = true;
    exponent.remove_prefix(1);
  }
  // Leading zeros go, but at least one digit stays, so "+05" ends as "5" and the whole reads
  // "1.23456789E5".
  while (exponent.size() > 1 && exponent.front() == '0') {
    exponent.remove_prefix(1);
  }
  if (negative) {
    out.push_back('-');
  }
  out.append(exponent);
}

void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
  case Json::value_t::null:
  case Json::value_t::discarded:
    out += "null";
    break;
  case Json::value_t::binary:
    // An integer beyond 64 bits is hashed as the float it has always been read as, so that
    // stored snapshots stay valid. One beyond the range of floats as well, which never read
    // before, is hashed as the integer it is, with all its digits: no two such integers hash
    // alike, and no float's text looks like one.
    if (const std::string_view literal = big_integer_literal(value); !literal.empty()) {
      if (const double nearest = big_integer_as_double(literal); std::isfinite(nearest)) {
        append_float(out, nearest);
      } else {
        out += literal;
      }
    } else {
      // A binary value that yields no big integer literal is written as null.
      out += "null";
    }
    break;
  case Json::value_t::boolean:
    out += value.get<bool>() ? "true" : "false";
    break;
  case Json::value_t::number_integer: {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>());
    out.append(buffer, r.ptr);
    break;
  }
  case Json::value_t::number_unsigned: {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>());
    out.append(buffer, r.ptr);
    break;
  }
  case Json::value_t::number_float:
    append_float(out, value.get<double>());
    break;
  case Json::value_t::string:
    append_string(out, value.get_ref<const std::string&>());
    break;
  case Json::value_t::array: {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      append_value(out, element);
    }
    out.push_back(']');
    break;
  }
  case Json::value_t::object: {
    out.push_back('{');
    bool first = true;
    // Keys come in the Json object's own iteration order; the tests show it is bytewise, with "B"
    // before "a".
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      append_string(out, it.key());
      out.push_back(':');
      append_value(out, *it);
    }
    out.push_back('}');
    break;
  }
  }
}

} // namespace

std::string canonical_text(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

} // namespace dorv
