"""Profile samples as a NumPy structured array, checked against the records
and against what `morvex-package profile-show` reports."""

import re

import pytest

import morvex_package as mp
from conftest import CLOCK_HZ, DEMO_TILES, run_tool

np = pytest.importorskip("numpy")

COLUMNS = ["physical_tile", "local_index", "phase", "epoch", "kind", "start_cycle", "end_cycle",
           "exchange_event_cycles"]


@pytest.fixture(scope="module")
def report(files):
    app = mp.Application.read(files.demo)
    return app.profile_report(files.runtime_output.read_bytes(), CLOCK_HZ)


def test_shape_dtype_and_values_follow_the_records(report):
    array = report.sample_array()
    samples = [(tile.physical_tile, sample) for tile in report.tiles for sample in tile.samples]
    assert array.shape == (len(samples),) and len(samples) > 0
    assert list(array.dtype.names) == COLUMNS
    assert array.dtype["kind"] == np.dtype("<u2") and array.dtype["start_cycle"] == np.dtype("<u4")
    for row, (tile, sample) in zip(array, samples):
        assert tuple(row.tolist()) == (tile, sample.step.local_index, sample.step.phase, sample.step.epoch,
                                       int(sample.step.kind), sample.start_cycle, sample.end_cycle,
                                       sample.step.exchange_event_cycles)


def test_tile_arrays_are_slices_of_the_report_array(report):
    array = report.sample_array()
    for tile in report.tiles:
        part = tile.sample_array()
        assert part.shape == (len(tile.samples),)
        assert np.array_equal(part, array[array["physical_tile"] == tile.physical_tile])
    assert mp.ProfileReport().sample_array().shape == (0,)


def parse_profile_show(text):
    """{tile: (steps, cycles, {kind name: cycles})} from profile-show, with
    the device-wide kind table under the key "all"."""
    tiles = {"all": (None, None, {})}
    current = "all"
    for line in text.splitlines():
        header = re.match(r"tile (\d+): (\d+) steps?, (\d+) cycles?", line)
        if header:
            current = int(header[1])
            tiles[current] = (int(header[2]), int(header[3]), {})
            continue
        row = re.match(r"\s+(Exchange|Compute|Synchronization|Idle)\s+(\d+)\s+\d", line)
        if row and row[1] not in tiles[current][2]:
            tiles[current][2][row[1]] = int(row[2])
    return tiles


def test_array_sums_agree_with_profile_show(files, report):
    shown = parse_profile_show(run_tool("profile-show", files.report, "--tile", f"0-{DEMO_TILES - 1}"))
    assert len(shown) == DEMO_TILES + 1
    array = report.sample_array()
    cycles = array["end_cycle"] - array["start_cycle"]  # uint32: right across a counter wrap
    assert cycles.dtype == np.uint32
    for tile, (steps, total, by_kind) in shown.items():
        mine = np.full(array.shape, True) if tile == "all" else array["physical_tile"] == tile
        if tile != "all":
            assert int(mine.sum()) == steps
            assert int(cycles[mine].sum(dtype=np.uint64)) == total
        for kind in mp.ProfileStepKind:
            of_kind = mine & (array["kind"] == kind)
            assert int(cycles[of_kind].sum(dtype=np.uint64)) == by_kind[kind.name], (tile, kind)
