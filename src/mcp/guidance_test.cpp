/*
 * Checks the Markdown repair report by comparing whole reports and single guidance sections with
 * exact expected text, so any change of wording, spacing or line breaks fails. Each test fills a
 * RepairContext (path, cell id, diagnostics, record, pass state, detail_level,
 * ancestor_only_cells, unapplied_diff_cell), calls repair_report_text or guidance_section, and
 * compares with EXPECT_EQ. The helpers diagnostic and record_with build inputs, and with_triage
 * splices the shared triage block into expected whole reports. Table tests reuse one context, so
 * each loop sets the fields its cases vary before each call. The last tests pin fenced_block and
 * the shell quoting that renders paths into commands.
 */
#include "mcp/guidance.hpp"

#include <tuple>

#include <gtest/gtest.h>

namespace dorv::mcp {
namespace {

// The part of every report's header that does not depend on the cell.
const std::string k_triage = R"md(> **When tests fail — triage first, then fix the right thing:**
> - **Source cell has a bug** → fix the bug directly in the source cell (edit the notebook cell source). Do NOT use the diff to work around source bugs.
> - **Source cell behavior has intentionally changed** → update the test to reflect the new intended behavior. Do not blindly assert the exact new output; assert what the behavior *should* be.
> - **Test itself has a bug** → fix the test source in `dorv update`.
> - **The diff is only for rerouting calls to fixtures** (e.g. swapping a real file path for a temp file). Never use the diff to fix logic bugs in the source.

)md";

// `text` with "{TRIAGE}" standing for `k_triage`.
std::string with_triage(std::string text) {
  // Precondition: `text` holds the marker. If it does not, find returns npos and replace throws
  // std::out_of_range, so the test errors instead of comparing. Only the first marker is replaced.
  const auto at = text.find("{TRIAGE}");
  // 8 is the length of "{TRIAGE}", so exactly the marker is swapped out.
  return text.replace(at, 8, k_triage);
}

// Severity is fixed at warning and the trailing value at "shas"; only the type and message vary
// between cases. The message matters only where a section prints it, as the ancestor_modified
// section does in its "Changed ancestors" list. The default "m" is for cases whose message never
// appears in the output.
CellDiagnostic diagnostic(DiagnosticType type, std::string message = "m") {
  return CellDiagnostic{type, Severity::warning, std::move(message), "shas"};
}

// Each part is optional on its own, so a case can drop fixtures, diff or test independently, and
// the sections branch on which are present. An empty FixtureMap is still present: the conflict
// case below passes FixtureMap{} and expects "None" under "Existing fixtures", the same text an
// absent test gives.
DorvData record_with(std::optional<FixtureMap> fixtures, std::optional<std::string> diff,
                     std::optional<TestMeta> test) {
  DorvData record;
  record.fixtures = std::move(fixtures);
  record.diff = std::move(diff);
  record.test = std::move(test);
  return record;
}

// Three cells cover the header, the record blocks and the closing lines. The path "my nb.ipynb"
// comes back single-quoted in every command, while "nb.ipynb" stays bare. Without a record the
// fixtures, diff and test blocks are left out entirely, and the empty source still gets a python
// fence holding one empty line. The closing "On subsequent calls" hint appears in the conflict
// case, whose detail_level is empty, and not in the two cases whose types are all set to brief.
TEST(RepairReport, WholeReports) {
  RepairContext no_record;
  // The space in the path is what forces quoting in the expected commands.
  no_record.notebook_path = "my nb.ipynb";
  // The header prints the index as given, here "index 2", while the cell id is "c3".
  no_record.index = 2;
  no_record.cell_id = "c3";
  no_record.diagnostics = {diagnostic(DiagnosticType::missing)};
  no_record.types = {DiagnosticType::missing};
  no_record.detail_level = {{"missing", "brief"}};

  // Carries a full record, a failing test result and two types, both brief, which exercises the
  // existing-metadata blocks and the brief failing forms.
  RepairContext reviewed;
  reviewed.notebook_path = "nb.ipynb";
  reviewed.index = 4;
  reviewed.cell_id = "c5";
  // Two ancestor_modified diagnostics and one needs_review diagnostic. The ancestor section lists
  // both messages, and the "own" message of needs_review is printed nowhere.
  reviewed.diagnostics = {diagnostic(DiagnosticType::needs_review, "own"),
                          diagnostic(DiagnosticType::ancestor_modified, "Cell a changed"),
                          diagnostic(DiagnosticType::ancestor_modified, "Cell b removed")};
  // Set by hand to the distinct types in first-appearance order. The header list "needs_review,
  // ancestor_modified" and the order of the two sections follow it, so ancestor_modified gets one
  // section even though it has two diagnostics.
  reviewed.types = {DiagnosticType::needs_review, DiagnosticType::ancestor_modified};
  // The source ends with a line break, and the expected python block shows it without an extra
  // blank line, per fenced_block's rule.
  reviewed.source = "x = load()\n";
  // The fixture renders as pretty-printed JSON: priority -1 stays negative, and the line break
  // inside the source appears escaped as \n within the JSON string. The test source "assert x\n"
  // is expected with an empty line before its closing fence, so that block gains a line break even
  // after a trailing one, unlike the source and diff blocks.
  reviewed.record = record_with(FixtureMap{{"data", Fixture{"fake data", -1, "x = [1]\n"}}},
                                "--- a\n+++ b\n", TestMeta{"checks x", "assert x\n"});
  reviewed.detail_level = {{"needs_review", "brief"}, {"ancestor_modified", "brief"}};
  // Printed verbatim under "Test result", line breaks and marks included. Because passed stays
  // false, both brief sections take their "Test failing" form. The brief ancestor section here
  // mentions no bulk accept, and ancestor_only_cells is left empty.
  reviewed.test_result = "FAILED — 1 of 2 subtests failed:\n  - a ✓\n  - b ✗ — AssertionError";

  // index is left at its default 0, so the header reads "index 0".
  RepairContext conflict;
  conflict.notebook_path = "nb.ipynb";
  conflict.cell_id = "c1";
  conflict.diagnostics = {diagnostic(DiagnosticType::diff_conflict)};
  conflict.types = {DiagnosticType::diff_conflict};
  conflict.source = "a = 1";
  // The record has a diff that does not parse and no test. The diff shows twice: once under
  // "Existing diff" and again as the stored diff in the conflict section, which then ends with the
  // add-a-test steps because there is no test.
  conflict.record = record_with(FixtureMap{}, "@@ broken", std::nullopt);

  // Pointers avoid copying each context into the table. The expected text holds the {TRIAGE}
  // marker where the shared triage block sits, just before "## Cell source".
  const std::pair<const RepairContext*, std::string> cases[] = {
      {&no_record, with_triage(R"md(Cell `c3` at index 2 in `my nb.ipynb` has diagnostics: missing

> **Workflow**: After making changes with `dorv update`, always run the tests to verify the cell works correctly before accepting:
> ```bash
> dorv test 'my nb.ipynb' --filter cell:c3
> ```
> Only call `accept` once the tests pass and you are satisfied the cell is fully ready. `accept` stamps the SHA snapshot — after this, the cell will no longer be flagged. The accept command is:
> ```bash
> dorv accept 'my nb.ipynb' --filter cell:c3
> ```

{TRIAGE}## Cell source

```python

```

## Missing metadata

This cell has no dorv metadata at all.

Create the missing fields. Fixtures are needed only if the cell has external resources or side effects. A diff is needed only to make the cell compatible with the dorv fixture-based environment.

```bash
dorv update 'my nb.ipynb' --data '{
  "cell_id": "c3",
  "fixtures": {
    "<fixture_name>": {
      "description": "<what this fixture sets up>",
      "priority": 0,
      "source": "<python code>"
    }
  },
  "diff": "<unified diff string, or omit entirely if not needed>",
  "test": {
    "name": "<descriptive_test_name>",
    "source": "<python test code using dorv.subtest()>"
  }
}'
```

Then run the test to confirm it passes:

```bash
dorv test 'my nb.ipynb' --filter cell:c3
```

Once passing, accept:

```bash
dorv accept 'my nb.ipynb' --filter cell:c3
```

Call with `detail_level: {"missing": "detailed"}` for full instructions.

Then call `repair_dorv` again to continue to the next cell.

For full filter syntax used in the commands above, run: `dorv docs filters`
)md")},
      {&reviewed,
       with_triage(
           R"md(Cell `c5` at index 4 in `nb.ipynb` has diagnostics: needs_review, ancestor_modified

> **Workflow**: After making changes with `dorv update`, always run the tests to verify the cell works correctly before accepting:
> ```bash
> dorv test nb.ipynb --filter cell:c5
> ```
> Only call `accept` once the tests pass and you are satisfied the cell is fully ready. `accept` stamps the SHA snapshot — after this, the cell will no longer be flagged. The accept command is:
> ```bash
> dorv accept nb.ipynb --filter cell:c5
> ```

{TRIAGE}## Cell source

```python
x = load()
```

## Existing fixtures

```json
{
  "data": {
    "description": "fake data",
    "priority": -1,
    "source": "x = [1]\n"
  }
}
```

## Existing diff

```diff
--- a
+++ b
```

## Existing test

Name: checks x
```python
assert x

```

## Test result

FAILED — 1 of 2 subtests failed:
  - a ✓
  - b ✗ — AssertionError

## Needs review

Test failing. Triage first: fix the source cell if it has a bug, update the test if the cell behavior has intentionally changed (assert intended behavior, not exact output), or fix the test if it has a bug. Then re-run the test and accept once passing.

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c5",
  <only include fields that need changing>
}'
```

```bash
dorv test nb.ipynb --filter cell:c5
```

```bash
dorv accept nb.ipynb --filter cell:c5
```

Call with `detail_level: {"needs_review": "detailed"}` for full instructions.

## Ancestor modified

Changed ancestors:
- Cell a changed
- Cell b removed

Test failing. Triage first: fix the source cell if it has a bug, update the test if behavior has intentionally changed (assert intended behavior, not exact output), or fix the test if it has a bug. Update metadata, re-run the test, then accept once passing.

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c5",
  <only include fields that need changing>
}'
```

```bash
dorv test nb.ipynb --filter cell:c5
```

```bash
dorv accept nb.ipynb --filter cell:c5
```

Call with `detail_level: {"ancestor_modified": "detailed"}` for full instructions.

Then call `repair_dorv` again to continue to the next cell.

For full filter syntax used in the commands above, run: `dorv docs filters`
)md")},
      {&conflict, with_triage(R"md(Cell `c1` at index 0 in `nb.ipynb` has diagnostics: diff_conflict

> **Workflow**: After making changes with `dorv update`, always run the tests to verify the cell works correctly before accepting:
> ```bash
> dorv test nb.ipynb --filter cell:c1
> ```
> Only call `accept` once the tests pass and you are satisfied the cell is fully ready. `accept` stamps the SHA snapshot — after this, the cell will no longer be flagged. The accept command is:
> ```bash
> dorv accept nb.ipynb --filter cell:c1
> ```

{TRIAGE}## Cell source

```python
a = 1
```

## Existing fixtures

None

## Existing diff

```diff
@@ broken
```

## Existing test

None

## Diff conflict

Stored diff (broken):
```diff
@@ broken
```

The cell source has changed and the stored diff can no longer be applied. The diff's only purpose is to make the cell compatible with the dorv fixture-based environment — it should change as little as possible and must not be used to fix logic bugs in the source.

Do NOT write a unified diff by hand. Instead:
1. Produce the full patched cell source with your intended changes
2. Call `generate_diff` to compute the correct unified diff
3. Pass the returned diff string to `dorv update`

Or set `diff` to null if a diff is no longer needed.

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  "diff": "<output of generate_diff, or null to remove>"
}'
```

This cell has no test yet. Add one: Python code with subtests that verify the cell behaves correctly, using `dorv.subtest("name")` as a context manager for each subtest (`dorv scaffold test` prints the fragment). Store it with `dorv update`, run it, then accept once it passes:

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  "test": {
    "name": "<descriptive_test_name>",
    "source": "<python test code using dorv.subtest()>"
  }
}'
```

```bash
dorv test nb.ipynb --filter cell:c1
```

```bash
dorv accept nb.ipynb --filter cell:c1
```

Then call `repair_dorv` again to continue to the next cell.

On subsequent calls, you may pass `detail_level` with `"brief"` for diagnostic types you've already seen, to reduce context. For example: `detail_level: {"diff_conflict": "brief"}`

For full filter syntax used in the commands above, run: `dorv docs filters`
)md")},
  };
  // SCOPED_TRACE labels any failure with the cell id, so a mismatch names its case.
  for (const auto& [context, want] : cases) {
    SCOPED_TRACE(context->cell_id);
    EXPECT_EQ(repair_report_text(*context), want);
  }
}

// One context is reused while the record and pass state change per case. For the missing type with
// a record present, the section is "Not yet accepted" when the record has a test and "Incomplete
// metadata" when it lacks one. passed picks between a bare accept and the update, test and accept
// steps. detail_level stays empty, so these are the detailed forms, which end without the "Call
// with" hint.
TEST(RepairReport, SectionsByRecordAndTestOutcome) {
  RepairContext context;
  context.notebook_path = "nb.ipynb";
  context.cell_id = "c1";
  // types is left empty: guidance_section takes the type as an argument, and the ancestor section
  // reads the messages from diagnostics.
  context.diagnostics = {diagnostic(DiagnosticType::ancestor_modified, "Cell x changed")};
  // Joined with commas into one quoted filter, "cell:c1,c4". It appears only in the
  // ancestor_modified case, both alone and combined with the "index:..7" filter.
  context.ancestor_only_cells = {"c1", "c4"};
  // Having a test but no fixtures or diff is enough for "Not yet accepted"; the absent parts are
  // not reported.
  const DorvData test_only = record_with(std::nullopt, std::nullopt, TestMeta{"t", "s"});
  // Fixtures and diff without a test: the Incomplete form lists only `test` as missing and still
  // shows the full update template with all three fields.
  const DorvData no_test = record_with(FixtureMap{{"f", Fixture{"d", 0, "s"}}}, "d", std::nullopt);
  struct Case {
    const char* name;
    DiagnosticType type;
    const DorvData* record;
    bool passed;
    std::string want;
  };
  // The expected text of each section ends with one blank line, which is how sections are
  // separated when joined into the report.
  const Case cases[] = {
      {"accepted never, passing", DiagnosticType::missing, &test_only, true,
       R"md(## Not yet accepted

This cell has dorv metadata but has never been accepted. The `shas` field is empty, so it will always appear as `missing` until accepted.

The test passes. Accept the cell to stamp it as valid:

```bash
dorv accept nb.ipynb --filter cell:c1
```

)md"},
      {"accepted never, failing", DiagnosticType::missing, &test_only, false,
       R"md(## Not yet accepted

This cell has dorv metadata but has never been accepted. The `shas` field is empty, so it will always appear as `missing` until accepted.

The test is failing. Fix the metadata, re-run the test, then accept:

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  <only include fields that need changing>
}'
```

```bash
dorv test nb.ipynb --filter cell:c1
```

```bash
dorv accept nb.ipynb --filter cell:c1
```

)md"},
      {"fixtures and diff without test", DiagnosticType::missing, &no_test, false,
       R"md(## Incomplete metadata

This cell has some dorv metadata but is missing:
- `test` — **required**

dorv attaches test infrastructure to each cell so that hundreds of parallel kernels can quickly recreate the notebook state up to any cell and run isolated tests.

### Test

Python code with subtests that verify the cell behaves correctly. Use `dorv.subtest("name")` as a context manager to define each subtest. Each subtest should cover a specific condition or edge case the cell handles.

### Commands

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  "fixtures": {
    "<fixture_name>": {
      "description": "<what this fixture sets up>",
      "priority": 0,
      "source": "<python code>"
    }
  },
  "diff": "<unified diff string, or omit entirely if not needed>",
  "test": {
    "name": "<descriptive_test_name>",
    "source": "<python test code using dorv.subtest()>"
  }
}'
```

If no fixtures or diff are needed, omit those fields entirely and only provide the test.

Then run the test to confirm it passes:

```bash
dorv test nb.ipynb --filter cell:c1
```

Once the test passes, accept the cell:

```bash
dorv accept nb.ipynb --filter cell:c1
```

)md"},
      {"needs review, passing", DiagnosticType::needs_review, &test_only, true,
       R"md(## Needs review — instructions

The cell source or metadata has changed since the last accept. Review whether the existing fixtures, diff, and test still make sense for the current cell source.

Remember:
- Fixtures provide deterministic mock data (KB not GB)
- The diff should be minimal — only what's needed to make the cell compatible with the dorv environment
- Tests should cover the specific behaviors of THIS cell

The test still passes. If the metadata looks correct for the current source, accept the cell:

```bash
dorv accept nb.ipynb --filter cell:c1
```

If you need to update the metadata first, make your changes, then re-run the test to confirm it still passes before accepting:

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  <only include fields that need changing>
}'
```

```bash
dorv test nb.ipynb --filter cell:c1
```

```bash
dorv accept nb.ipynb --filter cell:c1
```

)md"},
      {"ancestor modified, passing", DiagnosticType::ancestor_modified, &test_only, true,
       R"md(## Ancestor modified

Changed ancestors:
- Cell x changed

Preceding cells have changed, which may affect this cell's execution context. The fixtures and diff may need updating if the upstream data shape or control flow changed.

**If the upstream change is trivial and you are confident none of the affected cells need updating**, you can bulk-accept all cells that only have this diagnostic in one command:

```bash
dorv accept nb.ipynb --filter "cell:c1,c4"
```

To accept only cells up to a given notebook position (0-based, inclusive), combine with an index filter. For example, to accept those of them from position 0 through 7:

```bash
dorv accept nb.ipynb --filter "cell:c1,c4" --filter "index:..7"
```

The test still passes despite ancestor changes. If the upstream changes don't affect this cell's behavior, accept it:

```bash
dorv accept nb.ipynb --filter cell:c1
```

If you need to update the metadata to account for upstream changes, do so, then re-run the test to confirm it passes before accepting:

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  <only include fields that need changing>
}'
```

```bash
dorv test nb.ipynb --filter cell:c1
```

```bash
dorv accept nb.ipynb --filter cell:c1
```

)md"},
  };
  // Only record and passed change between cases; the other context fields keep their values from
  // above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is copied into the optional each time, so the cases do not share state through
    // the context.
    context.record = *c.record;
    context.passed = c.passed;
    EXPECT_EQ(guidance_section(c.type, context), c.want);
  }
}

