#!/usr/bin/env python3
"""The bash completion script of morvex-package, run by bash as a shell
runs it when Tab is pressed, against what the tool itself says it accepts:
its list of subcommands, and each subcommand's --help.

Usage: test_completion.py PATH_TO_MORVEX_PACKAGE PATH_TO_COMPLETION_SCRIPT [unittest options]
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

TOOL = ""  # set from the command line
SCRIPT = ""


def tool(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, check=False)


def complete(*words, cwd=None):
    """The words bash offers for the last of `words` (the one being
    completed, "" for a fresh one), through the function the script
    registered for morvex-package."""
    program = f"""
        source {shlex.quote(SCRIPT)}
        registration=$(complete -p morvex-package) || exit 1
        [[ $registration =~ -F\\ ([^ ]+) ]] || exit 1
        COMP_WORDS=({' '.join(shlex.quote(w) for w in ('morvex-package', *words))})
        COMP_CWORD={len(words)}
        COMP_LINE="${{COMP_WORDS[*]}}"
        COMP_POINT=${{#COMP_LINE}}
        "${{BASH_REMATCH[1]}}" morvex-package "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD - 1]}}"
        for word in "${{COMPREPLY[@]}}"; do printf '%s\\n' "$word"; done
    """
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=cwd, capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"bash failed on {words}: {result.stderr}")
    return sorted(result.stdout.splitlines())


def subcommands():
    """The subcommands, as the tool lists them when none is given."""
    result = tool()
    match = re.search(r"the subcommands are (.*)$", result.stderr.strip())
    assert match, result.stderr
    return sorted(match.group(1).split(", "))


def help_options(*command):
    """Each option the help of the tool or of a subcommand lists, with the
    text after its names (its value's type and the help)."""
    result = tool(*command, "--help")
    assert result.returncode == 0, result.stderr
    options = {}
    for line in result.stdout.splitlines():
        # An option with a default for its optional value shows it in braces: --phases{20}.
        match = re.match(r"\s+(--?\w[\w-]*(?:\{\w*\})?(?:,--?\w[\w-]*(?:\{\w*\})?)*)(\s.*)?$", line)
        if match:
            for name in match.group(1).split(","):
                options[re.sub(r"\{\w*\}$", "", name)] = match.group(2) or ""
    return options


class CompletionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.cwd = self.dir.name
        for name in ["big.mvx", "brief.prof", "other.json"]:
            with open(os.path.join(self.cwd, name), "w"):
                pass
        os.mkdir(os.path.join(self.cwd, "builds"))

    def tearDown(self):
        self.dir.cleanup()

    def test_subcommands(self):
        names = subcommands()
        self.assertGreater(len(names), 5)
        self.assertEqual(complete(""), names)
        self.assertEqual(complete("-q", ""), names)
        self.assertEqual(complete("profile-"), [n for n in names if n.startswith("profile-")])

    def test_options_are_those_the_help_lists(self):
        own = help_options()
        self.assertIn("--quiet", own)
        self.assertEqual(complete("--"), sorted(n for n in own if n.startswith("--")))
        for command in subcommands():
            with self.subTest(command=command):
                listed = set(own) | set(help_options(command))
                self.assertEqual(complete(command, "-"), sorted(listed))
                self.assertEqual(complete(command, "big.mvx", "--"), sorted(n for n in listed if n.startswith("--")))

    def test_values_of_a_fixed_set(self):
        checked = 0
        for command in subcommands():
            for name, rest in help_options(command).items():
                match = re.search(r":\{([^}]*)\}", rest)
                if not name.startswith("--") or not match:
                    continue
                with self.subTest(command=command, option=name):
                    values = sorted(match.group(1).split(","))
                    self.assertEqual(complete(command, name, ""), values)
                    self.assertEqual(complete(command, name, values[0][0]),
                                     [v for v in values if v.startswith(values[0][0])])
                    self.assertEqual(complete(command, name, "=", ""), values)  # --name=
                    checked += 1
        self.assertGreaterEqual(checked, 2)  # profile-trace --format, profile-show --sort

    def test_file_names(self):
        self.assertEqual(complete("info", "b", cwd=self.cwd), ["big.mvx", "brief.prof", "builds"])
        self.assertEqual(complete("diff", "big.mvx", "br", cwd=self.cwd), ["brief.prof"])
        self.assertEqual(complete("pack", "other.json", "-o", "bi", cwd=self.cwd), ["big.mvx"])
        self.assertEqual(complete("profile-show", "--top", "3", "br", cwd=self.cwd), ["brief.prof"])
        self.assertEqual(complete("pack", "other.json", "--output", "=", "bi", cwd=self.cwd), ["big.mvx"])

    def test_numbers_get_no_file_names(self):
        self.assertEqual(complete("profile-show", "--top", "", cwd=self.cwd), [])
        self.assertEqual(complete("tile-image", "big.mvx", "--tile", "", cwd=self.cwd), [])
        self.assertEqual(complete("profile", "big.mvx", "--clock-hz", "", cwd=self.cwd), [])


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    SCRIPT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
