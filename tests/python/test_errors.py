"""Every kind of library error crossing into Python with all its fields, its
display text as str(), and its place under PackageError."""

import errno
import os
import pickle
import subprocess
import sys
from pathlib import Path

import pytest

import morvex_package as mp
from conftest import sample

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
     {"errno": errno.ENOENT, "strerror": "No such file or directory"},
     "I/O error: No such file or directory"),
    ("directory", lambda: mp.ProfileReport.read("/"), mp.IoError,
     {"errno": errno.EISDIR, "strerror": "Is a directory"}, "I/O error: Is a directory"),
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
    assert type(error) is cls
    assert {key: getattr(error, key) for key in fields} == fields
    assert str(error) == text
    copied = pickle.loads(pickle.dumps(error))
    assert type(copied) is cls and str(copied) == text
    assert {key: getattr(copied, key) for key in fields} == fields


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
