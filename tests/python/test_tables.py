"""The long tables of to_pandas(): a report's samples on the run's time axis
(the rows of `morvex-package profile-trace --format csv`), their metadata
and exchange activities keyed to them, and a package's segments, bindings
and slices, each checked against the records."""

import csv
import io

import pytest

import morvex_package as mp
from conftest import CLOCK_HZ, run_tool

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def app(files):
    return mp.Application.read(files.demo)


@pytest.fixture(scope="module")
def report(app, files):
    return app.profile_report(files.runtime_output.read_bytes(), CLOCK_HZ)


def csv_rows(report_file, *args):
    return list(csv.DictReader(io.StringIO(run_tool("profile-trace", report_file, "--format", "csv", "-o", "-",
                                                    *args))))


def wrapped_report():
    """Two tiles whose counters wrap: the second started first, just below
    2^32, and its second step lasts across the wrap; the first started after
    the wrap. Names and metadata need quoting in CSV."""
    def step(index, kind, operation, kernel=""):
        return mp.ProfileStep(local_index=index, kind=kind, operation=operation, kernel=kernel,
                              metadata=[mp.ProfileMetadata(name="bytes", value=str(64 * (index + 1)))])

    compute, exchange = mp.ProfileStepKind.Compute, mp.ProfileStepKind.Exchange
    return mp.ProfileReport(clock_hz=0, tiles=[
        mp.TileProfile(physical_tile=7, samples=[
            mp.CycleSample(step=step(0, exchange, 'in, "quoted"'), start_cycle=10, end_cycle=30),
            mp.CycleSample(step=step(1, compute, " mm", "k\nl"), start_cycle=30, end_cycle=50),
        ]),
        mp.TileProfile(physical_tile=3, samples=[
            mp.CycleSample(step=step(0, compute, "mm", "k"), start_cycle=2**32 - 100, end_cycle=2**32 - 40),
            mp.CycleSample(step=step(1, exchange, "out"), start_cycle=2**32 - 40, end_cycle=25),
        ]),
    ])


def test_samples_are_the_csv_rows_of_the_tool(report, files, tmp_path):
    for subject, path in [(report, files.report), (wrapped_report(), tmp_path / "wrapped.prof")]:
        if subject is not report:
            subject.write(path)
        frame = subject.to_pandas()
        rows = csv_rows(path)
        assert frame.index.name == "sample" and len(frame) == len(rows) > 0
        columns = list(rows[0])
        assert set(columns) <= set(frame.columns)
        shown = [{name: ("" if value == "" else str(value)) for name, value in row.items()}
                 for row in frame[columns].astype(str).replace({"nan": ""}).to_dict("records")]
        assert shown == rows
        assert (frame["finish"] - frame["start"] == frame["cycles"]).all()


def test_the_wrapped_counters_keep_the_time_line_rising():
    frame = wrapped_report().to_pandas()
    # Tile 3 started 110 cycles before tile 7, across the wrap: it is the origin.
    assert frame[["physical_tile", "start", "finish", "cycles"]].values.tolist() == [
        [7, 110, 130, 20], [7, 130, 150, 20], [3, 0, 60, 60], [3, 60, 125, 65]]
    alone = wrapped_report().tiles[1].to_pandas()
    assert alone["start"].tolist() == [0, 60] and alone["finish"].tolist() == [60, 125]


def test_metadata_and_activities_join_their_samples(report):
    samples = report.to_pandas()
    steps = [(tile.physical_tile, sample.step) for tile in report.tiles for sample in tile.samples]
    metadata = report.to_pandas("metadata")
    assert list(metadata.columns) == ["sample", "physical_tile", "local_index", "name", "value"]
    expected = [(row, tile, step.local_index, entry.name, entry.value)
                for row, (tile, step) in enumerate(steps) for entry in step.metadata]
    assert [tuple(row) for row in metadata.astype(object).values.tolist()] == expected and expected
    activities = report.to_pandas("exchange_activities")
    assert list(activities.columns) == ["sample", "physical_tile", "local_index", "kind", "start_cycle", "end_cycle",
                                        "cycles"]
    expected = [(row, tile, step.local_index, activity.kind.name, activity.start_cycle, activity.end_cycle,
                 (activity.end_cycle - activity.start_cycle) % 2**32)
                for row, (tile, step) in enumerate(steps) for activity in step.exchange_activities]
    assert [tuple(row) for row in activities.astype(object).values.tolist()] == expected and expected
    assert list(activities["kind"].cat.categories) == [kind.name for kind in mp.ProfileExchangeActivityKind]
    # The key joins each row to its step: bytes per cycle of the exchange steps.
    joined = samples.join(metadata[metadata["name"] == "bytes"].set_index("sample")[["value"]], how="inner")
    assert (joined["kind"] == "Exchange").all() and len(joined) > 0
    assert (joined["value"].astype(str).astype(int) / joined["cycles"] > 0).all()
    tile = report.tiles[1]
    assert tile.to_pandas("metadata")["sample"].max() < len(tile.samples)


def test_package_tables_follow_the_records(app):
    segments = app.to_pandas("segments")
    assert segments.values.tolist() == [
        [tile.physical_tile, place, segment.address, segment.memory_size, len(segment.data), segment.flags]
        for tile in app.tiles for place, segment in enumerate(tile.segments)]
    assert list(segments.columns) == ["physical_tile", "segment", "address", "memory_size", "data_size", "flags"]
    kinds = [("input", app.inputs), ("output", app.outputs), ("weight", app.weights)]
    bindings = app.to_pandas("bindings")
    assert list(bindings.columns) == ["kind", "binding", "dtype", "shape", "slices", "size"]
    assert bindings.astype(object).values.tolist() == [
        [kind, binding.name, binding.dtype, tuple(binding.shape), len(binding.slices), mp.binding_size(binding)]
        for kind, bindings_of_kind in kinds for binding in bindings_of_kind]
    slices = app.to_pandas("slices")
    assert list(slices.columns) == ["kind", "binding", "slice", "physical_tile", "tile_address", "file_offset",
                                    "size"]
    assert slices.astype(object).values.tolist() == [
        [kind, binding.name, place, piece.tile, piece.tile_address, piece.file_offset, piece.size]
        for kind, bindings_of_kind in kinds for binding in bindings_of_kind
        for place, piece in enumerate(binding.slices)]
    # Slices join their binding by name, and add up to its size where they lie back to back.
    sizes = slices.groupby("binding", observed=True)["size"].sum()
    assert (sizes == bindings.set_index("binding")["size"].loc[sizes.index]).all()


def test_empty_records_give_empty_tables_with_their_columns():
    for table, columns in [("samples", 13), ("metadata", 5), ("exchange_activities", 7)]:
        frame = mp.ProfileReport().to_pandas(table)
        assert frame.empty and len(frame.columns) == columns
    for table, columns in [("segments", 6), ("bindings", 6), ("slices", 7)]:
        frame = mp.Application().to_pandas(table)
        assert frame.empty and len(frame.columns) == columns


@pytest.mark.parametrize("subject, message", [
    (mp.ProfileReport(), "no table 'slices': to_pandas() gives 'samples', 'metadata', 'exchange_activities'"),
    (mp.Application(), "no table 'samples': to_pandas() gives 'segments', 'bindings', 'slices'"),
])
def test_an_unknown_table_is_named(subject, message):
    table = "slices" if isinstance(subject, mp.ProfileReport) else "samples"
    with pytest.raises(ValueError) as raised:
        subject.to_pandas(table)
    assert str(raised.value) == message
