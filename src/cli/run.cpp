#include "cli/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/memory_reserve.hpp"
#include "base/stop_signals.hpp"
#include "cli/command.hpp"
#include "cli/handlers.hpp"

namespace dorv::cli {
namespace {

constexpr std::size_t k_memory_reserve_bytes = std::size_t{32} << 20;

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

void dispatch(const CliCommand& command) {
  std::visit(Overloaded{
                 [](const McpCommand&) { run_mcp(); },
                 [](const LspCommand&) { run_lsp(); },
                 [](const EditCommand& c) { run_edit(c); },
                 [](const ViewCommand& c) { run_view(c); },
                 [](const UpdateCommand& c) { run_update(c); },
                 [](const StatusCommand& c) { run_status(c); },
                 [](const AcceptCommand& c) { run_accept(c); },
                 [](const ScaffoldCommand& c) { run_scaffold(c); },
                 [](const TestCommand& c) { run_test(c); },
                 [](const DocsCommand& c) { run_docs(c); },
                 [](const PlaygroundCommand& c) { run_playground(c); },
                 [](const UpgradeCommand& c) { run_upgrade(c); },
             },
             command);
}

// The commands that start interpreters, keep temporary files, serve a peer or rewrite a notebook:
// stopped by a signal, they end what they started first, and a write in progress is finished or
// undone before they end.
bool ends_its_work_on_stop(const CliCommand& command) {
  return std::holds_alternative<TestCommand>(command) ||
         std::holds_alternative<PlaygroundCommand>(command) ||
         std::holds_alternative<McpCommand>(command) ||
         std::holds_alternative<LspCommand>(command) ||
         std::holds_alternative<AcceptCommand>(command) ||
         std::holds_alternative<UpdateCommand>(command) ||
         std::holds_alternative<UpgradeCommand>(command) ||
         std::holds_alternative<EditCommand>(command);
}

std::string trim_trailing_whitespace(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// Appends `text` with every line after its first indented by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') {
      out.append(indent, ' ');
    }
  }
}

// Writes the error report of the exception in flight. Building the report needs memory; when
// none is left, the report is the allocation failure's own message, from static storage.
void report_current_exception() noexcept {
  std::fflush(stdout);
  try {
    const std::string report = error_report(current_exception_as_error());
    std::fwrite(report.data(), 1, report.size(), stderr);
  } catch (...) {
    static constexpr std::string_view k_out_of_memory = "Error: memory allocation failed\n";
    std::fwrite(k_out_of_memory.data(), 1, k_out_of_memory.size(), stderr);
  }
  std::fflush(stderr);
}

} // namespace

std::string error_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: " + chain.front();
  if (chain.size() == 2) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, chain[1], 4);
  } else if (chain.size() > 2) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += fmt::format("\n{:>5}: ", i - 1);
      append_indented(out, chain[i], 7);
    }
  }
  if (error.backtrace()) {
    out += "\n\nStack backtrace:\n" + trim_trailing_whitespace(*error.backtrace());
  }
  out += "\n";
  return out;
}

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

int run(int argc, char** argv) {
  // Enough for the values an allocation failure unwinds through and for the error report.
  install_memory_reserve(k_memory_reserve_bytes);
  set_thread_name("main");
  // A closed pipe is an error value of the write, never a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  const CliCommand command = parse_command_line(argc, argv);
  if (ends_its_work_on_stop(command)) {
    // Before any other thread exists, so that every thread leaves the signals to one.
    handle_stop_signals();
  }
  try {
    dispatch(command);
  } catch (...) {
    report_current_exception();
    return 1;
  }
  if (std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}

} // namespace dorv::cli
