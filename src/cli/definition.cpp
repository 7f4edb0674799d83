#include "cli/command.hpp"

#include <cstdio>
#include <cstdlib>

namespace dorv::cli {

CliCommand parse_command_line(int, char**) {
  std::fputs("error: the command-line parser is not built yet\n", stderr);
  std::exit(2);
}

} // namespace dorv::cli
