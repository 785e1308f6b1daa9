#!/usr/bin/env python3
"""A night's runs in a real database engine. Fifty demo runs (programs of
different sizes, each built once and once more with the tuned kernel) are
profiled and exported by the tool as a folder of CSV tables, as the README's
"Many runs" shows; DuckDB (engine_queries.mjs, on Node) asks them the
questions of one run, over the CSV files and over the Parquet copy it writes
and reads back; pandas asks the same of the CSV files. Every answer must be
what the tool itself printed for the same files: the cycles of each kernel
in each run, what changed between a program's two builds, the phases that
bound each run (longest first, with its slowest tile) and each run's
fullest tiles, as profile-diff, profile-show and memory print them.

Usage: test_engine.py MORVEX_PACKAGE NODE NPM_PREFIX README
"""

import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOL = NODE = NPM_PREFIX = README = ""  # set from the command line
QUERIES = Path(__file__).with_name("engine_queries.mjs")
CLOCK_HZ = "1GHz"
# 25 programs of different sizes, each run twice: built as it is and with
# the tuned kernel. Small, so that the whole test takes seconds.
SIZES = list(range(1, 21)) + [24, 32, 40, 48, 64]
BUILDS = ["first", "tuned"]


def tool(*args):
    result = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"morvex-package {' '.join(map(str, args))}: {result.stderr}")
    return result.stdout


def run_name(size, build):
    return f"p{size:02d}-{build}"


def export_run(night, raw, size, build):
    """One run as a night's job leaves it, and exported: the tool's commands
    of the README's "Many runs"."""
    run = run_name(size, build)
    package, output, report = raw / f"{run}.mvx", raw / f"{run}.bin", raw / f"{run}.prof"
    tuned = ["--tuned"] if build == "tuned" else []
    tool("example", "--profiled", size, *tuned, "--runtime-output", output, "-o", package)
    tool("profile", package, output, "--clock-hz", CLOCK_HZ, "-o", report)
    tool("profile-trace", report, "--format", "csv", "--run", run, "-o", night / "samples" / f"{run}.csv")
    for table in ["kernels", "phases"]:
        tool("profile-show", report, "--csv", table, "--run", run, "-o", night / table / f"{run}.csv")
    tool("memory", package, "--csv", "--run", run, "-o", night / "memory" / f"{run}.csv")
    return run


def fullest_tiles(package):
    """The three fullest tiles of a package as the memory command prints
    them: (tile, used bytes), fullest first."""
    document = json.loads(tool("memory", package, "--json", "--top", 3))
    used = {tile["physical_tile"]: tile["used"] for tile in document["tile_map"]}
    return [(tile, used[tile]) for tile in document["fullest_tiles"]]


def readme_query():
    """The README's DuckDB query: the sql block of its "Many runs" section."""
    text = Path(README).read_text()
    section = text[text.index("## Many runs"):]
    return re.search(r"```sql\n(.*?)```", section, re.S).group(1)


def pandas_kernels(samples):
    per_run = samples.groupby(["run", "kernel"])["cycles"].sum()  # steps without a kernel: NaN, left out
    return {(run, kernel): int(cycles) for (run, kernel), cycles in per_run.items()}


