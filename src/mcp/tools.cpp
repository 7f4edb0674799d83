/*
 * Serves two tool calls on a notebook's code cells. The diff tool loads the notebook and finds the
 * cell with find_code_cell. It answers with the unified diff from the cell's joined source to the
 * patched source, plus a `dorv update` command that carries that diff. The execute tool hands the
 * playground run to the runtime's blocking pool, then passes the run's text, its error or the
 * pool's failure to the reply callback.
 */
#include "mcp/tools.hpp"

#include <expected>

#include <fmt/format.h>

#include "base/json.hpp"
#include "mcp/guidance.hpp"
#include "notebook/diff_utils.hpp"
#include "test_runner/playground.hpp"

namespace dorv::mcp {

// Non-code cells are skipped even when their id matches, but they still count toward the returned
// index, so it indexes notebook.cells directly.
std::optional<std::size_t> find_code_cell(const Notebook& notebook, const std::string& cell_id) {
  for (std::size_t index = 0; index < notebook.cells.size(); ++index) {
    const Cell& cell = notebook.cells[index];
    if (cell.is_code() && cell.id == cell_id) {
      return index;
    }
  }
  return std::nullopt;
}

std::string generate_diff_tool(const GenerateDiffParams& params) {
  const Notebook notebook = load_notebook(params.notebook_path);
  const auto index = find_code_cell(notebook, params.cell_id);
  if (!index) {
    failf("Code cell `{}` not found in `{}`", params.cell_id, params.notebook_path);
  }
  const auto diff = compute_diff(notebook.cells[*index].joined_source(), params.patched_source);
  // compute_diff gives no value when the two texts are the same, so that case answers with a note
  // instead of an empty diff.
  if (!diff) {
    return "The patched source is identical to the current cell source. No diff needed.\n"
           "You can omit the `diff` field in `dorv update`.";
  }
  // The command carries the diff itself: the fragment is JSON, so it is one line, and the whole
  // of it one word for the shell, so the command runs as shown whatever the diff holds.
  const std::string fragment =
      fmt::format(R"({{"cell_id": {}, "diff": {}}})", json_string_literal(params.cell_id),
                  json_string_literal(*diff));
  return fmt::format("Unified diff for cell `{}` in `{}`:\n"
                     "\n"
                     "{}\n"
                     "\n"
                     "Run this command to store it as the cell's `\"diff\"` value (the diff is in "
                     "it, JSON-encoded; run it as shown):\n"
                     "```bash\n"
                     "dorv update {} --data {}\n"
                     "             \n"
                     "```",
                     params.cell_id, params.notebook_path, fenced_block("diff", *diff),
                     shell_path_word(params.notebook_path), shell_word(fragment));
}

void execute_cell_tool(ExecuteCellParams params, Runtime& runtime, CallCancellation cancellation,
                       ToolReply reply) {
  runtime.run_blocking(
      [params = std::move(params),
       cancellation = std::move(cancellation)]() -> std::expected<std::string, Error> {
        // Any exception is caught here, so the work ends in an expected value instead of throwing
        // on the pool thread.
        try {
          return run_playground(params.notebook_path, params.cell_id, cancellation.get());
        } catch (...) {
          return std::unexpected(current_exception_as_error());
        }
      },
      [reply =
           std::move(reply)](BlockingOutcome<std::expected<std::string, Error>> outcome) mutable {
        // The outcome holds either the pool's TaskFailure or, at index 0, the work's own result;
        // each of the three cases reaches reply as the matching ToolOutcome alternative.
        if (auto* failure = std::get_if<TaskFailure>(&outcome)) {
          reply(std::move(*failure));
        } else if (auto& run = std::get<0>(outcome); run) {
          reply(std::move(*run));
        } else {
          reply(std::move(run.error()));
        }
      });
}

} // namespace dorv::mcp
