"""The manual page (docs/zradmin.8) and the command table of the operator's guide
(docs/operating.md) against the commands the built zradmin knows: every command
of its table has an entry in both, with every option of its usage line, and
neither names a command the binary does not have. The binary's own listing
(`zradmin -h`) and usage lines (`zradmin help <command>`) are the reference, so
a command added to the table without its documentation fails here.

Run: ZOR_BINARY_DIR=<build dir> python3 tests/e2e/test_docs_commands.py
"""

import os
import re
import unittest

from e2eutil import TOP, Scenario

MANPAGE = os.path.join(TOP, "docs", "zradmin.8")
GUIDE = os.path.join(TOP, "docs", "operating.md")


def binary_commands():
    """{name: option letters} from the binary's usage listing and help lines."""
    sc = Scenario()
    try:
        rc, _, err = sc.run(["-h"])
        if rc != 255:
            raise AssertionError("zradmin -h exited %d: %s" % (rc, err))
        listing = err.split("where 'command' is:", 1)[1]
        names = [line.split()[0] for line in listing.splitlines() if line.startswith("    ")]
        rc, _, err = sc.run(["help"] + names)
        if rc != 0:
            raise AssertionError("zradmin help exited %d: %s" % (rc, err))
    finally:
        sc.close()
    usages = {}
    for line in err.splitlines():
        m = re.match(r"Usage:\s+(\S+)\s*(.*)$", line)
        if m:
            usages[m.group(1)] = m.group(2)
    if sorted(usages) != sorted(names):
        raise AssertionError("help gave usage lines for %s, the listing names %s" % (sorted(usages), sorted(names)))
    return {name: set(re.findall(r"\[-(\w)", usage)) for name, usage in usages.items()}


def entry_forms(text):
    """Splits one documented entry ("help [command ...], ? [command ...]") into
    {command name: option letters} of its alternatives."""
    forms = {}
    for alt in text.split(", "):
        words = alt.split()
        if words:
            forms[words[0]] = set(re.findall(r"(?<![\w-])-(\w)\b", alt))
    return forms


def manpage_entries(path):
    """{command: options} of the headings in the COMMANDS section of a man page."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index(".SH COMMANDS")
    section = []
    for line in lines[start + 1:]:
        if line.startswith(".SH"):
            break
        section.append(line)
    entries = {}
    for i, line in enumerate(section):
        if line != ".TP" or i + 1 >= len(section):
            continue
        heading = section[i + 1]
        heading = re.sub(r"^\.(B|I|BR|BI|IR|RB)\s+", "", heading)
        heading = re.sub(r"\\f[BIRP]", "", heading).replace("\\-", "-").replace('"', "")
        entries.update(entry_forms(heading))
    return entries


def guide_entries(path):
    """{command: options} of the first column of the guide's command table (the
    first table after the heading "## Commands")."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    heading = re.search(r"^## Commands.*$", text, re.M)
    if heading is None:
        return {}
    section = text[heading.end():]
    entries = {}
    in_table = False
    for line in section.splitlines():
        if line.startswith("|"):
            in_table = True
            cell = line.split(" | ")[0].lstrip("| ")
            for span in re.findall(r"`([^`]+)`", cell):
                entries.update(entry_forms(span.replace("\\|", "|")))
        elif in_table:
            break
    entries.pop("command", None)  # the heading row
    return entries


class DocumentedCommands(unittest.TestCase):
    """Every command of the binary, with its options, in the manual page and the
    guide; nothing more."""

    @classmethod
    def setUpClass(cls):
        cls.commands = binary_commands()

    def test_binary_lists_its_table(self):
        # The reference itself: the 20 commands of the table, with the options
        # their usage lines show.
        self.assertEqual(len(self.commands), 20)
        self.assertEqual(self.commands["qevdebug"], {"c", "l", "f", "o"})
        self.assertEqual(self.commands["quit"], set())

    def check(self, documented, where):
        for name, options in sorted(self.commands.items()):
            with self.subTest(where=where, command=name):
                self.assertIn(name, documented, "%s has no entry for %s" % (where, name))
                self.assertEqual(documented[name] & options, options,
                                 "%s: %s lacks options %s" % (where, name, sorted(options - documented[name])))
        self.assertEqual(sorted(set(documented) - set(self.commands)), [],
                         "%s names commands the binary does not have" % where)

    def test_manual_page(self):
        self.check(manpage_entries(MANPAGE), "zradmin.8")

    def test_guide(self):
        self.check(guide_entries(GUIDE), "operating.md")


class DocumentParsers(unittest.TestCase):
    """The readers above on small texts, so that a reader that finds nothing
    cannot pass the checks by accident."""

    def test_entry_forms(self):
        self.assertEqual(entry_forms("help [command ...], ? [command ...]"), {"help": set(), "?": set()})
        self.assertEqual(entry_forms("qevdebug [-c class_name] [-l debug_level] [-o] [host... | all]"),
                         {"qevdebug": {"c", "l", "o"}})
        # A word with an inner hyphen is no option.
        self.assertEqual(entry_forms("showconf qev [host-name]"), {"showconf": set()})

    def test_readers_find_the_entries(self):
        man = manpage_entries(MANPAGE)
        guide = guide_entries(GUIDE)
        for entries in (man, guide):
            self.assertIn("qevlock", entries)
            self.assertEqual(entries["qevlock"], {"l"})
            self.assertNotIn("command", entries)


if __name__ == "__main__":
    unittest.main(verbosity=2)
