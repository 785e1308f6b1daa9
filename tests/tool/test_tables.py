#!/usr/bin/env python3
"""The tool's tables as data: `profile-trace --format csv` (one row per
sample), the CSV and JSON tables of profile-show, profile-diff, info and
memory, and `-o FILE` on every command that prints, each run as a user runs
it and read back with the standard library's csv and json modules.

Usage: test_tables.py PATH_TO_MORVEX_PACKAGE [unittest options]
"""

import csv
import io
import json
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOL = ""  # set from the command line
CLOCK_HZ = 1_000_000_000
DEMO_TILES = 4
SAMPLE_COLUMNS = ["physical_tile", "local_index", "epoch", "phase", "kind", "operation", "kernel", "start", "finish",
                  "cycles"]


def run(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, check=False)


def run_ok(*args):
    result = run(*args)
    if result.returncode != 0:
        raise AssertionError(f"{args} exited with {result.returncode}: {result.stderr}")
    return result


def csv_rows(text):
    return list(csv.reader(io.StringIO(text, newline="")))


def csv_records(text):
    return list(csv.DictReader(io.StringIO(text, newline="")))


def placed_samples(report):
    """Every sample of the report as a CSV row of strings, placed on the time
    axis by the documented rule, worked out here from `dump --json`: along a
    tile, each step starts where the one before ended plus the gap between
    their counters (mod 2^32); tiles lie apart by their first counters taken
    as signed 32-bit differences; the origin is the earliest start."""
    tiles = json.loads(run_ok("dump", report, "--json").stdout)["tiles"]
    firsts = [tile["samples"][0]["start_cycle"] for tile in tiles if tile["samples"]]
    offsets = []
    for tile in tiles:
        if tile["samples"]:
            offsets.append((tile["samples"][0]["start_cycle"] - firsts[0] + 2**31) % 2**32 - 2**31)
        else:
            offsets.append(None)
    origin = min((offset for offset in offsets if offset is not None), default=0)
    rows = []
    for tile, offset in zip(tiles, offsets):
        at = 0 if offset is None else offset - origin
        previous = None
        for sample in tile["samples"]:
            if previous is not None:
                at += (sample["start_cycle"] - previous["end_cycle"]) % 2**32
            cycles = (sample["end_cycle"] - sample["start_cycle"]) % 2**32
            step = sample["step"]
            rows.append([str(value) for value in (
                tile["physical_tile"], step["local_index"], step["epoch"], step["phase"], step["kind"],
                step["operation"], step["kernel"], at, at + cycles, cycles)])
            at += cycles
            previous = sample
    return rows


class Workspace:
    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="morvex-package-tables-"))
        self.demo, self.output = self.dir / "demo.mvx", self.dir / "demo.bin"
        self.tuned, self.tuned_output = self.dir / "tuned.mvx", self.dir / "tuned.bin"
        self.report, self.tuned_report = self.dir / "demo.prof", self.dir / "tuned.prof"
        run_ok("example", "--profiled", DEMO_TILES, "--runtime-output", self.output, "-o", self.demo)
        run_ok("example", "--profiled", DEMO_TILES, "--tuned", "--runtime-output", self.tuned_output, "-o",
               self.tuned)
        run_ok("profile", self.demo, self.output, "--clock-hz", CLOCK_HZ, "-o", self.report)
        run_ok("profile", self.tuned, self.tuned_output, "--clock-hz", CLOCK_HZ, "-o", self.tuned_report)

    def path(self, name):
        return self.dir / name


WS = None


def setUpModule():
    global WS
    WS = Workspace()


def tearDownModule():
    shutil.rmtree(WS.dir)


