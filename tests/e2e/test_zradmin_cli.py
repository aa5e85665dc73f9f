"""End-to-end scenarios of the zradmin command line and prompt: options, the usage
and help texts, unknown words, the interactive loop and the program-name aliases.

Each scenario runs the real binary in a temporary directory of its own, with its
own zor.conf (ZOR_ENVDIR), stand-in state root (ZORWIN_ROOT) and command log
directory (ZOR_CMD_LOGDIR).

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_zradmin_cli.py
"""

import os
import unittest

from e2eutil import ZRADMIN, Scenario

# The command table as an operator sees it: name and description.
COMMANDS = [
    ("reconfig", "Reconfigure ZOR"),
    ("ckconfig", "Check configuration files"),
    ("qevrestart", "Restart QEV"),
    ("qevstartup", "Startup QEV"),
    ("qevshutdown", "Shut down QEV"),
    ("qevlock", "Lock QEV on local host"),
    ("qevunlock", "Unlock QEV on local host"),
    ("dokrestart", "Restart DOK"),
    ("dokstartup", "Startup DOK"),
    ("dokshutdown", "Shut down DOK"),
    ("doklogon", "Log tasks executed by DOK"),
    ("doklogoff", "DOK log off"),
    ("qevdebug", "Debug QEV"),
    ("qevtime", "Debug QEV timing message"),
    ("dokdebug", "Debug DOK"),
    ("doktime", "Debug DOK timing message"),
    ("help", "Get help on commands"),
    ("?", "Get help on commands"),
    ("quit", "Quit"),
    ("showconf", "Display all configured parameters and their values set in zor.conf or vak.conf for QEV"),
]

USAGE_BLOCK = (
    "\nUsage: zradmin [-h] [-V] [command] [command_options] [command_args]\n\n"
    "    where 'command' is:\n\n"
    + "".join("    %-12.12s%s\n" % row for row in COMMANDS)
)

HELP_LIST = (
    "\nCommands are : \n\n"
    "reconfig    ckconfig    qevrestart  qevstartup  qevshutdown qevlock     \n"
    "qevunlock   dokrestart  dokstartup  dokshutdown doklogon    doklogoff   \n"
    "qevdebug    qevtime     dokdebug    doktime     help        ?           \n"
    "quit        showconf    "
    "\n\nTry help command... to get details. \n\n"
)

HELP_QEVLOCK = "Usage:    qevlock     [-l time_seconds] \nFunction: Lock QEV on local host\n\n"

# Each command's usage text, in the table's order (blanks count).
USAGES = [
    "[-v] [-f]",
    "[-v]",
    "[-v] [-f] [ host_name ... | all ]",
    "[-f] [ host_name ... | all ]",
    "[-f] [ host_name ... | all ]",
    "[-l time_seconds] ",
    "",
    "[-f] [ host_name ... | all ]",
    "[-f] [ host_name ... | all ]",
    "[-f] [ host_name ... | all ]",
    "[-c cpu_time] [ host_name ... | all ]",
    "[ host_name ... | all ]",
    "[-c class_name] [-l debug_level] [-f logfile_name] [-o] [host_name ...]",
    "[-l timing_level] [-f logfile_name] [-o] [host_name ...]",
    "[-c class_name] [-l debug_level] [-f logfile_name] [-o] [host_name ...]",
    "[-l timing_level] [-f logfile_name] [-o] [host_name ...]",
    "[ command ...]",
    "[ command ...]",
    "",
    "qev [ host_name ... | all ]",
]

PROMPT = "zradmin>"


class ZradminCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(ZRADMIN, os.X_OK), "no zradmin binary at %s" % ZRADMIN)
        self.sc = Scenario()

    def tearDown(self):
        self.sc.close()


