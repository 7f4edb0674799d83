"""The command line: help screens, the version, usage errors and their exit codes."""

import json
import os
import subprocess
import unittest

from support import DORV, TempDirTest, run

PROG = os.path.basename(DORV)

TOP_HELP = """\
Usage: dorv [COMMAND]

Commands:
  mcp         Start the MCP server (stdio transport)
  lsp         Start the LSP server (stdio transport)
  edit        Open a notebook in test-editor mode
  view        Read cell metadata as JSON
  update      Apply a JSON blob of changes to one or more cells
  status      Show invalid cells and exit non-zero if any exist
  accept      Recompute and store SHA snapshots, marking cells as up-to-date
  scaffold    Generate a well-formed JSON fragment for use with `dorv update`
  test        Run notebook cell tests
  docs        Print detailed reference documentation for a topic
  playground  Run notebook cells in an interactive Python REPL (or non-interactively)
  upgrade     Upgrade a notebook to nbformat 4.5 by assigning stable cell IDs
  help        Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
"""

# The long form indents each help text by ten spaces, blank lines inside it included.
VIEW_LONG_HELP = """\
Read cell metadata as JSON

Usage: dorv view [OPTIONS] <PATH>

Arguments:
  <PATH>
          Path to the source .ipynb file (used as hint when --stdin is passed)

Options:
      --stdin
          Read the notebook from stdin instead of the file

      --filter <FILTERS>
          Filter cells by a key:expr pair.  May be repeated; multiple flags
          combine with AND.  Comma-separated values within a single expr
          combine with OR.
{pad}
          Run `dorv docs filters` for full syntax and examples.
{pad}
          Quick reference:
            cell:<id>[,<id>...]          Match specific cell IDs
            index:<n|n..m|n..|..m>       Match by 0-based position
            test:<null|not null>          Test absent or present
            fixtures:<null|not null>      Fixtures absent or present
            diff:<null|not null>          Diff absent or present
            status.valid:<true|false>     Overall validity
            diagnostics.type:<type>[,…]   Has a diagnostic of this type
                                          (missing, needs_review,
                                           ancestor_modified, diff_conflict,
                                           invalid_field)
            diagnostics.severity:<level>  Has a diagnostic of this severity
                                          (error, warning)

      --fields <FIELDS>
          Comma-separated list of fields to include in each cell object. `cell_id` is always included.  Default: all fields

  -h, --help
          Print help (see a summary with '-h')
""".format(pad=" " * 10)

VIEW_SHORT_HELP = """\
Read cell metadata as JSON

Usage: dorv view [OPTIONS] <PATH>

Arguments:
  <PATH>  Path to the source .ipynb file (used as hint when --stdin is passed)

Options:
      --stdin             Read the notebook from stdin instead of the file
      --filter <FILTERS>  Filter cells by a key:expr pair.  May be repeated; multiple flags
                          combine with AND.  Comma-separated values within a single expr
                          combine with OR.
      --fields <FIELDS>   Comma-separated list of fields to include in each cell object. `cell_id` is always included.  Default: all fields
  -h, --help              Print help (see more with '--help')
"""

SCAFFOLD_HELP = """\
Generate a well-formed JSON fragment for use with `dorv update`

Usage: dorv scaffold <COMMAND>

Commands:
  fixture  Scaffold a fixture JSON fragment
  test     Scaffold a test JSON fragment
  help     Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
"""

TEST_HELP = """\
Run notebook cell tests

Usage: dorv test [OPTIONS] <PATH>

Arguments:
  <PATH>  Path to the source .ipynb file

Options:
      --filter <FILTERS>   Filter which cells to test (same syntax as view/accept).
                           If omitted, all cells with tests are run.
                           Run `dorv docs filters` for full filter syntax and examples.
      --python <PYTHON>    Python binary to use (default: "python" from PATH) [default: python]
      --timeout <TIMEOUT>  Per-cell execution timeout in seconds [default: 60]
  -h, --help               Print help
"""