class SampleRowsTest(unittest.TestCase):
    """`profile-trace --format csv`: one row per sample."""

    def test_rows_are_the_samples_on_the_time_axis(self):
        out = WS.path("rows.csv")
        result = run_ok("profile-trace", WS.report, "-o", out)  # the extension chooses the format
        rows = csv_rows(out.read_text())
        self.assertEqual(rows[0], SAMPLE_COLUMNS)
        self.assertEqual(rows[1:], placed_samples(WS.report))
        self.assertEqual(result.stdout, f"{len(rows) - 1} rows of {DEMO_TILES} tiles written to {out}\n")
        # The latest end is the run's length, as every view has it.
        compared = json.loads(run_ok("profile-diff", WS.report, WS.report, "--json").stdout)
        self.assertEqual(max(int(row[8]) for row in rows[1:]), compared["device"]["run_length"]["a"])

    def test_tiles_and_window_choose_the_rows(self):
        every = placed_samples(WS.report)
        cases = [
            (["--tiles", "1-2"], lambda row: row[0] in ("1", "2")),
            (["--from", 5000, "--to", 9000],
             lambda row: int(row[7]) < 9000 and (int(row[8]) > 5000 or int(row[7]) >= 5000)),
            (["--tiles", "3", "--to", 4300], lambda row: row[0] == "3" and int(row[7]) < 4300),
        ]
        for args, chosen in cases:
            with self.subTest(args=args):
                text = run_ok("profile-trace", WS.report, "--format", "csv", "-o", "-", *args).stdout
                self.assertEqual(csv_rows(text)[1:], [row for row in every if chosen(row)])

    def test_a_run_column_names_the_run_on_every_row(self):
        text = run_ok("profile-trace", WS.report, "--format", "csv", "--run", 'night 3, "tuned"', "-o", "-",
                      "--tiles", "0").stdout
        lines = text.splitlines()
        self.assertEqual(lines[0], "run," + ",".join(SAMPLE_COLUMNS))
        self.assertTrue(all(line.startswith('"night 3, ""tuned""",0,') for line in lines[1:]))
        self.assertEqual(len(lines), 1 + 9)

    def test_refusals_warnings_and_failures(self):
        out = WS.path("refused.csv")
        out.write_text("kept\n")
        damaged = WS.path("damaged.prof")
        damaged.write_bytes(WS.report.read_bytes()[:-200])
        usage = [
            (["--format", "csv", "-o", WS.path("x.json")],
             "--format csv does not fit --output {}, which names --format chrome by its extension"
             .format(WS.path("x.json"))),
            (["--run", "a", "-o", WS.path("x.svg")], "--run applies to --format csv"),
        ]
        for args, message in usage:
            with self.subTest(args=args):
                result = run("profile-trace", WS.report, *args)
                self.assertEqual((result.returncode, result.stderr), (2, message + "\n"))
        failures = [
            ([WS.report, "--tiles", "9"], f"{WS.report}: the report has no tile in 9"),
            ([damaged], f"{damaged}: "),
            ([WS.demo], f"{WS.demo}: not a profile report (it holds an application package)"),
        ]
        for args, message in failures:
            with self.subTest(args=args):
                result = run("profile-trace", *args, "-o", out)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertEqual(out.read_text(), "kept\n")
                self.assertEqual(sorted(p.name for p in WS.dir.iterdir() if p.name.startswith(".refused")), [])
        # The same damage as profile-show finds.
        shown = run("profile-show", damaged)
        self.assertEqual(run("profile-trace", damaged, "-o", out).stderr, shown.stderr)
        result = run("profile-trace", WS.report, "-o", out, "--from", 10**9)
        self.assertEqual(result.returncode, 0)
        self.assertIn("warning: no step lies in the window from cycle 1000000000 (the run spans cycles 0 to ",
                      result.stderr)
        self.assertEqual(csv_rows(out.read_text()), [SAMPLE_COLUMNS])