// The diagnostics interleave needs_review with three ancestor_modified entries. The ancestor
// section lists only the three ancestor messages, in diagnostic order, and skips "own". Brief
// forms end with the "Call with … detailed" hint and detailed forms do not. A brief entry for one
// type ("missing") leaves the ancestor_modified section in its detailed form.
TEST(RepairReport, SectionsInTheirOtherForms) {
  RepairContext context;
  context.notebook_path = "nb.ipynb";
  context.cell_id = "c1";
  // Only the ancestor_modified messages are listed, in diagnostic order.
  context.diagnostics = {diagnostic(DiagnosticType::ancestor_modified, "Cell a changed"),
                         diagnostic(DiagnosticType::needs_review, "own"),
                         diagnostic(DiagnosticType::ancestor_modified, "Cell b moved"),
                         diagnostic(DiagnosticType::ancestor_modified, "Cell c removed")};
  const DorvData test_only = record_with(std::nullopt, std::nullopt, TestMeta{"t", "s"});
  const DorvData with_diff = record_with(std::nullopt, "@@ broken", TestMeta{"t", "s"});
  struct Case {
    const char* name;
    DiagnosticType type;
    const DorvData* record;
    bool passed;
    std::map<std::string, std::string> detail_level;
    std::string want;
    // Defaulted to empty and placed last, so most cases can omit it in aggregate initialisation.
    // The cases that give it show the bulk filter built from the list as given: with {"c2"} the
    // command names only c2, even though the current cell is c1.
    std::vector<std::string> ancestor_only = {};
  };
  // The first case has no record at all. It yields the "Missing metadata" section with the full
  // Fixtures, Diff and Test subsections, unlike the shorter brief "Missing metadata" seen in the
  // whole report.
  const Case cases[] = {
      {"no record, detailed",
       DiagnosticType::missing,
       nullptr,
       false,
       {},
       R"md(## Missing metadata

This cell has no dorv metadata at all.

dorv attaches test infrastructure to each cell so that hundreds of parallel kernels can quickly recreate the notebook state up to any cell and run isolated tests.

### Fixtures

Fixtures create deterministic mock data and controlled side effects that replace real resources (files, databases, APIs). They must be lightweight (KB not GB) so test kernels spin up fast.

A fixture is NOT needed if:
- The cell's data was already initialized by a previous cell
- The cell has no external side effects or resource dependencies

Each fixture has a name (the key), and an object with:
- `description`: What this fixture sets up and why
- `priority`: Integer (lower runs first)
- `source`: Python code that creates the mock data/resources

### Diff

A minimal patch that makes the cell compatible with the dorv fixture-based environment. The diff should change as little as possible — the goal is to test the user's actual logic, not rewritten code.

**The diff is NOT for fixing bugs in the source cell.** If the source cell has a bug, fix it directly in the notebook cell source. The diff is only ever for adapting the cell to run under dorv (e.g. using fixture-provided resources instead of real ones, or removing environment-specific incompatibilities).

A diff is NOT needed if the cell already runs correctly in the dorv environment without modification.

Do NOT write a unified diff by hand. Instead:
1. Produce the full patched cell source with your intended changes
2. Call `generate_diff` with that patched source to get the correct diff
3. Use the returned diff string in `dorv update`

### Test

Python code with subtests that verify the cell behaves correctly. Use `dorv.subtest("name")` as a context manager to define each subtest. Each subtest should cover a specific condition or edge case the cell handles.

### Commands

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  "fixtures": {
    "<fixture_name>": {
      "description": "<what this fixture sets up>",
      "priority": 0,
      "source": "<python code>"
    }
  },
  "diff": "<unified diff string, or omit entirely if not needed>",
  "test": {
    "name": "<descriptive_test_name>",
    "source": "<python test code using dorv.subtest()>"
  }
}'
```

If no fixtures or diff are needed, omit those fields entirely and only provide the test.

Then run the test to confirm it passes:

```bash
dorv test nb.ipynb --filter cell:c1
```

Once the test passes, accept the cell:

```bash
dorv accept nb.ipynb --filter cell:c1
```

)md"},
      {"needs review, brief, passing",
       DiagnosticType::needs_review,
       &test_only,
       true,
       {{"needs_review", "brief"}},
       R"md(## Needs review

Test passes. If the metadata still looks correct for the current source, accept. If you make any changes, re-run the test before accepting.

```bash
dorv test nb.ipynb --filter cell:c1
```

```bash
dorv accept nb.ipynb --filter cell:c1
```

Call with `detail_level: {"needs_review": "detailed"}` for full instructions.

)md"},
      {"needs review, detailed, failing",
       DiagnosticType::needs_review,
       &test_only,
       false,
       {{"needs_review", "detailed"}},
       R"md(## Needs review — instructions

The cell source or metadata has changed since the last accept. Review whether the existing fixtures, diff, and test still make sense for the current cell source.

Remember:
- Fixtures provide deterministic mock data (KB not GB)
- The diff should be minimal — only what's needed to make the cell compatible with the dorv environment
- Tests should cover the specific behaviors of THIS cell

The test is failing. Triage the failure before making changes:
- If the source cell has a bug, fix it directly in the notebook cell source.
- If the source cell behavior has intentionally changed, update the test to reflect the new intended behavior — assert what the behavior *should* be, not just whatever the cell now happens to output.
- If the test itself has a bug, fix the test source.

Update the metadata as needed, re-run the test to confirm it passes, then accept:

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  <only include fields that need changing>
}'
```

```bash
dorv test nb.ipynb --filter cell:c1
```

```bash
dorv accept nb.ipynb --filter cell:c1
```

)md"},
      {"ancestor modified, brief, passing",
       DiagnosticType::ancestor_modified,
       &test_only,
       true,
       {{"ancestor_modified", "brief"}},
       R"md(## Ancestor modified

Changed ancestors:
- Cell a changed
- Cell b moved
- Cell c removed

Test passes. If the ancestor changes don't affect this cell, accept. If you make any changes, re-run the test before accepting.

To bulk-accept all cells flagged only for ancestor_modified:

```bash
dorv accept nb.ipynb --filter "cell:c1,c7"
```

```bash
dorv test nb.ipynb --filter cell:c1
```

```bash
dorv accept nb.ipynb --filter cell:c1
```

Call with `detail_level: {"ancestor_modified": "detailed"}` for full instructions.

)md",
       {"c1", "c7"}},
      {"ancestor modified, detailed, failing",
       DiagnosticType::ancestor_modified,
       &test_only,
       false,
       {{"missing", "brief"}},
       R"md(## Ancestor modified

Changed ancestors:
- Cell a changed
- Cell b moved
- Cell c removed

Preceding cells have changed, which may affect this cell's execution context. The fixtures and diff may need updating if the upstream data shape or control flow changed.

**If the upstream change is trivial and you are confident none of the affected cells need updating**, you can bulk-accept all cells that only have this diagnostic in one command:

```bash
dorv accept nb.ipynb --filter "cell:c2"
```

To accept only cells up to a given notebook position (0-based, inclusive), combine with an index filter. For example, to accept those of them from position 0 through 7:

```bash
dorv accept nb.ipynb --filter "cell:c2" --filter "index:..7"
```

The test is failing, likely due to changes in preceding cells. Triage the failure before making changes:
- If an upstream change exposed a bug in this cell, fix the source cell directly.
- If the upstream change altered the data shape or behavior this cell relies on, update the fixtures or test to reflect the new intended behavior — assert what the behavior *should* be, not just whatever the cell now happens to output.
- If the test itself has a bug, fix the test source.

Update the metadata, re-run the test to confirm it passes, then accept:

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  <only include fields that need changing>
}'
```

```bash
dorv test nb.ipynb --filter cell:c1
```

```bash
dorv accept nb.ipynb --filter cell:c1
```

)md",
       {"c2"}},
      {"diff conflict, brief",
       DiagnosticType::diff_conflict,
       &with_diff,
       true,
       {{"diff_conflict", "brief"}},
       R"md(## Diff conflict

Stored diff (broken):
```diff
@@ broken
```

Produce the patched cell source with your intended changes, call `generate_diff` to get the correct diff, then update. Or remove the diff if no longer needed.

```bash
dorv update nb.ipynb --data '{
  "cell_id": "c1",
  "diff": "<output of generate_diff, or null to remove>"
}'
```

Then run the test to confirm it passes:

```bash
dorv test nb.ipynb --filter cell:c1
```

Once passing, accept:

```bash
dorv accept nb.ipynb --filter cell:c1
```

Call with `detail_level: {"diff_conflict": "detailed"}` for full instructions.

)md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null record pointer maps to an absent record; otherwise the DorvData is copied in.
    context.record = c.record == nullptr ? std::nullopt : std::optional<DorvData>(*c.record);
    context.passed = c.passed;
    // detail_level and ancestor_only_cells are replaced wholesale each case, so no entry from an
    // earlier case leaks into the next.
    context.detail_level = c.detail_level;
    context.ancestor_only_cells = c.ancestor_only;
    EXPECT_EQ(guidance_section(c.type, context), c.want);
  }
}

// A cell without a test, and a notebook where no cell is flagged for ancestor_modified alone.
TEST(RepairReport, SectionsSayOnlyWhatIsTrueOfTheCell) {
  // The quoted path "my nb.ipynb" shows in every expected command, which checks that each command
  // goes through the same quoting.
  RepairContext context;
  context.notebook_path = "my nb.ipynb";
  context.cell_id = "c1";
  context.diagnostics = {diagnostic(DiagnosticType::needs_review, "own"),
                         diagnostic(DiagnosticType::ancestor_modified, "Cell a changed")};
  // The record exists but has no test, so the no-test steps replace any pass or fail guidance.
  // passed is false in these cases but plays no part.
  const DorvData fixtures_only =
      record_with(FixtureMap{{"f", Fixture{"d", 0, "s"}}}, std::nullopt, std::nullopt);
  const DorvData test_only = record_with(std::nullopt, std::nullopt, TestMeta{"t", "s"});
  // A well-formed hunk ending with a line break; the conflict block below shows it with no added
  // blank line.
  const DorvData diff_only = record_with(std::nullopt, "@@ -1 +1 @@\n-a\n+b\n", std::nullopt);
  // The update carries only the test field, then the test and accept commands follow. Both no-test
  // texts below end with these same blocks.
  const std::string add_test = R"md(```bash
