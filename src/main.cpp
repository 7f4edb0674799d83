#include "base/reaper.hpp"
#include "cli/run.hpp"

int main(int argc, char** argv) {
  // A run's reaper is this program started again (see base/reaper.hpp), never a command.
  if (dorv::started_as_reaper(argc, argv)) {
    dorv::run_reaper(argc, argv);
  }
  return dorv::cli::run(argc, argv);
}
