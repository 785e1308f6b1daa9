"""Packages and reports in and out of Python: every kind of source, byte-exact
round trips of the reference packages, and file objects that fail."""

import errno
import io
import os
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import morvex_package as mp
from conftest import CLOCK_HZ, run_python, sample, tool_path


def sources(path):
    """The same stored package as every kind of source read() takes."""
    data = lambda: Path(path).read_bytes()
    return {
        "bytes": data,
        "bytearray": lambda: bytearray(data()),
        "memoryview": lambda: memoryview(data()),
        "str path": lambda: str(path),
        "Path": lambda: Path(path),
        "file": lambda: open(path, "rb"),
        "unbuffered file": lambda: open(path, "rb", buffering=0),
        "BytesIO": lambda: io.BytesIO(data()),
    }


@pytest.mark.parametrize("kind", list(sources("x")))
@pytest.mark.parametrize("which", ["reference", "demo"])
def test_reference_packages_round_trip_byte_for_byte(files, kind, which):
    path = getattr(files, which)
    source = sources(path)[kind]()
    app = mp.Application.read(source)
    if hasattr(source, "close"):
        source.close()
    stored = Path(path).read_bytes()
    assert app.write() == stored
    out = io.BytesIO()
    assert app.write(out) is None
    assert out.getvalue() == stored
    assert mp.Application.read(stored) == app


def test_built_package_round_trips(app):
    stored = app.write()
    assert isinstance(stored, bytes)
    assert mp.Application.read(stored) == app


def test_a_file_object_is_left_just_after_the_message(files):
    stored = files.reference.read_bytes()
    stream = io.BytesIO(stored + b"trailing bytes")
    mp.Application.read(stream)
    assert stream.read() == b"trailing bytes"


PIPE_READ = """
import os, sys, threading, time
import morvex_package as mp
stored = open(sys.argv[1], "rb").read()
read_end, write_end = os.pipe()
# The writer wakes up and writes while the main thread waits inside read(),
# which needs the GIL: this ends only if read() released it.
writer = threading.Thread(target=lambda: (time.sleep(0.2), os.write(write_end, stored), os.close(write_end)))
writer.start()
app = mp.Application.read(f"/dev/fd/{read_end}")
writer.join()
assert app.write() == stored
"""


def test_a_pipe_path_is_read_as_a_stream_without_the_gil(files):
    result = run_python(PIPE_READ, files.demo)
    assert result.returncode == 0, result.stderr


def test_tile_image_matches_the_tool(files):
    app = mp.Application.read(files.reference)
    image = app.tile_image(0)
    assert isinstance(image, memoryview) and image.readonly
    assert image == files.tile_image.read_bytes()
    with pytest.raises(mp.InvalidError):
        app.tile_image(7)


def test_report_round_trips_and_matches_the_tool(files):
    stored = files.report.read_bytes()
    report = mp.ProfileReport.read(files.report)
    assert report.write() == stored
    out = io.BytesIO()
    report.write(out)
    assert out.getvalue() == stored
    decoded = mp.Application.read(files.demo).profile_report(files.runtime_output.read_bytes(), CLOCK_HZ)
    assert decoded == report
    assert mp.ProfileReport.read(io.BytesIO(stored)) == report


class FailingReader(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, buffer):
        raise OSError(5, "the disk went away")


class FailingWriter(io.RawIOBase):
    def writable(self):
        return True

    def write(self, data):
        raise OSError(28, "no space left")


def test_exceptions_of_file_objects_come_through():
    with pytest.raises(OSError) as raised:
        mp.Application.read(FailingReader())
    assert raised.value.errno == 5
    with pytest.raises(OSError) as raised:
        sample().write(FailingWriter())
    assert raised.value.errno == 28
    with pytest.raises(TypeError):
        sample().write(io.StringIO())


class Miscounting(io.RawIOBase):
    def __init__(self, count):
        self.count = count

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.count(buffer)


def shrink_and_claim_all(buffer):
    wanted = len(buffer)
    buffer.clear()
    return wanted


@pytest.mark.parametrize("count, error, message", [
    (lambda buffer: None, TypeError, r"^readinto\(\) of the file object returned None$"),
    (lambda buffer: len(buffer) + 1, ValueError, r"^readinto\(\) reported more bytes than asked for$"),
    (lambda buffer: -1, RuntimeError, None),
    (shrink_and_claim_all, ValueError, r"^readinto\(\) reported more bytes than asked for$"),
], ids=["None", "more than asked for", "negative", "more than it left in the buffer"])
def test_a_wrong_count_from_readinto_is_reported(count, error, message):
    with pytest.raises(error, match=message):
        mp.Application.read(Miscounting(count))


