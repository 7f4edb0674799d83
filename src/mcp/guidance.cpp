/*
 * Builds the Markdown repair report for one notebook cell. It starts with a header of workflow
 * commands, then the cell source and any stored fixtures, diff, test and test result, then one
 * guidance section for each diagnostic type in context.types, then closing hints. Each section
 * chooses brief or detailed text from the type's entry in context.detail_level. It then branches
 * on whether the test passed, whether the cell has a test, and whether a stored diff failed to
 * apply. Shell commands are filled with the notebook path as a shell word and the cell id, and
 * appended through a Commands helper that refers to the output string and the context.
 */
#include "mcp/guidance.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "base/json.hpp"

namespace dorv::mcp {
namespace {

// `pattern` with each "{}" replaced by the next of `values`, inserted as they are. The texts
// below hold other braces of their own, which stay.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // For example, fill("a {} b {}", {"x"}) gives "a x b {}": slots left after the values run out
  // stay literal, and extra values are dropped.
  std::string out;
  auto value = values.begin();
  std::size_t at = 0;
  while (true) {
    const auto slot = pattern.find("{}", at);
    if (slot == std::string_view::npos || value == values.end()) {
      out.append(pattern.substr(at));
      return out;
    }
    out.append(pattern.substr(at, slot - at));
    out.append(*value++);
    // Scanning resumes after the slot, not after the inserted value, so a value that contains "{}"
    // is never filled again.
    at = slot + 2;
  }
}

// The command snippets: notebook path, then cell id.
constexpr std::string_view k_test_snippet = "```bash\ndorv test {} --filter cell:{}\n```\n\n";
// Single braces such as "'{\n" in these JSON templates are not "{}" and pass through fill
// unchanged.
constexpr std::string_view k_accept_snippet = "```bash\ndorv accept {} --filter cell:{}\n```\n\n";
constexpr std::string_view k_update_snippet =
    "```bash\ndorv update {} --data '{\n  \"cell_id\": \"{}\",\n  <only include fields that need "
    "changing>\n}'\n```\n\n";
// Ends without a blank line because its callers follow it with text that begins with "\n".
constexpr std::string_view k_update_template =
    "```bash\ndorv update {} --data '{\n  \"cell_id\": \"{}\",\n  \"fixtures\": {\n    "
    "\"<fixture_name>\": {\n      \"description\": \"<what this fixture sets up>\",\n      "
    "\"priority\": 0,\n      \"source\": \"<python code>\"\n    }\n  },\n  \"diff\": \"<unified "
    "diff string, or omit entirely if not needed>\",\n  \"test\": {\n    \"name\": "
    "\"<descriptive_test_name>\",\n    \"source\": \"<python test code using dorv.subtest()>\"\n  "
    "}\n}'\n```\n";
// Notebook path, then cell id.
constexpr std::string_view k_test_template =
    "```bash\ndorv update {} --data '{\n  \"cell_id\": \"{}\",\n  \"test\": {\n    \"name\": "
    "\"<descriptive_test_name>\",\n    \"source\": \"<python test code using dorv.subtest()>\"\n  "
    "}\n}'\n```\n\n";
// Notebook path, then the ids of the cells whose only diagnostic is ancestor_modified, joined
// by ",". A diagnostics filter would take cells with their own changes too.
constexpr std::string_view k_bulk_accept = "```bash\ndorv accept {} --filter \"cell:{}\"\n```\n\n";
// The index bound 7 matches the "position 0 through 7" example in the detailed text that
// introduces it.
constexpr std::string_view k_bulk_accept_up_to_index =
    "```bash\ndorv accept {} --filter \"cell:{}\" --filter \"index:..7\"\n```\n\n";
constexpr std::string_view k_no_bulk_accept =
    "No cell of this notebook is flagged only for ancestor_modified, so there is nothing to "
    "bulk-accept.\n\n";

// A cell with no test has nothing that could fail: it needs one first.
constexpr std::string_view k_no_test_brief =
    "No test yet. Add one with `dorv update` (Python code using `dorv.subtest()`; `dorv scaffold "
    "test` prints the fragment), run it, then accept once it passes.\n\n";
constexpr std::string_view k_no_test_detailed =
    "This cell has no test yet. Add one: Python code with subtests that verify the cell behaves "
    "correctly, using `dorv.subtest(\"name\")` as a context manager for each subtest (`dorv "
    "scaffold test` prints the fragment). Store it with `dorv update`, run it, then accept once "
    "it passes:\n\n";
// Notebook path, then cell id.
constexpr std::string_view k_diff_update =
    "```bash\ndorv update {} --data '{\n  \"cell_id\": \"{}\",\n  \"diff\": \"<output of "
    "generate_diff, or null to remove>\"\n}'\n```\n\n";

// When a stored diff that does not apply kept the test from running: the id of the cell that
// holds it, twice.
constexpr std::string_view k_unapplied_diff_brief =
    "Test could not run: the stored diff of cell `{}` does not apply to its source (the test "
    "result above says why). Fix the diff first: produce the patched source of cell `{}` with your "
    "intended changes, call `generate_diff` to get the correct diff, then update (or set `diff` "
    "to null if no longer needed). Then run the test and accept once passing.\n\n";
constexpr std::string_view k_unapplied_diff_detailed =
    "The test could not run: the stored diff of cell `{}` does not apply to its source, so "
    "nothing of the test ran (the test result above says why). Repair the diff before anything "
    "else. Do NOT write a unified diff by hand. Instead:\n1. Produce the full patched source of "
    "cell `{}` with your intended changes\n2. Call `generate_diff` with that patched source to "
    "get the correct diff\n3. Pass the returned diff string to `dorv update`, or set `diff` to "
    "null if a diff is no longer needed\n\nThen run the test. If it fails, triage the failure "
    "before making changes (see above); accept once it passes:\n\n";

// Appends the command snippets of one section for the cell of `context`.
class Commands {
public:
  // Holds references only, so an instance must not outlive `out` or `context`.
  Commands(std::string& out, const RepairContext& context) : m_out(out), m_context(context) {}
  void test() { push(k_test_snippet); }
  void accept() { push(k_accept_snippet); }
  void update() { push(k_update_snippet); }
  void update_template() { push(k_update_template); }
  void diff_update() { push(k_diff_update); }
  // Takes an explicit cell id because the diff that failed to apply may belong to a cell other
  // than the one this report is about.
  void diff_update_of(std::string_view cell_id) {
    m_out += fill(k_diff_update, {shell_path_word(m_context.notebook_path), cell_id});
  }
  void test_template() { push(k_test_template); }
  // The no-test steps: add a test, run it, accept.
  void add_test_test_accept() {
    test_template();
    test();
    accept();
  }
  void update_test_accept() {
    update();
    test();
    accept();
  }
  // When a stored diff that does not apply kept the test from running: the brief or detailed
  // lead and the update of that diff, which come before the test and accept.
  void unapplied_diff(bool brief) {
    // Dereferences without a check; every caller reaches this only in a branch where
    // unapplied_diff_cell is engaged.
    const std::string& cell = *m_context.unapplied_diff_cell;
    m_out += fill(brief ? k_unapplied_diff_brief : k_unapplied_diff_detailed, {cell, cell});
    diff_update_of(cell);
  }

private:
  // Every snippet takes the shell-word notebook path first and the cell id second, matching the
  // slot order of the templates.
  void push(std::string_view snippet) {
    m_out += fill(snippet, {shell_path_word(m_context.notebook_path), m_context.cell_id});
  }
  std::string& m_out;
  const RepairContext& m_context;
};

// An absent entry, or any value other than "brief", gives the detailed text.
bool wants_brief(const RepairContext& context, DiagnosticType type) {
  const auto it = context.detail_level.find(to_string(type));
  return it != context.detail_level.end() && it->second == "brief";
}

// A fixture map that is present but empty counts as having no fixtures.
bool has_fixtures(const RepairContext& context) {
  return context.record && context.record->fixtures && !context.record->fixtures->empty();
}

bool has_diff(const RepairContext& context) { return context.record && context.record->diff; }

bool has_test(const RepairContext& context) { return context.record && context.record->test; }

// Declared ahead because ancestor_modified_section uses it before its definition further down.
std::string joined(const std::vector<std::string>& names, std::string_view separator);

std::string missing_section(const RepairContext& context, bool brief) {
  std::string out;
  Commands commands(out, context);
  // A record with a test that is still reported missing means the cell was never accepted, so the
  // text is about acceptance rather than absent fields.
  if (context.record && context.record->test) {
    out += "## Not yet accepted\n\n";
    out += "This cell has dorv metadata but has never been accepted. The `shas` field is empty, "
           "so it will always appear as `missing` until accepted.\n\n";
    if (context.passed) {
      out += "The test passes. Accept the cell to stamp it as valid:\n\n";
      commands.accept();
    } else if (context.unapplied_diff_cell) {
      commands.unapplied_diff(true);
      commands.test();
      commands.accept();
    } else {
      out += "The test is failing. Fix the metadata, re-run the test, then accept:\n\n";
      commands.update_test_accept();
    }
    return out;
  }

  if (!context.record) {
    out += "## Missing metadata\n\n";
    out += "This cell has no dorv metadata at all.\n\n";
  } else {
    out += "## Incomplete metadata\n\n";
    out += "This cell has some dorv metadata but is missing:\n";
    if (!has_fixtures(context)) {
      out += "- `fixtures` (if external resources or side effects are involved)\n";
    }
    if (!has_diff(context)) {
      out += "- `diff` (if the cell source needs patching to use fixtures)\n";
    }
    // Always listed, since this branch is reached only when there is no record or the record has
    // no test.
    out += "- `test` — **required**\n";
    out += "\n";
  }

  // The brief form gives one full template covering all fields, instead of explaining each missing
  // field.
  if (brief) {
    out += "Create the missing fields. Fixtures are needed only if the cell has external "
           "resources or side effects. A diff is needed only to make the cell compatible with the "
           "dorv fixture-based environment.\n\n";
    commands.update_template();
    out += "\nThen run the test to confirm it passes:\n\n";
    commands.test();
    out += "Once passing, accept:\n\n";
    commands.accept();
    out += "Call with `detail_level: {\"missing\": \"detailed\"}` for full instructions.\n\n";
    return out;
  }

  out += "dorv attaches test infrastructure to each cell so that hundreds of parallel kernels can "
         "quickly recreate the notebook state up to any cell and run isolated tests.\n\n";
  // Fixtures and the diff are explained only when the record lacks them; the test explanation
  // below is always given.
  if (!has_fixtures(context)) {
    out += "### Fixtures\n\n";
    out += "Fixtures create deterministic mock data and controlled side effects that replace real "
           "resources (files, databases, APIs). They must be lightweight (KB not GB) so test "
           "kernels spin up fast.\n\nA fixture is NOT needed if:\n- The cell's data was already "
           "initialized by a previous cell\n- The cell has no external side effects or resource "
           "dependencies\n\nEach fixture has a name (the key), and an object with:\n- "
           "`description`: What this fixture sets up and why\n- `priority`: Integer (lower runs "
           "first)\n- `source`: Python code that creates the mock data/resources\n\n";
  }
  if (!has_diff(context)) {
    out += "### Diff\n\n";
    out += "A minimal patch that makes the cell compatible with the dorv fixture-based "
           "environment. The diff should change as little as possible — the goal is to test the "
           "user's actual logic, not rewritten code.\n\n**The diff is NOT for fixing bugs in the "
           "source cell.** If the source cell has a bug, fix it directly in the notebook cell "
           "source. The diff is only ever for adapting the cell to run under dorv (e.g. using "
           "fixture-provided resources instead of real ones, or removing environment-specific "
           "incompatibilities).\n\nA diff is NOT needed if the cell already runs correctly in the "
           "dorv environment without modification.\n\nDo NOT write a unified diff by hand. "
           "Instead:\n1. Produce the full patched cell source with your intended changes\n2. Call "
           "`generate_diff` with that patched source to get the correct diff\n3. Use the returned "
           "diff string in `dorv update`\n\n";
  }
  out += "### Test\n\n";
  out += "Python code with subtests that verify the cell behaves correctly. Use "
         "`dorv.subtest(\"name\")` as a context manager to define each subtest. Each subtest "
         "should cover a specific condition or edge case the cell handles.\n\n";
  out += "### Commands\n\n";
  commands.update_template();
  out += "\nIf no fixtures or diff are needed, omit those fields entirely and only provide the "
         "test.\n\nThen run the test to confirm it passes:\n\n";
  commands.test();
  out += "Once the test passes, accept the cell:\n\n";
  commands.accept();
  return out;
}

std::string needs_review_section(const RepairContext& context, bool brief) {
  std::string out;
  Commands commands(out, context);
  // Every brief branch falls through to the same test and accept steps and the detail-level hint.
  if (brief) {
    out += "## Needs review\n\n";
    if (context.passed) {
      out += "Test passes. If the metadata still looks correct for the current source, accept. "
             "If you make any changes, re-run the test before accepting.\n\n";
    } else if (!has_test(context)) {
      out += k_no_test_brief;
      // For a cell without a test, the test template stands in for the update step before test and
      // accept.
      commands.test_template();
    } else if (context.unapplied_diff_cell) {
      commands.unapplied_diff(true);
    } else {
      out += "Test failing. Triage first: fix the source cell if it has a bug, update the test if "
             "the cell behavior has intentionally changed (assert intended behavior, not exact "
             "output), or fix the test if it has a bug. Then re-run the test and accept once "
             "passing.\n\n";
      commands.update();
    }
    commands.test();
    commands.accept();
    out += "Call with `detail_level: {\"needs_review\": \"detailed\"}` for full instructions.\n\n";
    return out;
  }
  out += "## Needs review — instructions\n\n";
  out += "The cell source or metadata has changed since the last accept. Review whether the "
         "existing fixtures, diff, and test still make sense for the current cell source.\n\n"
         "Remember:\n- Fixtures provide deterministic mock data (KB not GB)\n- The diff should be "
         "minimal — only what's needed to make the cell compatible with the dorv environment\n- "
         "Tests should cover the specific behaviors of THIS cell\n\n";
  // Only the passing case falls through to update_test_accept below, after its lead-in; the
  // no-test and unapplied-diff cases return early with their own steps.
  if (context.passed) {
    out += "The test still passes. If the metadata looks correct for the current source, accept "
           "the cell:\n\n";
    commands.accept();
    out += "If you need to update the metadata first, make your changes, then re-run the test to "
           "confirm it still passes before accepting:\n\n";
  } else if (!has_test(context)) {
    out += k_no_test_detailed;
    commands.add_test_test_accept();
    return out;
  } else if (context.unapplied_diff_cell) {
    commands.unapplied_diff(false);
    commands.test();
    commands.accept();
    return out;
  } else {
    out += "The test is failing. Triage the failure before making changes:\n- If the source cell "
           "has a bug, fix it directly in the notebook cell source.\n- If the source cell "
           "behavior has intentionally changed, update the test to reflect the new intended "
           "behavior — assert what the behavior *should* be, not just whatever the cell now "
           "happens to output.\n- If the test itself has a bug, fix the test source.\n\nUpdate "
           "the metadata as needed, re-run the test to confirm it passes, then accept:\n\n";
  }
  commands.update_test_accept();
  return out;
}

std::string ancestor_modified_section(const RepairContext& context, bool brief) {
  std::string out;
  Commands commands(out, context);
  // Empty when no cell of the notebook is flagged only for ancestor_modified, which selects
  // k_no_bulk_accept below.
  const std::string bulk = joined(context.ancestor_only_cells, ",");
  out += "## Ancestor modified\n\n";
  out += "Changed ancestors:\n";
  // Lists the messages of this cell's own ancestor_modified diagnostics, one bullet each.
  for (const CellDiagnostic& diagnostic : context.diagnostics) {
    if (diagnostic.type == DiagnosticType::ancestor_modified) {
      out += fill("- {}\n", {diagnostic.message});
    }
  }
  out += "\n";
  if (brief) {
    if (context.passed) {
      out += "Test passes. If the ancestor changes don't affect this cell, accept. If you make any "
             "changes, re-run the test before accepting.\n\n";
      // In brief form the bulk command is offered only when the test passes; in detailed form it
      // is always offered.
      if (bulk.empty()) {
        out += k_no_bulk_accept;
      } else {
        out += "To bulk-accept all cells flagged only for ancestor_modified:\n\n";
        out += fill(k_bulk_accept, {shell_path_word(context.notebook_path), bulk});
      }
    } else if (!has_test(context)) {
      out += k_no_test_brief;
      commands.test_template();
    } else if (context.unapplied_diff_cell) {
      commands.unapplied_diff(true);
    } else {
      out += "Test failing. Triage first: fix the source cell if it has a bug, update the test if "
             "behavior has intentionally changed (assert intended behavior, not exact output), or "
             "fix the test if it has a bug. Update metadata, re-run the test, then accept once "
             "passing.\n\n";
      commands.update();
    }
    commands.test();
    commands.accept();
    out += "Call with `detail_level: {\"ancestor_modified\": \"detailed\"}` for full "
           "instructions.\n\n";
    return out;
  }
  out += "Preceding cells have changed, which may affect this cell's execution context. The "
         "fixtures and diff may need updating if the upstream data shape or control flow "
         "changed.\n\n";
  // The plain and index-limited bulk commands share the same list of cell ids.
  if (bulk.empty()) {
    out += k_no_bulk_accept;
  } else {
    out += "**If the upstream change is trivial and you are confident none of the affected cells "
           "need updating**, you can bulk-accept all cells that only have this diagnostic in one "
           "command:\n\n";
    out += fill(k_bulk_accept, {shell_path_word(context.notebook_path), bulk});
    out += "To accept only cells up to a given notebook position (0-based, inclusive), combine "
           "with an index filter. For example, to accept those of them from position 0 through "
           "7:\n\n";
    out += fill(k_bulk_accept_up_to_index, {shell_path_word(context.notebook_path), bulk});
  }
  if (context.passed) {
    out += "The test still passes despite ancestor changes. If the upstream changes don't affect "
           "this cell's behavior, accept it:\n\n";
    commands.accept();
    out += "If you need to update the metadata to account for upstream changes, do so, then "
           "re-run the test to confirm it passes before accepting:\n\n";
  } else if (!has_test(context)) {
    out += k_no_test_detailed;
    commands.add_test_test_accept();
    return out;
  } else if (context.unapplied_diff_cell) {
    commands.unapplied_diff(false);
    commands.test();
    commands.accept();
    return out;
  } else {
    out += "The test is failing, likely due to changes in preceding cells. Triage the failure "
           "before making changes:\n- If an upstream change exposed a bug in this cell, fix the "
           "source cell directly.\n- If the upstream change altered the data shape or behavior "
           "this cell relies on, update the fixtures or test to reflect the new intended behavior "
           "— assert what the behavior *should* be, not just whatever the cell now happens to "
           "output.\n- If the test itself has a bug, fix the test source.\n\nUpdate the metadata, "
           "re-run the test to confirm it passes, then accept:\n\n";
  }
  commands.update_test_accept();
  return out;
}

std::string diff_conflict_section(const RepairContext& context, bool brief) {
  std::string out;
  Commands commands(out, context);
  out += "## Diff conflict\n\n";
  // With no stored diff the block is an empty fence rather than being left out.
  const std::string stored = has_diff(context) ? *context.record->diff : std::string();
  out += "Stored diff (broken):\n" + fenced_block("diff", stored) + "\n\n";
  if (brief) {
    out += "Produce the patched cell source with your intended changes, call `generate_diff` to "
           "get the correct diff, then update. Or remove the diff if no longer needed.\n\n";
  } else {
    out += "The cell source has changed and the stored diff can no longer be applied. The diff's "
           "only purpose is to make the cell compatible with the dorv fixture-based environment — "
           "it should change as little as possible and must not be used to fix logic bugs in the "
           "source.\n\nDo NOT write a unified diff by hand. Instead:\n1. Produce the full patched "
           "cell source with your intended changes\n2. Call `generate_diff` to compute the "
           "correct unified diff\n3. Pass the returned diff string to `dorv update`\n\nOr set "
           "`diff` to null if a diff is no longer needed.\n\n";
  }
  // The diff update comes first, because a diff that does not apply stops the test from running.
  commands.diff_update();
  // Without a test, the add-test steps replace the plain test-then-accept ending.
  if (!has_test(context)) {
    out += brief ? k_no_test_brief : k_no_test_detailed;
    commands.add_test_test_accept();
  } else {
    out += "Then run the test to confirm it passes:\n\n";
    commands.test();
    out += "Once passing, accept:\n\n";
    commands.accept();
  }
  // Only the brief form points to the detailed form; detailed output ends without a hint.
  if (brief) {
    out += "Call with `detail_level: {\"diff_conflict\": \"detailed\"}` for full instructions.\n\n";
  }
  return out;
}

// OrderedJson keeps insertion order, so each fixture prints description, priority and source in
// that order, and fixtures appear in the iteration order of FixtureMap.
std::string fixtures_text(const FixtureMap& fixtures) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [name, fixture] : fixtures) {
    OrderedJson entry = OrderedJson::object();
    entry["description"] = fixture.description;
    entry["priority"] = fixture.priority;
    entry["source"] = fixture.source;
    object[name] = std::move(entry);
  }
  return write_json(object, 2);
}

