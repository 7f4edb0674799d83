#pragma once

#include <span>
#include <string>
#include <variant>

#include "cli/args.hpp"
#include "cli/command.hpp"

namespace dorv::cli {

// The command line of dorv: the top-level command, its version and its twelve subcommands.
args::Command build_cli_command();

// Reads `words` (the program's own name first) into a `CliCommand`, or into the text, stream
// and exit code that end the run instead (help, version, usage errors).
std::variant<CliCommand, args::Stop> read_command_line(std::span<const std::string> words);

} // namespace dorv::cli
