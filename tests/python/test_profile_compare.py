"""compare_profiles: the library's comparison of two reports, as plain
Python values, against the tool's `profile-diff --json` on the same files
(which prints the same comparison, cut to its --operations and --top)."""

import json

import pytest

import morvex_package as mp

from conftest import CLOCK_HZ, DEMO_TILES, run_tool


@pytest.fixture(scope="module")
def tuned(files):
    package, output, report = (files.dir / n for n in ("tuned.mvx", "tuned.bin", "tuned.prof"))
    run_tool("example", "--profiled", DEMO_TILES, "--tuned", "--runtime-output", output, "-o", package)
    run_tool("profile", package, output, "--clock-hz", CLOCK_HZ, "-o", report)
    return report


def test_the_same_comparison_as_the_tool(files, tuned):
    diff = mp.compare_profiles(mp.ProfileReport.read(files.report), mp.ProfileReport.read(tuned))
    shown = json.loads(run_tool("profile-diff", files.report, tuned, "--json", "--operations", 100, "--top", 100))
    for key in ("kernels", "operations", "tiles"):
        assert diff[key] == shown[key]
    assert diff["device"] == {k: v for k, v in shown["device"].items() if k != "imbalance"} | {
        "imbalance": {"a": shown["device"]["imbalance"]["a"], "b": shown["device"]["imbalance"]["b"]}}
    assert diff["kernels"][1]["presence"] == "second only"


def test_changes_are_exact_python_ints():
    big = mp.ProfileReport(tiles=[mp.TileProfile(physical_tile=0, samples=[
        mp.CycleSample(start_cycle=0, end_cycle=2**32 - 1) for _ in range(3)])])
    diff = mp.compare_profiles(big, mp.ProfileReport())
    assert diff["device"]["cycles"] == {"a": 3 * (2**32 - 1), "b": 0, "change": -3 * (2**32 - 1), "ratio": 0.0}
    assert diff["tiles"] == [{"physical_tile": 0, "presence": "first only",
                              "cycles": diff["device"]["cycles"], "cycles_by_kind": diff["tiles"][0]["cycles_by_kind"]}]
    assert diff["tiles"][0]["cycles_by_kind"]["Exchange"]["change"] == -3 * (2**32 - 1)
    assert mp.compare_profiles(mp.ProfileReport(), mp.ProfileReport())["device"]["run_length"]["ratio"] is None
    with pytest.raises(TypeError):
        mp.compare_profiles(big, None)


def test_a_summary_has_the_tools_run_length(files, tuned):
    report = mp.ProfileReport.read(files.report)
    summary = report.summary()
    # The run spans every tile's steps on one time axis; the demo's tiles
    # start apart, so the busiest tile's work is shorter.
    shown = run_tool("profile-show", files.report)
    assert f"\nrun length  {summary['run_length']} cycles" in shown
    assert f"\nbusiest     tile {summary['busiest_tile']}, its steps {summary['busiest_cycles']} cycles" in shown
    assert summary["run_length"] > summary["busiest_cycles"]
    assert summary["imbalance"] == pytest.approx(summary["busiest_cycles"] / summary["mean_cycles"])
    assert summary["cycles"] == sum(sample.cycles for tile in report.tiles for sample in tile.samples)
    assert summary["tiles"] == DEMO_TILES and len(summary["by_tile"]) == DEMO_TILES
    diff = mp.compare_profiles(report, mp.ProfileReport.read(tuned))
    assert diff["device"]["run_length"]["a"] == summary["run_length"]
    assert diff["device"]["busiest_cycles"]["a"] == summary["busiest_cycles"]
    assert mp.ProfileReport().summary()["run_length"] == 0
