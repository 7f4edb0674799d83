/*
 * Turns subtest results, run errors and test results into ordered JSON, reads the subtest list the
 * results cell prints, and strips terminal escapes from output text. `read_subtest_results` first
 * lets the JSON reader reject bad syntax. `SubtestReader` then walks the same text by hand to
 * check types and report where each problem sits. A subtest may be an object with "name" and
 * "passed" and optional "error" and "traceback", or an array of exactly those four values.
 * `strip_ansi` removes CSI, OSC and charset escapes, and decodes UTF-8 so it can drop control
 * characters other than tab and newline.
 */
#include "test_runner/test_result.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace dorv {
namespace {

// An absent text is written as JSON null rather than left out.
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Reads the typed array out of text whose syntax is already known to be valid, reporting each
// failure at the place the JSON reader names: right after a scalar or closing bracket it has
// consumed, or right before an opening bracket it refused.
class SubtestReader {
public:
  // Holds only a view, so the caller's text must outlive the reader.
  explicit SubtestReader(std::string_view text) : m_text(text) {}

  // The syntax was checked beforehand, so a missing comma between elements is asserted rather than
  // reported.
  std::vector<SubtestResult> read_all() {
    skip_whitespace();
    if (peek() != '[') {
      invalid_type("a sequence");
    }
    ++m_pos;
    std::vector<SubtestResult> subtests;
    bool first = true;
    while (true) {
      skip_whitespace();
      if (peek() == ']') {
        ++m_pos;
        return subtests;
      }
      if (!first) {
        expect(',');
        skip_whitespace();
      }
      first = false;
      subtests.push_back(read_subtest());
    }
  }

private:
  static constexpr const char* k_struct = "struct SubtestResult";

  // Returns '\0' past the end, so callers can compare without a bounds check.
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

  void expect(char c) {
    DORV_ASSERT(peek() == c);
    ++m_pos;
  }

  void skip_whitespace() {
    while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                     m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) {
      ++m_pos;
    }
  }

  // The end of the value that starts at `m_pos`.
  std::size_t value_end() const {
    std::size_t i = m_pos;
    const char c = peek();
    if (c == '"') {
      // Skips the character after each backslash, so an escaped quote does not end the string.
      for (++i; i < m_text.size() && m_text[i] != '"'; ++i) {
        if (m_text[i] == '\\') {
          ++i;
        }
      }
      return std::min(i + 1, m_text.size());
    }
    if (c == '[' || c == '{') {
      // Counts brackets outside strings and ends just past the one that brings the depth back to
      // zero. For example, in [1,[2]] the depths run 1, 2, 1, 0, so it ends after the last ']'.
      int depth = 0;
      bool in_string = false;
      for (; i < m_text.size(); ++i) {
        const char d = m_text[i];
        if (in_string) {
          if (d == '\\') {
            ++i;
          } else if (d == '"') {
            in_string = false;
          }
        } else if (d == '"') {
          in_string = true;
        } else if (d == '[' || d == '{') {
          ++depth;
        } else if ((d == ']' || d == '}') && --depth == 0) {
          return i + 1;
        }
      }
      return i;
    }
    // Numbers, true, false and null end at the first delimiter or whitespace.
    while (i < m_text.size() &&
           std::string_view(",]} \t\n\r").find(m_text[i]) == std::string_view::npos) {
      ++i;
    }
    return i;
  }

  Json take_value() {
    const std::size_t end = value_end();
    // Parses only the slice holding this one value, then moves past it.
    Json value = parse_json(m_text.substr(m_pos, end - m_pos));
    m_pos = end;
    return value;
  }