dorv update 'my nb.ipynb' --data '{
  "cell_id": "c1",
  "test": {
    "name": "<descriptive_test_name>",
    "source": "<python test code using dorv.subtest()>"
  }
}'
```

```bash
dorv test 'my nb.ipynb' --filter cell:c1
```

```bash
dorv accept 'my nb.ipynb' --filter cell:c1
```

)md";
  // The detailed no-test text, which both an absent record and a record without a test receive.
  const std::string detailed_no_test =
      "This cell has no test yet. Add one: Python code with subtests that verify the cell behaves "
      "correctly, using `dorv.subtest(\"name\")` as a context manager for each subtest (`dorv "
      "scaffold test` prints the fragment). Store it with `dorv update`, run it, then accept once "
      "it passes:\n\n" +
      add_test;
  // The brief no-test text; in brief sections the "Call with" hint follows it.
  const std::string brief_no_test =
      "No test yet. Add one with `dorv update` (Python code using `dorv.subtest()`; `dorv "
      "scaffold test` prints the fragment), run it, then accept once it passes.\n\n" +
      add_test;
  const std::string ancestors = "## Ancestor modified\n\nChanged ancestors:\n- Cell a changed\n\n";
  const std::string upstream =
      "Preceding cells have changed, which may affect this cell's execution context. The "
      "fixtures and diff may need updating if the upstream data shape or control flow "
      "changed.\n\n";
  // Shown when ancestor_only_cells is empty: in the detailed ancestor section in place of the bulk
  // commands, and in the brief passing one before the test and accept blocks.
  const std::string no_bulk = "No cell of this notebook is flagged only for ancestor_modified, "
                              "so there is nothing to bulk-accept.\n\n";
  // The diff block shows the stored diff exactly; the diff's update comes first.
  const std::string conflict =
      "## Diff conflict\n\nStored diff (broken):\n```diff\n@@ -1 +1 @@\n-a\n+b\n```\n\n";
  const std::string conflict_steps =
      "The cell source has changed and the stored diff can no longer be applied. The diff's only "
      "purpose is to make the cell compatible with the dorv fixture-based environment — it "
      "should change as little as possible and must not be used to fix logic bugs in the "
      "source.\n\nDo NOT write a unified diff by hand. Instead:\n1. Produce the full patched "
      "cell source with your intended changes\n2. Call `generate_diff` to compute the correct "
      "unified diff\n3. Pass the returned diff string to `dorv update`\n\nOr set `diff` to null "
      "if a diff is no longer needed.\n\n";
  const std::string conflict_steps_brief =
      "Produce the patched cell source with your intended changes, call `generate_diff` to get "
      "the correct diff, then update. Or remove the diff if no longer needed.\n\n";
  // In both conflict cases this update comes before the no-test text, so the diff is repaired
  // before a test is added.
  const std::string diff_update = "```bash\ndorv update 'my nb.ipynb' --data '{\n  \"cell_id\": "
                                  "\"c1\",\n  \"diff\": \"<output of generate_diff, or null to "
                                  "remove>\"\n}'\n```\n\n";
  // The shared head of every detailed needs_review section; the pass, fail or no-test guidance
  // follows it.
  const std::string review_remember =
      "## Needs review — instructions\n\nThe cell source or metadata has changed since the last "
      "accept. Review whether the existing fixtures, diff, and test still make sense for the "
      "current cell source.\n\nRemember:\n- Fixtures provide deterministic mock data (KB not "
      "GB)\n- The diff should be minimal — only what's needed to make the cell compatible with "
      "the dorv environment\n- Tests should cover the specific behaviors of THIS cell\n\n";
  struct Case {
    const char* name;
    DiagnosticType type;
    const DorvData* record;
    bool passed;
    bool brief;
    std::vector<std::string> ancestor_only;
    std::string want;
  };
  // With no test, the needs_review and ancestor sections drop their pass or fail wording. In the
  // brief ancestor case with {"c1"}, no bulk line appears. The brief passing case with an empty
  // list shows the no_bulk note instead of a bulk command.
  const Case cases[] = {
      {"needs review, brief, no test",
       DiagnosticType::needs_review,
       &fixtures_only,
       false,
       true,
       {},
       "## Needs review\n\n" + brief_no_test +
           "Call with `detail_level: {\"needs_review\": \"detailed\"}` for full instructions.\n\n"},
      {"needs review, detailed, no record",
       DiagnosticType::needs_review,
       nullptr,
       false,
       false,
       {},
       review_remember + detailed_no_test},
      {"ancestor modified, brief, no test",
       DiagnosticType::ancestor_modified,
       &fixtures_only,
       false,
       true,
       {"c1"},
       ancestors + brief_no_test +
           "Call with `detail_level: {\"ancestor_modified\": \"detailed\"}` for full "
           "instructions.\n\n"},
      {"ancestor modified, detailed, no test, nothing to bulk-accept",
       DiagnosticType::ancestor_modified,
       nullptr,
       false,
       false,
       {},
       ancestors + upstream + no_bulk + detailed_no_test},
      {"diff conflict, detailed, no test",
       DiagnosticType::diff_conflict,
       &diff_only,
       false,
       false,
       {},
       conflict + conflict_steps + diff_update + detailed_no_test},
      {"diff conflict, brief, no test",
       DiagnosticType::diff_conflict,
       &diff_only,
       false,
       true,
       {},
       conflict + conflict_steps_brief + diff_update + brief_no_test +
           "Call with `detail_level: {\"diff_conflict\": \"detailed\"}` for full "
           "instructions.\n\n"},
      {"ancestor modified, brief, passing, nothing to bulk-accept",
       DiagnosticType::ancestor_modified,
       &test_only,
       true,
       true,
       {},
       ancestors +
           "Test passes. If the ancestor changes don't affect this cell, accept. If you make any "
           "changes, re-run the test before accepting.\n\n" +
           no_bulk +
           "```bash\ndorv test 'my nb.ipynb' --filter cell:c1\n```\n\n```bash\ndorv accept 'my "
           "nb.ipynb' --filter cell:c1\n```\n\nCall with `detail_level: {\"ancestor_modified\": "
           "\"detailed\"}` for full instructions.\n\n"},
  };
  // The shared context carries two diagnostics, and only the record, pass state, detail level and
  // ancestor list change per case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context.record = c.record == nullptr ? std::nullopt : std::optional<DorvData>(*c.record);
    context.passed = c.passed;
    context.detail_level.clear();
    if (c.brief) {
      // The key is the type's own name from to_string, so it is the one guidance_section looks up;
      // the map is cleared first, so a non-brief case ends up detailed.
      context.detail_level[to_string(c.type)] = "brief";
    }
    context.ancestor_only_cells = c.ancestor_only;
    EXPECT_EQ(guidance_section(c.type, context), c.want);
  }
}