FIXTURE_HELP = """\
Scaffold a fixture JSON fragment

Usage: dorv scaffold fixture [OPTIONS] --name <NAME>

Options:
      --name <NAME>                Fixture name
      --description <DESCRIPTION>  Fixture description [default: ]
      --priority <PRIORITY>        Fixture priority [default: 0]
      --source <SOURCE>            Fixture source code [default: ]
  -h, --help                       Print help
"""

PLAYGROUND_LONG_HELP = """\
Run notebook cells in an interactive Python REPL (or non-interactively).

Executes all code cells up to and including the target cell (with fixtures and diffs applied), \
then drops you into a Python REPL so you can inspect and experiment with the established state.

The target cell is the last code cell that matches all supplied --filter flags.  If no --filter \
is given, the last code cell is used.

Mode selection (when neither flag is given, stdin TTY is detected): --interactive      Force REPL \
even when stdin is not a TTY --non-interactive  Run cells and stream stdout; no REPL

Usage: dorv playground [OPTIONS] <PATH>

Arguments:
  <PATH>
          Path to the source .ipynb file

Options:
      --filter <FILTERS>
          Filter which cell to target (same syntax as view/accept/test).
          The last matching code cell is used as the target.
          If omitted, the last code cell in the notebook is used.
          Run `dorv docs filters` for full filter syntax and examples.

      --python <PYTHON>
          Python binary to use (default: "python" from PATH)
{pad}
          [default: python]

      --interactive
          Force interactive REPL mode even when stdin is not a TTY

      --non-interactive
          Force non-interactive mode even when stdin is a TTY

  -h, --help
          Print help (see a summary with '-h')
""".format(pad=" " * 10)

HELP_HELP = """\
Print this message or the help of the given subcommand(s)

Usage: dorv help [COMMAND]...

Arguments:
  [COMMAND]...  Print help for the subcommand(s)
"""


def as_started(text, prog=PROG):
    """`text` with its usage lines naming the program as it was started."""
    return text.replace("Usage: dorv", "Usage: " + prog)


def usage_error(message, usage, tip=None):
    """The whole text of a usage error; `usage` is the usage line as written for "dorv"."""
    text = "error: " + message + "\n"
    if tip:
        text += "\n  tip: " + tip + "\n"
    usage = PROG + usage[len("dorv"):]
    return text + "\nUsage: " + usage + "\n\nFor more information, try '--help'.\n"


class HelpAndVersion(unittest.TestCase):
    def test_screens_on_standard_output(self):
        cases = [
            (["--help"], TOP_HELP),
            (["-h"], TOP_HELP),
            (["help"], TOP_HELP),
            (["view", "--help"], VIEW_LONG_HELP),
            (["help", "view"], VIEW_LONG_HELP),
            (["view", "-h"], VIEW_SHORT_HELP),
            (["view", "demo.ipynb", "--stdin", "-h", "--bogus"], VIEW_SHORT_HELP),
            (["scaffold", "--help"], SCAFFOLD_HELP),
            (["test", "--help"], TEST_HELP),
            (["test", "-h"], TEST_HELP),
            (["scaffold", "fixture", "--help"], FIXTURE_HELP),
            (["scaffold", "help", "fixture"], FIXTURE_HELP),
            (["help", "scaffold", "fixture"], FIXTURE_HELP),
            (["playground", "--help"], PLAYGROUND_LONG_HELP),
            (["help", "help"], HELP_HELP),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args), (0, as_started(want), ""))

    def test_version(self):
        for args in (["--version"], ["-V"], ["-V", "view"]):
            with self.subTest(args=args):
                self.assertEqual(run(args), (0, "dorv 0.1.5\n", ""))

    def test_scaffold_without_its_subcommand_prints_its_help_as_an_error(self):
        self.assertEqual(run(["scaffold"]), (2, "", as_started(SCAFFOLD_HELP)))


