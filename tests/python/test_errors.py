"""Every kind of library error crossing into Python with all its fields, its
display text as str(), and its place under PackageError."""

import errno
import io
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest

import morvex_package as mp
from conftest import sample, tool_path

MARK = "zz-marker-zz"


def report_with_marks():
    """A report whose stored bytes are easy to find: a text `MARK` and a step
    whose phase and epoch frame its kind."""
    step = mp.ProfileStep(phase=0xA1A2A3A4, epoch=0xB1B2B3B4, kind=mp.ProfileStepKind.Idle, operation=MARK)
    return mp.ProfileReport(tiles=[mp.TileProfile(samples=[mp.CycleSample(step=step)])]).write()


def patched(stored, old, new):
    assert stored.count(old) == 1
    return stored.replace(old, new)


def truncated_package():
    return sample().write()[:20]


ERROR_CASES = [
    # (name, action, class, fields, display text)
    ("truncated", lambda: mp.Application.read(truncated_package()), mp.CapnpError,
     {"type": mp.CapnpErrorType.Failed, "description": "message ends prematurely in segment data"},
     "message error: message ends prematurely in segment data"),
    ("missing file", lambda: mp.Application.read("/nonexistent/package.mvx"), mp.IoError,
     {"errno": errno.ENOENT, "strerror": "No such file or directory", "filename": "/nonexistent/package.mvx"},
     "I/O error: No such file or directory"),
    ("directory", lambda: mp.ProfileReport.read("/"), mp.IoError,
     {"errno": errno.EISDIR, "strerror": "Is a directory", "filename": "/"}, "I/O error: Is a directory"),
    ("bad utf-8 byte",
     lambda: mp.ProfileReport.read(patched(report_with_marks(), MARK.encode(), b"zz-\xffarker-zz")),
     mp.Utf8Error, {"valid_up_to": 3, "error_len": 1}, "invalid utf-8 sequence of 1 bytes from index 3"),
    ("text ends inside a sequence",
     lambda: mp.ProfileReport.read(patched(report_with_marks(), MARK.encode(), b"zz-marker-\xe2\x82")),
     mp.Utf8Error, {"valid_up_to": 10, "error_len": None}, "incomplete utf-8 byte sequence from index 10"),
    ("step kind 7",
     lambda: mp.ProfileReport.read(patched(report_with_marks(), bytes.fromhex("a4a3a2a1b4b3b2b10300"),
                                           bytes.fromhex("a4a3a2a1b4b3b2b10700"))),
     mp.SchemaEnumError, {"value": 7}, "enum value 7 is not in the schema"),
    ("no tiles", lambda: mp.Application().validate(), mp.InvalidError,
     {"message": "application has no tiles"}, "application has no tiles"),
    ("write validates", lambda: mp.Application().write(), mp.InvalidError,
     {"message": "application has no tiles"}, "application has no tiles"),
    ("no such tile", lambda: sample().tile_image(3), mp.InvalidError,
     {"message": "unknown tile 3"}, "unknown tile 3"),
]


@pytest.mark.parametrize("name, action, cls, fields, text", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors_cross_with_every_field(name, action, cls, fields, text):
    with pytest.raises(cls) as raised:
        action()
    error = raised.value
    assert isinstance(error, mp.PackageError)
    # An I/O error is raised as IoError joined with the OSError its errno
    # names; every other error as its class itself.
    assert type(error) is cls or (cls is mp.IoError and type(error).__mro__[1] is mp.IoError)
    assert type(error).__name__ == cls.__name__
    assert {key: getattr(error, key) for key in fields} == fields
    assert str(error) == text
    copied = pickle.loads(pickle.dumps(error))
    assert type(copied) is type(error) and str(copied) == text
    assert {key: getattr(copied, key) for key in fields} == fields


def test_an_io_error_is_the_oserror_its_errno_names(tmp_path, files):
    missing = tmp_path / "missing.mvx"
    with pytest.raises(FileNotFoundError) as raised:
        mp.Application.read(missing)
    assert isinstance(raised.value, mp.IoError) and isinstance(raised.value, mp.PackageError)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, str(missing))
    with pytest.raises(IsADirectoryError):
        mp.ProfileReport.read(tmp_path)
    with pytest.raises(FileNotFoundError) as raised:
        mp.Application.read(files.demo).write(tmp_path / "no" / "such.mvx")
    assert raised.value.filename == str(tmp_path / "no" / "such.mvx")
    with pytest.raises(FileNotFoundError):
        mp.Application.read(files.demo).profile_report(missing, 1)
    # An errno that names no subclass of OSError gives IoError itself.
    plain = mp.IoError("I/O error: Input/output error", errno.EIO, "Input/output error", None)
    assert type(plain) is mp.IoError and isinstance(plain, OSError) and plain.errno == errno.EIO


