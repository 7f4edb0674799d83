/*
 * Holds the parsed options of each dorv subcommand as a plain struct, which `read_subcommand` in
 * definition.cpp fills from the argument matches by id; defaults set here agree with the defaults
 * the argument definitions declare.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dorv::cli {

struct McpCommand {};
struct LspCommand {};
struct EditCommand {
  std::filesystem::path path;
  // Trailing underscore because `continue` is a keyword; the argument id is also `continue_`.
  bool continue_ = false;
  bool clean = false;
  bool force = false;
};
struct ViewCommand {
  std::filesystem::path path;
  // Trailing underscore because `stdin` is a macro from <cstdio>; it is read from the `stdin`
  // flag.
  bool stdin_ = false;
  std::vector<std::string> filters;
  std::optional<std::string> fields;
};
struct UpdateCommand {
  std::filesystem::path path;
  bool stdin_ = false;
  // Inline JSON from --data and a path from --data-file; each stays empty when its option is
  // absent.
  std::optional<std::string> data;
  std::optional<std::filesystem::path> data_file;
};
struct StatusCommand {
  std::filesystem::path path;
  bool stdin_ = false;
  std::vector<std::string> filters;
};
struct AcceptCommand {
  std::filesystem::path path;
  bool stdin_ = false;
  bool all = false;
  std::vector<std::string> filters;
};
struct ScaffoldFixture {
  std::string name;
  std::string description;
  // Read as a signed integer, 0 when --priority is not given.
  std::int64_t priority = 0;
  std::string source;
};
struct ScaffoldTest {
  std::string name;
  std::string source;
};
using ScaffoldCommand = std::variant<ScaffoldFixture, ScaffoldTest>;
struct TestCommand {
  std::filesystem::path path;
  std::vector<std::string> filters;
  std::string python = "python";
  // Per-cell timeout in seconds, parsed as unsigned; 60 matches the `timeout` argument's default.
  std::uint64_t timeout = 60;
};
struct DocsCommand {
  std::optional<std::string> topic;
};
struct PlaygroundCommand {
  std::filesystem::path path;
  std::vector<std::string> filters;
  std::string python = "python";
  // Both flags declare each other in `conflicts_with`; giving neither leaves both false.
  bool interactive = false;
  bool non_interactive = false;
};
struct UpgradeCommand {
  std::filesystem::path path;
  bool stdin_ = false;
  bool dry_run = false;
};

// The parsed command line, one alternative per subcommand, in definition order.
using CliCommand =
    std::variant<McpCommand, LspCommand, EditCommand, ViewCommand, UpdateCommand, StatusCommand,
                 AcceptCommand, ScaffoldCommand, TestCommand, DocsCommand, PlaygroundCommand,
                 UpgradeCommand>;

// Parses the process arguments. Help and version print on standard output and exit with 0;
// usage errors print on standard error and exit with 2.
CliCommand parse_command_line(int argc, char** argv);

} // namespace dorv::cli