// The test could not run because a stored diff does not apply, the cell's own or that of a cell
// replayed before it: the sections say so and lead through that diff's repair first.
TEST(RepairReport, SectionsWhenAStoredDiffKeptTheTestFromRunning) {
  // Here unapplied_diff_cell is set, which replaces the pass, fail and no-test guidance with a
  // lead that sends the reader to repair that diff first.
  RepairContext context;
  context.notebook_path = "my nb.ipynb";
  context.cell_id = "c1";
  context.diagnostics = {diagnostic(DiagnosticType::needs_review, "own"),
                         diagnostic(DiagnosticType::ancestor_modified, "Cell a changed")};
  // The record has both a diff and a test, and passed is false. Even so, the expected sections
  // hold no failing-test triage, because the unapplied diff takes precedence.
  context.record = record_with(std::nullopt, "@@ -1 +1 @@\n-a\n+b\n", TestMeta{"t", "s"});
  context.passed = false;
  // The brief lead names the diff's cell twice and points back to the test result for the reason.
  const auto brief_lead = [](const std::string& cell) {
    return "Test could not run: the stored diff of cell `" + cell +
           "` does not apply to its source (the test result above says why). Fix the diff "
           "first: produce the patched source of cell `" +
           cell +
           "` with your intended changes, call `generate_diff` to get the correct diff, then "
           "update (or set `diff` to null if no longer needed). Then run the test and accept once "
           "passing.\n\n";
  };
  // The detailed lead gives numbered steps and defers triage until after the diff is repaired and
  // the test has run.
  const auto detailed_lead = [](const std::string& cell) {
    return "The test could not run: the stored diff of cell `" + cell +
           "` does not apply to its source, so nothing of the test ran (the test result above "
           "says why). Repair the diff before anything else. Do NOT write a unified diff by hand. "
           "Instead:\n1. Produce the full patched source of cell `" +
           cell +
           "` with your intended changes\n2. Call `generate_diff` with that patched source to get "
           "the correct diff\n3. Pass the returned diff string to `dorv update`, or set `diff` to "
           "null if a diff is no longer needed\n\nThen run the test. If it fails, triage the "
           "failure before making changes (see above); accept once it passes:\n\n";
  };
  // The update names the cell that holds the diff; the test and accept are this cell's.
  const auto steps = [](const std::string& cell) {
    // The update's cell_id is the cell that holds the diff, while test and accept always filter on
    // c1, the cell under repair. For cell "a" the update targets a, not c1.
    return "```bash\ndorv update 'my nb.ipynb' --data '{\n  \"cell_id\": \"" + cell +
           "\",\n  \"diff\": \"<output of generate_diff, or null to remove>\"\n}'\n```\n\n"
           "```bash\ndorv test 'my nb.ipynb' --filter cell:c1\n```\n\n"
           "```bash\ndorv accept 'my nb.ipynb' --filter cell:c1\n```\n\n";
  };
  const std::string ancestors = "## Ancestor modified\n\nChanged ancestors:\n- Cell a changed\n\n";
  const std::string review_remember =
      "## Needs review — instructions\n\nThe cell source or metadata has changed since the last "
      "accept. Review whether the existing fixtures, diff, and test still make sense for the "
      "current cell source.\n\nRemember:\n- Fixtures provide deterministic mock data (KB not "
      "GB)\n- The diff should be minimal — only what's needed to make the cell compatible with "
      "the dorv environment\n- Tests should cover the specific behaviors of THIS cell\n\n";
  // With a record that has a test, the missing type yields this head, followed by the brief lead
  // in both the brief and the detailed case, so the missing section has one form here.
  const std::string not_yet =
      "## Not yet accepted\n\nThis cell has dorv metadata but has never been accepted. The "
      "`shas` field is empty, so it will always appear as `missing` until accepted.\n\n";
  // The detailed ancestor section still states there is nothing to bulk-accept, since
  // ancestor_only_cells stays empty in this test.
  const std::string upstream_no_bulk =
      "Preceding cells have changed, which may affect this cell's execution context. The "
      "fixtures and diff may need updating if the upstream data shape or control flow "
      "changed.\n\nNo cell of this notebook is flagged only for ancestor_modified, so there is "
      "nothing to bulk-accept.\n\n";
  // Built per type so the hint names the same key the case set to brief.
  const auto call_with = [](const char* type) {
    return std::string("Call with `detail_level: {\"") + type +
           "\": \"detailed\"}` for full instructions.\n\n";
  };
  // "c1" is the cell's own diff and "a" is the diff of a cell replayed before it. The cell name
  // appears in both leads and in the update's cell_id, but not in the test or accept filters.
  for (const std::string cell : {"c1", "a"}) {
    SCOPED_TRACE(cell);
    context.unapplied_diff_cell = cell;
    // Three types, each in brief and detailed form. Only the ancestor and needs_review pairs
    // differ between brief and detailed.
    const std::tuple<DiagnosticType, bool, std::string> cases[] = {
        {DiagnosticType::needs_review, true,
         "## Needs review\n\n" + brief_lead(cell) + steps(cell) + call_with("needs_review")},
        {DiagnosticType::needs_review, false, review_remember + detailed_lead(cell) + steps(cell)},
        {DiagnosticType::ancestor_modified, true,
         ancestors + brief_lead(cell) + steps(cell) + call_with("ancestor_modified")},
        {DiagnosticType::ancestor_modified, false,
         ancestors + upstream_no_bulk + detailed_lead(cell) + steps(cell)},
        {DiagnosticType::missing, true, not_yet + brief_lead(cell) + steps(cell)},
        {DiagnosticType::missing, false, not_yet + brief_lead(cell) + steps(cell)},
    };
    for (const auto& [type, brief, want] : cases) {
      SCOPED_TRACE(std::string(to_string(type)) + (brief ? " brief" : " detailed"));
      // Cleared each case so a brief entry for one type does not carry over to the next.
      context.detail_level.clear();
      if (brief) {
        context.detail_level[to_string(type)] = "brief";
      }
      EXPECT_EQ(guidance_section(type, context), want);
    }
  }
}

