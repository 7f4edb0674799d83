/*
 * Parses hand-written JSON into a tree of LenientValue nodes that record each value's kind, byte
 * span and children. A recursive-descent Parser moves one position forward through the text.
 * parse_document skips an optional byte order mark and blank space, reads one value and allows
 * only blank space after it. parse_value chooses a branch from the first byte, and objects and
 * arrays call back into it with a depth one higher, checked against k_max_json_depth. Every error
 * throws SyntaxError, which parse_lenient_json turns into an empty optional, so callers never see
 * a partial tree.
 */
#include "lsp/lenient_json.hpp"

#include <cstdint>

#include "base/json.hpp"
#include "base/text.hpp"

namespace dorv::lsp {
namespace {

// Thrown inside the parser at the first byte it cannot take; never leaves this file.
struct SyntaxError {};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Letters, "_", "$" and every byte of a non-ASCII character may start an unquoted name.
bool is_name_start(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Every byte of a multi-byte UTF-8 character passes, so a name like é is taken whole as raw
  // bytes without being decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || byte >= 0x80;
}

bool is_name_part(char c) { return is_name_start(c) || is_digit(c); }

constexpr std::uint32_t k_replacement_character = 0xFFFD;
constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

class Parser {
public:
  explicit Parser(std::string_view text) : m_text(text) {}

  std::optional<LenientValue> parse_document() {
    // A byte order mark before the value is read past, as the JSON reader does; offsets still
    // count its three bytes.
    if (m_text.starts_with(k_byte_order_mark)) {
      // The position moves past the mark instead of the text being cut, so all recorded offsets
      // stay relative to the caller's text.
      m_pos = k_byte_order_mark.size();
    }
    skip_blank();
    if (at_end()) {
      // A text holding only blank space or comments gives nothing rather than an error.
      return std::nullopt;
    }
    LenientValue root = parse_value(0);
    skip_blank();
    // Anything left after the one value, as in "[1] 2", is refused.
    if (!at_end()) {
      throw SyntaxError{};
    }
    return root;
  }

private:
  bool at_end() const { return m_pos >= m_text.size(); }
  char peek(std::size_t ahead = 0) const {
    // Past the end this gives '\0', which matches none of the tests callers apply, so lookahead
    // fails those tests instead of reading out of range.
    return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
  }