def test_short_raw_writes_are_completed():
    class Trickle(io.RawIOBase):
        def __init__(self):
            self.chunks = []

        def writable(self):
            return True

        def write(self, data):
            self.chunks.append(bytes(data[:3]))
            return len(self.chunks[-1])

    out = Trickle()
    sample().write(out)
    assert b"".join(out.chunks) == sample().write()


def test_sources_that_are_not_packages():
    with pytest.raises(TypeError):
        mp.Application.read(42)
    with pytest.raises(mp.CapnpError):
        mp.Application.read(b"")


def test_threads_share_a_package(files):
    app = mp.Application.read(files.demo)
    stored = app.write()
    results = []

    def work():
        results.append(mp.Application.read(stored) == app and app.write() == stored)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True] * 4


def test_a_package_cannot_change_while_an_operation_runs_on_it(app):
    changes = []

    class Observer(io.RawIOBase):
        """Tries to change the package from inside its own write."""

        def writable(self):
            return True

        def write(self, data):
            try:
                app.tiles[0].entry_point = 0
            except RuntimeError as error:
                changes.append(str(error))
            return len(data)

    app.write(Observer())
    assert changes and set(changes) == {"the record cannot change while an operation runs on it"}
    app.tiles[0].entry_point = 0  # and may change once it is done


@pytest.mark.parametrize("target", ["str path", "Path", "file", "unbuffered file"])
def test_write_takes_what_read_takes(tmp_path, files, target):
    path = tmp_path / "out.mvx"
    app = mp.Application.read(files.demo)
    report = mp.ProfileReport.read(files.report)
    for record, stored in [(app, files.demo.read_bytes()), (report, files.report.read_bytes())]:
        if target in ("str path", "Path"):
            assert record.write(str(path) if target == "str path" else path) is None
        else:
            with open(path, "wb", buffering=-1 if target == "file" else 0) as out:
                assert record.write(out) is None
        assert path.read_bytes() == stored and record.write() == stored


def test_a_package_that_breaks_a_rule_writes_no_file(tmp_path):
    path = tmp_path / "out.mvx"
    path.write_bytes(b"before")
    with pytest.raises(mp.InvalidError, match="^application has no tiles$"):
        mp.Application().write(path)
    assert path.read_bytes() == b"before"
    with pytest.raises(mp.IoError) as raised:
        sample().write(tmp_path / "no such folder" / "out.mvx")
    assert raised.value.errno == errno.ENOENT and str(raised.value) == "I/O error: No such file or directory"


def test_a_path_is_replaced_whole(tmp_path, files):
    stored = files.demo.read_bytes()
    app = mp.Application.read(stored)
    path = tmp_path / "out.mvx"
    path.write_bytes(b"before")
    path.chmod(0o640)
    link = tmp_path / "link.mvx"
    link.symlink_to(path.name)
    app.write(link)
    assert link.is_symlink() and path.read_bytes() == stored and path.stat().st_mode & 0o777 == 0o640
    # A rename that fails (a folder in the way) leaves nothing behind.
    (tmp_path / "folder.mvx").mkdir()
    with pytest.raises(mp.IoError) as raised:
        app.write(tmp_path / "folder.mvx")
    assert raised.value.errno == errno.EISDIR
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder.mvx", "link.mvx", "out.mvx"]


# The calls by which a file is stored, and those that could lose it.
TRACED_CALLS = "openat,open,creat,write,pwrite64,writev,fchmod,fsync,fdatasync,ftruncate,close,rename,renameat," \
               "renameat2,unlink,unlinkat"


def stored_file_calls(command, folder):
    """The calls `command` makes on `folder` and the files in it, traced by
    strace, as (call, what) pairs: what is the temporary file, the target or
    the folder itself."""
    log = folder.with_name(folder.name + ".strace")
    environment = dict(os.environ, PYTHONPATH=str(Path(mp.__file__).parent.parent))
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", str(log), "-e", f"trace={TRACED_CALLS}", *map(str, command)],
                   check=True, capture_output=True, env=environment, cwd=folder.parent, timeout=120)
    calls = []
    inside = re.compile(re.escape(str(folder)) + r'(?=[/"<>])')
    for line in log.read_text().splitlines():
        found = re.match(r"^\d+\s+(\w+)\((.*)$", line)
        if not found or not inside.search(line):
            continue
        call, arguments = found.groups()
        # The file a call is about: its descriptor's path, or its first path.
        named = re.match(r"\d+<([^>]*)>", arguments) or re.search(r'"([^"]*)"', arguments)
        path = named.group(1)
        what = "temporary" if path.endswith(".tmp") else "folder" if path == str(folder) else "target"
        calls.append((call, what))
    return calls


