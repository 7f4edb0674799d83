#pragma once

#include <optional>
#include <sys/types.h>
#include <termios.h>

namespace dorv {

// The terminal on standard input, lent to a child's process group and taken back the way a shell
// lends it to its foreground job. This process may be in the background when it takes the
// terminal back, so every call that changes the terminal blocks SIGTTOU in the calling thread
// meanwhile: the change is made instead of this process being stopped for it.

// The terminal's settings, when standard input is a terminal.
std::optional<termios> terminal_settings() noexcept;

// Whether `group` is the terminal's foreground group.
bool terminal_held_by(pid_t group) noexcept;

// Makes `group` the terminal's foreground group: the terminal's keys (interrupt, quit, suspend)
// reach that group alone, and only it may read from the terminal.
void give_terminal(pid_t group) noexcept;

// Makes this process's group the foreground group again when `group` holds the terminal; gives
// whether this process's group holds the terminal now (a program started in the background never
// takes it).
bool take_terminal_back(pid_t group) noexcept;

// Puts `settings` on the terminal (a console killed while reading a line may leave echo off).
void restore_terminal(const termios& settings) noexcept;

} // namespace dorv
