"""The memory map from Python: from an Application and from a path read in
place, as classes and as a pandas frame, each figure the same as the tool's
`memory --json` and `--csv` on the same file."""

import csv
import io
import json

import pytest

import morvex_package as mp

from conftest import DEMO_TILES, run_tool


@pytest.fixture(scope="module")
def demo_map(files):
    return mp.Application.read(files.demo).memory_map()


def test_the_same_map_from_records_from_a_path_and_from_bytes(files, demo_map):
    with open(files.demo, "rb") as file:
        from_file = mp.memory_map(file)
    for other in (mp.memory_map(files.demo), mp.memory_map(files.demo.read_bytes()),
                  mp.memory_map(str(files.demo)), from_file):
        assert [(t.physical_tile, t.used_bytes) for t in other.tiles] == [
            (t.physical_tile, t.used_bytes) for t in demo_map.tiles]
        assert [(o.label, o.bytes, o.tiles) for o in other.owners] == [
            (o.label, o.bytes, o.tiles) for o in demo_map.owners]


def test_the_same_figures_as_the_tool(files, demo_map):
    shown = json.loads(run_tool("memory", files.demo, "--json"))
    assert (demo_map.used_bytes, demo_map.free_bytes, demo_map.stored_bytes, demo_map.zero_filled_bytes) == (
        shown["used"], shown["free"], shown["stored"], shown["zero_filled"])
    assert demo_map.occupancy_bands == [band["tiles"] for band in shown["occupancy_bands"]]
    assert [(o.kind, o.name, o.bytes, o.tiles) for o in demo_map.owners] == [
        (o["kind"], o["name"], o["bytes"], o["tiles"]) for o in shown["owners"]]
    for tile, entry in zip(demo_map.tiles, shown["tile_map"]):
        assert (tile.physical_tile, tile.used_bytes, tile.free_bytes) == (
            entry["physical_tile"], entry["used"], entry["free"])
        assert [(demo_map.owners[o.owner].name, o.bytes, o.stored_bytes, o.zero_filled_bytes) for o in tile.owners] == [
            (o["name"], o["bytes"], o["stored"], o["zero_filled"]) for o in entry["owners"]]
    assert [t.physical_tile for t in demo_map.fullest_tiles(10)] == shown["fullest_tiles"]


def test_the_frame_is_the_tools_csv(files, demo_map):
    pytest.importorskip("pandas")
    frame = demo_map.to_pandas()
    rows = list(csv.DictReader(io.StringIO(run_tool("memory", files.demo, "--csv"))))
    assert list(frame.columns) == list(rows[0])
    assert len(frame) == len(rows)
    for (_, row), shown in zip(frame.iterrows(), rows):
        assert [str(row[c]) for c in frame.columns] == list(shown.values())
    per_tile = frame.groupby("physical_tile")["bytes"].sum()
    assert (per_tile == mp.TILE_MEMORY_SIZE).all() and len(per_tile) == DEMO_TILES
    assert list(frame["kind"].cat.categories) == ["region", "input", "output", "weight", "segment", "free"]


def test_the_three_fullest_tiles(demo_map):
    fullest = demo_map.fullest_tiles(3)
    assert [t.used_bytes for t in fullest] == sorted((t.used_bytes for t in demo_map.tiles), reverse=True)[:3]
    assert fullest[0].physical_tile == 1  # the demo fills one tile in 29 nearly: tile 1
    assert fullest[0].largest_owner.label == "segment 2 (flags 0x6)"
    assert fullest[0].occupancy == fullest[0].used_bytes / mp.TILE_MEMORY_SIZE
    assert [t.physical_tile for t in demo_map.tiles_above(90)] == [1]
    assert demo_map.tiles_above(100) == []
    assert demo_map.tile(2).physical_tile == 2
    with pytest.raises(KeyError):
        demo_map.tile(99)


def test_address_maps_and_lists(files):
    app = mp.Application.read(files.demo)
    memory = app.memory_map(spans_of_tile=1)
    spans = memory.tile(1).spans
    assert (spans[0].start, spans[-1].end) == (mp.TILE_MEMORY_BASE, mp.TILE_MEMORY_BASE + mp.TILE_MEMORY_SIZE)
    assert sum(s.end - s.start for s in spans if s.owner is None) == memory.tile(1).free_bytes
    assert {s.fill for s in spans} == {"stored", "zero-filled", "-"}
    assert len(memory.tile(0).spans) == 0 and len(app.memory_map(all_spans=True).tile(0).spans) > 0
    assert len(memory.tiles) == DEMO_TILES and memory.tiles[-1].physical_tile == memory.tiles[DEMO_TILES - 1].physical_tile
    with pytest.raises(IndexError):
        memory.tiles[DEMO_TILES]
    assert repr(memory).startswith(f"<MemoryMap {DEMO_TILES} tiles, ")
    assert repr(memory.tiles) == f"<TileMemoryList, {DEMO_TILES} items>"
    tile = memory.tiles[0]
    del memory  # the tile keeps the map alive
    assert tile.used_bytes + tile.free_bytes == mp.TILE_MEMORY_SIZE


def test_refusals(app):
    app.tiles.append(mp.TileImage(physical_tile=0))
    with pytest.raises(mp.InvalidError, match="duplicate physical tile 0"):
        app.memory_map()
    with pytest.raises(mp.InvalidError, match="unknown tile 7"):
        mp.Application(tiles=[mp.TileImage(physical_tile=0)]).memory_map(spans_of_tile=7)
    with pytest.raises(mp.CapnpError):
        mp.memory_map(b"\0" * 8)


def test_two_builds(files):
    package = files.dir / "memory-tuned.mvx"
    run_tool("example", "--profiled", DEMO_TILES, "--tuned", "--runtime-output", files.dir / "memory-tuned.bin",
             "-o", package)
    diff = mp.compare_memory_maps(mp.memory_map(files.demo), mp.memory_map(package))
    shown = json.loads(run_tool("memory", files.demo, package, "--json", "--top", 1000))
    assert [(t["physical_tile"], t["presence"], t["used_bytes"]) for t in diff["tiles"]] == [
        (t["physical_tile"], t["presence"], t["used"]) for t in shown["tiles"]]
    assert diff["device"]["used_bytes"] == shown["device"]["used"]
    assert [o["label"] for o in diff["owners"] if o["presence"] == "second only"] == shown["only_in_b"]