def test_python_and_the_tool_store_a_file_by_the_same_calls(tmp_path, files):
    """Written beside the target, synced, renamed over it, and the rename
    synced: after a crash the file is the old one or the new one, whole."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed (scripts/install-deps test installs it)")
    if subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        pytest.skip("strace cannot trace here")
    writers = {
        "python": [sys.executable, "-c",
                   "import sys, morvex_package as mp; mp.Application.read(sys.argv[1]).write(sys.argv[2])",
                   files.reference],
        "tool": [tool_path(), "example", "-o"],
    }
    traced = {}
    for name, command in writers.items():
        folder = tmp_path / name
        folder.mkdir()
        target = folder / "out.mvx"
        target.write_bytes(b"before")
        traced[name] = stored_file_calls([*command, target], folder)
        assert target.read_bytes() == files.reference.read_bytes()
        assert sorted(p.name for p in folder.iterdir()) == ["out.mvx"]
    assert traced["python"] == [
        ("openat", "temporary"), ("fchmod", "temporary"), ("write", "temporary"), ("fsync", "temporary"),
        ("close", "temporary"), ("rename", "temporary"),
        ("openat", "folder"), ("fsync", "folder"), ("close", "folder"),
    ]
    assert traced["tool"] == traced["python"]


def runtime_output_sources(path):
    return {**{kind: make for kind, make in sources(path).items()},
            "read-only memoryview": lambda: memoryview(bytearray(Path(path).read_bytes())).toreadonly()}


@pytest.mark.parametrize("kind", list(runtime_output_sources("x")))
def test_profile_report_takes_its_output_from_any_source(files, kind):
    app = mp.Application.read(files.demo)
    expected = mp.ProfileReport.read(files.report)
    source = runtime_output_sources(files.runtime_output)[kind]()
    assert app.profile_report(source, CLOCK_HZ) == expected
    if hasattr(source, "close"):
        source.close()


def test_a_runtime_output_is_read_no_further_than_the_bindings_span(files):
    app = mp.Application.read(files.demo)
    output = files.runtime_output.read_bytes()
    stream = io.BytesIO(output + b"more")
    assert app.profile_report(stream, CLOCK_HZ) == mp.ProfileReport.read(files.report)
    assert stream.read() == b"more"
    with pytest.raises(mp.InvalidError, match="^profile binding exceeds runtime output$"):
        app.profile_report(io.BytesIO(output[:-1]), CLOCK_HZ)


def integers():
    """Ways to say 1000 where an integer is meant."""
    values = {"int": 1000, "integral float": 1000.0, "__index__": type("I", (), {"__index__": lambda s: 1000})()}
    try:
        import numpy
        values.update({"numpy uint64": numpy.uint64(1000), "numpy int16": numpy.int16(1000),
                       "numpy float64": numpy.float64(1000)})
    except ImportError:
        pass
    return values


@pytest.mark.parametrize("kind", list(integers()))
def test_integers_come_in_any_integral_form(files, kind):
    value = integers()[kind]
    app = mp.Application.read(files.demo)
    assert app.profile_report(files.runtime_output, value).clock_hz == 1000
    assert mp.Segment(address=value).address == 1000 and mp.HostPage(size=value).size == 1000
    assert mp.HostCall(input_batch_ends=[value]).input_batch_ends == [1000]


@pytest.mark.parametrize("value, error, text", [
    (1e9 + 0.5, ValueError, "1000000000.5 is not a u64 value"),
    (float("nan"), ValueError, "nan is not a u64 value"),
    (float("inf"), ValueError, "inf is not a u64 value"),
    (-1.0, ValueError, "-1 is not a u64 value"),
    (2.0**64, ValueError, "18446744073709551616 is not a u64 value"),
    ("1", TypeError, "expected int, got str"),
])
def test_values_that_are_not_integers_are_refused(files, value, error, text):
    app = mp.Application.read(files.demo)
    with pytest.raises(error) as raised:
        app.profile_report(files.runtime_output, value)
    assert str(raised.value) == text


@pytest.mark.parametrize("call, mode", [
    (lambda path: mp.Application.read(open(path, "r")), "rb"),
    (lambda path: mp.ProfileReport.read(open(path, "r", encoding="latin-1")), "rb"),
    (lambda path: mp.Application.read(path).profile_report(open(path, "r"), 1), "rb"),
    (lambda path: sample().write(open(path.with_suffix(".out"), "w")), "wb"),
    (lambda path: mp.ProfileReport().write(io.StringIO()), "wb"),
])
def test_a_text_file_gets_one_clear_type_error(files, call, mode):
    with pytest.raises(TypeError) as raised:
        call(files.demo)
    assert str(raised.value) == f"expected a binary file object, got a text file: open it with mode '{mode}'"
