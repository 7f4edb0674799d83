#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/memory_reserve.hpp"

namespace dorv {
namespace {

struct Position {
  std::size_t line;
  std::size_t column;
};

// Line and column of the last byte read before `offset`: lines count from 1, columns count the
// bytes of its line up to and including it; a line feed belongs to the line it ends.
Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position position{1, 0};
  for (std::size_t i = 0; i < offset; ++i) {
    if (i > 0 && text[i - 1] == '\n') {
      ++position.line;
      position.column = 0;
    }
    ++position.column;
  }
  return position;
}

// Calls `visit` with the offset of each byte of `text` outside string literals (their quotation
// marks excluded). `visit` gives the offset of the last byte it has looked at, at least the one
// it was given; the text's size stops the walk.
template <typename Visit> void for_each_outside_strings(std::string_view text, Visit visit) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else {
      i = visit(i);
    }
  }
}

// Finds the first place where nesting exceeds the limit, skipping string contents.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  int depth = 0;
  std::optional<std::size_t> at;
  for_each_outside_strings(text, [&](std::size_t i) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      if (++depth > k_max_json_depth) {
        at = i + 1;
        return text.size();
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
    return i;
  });
  return at;
}

// nlohmann's reader errors read "[json.exception.parse_error.101] parse error at line 1,
// column 2: syntax error while parsing value - ..." or "[json.exception.out_of_range.406]
// number overflow parsing '1e400'"; keep the part after the identifier and the position.
std::string reader_message(const nlohmann::json::exception& error) {
  std::string_view what = error.what();
  if (what.starts_with('[')) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  if (what.starts_with("parse error")) {
    const auto colon = what.find(": ");
    if (colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
  }
  return std::string(what);
}

constexpr std::string_view k_nul_literal = "invalid literal; last read: '<U+0000>'";

// The reader takes a NUL byte between tokens for the end of the input (inside a string it is an
// error of its own). Where it stopped on one, `message` names the byte instead.
std::string naming_nul(std::string message, std::string_view text, std::size_t stopped_after) {
  constexpr std::string_view k_end = "unexpected end of input";
  const auto end = message.find(k_end);
  if (stopped_after > 0 && stopped_after <= text.size() && text[stopped_after - 1] == '\0' &&
      end != std::string::npos) {
    message.replace(end, k_end.size(), k_nul_literal);
  }
  return message;
}

// Marks a binary value as an integer literal (the ASCII letters of "bigint"). Nothing in the
// program makes binary values of its own, and no JSON text reads as one.
constexpr std::uint64_t k_big_integer_subtype = 0x626967696e74;

// Digits with an optional leading minus sign: the reader's text of an integer.
bool is_integer_literal(std::string_view text) {
  if (text.starts_with('-')) {
    text.remove_prefix(1);
  }
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

Json::binary_t big_integer_bytes(std::string_view literal) {
  DORV_ASSERT(is_integer_literal(literal));
  return Json::binary_t(std::vector<std::uint8_t>(literal.begin(), literal.end()),
                        k_big_integer_subtype);
}

// The integers of a text that no double holds: the library's reader refuses each with "number
// overflow". Such a text is read again in a copy where each stands in as a fraction of the same
// length (its second digit turned into a decimal point), so that every other number, every error
// and every place in a message stay as they were; the builder puts the integer's literal where
// its stand-in is read.
struct WideIntegers {
  struct Integer {
    std::size_t number; // where it stands among the numbers of the text, counted from 0
    std::size_t begin;  // where it begins in the text
    std::string_view literal;
  };
  std::string stand_in;
  std::vector<Integer> integers; // in text order
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A JSON integer (no leading zero) that no double holds.
bool is_wide_integer(std::string_view token) {
  const std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
  return digits.size() > 1 && digits.front() != '0' && is_integer_literal(token) &&
         !std::isfinite(big_integer_as_double(token));
}

// Numbers are found as the reader finds them up to its first error: outside strings, each run of
// number bytes that starts with a digit or "-" is one number. Where the reader would read a run
// otherwise, it fails there (two values with nothing between them, a malformed literal), so
// every stand-in it reads is one of its own numbers.
std::optional<WideIntegers> find_wide_integers(std::string_view text) {
  WideIntegers found;
  std::size_t numbers = 0;
  for_each_outside_strings(text, [&](std::size_t i) {
    const char c = text[i];
    if (c != '-' && (c < '0' || c > '9')) {
      return i;
    }
    std::size_t end = i + 1;
    while (end < text.size() && is_number_byte(text[end])) {
      ++end;
    }
    const std::string_view token = text.substr(i, end - i);
    if (is_wide_integer(token)) {
      if (found.integers.empty()) {
        found.stand_in = text;
      }
      found.stand_in[i + (c == '-' ? 2 : 1)] = '.';
      found.integers.push_back({numbers, i, token});
    }
    ++numbers;
    return end - 1;
  });
  if (found.integers.empty()) {
    return std::nullopt;
  }
  return found;
}

// The reader's `message` about the stand-in text of `wide`, naming each integer as written
// where the message quotes the text.
std::string naming_wide_integers(std::string message, const WideIntegers* wide) {
  if (wide == nullptr) {
    return message;
  }
  for (const WideIntegers::Integer& integer : wide->integers) {
    const std::string_view stand_in =
        std::string_view(wide->stand_in).substr(integer.begin, integer.literal.size());
    for (auto at = message.find(stand_in); at != std::string::npos;
         at = message.find(stand_in, at + stand_in.size())) {
      message.replace(at, stand_in.size(), integer.literal);
    }
  }
  return message;
}

template <typename J> std::string_view literal_of(const J& value) {
  if (!value.is_binary()) {
    return {};
  }
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != k_big_integer_subtype) {
    return {};
  }
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <typename J> void write_value(std::string& out, const J& value, int indent, int level);

void newline_indent(std::string& out, int indent, int level) {
  if (indent < 0) {
    return;
  }
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

template <typename J> void write_value(std::string& out, const J& value, int indent, int level) {
  switch (value.type()) {
  case nlohmann::json::value_t::null:
  case nlohmann::json::value_t::discarded:
    out += "null";
    break;
  case nlohmann::json::value_t::boolean:
    out += value.template get<bool>() ? "true" : "false";
    break;
  case nlohmann::json::value_t::number_integer:
    out += fmt::format("{}", value.template get<std::int64_t>());
    break;
  case nlohmann::json::value_t::number_unsigned:
    out += fmt::format("{}", value.template get<std::uint64_t>());
    break;
  case nlohmann::json::value_t::number_float:
    out += python_float_text(value.template get<double>());
    break;
  case nlohmann::json::value_t::string:
    append_json_string(out, value.template get_ref<const std::string&>());
    break;
  case nlohmann::json::value_t::binary:
    if (const std::string_view literal = literal_of(value); !literal.empty()) {
      out += literal;
    } else {
      out += "null";
    }
    break;
  case nlohmann::json::value_t::array: {
    if (value.empty()) {
      out += "[]";
      break;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      newline_indent(out, indent, level + 1);
      write_value(out, element, indent, level + 1);
    }
    newline_indent(out, indent, level);
    out.push_back(']');
    break;
  }
  case nlohmann::json::value_t::object: {
    if (value.empty()) {
      out += "{}";
      break;
    }
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      newline_indent(out, indent, level + 1);
      append_json_string(out, it.key());
      out += indent < 0 ? ":" : ": ";
      write_value(out, it.value(), indent, level + 1);
    }
    newline_indent(out, indent, level);
    out.push_back('}');
    break;
  }
  }
}

// Builds the value as nlohmann's own reader does, and stops as soon as nesting goes deeper
// than the limit, so no later step can recurse without bound.
class DepthLimitedBuilder {
public:
  struct TooDeep {};
  // Reads the stand-ins of `wide` (when given) as the integers they stand for.
  DepthLimitedBuilder(Json& result, const WideIntegers* wide)
      : m_builder(result, true), m_wide(wide) {}

  bool null() { return m_builder.null(); }
  bool boolean(bool value) { return m_builder.boolean(value); }
  bool number_integer(Json::number_integer_t value) {
    ++m_numbers;
    return m_builder.number_integer(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    ++m_numbers;
    return m_builder.number_unsigned(value);
  }
  // An integer gets here only when it lies beyond both 64-bit ranges; it keeps its digits.
  bool number_float(Json::number_float_t value, const std::string& text) {
    const std::size_t number = m_numbers++;
    if (m_wide != nullptr && m_next_wide < m_wide->integers.size() &&
        m_wide->integers[m_next_wide].number == number) {
      Json::binary_t bytes = big_integer_bytes(m_wide->integers[m_next_wide++].literal);
      return m_builder.binary(bytes);
    }
    if (is_integer_literal(text)) {
      Json::binary_t bytes = big_integer_bytes(text);
      return m_builder.binary(bytes);
    }
    return m_builder.number_float(value, text);
  }
  bool string(std::string& value) {
    check_memory_reserve();
    return m_builder.string(value);
  }
  bool binary(Json::binary_t& value) { return m_builder.binary(value); }
  bool start_object(std::size_t size) {
    enter();
    return m_builder.start_object(size);
  }
  bool key(std::string& value) { return m_builder.key(value); }
  bool end_object() {
    --m_depth;
    return m_builder.end_object();
  }
  bool start_array(std::size_t size) {
    enter();
    return m_builder.start_array(size);
  }
  bool end_array() {
    --m_depth;
    return m_builder.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& error) {
    m_error_position = position;
    return m_builder.parse_error(position, last_token, error);
  }
  // Where the reader stopped on its last error, in bytes from the start of the text.
  std::size_t error_position() const { return m_error_position; }

private:
  void enter() {
    // A large text is read into many small values; running out of memory among them is
    // reported here rather than where a destructor happens to allocate.
    check_memory_reserve();
    if (++m_depth > k_max_json_depth) {
      throw TooDeep{};
    }
  }

  nlohmann::detail::json_sax_dom_parser<Json> m_builder;
  int m_depth = 0;
  std::size_t m_error_position = 0;
  const WideIntegers* m_wide;
  std::size_t m_numbers = 0;   // numbers read so far
  std::size_t m_next_wide = 0; // the first integer of `m_wide` not read yet
};

// Takes `value` apart with up to `levels` levels of arrays and objects, its own included.
template <typename J> void release_levels(J& value, int levels) noexcept {
  if (levels == 0) {
    return;
  }
  if (value.is_array()) {
    auto& elements = value.template get_ref<typename J::array_t&>();
    for (J& element : elements) {
      release_levels(element, levels - 1);
    }
    elements.clear();
  } else if (value.is_object()) {
    auto& members = value.template get_ref<typename J::object_t&>();
    for (auto& member : members) {
      release_levels(member.second, levels - 1);
    }
    members.clear();
  }
}

// Moves the arrays and objects `value` holds onto `pending` and empties it, as the library's
// teardown does (which moves every value, also those that hold nothing to take apart). Throws
// `std::bad_alloc` when `pending` cannot grow, with the values not yet moved left in `value`.
template <typename J> void move_children(J& value, std::vector<J>& pending) {
  if (value.is_array()) {
    auto& elements = value.template get_ref<typename J::array_t&>();
    for (J& element : elements) {
      if (element.is_structured()) {
        pending.push_back(std::move(element));
      }
    }
    elements.clear();
  } else if (value.is_object()) {
    auto& members = value.template get_ref<typename J::object_t&>();
    for (auto& member : members) {
      if (member.second.is_structured()) {
        pending.push_back(std::move(member.second));
      }
    }
    members.clear();
  }
}

// Empties `value` in the library's order: each array or object goes before the values it held,
// the last of them first. When the list of values still to take apart cannot grow, all that is
// left goes level by level instead.
template <typename J> void discard_levels(J& value) noexcept {
  std::vector<J> pending;
  try {
    move_children(value, pending);
    while (!pending.empty()) {
      J current(std::move(pending.back()));
      pending.pop_back();
      try {
        move_children(current, pending);
      } catch (...) {
        release_levels(current, k_max_json_depth);
        throw;
      }
    }
  } catch (...) {
    for (J& left : pending) {
      release_levels(left, k_max_json_depth);
    }
    release_levels(value, k_max_json_depth);
  }
}

template <typename J> void discard_value(J& value) noexcept {
  if (std::uncaught_exceptions() > 0) {
    release_levels(value, k_max_json_depth);
  } else {
    discard_levels(value);
  }
}

} // namespace

void release_json(Json& value) noexcept { release_levels(value, k_max_json_depth); }
void release_json(OrderedJson& value) noexcept { release_levels(value, k_max_json_depth); }
void release_json(std::vector<Json>& values) noexcept {
  for (Json& value : values) {
    release_json(value);
  }
}

void discard_json(Json& value) noexcept { discard_value(value); }
void discard_json(OrderedJson& value) noexcept { discard_value(value); }
void discard_json(std::vector<Json>& values) noexcept {
  for (Json& value : values) {
    discard_value(value);
  }
}

namespace {

// Reads `text` as `parse_json` does; given `wide`, the reader reads its stand-in text instead.
Json read_json(std::string_view text, const WideIntegers* wide) {
  Json result;
  DepthLimitedBuilder builder(result, wide);
  std::optional<WideIntegers> found;
  try {
    try {
      const std::string_view read = wide == nullptr ? text : std::string_view(wide->stand_in);
      Json::sax_parse(read.begin(), read.end(), &builder);
    } catch (...) {
      // What was read so far goes without allocating, also when memory has run out.
      release_json(result);
      throw;
    }
  } catch (const DepthLimitedBuilder::TooDeep&) {
    const Position at = position_of(text, too_deep_at(text).value_or(text.size()));
    failf("recursion limit exceeded: nesting deeper than {} levels at line {} column {}",
          k_max_json_depth, at.line, at.column);
  } catch (const nlohmann::json::parse_error& error) {
    const Position at = position_of(text, error.byte);
    failf("{} at line {} column {}",
          naming_wide_integers(naming_nul(reader_message(error), text, error.byte), wide), at.line,
          at.column);
  } catch (const nlohmann::json::exception& error) {
    // A number too large for a double is reported without a byte offset of its own, unless it
    // is an integer: those are read again below, each in the place of its stand-in.
    if (wide != nullptr || !(found = find_wide_integers(text))) {
      const Position at = position_of(text, builder.error_position());
      failf("{} at line {} column {}", naming_wide_integers(reader_message(error), wide), at.line,
            at.column);
    }
  }
  if (found) {
    return read_json(text, &*found);
  }
  // The reader takes a NUL byte between tokens for the end of the input, so a value followed by
  // a NUL and anything else would read without the rest. The whole text is the input: a NUL
  // after the value is as wrong as any other byte there.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    release_json(result);
    const Position at = position_of(text, nul + 1);
    failf("syntax error while parsing value - {}; expected end of input at line {} column {}",
          k_nul_literal, at.line, at.column);
  }
  return result;
}

} // namespace

Json parse_json(std::string_view text) { return read_json(text, nullptr); }

std::string write_json(const Json& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

void append_json(std::string& out, const Json& value, int indent, int level) {
  write_value(out, value, indent, level);
}

std::string write_json(const OrderedJson& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += "\\u00";
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

std::string python_float_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "Infinity" : "-Infinity";
  }
  // Shortest round-trip digits, then Python's repr layout: positional when the decimal exponent
  // lies in [-4, 16), scientific otherwise with a signed exponent of at least two digits.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
  }
  const int decimal_point = exponent + 1; // digits d1 d2 ... stand for 0.d1d2... * 10^point
  std::string out = sign;
  if (decimal_point > 16 || decimal_point < -3) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (decimal_point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decimal_point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(decimal_point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(decimal_point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decimal_point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decimal_point));
  }
  return out;
}

Json big_integer_json(std::string_view literal) { return Json(big_integer_bytes(literal)); }

std::string_view big_integer_literal(const Json& value) { return literal_of(value); }

std::string_view big_integer_literal(const OrderedJson& value) { return literal_of(value); }

double big_integer_as_double(std::string_view literal) {
  double value = 0;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (error == std::errc::result_out_of_range) {
    return literal.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  }
  DORV_ASSERT(error == std::errc() && end == literal.data() + literal.size());
  return value;
}

bool is_json_number(const Json& value) {
  return value.is_number() || !big_integer_literal(value).empty();
}

std::string json_unexpected(const Json& value) {
  switch (value.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
  case Json::value_t::number_integer:
    return fmt::format("integer `{}`", value.get<std::int64_t>());
  case Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.get<std::uint64_t>());
  case Json::value_t::number_float:
    return fmt::format("floating point `{}`", python_float_text(value.get<double>()));
  case Json::value_t::string:
    return fmt::format("string {}", json_string_literal(value.get_ref<const std::string&>()));
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::object:
    return "map";
  case Json::value_t::binary:
    if (const std::string_view literal = big_integer_literal(value); !literal.empty()) {
      return fmt::format("integer `{}`", literal);
    }
    return "value";
  default:
    return "value";
  }
}

std::optional<std::int64_t> json_as_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

} // namespace dorv