// For example, {"a", "b"} with "," gives "a,b", and an empty list gives the empty string.
std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += names[i];
  }
  return out;
}

} // namespace

// Adds a newline before the closing fence only if the text lacks one, so the fence always starts
// its own line. Empty text gives "```lang", a blank line, then "```".
std::string fenced_block(std::string_view language, std::string_view text) {
  std::string block = "```";
  block += language;
  block += "\n";
  block += text;
  if (text.empty() || text.back() != '\n') {
    block += "\n";
  }
  block += "```";
  return block;
}

// Names are kept in the order of context.types, which also decides the order of the sections and
// the first name used in the closing hint.
std::vector<std::string> type_names(const RepairContext& context) {
  std::vector<std::string> names;
  for (const DiagnosticType type : context.types) {
    names.emplace_back(to_string(type));
  }
  return names;
}

// invalid_field has no section and gives the empty string, as does any value outside the listed
// cases.
std::string guidance_section(DiagnosticType type, const RepairContext& context) {
  const bool brief = wants_brief(context, type);
  switch (type) {
  case DiagnosticType::missing:
    return missing_section(context, brief);
  case DiagnosticType::needs_review:
    return needs_review_section(context, brief);
  case DiagnosticType::ancestor_modified:
    return ancestor_modified_section(context, brief);
  case DiagnosticType::diff_conflict:
    return diff_conflict_section(context, brief);
  case DiagnosticType::invalid_field:
    break;
  }
  return {};
}

