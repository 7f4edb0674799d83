// A JSON value's canonical text is ASCII, reads back as the same value (each number of the same
// kind, a negative zero still negative; an integer beyond 64 bits as the float it is hashed as,
// or digit for digit where no float holds it) and is its own canonical text. The notebook and command layouts of the JSON writer read back
// as the same value too, integers beyond 64 bits digit for digit.

#include <cmath>

#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "notebook/canonical_text.hpp"

using namespace dorv;

namespace {

enum class BigIntegers { as_written, as_floats };

// Equal values of the same kind. The reader holds the integer -0 as a signed zero and 0 as an
// unsigned one; both are the integer zero.
bool same_value(const Json& a, const Json& b, BigIntegers big) {
  if (a.is_number_integer() && b.is_number_integer()) {
    return a == b;
  }
  if (const std::string_view literal = big_integer_literal(a);
      !literal.empty() && big == BigIntegers::as_floats &&
      std::isfinite(big_integer_as_double(literal))) {
    return b.is_number_float() && b.get<double>() == big_integer_as_double(literal);
  }
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
  case Json::value_t::object: {
    if (a.size() != b.size()) {
      return false;
    }
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_value(x.value(), y.value(), big)) {
        return false;
      }
    }
    return true;
  }
  case Json::value_t::array: {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i], big)) {
        return false;
      }
    }
    return true;
  }
  case Json::value_t::number_float: {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  default:
    return a == b;
  }
}

void check_reads_back(const Json& value, const std::string& text, const char* what,
                      BigIntegers big) {
  try {
    DORV_FUZZ_CHECK(same_value(value, parse_json(text), big), std::string(what) + ":\n" + text);
  } catch (const Error& error) {
    fuzz::property_failed(what, fuzz::describe(error) + text);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = parse_json(fuzz::as_text(data, size));
  } catch (const Error&) {
    return 0;
  }
  const std::string canonical = canonical_text(value);
  for (const char c : canonical) {
    DORV_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, canonical);
  }
  check_reads_back(value, canonical, "canonical text reads back as the same value",
                   BigIntegers::as_floats);
  DORV_FUZZ_CHECK(canonical_text(parse_json(canonical)) == canonical, canonical);
  for (const int indent : {-1, 1, 2}) {
    check_reads_back(value, write_json(value, indent), "written JSON reads back the same",
                     BigIntegers::as_written);
  }
  return 0;
}
