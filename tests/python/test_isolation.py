"""What file objects, other threads and other processes do around a read or a
write: none of it reaches the library's memory or changes the bytes a read
decides on."""

import sys
import threading

import pytest

import morvex_package as mp
from conftest import CLOCK_HZ, run_python, run_tool


def large_package(tiles, size):
    """A valid package of `tiles` tiles, each with one segment of `size` bytes."""
    return mp.Application(tiles=[
        mp.TileImage(physical_tile=tile, entry_point=mp.TILE_MEMORY_BASE, segments=[
            mp.Segment(address=mp.TILE_MEMORY_BASE, memory_size=size, data=bytes([tile + 1]) * size, flags=5),
        ]) for tile in range(tiles)
    ])


KEEP_WHAT_WAS_GIVEN = """
import io, sys
import morvex_package as mp

keep = {
    "slice": lambda b: b[:],
    "memoryview": memoryview,
    "cast": lambda b: memoryview(b).cast("B"),
    "numpy": lambda b: __import__("numpy").frombuffer(b, dtype="uint8"),
}[sys.argv[2]]
stored = open(sys.argv[1], "rb").read()
kept = []  # (what a call kept, the bytes it held then)

class Source(io.RawIOBase):
    def __init__(self):
        self.rest = io.BytesIO(stored)
    def readable(self):
        return True
    def readinto(self, b):
        count = self.rest.readinto(b)
        kept.append((keep(b), bytes(b[:count])))
        return count

class Sink(io.RawIOBase):
    def __init__(self):
        self.written = bytearray()
    def writable(self):
        return True
    def write(self, b):
        kept.append((keep(b), bytes(b)))
        self.written += b
        return len(b)

app = mp.Application.read(Source())
sink = Sink()
app.write(sink)
for obj, held in kept:
    view = memoryview(obj).cast("B")
    assert view.tobytes()[:len(held)] == held
    if not view.readonly:
        view[:] = b"\\xa5" * len(view)
assert bytes(sink.written) == stored
assert mp.Application.read(stored) == app and app.write() == stored
"""


@pytest.mark.parametrize("form", ["slice", "memoryview", "cast", "numpy"])
def test_file_objects_may_keep_what_they_are_given(tmp_path, form):
    if form == "numpy":
        pytest.importorskip("numpy")
    # Large enough to be handed over in several pieces, from library buffers
    # that are pages of their own and go back to the system once freed.
    path = tmp_path / "large.mvx"
    path.write_bytes(large_package(3, 1 << 19).write())
    result = run_python(KEEP_WHAT_WAS_GIVEN, path, form)
    assert result.returncode == 0, result.stderr


def inverted_segments(app):
    """The package with every segment byte inverted: the same length, other bytes."""
    for tile in app.tiles:
        for segment in tile.segments:
            segment.data = bytes(byte ^ 0xFF for byte in segment.data)
    return app


def outcome(read, source):
    try:
        return read(source)
    except mp.PackageError as error:
        return type(error), str(error)


def mutable_forms():
    """Ways to hand over a bytearray, none of them an immutable bytes object."""
    forms = {
        "bytearray": lambda buffer: buffer,
        "memoryview": memoryview,
        "read-only memoryview": lambda buffer: memoryview(buffer).toreadonly(),
    }
    try:
        import numpy
        forms["numpy"] = lambda buffer: numpy.frombuffer(buffer, dtype=numpy.uint8)
    except ImportError:
        pass
    return forms


@pytest.fixture(scope="module")
def profiled_run(tmp_path_factory):
    """A package of 100 profiled tiles and its runtime output: enough steps that
    decoding them lasts while another thread changes the bytes."""
    directory = tmp_path_factory.mktemp("profiled")
    run_tool("example", "--profiled", 100, "--runtime-output", directory / "run.bin", "-o", directory / "demo.mvx")
    return mp.Application.read(directory / "demo.mvx"), (directory / "run.bin").read_bytes()


def read_and_sources(profiled_run, name):
    """The read `name` and two sources of the same length that it tells apart."""
    if name == "Application.read":
        package = large_package(1, 1 << 17)
        return mp.Application.read, package.write(), inverted_segments(package).write()
    app, output = profiled_run
    other_output = bytes(byte ^ 0x55 for byte in output)
    if name == "ProfileReport.read":
        return (mp.ProfileReport.read, app.profile_report(output, CLOCK_HZ).write(),
                app.profile_report(other_output, CLOCK_HZ).write())
    return lambda source: app.profile_report(source, CLOCK_HZ), output, other_output


# Every mutable form through one read, and every other read that takes a
# caller's buffer through one form.
CHANGING_READS = [("Application.read", form) for form in mutable_forms()] + [
    ("ProfileReport.read", "memoryview"),
    ("profile_report", "read-only memoryview"),
]


@pytest.mark.parametrize("name, form", CHANGING_READS, ids=[f"{name}-{form}" for name, form in CHANGING_READS])
def test_a_source_changed_during_a_read_is_judged_in_one_state(profiled_run, name, form):
    read, first, second = read_and_sources(profiled_run, name)
    assert len(first) == len(second)
    expected = [outcome(read, first), outcome(read, second)]
    assert expected[0] != expected[1]
    wrap = mutable_forms()[form]
    buffer = bytearray(first)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            buffer[:] = second
            buffer[:] = first

    # Short turns of the GIL, so the main thread gets it back soon after each read.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        outcomes = [outcome(read, wrap(buffer)) for _ in range(300)]
    finally:
        stop.set()
        flipper.join()
        sys.setswitchinterval(interval)
    assert all(result in expected for result in outcomes)


SHRINKING_FILE = """
import os, sys, threading
import morvex_package as mp

path = sys.argv[1]
stored = open(path, "rb").read()
app = mp.Application.read(stored)
half = len(stored) // 2
stop = threading.Event()

def rewrite():
    fd = os.open(path, os.O_WRONLY)
    while not stop.is_set():
        os.ftruncate(fd, 0)
        os.pwrite(fd, stored[:half], 0)
        os.pwrite(fd, stored[half:], half)
    os.close(fd)

writer = threading.Thread(target=rewrite)
writer.start()
try:
    for _ in range(500):
        try:
            assert mp.Application.read(path) == app
        except mp.PackageError:
            pass
finally:
    stop.set()
    writer.join()
"""


def test_a_file_shrunk_during_a_read_gives_the_package_or_an_error(tmp_path):
    path = tmp_path / "large.mvx"
    path.write_bytes(large_package(1, 1 << 19).write())
    result = run_python(SHRINKING_FILE, path)
    assert result.returncode == 0, result.stderr