def stored_of_each_kind(files):
    return {"package": files.demo.read_bytes(), "report": files.report.read_bytes()}


# What a reader of one kind says of a message of the other: the tool's words.
NOT_REPORT = "not a profile report (it holds an application package)"
NOT_PACKAGE = "not an application package (it holds a profile report)"
SOURCES = {
    "bytes": lambda data, path: data,
    "bytearray": lambda data, path: bytearray(data),
    "memoryview": lambda data, path: memoryview(data),
    "path": lambda data, path: path,
    "str path": lambda data, path: str(path),
    "file object": lambda data, path: io.BytesIO(data),
}


@pytest.mark.parametrize("source", SOURCES)
def test_the_other_kind_is_refused_from_every_source(files, source):
    for cls, path, text in [(mp.ProfileReport, files.demo, NOT_REPORT), (mp.Application, files.report, NOT_PACKAGE)]:
        with pytest.raises(mp.InvalidError) as raised:
            cls.read(SOURCES[source](path.read_bytes(), path))
        assert (str(raised.value), raised.value.message) == (text, text)


def test_the_tool_refuses_with_the_same_words(files):
    result = subprocess.run([tool_path(), "profile-show", files.demo], capture_output=True, text=True)
    assert result.stderr == f"{files.demo}: {NOT_REPORT}\n"
    with pytest.raises(mp.InvalidError, match=re.escape(NOT_REPORT)):
        mp.ProfileReport.read(files.demo)


@pytest.mark.parametrize("source", SOURCES)
def test_a_file_of_neither_kind_is_named_before_the_decoders_words(tmp_path, files, source):
    zeros = ("message error: expected segment != nullptr && segment->checkObject(segment->getStartPtr(), "
             "ONE * WORDS); Message did not contain a root pointer.")
    runtime_output = files.runtime_output.read_bytes()
    segments = int.from_bytes(runtime_output[:4], "little") + 1
    for cls, data, text in [
        (mp.Application, bytes(8), f"not an application package: {zeros}"),
        (mp.ProfileReport, bytes(8), f"not a profile report: {zeros}"),
        (mp.Application, runtime_output, f"not an application package: message error: message has too many "
                                         f"segments ({segments})"),
    ]:
        path = tmp_path / "neither.bin"
        path.write_bytes(data)
        with pytest.raises(mp.CapnpError) as raised:
            cls.read(SOURCES[source](data, path))
        assert str(raised.value) == text
        # The error's own fields stay the decoder's.
        assert raised.value.description == text.split(": message error: ", 1)[1]
    # A message of the right kind that is damaged speaks for itself.
    with pytest.raises(mp.CapnpError) as raised:
        mp.Application.read(files.demo.read_bytes()[:20])
    assert str(raised.value) == "message error: message ends prematurely in segment data"


def test_help_shows_no_private_helpers():
    import pydoc
    for cls in [mp.ProfileReport, mp.TileProfile, mp.Application, mp.CycleSample]:
        text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
        assert not re.search(r"^ \|  _(?!_|fields\b)\w+", text, re.M), cls


def test_repr_names_the_fields():
    with pytest.raises(mp.Utf8Error) as raised:
        mp.ProfileReport.read(patched(report_with_marks(), MARK.encode(), b"zz-\xffarker-zz"))
    assert repr(raised.value) == "Utf8Error(valid_up_to=3, error_len=1)"


WITHOUT = """
import sys
for name in sys.argv[1:]:
    sys.modules[name] = None  # as if it were not installed
import morvex_package as mp
report = mp.ProfileReport(tiles=[mp.TileProfile(samples=[mp.CycleSample()])])
assert report.sample_names() == ([""], [""])
for call in [report.sample_array, report.to_pandas]:
    try:
        call()
    except ImportError as error:
        print(error)
"""


@pytest.mark.parametrize("missing, printed", [
    (["numpy", "pandas"], ["sample_array() needs NumPy (Debian package python3-numpy)",
                           "to_pandas() needs pandas (Debian package python3-pandas)"]),
    (["pandas"], ["to_pandas() needs pandas (Debian package python3-pandas)"]),
])
def test_without_numpy_or_pandas_only_what_needs_them_is_missing(missing, printed):
    environment = dict(os.environ, PYTHONPATH=str(Path(mp.__file__).parent.parent))
    result = subprocess.run([sys.executable, "-c", WITHOUT, *missing], env=environment, capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == printed
