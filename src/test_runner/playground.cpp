/*
 * Builds and runs a plain Python script that replays a notebook up to a chosen code cell.
 * `playground_steps` walks the code cells through the target, giving each cell's fixtures in
 * `fixtures_in_run_order` before the cell's replayed source. `build_playground_script` turns each
 * step into a comment line and an `exec` of its source into one shared `_dorv_ns` dict, and may
 * end with `code.interact` on that dict. `run_playground` finds the cell, writes the
 * non-interactive script to a temporary file, runs "python" on it and turns the outcome into text
 * or an error.
 */
#include "test_runner/playground.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "notebook/metadata.hpp"
#include "test_runner/test_notebook.hpp"

namespace dorv {
namespace {

constexpr const char* k_mcp_python = "python";

// A comment line must stay one line: a line break in an id or a fixture name would otherwise end
// the comment and turn the rest of the name into code.
std::string comment_text(std::string_view text) {
  std::string out;
  // Each escaped break adds one character, so the reserve is exact only when there is none.
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<PlaygroundStep> playground_steps(const Notebook& notebook, std::size_t target_index) {
  std::vector<PlaygroundStep> steps;
  // `target_index` counts all cells, including markdown: in [markdown, c1, c2], index 2 replays c1
  // and c2, and the bound includes the target itself.
  for (std::size_t index = 0; index < notebook.cells.size() && index <= target_index; ++index) {
    const Cell& cell = notebook.cells[index];
    if (!cell.is_code()) {
      continue;
    }
    const std::optional<DorvData> record = read_dorv_data(cell.metadata);
    // A cell's fixtures run before its own source, under the same cell id.
    if (record && record->fixtures) {
      for (const auto& [name, fixture] : fixtures_in_run_order(*record->fixtures)) {
        steps.push_back({cell.id, fixture.source, name});
      }
    }
    // `replayed_source` gets the record, or null without dorv metadata, to apply a diff; a failing
    // diff aborts the whole build.
    steps.push_back({cell.id, replayed_source(cell, record ? &*record : nullptr), std::nullopt});
  }
  return steps;
}

} // namespace

std::string build_playground_script(const Notebook& notebook, std::size_t target_index,
                                    PlaygroundMode mode, std::string_view banner_path,
                                    std::string_view banner_cell_id) {
  const bool interactive = mode == PlaygroundMode::interactive;
  std::string script;
  if (interactive) {
    script += "import code as _dorv_code\n";
  }
  script += "_dorv_ns = {}\n";
  for (const auto& step : playground_steps(notebook, target_index)) {
    script += "\n";
    if (step.fixture_name) {
      script += fmt::format("# Fixture: {} / {}\n", comment_text(step.cell_id),
                            comment_text(*step.fixture_name));
    } else {
      script += fmt::format("# Cell: {}\n", comment_text(step.cell_id));
    }
    // The JSON string literal reads as a Python string literal too, e.g. print("hi") becomes
    // "print(\"hi\")\n", so quotes and breaks in the source cannot end it.
    script += fmt::format("exec({}, _dorv_ns)\n", json_string_literal(step.source));
  }
  if (interactive) {
    script += "\n_dorv_code.interact(\n    local=_dorv_ns,\n";
    // The path and cell id are joined in as quoted literals, so quotes in them stay inside the
    // strings.
    script += fmt::format("    banner=\"dorv playground \u2014 \" + {} + \" (up to cell \" + {} + "
                          "\")\\n\",\n",
                          json_string_literal(banner_path), json_string_literal(banner_cell_id));
    script += "    exitmsg=\"\",\n)\n";
  }
  return script;
}

std::string run_playground(const std::string& notebook_path, const std::string& cell_id,
                           Cancellation* cancellation) {
  const Notebook notebook = with_context(fmt::format("loading notebook `{}`", notebook_path),
                                         [&] { return load_notebook(notebook_path); });
  std::optional<std::size_t> target;
  for (std::size_t index = 0; index < notebook.cells.size(); ++index) {
    // The first code cell with that id is taken; a non-code cell with the same id is passed over.
    if (notebook.cells[index].is_code() && notebook.cells[index].id == cell_id) {
      target = index;
      break;
    }
  }
  if (!target) {
    failf("code cell `{}` not found in `{}`", cell_id, notebook_path);
  }
  const std::string script =
      with_context(fmt::format("building playground context for cell `{}`", cell_id), [&] {
        return build_playground_script(notebook, *target, PlaygroundMode::non_interactive,
                                       notebook_path, cell_id);
      });
  TempFile file = with_context("creating temporary launcher script", [] { return TempFile(); });
  with_context("writing launcher script", [&] { file.write_and_close(script); });
  const auto run = run_captured(k_mcp_python, {file.path().string()}, {}, cancellation);
  // The file is removed right after the run, before either outcome is examined.
  file.remove();
  if (!run) {
    Error error(run.error().message);
    error.add_context("spawning Python interpreter");
    throw error;
  }
  if (run->status.success()) {
    return utf8_lossy(run->stdout_bytes);
  }
  // The order is stderr, then stdout, then the status. Emptiness is tested before trimming, so
  // whitespace-only stderr fails with an empty message instead of falling through to stdout.
  const std::string stderr_text = utf8_lossy(run->stderr_bytes);
  if (!stderr_text.empty()) {
    fail(std::string(trim_unicode_whitespace(stderr_text)));
  }
  const std::string stdout_text = utf8_lossy(run->stdout_bytes);
  if (!stdout_text.empty()) {
    fail(std::string(trim_unicode_whitespace(stdout_text)));
  }
  failf("Python exited with status {}", exit_status_text(run->status));
}

} // namespace dorv