std::string repair_report_text(const RepairContext& context) {
  const std::vector<std::string> names = type_names(context);
  const std::string index = std::to_string(context.index);
  std::string out;

  // The header shows the raw notebook path in backticks; only the command lines use the shell-word
  // form.
  out += fill("Cell `{}` at index {} in `{}` has diagnostics: {}\n\n",
              {context.cell_id, index, context.notebook_path, joined(names, ", ")});
  out += "> **Workflow**: After making changes with `dorv update`, always run the tests to verify "
         "the cell works correctly before accepting:\n> ```bash\n";
  const std::string path_word = shell_path_word(context.notebook_path);
  out += fill("> dorv test {} --filter cell:{}\n", {path_word, context.cell_id});
  out += "> ```\n";
  out += "> Only call `accept` once the tests pass and you are satisfied the cell is fully ready. "
         "`accept` stamps the SHA snapshot — after this, the cell will no longer be flagged. The "
         "accept command is:\n> ```bash\n";
  out += fill("> dorv accept {} --filter cell:{}\n", {path_word, context.cell_id});
  out += "> ```\n\n";
  out += "> **When tests fail — triage first, then fix the right thing:**\n> - **Source cell has a "
         "bug** → fix the bug directly in the source cell (edit the notebook cell source). Do NOT "
         "use the diff to work around source bugs.\n> - **Source cell behavior has intentionally "
         "changed** → update the test to reflect the new intended behavior. Do not blindly assert "
         "the exact new output; assert what the behavior *should* be.\n> - **Test itself has a "
         "bug** → fix the test source in `dorv update`.\n> - **The diff is only for rerouting "
         "calls to fixtures** (e.g. swapping a real file path for a temp file). Never use the "
         "diff to fix logic bugs in the source.\n\n";

  out += "## Cell source\n\n" + fenced_block("python", context.source) + "\n\n";

  // The stored-metadata sections appear only when the cell has a record; with none, the guidance
  // sections follow the cell source directly.
  if (const auto& record = context.record) {
    out += "## Existing fixtures\n\n";
    if (record->fixtures && !record->fixtures->empty()) {
      out += fill("```json\n{}\n```\n\n", {fixtures_text(*record->fixtures)});
    } else {
      out += "None\n\n";
    }
    out += "## Existing diff\n\n";
    out += record->diff ? fenced_block("diff", *record->diff) + "\n\n" : "None\n\n";
    out += "## Existing test\n\n";
    if (record->test) {
      out += fill("Name: {}\n```python\n{}\n```\n\n", {record->test->name, record->test->source});
      // The test result is shown only when a test is stored, and it is empty when none was
      // recorded.
      out += "## Test result\n\n";
      out += context.test_result.value_or("");
      out += "\n\n";
    } else {
      out += "None\n\n";
    }
  }

  for (const DiagnosticType type : context.types) {
    out += guidance_section(type, context);
  }

  out += "Then call `repair_dorv` again to continue to the next cell.\n";
  // Checks every detail_level entry, including those for types this cell does not have.
  bool any_brief = false;
  for (const auto& [type, level] : context.detail_level) {
    any_brief = any_brief || level == "brief";
  }
  // The hint appears only when nothing is brief yet and the cell has at least one type, and it
  // uses the first type's name as its example.
  if (!any_brief && !names.empty()) {
    out += fill("\nOn subsequent calls, you may pass `detail_level` with `\"brief\"` for "
                "diagnostic types you've already seen, to reduce context. For example: "
                "`detail_level: {\"{}\": \"brief\"}`\n",
                {names.front()});
  }
  out += "\nFor full filter syntax used in the commands above, run: `dorv docs filters`\n";
  return out;
}

} // namespace dorv::mcp
