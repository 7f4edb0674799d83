/*
 * Describes the dorv command line as data and maps its parse into a `CliCommand`. `subcommands`
 * lists one `args::Command` per subcommand, and its arguments come from small helpers that each
 * return an adjusted copy of an `Arg`, so they nest. `parse_command_line` copies argv into words,
 * and `read_command_line` runs `args::parse` on `build_cli_command()`. The outcome is either an
 * `args::Stop` (help, version or usage error), which is printed and ends the process, or matches
 * that `read_subcommand` turns into the subcommand's struct. Argument ids are the keys
 * `read_subcommand` reads back, so renaming one means renaming both.
 */
#include "cli/definition.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/error.hpp"
#include "cli/run.hpp"
#include "dorv_version.hpp"

namespace dorv::cli {
namespace {

using args::Arg;
using args::ArgKind;
using args::Command;
using args::ValueType;

constexpr const char* k_source_path_help = "Path to the source .ipynb file";
constexpr const char* k_read_stdin_help = "Read the notebook from stdin instead of the file";
constexpr const char* k_python_help = "Python binary to use (default: \"python\" from PATH)";
constexpr const char* k_docs_filters_line = "Run `dorv docs filters` for full syntax and examples.";

// Describes the same filter and field list that `run_status` passes to the shared view printer.
constexpr const char* k_status_long_about =
    "Show invalid cells and exit non-zero if any exist.\n\nAlias for `dorv view` with `--filter "
    "\"status.valid:false\" --fields cell_id,status`, plus a non-zero exit code when any cells "
    "are returned.";

constexpr const char* k_docs_long_about =
    "Print detailed reference documentation for a topic.\n\nAvailable topics: filters    Filter "
    "syntax for --filter flags used in view, status, accept, and test\n\nRun with no topic to "
    "list all available topics.";

constexpr const char* k_playground_long_about =
    "Run notebook cells in an interactive Python REPL (or non-interactively).\n\nExecutes all "
    "code cells up to and including the target cell (with fixtures and diffs applied), then "
    "drops you into a Python REPL so you can inspect and experiment with the established "
    "state.\n\nThe target cell is the last code cell that matches all supplied --filter flags.  "
    "If no --filter is given, the last code cell is used.\n\nMode selection (when neither flag "
    "is given, stdin TTY is detected): --interactive      Force REPL even when stdin is not a "
    "TTY --non-interactive  Run cells and stream stdout; no REPL";

constexpr const char* k_upgrade_long_about =
    "Upgrade a notebook to nbformat 4.5 by assigning stable cell IDs.\n\nWrites the upgraded "
    "notebook in-place.  With --stdin, reads from stdin and writes the result to stdout instead.";

constexpr const char* k_view_filter_help =
    "Filter cells by a key:expr pair.  May be repeated; multiple flags\ncombine with AND.  "
    "Comma-separated values within a single expr\ncombine with OR.";

constexpr const char* k_view_filter_long_help =
    "Filter cells by a key:expr pair.  May be repeated; multiple flags\ncombine with AND.  "
    "Comma-separated values within a single expr\ncombine with OR.\n\nRun `dorv docs filters` "
    "for full syntax and examples.\n\nQuick reference:\n"
    "  cell:<id>[,<id>...]          Match specific cell IDs\n"
    "  index:<n|n..m|n..|..m>       Match by 0-based position\n"
    "  test:<null|not null>          Test absent or present\n"
    "  fixtures:<null|not null>      Fixtures absent or present\n"
    "  diff:<null|not null>          Diff absent or present\n"
    "  status.valid:<true|false>     Overall validity\n"
    "  diagnostics.type:<type>[,…]   Has a diagnostic of this type\n"
    "                                (missing, needs_review,\n"
    "                                 ancestor_modified, diff_conflict,\n"
    "                                 invalid_field)\n"
    "  diagnostics.severity:<level>  Has a diagnostic of this severity\n"
    "                                (error, warning)";

// The first argument of every notebook subcommand: a required positional parsed as a path and read
// back under the id `path`.
Arg path_arg(std::string help) {
  return Arg{.id = "path",
             .kind = ArgKind::positional,
             .type = ValueType::path,
             .required = true,
             .help = std::move(help)};
}

// A boolean switch given as `--<long_name>`. `read_subcommand` reads it with `m.flag(id)`, so the
// id, not the long name, is the key; for example `--dry-run` is read back as `dry_run`.
Arg flag(std::string id, std::string long_name, std::string help) {
  return Arg{.id = std::move(id),
             .kind = ArgKind::flag,
             .long_name = std::move(long_name),
             .help = std::move(help)};
}

// An option taking a value, left at whatever type and requiredness `Arg` starts with until
// `of_type` or `required` changes them.
Arg text_option(std::string id, std::string long_name, std::string help) {
  return Arg{.id = std::move(id),
             .kind = ArgKind::option,
             .long_name = std::move(long_name),
             .help = std::move(help)};
}

// Every filter option has id `filters` and long name `filter`. Being repeatable, each `--filter`
// adds a value, and `m.all_values("filters")` returns them all; for example `--filter a --filter
// b` yields two entries.
Arg filters_arg(std::string help) {
  Arg arg = text_option("filters", "filter", std::move(help));
  arg.repeatable = true;
  return arg;
}

// These modifiers take the `Arg` by value and return it changed, so a chain such as
// `with_default(of_type(text_option(...), signed_integer), "0")` builds the priority option in one
// expression.
Arg with_default(Arg arg, std::string value) {
  arg.default_value = std::move(value);
  return arg;
}

Arg required(Arg arg) {
  arg.required = true;
  return arg;
}

Arg of_type(Arg arg, ValueType type) {
  arg.type = type;
  return arg;
}

// Records one other argument id; playground sets it on both of its mode flags so that each names
// the other.
Arg conflicting(Arg arg, std::string other) {
  arg.conflicts_with = std::move(other);
  return arg;
}

// `scaffold` has no arguments of its own, only two nested commands, and `subcommand_required` asks
// the parser to demand one of them.
Command scaffold_command() {
  Command fixture{
      .name = "fixture",
      .about = "Scaffold a fixture JSON fragment",
      .args =
          {
              required(text_option("name", "name", "Fixture name")),
              with_default(text_option("description", "description", "Fixture description"), ""),
              with_default(of_type(text_option("priority", "priority", "Fixture priority"),
                                   ValueType::signed_integer),
                           "0"),
              with_default(text_option("source", "source", "Fixture source code"), ""),
          },
  };
  Command test{
      .name = "test",
      .about = "Scaffold a test JSON fragment",
      .args =
          {
              required(text_option("name", "name", "Test name")),
              with_default(text_option("source", "source", "Test source code"), ""),
          },
  };
  return Command{
      .name = "scaffold",
      .about = "Generate a well-formed JSON fragment for use with `dorv update`",
      .subcommands = {std::move(fixture), std::move(test)},
      .subcommand_required = true,
      .help_subcommand = true,
  };
}

// Builds the twelve subcommands in the order they are pushed. Each name is the string
// `read_subcommand` compares against, so the two lists have to agree.
std::vector<Command> subcommands() {
  std::vector<Command> all;
  all.push_back(Command{.name = "mcp", .about = "Start the MCP server (stdio transport)"});
  all.push_back(Command{.name = "lsp", .about = "Start the LSP server (stdio transport)"});
  all.push_back(Command{
      .name = "edit",
      .about = "Open a notebook in test-editor mode",
      .args =
          {
              path_arg(k_source_path_help),
              flag("continue_", "continue",
                   "Apply editor notebook changes back to the source notebook"),
              flag("clean", "clean",
                   "Discard the editor notebook and recreate it fresh from the source"),
              flag("force", "force",
                   "(With --continue) Skip conflict detection; strip all dorv metadata from "
                   "source before applying"),
          },
  });
  // Only `view` gets the long filter help with its quick reference; the filter options of the
  // other subcommands carry just their short text.
  Arg view_filters = filters_arg(k_view_filter_help);
  view_filters.long_help = k_view_filter_long_help;
  all.push_back(Command{
      .name = "view",
      .about = "Read cell metadata as JSON",
      .args =
          {
              path_arg("Path to the source .ipynb file (used as hint when --stdin is passed)"),
              flag("stdin", "stdin", k_read_stdin_help),
              std::move(view_filters),
              text_option("fields", "fields",
                          "Comma-separated list of fields to include in each cell object. "
                          "`cell_id` is always included.  Default: all fields"),
          },
  });
  // The data file is typed as a path here, yet `read_subcommand` reads it back as a string and
  // converts it itself.
  all.push_back(Command{
      .name = "update",
      .about = "Apply a JSON blob of changes to one or more cells",
      .args =
          {
              path_arg(k_source_path_help),
              flag("stdin", "stdin", k_read_stdin_help),
              text_option("data", "data",
                          "Inline JSON string with update data (single object or array)"),
              of_type(text_option("data_file", "data-file",
                                  "Path to a JSON file with update data (single object or array)"),
                      ValueType::path),
          },
  });
  // Its filters come before the fixed `status.valid:false` filter that `run_status` appends.
  all.push_back(Command{
      .name = "status",
      .about = "Show invalid cells and exit non-zero if any exist",
      .long_about = k_status_long_about,
      .args =
          {
              path_arg(k_source_path_help),
              flag("stdin", "stdin", k_read_stdin_help),
              filters_arg(std::string("Additional filters applied before the status.valid:false "
                                      "check.\n") +
                          k_docs_filters_line),
          },
  });
  all.push_back(Command{
      .name = "accept",
      .about = "Recompute and store SHA snapshots, marking cells as up-to-date",
      .args =
          {
              path_arg(k_source_path_help),
              flag("stdin", "stdin", k_read_stdin_help),
              flag("all", "all", "Accept all cells. Required when no --filter is given"),
              filters_arg(std::string("Filter which cells to accept.\n") + k_docs_filters_line),
          },
  });
  all.push_back(scaffold_command());
  // The default string "60" is parsed as an unsigned integer, giving the same 60 that
  // `TestCommand` starts with.
  all.push_back(Command{
      .name = "test",
      .about = "Run notebook cell tests",
      .args =
          {
              path_arg(k_source_path_help),
              filters_arg("Filter which cells to test (same syntax as view/accept).\nIf omitted, "
                          "all cells with tests are run.\nRun `dorv docs filters` for full filter "
                          "syntax and examples."),
              with_default(text_option("python", "python", k_python_help), "python"),
              with_default(of_type(text_option("timeout", "timeout",
                                               "Per-cell execution timeout in seconds"),
                                   ValueType::unsigned_integer),
                           "60"),
          },
  });
  // The topic positional is not required, so `DocsCommand::topic` is empty when no topic is given;
  // the help text says that case lists the topics.
  all.push_back(Command{
      .name = "docs",
      .about = "Print detailed reference documentation for a topic",
      .long_about = k_docs_long_about,
      .args = {Arg{.id = "topic",
                   .kind = ArgKind::positional,
                   .help = "Topic to display documentation for (e.g. \"filters\")"}},
  });
  // The two mode flags each name the other in `conflicts_with`.
  all.push_back(Command{
      .name = "playground",
      .about = "Run notebook cells in an interactive Python REPL (or non-interactively)",
      .long_about = k_playground_long_about,
      .args =
          {
              path_arg(k_source_path_help),
              filters_arg("Filter which cell to target (same syntax as view/accept/test).\nThe "
                          "last matching code cell is used as the target.\nIf omitted, the last "
                          "code cell in the notebook is used.\nRun `dorv docs filters` for full "
                          "filter syntax and examples."),
              with_default(text_option("python", "python", k_python_help), "python"),
              conflicting(flag("interactive", "interactive",
                               "Force interactive REPL mode even when stdin is not a TTY"),
                          "non_interactive"),
              conflicting(flag("non_interactive", "non-interactive",
                               "Force non-interactive mode even when stdin is a TTY"),
                          "interactive"),
          },
  });
  // In `run_upgrade`, --stdin and --dry-run both send the result to standard output; only a run
  // with neither flag writes the file.
  all.push_back(Command{
      .name = "upgrade",
      .about = "Upgrade a notebook to nbformat 4.5 by assigning stable cell IDs",
      .long_about = k_upgrade_long_about,
      .args =
          {
              path_arg("Path to the .ipynb file to upgrade"),
              flag("stdin", "stdin", "Read notebook from stdin; write upgraded notebook to stdout"),
              flag("dry_run", "dry-run", "Show what would change without modifying the file"),
          },
  });
  return all;
}

// The nested command of `scaffold`, whose arguments `m` holds.
ScaffoldCommand read_scaffold(const args::Matches& scaffold) {
  // Dereferences the nested match, relying on the parser having demanded one through
  // `subcommand_required`.
  const args::Matches& m = *scaffold.subcommand;
  if (scaffold.subcommand_name == "fixture") {
    // Name is required, and description and source default to an empty string, so `value_or("")`
    // only covers an absent value; priority comes typed from `signed_value`.
    return ScaffoldFixture{
        .name = m.value("name").value_or(""),
        .description = m.value("description").value_or(""),
        .priority = m.signed_value("priority"),
        .source = m.value("source").value_or(""),
    };
  }
  // Only `fixture` and `test` are declared under scaffold, so any other name would mean
  // `scaffold_command` and this function disagree.
  DORV_ASSERT(scaffold.subcommand_name == "test");
  return ScaffoldTest{.name = m.value("name").value_or(""),
                      .source = m.value("source").value_or("")};
}

// The variant of the subcommand that `m` holds the arguments of.
CliCommand read_subcommand(std::string_view name, const args::Matches& m) {
  // A lambda, so the path is read only for subcommands that declare it; a missing value becomes an
  // empty path.
  const auto path = [&] { return std::filesystem::path(m.value("path").value_or("")); };
  if (name == "mcp") {
    return McpCommand{};
  }
  if (name == "lsp") {
    return LspCommand{};
  }
  if (name == "edit") {
    return EditCommand{.path = path(),
                       .continue_ = m.flag("continue_"),
                       .clean = m.flag("clean"),
                       .force = m.flag("force")};
  }
  if (name == "view") {
    return ViewCommand{.path = path(),
                       .stdin_ = m.flag("stdin"),
                       .filters = m.all_values("filters"),
                       .fields = m.value("fields")};
  }
  if (name == "update") {
    std::optional<std::filesystem::path> data_file;
    // Converts the string only when --data-file was given, leaving `data_file` empty otherwise.
    if (const std::optional<std::string> given = m.value("data_file")) {
      data_file = std::filesystem::path(*given);
    }
    return UpdateCommand{.path = path(),
                         .stdin_ = m.flag("stdin"),
                         .data = m.value("data"),
                         .data_file = std::move(data_file)};
  }
  if (name == "status") {
    return StatusCommand{
        .path = path(), .stdin_ = m.flag("stdin"), .filters = m.all_values("filters")};
  }
  if (name == "accept") {
    return AcceptCommand{.path = path(),
                         .stdin_ = m.flag("stdin"),
                         .all = m.flag("all"),
                         .filters = m.all_values("filters")};
  }
  if (name == "scaffold") {
    return read_scaffold(m);
  }
  if (name == "test") {
    // `python` has the default "python", so the `value_or` fallback matches it; the timeout
    // arrives already typed from `unsigned_value`.
    return TestCommand{.path = path(),
                       .filters = m.all_values("filters"),
                       .python = m.value("python").value_or("python"),
                       .timeout = m.unsigned_value("timeout")};
  }
  if (name == "docs") {
    return DocsCommand{.topic = m.value("topic")};
  }
  if (name == "playground") {
    return PlaygroundCommand{.path = path(),
                             .filters = m.all_values("filters"),
                             .python = m.value("python").value_or("python"),
                             .interactive = m.flag("interactive"),
                             .non_interactive = m.flag("non_interactive")};
  }
  // Among the declared names, only `upgrade` reaches this point; a subcommand added to
  // `subcommands` without a branch above fails this assertion.
  DORV_ASSERT(name == "upgrade");
  return UpgradeCommand{.path = path(), .stdin_ = m.flag("stdin"), .dry_run = m.flag("dry_run")};
}

} // namespace

// The top-level command has only subcommands and a version and does not require a subcommand, so
// `read_command_line` checks for one itself.
args::Command build_cli_command() {
  return Command{
      .name = "dorv", .version = k_version, .subcommands = subcommands(), .help_subcommand = true};
}

std::variant<CliCommand, args::Stop> read_command_line(std::span<const std::string> words) {
  const Command cli = build_cli_command();
  args::Outcome outcome = args::parse(cli, words);
  // Help, version and usage errors come back as a `Stop` and are passed through unchanged.
  if (auto* stop = std::get_if<args::Stop>(&outcome)) {
    return std::move(*stop);
  }
  const args::Matches& matches = std::get<args::Matches>(outcome);
  // For example, a bare `dorv` parses with no subcommand and becomes a usage error carrying the
  // usage line for the program's name.
  if (matches.subcommand == nullptr) {
    return args::usage_error("a subcommand is required but one was not provided", "",
                             args::usage_line(cli, matches.usage_name));
  }
  return read_subcommand(matches.subcommand_name, *matches.subcommand);
}

CliCommand parse_command_line(int argc, char** argv) {
  // `std::max` keeps a negative argc from forming a backwards range, and argv[0] stays first, as
  // `read_command_line` expects.
  const std::vector<std::string> words(argv, argv + std::max(argc, 0));
  std::variant<CliCommand, args::Stop> result = read_command_line(words);
  if (auto* stop = std::get_if<args::Stop>(&result)) {
    // The stop's own stream decides the output: help and version text go to standard output,
    // everything else to standard error.
    std::FILE* stream = stop->stream == args::Stream::standard_output ? stdout : stderr;
    std::fwrite(stop->text.data(), 1, stop->text.size(), stream);
    // Ends the process here, so callers only ever get a `CliCommand` back.
    exit_process(stop->exit_code);
  }
  return std::get<CliCommand>(std::move(result));
}

} // namespace dorv::cli