  [[noreturn]] void fail_at(std::string_view message, std::size_t offset) const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset && i < m_text.size(); ++i) {
      if (m_text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    failf("{} at line {} column {}", message, line, column);
  }

  // A container is refused before it is entered; a scalar after it is read.
  [[noreturn]] void invalid_type(std::string_view expected) {
    // For a scalar, the found text describes the value itself, and the position falls after it
    // because `take_value` consumed it.
    const char c = peek();
    const std::string found = c == '['   ? "sequence"
                              : c == '{' ? "map"
                                         : json_unexpected(take_value());
    fail_at(fmt::format("invalid type: {}, expected {}", found, expected), m_pos);
  }

  std::string read_string() {
    skip_whitespace();
    if (peek() != '"') {
      invalid_type("a string");
    }
    return take_value().get<std::string>();
  }

  bool read_bool() {
    skip_whitespace();
    if (peek() != 't' && peek() != 'f') {
      invalid_type("a boolean");
    }
    return take_value().get<bool>();
  }

  std::optional<std::string> read_optional_string() {
    skip_whitespace();
    if (peek() == 'n') {
      take_value();
      return std::nullopt;
    }
    return read_string();
  }

  // `invalid_type` does not return, so no value follows it.
  SubtestResult read_subtest() {
    const char c = peek();
    if (c == '{') {
      return read_object_form();
    }
    if (c == '[') {
      return read_array_form();
    }
    invalid_type(k_struct);
  }

  // The outer optional of `error` and `traceback` records whether the key was seen, for duplicate
  // checks. The inner one holds null. Unknown keys are skipped by `value_end` with no type check,
  // and may repeat.
  SubtestResult read_object_form() {
    expect('{');
    std::optional<std::string> name;
    std::optional<bool> passed;
    std::optional<std::optional<std::string>> error;
    std::optional<std::optional<std::string>> traceback;
    bool first = true;
    while (true) {
      skip_whitespace();
      if (peek() == '}') {
        break;
      }
      if (!first) {
        expect(',');
        skip_whitespace();
      }
      first = false;
      const std::string key = take_value().get<std::string>();
      // A repeated known key is reported after the key and any whitespace, before its colon.
      const auto duplicate = [&](bool seen) {
        if (seen) {
          skip_whitespace();
          fail_at(fmt::format("duplicate field `{}`", key), m_pos);
        }
      };
      if (key == "name") {
        duplicate(name.has_value());
      } else if (key == "passed") {
        duplicate(passed.has_value());
      } else if (key == "error") {
        duplicate(error.has_value());
      } else if (key == "traceback") {
        duplicate(traceback.has_value());
      }
      skip_whitespace();
      expect(':');
      skip_whitespace();
      if (key == "name") {
        name = read_string();
      } else if (key == "passed") {
        passed = read_bool();
      } else if (key == "error") {
        error = read_optional_string();
      } else if (key == "traceback") {
        traceback = read_optional_string();
      } else {
        m_pos = value_end();
      }
    }
    expect('}');
    // Missing fields are reported after the closing brace, and "name" is checked before "passed".
    for (const auto& [missing, field] : {std::pair{!name, "name"}, {!passed, "passed"}}) {
      if (missing) {
        fail_at(fmt::format("missing field `{}`", field), m_pos);
      }
    }
    return {std::move(*name), *passed, error.value_or(std::nullopt),
            traceback.value_or(std::nullopt)};
  }

  // Takes name, passed, error and traceback in that order. Too few are reported once ']' is
  // consumed: ["a", true] gives "invalid length 2, expected struct SubtestResult with 4 elements".
  SubtestResult read_array_form() {
    expect('[');
    SubtestResult subtest;
    for (std::size_t i = 0; i < 4; ++i) {
      skip_whitespace();
      if (peek() == ']') {
        ++m_pos;
        fail_at(fmt::format("invalid length {}, expected {} with 4 elements", i, k_struct), m_pos);
      }
      if (i > 0) {
        expect(',');
      }
      switch (i) {
      case 0:
        subtest.name = read_string();
        break;
      case 1:
        subtest.passed = read_bool();
        break;
      case 2:
        subtest.error = read_optional_string();
        break;
      default:
        subtest.traceback = read_optional_string();
      }
    }
    skip_whitespace();
    // Skips the comma and whitespace, then reports one byte into the fifth value.
    if (peek() != ']') {
      // A fifth value: the reader names the character it stopped at.
      ++m_pos;
      skip_whitespace();
      fail_at("trailing characters", m_pos + 1);
    }
    ++m_pos;
    return subtest;
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

// The code point at `text[i]` and its length in bytes; a byte that starts no valid sequence
// stands for itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four. Any other lead byte, such as a stray continuation byte, stands alone.
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 1;
  if (i + length > text.size()) {
    length = 1;
  }
  if (length == 1) {
    return {lead, 1};
  }
  // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For
  // example, C2 85 gives (0x02 << 6) | 0x05 = 0x85.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return {lead, 1};
    }
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  return {code, length};
}