TEST(RepairReport, OnlyTheExactValueBriefShortensASection) {
  // No record, no diagnostics and no ancestor list: only detail_level varies, so any difference in
  // output comes from the detail level alone.
  RepairContext context;
  context.notebook_path = "nb.ipynb";
  context.cell_id = "c1";
  // Captures the context by reference and overwrites detail_level on each call, so every call sees
  // just the level passed to it.
  const auto section = [&](const char* level) {
    context.detail_level = {{"diff_conflict", level}};
    return guidance_section(DiagnosticType::diff_conflict, context);
  };
  const std::string detailed = section("detailed");
  // Guards against a case where brief and detailed output are identical, which would make the loop
  // below prove nothing.
  EXPECT_NE(section("brief"), detailed);
  // Matching is case-sensitive and whitespace-sensitive. An empty string or any other word falls
  // back to the detailed form.
  for (const char* level : {"Brief", "BRIEF", "brief ", "", "short"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(section(level), detailed);
  }
}

// A line break is added only where the text lacks one, so the block holds the text exactly.
TEST(FencedBlock, HoldsTheTextExactly) {
  // "-a\n+b\n" already ends with a break and gets none added, and "-a\n+b" gets one. "-a\n\n"
  // keeps both of its breaks. "" gets one, so the two fence lines stay apart. No case ends with a
  // break after the closing fence.
  const std::pair<const char*, const char*> cases[] = {
      {"-a\n+b\n", "```diff\n-a\n+b\n```"},
      {"-a\n+b", "```diff\n-a\n+b\n```"},
      {"-a\n\n", "```diff\n-a\n\n```"},
      {"", "```diff\n\n```"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fenced_block("diff", text), want);
  }
}

TEST(ShellWord, PlainWordsStayAndOthersAreQuoted) {
  // Letters, digits and the characters / _ - + @ % = : , . stay bare. A space, ";", "$(" and a
  // non-ASCII character force single quotes. The empty string becomes '' so it still counts as an
  // argument. An embedded ' turns into '\'' (close the quote, escaped quote, reopen).
  const std::pair<const char*, const char*> cases[] = {
      {"nb.ipynb", "nb.ipynb"},
      {"/tmp/dir_1/a-b+c@d%e=f:g,h.ipynb", "/tmp/dir_1/a-b+c@d%e=f:g,h.ipynb"},
      {"my nb.ipynb", "'my nb.ipynb'"},
      {"", "''"},
      {"x;rm -rf ~", "'x;rm -rf ~'"},
      {"$(id).ipynb", "'$(id).ipynb'"},
      {"it's.ipynb", "'it'\\''s.ipynb'"},
      {"caf\u00e9.ipynb", "'caf\u00e9.ipynb'"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shell_word(text), want);
  }
}

TEST(ShellPathWord, APathNoCommandTakesForAnOption) {
  // A leading "-" gets "./" put in front so a command reads it as a path, not an option. Quoting
  // then applies to the whole prefixed word, as in './-it'\''s.ipynb'. A dash later in the path,
  // as in "/tmp/-nb.ipynb" or "a-b.ipynb", leaves the path unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"nb.ipynb", "nb.ipynb"},
      {"-nb.ipynb", "./-nb.ipynb"},
      {"--stdin", "./--stdin"},
      {"-it's.ipynb", "'./-it'\\''s.ipynb'"},
      {"/tmp/-nb.ipynb", "/tmp/-nb.ipynb"},
      {"a-b.ipynb", "a-b.ipynb"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(shell_path_word(path), want);
  }
}

} // namespace
} // namespace dorv::mcp