class UsageErrors(unittest.TestCase):
    def test_whole_messages_on_standard_error_with_code_2(self):
        view = "dorv view [OPTIONS] <PATH>"
        fixture = "dorv scaffold fixture [OPTIONS] --name <NAME>"
        cases = [
            ([], usage_error("a subcommand is required but one was not provided",
                             "dorv [COMMAND]")),
            (["veiw"], usage_error("unrecognized subcommand 'veiw'", "dorv [COMMAND]",
                                   "a similar subcommand exists: 'view'")),
            (["scaffold", "fixtures"],
             usage_error("unrecognized subcommand 'fixtures'", "dorv scaffold <COMMAND>",
                         "a similar subcommand exists: 'fixture'")),
            (["view", "demo.ipynb", "--bogus"],
             usage_error("unexpected argument '--bogus' found", view)),
            (["view", "demo.ipynb", "--filtr", "cell:a"],
             usage_error("unexpected argument '--filtr' found", view,
                         "a similar argument exists: '--filter'")),
            (["view", "x.ipynb", "--fi"],
             usage_error("unexpected argument '--fi' found", view,
                         "some similar arguments exist: '--filter', '--fields'")),
            (["view", "--version"], usage_error("unexpected argument '--version' found", view)),
            (["view"], usage_error(
                "the following required arguments were not provided:\n  <PATH>",
                "dorv view <PATH>")),
            (["view", "--stdin"], usage_error(
                "the following required arguments were not provided:\n  <PATH>",
                "dorv view <PATH>")),
            (["scaffold", "test"], usage_error(
                "the following required arguments were not provided:\n  --name <NAME>",
                "dorv scaffold test --name <NAME>")),
            (["view", ""], usage_error(
                "a value is required for '<PATH>' but none was supplied", view)),
            (["view", "demo.ipynb", "--filter"], usage_error(
                "a value is required for '--filter <FILTERS>' but none was supplied", view)),
            (["view", "demo.ipynb", "--fields", "a", "--fields", "b"], usage_error(
                "the argument '--fields <FIELDS>' cannot be used multiple times", view)),
            (["scaffold", "fixture", "--name", "x", "--priority", "abc"], usage_error(
                "invalid value 'abc' for '--priority <PRIORITY>': invalid digit found in string",
                fixture)),
            (["scaffold", "fixture", "--name", "x", "--priority="], usage_error(
                "invalid value '' for '--priority <PRIORITY>': cannot parse integer from empty "
                "string", fixture)),
            (["scaffold", "fixture", "--name", "x", "--priority=99999999999999999999"],
             usage_error("invalid value '99999999999999999999' for '--priority <PRIORITY>': "
                         "number too large to fit in target type", fixture)),
            (["test", "demo.ipynb", "--timeout=-5"], usage_error(
                "invalid value '-5' for '--timeout <TIMEOUT>': invalid digit found in string",
                "dorv test [OPTIONS] <PATH>")),
            (["playground", "demo.ipynb", "--interactive", "--non-interactive"], usage_error(
                "the argument '--interactive' cannot be used with '--non-interactive'",
                "dorv playground [OPTIONS] <PATH>")),
            (["view", "demo.ipynb", "--filter", b"\xff"], usage_error(
                "invalid UTF-8 was detected in one or more arguments", view)),
            (["docs", "filters", "extra"], usage_error(
                "unexpected argument 'extra' found", "dorv docs [TOPIC]")),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args), (2, "", want))


class ParsedValues(unittest.TestCase):
    def test_a_negative_priority_after_an_equals_sign(self):
        code, out, err = run(["scaffold", "fixture", "--name", "x", "--priority=-3"])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out), {"fixtures": {"x": {"description": "", "priority": -3,
                                                              "source": ""}}})


class ProgramName(TempDirTest):
    def test_usage_lines_name_the_program_as_started(self):
        link = self.path("nb-tool")
        os.symlink(os.path.abspath(DORV), link)
        proc = subprocess.run([link, "view"], capture_output=True, text=True, timeout=60)
        self.assertEqual(
            (proc.returncode, proc.stdout, proc.stderr),
            (2, "", "error: the following required arguments were not provided:\n  <PATH>\n\n"
                    "Usage: nb-tool view <PATH>\n\nFor more information, try '--help'.\n"))


if __name__ == "__main__":
    unittest.main()
