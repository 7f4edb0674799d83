/*
 * Reads JSON text in one pass straight into a `Json`, for texts the strict reader accepts, and
 * throws `HandOver` at the first thing it does not take on itself; then `read_json_quick` gives
 * nothing and `parse_json_quick` asks `parse_json`, so every error message is the strict reader's.
 * Each of `value`, `object`, `array` and `string` is compiled twice: with `Build` true it fills
 * the value in place, with `Build` false it only checks the text. The path in `m_leave_out` is
 * followed by a match count handed down the recursion. A member that matches the whole path is
 * checked but not built, and its span, with the array indices gathered in `m_indices`, goes to
 * `m_left_out`.
 */
#include "base/json_fast.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/error.hpp"
#include "base/memory_reserve.hpp"
#include "base/text.hpp"

namespace dorv {
namespace {

// Thrown where the quick reader hands the text over to `parse_json`.
struct HandOver {};

// Unwinds the whole recursion at once; the value built so far in `read`'s result is then taken
// apart by `QuickRead`'s destructor.
[[noreturn]] void hand_over() { throw HandOver{}; }

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr std::array<bool, 256> k_plain = [] {
  std::array<bool, 256> plain{};
  // Control bytes below 0x20 stay false because they must be escaped, and bytes from 0x80 up stay
  // false so that they go through `utf8_sequence`; 0x7F stands for itself.
  for (int c = 0x20; c < 0x80; ++c) {
    plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  }
  return plain;
}();

class QuickReader {
public:
  QuickReader(std::string_view text, const std::vector<JsonPathStep>& leave_out)
      : m_text(text), m_leave_out(leave_out) {
    // The path must end at an object member, since only `object` checks `left_out_at`; a path
    // ending in `AnyIndex` would leave nothing out.
    DORV_ASSERT(leave_out.empty() || std::holds_alternative<std::string>(leave_out.back()));
  }

  QuickRead read() {
    QuickRead result;
    // A UTF-8 byte order mark is passed over; two of its three bytes alone fall through to
    // `number` and hand over.
    if (m_text.starts_with("\xEF\xBB\xBF")) {
      m_pos = 3;
    }
    skip_space();
    // -1 turns path matching off from the root; 0 means no step has matched yet.
    value<true>(&result.value, 0, m_leave_out.empty() ? -1 : 0);
    skip_space();
    // Anything but white space after the value, a NUL included, is left to the strict reader and
    // its message.
    if (m_pos != m_text.size()) {
      hand_over();
    }
    result.left_out = std::move(m_left_out);
    return result;
  }

private:
  // '\0' at the end of the text matches nothing that reads on, so each caller hands over there; a
  // NUL inside the text is handed over the same way.
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

  void skip_space() {
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
        return;
      }
      ++m_pos;
    }
  }

  void expect(char c) {
    if (peek() != c) {
      hand_over();
    }
    ++m_pos;
  }

  // How far along `m_leave_out` a member named `key` of a value `match` steps along stands;
  // -1 once the path has left it.
  int member_match(int match, std::string_view key) const {
    if (match < 0 || static_cast<std::size_t>(match) >= m_leave_out.size()) {
      return -1;
    }
    const auto* step = std::get_if<std::string>(&m_leave_out[static_cast<std::size_t>(match)]);
    return step != nullptr && *step == key ? match + 1 : -1;
  }

  // An array's elements step past an `AnyIndex` step; any other step, or a path already left,
  // gives -1.
  int element_match(int match) const {
    if (match < 0 || static_cast<std::size_t>(match) >= m_leave_out.size()) {
      return -1;
    }
    return std::holds_alternative<AnyIndex>(m_leave_out[static_cast<std::size_t>(match)])
               ? match + 1
               : -1;
  }

  // True only once every step has matched; -1, a path already left, never counts.
  bool left_out_at(int match) const {
    return match > 0 && static_cast<std::size_t>(match) == m_leave_out.size();
  }

  // `depth` counts the arrays and objects around the value; `object` and `array` add one for
  // themselves.
  template <bool Build> void value(Json* out, int depth, int match) {
    switch (peek()) {
    case '{':
      object<Build>(out, depth + 1, match);
      return;
    case '[':
      array<Build>(out, depth + 1, match);
      return;
    case '"':
      if constexpr (Build) {
        // Running out of memory among the many small values is reported here, from ordinary
        // code, rather than where a destructor happens to allocate.
        check_memory_reserve();
        *out = Json::value_t::string;
        string<true>(&out->get_ref<std::string&>());
      } else {
        string<false>(nullptr);
      }
      return;
    case 't':
      literal("true");
      if constexpr (Build) {
        *out = true;
      }
      return;
    case 'f':
      literal("false");
      if constexpr (Build) {
        *out = false;
      }
      return;
    case 'n':
      // `*out` is already null, because every new slot (the root, an array element, a member)
      // starts as null.
      literal("null");
      return;
    default:
      // Any other character is taken as the start of a number; `digits` hands over when no digit
      // follows.
      number<Build>(out);
    }
  }

