#include "cli/run.hpp"

int main(int argc, char** argv) { return dorv::cli::run(argc, argv); }