def pandas_phases(samples):
    """What bounds each run, as engine_queries.mjs asks DuckDB."""
    import pandas as pd
    samples = samples.assign(
        work=samples["cycles"].where(samples["kind"].isin(["Exchange", "Compute"]), 0),
        sync=samples["cycles"].where(samples["kind"] == "Synchronization", 0))
    keys = ["run", "epoch", "phase"]
    parts = samples.groupby(keys + ["physical_tile"]).agg(
        first=("start", "min"), last=("finish", "max"), work=("work", "sum"), sync=("sync", "sum")).reset_index()
    kernels = samples.dropna(subset=["kernel"]).groupby(keys + ["physical_tile", "kernel"])["cycles"].sum()
    kernels = kernels.reset_index().sort_values(["cycles", "kernel"], ascending=[False, True])
    busiest = kernels.drop_duplicates(keys + ["physical_tile"]).set_index(keys + ["physical_tile"])["kernel"]
    found = {}
    for key, group in parts.groupby(keys):
        group = group.sort_values(["work", "physical_tile"], ascending=[False, True])
        slowest = group.iloc[0] if group.iloc[0]["work"] > 0 else None
        kernel = None
        if slowest is not None:
            kernel = busiest.get((*key, slowest["physical_tile"]))
        found.setdefault(key[0], []).append({
            "epoch": int(key[1]), "phase": int(key[2]),
            "span": int(group["last"].max() - group["first"].min()),
            "slowest_tile": None if slowest is None else int(slowest["physical_tile"]),
            "slowest_work": int(group["work"].max()),
            "kernel": None if kernel is None or pd.isna(kernel) else kernel,
            "waiting": int(group["sync"].sum() - (0 if slowest is None else slowest["sync"])),
            "tiles": len(group)})
    for run in found:
        found[run].sort(key=lambda p: (-p["span"], -p["slowest_work"], p["epoch"], p["phase"]))
    return found


class EngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="morvex-package-engine-"))
        cls.night, cls.raw = cls.dir / "night", cls.dir / "raw"
        for table in ["samples", "kernels", "phases", "memory"]:
            (cls.night / table).mkdir(parents=True)
        cls.raw.mkdir()
        jobs = [(size, build) for size in SIZES for build in BUILDS]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            cls.runs = list(pool.map(lambda job: export_run(cls.night, cls.raw, *job), jobs))
            # What the tool itself says of each program's two runs.
            cls.diffs = dict(zip(SIZES, pool.map(lambda size: json.loads(tool(
                "profile-diff", cls.raw / f"{run_name(size, 'first')}.prof",
                cls.raw / f"{run_name(size, 'tuned')}.prof", "--json")), SIZES)))
            cls.fullest = dict(zip(cls.runs, pool.map(lambda run: fullest_tiles(cls.raw / f"{run}.mvx"), cls.runs)))
        query = cls.dir / "kernels.sql"
        query.write_text(readme_query())
        result = subprocess.run([NODE, QUERIES, NPM_PREFIX, cls.night, query], capture_output=True, text=True,
                                check=False, timeout=300)
        if result.returncode != 0:
            raise AssertionError(f"engine_queries.mjs: {result.stderr}")
        cls.engine = json.loads(result.stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_fifty_runs_of_different_sizes_and_builds(self):
        self.assertGreaterEqual(len(self.runs), 50)
        self.assertEqual(len(set(self.runs)), len(self.runs))
        self.assertEqual(len(glob.glob(str(self.night / "samples" / "*.csv"))), len(self.runs))

    def test_the_engine_reads_the_columns_as_their_types(self):
        types = dict(self.engine["columns"]["samples"])
        for column in ["physical_tile", "local_index", "epoch", "phase", "start", "finish", "cycles"]:
            self.assertEqual(types[column], "BIGINT", column)
        for column in ["run", "kind", "operation", "kernel"]:
            self.assertEqual(types[column], "VARCHAR", column)

    def kernels_of_the_tool(self):
        """Each run's kernels as profile-diff printed them: A is the first
        build, B the tuned one."""
        found = {}
        for size, diff in self.diffs.items():
            self.assertEqual(diff["kernel_count"], len(diff["kernels"]))
            for entry in diff["kernels"]:
                for side, build in [("a", "first"), ("b", "tuned")]:
                    if entry["cycles"][side] != 0:
                        found[(run_name(size, build), entry["name"])] = entry["cycles"][side]
        return found

    def test_kernel_cycles_per_run(self):
        expected = self.kernels_of_the_tool()
        for source in ["csv", "parquet"]:
            for question in ["kernels", "kernels_again"]:
                with self.subTest(source=source, question=question):
                    answer = self.engine[source][question]
                    got = {(run, kernel): int(cycles) for run, kernel, cycles in answer}
                    self.assertEqual(got, expected)
        # The README's order: each run's busiest kernel first.
        runs = [row[0] for row in self.engine["csv"]["kernels"]]
        self.assertEqual(runs, sorted(runs))

    def test_what_changed_between_builds(self):
        expected = {}
        for size, diff in self.diffs.items():
            for entry in diff["kernels"]:
                expected[(f"p{size:02d}", entry["name"])] = (entry["cycles"]["a"], entry["cycles"]["b"])
        for source in ["csv", "parquet"]:
            got = {(program, kernel): (int(a), int(b)) for program, kernel, a, b in self.engine[source]["kernel_changes"]}
            self.assertEqual(got, expected, source)

    def test_kernel_cycles_as_profile_show_prints_them(self):
        shown = {(run, kernel): int(cycles) for run, kernel, cycles, _share, _steps in self.engine["csv"]["kernels_table"]}
        self.assertEqual(shown, self.kernels_of_the_tool())
        got = {(run, kernel): int(cycles) for run, kernel, cycles in self.engine["csv"]["kernels"]}
        self.assertEqual(got, shown)

    def test_the_slowest_phases_as_profile_show_prints_them(self):
        shown = {}
        for (run, epoch, phase, _start, _finish, span, _share, slowest, work, kernel, waiting,
             tiles) in self.engine["csv"]["phases_table"]:
            shown.setdefault(run, []).append({
                "epoch": int(epoch), "phase": int(phase), "span": int(span),
                "slowest_tile": None if slowest is None else int(slowest), "slowest_work": int(work),
                "kernel": kernel, "waiting": int(waiting), "tiles": int(tiles)})
        for phases in shown.values():  # the tool's order: the longest first
            phases.sort(key=lambda p: (-p["span"], -p["slowest_work"], p["epoch"], p["phase"]))
        self.assertEqual(set(shown), set(self.runs))
        self.assertEqual(self.engine_phases(), shown)

    def test_the_parquet_copy_reads_back_equal(self):
        for table, counts in self.engine["counts"].items():
            with self.subTest(table=table):
                self.assertEqual(int(counts["csv"]), int(counts["parquet"]))
                self.assertGreater(int(counts["csv"]), 0)
                self.assertEqual((int(counts["only_csv"]), int(counts["only_parquet"])), (0, 0))
        self.assertEqual(self.engine["csv"], self.engine["parquet"])

    def test_the_fullest_tiles_as_the_memory_command_prints_them(self):
        for source in ["csv", "parquet"]:
            found = {}
            for run, tile, used in self.engine[source]["fullest_tiles"]:
                found.setdefault(run, []).append((int(tile), int(used)))
            self.assertEqual(found, self.fullest, source)

    def engine_phases(self):
        found = {}
        for run, epoch, phase, span, slowest, work, kernel, waiting, tiles in self.engine["csv"]["phases"]:
            found.setdefault(run, []).append({
                "epoch": int(epoch), "phase": int(phase), "span": int(span),
                "slowest_tile": None if slowest is None else int(slowest), "slowest_work": int(work),
                "kernel": kernel, "waiting": int(waiting), "tiles": int(tiles)})
        return found

    def test_pandas_asks_the_same_of_the_csv_files(self):
        try:
            import pandas as pd
        except ImportError:
            self.skipTest("pandas is not installed (python3-pandas)")
        samples = pd.concat([pd.read_csv(path) for path in sorted(glob.glob(str(self.night / "samples" / "*.csv")))])
        self.assertEqual(len(samples), int(self.engine["counts"]["samples"]["csv"]))
        self.assertEqual(pandas_kernels(samples), self.kernels_of_the_tool())
        self.assertEqual(pandas_phases(samples), self.engine_phases())
        memory = pd.concat([pd.read_csv(path) for path in sorted(glob.glob(str(self.night / "memory" / "*.csv")))])
        used = memory[memory["kind"] != "free"].groupby(["run", "physical_tile"])["bytes"].sum().reset_index()
        used = used.sort_values(["run", "bytes", "physical_tile"], ascending=[True, False, True])
        self.assertEqual({run: [(int(t), int(b)) for t, b in zip(group["physical_tile"][:3], group["bytes"][:3])]
                          for run, group in used.groupby("run")}, self.fullest)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    TOOL, NODE, NPM_PREFIX, README = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main()