class DiffTablesTest(unittest.TestCase):
    """`profile-diff --csv TABLE`: the figures of --json, one table at a time."""

    @classmethod
    def setUpClass(cls):
        cls.json = json.loads(run_ok("profile-diff", WS.report, WS.tuned_report, "--json").stdout)

    def table(self, name, *args):
        return csv_records(run_ok("profile-diff", WS.report, WS.tuned_report, "--csv", name, *args).stdout)

    def assert_change(self, record, prefix, change):
        self.assertEqual(int(record[prefix + "_a"]), change["a"])
        self.assertEqual(int(record[prefix + "_b"]), change["b"])
        self.assertEqual(int(record[prefix + "_change"]), change["change"])
        if change["ratio"] is None:
            self.assertEqual(record[prefix + "_ratio"], "")
        else:
            self.assertEqual(float(record[prefix + "_ratio"]), change["ratio"])
            self.assertIn(".", record[prefix + "_ratio"])

    def test_device_row(self):
        [record] = self.table("device")
        device = self.json["device"]
        self.assertEqual((record["a"], record["b"]), (str(WS.report), str(WS.tuned_report)))
        for prefix, key in [("clock_hz", "clock_hz"), ("tiles", "tiles"), ("steps", "steps"),
                            ("run_length", "run_length"), ("busiest_cycles", "busiest_cycles"),
                            ("cycles", "cycles")]:
            self.assert_change(record, prefix, device[key])
        for kind, change in device["cycles_by_kind"].items():
            self.assert_change(record, kind.lower() + "_cycles", change)
        for part in ["a", "b", "change", "ratio"]:
            self.assertEqual(float(record["imbalance_" + part]), device["imbalance"][part])

    def test_names_and_tiles(self):
        for key, first in [("kernels", "kernel"), ("operations", "operation")]:
            with self.subTest(table=key):
                records = self.table(key)
                self.assertEqual(len(records), self.json[first + "_count"])
                self.assertEqual([r[first] for r in records], [e["name"] for e in self.json[key]])
                for record, entry in zip(records, self.json[key]):
                    self.assertEqual(record["presence"], entry["presence"])
                    self.assert_change(record, "cycles", entry["cycles"])
                    self.assert_change(record, "steps", entry["steps"])
        records = self.table("tiles")
        self.assertEqual([int(r["physical_tile"]) for r in records], [t["physical_tile"] for t in self.json["tiles"]])
        for record, tile in zip(records, self.json["tiles"]):
            self.assert_change(record, "cycles", tile["cycles"])
            for kind, change in tile["cycles_by_kind"].items():
                self.assert_change(record, kind.lower() + "_cycles", change)
        # Fewer rows only when asked for.
        self.assertEqual(len(self.table("kernels", "--operations", 1)), 1)
        self.assertEqual(len(self.table("tiles", "--top", 2)), 2)

    def test_one_table_at_a_time(self):
        result = run("profile-diff", WS.report, WS.tuned_report, "--csv", "phases")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--csv: phases not in {device,kernels,operations,tiles}", result.stderr)
        result = run("profile-diff", WS.report, WS.tuned_report, "--csv", "kernels", "--json")
        self.assertEqual(result.returncode, 2)


