"""Profile samples as a NumPy structured array, checked against the records
and against what `morvex-package profile-show` reports."""

import re

import pytest

import morvex_package as mp
from conftest import CLOCK_HZ, DEMO_TILES, run_tool

np = pytest.importorskip("numpy")

COLUMNS = ["physical_tile", "local_index", "phase", "epoch", "kind", "start_cycle", "end_cycle",
           "exchange_event_cycles", "operation", "kernel"]


@pytest.fixture(scope="module")
def report(files):
    app = mp.Application.read(files.demo)
    return app.profile_report(files.runtime_output.read_bytes(), CLOCK_HZ)


def test_shape_dtype_and_values_follow_the_records(report):
    array = report.sample_array()
    names = report.sample_names()
    samples = [(tile.physical_tile, sample) for tile in report.tiles for sample in tile.samples]
    assert array.shape == (len(samples),) and len(samples) > 0
    assert list(array.dtype.names) == COLUMNS
    assert array.dtype["kind"] == np.dtype("<u2") and array.dtype["start_cycle"] == np.dtype("<u4")
    for row, (tile, sample) in zip(array, samples):
        assert tuple(row.tolist()[:-2]) == (tile, sample.step.local_index, sample.step.phase, sample.step.epoch,
                                            int(sample.step.kind), sample.start_cycle, sample.end_cycle,
                                            sample.step.exchange_event_cycles)
        assert (names.operations[row["operation"]], names.kernels[row["kernel"]]) == (
            sample.step.operation, sample.step.kernel)
    # Each name once, in order of first appearance.
    in_order = lambda values: list(dict.fromkeys(values))
    assert names.kernels == in_order(sample.step.kernel for _, sample in samples) and len(names.kernels) > 1
    assert names.operations == in_order(sample.step.operation for _, sample in samples)


def test_tile_arrays_are_slices_of_the_report_array(report):
    array = report.sample_array()
    for tile in report.tiles:
        part = tile.sample_array()
        assert part.shape == (len(tile.samples),)
        mine = array[array["physical_tile"] == tile.physical_tile]
        columns = COLUMNS[:-2]  # the codes of a tile's array number its own names
        assert np.array_equal(part[columns], mine[columns])
        names, all_names = tile.sample_names(), report.sample_names()
        assert [names.kernels[code] for code in part["kernel"]] == [all_names.kernels[c] for c in mine["kernel"]]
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


def test_cycles_per_kernel_from_the_array_equal_a_loop_over_the_records(report):
    array, names = report.sample_array(), report.sample_names()
    cycles = (array["end_cycle"] - array["start_cycle"]).astype(np.uint64)
    per_kernel = np.bincount(array["kernel"], weights=cycles, minlength=len(names.kernels))
    looped = {}
    for tile in report.tiles:
        for sample in tile.samples:
            looped[sample.step.kernel] = looped.get(sample.step.kernel, 0) + (
                (sample.end_cycle - sample.start_cycle) % 2**32)
    assert dict(zip(names.kernels, per_kernel.astype(int).tolist())) == looped


def test_to_pandas_gives_categorical_columns(report):
    pd = pytest.importorskip("pandas")
    frame = report.to_pandas()
    array, names = report.sample_array(), report.sample_names()
    assert list(frame.columns) == COLUMNS + ["cycles", "start", "finish"] and len(frame) == len(array)
    assert list(frame["kind"].cat.categories) == [kind.name for kind in mp.ProfileStepKind]
    assert frame["kind"].tolist() == [mp.ProfileStepKind(k).name for k in array["kind"]]
    assert list(frame["kernel"].cat.categories) == names.kernels
    assert frame["kernel"].tolist() == [names.kernels[k] for k in array["kernel"]]
    assert frame["operation"].tolist() == [names.operations[k] for k in array["operation"]]
    assert frame["cycles"].tolist() == ((array["end_cycle"] - array["start_cycle"])).tolist()
    by_kind = frame.groupby("kind")["cycles"].sum()
    assert by_kind["Exchange"] == int(frame["cycles"][array["kind"] == 0].sum())
    assert isinstance(mp.ProfileReport().to_pandas(), pd.DataFrame)


def test_a_tiles_frame_is_its_rows_of_the_reports(report):
    pytest.importorskip("pandas")
    tile = report.tiles[1]
    frame = tile.to_pandas()
    whole = report.to_pandas()
    rows = whole[whole["physical_tile"] == tile.physical_tile].reset_index(drop=True)
    assert len(frame) == len(tile.samples) > 0
    for column in ["kind", "operation", "kernel"]:
        assert frame[column].tolist() == rows[column].tolist()
    assert frame["cycles"].tolist() == rows["cycles"].tolist()
