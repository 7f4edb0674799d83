#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dorv {

// Objects iterate in bytewise key order.
using Json = nlohmann::json;
// Objects keep insertion order, for records printed in their declared field order.
using OrderedJson = nlohmann::ordered_json;

// An integer literal beyond both 64-bit ranges (above 18446744073709551615 or below
// -9223372036854775808) is held as a binary value that keeps the literal, so that the writers
// give back its digits as they were read, as Jupyter does, however many there are. No JSON text
// reads as a binary value, so nothing else takes this form. Where a number's value counts (the
// canonical snapshot text), such an integer stands for the nearest 64-bit float, as numbers out
// of range always have; one beyond the range of floats too stands for itself, digit for digit.
Json big_integer_json(std::string_view literal);
// The literal `value` holds when it is such an integer; empty otherwise.
std::string_view big_integer_literal(const Json& value);
std::string_view big_integer_literal(const OrderedJson& value);
// The nearest 64-bit float to the integer `literal` (infinite when it lies beyond that range).
double big_integer_as_double(std::string_view literal);
// True for every number the reader gives, such integers included.
bool is_json_number(const Json& value);

// Deepest nesting of arrays and objects that input may have.
inline constexpr int k_max_json_depth = 512;

// Takes apart the arrays and objects nested in `value`, innermost first, and leaves `value` an
// empty array or object (any other value stays as it is). Allocates nothing, so a value taken
// apart this way is then destroyed without memory: the library's own teardown gathers the
// children of an array or object in a list it allocates, and an allocation that fails inside a
// destructor, or while an exception unwinds, ends the process. Levels nested deeper than a read
// value may be (`k_max_json_depth`) are left to the library's teardown.
void release_json(Json& value) noexcept;
void release_json(OrderedJson& value) noexcept;
// Every value of `values`.
void release_json(std::vector<Json>& values) noexcept;

// Takes `value` apart for its destruction, as `release_json` does but in another order when it
// can. While an exception unwinds, it is `release_json`. Otherwise each array or object goes
// before the values it held, as in the library's own teardown, through a list of the values
// still to take apart: the allocator reuses memory freed in this order well, where freeing the
// innermost values first makes it merge freed blocks again and again. When that list cannot be
// had for want of memory, what is left goes as `release_json` takes it, so this never fails.
void discard_json(Json& value) noexcept;
void discard_json(OrderedJson& value) noexcept;
// Every value of `values`.
void discard_json(std::vector<Json>& values) noexcept;

// When `ReleaseAtScopeEnd` takes its value apart: whenever the scope ends (a value the scope
// does not return), or only when an exception leaves it (a value the scope returns).
enum class ReleaseWhen { always, on_unwind };

// Takes `value` (a `Json`, an `OrderedJson` or a list of `Json`) apart when the scope ends, as
// `when` says: with `discard_json` when that is always, with `release_json` when an exception
// leaves the scope.
template <typename T> class ReleaseAtScopeEnd {
public:
  explicit ReleaseAtScopeEnd(T& value, ReleaseWhen when = ReleaseWhen::always)
      : m_value(value),
        m_exceptions(when == ReleaseWhen::always ? -1 : std::uncaught_exceptions()) {}
  ~ReleaseAtScopeEnd() {
    if (m_exceptions < 0) {
      discard_json(m_value);
    } else if (std::uncaught_exceptions() > m_exceptions) {
      release_json(m_value);
    }
  }
  ReleaseAtScopeEnd(const ReleaseAtScopeEnd&) = delete;
  ReleaseAtScopeEnd& operator=(const ReleaseAtScopeEnd&) = delete;

private:
  T& m_value;
  int m_exceptions; // -1: always
};

// Parses `text` as one JSON value. Fails with the reader's message ending in
// " at line L column C"; nesting deeper than `k_max_json_depth` is such a failure too.
Json parse_json(std::string_view text);

// Writes `value` with `indent` spaces per level: one member per line, ": " after keys,
// [] and {} for empty containers, non-ASCII as UTF-8, numbers as Python's json module writes
// them. This is the layout of notebook files (indent 1) and command output (indent 2); a
// negative `indent` writes the compact form, with no whitespace at all.
std::string write_json(const Json& value, int indent);
std::string write_json(const OrderedJson& value, int indent);
// Appends `value` to `out` as `write_json` does, as if it stood at nesting `level`.
void append_json(std::string& out, const Json& value, int indent, int level);

// `text` in double quotes with the writer's standard escaping.
std::string json_string_literal(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

// Python's repr of a float, as its json module writes it ("1.5", "1e-05", "1e+16", "NaN").
std::string python_float_text(double value);

// What a value is, in the reader's wording for type errors: `string "x"`, `integer `5`` (an
// integer beyond 64 bits with all its digits), `floating point `1.5``, `boolean `true``, `null`,
// `sequence`, `map`.
std::string json_unexpected(const Json& value);

// The value as a signed 64-bit integer when it is an integer in that range.
std::optional<std::int64_t> json_as_i64(const Json& value);

} // namespace dorv