  void literal(std::string_view word) {
    if (m_text.substr(m_pos, word.size()) != word) {
      hand_over();
    }
    m_pos += word.size();
  }

  template <bool Build> void object(Json* out, int depth, int match) {
    // With the outermost container at depth 1, 512 nested arrays read and a 513th hands over,
    // where `parse_json` fails too.
    if (depth > k_max_json_depth) {
      hand_over();
    }
    if constexpr (Build) {
      check_memory_reserve();
    }
    ++m_pos;
    Json::object_t* members = nullptr;
    if constexpr (Build) {
      *out = Json::value_t::object;
      members = &out->get_ref<Json::object_t&>();
    }
    skip_space();
    if (peek() == '}') {
      ++m_pos;
      return;
    }
    // One buffer serves every key; when building it is moved into the map, so it is cleared before
    // each use.
    std::string key;
    while (true) {
      if (peek() != '"') {
        hand_over();
      }
      key.clear();
      // When only checking, the key is read but not stored; `match` is -1 then anyway.
      string<Build>(&key);
      skip_space();
      expect(':');
      skip_space();
      // For the path {"cells", AnyIndex, "metadata", "shas"}, a top-level "cells" gives 1, its
      // elements 2, their "metadata" 3 and its "shas" 4, the path's length, so that member is left
      // out.
      const int inner = Build ? member_match(match, key) : -1;
      if (left_out_at(inner)) {
        // The span starts at the value, after the colon and white space; neither key nor value
        // enters the built object.
        LeftOutValue left{m_indices, m_pos, 0};
        value<false>(nullptr, depth, -1);
        left.end = m_pos;
        m_left_out.push_back(std::move(left));
      } else if constexpr (Build) {
        // Notebooks keep their keys sorted, so each member usually goes at the end.
        const std::size_t before = members->size();
        // A hint at the end costs constant time when the key sorts after every key before it;
        // otherwise the map finds the place itself.
        const auto it = members->emplace_hint(members->end(), std::move(key), nullptr);
        if (members->size() == before) {
          hand_over(); // a repeated key: `parse_json` decides which value stays
        }
        // Built in place in the map node, which stays put while later members go in.
        value<true>(&it->second, depth, inner);
      } else {
        value<false>(nullptr, depth, -1);
      }
      skip_space();
      const char c = peek();
      // `m_pos` moves on even at the end of the text, where the '\0' then hands over.
      ++m_pos;
      if (c == '}') {
        return;
      }
      if (c != ',') {
        hand_over();
      }
      skip_space();
    }
  }

  template <bool Build> void array(Json* out, int depth, int match) {
    if (depth > k_max_json_depth) {
      hand_over();
    }
    if constexpr (Build) {
      check_memory_reserve();
    }
    ++m_pos;
    Json::array_t* elements = nullptr;
    if constexpr (Build) {
      *out = Json::value_t::array;
      elements = &out->get_ref<Json::array_t&>();
    }
    skip_space();
    if (peek() == ']') {
      ++m_pos;
      return;
    }
    // Worked out once, since every element of an array stands at the same step of the path.
    const int inner = element_match(match);
    for (std::size_t index = 0;; ++index) {
      if (inner > 0) {
        // The index is recorded for any value left out inside this element and popped after it, so
        // `m_indices` holds only the indices around the current value.
        m_indices.push_back(index);
      }
      if constexpr (Build) {
        // The element is added first and built in place through `back()`; nothing else touches
        // `elements` until it is done.
        elements->emplace_back();
        value<true>(&elements->back(), depth, inner);
      } else {
        value<false>(nullptr, depth, -1);
      }
      if (inner > 0) {
        m_indices.pop_back();
      }
      skip_space();
      const char c = peek();
      ++m_pos;
      if (c == ']') {
        return;
      }
      if (c != ',') {
        hand_over();
      }
      skip_space();
    }
  }