class ShowTablesTest(unittest.TestCase):
    """`profile-show --csv TABLE` and `--json`: the figures of the text, as
    plain numbers, every row unless asked for fewer."""

    TABLES = {
        "device": ["report", "clock_hz", "tiles", "steps", "measured_tiles", "run_length", "busiest_tile",
                   "busiest_cycles", "mean_cycles", "imbalance", "cycles", "exchange_cycles", "compute_cycles",
                   "synchronization_cycles", "idle_cycles"],
        "kinds": ["kind", "cycles", "share"],
        "operations": ["operation", "kind", "cycles", "share", "steps"],
        "kernels": ["kernel", "cycles", "share", "steps"],
        "phases": ["epoch", "phase", "start", "finish", "span", "share", "slowest_tile", "slowest_work", "kernel",
                   "waiting", "tiles"],
        "tiles": ["physical_tile", "steps", "cycles", "exchange_cycles", "compute_cycles",
                  "synchronization_cycles", "idle_cycles"],
        "tile_operations": ["physical_tile", "operation", "kind", "cycles", "share", "steps"],
    }
    DECIMALS = {"mean_cycles", "imbalance", "share"}
    TEXTS = {"report", "kind", "operation", "kernel"}

    @classmethod
    def setUpClass(cls):
        cls.json = json.loads(run_ok("profile-show", WS.report, "--json").stdout)

    def table(self, name, *args):
        return csv_rows(run_ok("profile-show", WS.report, "--csv", name, *args).stdout)

    def test_each_table_is_its_json_list(self):
        for name, columns in self.TABLES.items():
            with self.subTest(table=name):
                rows = self.table(name)
                self.assertEqual(rows[0], columns)
                expected = [self.json["device"]] if name == "device" else self.json[name]
                self.assertEqual(len(rows) - 1, len(expected))
                self.assertGreater(len(expected), 0)
                for row, entry in zip(rows[1:], expected):
                    self.assertEqual(list(entry), columns)
                    for column, cell in zip(columns, row):
                        value = entry[column]
                        if value is None:
                            self.assertEqual(cell, "")
                        elif column in self.TEXTS:
                            self.assertEqual(cell, value)
                        elif column in self.DECIMALS:
                            self.assertRegex(cell, r"^[0-9]+\.[0-9]+$")
                            self.assertEqual(float(cell), value)
                        else:
                            self.assertRegex(cell, r"^[0-9]+$")
                            self.assertEqual(int(cell), value)

    def test_the_figures_are_those_the_text_prints(self):
        text = run_ok("profile-show", WS.report, "--phases", "--top", 1).stdout
        device = self.json["device"]
        self.assertIn(f"run length  {device['run_length']} cycles", text)
        self.assertIn(f"busiest     tile {device['busiest_tile']}, its steps {device['busiest_cycles']} cycles", text)
        for kernel in self.json["kernels"]:
            self.assertRegex(text, rf"\n    {kernel['kernel']} +{kernel['cycles']} +[0-9.]+ % +{kernel['steps']}\n")
        for phase in self.json["phases"][:3]:
            kernel = phase["kernel"] or "-"
            slowest = "-" if phase["slowest_tile"] is None else phase["slowest_tile"]
            self.assertRegex(text, rf"\n +{phase['epoch']} +{phase['phase']} +{phase['span']} .* {slowest} +"
                                   rf"{phase['slowest_work']} +{re.escape(kernel)} +{phase['waiting']} +"
                                   rf"{phase['tiles']}\n")
        busiest = self.json["tiles"][0]
        self.assertIn(f"\ntile {busiest['physical_tile']}: {busiest['steps']} steps, {busiest['cycles']} cycles", text)
        # Every operation, and a kind's cycles add up to the device's.
        self.assertEqual(self.json["operation_count"], len(self.json["operations"]))
        self.assertEqual(sum(o["cycles"] for o in self.json["operations"]), device["cycles"])
        self.assertEqual(sum(t["cycles"] for t in self.json["tiles"]), device["cycles"])
        self.assertEqual(len(self.json["tiles"]), DEMO_TILES)

    def test_fewer_rows_when_asked_and_a_run_column(self):
        self.assertEqual(len(self.table("operations", "--operations", 2)), 1 + 2)
        self.assertEqual(len(self.table("phases", "--phases=1")), 1 + 1)
        self.assertEqual([row[0] for row in self.table("tiles", "--tile", "2,3", "--sort", "tile")[1:]], ["2", "3"])
        busiest = self.table("tile_operations", "--top", 1)[1:]
        self.assertEqual({row[0] for row in busiest}, {str(self.json["tiles"][0]["physical_tile"])})
        self.assertEqual(len(busiest), self.json["tiles"][0]["steps"])  # one step of each operation here
        rows = self.table("kernels", "--run", "night 3, tuned")
        self.assertEqual(rows[0], ["run"] + self.TABLES["kernels"])
        self.assertTrue(all(row[0] == "night 3, tuned" for row in rows[1:]))
        shown = json.loads(run_ok("profile-show", WS.report, "--json", "--run", "n3").stdout)
        self.assertEqual(shown["run"], "n3")

    def test_refusals(self):
        cases = [
            (["--run", "x"], "--run applies to --csv and --json"),
            (["--csv", "samples"], None),
            (["--csv", "kernels", "--json"], None),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run("profile-show", WS.report, *args)
                self.assertEqual(result.returncode, 2)
                if message:
                    self.assertEqual(result.stderr, message + "\n")


class InfoJsonTest(unittest.TestCase):
    """`info --json`: the summary's figures, every list in full."""

    def test_a_package(self):
        info = json.loads(run_ok("info", WS.demo, "--json").stdout)
        dumped = json.loads(run_ok("dump", WS.demo, "--json").stdout)
        self.assertEqual(info["package"], str(WS.demo))
        self.assertEqual(info["tiles"], len(dumped["tiles"]))
        segments = [segment for tile in dumped["tiles"] for segment in tile["segments"]]
        self.assertEqual(info["segment_bytes"], sum(int(segment["memory_size"]) for segment in segments))
        self.assertEqual([(b["kind"], b["name"]) for b in info["bindings"]],
                         [(kind, b["name"]) for kind in ["input", "output", "weight"] for b in dumped[kind + "s"]])
        self.assertEqual(sum(group["plans"] for group in info["profile_plans"]), len(dumped["profile_tiles"]))
        self.assertNotIn("tile_detail", info)
        detail = json.loads(run_ok("info", WS.demo, "--json", "--tile", "1-2").stdout)["tile_detail"]
        self.assertEqual([tile["physical_tile"] for tile in detail], [1, 2])
        plan = next(p for p in dumped["profile_tiles"] if p["physical_tile"] == 1)
        self.assertEqual([step["operation"] for step in detail[0]["profile_plan"]],
                         [step["operation"] for step in plan["steps"]])

    def test_a_report(self):
        info = json.loads(run_ok("info", WS.report, "--json", "--tile", "0").stdout)
        dumped = json.loads(run_ok("dump", WS.report, "--json").stdout)
        self.assertEqual((info["profile_report"], info["clock_hz"], info["tiles"]),
                         (str(WS.report), CLOCK_HZ, DEMO_TILES))
        self.assertEqual(info["samples"], sum(len(tile["samples"]) for tile in dumped["tiles"]))
        self.assertEqual([s["start_cycle"] for s in info["tile_detail"][0]["samples"]],
                         [s["start_cycle"] for s in dumped["tiles"][0]["samples"]])
        result = run("info", WS.report, "--json", "--tile", "9")
        self.assertEqual((result.returncode, result.stdout), (1, ""))


class PrintedOutputTest(unittest.TestCase):
    """-o FILE on every command that prints: the same text, written beside
    the file and renamed into place."""

    def test_the_file_holds_what_standard_output_would(self):
        commands = [
            ["validate", WS.demo],
            ["info", WS.demo],
            ["dump", WS.report, "--json"],
            ["diff", WS.demo, WS.tuned],
            ["profile-show", WS.report, "--phases"],
            ["profile-diff", WS.report, WS.tuned_report],
            ["profile-diff", WS.report, WS.tuned_report, "--csv", "tiles"],
            ["profile-show", WS.report, "--csv", "phases"],
            ["info", WS.report, "--json"],
            ["memory", WS.demo, "--csv", "--run", "night 3"],
            ["memory", WS.demo, WS.tuned, "--json"],
            # Over the budget: status 1, and the map is still written whole.
            ["memory", WS.demo, "--fail-above", "50"],
        ]
        out = WS.path("printed.txt")
        for args in commands:
            with self.subTest(args=args):
                printed = run(*args)
                self.assertIn(printed.returncode, (0, 1))
                written = run(*args, "-o", out)
                self.assertEqual((written.returncode, written.stdout), (printed.returncode, ""))
                self.assertEqual(out.read_text(), printed.stdout)
                self.assertEqual(run(*args, "--output", "-").stdout, printed.stdout)

    def test_a_failure_keeps_the_destination(self):
        out = WS.path("kept.txt")
        bad = WS.path("bad.mvx")
        bad.write_bytes(b"\0" * 64)
        for args in [["info", bad], ["dump", bad], ["profile-show", WS.demo], ["diff", WS.demo, bad],
                     ["profile-diff", WS.report, WS.demo], ["memory", bad, "--csv"]]:
            with self.subTest(args=args):
                out.write_text("kept\n")
                result = run(*args, "-o", out)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(out.read_text(), "kept\n")
                self.assertFalse([p for p in WS.dir.iterdir() if p.name.startswith(".kept")])
        # validate writes the lines of the packages that are valid, and says 1.
        result = run("validate", WS.demo, bad, "-o", out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(out.read_text(), f"{WS.demo}: valid package, compiler 0.1.0, {DEMO_TILES} tiles\n")

    def test_an_output_is_no_input(self):
        result = run("profile-show", WS.report, "-o", WS.report)
        self.assertEqual((result.returncode, result.stderr),
                         (2, f"--output {WS.report} is the same file as REPORT {WS.report}\n"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = sys.argv.pop(1)
    unittest.main()
