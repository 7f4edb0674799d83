#pragma once

#include <string>

#include "base/error.hpp"

namespace dorv::cli {

// The program: parses the command line, runs the handler, reports an error; gives the exit code.
int run(int argc, char** argv);

// The error report on standard error: "Error: ", the chain, the trace when one was captured.
std::string error_report(const Error& error);

// Flushes standard output and standard error and ends the process with `code` at once.
[[noreturn]] void exit_process(int code);

} // namespace dorv::cli
