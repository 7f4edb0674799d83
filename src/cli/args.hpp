#pragma once

// A small command-line parser: commands with nested subcommands, long options and flags,
// positional arguments, defaults, integer values, one-way conflicts, and the help, version and
// usage-error texts users see. It knows nothing of dorv's own commands (see cli/definition).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dorv::cli::args {

// How a value is checked before it is kept (the kept value is always the argument's bytes).
enum class ValueType {
  text,             // valid UTF-8, may be empty
  path,             // any bytes, must not be empty
  signed_integer,   // decimal, fits in 64 bits with sign
  unsigned_integer, // decimal, fits in 64 bits without sign
};

enum class ArgKind { positional, flag, option };

struct Arg {
  std::string id{};
  ArgKind kind = ArgKind::flag;
  std::string long_name{}; // options and flags: the name after "--"
  ValueType type = ValueType::text;
  bool required = false;
  // Options: every occurrence adds a value. Positionals: takes every remaining word.
  bool repeatable = false;
  std::optional<std::string> default_value{};
  std::string help{};
  std::optional<std::string> long_help{}; // shown instead of `help` by --help
  std::string conflicts_with{};           // id of an argument of the same command, or empty
  std::string value_name{};               // empty: the id in upper case
};

struct Command {
  std::string name{};
  std::string about{};
  std::optional<std::string> long_about{}; // shown instead of `about` by --help
  std::string version{};                   // non-empty: the command answers -V and --version
  std::vector<Arg> args{};
  std::vector<Command> subcommands{};
  // Without a subcommand, the short help is printed on standard error with exit code 2.
  bool subcommand_required = false;
  // Adds the subcommand `help [COMMAND]...` after the others.
  bool help_subcommand = false;
  // Adds the flag `-h, --help`.
  bool help_flag = true;
};

// What a successful parse found for one command level.
struct Matches {
  std::string usage_name; // the program and subcommand names as usage lines show them
  // Values by argument id in command-line order; a flag holds one empty text per occurrence;
  // an argument that was not given but has a default holds the default.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::string subcommand_name; // empty when no subcommand was given
  std::unique_ptr<Matches> subcommand;

  bool flag(std::string_view id) const;
  std::optional<std::string> value(std::string_view id) const;
  std::vector<std::string> all_values(std::string_view id) const;
  // The value of an integer argument that the parse has checked.
  std::int64_t signed_value(std::string_view id) const;
  std::uint64_t unsigned_value(std::string_view id) const;
};

enum class Stream { standard_output, standard_error };

// The parse ends the run: `text` goes to `stream` and the process exits with `exit_code`.
struct Stop {
  Stream stream = Stream::standard_error;
  int exit_code = 2;
  std::string text;
};

using Outcome = std::variant<Matches, Stop>;

enum class HelpForm { short_form, long_form };

// Parses `words` (the program's own name first) against `root`.
Outcome parse(const Command& root, std::span<const std::string> words);

// The help screen of `command`, whose usage line starts with `usage_name`.
std::string render_help(const Command& command, std::string_view usage_name, HelpForm form);

// The usage line of `command` without the "Usage: " heading.
std::string usage_line(const Command& command, std::string_view usage_name);

// A usage error of `command`: the message, a tip line when `tip` is not empty, the usage line.
Stop usage_error(std::string_view message, std::string_view tip, std::string_view usage);

// The name usage lines show for the program started as `argv0`: its last path component.
std::string program_name(std::string_view argv0);

// Decimal integers with an optional sign; the error is the reason shown to users.
std::expected<std::int64_t, std::string> parse_signed(std::string_view text);
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text);

// Jaro similarity of two texts over their code points, from 0 (nothing alike) to 1 (equal).
double jaro_similarity(std::string_view a, std::string_view b);
// Whether that similarity is greater than 0.7, computed exactly: a similarity of exactly 0.7,
// such as that of "filtr" and "fields", does not count.
bool jaro_similarity_above_threshold(std::string_view a, std::string_view b);

} // namespace dorv::cli::args
