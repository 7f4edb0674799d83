/*
 * Handles two commands that only print text and never touch a notebook. run_scaffold builds a JSON
 * fragment holding either one named fixture or a test, depending on the command's variant
 * alternative, and prints it indented by two spaces. run_docs prints one of the two fixed texts
 * below, chosen by topic. An unknown topic fails, and the overview text is placed in that error
 * message.
 */
#include "cli/handlers.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/notebook_input.hpp"

namespace dorv::cli {
namespace {

// Shown when no topic is given and also embedded in the error for an unknown topic, so a new topic
// needs both this list and a branch in run_docs.
constexpr std::string_view k_docs_overview = R"(Available help topics:

  filters    Filter syntax for --filter flags (view, status, accept, test)

Usage:
  dorv docs <topic>

Example:
  dorv docs filters)";

// Plain text that nothing parses or checks, so changes to filter parsing elsewhere must be
// mirrored here by hand. The raw string ends right after the last sentence, and run_docs adds the
// final newline.
constexpr std::string_view k_filter_reference = R"(# Filter Syntax

The --filter flag is supported by the view, status, accept, and test commands.
Filters select which cells a command operates on.

## General syntax

  --filter "<key>:<expr>"

Multiple --filter flags combine with AND (all must match).
Comma-separated values within a single expr combine with OR (any may match).


## Filter keys

### cell:<id>[,<id>,...]
Match cells by their notebook cell ID (the `id` field in the .ipynb format).

  --filter "cell:abc123"
  --filter "cell:abc123,def456"        # either cell


### index:<expr>
Match cells by 0-based position in the notebook.

  --filter "index:0"                   # first cell only
  --filter "index:2"                   # third cell
  --filter "index:1..3"                # cells 1, 2, and 3 (inclusive upper bound)
  --filter "index:2.."                 # cells 2 onwards
  --filter "index:..4"                 # cells 0 through 4 (inclusive)


### test:<null|not null>
Match cells based on whether a test is present.

  --filter "test:not null"             # cells that have a test
  --filter "test:null"                 # cells with no test


### fixtures:<null|not null>
Match cells based on whether fixtures are present.

  --filter "fixtures:not null"         # cells that have at least one fixture
  --filter "fixtures:null"             # cells with no fixtures


### diff:<null|not null>
Match cells based on whether a diff is present.

  --filter "diff:not null"             # cells that have a diff
  --filter "diff:null"                 # cells with no diff


### status.valid:<true|false>
Match cells by their overall validity (all diagnostics clear = valid).

  --filter "status.valid:false"        # all invalid cells (used by `dorv status`)
  --filter "status.valid:true"         # only fully valid cells


### diagnostics.type:<type>[,<type>,...]
Match cells that have at least one diagnostic of the given type.

Valid types:
  missing             Code cell with no dorv metadata, or metadata present
                      but SHA snapshot never recorded (never accepted)
  needs_review        Cell source or metadata changed since last accept
  ancestor_modified   A preceding cell was modified, inserted, deleted, or reordered
  diff_conflict       Stored diff no longer applies cleanly to the current source
  invalid_field       A dorv metadata field has a validation error

  --filter "diagnostics.type:missing"
  --filter "diagnostics.type:needs_review,ancestor_modified"   # either type


### diagnostics.severity:<error|warning>
Match cells that have at least one diagnostic of the given severity.

Severity levels:
  error      missing, diff_conflict, invalid_field
  warning    needs_review, ancestor_modified

  --filter "diagnostics.severity:error"
  --filter "diagnostics.severity:warning"


## Combining filters

Multiple --filter flags are ANDed together — a cell must satisfy all of them.

  # Invalid cells that have a test defined:
  --filter "status.valid:false" --filter "test:not null"

  # Cells 0 through 5 (inclusive) that have a diff conflict:
  --filter "index:..5" --filter "diagnostics.type:diff_conflict"

  # A specific cell by ID:
  --filter "cell:abc123"


## Examples

View all invalid cells:
  dorv view notebook.ipynb --filter "status.valid:false"

Accept a single cell by ID:
  dorv accept notebook.ipynb --filter "cell:abc123"

Run tests only for cells with a needs_review diagnostic:
  dorv test notebook.ipynb --filter "diagnostics.type:needs_review"

View cells that have fixtures but no test:
  dorv view notebook.ipynb --filter "fixtures:not null" --filter "test:null"

View cells 2 through 5 (inclusive) that have any error-severity diagnostic:
  dorv view notebook.ipynb --filter "index:2..5" --filter "diagnostics.severity:error"

View the first four cells (indices 0–3) that have never been accepted:
  dorv view notebook.ipynb --filter "index:..3" --filter "diagnostics.type:missing"


## Notes

- Filters apply only to code cells. Markdown and raw cells are always excluded.
- Cell IDs are stable UUIDs assigned by the notebook format; they do not change
  when cells are reordered.
- The status.valid filter is implicit in `dorv status` (it always adds
  status.valid:false automatically).
- For AI agents: use --filter "cell:<id>" to target a specific cell returned
  by the `repair_dorv` MCP tool.)";

} // namespace

// Any command that is not a ScaffoldFixture is taken as a ScaffoldTest; std::get throws
// std::bad_variant_access if another alternative ever reaches the else branch.
void run_scaffold(const ScaffoldCommand& command) {
  Json fragment;
  if (const auto* fixture = std::get_if<ScaffoldFixture>(&command)) {
    Json definition = {{"description", fixture->description},
                       {"priority", fixture->priority},
                       {"source", fixture->source}};
    // The fixture is keyed by its own name inside "fixtures"; for the name db the output is
    // {"fixtures": {"db": {"description": …, "priority": …, "source": …}}}.
    fragment["fixtures"][fixture->name] = std::move(definition);
  } else {
    const auto& test = std::get<ScaffoldTest>(command);
    // A test fragment holds only name and source, under the single key "test".
    fragment["test"] = Json{{"name", test.name}, {"source", test.source}};
  }
  // Serialization is wrapped so that a failure is reported as happening while serializing the
  // scaffold.
  const std::string text = with_context("serializing scaffold", [&] { return write_json(fragment, 2); });
  print_stdout(text + "\n");
}

void run_docs(const DocsCommand& command) {
  // A missing topic prints the overview; only the exact, case-sensitive string "filters" selects
  // the reference.
  if (!command.topic) {
    print_stdout(std::string(k_docs_overview) + "\n");
  } else if (*command.topic == "filters") {
    print_stdout(std::string(k_filter_reference) + "\n");
  } else {
    // The message repeats the overview, so the caller sees the valid topics along with the bad
    // one.
    failf("Unknown help topic: `{}`\n\nAvailable topics:\n{}", *command.topic, k_docs_overview);
  }
}

} // namespace dorv::cli
