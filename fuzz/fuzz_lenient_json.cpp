// The lenient reader that places LSP diagnostics, checked against the strict JSON reader.
// - Every text the strict reader takes, the lenient one takes too, with the same shape: the same
//   kinds, elements and member names, and each value's bytes read strictly as that value.
// - In a notebook text whose cell ids differ, every diagnostic of every code cell is published,
//   on the bytes of that cell's "source" value.

#include <charconv>
#include <set>

#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "lsp/lenient_json.hpp"
#include "lsp/notebook_check.hpp"
#include "notebook/cell_ids.hpp"
#include "notebook/diagnostics.hpp"
#include "notebook/notebook_io.hpp"

using namespace dorv;
using lsp::LenientKind;
using lsp::LenientValue;

namespace {

bool kind_matches(LenientKind kind, const Json& value) {
  switch (kind) {
  case LenientKind::object:
    return value.is_object();
  case LenientKind::array:
    return value.is_array();
  case LenientKind::string:
    return value.is_string();
  case LenientKind::number:
    return is_json_number(value);
  case LenientKind::boolean:
    return value.is_boolean();
  case LenientKind::null:
    return value.is_null();
  }
  return false;
}

// Gives whether some object repeats a member name; the strict reader keeps one of them only.
bool check_same_shape(std::string_view text, const LenientValue& lenient, const Json& strict) {
  DORV_FUZZ_CHECK(kind_matches(lenient.kind, strict), strict.dump());
  DORV_FUZZ_CHECK(lenient.start < lenient.end && lenient.end <= text.size());
  const std::string_view bytes = text.substr(lenient.start, lenient.end - lenient.start);
  try {
    DORV_FUZZ_CHECK(parse_json(bytes) == strict, std::string(bytes));
  } catch (const Error& error) {
    fuzz::property_failed("a value's bytes read as the value",
                          fuzz::describe(error) + std::string(bytes));
  }
  bool repeated = false;
  if (lenient.kind == LenientKind::array) {
    DORV_FUZZ_CHECK(lenient.elements.size() == strict.size());
    for (std::size_t i = 0; i < strict.size(); ++i) {
      repeated = check_same_shape(text, lenient.elements[i], strict[i]) || repeated;
    }
  } else if (lenient.kind == LenientKind::object) {
    std::set<std::string> names;
    for (const auto& member : lenient.members) {
      names.insert(member.name);
      DORV_FUZZ_CHECK(strict.contains(member.name), member.name);
    }
    DORV_FUZZ_CHECK(names.size() == strict.size());
    if (names.size() != lenient.members.size()) {
      return true;
    }
    for (const auto& member : lenient.members) {
      const auto it = strict.find(member.name);
      DORV_FUZZ_CHECK(it != strict.end(), member.name);
      repeated = check_same_shape(text, member.value, *it) || repeated;
    }
  }
  return repeated;
}

// The cell index that a published message starts with: "[{index}] ...".
std::size_t message_index(const std::string& message) {
  std::size_t index = 0;
  const auto [end, error] =
      std::from_chars(message.data() + 1, message.data() + message.size(), index);
  DORV_FUZZ_CHECK(message.starts_with('[') && error == std::errc{} && *end == ']', message);
  return index;
}

void check_placement(std::string_view text, const Json& strict, bool repeated) {
  ReadNotebook read;
  try {
    read = read_notebook_json(text);
  } catch (const Error&) {
    return;
  }
  if (read.version != NotebookVersion::current) {
    return;
  }
  lsp::DiffCheckMap cache(8);
  const auto published = lsp::notebook_diagnostics(text, cache);
  // Cells that share an id make a notebook no command reads; it gets no diagnostics.
  if (first_repeated_cell_id(read.notebook.cells)) {
    DORV_FUZZ_CHECK(!published.has_value());
    return;
  }
  std::size_t expected = 0;
  for (std::size_t i = 0; i < read.notebook.cells.size(); ++i) {
    const Cell& cell = read.notebook.cells[i];
    if (cell.is_code()) {
      expected += sha_state_diagnostics(read.notebook, i).size() +
                  diff_conflict_diagnostics(cell).size();
    }
  }
  DORV_FUZZ_CHECK(published.has_value());
  DORV_FUZZ_CHECK(published->size() == expected);
  const std::vector<std::size_t> starts = lsp::line_starts(text);
  for (const auto& diagnostic : *published) {
    const std::size_t index = message_index(diagnostic.message);
    const Json& source = strict.at("cells").at(index).at("source");
    const auto offset = [&](const lsp::Position& position) {
      DORV_FUZZ_CHECK(position.line < starts.size());
      return starts[position.line] + position.character;
    };
    const std::size_t start = offset(diagnostic.range.start);
    const std::size_t end = offset(diagnostic.range.end);
    DORV_FUZZ_CHECK(start < end && end <= text.size());
    if (repeated) {
      continue;
    }
    DORV_FUZZ_CHECK(parse_json(text.substr(start, end - start)) == source, diagnostic.message);
  }
}

} // namespace

DORV_FUZZ_QUIET_LIBRARY_WARNINGS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::optional<LenientValue> lenient = lsp::parse_lenient_json(text);
  Json strict;
  try {
    strict = parse_json(text);
  } catch (const Error&) {
    return 0;
  }
  DORV_FUZZ_CHECK(lenient.has_value(), "the lenient reader takes what the strict one takes");
  const bool repeated = check_same_shape(text, *lenient, strict);
  check_placement(text, strict, repeated);
  return 0;
}
