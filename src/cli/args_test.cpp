/*
 * Tests for the command-line parser and for the program's own command definition built on it. Most
 * tests pass whole command lines to `read_command_line`. They then check one of two things: the
 * command it builds, flattened to one text by `describe`, or the `args::Stop` it returns, with its
 * stream, exit code and exact text. The helpers `words_of` and `usage_error_text` build the input
 * words and the expected error texts, so each case fits on a few lines. The last group tests the
 * parser's own pieces directly: integer reading, Jaro similarity, program names, and features the
 * definition does not use.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/definition.hpp"

namespace dorv::cli {
namespace {

// Merges several lambdas into one visitor. The using-declaration puts every base's call operator
// into one overload set, so `std::visit` calls the lambda whose parameter matches the alternative
// the variant holds.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

// Quotes a present value, so an empty text prints as '' and an absent one prints as "-". This is
// how `fields=-` and `fields=''` differ in the expected texts.
std::string show(const std::optional<std::string>& value) {
  return value ? fmt::format("'{}'", *value) : "-";
}

// Joins values with commas inside brackets and without quotes. For example, {"a", "b"} prints as
// "[a,b]" and an empty vector prints as "[]".
std::string show(const std::vector<std::string>& values) {
  return fmt::format("[{}]", fmt::join(values, ","));
}

// One line naming the variant and every field, so a whole parse compares as one text.
std::string describe(const CliCommand& command) {
  // Every alternative of `CliCommand` needs a lambda here. A new alternative with no matching
  // lambda makes this call fail to compile, so the test cannot silently miss it.
  return std::visit(
      Overloaded{
          [](const McpCommand&) { return std::string("mcp"); },
          [](const LspCommand&) { return std::string("lsp"); },
          [](const EditCommand& c) {
            // fmt prints booleans as true or false, which is how the expected texts below spell
            // them.
            return fmt::format("edit {} continue={} clean={} force={}", c.path.string(),
                               c.continue_, c.clean, c.force);
          },
          [](const ViewCommand& c) {
            return fmt::format("view {} stdin={} filters={} fields={}", c.path.string(), c.stdin_,
                               show(c.filters), show(c.fields));
          },
          [](const UpdateCommand& c) {
            // `data_file` holds a path, so it is turned into an optional text that `show` can
            // quote or print as "-".
            std::optional<std::string> data_file;
            if (c.data_file) {
              data_file = c.data_file->string();
            }
            return fmt::format("update {} stdin={} data={} data_file={}", c.path.string(), c.stdin_,
                               show(c.data), show(data_file));
          },
          [](const StatusCommand& c) {
            return fmt::format("status {} stdin={} filters={}", c.path.string(), c.stdin_,
                               show(c.filters));
          },
          [](const AcceptCommand& c) {
            return fmt::format("accept {} stdin={} all={} filters={}", c.path.string(), c.stdin_,
                               c.all, show(c.filters));
          },
          [](const ScaffoldCommand& c) {
            // The scaffold command is itself a variant of its two forms, so it is visited again
            // with its own overload set.
            return std::visit(
                Overloaded{
                    [](const ScaffoldFixture& f) {
                      // Every text field is quoted, so an empty one stays visible. For example,
                      // "--name=" gives name=''.
                      return fmt::format("scaffold fixture name='{}' description='{}' "
                                         "priority={} source='{}'",
                                         f.name, f.description, f.priority, f.source);
                    },
                    [](const ScaffoldTest& t) {
                      return fmt::format("scaffold test name='{}' source='{}'", t.name, t.source);
                    },
                },
                c);
          },
          [](const TestCommand& c) {
            // `python` is quoted and `timeout` is not, because one is text and the other an
            // unsigned number.
            return fmt::format("test {} filters={} python='{}' timeout={}", c.path.string(),
                               show(c.filters), c.python, c.timeout);
          },
          [](const DocsCommand& c) { return fmt::format("docs topic={}", show(c.topic)); },
          [](const PlaygroundCommand& c) {
            return fmt::format("playground {} filters={} python='{}' interactive={} "
                               "non_interactive={}",
                               c.path.string(), show(c.filters), c.python, c.interactive,
                               c.non_interactive);
          },
          [](const UpgradeCommand& c) {
            return fmt::format("upgrade {} stdin={} dry_run={}", c.path.string(), c.stdin_,
                               c.dry_run);
          },
      },
      command);
}

// Puts a path with directories in front as the program's own name. The parser must cut it down to
// its last component, which is why every expected usage line starts with "dorv".
std::vector<std::string> words_of(std::initializer_list<std::string> args) {
  std::vector<std::string> words{"/usr/local/bin/dorv"};
  words.insert(words.end(), args);
  return words;
}

// Builds the text of an expected usage error. With a tip it reads "error: M", a blank line, "
// tip: T", a blank line, then "Usage: U". Without a tip, only one blank line separates the message
// from the usage line. Both forms end with a blank line and the '--help' hint.
std::string usage_error_text(std::string_view message, std::string_view usage,
                             std::string_view tip = {}) {
  return fmt::format("error: {}\n{}\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     tip.empty() ? "" : fmt::format("\n  tip: {}\n", tip), usage);
}

// Each case maps words to the expected `describe` text. The cases show that options may come
// before or after the path, and that "--name=value" and "--name value" are the same. "--" makes
// "-odd.ipynb" a positional, and "help" after a leaf subcommand is an ordinary word. Values not
// given come from the definition's defaults, such as python='python', timeout=60 and priority=0.
TEST(CommandLine, ReadsEachSubcommandIntoItsFields) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {words_of({"mcp"}), "mcp"},
      {words_of({"lsp"}), "lsp"},
      {words_of({"edit", "nb.ipynb", "--continue", "--force"}),
       "edit nb.ipynb continue=true clean=false force=true"},
      {words_of({"view", "nb.ipynb"}), "view nb.ipynb stdin=false filters=[] fields=-"},
      {words_of({"view", "--filter", "a", "nb.ipynb", "--filter=b", "--stdin", "--fields", ""}),
       "view nb.ipynb stdin=true filters=[a,b] fields=''"},
      {words_of({"view", "nb.ipynb", "--filter", "", "--fields=cell_id,source"}),
       "view nb.ipynb stdin=false filters=[] fields='cell_id,source'"},
      {words_of({"update", "nb.ipynb", "--data", "{}", "--data-file=d.json"}),
       "update nb.ipynb stdin=false data='{}' data_file='d.json'"},
      {words_of({"status", "-", "--stdin", "--filter", "index:1"}),
       "status - stdin=true filters=[index:1]"},
      {words_of({"accept", "nb.ipynb", "--all", "--filter", "cell:x"}),
       "accept nb.ipynb stdin=false all=true filters=[cell:x]"},
      {words_of({"scaffold", "fixture", "--name", "x"}),
       "scaffold fixture name='x' description='' priority=0 source=''"},
      {words_of({"scaffold", "fixture", "--name=", "--priority=-3", "--description", "d",
                 "--source", "s"}),
       "scaffold fixture name='' description='d' priority=-3 source='s'"},
      {words_of({"scaffold", "fixture", "--name", "x", "--priority", "+9223372036854775807"}),
       "scaffold fixture name='x' description='' priority=9223372036854775807 source=''"},
      {words_of({"scaffold", "test", "--name", "t", "--source", "assert True"}),
       "scaffold test name='t' source='assert True'"},
      {words_of({"test", "nb.ipynb"}), "test nb.ipynb filters=[] python='python' timeout=60"},
      {words_of({"test", "nb.ipynb", "--python", "python3", "--timeout=18446744073709551615"}),
       "test nb.ipynb filters=[] python='python3' timeout=18446744073709551615"},
      {words_of({"docs"}), "docs topic=-"},
      {words_of({"docs", ""}), "docs topic=''"},
      {words_of({"docs", "filters"}), "docs topic='filters'"},
      {words_of({"playground", "nb.ipynb", "--non-interactive", "--filter", "cell:a"}),
       "playground nb.ipynb filters=[cell:a] python='python' interactive=false "
       "non_interactive=true"},
      {words_of({"upgrade", "nb.ipynb", "--dry-run"}), "upgrade nb.ipynb stdin=false dry_run=true"},
      {words_of({"view", "--", "-odd.ipynb"}), "view -odd.ipynb stdin=false filters=[] fields=-"},
      {words_of({"view", "help"}), "view help stdin=false filters=[] fields=-"},
  };
  // `SCOPED_TRACE` adds the joined words to any failure message, which tells you which case
  // failed.
  for (const auto& [words, want] : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
    auto result = read_command_line(words);
    // gtest evaluates the streamed message only when the assertion fails, so
    // `std::get<args::Stop>` runs only when the result really is a `Stop`.
    ASSERT_TRUE(std::holds_alternative<CliCommand>(result)) << std::get<args::Stop>(result).text;
    EXPECT_EQ(describe(std::get<CliCommand>(result)), want);
  }
}

// Every usage error must go to standard error with exit code 2. The cases pin down these details:
// a close misspelling adds a tip, and an unknown argument is reported even when "-h" follows it.
// `--version` and `-V` are unknown on a subcommand without a version. After `--priority`, "-3" is
// read as an unknown argument rather than its value. A missing required argument shows a usage
// line listing only the required arguments.
TEST(CommandLine, UsageErrorsEndTheRunWithCodeTwo) {
  // These usage lines are shared by many cases. The missing-argument cases use shorter lines
  // without [OPTIONS], so they do not reuse them.
  const std::string view_usage = "dorv view [OPTIONS] <PATH>";
  const std::string fixture_usage = "dorv scaffold fixture [OPTIONS] --name <NAME>";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {words_of({}),
       usage_error_text("a subcommand is required but one was not provided", "dorv [COMMAND]")},
      {words_of({"veiw"}), usage_error_text("unrecognized subcommand 'veiw'", "dorv [COMMAND]",
                                            "a similar subcommand exists: 'view'")},
      {words_of({"frobnicate"}),
       usage_error_text("unrecognized subcommand 'frobnicate'", "dorv [COMMAND]")},
      {words_of({"help", "scaffold", "fixtur"}),
       usage_error_text("unrecognized subcommand 'fixtur'", "dorv scaffold <COMMAND>",
                        "a similar subcommand exists: 'fixture'")},
      {words_of({"view", "demo.ipynb", "--bogus"}),
       usage_error_text("unexpected argument '--bogus' found", view_usage)},
      {words_of({"view", "demo.ipynb", "--stdn"}),
       usage_error_text("unexpected argument '--stdn' found", view_usage,
                        "a similar argument exists: '--stdin'")},
      {words_of({"view", "demo.ipynb", "--filtr=a"}),
       usage_error_text("unexpected argument '--filtr' found", view_usage,
                        "a similar argument exists: '--filter'")},
      // Every name above the threshold is named, the least similar first; equally similar
      // names keep the order in which the command defines them.
      {words_of({"view", "demo.ipynb", "--fi"}),
       usage_error_text("unexpected argument '--fi' found", view_usage,
                        "some similar arguments exist: '--filter', '--fields'")},
      {words_of({"update", "demo.ipynb", "--dat", "{}"}),
       usage_error_text("unexpected argument '--dat' found", "dorv update [OPTIONS] <PATH>",
                        "some similar arguments exist: '--data-file', '--data'")},
      {words_of({"view", "demo.ipynb", "--bogus", "-h"}),
       usage_error_text("unexpected argument '--bogus' found", view_usage)},
      {words_of({"view", "--version"}),
       usage_error_text("unexpected argument '--version' found", view_usage)},
      {words_of({"view", "demo.ipynb", "-V"}),
       usage_error_text("unexpected argument '-V' found", view_usage)},
      {words_of({"view", "a.ipynb", "b.ipynb"}),
       usage_error_text("unexpected argument 'b.ipynb' found", view_usage)},
      {words_of({"view"}),
       usage_error_text("the following required arguments were not provided:\n  <PATH>",
                        "dorv view <PATH>")},
      {words_of({"view", "--stdin"}),
       usage_error_text("the following required arguments were not provided:\n  <PATH>",
                        "dorv view <PATH>")},
      {words_of({"scaffold", "test"}),
       usage_error_text("the following required arguments were not provided:\n  --name <NAME>",
                        "dorv scaffold test --name <NAME>")},
      {words_of({"view", ""}),
       usage_error_text("a value is required for '<PATH>' but none was supplied", view_usage)},
      {words_of({"view", "demo.ipynb", "--fields"}),
       usage_error_text("a value is required for '--fields <FIELDS>' but none was supplied",
                        view_usage)},
      {words_of({"view", "demo.ipynb", "--filter", "--stdin"}),
       usage_error_text("a value is required for '--filter <FILTERS>' but none was supplied",
                        view_usage)},
      {words_of({"update", "demo.ipynb", "--data-file="}),
       usage_error_text("a value is required for '--data-file <DATA_FILE>' but none was supplied",
                        "dorv update [OPTIONS] <PATH>")},
      {words_of({"view", "demo.ipynb", "--fields", "a", "--fields", "b"}),
       usage_error_text("the argument '--fields <FIELDS>' cannot be used multiple times",
                        view_usage)},
      {words_of({"view", "demo.ipynb", "--stdin", "--stdin"}),
       usage_error_text("the argument '--stdin' cannot be used multiple times", view_usage)},
      {words_of({"view", "demo.ipynb", "--stdin=yes"}),
       usage_error_text("unexpected value 'yes' for '--stdin' found; no more were expected",
                        view_usage)},
      {words_of({"scaffold", "fixture", "--name", "x", "--priority", "abc"}),
       usage_error_text(
           "invalid value 'abc' for '--priority <PRIORITY>': invalid digit found in string",
           fixture_usage)},
      {words_of({"scaffold", "fixture", "--name", "x", "--priority="}),
       usage_error_text(
           "invalid value '' for '--priority <PRIORITY>': cannot parse integer from empty string",
           fixture_usage)},
      {words_of({"scaffold", "fixture", "--name", "x", "--priority=-9223372036854775809"}),
       usage_error_text("invalid value '-9223372036854775809' for '--priority <PRIORITY>': "
                        "number too small to fit in target type",
                        fixture_usage)},
      {words_of({"scaffold", "fixture", "--name", "x", "--priority", "-3"}),
       usage_error_text("unexpected argument '-3' found", fixture_usage)},
      {words_of({"test", "demo.ipynb", "--timeout=-5"}),
       usage_error_text("invalid value '-5' for '--timeout <TIMEOUT>': invalid digit found in "
                        "string",
                        "dorv test [OPTIONS] <PATH>")},
      {words_of({"test", "demo.ipynb", "--timeout", "18446744073709551616"}),
       usage_error_text("invalid value '18446744073709551616' for '--timeout <TIMEOUT>': number "
                        "too large to fit in target type",
                        "dorv test [OPTIONS] <PATH>")},
      {words_of({"playground", "demo.ipynb", "--non-interactive", "--interactive"}),
       usage_error_text("the argument '--non-interactive' cannot be used with '--interactive'",
                        "dorv playground [OPTIONS] <PATH>")},
      {words_of({"view", "demo.ipynb", "--filter", "\xff"}),
       usage_error_text("invalid UTF-8 was detected in one or more arguments", view_usage)},
      {words_of({"docs", "filters", "extra"}),
       usage_error_text("unexpected argument 'extra' found", "dorv docs [TOPIC]")},
      {words_of({"--", "view"}),
       usage_error_text("unexpected argument 'view' found", "dorv [COMMAND]")},
  };
  // Every stop is checked on all three fields. A case whose text matches but whose stream or exit
  // code is wrong still fails.
  for (const auto& [words, want] : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
    auto result = read_command_line(words);
    ASSERT_TRUE(std::holds_alternative<args::Stop>(result));
    const args::Stop& stop = std::get<args::Stop>(result);
    EXPECT_EQ(stop.stream, args::Stream::standard_error);
    EXPECT_EQ(stop.exit_code, 2);
    EXPECT_EQ(stop.text, want);
  }
}

// Help and version requests end the run with code 0 on standard output.
TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  // The help of a command with no arguments: the about line, the usage line, and an Options
  // section with only the help flag.
  const std::string mcp_help = "Start the MCP server (stdio transport)\n\nUsage: dorv mcp\n\n"
                               "Options:\n  -h, --help  Print help\n";
  // The built-in help subcommand's own help. It has no Options section, which suggests no `-h`
  // flag is added to it.
  const std::string help_help =
      "Print this message or the help of the given subcommand(s)\n\nUsage: dorv help "
      "[COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
  // "-V view" prints the version even though a subcommand word follows it. The last case uses
  // another program path, so its usage line shows "dorv-dev".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {words_of({"--version"}), "dorv 0.1.5\n"},
      {words_of({"-V", "view"}), "dorv 0.1.5\n"},
      {words_of({"mcp", "-h"}), mcp_help},
      {words_of({"mcp", "--help"}), mcp_help},
      {words_of({"help", "mcp"}), mcp_help},
      {words_of({"help", "help"}), help_help},
      {{"./build/dorv-dev", "lsp", "--help"},
       "Start the LSP server (stdio transport)\n\nUsage: dorv-dev lsp\n\nOptions:\n  -h, --help  "
       "Print help\n"},
  };
  for (const auto& [words, want] : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
    auto result = read_command_line(words);
    ASSERT_TRUE(std::holds_alternative<args::Stop>(result));
    const args::Stop& stop = std::get<args::Stop>(result);
    EXPECT_EQ(stop.stream, args::Stream::standard_output);
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.text, want);
  }
}

// A command whose subcommand is required prints its short help in both runs. That text goes to
// standard output with code 0 when asked for, and to standard error with code 2 when the
// subcommand is missing.
TEST(CommandLine, ScaffoldWithoutItsSubcommandShowsItsHelpAsAnError) {
  const std::string help =
      "Generate a well-formed JSON fragment for use with `dorv update`\n\nUsage: dorv scaffold "
      "<COMMAND>\n\nCommands:\n  fixture  Scaffold a fixture JSON fragment\n  test     Scaffold "
      "a test JSON fragment\n  help     Print this message or the help of the given "
      "subcommand(s)\n\nOptions:\n  -h, --help  Print help\n";
  // One loop runs both runs, so the same expected help text is compared in both.
  for (const bool ask : {false, true}) {
    auto result =
        read_command_line(ask ? words_of({"scaffold", "--help"}) : words_of({"scaffold"}));
    ASSERT_TRUE(std::holds_alternative<args::Stop>(result));
    const args::Stop& stop = std::get<args::Stop>(result);
    EXPECT_EQ(stop.stream, ask ? args::Stream::standard_output : args::Stream::standard_error);
    EXPECT_EQ(stop.exit_code, ask ? 0 : 2);
    EXPECT_EQ(stop.text, help);
  }
}

// Runs 3 × 13 × 13 = 507 parses, mixing odd words with flags, separators and invalid UTF-8. A
// result that is a command is accepted as is.
TEST(CommandLine, AnyArgumentsGiveAResult) {
  // Odd words in every position: each must end in a command or a stop, never a crash.
  const std::vector<std::string> odd = {"",     "-",     "--",     "---",  "--=",      "-=", "=",
                                        "\xff", "-\xff", "--\xff", "help", "scaffold", "-hV"};
  for (const std::string& first : {std::string("view"), std::string("scaffold"), std::string()}) {
    for (const std::string& a : odd) {
      for (const std::string& b : odd) {
        std::vector<std::string> words = words_of({first, a, b});
        if (first.empty()) {
          // When `first` is empty, index 1 holds that empty word. Erasing it lets `a` and `b`
          // follow the program name directly, so they are parsed by the root command.
          words.erase(words.begin() + 1);
        }
        auto result = read_command_line(words);
        // Any stop must carry some text. An empty one would end the run with no message for the
        // user.
        if (const auto* stop = std::get_if<args::Stop>(&result)) {
          EXPECT_FALSE(stop->text.empty());
        }
      }
    }
  }
}

} // namespace

namespace args {
namespace {

// The error texts must match word for word, since users see them. The pair "99999999999999999999x"
// and "1x99999999999999999999" shows that digits are read from the left. Whichever problem comes
// first, overflow or a bad character, is the one reported.
TEST(Integers, ReadLikeDecimalLiteralsWithTheirLimits) {
  const std::pair<const char*, std::string> signed_cases[] = {
      {"0", "0"},
      {"-3", "-3"},
      {"+42", "42"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"-", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"+-1", "invalid digit found in string"},
      {"1_000", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"99999999999999999999x", "number too large to fit in target type"},
      {"1x99999999999999999999", "invalid digit found in string"},
  };
  for (const auto& [text, want] : signed_cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_signed(text);
    // The value or the error is turned into one text, so a success and a failure compare against
    // the same kind of expectation.
    EXPECT_EQ(parsed ? std::to_string(*parsed) : parsed.error(), want);
  }
  // Unsigned parsing rejects any minus sign, even in "-0", with the invalid-digit reason. A plus
  // sign is still accepted.
  const std::pair<const char*, std::string> unsigned_cases[] = {
      {"60", "60"},
      {"+7", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"-5", "invalid digit found in string"},
      {"-0", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
  };
  for (const auto& [text, want] : unsigned_cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_unsigned(text);
    EXPECT_EQ(parsed ? std::to_string(*parsed) : parsed.error(), want);
  }
}

// Worked example for "martha" and "marhta": there are 6 matches and the swapped "th"/"ht" gives 1
// transposition. That makes (6/6 + 6/6 + 5/6) / 3 ≈ 0.9444. For "éa" and "ea", the é counts as one
// code point, so the only match is "a" and the result is (1/2 + 1/2 + 1) / 3 = 2/3.
TEST(Similarity, JaroOverCodePoints) {
  const std::tuple<const char*, const char*, double> cases[] = {
      {"", "", 1.0},
      {"a", "", 0.0},
      {"a", "a", 1.0},
      {"a", "b", 0.0},
      {"martha", "marhta", 0.9444444444444445},
      {"dixon", "dicksonx", 0.7666666666666666},
      {"vew", "view", 0.9166666666666666},
      {"éa", "ea", 2.0 / 3.0},
  };
  for (const auto& [a, b, want] : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", a, b));
    // `EXPECT_DOUBLE_EQ` allows a few units in the last place, so the printed results work as
    // literals.
    EXPECT_DOUBLE_EQ(jaro_similarity(a, b), want);
  }
}

// Worked example for "filtr" and "fields": the search window is 6/2 − 1 = 2, which matches f, i
// and l with no transpositions. That gives (3/5 + 3/6 + 1) / 3 = 0.7 exactly, so the result must
// be false.
TEST(Similarity, ThresholdIsExact) {
  // Exactly 0.7, though the sum of its three terms in floating point comes out just above.
  EXPECT_FALSE(jaro_similarity_above_threshold("filtr", "fields"));
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"fi", "filter", true},     {"fi", "fields", true},
      {"filtr", "filter", true},  {"dat", "data", true},
      {"dat", "data-file", true}, {"bogus", "stdin", false},
      {"vew", "view", true},      {"", "", true},
      {"a", "", false},
  };
  for (const auto& [a, b, want] : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", a, b));
    EXPECT_EQ(jaro_similarity_above_threshold(a, b), want);
    // Compares the floating result against a small margin above 0.7. This checks that the listed
    // cases lie clearly on one side of the threshold, so the exact check and the floating value
    // agree.
    EXPECT_EQ(jaro_similarity(a, b) > 0.7 + 1e-9, want);
  }
}

// The name is the last normal component. Trailing slashes and "." components are skipped, while
// "..", "/", an empty text and a last component that is not valid UTF-8 all give an empty name.
TEST(ProgramName, IsTheLastPathComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"dorv", "dorv"},
      {"/usr/bin/dorv", "dorv"},
      {"./build/dorv.exe", "dorv.exe"},
      {"/opt/dorv/", "dorv"},
      {"a/./", "a"},
      {"", ""},
      {"/", ""},
      {"..", ""},
      {"bin/\xff", ""},
  };
  for (const auto& [argv0, want] : cases) {
    SCOPED_TRACE(argv0);
    EXPECT_EQ(program_name(argv0), want);
  }
}

// Features the program's own definition does not use.
TEST(Parser, RepeatedPositionalAndDefaults) {
  // Has a required positional that takes every remaining word, and an option with a default. The
  // help flag is added on its own because `help_flag` defaults to true.
  const Command tool{
      .name = "tool",
      .args = {Arg{.id = "files",
                   .kind = ArgKind::positional,
                   .required = true,
                   .repeatable = true,
                   .help = "Input files"},
               Arg{.id = "mode",
                   .kind = ArgKind::option,
                   .long_name = "mode",
                   .default_value = "fast",
                   .help = "How to run"}},
  };
  const std::vector<std::string> words = {"tool", "a", "b", "c"};
  Outcome outcome = parse(tool, words);
  ASSERT_TRUE(std::holds_alternative<Matches>(outcome));
  const Matches& matches = std::get<Matches>(outcome);
  // All three words after the program name go to the one repeatable positional, in order.
  EXPECT_EQ(matches.all_values("files"), (std::vector<std::string>{"a", "b", "c"}));
  // `mode` was not given, so it holds its default, as if it had been passed.
  EXPECT_EQ(matches.value("mode"), "fast");
  // A repeatable positional shows as "<FILES>...", and a default is added as "[default: fast]".
  // With no about text, the help starts at the usage line. In the options, the long name is
  // indented six spaces so it lines up with "--help" after "-h, ". The help texts align in a
  // column set by the widest entry, "--mode <MODE>".
  EXPECT_EQ(render_help(tool, "tool", HelpForm::long_form),
            "Usage: tool [OPTIONS] <FILES>...\n\nArguments:\n  <FILES>...  Input files\n\n"
            "Options:\n      --mode <MODE>  How to run [default: fast]\n  -h, --help         "
            "Print help\n");
}

} // namespace
} // namespace args
} // namespace dorv::cli