  // The length of the well-formed UTF-8 sequence of two to four bytes at `m_pos`, else 0.
  std::size_t utf8_sequence() const {
    const auto byte = [&](std::size_t i) {
      return m_pos + i < m_text.size() ? static_cast<unsigned char>(m_text[m_pos + i]) : 0u;
    };
    const auto tail = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      const unsigned b = byte(i);
      return b >= lo && b <= hi;
    };
    const unsigned lead = byte(0);
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
      return tail(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
      // After E0 the second byte must be A0 or above, which keeps out overlong three-byte forms;
      // after ED it must be at most 9F, which keeps out the surrogates U+D800 to U+DFFF.
      const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
      return tail(1, lo, hi) && tail(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
      // After F0 at least 90, which keeps out overlong four-byte forms; after F4 at most 8F, so
      // nothing beyond U+10FFFF; leads above F4 give 0.
      const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
      return tail(1, lo, hi) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
  }

  std::uint32_t hex4() {
    // With fewer than four characters left it hands over before reading any.
    if (m_pos + 4 > m_text.size()) {
      hand_over();
    }
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(m_text[m_pos++]);
      if (digit < 0) {
        hand_over();
      }
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return code;
  }

  void escape(std::string* out) {
    const char c = peek();
    ++m_pos;
    char plain = 0;
    switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint32_t code = hex4();
      // A low surrogate with no high one before it is handed over.
      if (code >= 0xDC00 && code <= 0xDFFF) {
        hand_over();
      }
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (m_text.substr(m_pos, 2) != "\\u") {
          hand_over();
        }
        m_pos += 2;
        const std::uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) {
          hand_over();
        }
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out != nullptr) {
        append_utf8(*out, code);
      }
      return;
    }
    default:
      hand_over();
    }
    if (out != nullptr) {
      out->push_back(plain);
    }
  }

  // Reads the string at `m_pos` (its opening quote) into `out` when building.
  template <bool Build> void string(std::string* out) {
    ++m_pos;
    while (true) {
      const std::size_t run = m_pos;
      // Takes the longest run of plain bytes and appends it in one call.
      while (m_pos < m_text.size() && k_plain[static_cast<unsigned char>(m_text[m_pos])]) {
        ++m_pos;
      }
      if constexpr (Build) {
        out->append(m_text.data() + run, m_pos - run);
      }
      // The text ended before the closing quote.
      if (m_pos >= m_text.size()) {
        hand_over();
      }
      const auto c = static_cast<unsigned char>(m_text[m_pos]);
      if (c == '"') {
        ++m_pos;
        return;
      }
      if (c == '\\') {
        ++m_pos;
        // The escape is decoded in full even when only checking, but nothing is appended.
        escape(Build ? out : nullptr);
      } else if (c < 0x20) {
        hand_over();
      } else {
        // A byte of 0x80 or above must start a whole well-formed sequence; a stray continuation
        // byte or a cut-off sequence gives 0.
        const std::size_t length = utf8_sequence();
        if (length == 0) {
          hand_over();
        }
        if constexpr (Build) {
          out->append(m_text.data() + m_pos, length);
        }
        m_pos += length;
      }
    }
  }

  bool digit_at() const {
    return m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9';
  }

  void digits() {
    if (!digit_at()) {
      hand_over();
    }
    while (digit_at()) {
      ++m_pos;
    }
  }

  // Numbers are held as the strict reader holds them: an integer as signed when negative and
  // unsigned otherwise, an integer out of both ranges as its literal, anything else as a double.
  template <bool Build> void number(Json* out) {
    const std::size_t start = m_pos;
    const bool negative = peek() == '-';
    if (negative) {
      ++m_pos;
    }
    // A leading 0 takes no more digits: "01" reads 0, and the 1 that follows hands over.
    if (peek() == '0') {
      ++m_pos;
    } else {
      digits();
    }
    bool integer = true;
    if (peek() == '.') {
      ++m_pos;
      digits();
      integer = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++m_pos;
      if (peek() == '+' || peek() == '-') {
        ++m_pos;
      }
      digits();
      integer = false;
    }
    const char* first = m_text.data() + start;
    const char* last = m_text.data() + m_pos;
    if (integer) {
      if (negative) {
        std::int64_t value = 0;
        // The range starts at the minus sign, so -9223372036854775808 fits and
        // -9223372036854775809 is out of range and falls through.
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last) {
          if constexpr (Build) {
            *out = value;
          }
          return;
        }
      } else {
        std::uint64_t value = 0;
        // 18446744073709551615 fits; 18446744073709551616 is out of range and falls through.
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last) {
          if constexpr (Build) {
            *out = value;
          }
          return;
        }
      }
      // Reached only when the integer does not fit its type, since the literal is known to hold
      // only digits and an optional leading minus.
      if constexpr (Build) {
        *out = big_integer_json(std::string_view(first, static_cast<std::size_t>(last - first)));
      }
      return;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // A float beyond the range of doubles, such as 1e400, is handed over, so the strict reader
    // reports the overflow.
    if (error != std::errc() || end != last || !std::isfinite(value)) {
      hand_over();
    }
    if constexpr (Build) {
      *out = value;
    }
  }

  std::string_view m_text;
  // The caller's path, held by reference, so it must outlive the reader.
  const std::vector<JsonPathStep>& m_leave_out;
  // Index in `m_text` of the next byte to read.
  std::size_t m_pos = 0;
  // For each enclosing array that matched an `AnyIndex` step, the current element's index,
  // outermost first.
  std::vector<std::size_t> m_indices;
  // The values left out so far, in text order; moved into the result at the end.
  std::vector<LeftOutValue> m_left_out;
};

} // namespace

std::optional<QuickRead> read_json_quick(std::string_view text,
                                         const std::vector<JsonPathStep>& leave_out) {
  try {
    // Only a hand-over is caught here; any other exception goes on to the caller.
    return QuickReader(text, leave_out).read();
  } catch (const HandOver&) {
    return std::nullopt;
  }
}

Json parse_json_quick(std::string_view text) {
  if (std::optional<QuickRead> read = read_json_quick(text)) {
    return std::move(read->value);
  }
  // The strict reader starts over on the whole text and either gives the value or fails with its
  // own message.
  return parse_json(text);
}

} // namespace dorv