class ProgramOptions(ZradminCase):
    def test_version_without_any_configuration(self):
        bare = Scenario(with_conf=False)
        try:
            for args in (["-V"], ["-V", "-h", "nosuch"]):
                with self.subTest(args=args):
                    rc, out, err = bare.run(args)
                    self.assertEqual(rc, 0)
                    self.assertEqual(out, "")
                    self.assertTrue(err.startswith("ZOR 9.1.1, build "), err)
                    self.assertIn("All rights reserved.\n\n", err)
        finally:
            bare.close()

    def test_configuration_failure_ends_the_start_up(self):
        bare = Scenario(with_conf=False)
        try:
            for args in (["help"], []):
                with self.subTest(args=args):
                    rc, out, err = bare.run(args, stdin="help\n")
                    self.assertEqual((rc, out), (255, ""))
                    self.assertTrue(err.splitlines()[-1].startswith("zr_initdebug: "), err)
        finally:
            bare.close()

    def test_help_option_prints_the_usage_block(self):
        rc, out, err = self.sc.run(["-h"])
        self.assertEqual((rc, out, err), (255, "", USAGE_BLOCK))

    def test_unknown_option_letter(self):
        rc, out, err = self.sc.run(["-x", "help"])
        self.assertEqual((rc, out, err), (255, "", "zradmin: illegal option -- x\n" + USAGE_BLOCK))

    def test_double_dash_ends_the_options(self):
        rc, _, err = self.sc.run(["--", "help"])
        self.assertEqual(rc, 0)
        self.assertEqual(err, HELP_LIST)

    def test_unknown_command_word(self):
        for word in ("foo", "trvckconfig", "HELP"):
            with self.subTest(word=word):
                rc, out, err = self.sc.run([word, "x"])
                self.assertEqual((rc, out), (255, ""))
                self.assertEqual(err, "Invalid command <%s> \n" % word + USAGE_BLOCK)

    def test_help_in_one_shot_mode(self):
        self.assertEqual(self.sc.run(["help"]), (0, "", HELP_LIST))
        self.assertEqual(self.sc.run(["help", "qevlock"]), (0, "", HELP_QEVLOCK))
        self.assertEqual(self.sc.run(["?", "q", "nosuch"]),
                         (0, "", "Usage:    quit        \nFunction: Quit\n\nInvalid command <nosuch>\n\n"))

    def test_help_on_every_command(self):
        names = [name for name, _ in COMMANDS]
        want = "".join("Usage:    %-12.12s%s\nFunction: %s\n\n" % (name, usage, desc)
                       for (name, desc), usage in zip(COMMANDS, USAGES))
        self.assertEqual(self.sc.run(["help"] + names), (0, "", want))

    def test_quit_in_one_shot_mode(self):
        self.assertEqual(self.sc.run(["quit"]), (0, "", ""))
        self.assertEqual(self.sc.run(["q"]), (0, "", ""))

    def test_command_usage_error_exits_minus_two(self):
        # Without a master list every host is a candidate, so ckconfig checks its
        # arguments: anything but a lone -v is a usage error.
        rc, out, err = self.sc.run(["ckconfig", "-x"])
        self.assertEqual((rc, out, err), (254, "", "Usage:    ckconfig    [-v]\n"))