  // Skips white space and comments.
  void skip_blank() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++m_pos;
      } else if (c == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n') {
          ++m_pos;
        }
      } else if (c == '/' && peek(1) == '*') {
        const std::size_t close = m_text.find("*/", m_pos + 2);
        if (close == std::string_view::npos) {
          throw SyntaxError{};
        }
        m_pos = close + 2;
      } else {
        return;
      }
    }
  }

  LenientValue parse_value(int depth) {
    if (at_end()) {
      throw SyntaxError{};
    }
    const char c = peek();
    if (c == '{') {
      // The root is read with depth 0, so the innermost of n nested containers is checked with
      // depth n.
      return parse_object(depth + 1);
    }
    if (c == '[') {
      return parse_array(depth + 1);
    }
    if (c == '"' || c == '\'') {
      // The start is taken before parse_string moves past the closing quote, so the span covers
      // both quotes; the decoded text is dropped because values keep only offsets.
      LenientValue value{LenientKind::string, m_pos, 0, {}, {}};
      parse_string();
      value.end = m_pos;
      return value;
    }
    if (c == '-' || c == '+' || is_digit(c)) {
      return parse_number();
    }
    for (const auto& [word, kind] :
         {std::pair<std::string_view, LenientKind>{"true", LenientKind::boolean},
          {"false", LenientKind::boolean},
          {"null", LenientKind::null}}) {
      // A word counts only when no name character follows it, so "trueish" is refused; "tru" is
      // refused because the substring is shorter than the word.
      if (m_text.substr(m_pos, word.size()) == word && !is_name_part(peek(word.size()))) {
        LenientValue value{kind, m_pos, m_pos + word.size(), {}, {}};
        m_pos += word.size();
        return value;
      }
    }
    // Any other first byte, such as that of NaN or a bare name, is refused.
    throw SyntaxError{};
  }

  void check_depth(int depth) const {
    if (depth > k_max_json_depth) {
      throw SyntaxError{};
    }
  }

  // After an element or member: a comma, possibly trailing, or none at all. Gives whether the
  // container ends here.
  bool after_item(char close) {
    skip_blank();
    // Only one comma is taken, so in "[1,,2]" the second comma reaches parse_value, which refuses
    // it. With no comma, the next item is read directly.
    if (peek() == ',') {
      ++m_pos;
      skip_blank();
    }
    // Text that ends inside an open container, as in "[1", is refused here.
    if (at_end()) {
      throw SyntaxError{};
    }
    if (peek() == close) {
      ++m_pos;
      return true;
    }
    return false;
  }

  LenientValue parse_object(int depth) {
    check_depth(depth);
    LenientValue object{LenientKind::object, m_pos, 0, {}, {}};
    ++m_pos;
    skip_blank();
    // At the end of the text peek gives '\0', so "{" alone falls through to parse_name, which
    // throws.
    if (peek() == '}') {
      ++m_pos;
      object.end = m_pos;
      return object;
    }
    while (true) {
      std::string name = parse_name();
      skip_blank();
      if (peek() != ':') {
        throw SyntaxError{};
      }
      ++m_pos;
      skip_blank();
      object.members.push_back(LenientMember{std::move(name), parse_value(depth)});
      if (after_item('}')) {
        break;
      }
    }
    object.end = m_pos;
    return object;
  }

  LenientValue parse_array(int depth) {
    check_depth(depth);
    LenientValue array{LenientKind::array, m_pos, 0, {}, {}};
    ++m_pos;
    skip_blank();
    if (peek() == ']') {
      ++m_pos;
      array.end = m_pos;
      return array;
    }
    while (true) {
      array.elements.push_back(parse_value(depth));
      if (after_item(']')) {
        break;
      }
    }
    array.end = m_pos;
    return array;
  }

  std::string parse_name() {
    const char c = peek();
    if (c == '"' || c == '\'') {
      return parse_string();
    }
    // A digit cannot start an unquoted name, so "{1: 2}" is refused.
    if (at_end() || !is_name_start(c)) {
      throw SyntaxError{};
    }
    const std::size_t start = m_pos;
    while (!at_end() && is_name_part(peek())) {
      ++m_pos;
    }
    // An unquoted name is kept as its raw bytes; escapes are not read in it.
    return std::string(m_text.substr(start, m_pos - start));
  }

  // Reads a string in double or single quotes and gives its decoded text.
  std::string parse_string() {
    const char quote = peek();
    ++m_pos;
    std::string decoded;
    while (true) {
      if (at_end()) {
        throw SyntaxError{};
      }
      const char c = peek();
      // Raw control bytes, a newline included, are refused inside a string, so a string cannot run
      // across lines.
      if (static_cast<unsigned char>(c) < 0x20) {
        throw SyntaxError{};
      }
      ++m_pos;
      // Only the opening quote ends the string, so the other quote kind is ordinary text, as in
      // 'say "hi"'.
      if (c == quote) {
        return decoded;
      }
      if (c != '\\') {
        decoded.push_back(c);
        continue;
      }
      // A backslash at the end of the text reads '\0', which falls to the default case and throws.
      const char escape = peek();
      ++m_pos;
      switch (escape) {
      case '"':
      case '\'':
      case '\\':
      case '/':
        decoded.push_back(escape);
        break;
      case 'b':
        decoded.push_back('\b');
        break;
      case 'f':
        decoded.push_back('\f');
        break;
      case 'n':
        decoded.push_back('\n');
        break;
      case 'r':
        decoded.push_back('\r');
        break;
      case 't':
        decoded.push_back('\t');
        break;
      case 'u':
        // The code point is appended as UTF-8 bytes, as the é and the surrogate-pair cases in the
        // tests show.
        append_utf8(decoded, parse_unicode_escape());
        break;
      default:
        throw SyntaxError{};
      }
    }
  }

  std::uint32_t parse_hex4() {
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (!is_hex_digit(peek())) {
        throw SyntaxError{};
      }
      // Four digits build the unit most significant first; for example, "00e9" gives 0, 0, 14,
      // then 14 * 16 + 9 = 233.
      unit = unit * 16 + static_cast<std::uint32_t>(hex_digit_value(peek()));
      ++m_pos;
    }
    return unit;
  }

  // The code point of a \u escape whose "\u" has been read; a surrogate pair counts as one, a
  // lone surrogate as U+FFFD.
  std::uint32_t parse_unicode_escape() {
    const std::uint32_t unit = parse_hex4();
    // A low half with no high half before it stands alone.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return k_replacement_character;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
      return unit;
    }
    if (peek() != '\\' || peek(1) != 'u') {
      return k_replacement_character;
    }
    const std::size_t before = m_pos;
    m_pos += 2;
    const std::uint32_t low = parse_hex4();
    if (low < 0xDC00 || low > 0xDFFF) {
      // Not the second half of a pair: it is an escape of its own.
      m_pos = before;
      return k_replacement_character;
    }
    // For D83D and DE00: (0x3D << 10) = 0xF400, plus 0x200, plus 0x10000, gives 0x1F600.
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }

  std::size_t skip_digits() {
    const std::size_t start = m_pos;
    while (is_digit(peek())) {
      ++m_pos;
    }
    return m_pos - start;
  }

  LenientValue parse_number() {
    LenientValue number{LenientKind::number, m_pos, 0, {}, {}};
    if (peek() == '-' || peek() == '+') {
      ++m_pos;
    }
    // The hexadecimal form may follow a sign, as in "-0XaB", but takes no fraction or exponent.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      m_pos += 2;
      const std::size_t start = m_pos;
      while (!at_end() && is_hex_digit(peek())) {
        ++m_pos;
      }
      if (m_pos == start) {
        throw SyntaxError{};
      }
    } else {
      // A leading zero is taken alone, so in "01" the "1" is left for the check below, which
      // refuses it.
      if (peek() == '0') {
        ++m_pos;
      } else if (skip_digits() == 0) {
        throw SyntaxError{};
      }
      if (peek() == '.') {
        ++m_pos;
        // "1." is refused here; ".5" never gets this far because parse_value starts numbers only
        // at a sign or a digit.
        if (skip_digits() == 0) {
          throw SyntaxError{};
        }
      }
      if (peek() == 'e' || peek() == 'E') {
        ++m_pos;
        if (peek() == '+' || peek() == '-') {
          ++m_pos;
        }
        // An exponent needs digits, so "1e" and "1e+" are refused.
        if (skip_digits() == 0) {
          throw SyntaxError{};
        }
      }
    }
    // "01", "1x" or "1.2.3" is one malformed number, not two values without a comma.
    if (!at_end() && (is_name_part(peek()) || peek() == '.')) {
      throw SyntaxError{};
    }
    number.end = m_pos;
    return number;
  }

  // The parser only views the text; spans index this view, and the text must stay alive while
  // parsing runs.
  std::string_view m_text;
  std::size_t m_pos = 0;
};

} // namespace

std::optional<LenientValue> parse_lenient_json(std::string_view text) {
  try {
    return Parser(text).parse_document();
  } catch (const SyntaxError&) {
    // Depth overflow also ends here as a SyntaxError, so it gives nothing like any other error.
    return std::nullopt;
  }
}

} // namespace dorv::lsp
