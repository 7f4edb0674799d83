#include "mcp/tools.hpp"

#include <expected>

#include <fmt/format.h>

#include "mcp/guidance.hpp"
#include "notebook/diff_utils.hpp"
#include "test_runner/playground.hpp"

namespace dorv::mcp {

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
  if (!diff) {
    return "The patched source is identical to the current cell source. No diff needed.\n"
           "You can omit the `diff` field in `dorv update`.";
  }
  return fmt::format(
      "Unified diff for cell `{0}` in `{1}`:\n"
      "\n"
      "```diff\n"
      "{2}\n"
      "```\n"
      "\n"
      "Pass this diff string as the `\"diff\"` value in:\n"
      "```bash\n"
      "dorv update {3} --data '{{\"cell_id\": \"{0}\", \"diff\": \"<diff above>\"}}'\n"
      "             \n"
      "```",
      params.cell_id, params.notebook_path, *diff, shell_word(params.notebook_path));
}

void execute_cell_tool(ExecuteCellParams params, Runtime& runtime, CallCancellation cancellation,
                       ToolReply reply) {
  runtime.run_blocking(
      [params = std::move(params),
       cancellation = std::move(cancellation)]() -> std::expected<std::string, Error> {
        try {
          return run_playground(params.notebook_path, params.cell_id, cancellation.get());
        } catch (...) {
          return std::unexpected(current_exception_as_error());
        }
      },
      [reply =
           std::move(reply)](BlockingOutcome<std::expected<std::string, Error>> outcome) mutable {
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