class Prompt(ZradminCase):
    def test_end_of_input_prints_a_newline(self):
        self.assertEqual(self.sc.run([], stdin=""), (255, PROMPT + "\n", ""))

    def test_unknown_word_and_the_prompt_again(self):
        rc, out, err = self.sc.run([], stdin="foo bar\n\n   \ntrvtime\n")
        self.assertEqual(rc, 255)
        self.assertEqual(out, PROMPT * 5 + "\n")
        self.assertEqual(err, "Invalid command <foo>. Try help\nInvalid command <trvtime>. Try help\n")

    def test_help_blocks(self):
        rc, out, err = self.sc.run([], stdin="help\nhelp qevlock\n? \"qevlock\"\n")
        self.assertEqual(rc, 255)
        self.assertEqual(out, PROMPT * 4 + "\n")
        self.assertEqual(err, HELP_LIST + HELP_QEVLOCK + HELP_QEVLOCK)

    def test_quit_and_q_end_the_session(self):
        for word in ("quit", "q", "  quit extra"):
            with self.subTest(word=word):
                rc, out, err = self.sc.run([], stdin="help qevlock\n%s\nhelp\n" % word)
                self.assertEqual((rc, out, err), (0, PROMPT * 2, HELP_QEVLOCK))

    def test_long_line_is_two_command_lines(self):
        rc, out, err = self.sc.run([], stdin="x" * 600 + "\n")
        self.assertEqual(rc, 255)
        self.assertEqual(out, PROMPT * 3 + "\n")
        self.assertEqual(err, "Invalid command <%s>. Try help\nInvalid command <%s>. Try help\n"
                         % ("x" * 511, "x" * 89))

    def test_long_line_rest_runs_as_a_command(self):
        # The 512th character onwards is a line of its own: here the word quit.
        rc, out, err = self.sc.run([], stdin=" " * 511 + "quit\nhelp\n")
        self.assertEqual((rc, out, err), (0, PROMPT * 2, ""))

    def test_usage_error_at_the_prompt_keeps_the_session(self):
        rc, out, err = self.sc.run([], stdin="ckconfig a b\nq\n")
        self.assertEqual((rc, out, err), (0, PROMPT * 2, "Usage:    ckconfig    [-v]\n"))

    def test_unclosed_quote_ends_the_program(self):
        rc, out, err = self.sc.run([], stdin="help \"qevlock\nhelp\n")
        self.assertEqual(rc, 255)
        self.assertEqual(out, PROMPT)
        self.assertTrue(err.startswith("Syntax Error of line parameter! \n"), err)


class Aliases(ZradminCase):
    def link(self, directory, name):
        d = os.path.join(self.sc.dir, directory)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, name)
        os.symlink(ZRADMIN, path)
        return path

    def test_alias_usage_lines(self):
        cases = [
            ("zrreconfig", ["x"], None, "\nUsage: zrreconfig\n\n"),
            ("zrunlockhost", ["x"], 255, "Usage: zrunlockhost\n"),
            ("zrlockhost", ["-h"], 255, "Usage: zrlockhost [-V] [-h] [duration]\n"),
            ("zrlockhost", ["-x"], 255, "zrlockhost: illegal option -- x\nUsage: zrlockhost [-V] [-h] [duration]\n"),
        ]
        for name, args, code, tail in cases:
            with self.subTest(name=name, args=args):
                path = self.link("bin-" + name + "-" + args[0].strip("-"), name)
                rc, out, err = self.sc.run(args, program=path)
                self.assertEqual(rc, 255)
                self.assertEqual(out, "")
                if code is None:
                    # zrreconfig shows the banner first.
                    self.assertTrue(err.startswith("ZOR 9.1.1, build "), err)
                    self.assertTrue(err.endswith(tail), err)
                else:
                    self.assertEqual(err, tail)

    def test_alias_version(self):
        path = self.link("bin", "zrlockhost")
        # -V alone is the start-up's; -Vh reaches the alias's own option letters.
        for args in (["-V"], ["-Vh"], ["-V", "60"]):
            with self.subTest(args=args):
                rc, out, err = self.sc.run(args, program=path)
                self.assertEqual((rc, out), (0, ""))
                self.assertTrue(err.startswith("ZOR 9.1.1, build "), err)
                self.assertNotIn("Usage", err)

    def test_alias_name_in_a_directory_is_not_an_alias(self):
        # Only the program's own name selects an alias.
        for directory in ("zrreconfig", "zrlockhost.d", "x-zrunlockhost"):
            with self.subTest(directory=directory):
                path = self.link(directory, "zradmin")
                self.assertEqual(self.sc.run(["-h"], program=path), (255, "", USAGE_BLOCK))


if __name__ == "__main__":
    unittest.main(verbosity=2)
