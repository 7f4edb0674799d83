/*
 * A command-line parser and help printer driven by a Command tree of Args and subcommands. One
 * LevelParser per level sorts each word into an option, a short flag cluster, a subcommand name or
 * a positional, and stores values by id in Matches. When a subcommand name appears, it hands the
 * remaining words to a nested parser. Errors, help and version end the parse with a Stop that
 * carries the stream, the exit status and the text. Help screens are rendered from the same tree,
 * and mistyped names get tips ranked by Jaro similarity, with the threshold compared exactly in
 * integers.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace dorv::cli::args {
namespace {

// Every entry, tip and missing-argument line starts with these two spaces. render_section also
// uses the indent's size when it indents continued help lines.
constexpr std::string_view k_entry_indent = "  ";
// Where the long form puts each entry's help: under its form, this far in.
constexpr std::size_t k_next_line_indent = 10;
// Options start after room for a short form ("-h, "), so long names line up.
constexpr std::size_t k_short_width = 4;
// A tip names the names whose Jaro similarity to a mistyped one is above 7/10.
constexpr std::uint64_t k_similarity_tenths = 7;
constexpr std::uint64_t k_similarity_tenths_denominator = 10;

// Help and version flags are recognized by these ids together with their long names.
constexpr std::string_view k_help_id = "help";
constexpr std::string_view k_version_id = "version";

// The reasons shown after a rejected value in the "invalid value" message.
constexpr std::string_view k_empty_integer = "cannot parse integer from empty string";
constexpr std::string_view k_invalid_digit = "invalid digit found in string";
constexpr std::string_view k_too_large = "number too large to fit in target type";
constexpr std::string_view k_too_small = "number too small to fit in target type";

// ---------------------------------------------------------------------------------------------
// Text helpers

std::u32string code_points(std::string_view text) {
  // Invalid bytes become U+FFFD first, so every sequence the loop below meets is well formed and
  // its length can be read from the lead byte alone.
  const std::string valid = utf8_lossy(text);
  std::u32string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    // Example: lead 0xE2 is at least 0xE0 and below 0xF0, so length 3, and its low four bits start
    // the value.
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t cp = length == 1   ? byte
                  : length == 2 ? byte & 0x1F
                  : length == 3 ? byte & 0x0F
                                : byte & 0x07;
    for (std::size_t k = 1; k < length && i + k < valid.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (const char32_t cp : text) {
    append_utf8(out, cp);
  }
  return out;
}

// Widths count code points, not bytes, so a form with a non-ASCII value name still lines up; each
// code point is taken as one column.
std::size_t display_width(std::string_view text) { return code_points(text).size(); }

// `text` with every line after the first indented by `indent` spaces.
std::string indent_following_lines(std::string_view text, std::size_t indent) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    // Each newline in a help text is followed by the indent, so multi-line help stays in its
    // column.
    if (c == '\n') {
      out.append(indent, ' ');
    }
  }
  return out;
}

// Takes the text by value, so the caller's string is moved in and trimmed in place.
std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

// Gives the value or one of the reason texts above. For an unsigned T a leading '-' is not
// stripped and fails as an invalid digit. A lone '+' or '-' is an invalid digit, not an empty
// string.
template <typename T> std::expected<T, std::string> parse_integer(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(std::string(k_empty_integer));
  }
  bool negative = false;
  std::string_view digits = text;
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1) {
    return std::unexpected(std::string(k_invalid_digit));
  }
  if (text[0] == '+') {
    digits.remove_prefix(1);
  } else if (text[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    digits.remove_prefix(1);
  }
  // Left to right, so the first fault met decides the reason.
  T result = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected(std::string(k_invalid_digit));
    }
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      // The overflow builtins report whether the step wrapped. An overflow in either the multiply
      // or the subtract makes the number too small.
      if (__builtin_mul_overflow(result, T{10}, &result) ||
          __builtin_sub_overflow(result, digit, &result)) {
        return std::unexpected(std::string(k_too_small));
      }
    } else if (__builtin_mul_overflow(result, T{10}, &result) ||
               __builtin_add_overflow(result, digit, &result)) {
      return std::unexpected(std::string(k_too_large));
    }
  }
  return result;
}

// Empty when the text parsed; take_value treats an empty reason as success.
template <typename T> std::string integer_error(const std::expected<T, std::string>& parsed) {
  return parsed.has_value() ? std::string() : parsed.error();
}

// ---------------------------------------------------------------------------------------------
// Arguments as users see them

Arg help_flag() {
  return Arg{.id = std::string(k_help_id), .kind = ArgKind::flag, .long_name = "help"};
}

Arg version_flag() {
  return Arg{.id = std::string(k_version_id), .kind = ArgKind::flag, .long_name = "version"};
}

// Both id and long name must match, so an argument of the command's own that merely shares the id
// is treated as an ordinary one.
bool is_help(const Arg& arg) { return arg.id == k_help_id && arg.long_name == "help"; }
bool is_version(const Arg& arg) { return arg.id == k_version_id && arg.long_name == "version"; }

// Only help and version get short forms. 0 means none, and short_arguments relies on this to skip
// every other argument.
char short_name(const Arg& arg) {
  if (is_help(arg)) {
    return 'h';
  }
  if (is_version(arg)) {
    return 'V';
  }
  return 0;
}

// The command's own arguments, then the help and version flags it answers.
std::vector<Arg> effective_args(const Command& command) {
  // A fresh copy on each call, with help and version after the command's own arguments. They are
  // listed last in help screens and come last in name lookups.
  std::vector<Arg> all = command.args;
  if (command.help_flag) {
    all.push_back(help_flag());
  }
  if (!command.version.empty()) {
    all.push_back(version_flag());
  }
  return all;
}

const Command& help_command() {
  // One static command shared by every level that offers a help subcommand. enter_subcommand
  // recognizes it by its address.
  static const Command command{
      .name = "help",
      .about = "Print this message or the help of the given subcommand(s)",
      .args = {Arg{.id = "subcommand",
                   .kind = ArgKind::positional,
                   .repeatable = true,
                   .help = "Print help for the subcommand(s)",
                   .value_name = "COMMAND"}},
      .help_flag = false,
  };
  return command;
}

// The help command, when offered, comes after the declared subcommands, so a declared subcommand
// named help is found first.
std::vector<const Command*> effective_subcommands(const Command& command) {
  std::vector<const Command*> all;
  for (const Command& sub : command.subcommands) {
    all.push_back(&sub);
  }
  if (command.help_subcommand) {
    all.push_back(&help_command());
  }
  return all;
}

const Command* find_subcommand(const Command& command, std::string_view name) {
  for (const Command* sub : effective_subcommands(command)) {
    if (sub->name == name) {
      return sub;
    }
  }
  return nullptr;
}

// Without a declared value name the id is upper-cased in ASCII only: an id of path gives PATH.
std::string value_name(const Arg& arg) {
  if (!arg.value_name.empty()) {
    return arg.value_name;
  }
  std::string name = arg.id;
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return name;
}

// "<PATH>", "[TOPIC]", "[COMMAND]..." for positionals; `required` overrides the declared state.
std::string positional_form(const Arg& arg, bool required) {
  // Example: a required, repeatable argument with id file and no value name gives <FILE>...
  std::string form = required ? "<" + value_name(arg) + ">" : "[" + value_name(arg) + "]";
  if (arg.repeatable) {
    form += "...";
  }
  return form;
}

// The argument as messages name it: "<PATH>", "--filter <FILTERS>", "--stdin".
std::string display(const Arg& arg) {
  switch (arg.kind) {
  case ArgKind::positional:
    return positional_form(arg, arg.required);
  case ArgKind::flag:
    return "--" + arg.long_name;
  case ArgKind::option:
    return "--" + arg.long_name + " <" + value_name(arg) + ">";
  }
  // Reached only for a kind outside the three listed.
  return arg.id;
}

// Only the command's own about and arguments count. When none of them has a long text, the long
// help form prints just like the short one.
bool has_long_texts(const Command& command) {
  return command.long_about.has_value() ||
         std::any_of(command.args.begin(), command.args.end(),
                     [](const Arg& arg) { return arg.long_help.has_value(); });
}

// ---------------------------------------------------------------------------------------------
// Help screens

struct Entry {
  std::string form; // as printed after the entry indent
  std::string help;
};

std::string help_flag_text(const Command& command, HelpForm form) {
  if (!has_long_texts(command)) {
    return "Print help";
  }
  return form == HelpForm::long_form ? "Print help (see a summary with '-h')"
                                     : "Print help (see more with '--help')";
}

// Builds the form column and the help text of one argument; the help text depends on whether the
// long form applies.
Entry arg_entry(const Command& command, const Arg& arg, bool use_long) {
  Entry entry;
  if (arg.kind == ArgKind::positional) {
    entry.form = positional_form(arg, arg.required);
  } else {
    const char short_flag = short_name(arg);
    // Without a short form the form is padded with four spaces, so long names line up under those
    // that follow "-h, " and "-V, ".
    entry.form =
        short_flag != 0 ? fmt::format("-{}, ", short_flag) : std::string(k_short_width, ' ');
    entry.form += display(arg);
  }
  if (is_help(arg)) {
    entry.help = help_flag_text(command, use_long ? HelpForm::long_form : HelpForm::short_form);
  } else if (is_version(arg)) {
    entry.help = "Print version";
  } else if (use_long) {
    entry.help = arg.long_help.value_or(arg.help);
  } else {
    // Each form falls back to the other text when its own is absent: the short form uses the long
    // help only when there is no short help.
    entry.help = arg.help.empty() ? arg.long_help.value_or("") : arg.help;
  }
  // Flags take no value, so only options and positionals show a default. Example: help "Level"
  // with default 3 reads "Level [default: 3]" in the short form, while the long form puts the
  // default in a paragraph of its own.
  if (arg.kind != ArgKind::flag && arg.default_value) {
    if (!entry.help.empty()) {
      entry.help += use_long ? "\n\n" : " ";
    }
    entry.help += fmt::format("[default: {}]", *arg.default_value);
  }
  return entry;
}

// One section: its heading, then each entry's form and help. The short form aligns the help
// texts in a column two spaces after the longest form; the long form puts each help under its
// form and separates the entries by a blank line.
std::string render_section(std::string_view heading, const std::vector<Entry>& entries,
                           bool use_long) {
  // A floor of 2 keeps the help column at least six columns in: two for the indent, two for the
  // form and two of gap.
  std::size_t longest = 2;
  for (const Entry& entry : entries) {
    longest = std::max(longest, display_width(entry.form));
  }
  std::string out = fmt::format("{}:\n", heading);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (i != 0) {
      out += use_long ? "\n\n" : "\n";
    }
    out += k_entry_indent;
    out += entry.form;
    if (use_long) {
      out += "\n";
      out.append(k_next_line_indent, ' ');
      out += indent_following_lines(entry.help, k_next_line_indent);
    } else {
      // Example: with a longest form of 10, a form of 6 gets 6 spaces. Every help then starts at
      // column 14 (2 indent, 10 form, 2 gap), and its continued lines get the same 14.
      out.append(longest + 2 - display_width(entry.form), ' ');
      out += indent_following_lines(entry.help, longest + 2 * k_entry_indent.size());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing

// The tip for a mistyped name: every one of the `candidates` whose similarity to `typed`
// passes the threshold, least similar first; empty when none qualifies.
std::string similar_tip(std::string_view kind, std::string_view typed,
                        const std::vector<std::string>& candidates, std::string_view prefix) {
  // Candidates are filtered by the exact integer test but ordered by the floating-point score.
  std::vector<std::pair<double, std::string>> similar;
  for (const std::string& candidate : candidates) {
    if (jaro_similarity_above_threshold(typed, candidate)) {
      similar.emplace_back(jaro_similarity(typed, candidate), candidate);
    }
  }
  // The sort is ascending, so the closest name comes last, and a stable sort keeps declaration
  // order among equal scores.
  std::stable_sort(similar.begin(), similar.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (similar.empty()) {
    return {};
  }
  if (similar.size() == 1) {
    return fmt::format("a similar {} exists: '{}{}'", kind, prefix, similar.front().second);
  }
  std::string tip = fmt::format("some similar {}s exist: ", kind);
  for (std::size_t i = 0; i < similar.size(); ++i) {
    tip += fmt::format("{}'{}{}'", i == 0 ? "" : ", ", prefix, similar[i].second);
  }
  return tip;
}

// The names include the help subcommand when it is offered. The typed word is repaired to UTF-8
// before the comparison.
std::string subcommand_tip(const Command& command, std::string_view typed) {
  std::vector<std::string> names;
  for (const Command* sub : effective_subcommands(command)) {
    names.push_back(sub->name);
  }
  return similar_tip("subcommand", utf8_lossy(typed), names, "");
}

// `help NAME...`: the long help of the command the names lead to.
Outcome help_for_names(const Command& start, std::string usage_name,
                       std::span<const std::string> names) {
  // Each name must be a subcommand of the one before it, and the usage name grows with each step.
  // With no names, the long help of the starting command is printed.
  const Command* current = &start;
  for (const std::string& name : names) {
    const Command* next = find_subcommand(*current, name);
    if (next == nullptr) {
      // The usage line shown is that of the level where the name was not found.
      return usage_error(fmt::format("unrecognized subcommand '{}'", utf8_lossy(name)),
                         subcommand_tip(*current, name), usage_line(*current, usage_name));
    }
    current = next;
    usage_name += " " + current->name;
  }
  return Stop{Stream::standard_output, 0, render_help(*current, usage_name, HelpForm::long_form)};
}

// Parses one command level; a subcommand's words are handed on to it.
class LevelParser {
public:
  // m_args is a const copy owned by the parser, and m_positionals, m_order and m_pending point
  // into it. Its elements never move, so these pointers hold for the parser's lifetime.
  LevelParser(const Command& command, std::string usage_name)
      : m_command(command), m_args(effective_args(command)) {
    m_matches.usage_name = std::move(usage_name);
    for (const Arg& arg : m_args) {
      if (arg.kind == ArgKind::positional) {
        m_positionals.push_back(&arg);
      }
    }
  }

  Outcome run(std::span<const std::string> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      // A lone "-" is a value, not an option, and after "--" every word is a value.
      const bool option_like = !m_only_values && word.size() > 1 && word[0] == '-';
      std::optional<Stop> stop;
      // Only a word that is not option-like fills a pending option, even a word that names a
      // subcommand. An option-like word falls to the branches below, where "--" or a known name
      // reports the missing value.
      if (m_pending != nullptr && !option_like) {
        stop = take_value(*m_pending, word);
        m_pending = nullptr;
      } else if (option_like && word == "--") {
        if (m_pending != nullptr) {
          // A "--" while an option still waits for its value is an error, not the value.
          return value_required(*m_pending);
        }
        m_only_values = true;
      } else if (option_like && word.starts_with("--")) {
        stop = long_argument(word);
      } else if (option_like) {
        stop = short_arguments(word);
      } else if (const Command* sub = m_only_values ? nullptr : find_subcommand(m_command, word)) {
        return enter_subcommand(*sub, words.subspan(i + 1));
      } else {
        stop = positional(word);
      }
      if (stop) {
        return std::move(*stop);
      }
    }
    if (std::optional<Stop> stop = finish()) {
      return std::move(*stop);
    }
    return std::move(m_matches);
  }

private:
  std::string usage() const { return usage_line(m_command, m_matches.usage_name); }

  Stop error(std::string message, std::string tip = {}) const {
    return usage_error(message, tip, usage());
  }

  Stop value_required(const Arg& arg) const {
    return error(fmt::format("a value is required for '{}' but none was supplied", display(arg)));
  }

  // An argument counts as given once its id has any entry. Defaults are added only at the end of
  // finish, after every check that uses this.
  bool given(const Arg& arg) const { return m_matches.values.contains(arg.id); }

  std::optional<Stop> take_value(const Arg& arg, const std::string& value) {
    switch (arg.type) {
    case ValueType::path:
      // An empty path is refused as a missing value. Other path bytes are kept as given, with no
      // UTF-8 check.
      if (value.empty()) {
        return value_required(arg);
      }
      break;
    case ValueType::text:
      if (!is_valid_utf8(value)) {
        return error("invalid UTF-8 was detected in one or more arguments");
      }
      break;
    case ValueType::signed_integer:
    case ValueType::unsigned_integer: {
      if (!is_valid_utf8(value)) {
        return error("invalid UTF-8 was detected in one or more arguments");
      }
      // A number is checked for UTF-8 before its digits. The parsed value is dropped here;
      // signed_value and unsigned_value parse the text again later.
      const std::string reason = arg.type == ValueType::signed_integer
                                     ? integer_error(parse_signed(value))
                                     : integer_error(parse_unsigned(value));
      if (!reason.empty()) {
        return error(fmt::format("invalid value '{}' for '{}': {}", value, display(arg), reason));
      }
      break;
    }
    }
    record(arg, value);
    return std::nullopt;
  }

  void record(const Arg& arg, const std::string& value) {
    // m_order lists each argument once, at its first appearance, so finish checks conflicts in the
    // order the user gave the arguments.
    if (!given(arg)) {
      m_order.push_back(&arg);
    }
    m_matches.values[arg.id].push_back(value);
  }

  // Starts an option or flag named on the command line; help and version end the parse here.
  std::optional<Stop> start(const Arg& arg, HelpForm form) {
    // An option still waiting for its value fails before the next named option starts.
    if (m_pending != nullptr) {
      return value_required(*m_pending);
    }
    if (is_help(arg)) {
      return Stop{Stream::standard_output, 0, render_help(m_command, m_matches.usage_name, form)};
    }
    if (is_version(arg)) {
      return Stop{Stream::standard_output, 0,
                  fmt::format("{} {}\n", m_command.name, m_command.version)};
    }
    // Repeats are refused before any value is taken; a flag given twice fails here as well unless
    // it is repeatable.
    if (given(arg) && !arg.repeatable) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", display(arg)));
    }
    return std::nullopt;
  }

  std::optional<Stop> long_argument(const std::string& word) {
    const std::size_t equals = word.find('=');
    // Example: --level=3 gives the name level. Without '=' the name runs to the end of the word.
    const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
    const auto found = std::find_if(m_args.begin(), m_args.end(), [&](const Arg& arg) {
      return arg.kind != ArgKind::positional && arg.long_name == name;
    });
    if (found == m_args.end()) {
      std::vector<std::string> names;
      for (const Arg& arg : m_args) {
        if (arg.kind != ArgKind::positional) {
          names.push_back(arg.long_name);
        }
      }
      const std::string shown = utf8_lossy(name);
      return error(fmt::format("unexpected argument '--{}' found", shown),
                   similar_tip("argument", shown, names, "--"));
    }
    const Arg& arg = *found;
    if (std::optional<Stop> stop = start(arg, HelpForm::long_form)) {
      return stop;
    }
    if (arg.kind == ArgKind::flag) {
      if (equals != std::string::npos) {
        return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 utf8_lossy(word.substr(equals + 1)), display(arg)));
      }
      // A flag records an empty value, so its id still shows up in Matches::flag.
      record(arg, "");
      return std::nullopt;
    }
    // A value joined by '=' is taken at once, even an empty one. Otherwise the next word supplies
    // it.
    if (equals != std::string::npos) {
      return take_value(arg, word.substr(equals + 1));
    }
    m_pending = &arg;
    return std::nullopt;
  }

  // A cluster of short flags such as "-h"; only help and version have short forms.
  std::optional<Stop> short_arguments(const std::string& word) {
    // Read by code point, so an unknown non-ASCII letter is named whole in the error. The letters
    // are taken left to right, and the first unknown letter, help or version ends the parse.
    const std::u32string letters = code_points(std::string_view(word).substr(1));
    for (const char32_t letter : letters) {
      const auto found = std::find_if(m_args.begin(), m_args.end(), [&](const Arg& arg) {
        return short_name(arg) != 0 && static_cast<char32_t>(short_name(arg)) == letter;
      });
      if (found == m_args.end()) {
        std::u32string shown = U"-";
        shown.push_back(letter);
        return error(fmt::format("unexpected argument '{}' found", to_utf8(shown)));
      }
      if (std::optional<Stop> stop = start(*found, HelpForm::short_form)) {
        return stop;
      }
    }
    return std::nullopt;
  }

  std::optional<Stop> positional(const std::string& word) {
    // With no positionals and at least one declared subcommand, a stray word is reported as an
    // unknown subcommand, with a tip. After "--" it is only an unexpected argument.
    if (m_next_positional >= m_positionals.size()) {
      if (!m_command.subcommands.empty() && m_positionals.empty() && !m_only_values) {
        return error(fmt::format("unrecognized subcommand '{}'", utf8_lossy(word)),
                     subcommand_tip(m_command, word));
      }
      return error(fmt::format("unexpected argument '{}' found", utf8_lossy(word)));
    }
    const Arg& arg = *m_positionals[m_next_positional];
    // A repeatable positional keeps its slot and takes every later positional word, so any
    // positional declared after it gets none.
    if (!arg.repeatable) {
      ++m_next_positional;
    }
    return take_value(arg, word);
  }

  Outcome enter_subcommand(const Command& sub, std::span<const std::string> rest) {
    // Compared by address with the shared help command, so a declared subcommand named help is
    // entered like any other.
    if (&sub == &help_command()) {
      return help_for_names(m_command, m_matches.usage_name, rest);
    }
    // The inner level runs its own finish first. This level's finish runs only if the inner one
    // succeeds, so the innermost level's errors come first.
    Outcome inner = LevelParser(sub, m_matches.usage_name + " " + sub.name).run(rest);
    if (std::holds_alternative<Stop>(inner)) {
      return inner;
    }
    m_matches.subcommand_name = sub.name;
    m_matches.subcommand = std::make_unique<Matches>(std::get<Matches>(std::move(inner)));
    if (std::optional<Stop> stop = finish()) {
      return std::move(*stop);
    }
    return std::move(m_matches);
  }

  // The checks that need the whole command line: a value still missing, conflicts, required
  // arguments, a required subcommand; then the defaults.
  std::optional<Stop> finish() {
    if (m_pending != nullptr) {
      return value_required(*m_pending);
    }
    // Only the single id in conflicts_with is checked, from the side that declares it. The other
    // argument counts as given wherever it appeared.
    for (const Arg* arg : m_order) {
      if (arg->conflicts_with.empty()) {
        continue;
      }
      const auto other = std::find_if(m_args.begin(), m_args.end(),
                                      [&](const Arg& a) { return a.id == arg->conflicts_with; });
      if (other != m_args.end() && given(*other)) {
        return error(fmt::format("the argument '{}' cannot be used with '{}'", display(*arg),
                                 display(*other)));
      }
    }
    std::string missing;
    std::string required_usage = m_matches.usage_name;
    // Two passes put required options before required positionals, matching usage_line. Every
    // required argument goes into the usage shown, but only the missing ones go into the message.
    for (const bool positionals : {false, true}) {
      for (const Arg& arg : m_args) {
        if (!arg.required || (arg.kind == ArgKind::positional) != positionals) {
          continue;
        }
        const std::string form = positionals ? positional_form(arg, true) : display(arg);
        required_usage += " " + form;
        if (!given(arg)) {
          missing += fmt::format("\n{}{}", k_entry_indent, form);
        }
      }
    }
    if (!missing.empty()) {
      if (m_command.subcommand_required) {
        required_usage += " <COMMAND>";
      }
      return usage_error("the following required arguments were not provided:" + missing, "",
                         required_usage);
    }
    // A missing subcommand prints the short help to standard error with status 2, not an error
    // line.
    if (m_command.subcommand_required && m_matches.subcommand == nullptr) {
      return Stop{Stream::standard_error, 2,
                  render_help(m_command, m_matches.usage_name, HelpForm::short_form)};
    }
    // Defaults come last, so the checks above saw only what was typed, and a default never causes
    // a conflict.
    for (const Arg& arg : m_args) {
      if (arg.default_value && !given(arg)) {
        m_matches.values[arg.id].push_back(*arg.default_value);
      }
    }
    return std::nullopt;
  }

  const Command& m_command;
  const std::vector<Arg> m_args;
  std::vector<const Arg*> m_positionals;
  std::vector<const Arg*> m_order; // arguments in the order they were first given
  Matches m_matches;
  const Arg* m_pending = nullptr; // an option still waiting for its value
  std::size_t m_next_positional = 0;
  bool m_only_values = false; // after "--"
};

const std::vector<std::string>* values_of(const Matches& matches, std::string_view id) {
  const auto found = matches.values.find(id);
  return found == matches.values.end() ? nullptr : &found->second;
}

} // namespace

// Present whenever its id has any entry, so an option with a default also counts as present.
bool Matches::flag(std::string_view id) const { return values_of(*this, id) != nullptr; }

std::optional<std::string> Matches::value(std::string_view id) const {
  const std::vector<std::string>* found = values_of(*this, id);
  if (found == nullptr || found->empty()) {
    return std::nullopt;
  }
  // When an option was given more than once, the last value is returned.
  return found->back();
}

std::vector<std::string> Matches::all_values(std::string_view id) const {
  const std::vector<std::string>* found = values_of(*this, id);
  return found == nullptr ? std::vector<std::string>{} : *found;
}

std::int64_t Matches::signed_value(std::string_view id) const {
  // Relies on take_value having already refused malformed numbers. An id with no value and no
  // default gives the empty text, which does not parse.
  const auto parsed = parse_signed(value(id).value_or(""));
  DORV_ASSERT(parsed.has_value());
  return *parsed;
}

std::uint64_t Matches::unsigned_value(std::string_view id) const {
  const auto parsed = parse_unsigned(value(id).value_or(""));
  DORV_ASSERT(parsed.has_value());
  return *parsed;
}

Outcome parse(const Command& root, std::span<const std::string> words) {
  // The name is the last path part of the first word. No words, or a name that program_name
  // refuses, fall back to the root's name.
  const std::string name = words.empty() ? root.name : program_name(words.front());
  const std::span<const std::string> rest = words.empty() ? words : words.subspan(1);
  return LevelParser(root, name.empty() ? root.name : name).run(rest);
}

// Reads only command.args, so the help and version flags never add [OPTIONS]. The order is: name,
// [OPTIONS] when any non-positional is optional, the required options, every positional, then the
// subcommand slot.
std::string usage_line(const Command& command, std::string_view usage_name) {
  std::string line(usage_name);
  const bool has_optional = std::any_of(command.args.begin(), command.args.end(), [](const Arg& a) {
    return a.kind != ArgKind::positional && !a.required;
  });
  if (has_optional) {
    line += " [OPTIONS]";
  }
  for (const Arg& arg : command.args) {
    if (arg.kind != ArgKind::positional && arg.required) {
      line += " " + display(arg);
    }
  }
  for (const Arg& arg : command.args) {
    if (arg.kind == ArgKind::positional) {
      line += " " + display(arg);
    }
  }
  if (!command.subcommands.empty()) {
    line += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  return line;
}

std::string render_help(const Command& command, std::string_view usage_name, HelpForm form) {
  const bool use_long = form == HelpForm::long_form && has_long_texts(command);
  std::string out;
  // The long about is used only when the long form applies; otherwise the short about.
  const std::string& about = use_long && command.long_about ? *command.long_about : command.about;
  if (!about.empty()) {
    out += about + "\n\n";
  }
  out += fmt::format("Usage: {}\n\n", usage_line(command, usage_name));

  std::vector<std::string> sections;
  std::vector<Entry> commands;
  for (const Command* sub : effective_subcommands(command)) {
    // Each subcommand shows its about, or its long about when the short one is empty.
    commands.push_back({sub->name, sub->about.empty() ? sub->long_about.value_or("") : sub->about});
  }
  std::vector<Entry> positionals;
  std::vector<Entry> options;
  for (const Arg& arg : effective_args(command)) {
    (arg.kind == ArgKind::positional ? positionals : options)
        .push_back(arg_entry(command, arg, use_long));
  }
  if (!commands.empty()) {
    sections.push_back(render_section("Commands", commands, use_long));
  }
  if (!positionals.empty()) {
    sections.push_back(render_section("Arguments", positionals, use_long));
  }
  if (!options.empty()) {
    sections.push_back(render_section("Options", options, use_long));
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    out += (i == 0 ? "" : "\n\n") + sections[i];
  }
  // The last section's trailing spaces and newlines are cut, and exactly one newline is put back.
  return trim_end(std::move(out)) + "\n";
}

// Every usage error goes to standard error with status 2, with the tip, when given, indented
// between the message and the usage.
Stop usage_error(std::string_view message, std::string_view tip, std::string_view usage) {
  std::string text = fmt::format("error: {}\n", message);
  if (!tip.empty()) {
    text += fmt::format("\n{}tip: {}\n", k_entry_indent, tip);
  }
  text += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage);
  return Stop{Stream::standard_error, 2, std::move(text)};
}

std::string program_name(std::string_view argv0) {
  std::string_view last;
  std::size_t start = 0;
  // The <= also reads the part after the last slash, and empty parts and "." are skipped. Example:
  // "./bin/tool/" gives tool, while ".." or a non-UTF-8 name gives the empty string.
  while (start <= argv0.size()) {
    const std::size_t slash = std::min(argv0.find('/', start), argv0.size());
    const std::string_view part = argv0.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      last = part;
    }
    start = slash + 1;
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) {
    return {};
  }
  return std::string(last);
}

std::expected<std::int64_t, std::string> parse_signed(std::string_view text) {
  return parse_integer<std::int64_t>(text);
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  return parse_integer<std::uint64_t>(text);
}

namespace {

// What the Jaro similarity of two texts is made of: the lengths in code points, the matching
// code points and the transpositions among them.
struct JaroTerms {
  std::size_t a_length = 0;
  std::size_t b_length = 0;
  std::size_t matches = 0;
  std::size_t transpositions = 0;
};

JaroTerms jaro_terms(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  JaroTerms terms{a.size(), b.size(), 0, 0};
  if (a.empty() || b.empty()) {
    return terms;
  }
  // Matches are sought within half the longer length, less one, on either side. Example: lengths 6
  // and 5 give a window of 2.
  const std::size_t half = std::max(a.size(), b.size()) / 2;
  const std::size_t range = half == 0 ? 0 : half - 1;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > range ? i - range : 0;
    const std::size_t high = std::min(b.size(), i + range + 1);
    // Each code point of b pairs with at most one of a: the first free match in the window.
    for (std::size_t j = low; j < high; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = true;
        b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) {
    return terms;
  }
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) {
      continue;
    }
    // The matched code points of both sides are walked in order together, and each position where
    // they differ counts as half a transposition. Both sides hold the same number of matches, so j
    // stays in range.
    while (!b_matched[j]) {
      ++j;
    }
    if (a[i] != b[j]) {
      ++transpositions;
    }
    ++j;
  }
  transpositions /= 2;
  terms.matches = matches;
  terms.transpositions = transpositions;
  return terms;
}

} // namespace

double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  const JaroTerms terms = jaro_terms(a_text, b_text);
  // Two empty texts score 1. A single empty text has no matches and scores 0.
  if (terms.a_length == 0 && terms.b_length == 0) {
    return 1.0;
  }
  if (terms.matches == 0) {
    return 0.0;
  }
  const auto m = static_cast<double>(terms.matches);
  // Example: MARTHA against MARHTA has 6 matches and 1 transposition, giving (1 + 1 + 5/6) / 3,
  // about 0.944.
  return (m / static_cast<double>(terms.a_length) + m / static_cast<double>(terms.b_length) +
          static_cast<double>(terms.matches - terms.transpositions) / m) /
         3.0;
}

bool jaro_similarity_above_threshold(std::string_view a_text, std::string_view b_text) {
  const JaroTerms terms = jaro_terms(a_text, b_text);
  if (terms.a_length == 0 && terms.b_length == 0) {
    return true;
  }
  if (terms.matches == 0) {
    return false;
  }
  // (m/|a| + m/|b| + (m-t)/m) / 3 > 7/10, with both sides multiplied by 30·|a|·|b|·m so that
  // a similarity of exactly 0.7 is not rounded above it. A command-line argument holds at most
  // 128 KiB, which keeps these products far within 64 bits.
  const std::uint64_t m = terms.matches;
  const std::uint64_t a = terms.a_length;
  const std::uint64_t b = terms.b_length;
  // Example: verbos against verbose gives m=6, a=6, b=7, t=0. The sum is 252 + 216 + 252 = 720,
  // and 10·720 = 7200 exceeds 3·7·42·6 = 5292, so it counts as similar.
  const std::uint64_t sum = m * m * b + m * m * a + (m - terms.transpositions) * a * b;
  return k_similarity_tenths_denominator * sum > 3 * k_similarity_tenths * a * b * m;
}

} // namespace dorv::cli::args