bool is_dropped_control(char32_t c) {
  // Keeps tab (0x09) and newline (0x0A). Drops every other C0 control, DEL, and the C1 range 0x80
  // to 0x9F.
  return (c <= 0x08) || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

} // namespace

OrderedJson to_json(const SubtestResult& subtest) {
  // Keys come out in insertion order, and error and traceback are always present, possibly as
  // null.
  OrderedJson object = OrderedJson::object();
  object["name"] = subtest.name;
  object["passed"] = subtest.passed;
  object["error"] = optional_text(subtest.error);
  object["traceback"] = optional_text(subtest.traceback);
  return object;
}

OrderedJson to_json(const TestRunError& error) {
  OrderedJson object = OrderedJson::object();
  object["phase"] = error.phase;
  object["source_cell_id"] = optional_text(error.source_cell_id);
  // Only fixture_name is left out when absent; source_cell_id and traceback are written as null.
  if (error.fixture_name) {
    object["fixture_name"] = *error.fixture_name;
  }
  object["detail"] = error.detail;
  object["traceback"] = optional_text(error.traceback);
  return object;
}

OrderedJson to_json(const TestResult& result) {
  OrderedJson object = OrderedJson::object();
  object["status"] = result.status() == TestStatus::completed ? "completed" : "error";
  object["cell_id"] = result.cell_id;
  object["test_name"] = result.test_name;
  // A result without subtests is taken to have an error, whose record replaces the list.
  if (const auto* subtests = result.subtests()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& subtest : *subtests) {
      list.push_back(to_json(subtest));
    }
    object["subtests"] = std::move(list);
  } else {
    object["error"] = to_json(*result.error());
  }
  return object;
}

std::vector<SubtestResult> read_subtest_results(std::string_view text) {
  // Syntax errors first, with the reader's own message.
  Json checked = parse_json(text);
  discard_json(checked);
  // The checked value is thrown away. The hand reader reads the text again, so its type errors
  // carry line and column positions.
  return SubtestReader(text).read_all();
}

std::string strip_ansi(std::string_view text) {
  constexpr char k_esc = '\x1b';
  constexpr char k_bel = '\x07';
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == k_esc) {
      // An ESC as the last byte is dropped along with nothing else.
      if (i + 1 == text.size()) {
        break;
      }
      const char next = text[i + 1];
      // CSI: parameters run until a final byte in 0x40 to 0x7E, which goes too. For example, ESC
      // [31m vanishes whole.
      if (next == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) {
          ++i;
        }
        i = std::min(i + 1, text.size());
      } else if (next == ']') {
        i += 2;
        while (i < text.size()) {
          if (text[i] == k_bel) {
            ++i;
            break;
          }
          if (text[i] == k_esc && i + 1 < text.size() && text[i + 1] == '\\') {
            i += 2;
            break;
          }
          ++i;
        }
      } else if ((next == '(' || next == ')') && i + 2 < text.size() &&
                 static_cast<unsigned char>(text[i + 2]) < 0x80) {
        // Charset selection such as ESC ( B is three bytes, dropped together.
        i += 3;
      } else {
        // Only the ESC goes; what follows is read as ordinary text (a lone "(" or ")", or one
        // followed by a non-ASCII character, included).
        ++i;
      }
      continue;
    }
    // Bytes kept are copied as they stood, so invalid UTF-8 survives unless its lone byte falls in
    // the C1 range.
    const auto [code, length] = decode_at(text, i);
    if (!is_dropped_control(code)) {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

} // namespace dorv
