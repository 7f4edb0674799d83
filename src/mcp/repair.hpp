#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "base/runtime.hpp"
#include "mcp/guidance.hpp"
#include "mcp/tool_params.hpp"
#include "mcp/tools.hpp"
#include "notebook/notebook_io.hpp"
#include "test_runner/test_result.hpp"

namespace dorv::mcp {

// The cell a repair call works on, by its index among all cells, or the answer that there is
// none to repair ("All cells in `{}` are valid. …", "Cell `{}` in `{}` is already valid. …").
// Fails when `params` names a cell id that no code cell has.
std::variant<std::size_t, std::string> choose_repair_cell(const Notebook& notebook,
                                                          const RepairDorvParams& params);

// What the report needs of the cell at `index`, before its test has run.
RepairContext gather_repair_context(const Notebook& notebook, std::size_t index,
                                    const RepairDorvParams& params);

// The test result as the report shows it, and whether it counts as passed.
std::string test_result_text(const TestResult& result);
bool test_passed(const TestResult& result);

// The test notebook of the cell at `index`, as a repair call hands it to the executor: compact
// JSON from the JSON writer, keys in bytewise order.
std::string repair_test_notebook_text(const Notebook& notebook, std::size_t index);

// The repair tool: loads the notebook, chooses the cell, runs its test on the blocking pool when
// it has one and replies with the report (a cancel kills the test run, whose failure the report
// then shows).
void repair_dorv_tool(RepairDorvParams params, Runtime& runtime, CallCancellation cancellation,
                      ToolReply reply);

} // namespace dorv::mcp
