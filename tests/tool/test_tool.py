#!/usr/bin/env python3
"""morvex-package as a user runs it: one process per command, its exit
status, its error lines and its files parsed back with the standard library.

Usage: test_tool.py PATH_TO_MORVEX_PACKAGE [unittest options]
"""

import base64
import functools
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from decimal import Decimal
from pathlib import Path

TOOL = ""  # set from the command line
SVG = "{http://www.w3.org/2000/svg}"
DEMO_TILES = 3
DEMO_STEPS = 9
CLOCK_HZ = 2_000_000  # 2 cycles per microsecond
AWKWARD_CLOCK_HZ = 1_234_567_891  # no cycle count but 0 is a whole number of picoseconds
ACTIVITY_KINDS = ["Send", "Receive", "PartnerBusy"]


def run(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, check=False)


def run_fed(args, stdin=b"", endless=None, limits=(), user=None, tool=None, stdout=subprocess.PIPE, timeout=20):
    """Runs the tool with `stdin` on a pipe, followed by `endless` repeated
    for as long as the tool reads, the pipe held open until it exits (it
    never sees the end of its input). `limits` are (resource, bytes) pairs
    set in the child; `user` runs it (or `tool`, a copy that user can
    reach) as that user id."""
    def set_limits():
        for limit, value in limits:
            resource.setrlimit(limit, (value, value))

    read_end, write_end = os.pipe()
    proc = subprocess.Popen([tool or TOOL, *map(str, args)], stdin=read_end, stdout=stdout, stderr=subprocess.PIPE,
                            preexec_fn=set_limits, user=user, group=user,
                            extra_groups=[] if user is not None else None)
    os.close(read_end)

    def feed():
        try:
            os.write(write_end, stdin)
            while endless:
                os.write(write_end, endless)
        except OSError:
            pass  # the tool has gone

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        proc.kill()
        proc.wait()
        feeder.join()  # ends on a broken pipe, as no reader is left
        os.close(write_end)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err.decode())


def run_ok(*args):
    result = run(*args)
    if result.returncode != 0:
        raise AssertionError(f"{args} exited with {result.returncode}: {result.stderr}")
    return result


class Workspace:
    """Files every test may read: the reference package, a profiled demo
    package with its runtime output, and reports decoded from them."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="morvex-package-test-"))
        self.reference = self.dir / "reference.mvx"
        self.demo = self.dir / "demo.mvx"
        self.runtime_output = self.dir / "run.bin"
        self.report = self.dir / "demo.prof"
        self.report_no_clock = self.dir / "no-clock.prof"
        self.report_awkward_clock = self.dir / "awkward-clock.prof"
        self.report_fastest_clock = self.dir / "fastest-clock.prof"
        run_ok("example", "-o", self.reference)
        run_ok("example", "--profiled", DEMO_TILES, "--runtime-output", self.runtime_output,
               "-o", self.demo)
        run_ok("profile", self.demo, self.runtime_output, "--clock-hz", CLOCK_HZ, "-o", self.report)
        run_ok("profile", self.demo, self.runtime_output, "--clock-hz", 0, "-o",
               self.report_no_clock)
        run_ok("profile", self.demo, self.runtime_output, "--clock-hz", AWKWARD_CLOCK_HZ, "-o",
               self.report_awkward_clock)
        run_ok("profile", self.demo, self.runtime_output, "--clock-hz", 2**64 - 1, "-o",
               self.report_fastest_clock)

    def path(self, name):
        return self.dir / name


def dump_json(package, *extra):
    return json.loads(run_ok("dump", package, "--json", *extra).stdout)


def expected_counters(package, runtime_output):
    """Each profiled tile's counters, found the way a host finds them: the
    output bindings lie back to back, and "profile.cycles" holds one slice
    of little-endian 32-bit counters per tile."""
    outputs = dump_json(package)["outputs"]
    data = runtime_output.read_bytes()
    base = 0
    for binding in outputs:
        if binding["name"] == "profile.cycles":
            counters = {}
            for piece in binding["slices"]:
                start = base + int(piece["file_offset"])
                raw = data[start:start + int(piece["size"])]
                counters[piece["tile"]] = list(struct.unpack(f"<{len(raw) // 4}I", raw))
            return counters
        base += max((int(s["file_offset"]) + int(s["size"]) for s in binding["slices"]), default=0)
    raise AssertionError("no profile binding")


def step_cycles(start, end):
    return (end - start) % 2**32


def step_starts(counters):
    """Each tile's steps as (start, cycles) on the common time line: tiles
    keep their distance in counter values, across the wrap too (counters
    2^32 - 10 and 5 are 15 cycles apart), and each tile's time line keeps
    increasing across its own wrap."""
    first = {tile: c[0] for tile, c in counters.items()}
    apart = {tile: (c - first[0] + 2**31) % 2**32 - 2**31 for tile, c in first.items()}
    steps = {}
    for tile, c in counters.items():
        at = apart[tile] - min(apart.values())
        steps[tile] = []
        for start, end in zip(c, c[1:]):
            steps[tile].append((at, step_cycles(start, end)))
            at += step_cycles(start, end)
    return steps


def trace_decimals(clock_hz):
    """The bits k of the trace's tick, 2^-k us, the longest no longer than a
    cycle (at most 30): the decimals its times are printed with."""
    bits = 0
    while clock_hz != 0 and 10 ** 6 * 2 ** bits < clock_hz and bits < 30:
        bits += 1
    return bits


def micros_text(cycles, clock_hz):
    """cycles / clock_hz in microseconds, rounded half up to the trace's
    ticks, as the exact decimal the trace must print."""
    if clock_hz == 0:
        return Decimal(cycles)
    bits = trace_decimals(clock_hz)
    ticks = (2 * cycles * 10 ** 6 * 2 ** bits + clock_hz) // (2 * clock_hz)
    return Decimal(ticks * 5 ** bits).scaleb(-bits)


def micros_length(start, cycles, clock_hz):
    """An event's printed length: its printed end minus its printed start,
    so that a viewer's start + length is the end exactly."""
    return micros_text(start + cycles, clock_hz) - micros_text(start, clock_hz)


WS = None


def setUpModule():
    global WS
    WS = Workspace()


def tearDownModule():
    shutil.rmtree(WS.dir)


class ExitStatusTest(unittest.TestCase):
    ws = property(lambda self: WS)

    def test_usage_help_and_version(self):
        ws = self.ws
        out = ws.path("out.bin")
        cases = [
            ([], 2),
            (["--version"], 0),
            (["--help"], 0),
            (["frobnicate"], 2),
            (["info"], 2),
            (["info", ws.reference, "extra"], 2),
            (["tile-image", ws.reference, "--tile", "zero", "-o", out], 2),
            (["tile-image", ws.reference, "--tile", "-1", "-o", out], 2),
            (["profile", ws.demo, ws.runtime_output, "-o", out], 2),
            (["profile-trace", ws.report, "-o", out, "--format", "png"], 2),
            (["example", "-o", out, "--profiled", "2"], 2),
            (["example", "-o", out, "--profiled", "0", "--runtime-output", out], 2),
            (["pack", ws.reference], 2),
            (["diff", ws.reference], 2),
            (["profile-trace", ws.report, "-o", out, "--tiles", "3-1"], 2),
            (["profile-trace", ws.report, "-o", out, "--tiles", "1,,2"], 2),
            (["profile-trace", ws.report, "-o", out, "--tiles", "one"], 2),
            (["profile-trace", ws.report, "-o", out, "--tiles", "4294967296"], 2),
            (["profile-trace", ws.report, "-o", out, "--from", "5", "--to", "5"], 2),
            (["profile-trace", ws.report, "-o", out, "--from", "-1"], 2),
            (["profile-trace", ws.report, "-o", out, "--format", "svg", "--width", "10"], 2),
            (["profile-trace", ws.report, "-o", out, "--width", "800"], 2),
            (["profile-show", ws.report, "--sort", "name"], 2),
            (["profile-show", ws.report, "--top", "0"], 2),
            (["profile-show", ws.report, "--tile", "2-"], 2),
        ]
        for command in ["validate", "info", "dump", "tile-image", "profile", "profile-show", "profile-trace",
                        "example", "pack", "diff", "profile-diff", "memory"]:
            cases.append(([command, "--help"], 0))
        for args, status in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout == "", status != 0)
        self.assertIn("morvex-package 0.1.0", run("--version").stdout)

    def test_failures_name_the_file(self):
        ws = self.ws
        missing = ws.path("missing.mvx")
        out = ws.path("out.bin")
        short_output = ws.path("short.bin")
        size = len(ws.runtime_output.read_bytes())
        short_output.write_bytes(ws.runtime_output.read_bytes()[:-1])
        json_file = ws.path("reference.json")
        json_file.write_text(run_ok("dump", ws.reference, "--json").stdout)
        zeros = ws.path("zeros.bin")
        zeros.write_bytes(bytes(8))
        # A text whose terminating NUL became a line feed: the message layer
        # quotes the byte in its description.
        unterminated = ws.path("unterminated.prof")
        unterminated.write_bytes(ws.report.read_bytes().replace(b"idle/drain\0", b"idle/drain\n"))
        cases = [
            (["info", missing], f"{missing}: I/O error: No such file or directory"),
            (["dump", ws.dir], f"{ws.dir}: I/O error: Is a directory"),
            (["tile-image", ws.reference, "--tile", "7", "-o", out], f"{ws.reference}: unknown tile 7"),
            (["tile-image", ws.reference, "--tile", "0", "-o", ws.path("no/such/dir")],
             f"{ws.path('no/such/dir')}: I/O error: No such file or directory"),
            (["profile", ws.reference, ws.runtime_output, "--clock-hz", "1", "-o", out],
             f"{ws.reference}: application has no cycle profile binding"),
            (["profile", ws.demo, short_output, "--clock-hz", "1", "-o", out],
             f"{short_output}: profile binding exceeds runtime output (the runtime output holds {size - 1} bytes, "
             f"but the package's output bindings cover {size} bytes)"),
            # Files of neither kind: what the file was expected to be, then
            # the decoder's words. The first four bytes, taken as the
            # segment count less one, give the decoder its number.
            (["profile", ws.runtime_output, ws.demo, "--clock-hz", "1", "-o", out],
             f"{ws.runtime_output}: not an application package: message error: message has too many segments "
             f"({segments_claimed(ws.runtime_output)})"),
            (["info", json_file], f"{json_file}: not a package or profile report: message error: message has too "
             f"many segments ({segments_claimed(json_file)})"),
            (["validate", zeros], f"{zeros}: not a package or profile report: {ZERO_ROOT}"),
            (["tile-image", zeros, "--tile", "0", "-o", out], f"{zeros}: not an application package: {ZERO_ROOT}"),
            (["profile-show", zeros], f"{zeros}: not a profile report: {ZERO_ROOT}"),
            (["dump", zeros], f"{zeros}: not a package or profile report: {ZERO_ROOT}"),
            (["profile-diff", ws.report, zeros], f"{zeros}: not a profile report: {ZERO_ROOT}"),
            (["pack", ws.reference, "-o", out], f"{ws.reference}: not a JSON document (it holds an application package)"),
            (["pack", ws.report, "-o", out], f"{ws.report}: not a JSON document (it holds a profile report)"),
            # And of the other kind, in every command that reads one.
            (["profile-trace", ws.demo, "-o", out], f"{ws.demo}: {NOT_REPORT}"),
            (["profile-diff", ws.report, ws.demo], f"{ws.demo}: {NOT_REPORT}"),
            (["profile-show", ws.demo], f"{ws.demo}: {NOT_REPORT}"),
            (["tile-image", ws.report, "--tile", "0", "-o", out], f"{ws.report}: {NOT_PACKAGE}"),
            (["profile-show", ws.report, "--tile", "7,9-12"], f"{ws.report}: the report has no tile in 7,9-12"),
            (["profile-trace", ws.report, "-o", out, "--tiles", "100"], f"{ws.report}: the report has no tile in 100"),
            (["profile-trace", ws.report, "-o", ws.path("no/such/dir")],
             f"{ws.path('no/such/dir')}: I/O error: No such file or directory"),
            (["profile-show", ws.runtime_output], None),
            (["profile-show", unterminated], None),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertRegex(result.stderr, r"^[^\x00-\x1f\x7f]+\n\Z")
                if line is not None:
                    self.assertEqual(result.stderr, line + "\n")
        # diff, whose status 1 means "different", says the same with 2.
        result = run("diff", ws.reference, zeros)
        self.assertEqual((result.returncode, result.stderr),
                         (2, f"{zeros}: not a package or profile report: {ZERO_ROOT}\n"))

    def test_validate_reports_every_file(self):
        ws = self.ws
        missing = ws.path("missing.mvx")
        result = run("validate", ws.reference, missing, ws.demo, ws.report)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.splitlines(), [
            f"{ws.reference}: valid package, compiler 0.1.0, 1 tile",
            f"{ws.demo}: valid package, compiler 0.1.0, {DEMO_TILES} tiles",
            f"{ws.report}: valid profile report, {DEMO_TILES} tiles, {DEMO_TILES * DEMO_STEPS} samples, "
            f"clock rate {CLOCK_HZ} Hz",
        ])
        self.assertEqual(result.stderr, f"{missing}: I/O error: No such file or directory\n")


# A message of one segment of no words, such as eight zero bytes: its root
# pointer lies past its end.
ZERO_ROOT = ("message error: expected segment != nullptr && segment->checkObject(segment->getStartPtr(), "
             "ONE * WORDS); Message did not contain a root pointer.")
NOT_REPORT = "not a profile report (it holds an application package)"
NOT_PACKAGE = "not an application package (it holds a profile report)"


def segments_claimed(path):
    """The segment count the first four bytes of a file claim, as the
    decoder names it."""
    return struct.unpack("<I", path.read_bytes()[:4])[0] + 1


def null_root_pointer(data, index):
    """The package with pointer `index` of its root struct cleared, which
    reads as an empty list or text. The package is one segment: an 8-byte
    segment table, then the root pointer."""
    data = bytearray(data)
    (root,) = struct.unpack_from("<Q", data, 8)
    offset = ((root & 0xFFFFFFFF) >> 2) - (1 << 30 if root & (1 << 31) else 0)
    data_words = (root >> 32) & 0xFFFF
    pointer = 8 + 8 * (1 + offset + data_words + index)
    data[pointer:pointer + 8] = bytes(8)
    return bytes(data)


class DamagedPackageTest(unittest.TestCase):
    ws = property(lambda self: WS)

    def test_damage_is_reported_against_the_file(self):
        good = self.ws.reference.read_bytes()
        flipped_version = bytearray(good)
        flipped_version[16] ^= 0xFF  # schema version, first field of the root struct
        # Too short to show a root, the first two are not plainly packages:
        # what the command expected comes before the decoder's words.
        cases = [
            ("empty", b"", "{not_one}: message error: message ends prematurely in segment table"),
            ("half a word", good[:4], "{not_one}: message error: message ends prematurely in segment table"),
            ("truncated", good[:len(good) // 2], "message error: message ends prematurely in segment data"),
            ("schema version", bytes(flipped_version), "incompatible package header"),
            ("no tiles", null_root_pointer(good, 2), "application has no tiles"),
        ]
        for name, data, message in cases:
            path = self.ws.path(f"{name}.mvx")
            path.write_bytes(data)
            image = self.ws.path(f"{name}.image")
            for command, *extra in [["validate"], ["info"], ["dump"],
                                    ["tile-image", "--tile", "0", "-o", image]]:
                with self.subTest(damage=name, command=command):
                    result = run(command, path, *extra)
                    self.assertEqual(result.returncode, 1)
                    # validate, info and dump take either kind; tile-image a package.
                    either = command != "tile-image"
                    not_one = "not a package or profile report" if either else "not an application package"
                    self.assertEqual(result.stderr, f"{path}: {message.format(not_one=not_one)}\n")
                    self.assertEqual(result.stdout, "")
                    self.assertFalse(image.exists())

    def test_a_package_reads_the_same_from_a_pipe(self):
        # Regular files are mapped; a pipe is read as a stream, with the
        # same outcome, good or bad.
        good = self.ws.demo.read_bytes()
        image = self.ws.path("piped.image")
        for name, data in [("good", good), ("truncated", good[:len(good) // 2])]:
            path = self.ws.path(f"piped-{name}.mvx")
            path.write_bytes(data)
            for command, *extra in [["validate"], ["info"], ["tile-image", "--tile", "1", "-o", image]]:
                with self.subTest(package=name, command=command):
                    from_file = run(command, path, *extra)
                    from_pipe = subprocess.run([TOOL, command, "/dev/stdin", *map(str, extra)], input=data,
                                               capture_output=True, check=False)
                    self.assertEqual(from_pipe.returncode, from_file.returncode)
                    self.assertEqual(from_pipe.stdout.decode(), from_file.stdout.replace(str(path), "/dev/stdin"))
                    self.assertEqual(from_pipe.stderr.decode(), from_file.stderr.replace(str(path), "/dev/stdin"))


SUBCOMMANDS = ("validate, info, dump, pack, diff, tile-image, memory, example, profile, profile-show, profile-diff, "
               "profile-trace")
KIB = 1024
MIB = 1024 * KIB


@functools.lru_cache(maxsize=None)
def sanitized():
    """Whether the tool is built with a sanitizer, whose runtime reserves
    far more address space than any limit these tests set."""
    data = Path(TOOL).read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


def message_claiming(size):
    """The start of a one-segment message whose table claims `size` bytes."""
    return struct.pack("<II", 0, (size - 8) // 8)


def folder_state(folder):
    """Every file of the folder with its bytes, to see that a failure left
    nothing behind: no partial output, no temporary file."""
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


class FaultTest(unittest.TestCase):
    """Faults of the file system, the input and the command line: each ends
    with its exit status and one line on stderr, and leaves the destination
    as it was (or absent) and its folder without a stray file."""

    @classmethod
    def setUpClass(cls):
        # A folder other users can enter, so that the read-only folder can
        # be tried as an ordinary user when the tests run as root (root
        # writes to any folder whatever its mode).
        cls.dir = Path(tempfile.mkdtemp(prefix="morvex-package-faults-"))
        cls.dir.chmod(0o755)
        d = cls.dir
        cls.report = d / "big.prof"  # more than 8 KiB of SVG
        cls.package = d / "big.mvx"
        cls.runtime_output = d / "big.bin"
        run_ok("example", "--profiled", 20, "--runtime-output", cls.runtime_output, "-o", cls.package)
        run_ok("profile", cls.package, cls.runtime_output, "--clock-hz", CLOCK_HZ, "-o", cls.report)
        cls.json_text = d / "big.json"
        cls.json_text.write_text(run_ok("dump", cls.package, "--json").stdout)
        cls.existing = d / "existing.svg"
        cls.existing.write_bytes(b"an earlier picture")
        cls.read_only = d / "read-only"
        cls.read_only.mkdir()
        cls.read_only_existing = cls.read_only / "existing.mvx"
        cls.read_only_existing.write_bytes(b"an earlier package")
        cls.read_only.chmod(0o555)
        # The tool as another user can run it: the build folder may be
        # closed to others.
        (d / "bin").mkdir()
        cls.tool_for_others = shutil.copy(TOOL, d / "bin")
        cls.link = d / "link.prof"
        cls.link.symlink_to(cls.report.name)
        # A message that claims 1 GiB and holds it (a sparse file), in a
        # folder of its own: the checks compare the bytes of the others.
        (d / "huge").mkdir()
        cls.huge = d / "huge/huge.mvx"
        with open(cls.huge, "wb") as f:
            f.write(message_claiming(1024 * MIB))
            f.truncate(1024 * MIB)

    @classmethod
    def tearDownClass(cls):
        cls.read_only.chmod(0o755)
        shutil.rmtree(cls.dir)

    def check(self, args, status, line, destination=None, **fed):
        folder = destination.parent if destination else self.dir
        while not folder.exists():
            folder = folder.parent
        before = folder_state(folder)
        existed = destination.read_bytes() if destination and destination.exists() else None
        result = run_fed(args, **fed)
        self.assertEqual((result.returncode, result.stderr), (status, line + "\n"))
        if destination:
            if existed is None:
                self.assertFalse(destination.exists())
            else:
                self.assertEqual(destination.read_bytes(), existed)
        self.assertEqual(folder_state(folder), before)
        return result

    def test_fault_table(self):
        d = self.dir
        report, package, new = self.report, self.package, d / "new.out"
        svg = ["profile-trace", report, "--format", "svg", "-o"]
        file_size_8k = [(resource.RLIMIT_FSIZE, 8 * KIB)]
        address_space = [(resource.RLIMIT_AS, 512 * MIB)]
        nobody = dict(user=65534, tool=self.tool_for_others) if os.geteuid() == 0 else {}
        same = d / "same.bin"
        same.write_bytes(b"kept")
        # Links that lead nowhere a file can be made: round in a loop, or
        # into a folder that does not exist.
        loop, loop_back = d / "loop.mvx", d / "loop-back.mvx"
        loop.symlink_to(loop_back.name)
        loop_back.symlink_to(loop.name)
        into_missing = d / "into-missing.mvx"
        into_missing.symlink_to("missing/new.mvx")
        # A link to a file yet to be made is that file.
        pending, pending_link = d / "pending.bin", d / "pending-link.bin"
        pending_link.symlink_to(pending.name)
        zero_root, not_report, not_package = ZERO_ROOT, NOT_REPORT, NOT_PACKAGE
        cases = [
            # Writing: the file-size limit, a full device, folders that refuse.
            (svg + [report], 2, f"--output {report} is the same file as REPORT {report}", report,
             dict(limits=file_size_8k)),
            (svg + [self.link], 2, f"--output {self.link} is the same file as REPORT {report}", report, {}),
            (svg + [self.existing], 1, f"{self.existing}: I/O error: File too large", self.existing,
             dict(limits=file_size_8k)),
            (svg + [new], 1, f"{new}: I/O error: File too large", new, dict(limits=file_size_8k)),
            (["example", "-o", "/dev/full"], 1, "/dev/full: I/O error: No space left on device", None, {}),
            (["example", "-o", self.read_only / "new.mvx"], 1,
             f"{self.read_only / 'new.mvx'}: I/O error: Permission denied", self.read_only / "new.mvx", nobody),
            (["example", "-o", self.read_only_existing], 1,
             f"{self.read_only_existing}: I/O error: Permission denied", self.read_only_existing, nobody),
            (["example", "-o", d / "missing/new.mvx"], 1,
             f"{d / 'missing/new.mvx'}: I/O error: No such file or directory", d / "missing/new.mvx", {}),
            (["example", "--profiled", 2, "--runtime-output", same, "-o", same], 2,
             f"--runtime-output {same} is the same file as --output {same}", same, {}),
            (["example", "--profiled", 2, "--runtime-output", d / "sub/../two.bin", "-o", d / "two.bin"], 2,
             f"--runtime-output {d / 'sub/../two.bin'} is the same file as --output {d / 'two.bin'}",
             d / "two.bin", {}),
            (["example", "--profiled", 2, "--runtime-output", "-", "-o", "-"], 2,
             "--runtime-output - is the same file as --output -", None, {}),
            (["example", "--profiled", 2, "--runtime-output", pending_link, "-o", pending], 2,
             f"--runtime-output {pending_link} is the same file as --output {pending}", pending, {}),
            (["example", "-o", loop], 1, f"{loop}: I/O error: Too many levels of symbolic links", None, {}),
            (["example", "-o", into_missing], 1, f"{into_missing}: I/O error: No such file or directory", None,
             {}),
            # Reading: endless input, input larger than memory may grow. A
            # file that is not plainly a package or report is called so
            # before the decoder's words.
            (["validate", "/dev/zero"], 1, f"/dev/zero: not a package or profile report: {zero_root}", None, {}),
            (["profile-show", "/dev/zero"], 1, f"/dev/zero: not a profile report: {zero_root}", None, {}),
            (["validate", "-"], 1, "standard input: not a package or profile report: message error: message has "
             "too many segments (175704698)", None, dict(endless=b"y\n" * 4096)),
            (["info", "-"], 1, f"standard input: not a package or profile report: {zero_root}", None,
             dict(endless=bytes(64 * KIB))),
            (["validate", self.huge], 1, f"{self.huge}: out of memory", None, dict(limits=address_space)),
            (["profile", self.huge, self.runtime_output, "--clock-hz", 1, "-o", new], 1,
             f"{self.huge}: out of memory", new, dict(limits=address_space)),
            (["profile-show", "-"], 1, "standard input: out of memory", None,
             dict(stdin=message_claiming(1024 * MIB), endless=bytes(64 * KIB), limits=address_space)),
            # A file of the other kind.
            (["profile-show", package], 1, f"{package}: {not_report}", None, {}),
            (["profile-trace", package, "-o", new], 1, f"{package}: {not_report}", new, {}),
            (["profile-show", "-"], 1, f"standard input: {not_report}", None,
             dict(stdin=package.read_bytes())),
            (["diff", package, report], 2, f"{report}: {not_package}", None, {}),
            (["diff", report, package], 2, f"{package}: {not_report}", None, {}),
            (["pack", self.json_text, "--data-from", report, "-o", new], 1, f"{report}: {not_package}", new, {}),
            (["tile-image", report, "--tile", 0, "-o", new], 1, f"{report}: {not_package}", new, {}),
            (["profile", report, self.runtime_output, "--clock-hz", 1, "-o", new], 1, f"{report}: {not_package}",
             new, {}),
            # The command line.
            (["bogus"], 2, f"unknown subcommand bogus; the subcommands are {SUBCOMMANDS}", None, {}),
            ([], 2, f"a subcommand is required; the subcommands are {SUBCOMMANDS}", None, {}),
        ]
        hertz = "a whole number of hertz from 0 to 18446744073709551615 (such as 1000000000, 1e9 or 850MHz)"
        see_profile = "; see morvex-package profile --help"
        for value in ["-5", "18446744073709551616", "1.9e19", "12x", " 7", "0x10", "", "GHz", "1e", "1 GHz"]:
            cases.append((["profile", package, self.runtime_output, "--clock-hz", value, "-o", new], 2,
                          f"--clock-hz: expects {hertz}, not {value}{see_profile}", new, {}))
        for value in ["1.5", "2.5e-10GHz", "1e-3"]:
            cases.append((["profile", package, self.runtime_output, "--clock-hz", value, "-o", new], 2,
                          f"--clock-hz: {value} does not come to a whole number of hertz{see_profile}", new, {}))
        for args, option, value, expected in [
            (["profile-show", report], "--top", "0", "a whole number from 1 to 4294967295"),
            (["tile-image", package, "-o", new], "--tile", "-1", "a whole number from 0 to 4294967295"),
            (["tile-image", package, "-o", new], "--tile", "4294967296", "a whole number from 0 to 4294967295"),
            (["example", "--runtime-output", same, "-o", new], "--profiled", "0", "a whole number from 1 to 65536"),
            (["example", "--runtime-output", same, "-o", new], "--profiled", "65537",
             "a whole number from 1 to 65536"),
        ]:
            cases.append((args + [option, value], 2,
                          f"{option}: expects {expected}, not {value}; see morvex-package {args[0]} --help", new, {}))
        # What the parser leaves over: one line naming it, and where the
        # subcommand's options are listed.
        for args, line in [
            (["profile-show", report, "--phases", "2"],
             "unexpected argument 2 for profile-show (--phases takes its value as --phases=2)"),
            (["profile-show", report, "--frob"], "unknown option --frob for profile-show"),
            (["profile-diff", report, report, "--json", "3"],
             "unexpected argument 3 for profile-diff (--json takes no value)"),
            (["tile-image", package, "--tile", "0", "-o", new, "extra"], "unexpected argument extra for tile-image"),
            (["profile-show"], "REPORT is required"),
        ]:
            cases.append((args, 2, f"{line}; see morvex-package {args[0]} --help", new, {}))
        for args, status, line, destination, fed in cases:
            with self.subTest(args=args, **{k: v for k, v in fed.items() if k == "limits"}):
                if fed.get("limits") == address_space and sanitized():
                    self.skipTest("a sanitizer's shadow memory does not fit an address-space limit")
                self.check(args, status, line, destination, **fed)

    def test_replacing_a_file(self):
        # The file a link names is replaced, the link stays; a replaced file
        # keeps its permissions; nothing else appears in the folder.
        folder = self.dir / "replace"
        folder.mkdir()
        target = folder / "target.mvx"
        target.write_bytes(b"old")
        target.chmod(0o640)
        link = folder / "link.mvx"
        link.symlink_to(target.name)
        run_ok("example", "-o", link)
        self.assertTrue(link.is_symlink())
        self.assertEqual(target.read_bytes(), run_fed(["example", "-o", "-"]).stdout)
        self.assertEqual(target.stat().st_mode & 0o777, 0o640)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["link.mvx", "target.mvx"])

    def test_a_link_to_a_missing_file_creates_that_file(self):
        # Each link stays a link, and the file at the end of the chain holds
        # the output; a relative link is read from the link's own folder.
        folder = self.dir / "dangling"
        (folder / "sub").mkdir(parents=True)
        package = run_fed(["example", "-o", "-"]).stdout
        cases = [
            ([("absolute.mvx", folder / "sub/absolute-target.mvx")], "sub/absolute-target.mvx"),
            ([("relative.mvx", "sub/relative-target.mvx")], "sub/relative-target.mvx"),
            ([("chain.mvx", "sub/hop.mvx"), ("sub/hop.mvx", "../chain-target.mvx")], "chain-target.mvx"),
        ]
        for links, target in cases:
            with self.subTest(links=links):
                for link, text in links:
                    (folder / link).symlink_to(text)
                run_ok("example", "-o", folder / links[0][0])
                self.assertTrue(all((folder / link).is_symlink() for link, _ in links))
                self.assertEqual((folder / target).read_bytes(), package)
        expected = {link for links, _ in cases for link, _ in links} | {target for _, target in cases} | {"sub"}
        self.assertEqual({str(p.relative_to(folder)) for p in folder.rglob("*")}, expected)

    def test_standard_output_is_one_file_by_any_name(self):
        # "-" is whatever file standard output is, so naming that file again
        # is refused like any output named twice.
        d = self.dir
        on_disk = d / "standard-output.bin"
        on_disk.write_bytes(b"kept")
        report = d / "appended.prof"
        shutil.copy(self.report, report)
        demo = ["example", "--profiled", 2, "--runtime-output"]
        cases = [
            (demo + ["/dev/stdout", "-o", "-"], None, "--runtime-output /dev/stdout is the same file as --output -"),
            (demo + ["-", "-o", "/dev/stdout"], None, "--runtime-output - is the same file as --output /dev/stdout"),
            (demo + ["/proc/self/fd/1", "-o", "-"], None,
             "--runtime-output /proc/self/fd/1 is the same file as --output -"),
            (demo + [on_disk, "-o", "-"], on_disk, f"--runtime-output {on_disk} is the same file as --output -"),
            (["profile-trace", report, "-o", "-"], report, f"--output - is the same file as REPORT {report}"),
        ]
        for args, standard_output, line in cases:
            with self.subTest(args=args):
                if standard_output is None:
                    self.check(args, 2, line)
                else:
                    with open(standard_output, "ab") as stdout:
                        self.check(args, 2, line, standard_output, stdout=stdout)

    def test_a_signal_removes_the_temporary_files(self):
        # The package is complete in its temporary file when the tool blocks
        # opening the runtime output, a named pipe nobody reads: any of the
        # signals then ends it as that signal would, with the temporary
        # file gone and the destination as it was.
        folder = self.dir / "signalled"
        folder.mkdir()
        destination = folder / "kept.mvx"
        destination.write_bytes(b"an earlier package")
        reader = folder / "reader"
        os.mkfifo(reader)

        # A shell without job control starts background jobs with SIGINT
        # ignored, and the tool rightly keeps what it was given ignored.
        def default_signals():
            for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
                signal.signal(number, signal.SIG_DFL)

        for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                args = ["example", "--profiled", 2, "--runtime-output", reader, "-o", destination]
                proc = subprocess.Popen([TOOL, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=default_signals)
                try:
                    deadline = time.monotonic() + 20
                    while len(list(folder.iterdir())) == 2 and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertEqual(len(list(folder.iterdir())), 3, "no temporary file appeared")
                    proc.send_signal(number)
                    proc.communicate(timeout=20)
                finally:
                    proc.kill()
                    proc.wait()
                    left = sorted(p.name for p in folder.iterdir())
                    for name in set(left) - {"kept.mvx", "reader"}:
                        (folder / name).unlink()
                self.assertEqual(proc.returncode, -number)
                self.assertEqual(left, ["kept.mvx", "reader"])
                self.assertEqual(destination.read_bytes(), b"an earlier package")

    def test_standard_output_on_a_full_device(self):
        for args in [["example", "-o", "-"], ["info", self.package], ["profile-trace", self.report, "-o", "-"]]:
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                result = run_fed(args, stdout=full)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "standard output: I/O error: No space left on device\n"))


class StandardStreamTest(unittest.TestCase):
    """"-" for standard input and output: the same bytes as files give,
    nothing else on standard output, and a pipe read as one message, not to
    its end."""

    ws = property(lambda self: WS)

    def test_round_trips(self):
        ws = self.ws
        demo, runtime_output, report = ws.demo.read_bytes(), ws.runtime_output.read_bytes(), ws.report.read_bytes()
        trace = ws.path("round-trip.json")
        run_ok("profile-trace", ws.report, "-o", trace)
        image = ws.path("round-trip.bin")
        run_ok("tile-image", ws.demo, "--tile", 1, "-o", image)
        cases = [
            (["example", "-o", "-"], b"", ws.reference.read_bytes()),
            (["example", "--profiled", DEMO_TILES, "--runtime-output", ws.path("rt.bin"), "-o", "-"], b"", demo),
            (["example", "--profiled", DEMO_TILES, "--runtime-output", "-", "-o", ws.path("rt.mvx")], b"",
             runtime_output),
            (["profile", "-", ws.runtime_output, "--clock-hz", CLOCK_HZ, "-o", "-"], demo, report),
            (["profile", ws.demo, "-", "--clock-hz", CLOCK_HZ, "-o", "-"], runtime_output, report),
            # Both from one stream: the package is read up to its end only.
            (["profile", "-", "-", "--clock-hz", CLOCK_HZ, "-o", "-"], demo + runtime_output, report),
            (["profile-trace", "-", "-o", "-"], report, trace.read_bytes()),
            (["tile-image", "-", "--tile", 1, "-o", "-"], demo, image.read_bytes()),
        ]
        for args, stdin, expected in cases:
            with self.subTest(args=args):
                result = run_fed(args, stdin=stdin)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout, expected)
        shown = run_fed(["validate", "-", "-"], stdin=ws.reference.read_bytes() + demo)
        self.assertEqual(shown.stdout.decode().splitlines(), [
            "standard input: valid package, compiler 0.1.0, 1 tile",
            f"standard input: valid package, compiler 0.1.0, {DEMO_TILES} tiles",
        ])

    def test_a_pipe_is_read_without_waiting_for_its_end(self):
        # The pipe stays open (or keeps sending) after the message; the
        # tool answers anyway, well inside the time limit.
        ws = self.ws
        for endless in [None, bytes(64 * KIB)]:
            with self.subTest(endless=endless is not None):
                result = run_fed(["profile-show", "-"], stdin=ws.report.read_bytes(), endless=endless, timeout=10)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertIn(b"report      standard input\n", result.stdout)


class WarningTest(unittest.TestCase):
    ws = property(lambda self: WS)

    def test_warnings_keep_success_and_quiet_silences_them(self):
        ws = self.ws
        two = ws.path("two.mvx")
        two.write_bytes(ws.reference.read_bytes() + b"12345")
        report_tail = ws.path("tail.prof")
        report_tail.write_bytes(ws.report.read_bytes() + bytes(3))
        long_output = ws.path("long.bin")
        long_output.write_bytes(ws.runtime_output.read_bytes() + bytes(8))
        short_output = ws.path("short-result.bin")
        # Cut inside the result only: the counters after it stay intact.
        short_output.write_bytes(ws.runtime_output.read_bytes())
        size = len(ws.runtime_output.read_bytes())
        cases = [
            (["validate", two], f"{two}: warning: 5 bytes after the package were not read"),
            (["profile-show", report_tail], f"{report_tail}: warning: 3 bytes after the report were not read"),
            (["dump", "--json", two], f"{two}: warning: 5 bytes after the package were not read"),
            (["dump", report_tail], f"{report_tail}: warning: 3 bytes after the report were not read"),
            (["profile", ws.demo, long_output, "--clock-hz", 1, "-o", ws.path("w.prof")],
             f"{long_output}: warning: the runtime output holds {size + 8} bytes, but the package's output "
             f"bindings cover {size} bytes"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual((result.returncode, result.stderr), (0, line + "\n"))
                self.assertNotEqual(result.stdout, "")
                for quiet in [["--quiet", *args], [*args, "-q"]]:
                    result = run(*quiet)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))


# The populated reference package, field by field in declaration order.
# 64-bit integers are decimal strings, 32-bit ones numbers.
REFERENCE_JSON = {
    "header": {"kind": "package", "schema_version": 5, "target": "morvex21", "tile_memory_base": 0x4C000,
               "tile_memory_size": 0x9C000},
    "compiler_version": "0.1.0",
    "tiles": [{
        "physical_tile": 0, "entry_point": 0x4C000, "command_address": 0x4C100, "diagnostic_address": 0x4C200,
        "segments": [{"address": 0x4C000, "memory_size": 8, "data": {"size": 4}, "flags": 5}],
    }],
    "inputs": [],
    "outputs": [],
    "weights": [],
    "host_exchange": {
        "startup_mark": 1, "command_page": 0, "command_offset": "0",
        "pages": [{"index": 0, "size": "4096"}, {"index": 1, "size": "8192"}],
        "attach_order": [0, 1],
        "calls": [{
            "name": "batched", "command": 2, "phases": 4,
            "inputs": [{"page": 1, "page_offset": "0", "file_offset": "0", "size": "16"},
                       {"page": 1, "page_offset": "4096", "file_offset": "16", "size": "16"}],
            "outputs": [{"page": 1, "page_offset": "0", "file_offset": "0", "size": "32"}],
            "invocations": 1, "input_batch_ends": [2], "output_batch_ends": [1],
        }],
    },
    "entry_points": [],
    "device_config_writes": [{"offset": 0x4018, "value": 0xC000000D}],
    "profile_tiles": [{"physical_tile": 0, "steps": [{
        "local_index": 0, "phase": 7, "epoch": 0, "operation": "operation.0", "kind": "Compute",
        "kernel": "kernel", "metadata": [{"name": "reason", "value": "OperatorKernel"}],
        "exchange_activities": [{"kind": "Receive", "start_cycle": 3, "end_cycle": 11},
                                {"kind": "PartnerBusy", "start_cycle": 1, "end_cycle": 3}],
        "exchange_event_cycles": 13,
    }]}],
    "debug_symbols": [{"name": "kernel", "address": 0x4C000}],
    "debug_regions": [{"physical_tile": 0xFFFFFFFF, "address": 0x4C000, "size": 8, "name": "linked executable"}],
}


class DumpTest(unittest.TestCase):
    ws = property(lambda self: WS)

    def test_json_holds_the_reference_values_in_field_order(self):
        dumped = dump_json(self.ws.reference, "--data")
        data = dumped["tiles"][0]["segments"][0]["data"]
        self.assertRegex(data.pop("xxh3_64"), r"^[0-9a-f]{16}$")
        self.assertEqual(base64.b64decode(data.pop("base64")), bytes([1, 2, 3, 4]))
        # json.dumps keeps key order, so equal texts mean equal order too.
        self.assertEqual(json.dumps(dumped, indent=1), json.dumps(REFERENCE_JSON, indent=1))

    def test_hash_follows_the_data_and_data_matches_the_tile_image(self):
        tiles = dump_json(self.ws.demo, "--data")["tiles"]
        hashes = {}
        for tile in tiles:
            segments = tile["segments"]
            for segment in segments:
                data = base64.b64decode(segment["data"]["base64"])
                self.assertEqual(len(data), segment["data"]["size"])
                self.assertEqual(hashes.setdefault(data, segment["data"]["xxh3_64"]), segment["data"]["xxh3_64"])
            # The image runs from the lowest segment to the furthest end,
            # zero wherever no segment data lies.
            base = min(s["address"] for s in segments)
            expected = bytearray(max(s["address"] + s["memory_size"] for s in segments) - base)
            for segment in segments:
                data = base64.b64decode(segment["data"]["base64"])
                at = segment["address"] - base
                expected[at:at + len(data)] = data
            image = self.ws.path(f"tile{tile['physical_tile']}.bin")
            result = run_ok("tile-image", self.ws.demo, "--tile", tile["physical_tile"], "-o", image)
            self.assertEqual(image.read_bytes(), bytes(expected))
            self.assertIn(f"load base {hex(base)}, {len(expected)} bytes", result.stdout)
        self.assertEqual(len(set(hashes.values())), len(hashes), "different data, different hashes")


class ProfileTest(unittest.TestCase):
    ws = property(lambda self: WS)

    @classmethod
    def setUpClass(cls):
        cls.counters = expected_counters(WS.demo, WS.runtime_output)

    def test_demo_counters_wrap(self):
        self.assertEqual(sorted(self.counters), list(range(DEMO_TILES)))
        wraps = [any(b < a for a, b in zip(c, c[1:])) for c in self.counters.values()]
        self.assertTrue(any(wraps), "no tile's counter wraps")
        self.assertFalse(all(wraps), "every tile's counter wraps: none starts after the wrap")

    def chrome_trace(self, report, *options):
        trace_file = self.ws.path(report.stem + ".json")
        run_ok("profile-trace", report, "-o", trace_file, *options)
        text = trace_file.read_text()
        # Compact: one event per line, nothing indented.
        self.assertFalse([line for line in text.splitlines() if line.startswith(" ")])
        return json.loads(text, parse_float=Decimal, parse_int=Decimal)

    def test_chrome_trace_times_are_exact(self):
        cases = [(self.ws.report, CLOCK_HZ), (self.ws.report_awkward_clock, AWKWARD_CLOCK_HZ),
                 (self.ws.report_fastest_clock, 2**64 - 1), (self.ws.report_no_clock, 0)]
        steps_at = step_starts(self.counters)
        for report, clock_hz in cases:
            with self.subTest(report=report.name):
                trace = self.chrome_trace(report)
                self.assertEqual(trace["otherData"]["time_unit"], "us" if clock_hz else "cycle")
                decimals = trace_decimals(clock_hz)
                events = trace["traceEvents"]
                steps = [e for e in events if e["ph"] == "X" and e["cat"] != "exchange"]
                self.assertEqual(len(steps), DEMO_TILES * DEMO_STEPS)
                for event in [e for e in events if e["ph"] == "X"]:
                    for time in (event["ts"], event["dur"]):
                        self.assertEqual(-time.as_tuple().exponent, decimals)
                by_tile = {}
                for event in steps:
                    by_tile.setdefault(int(event["tid"]) // 4, []).append(event)
                self.assertEqual(sorted(by_tile), sorted(self.counters))
                for tile, counters in self.counters.items():
                    track = by_tile[tile]
                    self.assertEqual([(e["args"]["start_cycle"], e["args"]["end_cycle"]) for e in track],
                                     list(zip(counters, counters[1:])))
                    for event, (start, cycles) in zip(track, steps_at[tile]):
                        self.assertEqual(event["ts"], micros_text(start, clock_hz))
                        self.assertEqual(event["dur"], micros_length(start, cycles, clock_hz))
                        # Binary floating point, as viewers read them: the
                        # step ends exactly where the next one starts.
                        self.assertEqual(float(event["ts"]) + float(event["dur"]),
                                         float(micros_text(start + cycles, clock_hz)))
                        self.assertEqual(event["args"]["cycles"], cycles)
                if clock_hz == 0:
                    self.assertIn("cycle", events[0]["args"]["name"])

    def test_exchange_activities_have_tracks_beside_their_tiles(self):
        trace = self.chrome_trace(self.ws.report)
        events = trace["traceEvents"]
        tracks = {int(e["tid"]): e["args"]["name"] for e in events if e["name"] == "thread_name"}
        expected = {}
        for tile in self.counters:
            expected[4 * tile] = f"tile {tile}"
            for k, kind in enumerate(ACTIVITY_KINDS):
                expected[4 * tile + 1 + k] = f"tile {tile} exchange: {kind}"
        self.assertEqual(tracks, expected)
        order = {int(e["tid"]): e["args"]["sort_index"] for e in events if e["name"] == "thread_sort_index"}
        self.assertEqual(order, {tid: tid for tid in expected})
        steps = {(int(e["tid"]), e["args"]["local_index"]): e
                 for e in events if e["ph"] == "X" and e["cat"] != "exchange"}
        activities = [e for e in events if e.get("cat") == "exchange"]
        self.assertEqual(len(activities), DEMO_TILES * 3 * 3)  # three exchange steps of three activities
        for event in activities:
            tid = int(event["tid"])
            self.assertEqual(ACTIVITY_KINDS[tid % 4 - 1], event["name"])
            step = steps[(tid - tid % 4, event["args"]["local_index"])]
            self.assertEqual(step["cat"], "Exchange")
            cycles = step["args"]["cycles"]
            start = 2 * step["ts"]  # 2 cycles per microsecond
            begin = min(event["args"]["start_cycle"], cycles)
            end = max(begin, min(event["args"]["end_cycle"], cycles))
            self.assertEqual(event["ts"], micros_text(start + begin, CLOCK_HZ))
            self.assertEqual(event["dur"], micros_length(start + begin, end - begin, CLOCK_HZ))

    def test_chrome_trace_selection(self):
        steps_at = step_starts(self.counters)
        run_end = max(start + cycles for tile in steps_at.values() for start, cycles in tile)
        window = (run_end // 3, run_end // 2)
        trace = self.chrome_trace(self.ws.report, "--tiles", "0,2-5", "--from", window[0], "--to", window[1])
        events = trace["traceEvents"]
        names = [e["args"]["name"] for e in events if e["name"] == "thread_name"]
        self.assertEqual([n for n in names if "exchange" not in n], ["tile 0", "tile 2"])
        shown = [(int(e["tid"]) // 4, int(e["args"]["local_index"]))
                 for e in events if e["ph"] == "X" and e["cat"] != "exchange"]
        expected = [(tile, i) for tile in (0, 2) for i, (start, cycles) in enumerate(steps_at[tile])
                    if start < window[1] and start + cycles > window[0]]
        self.assertEqual(shown, expected)
        self.assertGreater(len(expected), 0)

    def test_profile_show_summary_then_detail(self):
        steps_at = step_starts(self.counters)
        totals = {tile: sum(cycles for _, cycles in steps) for tile, steps in steps_at.items()}
        busiest = max(totals, key=lambda t: (totals[t], -t))
        mean = sum(totals.values()) / len(totals)
        # The run lasts from the earliest start to the latest end: the demo's
        # tiles start thousands of cycles apart, so it is longer than the
        # busiest tile's work.
        run = max(start + cycles for steps in steps_at.values() for start, cycles in steps)
        self.assertGreater(run, totals[busiest])
        for report, shows_time in [(self.ws.report, True), (self.ws.report_no_clock, False)]:
            with self.subTest(report=report.name):
                shown = run_ok("profile-show", report).stdout
                self.assertIn(f"tiles       {DEMO_TILES}, {DEMO_TILES * DEMO_STEPS} steps\n", shown)
                self.assertRegex(shown, rf"\nrun length  {run} cycles(, [\d.]+ [mun]?s)? \(from the earliest start on any "
                                        r"tile to the latest end\)\n")
                self.assertRegex(shown, rf"\nbusiest     tile {busiest}, its steps {totals[busiest]} cycles(, [\d.]+ [mun]?s)?\n")
                self.assertIn(f"imbalance   {totals[busiest] / mean:.2f} (the busiest tile's cycles / their mean of "
                              f"{mean:.0f} over {DEMO_TILES} tiles with steps)", shown)
                self.assertNotIn("\ntile ", shown)
                self.assertEqual(bool(re.search(r"^run length  \d+ cycles, [\d.]+ m?s \(", shown, re.M)), shows_time)
                # Shares of the device's cycles by kind add up to the whole.
                kinds = re.findall(r"^    (Exchange|Compute|Synchronization|Idle) +(\d+) ", shown, re.M)
                self.assertEqual(sum(int(c) for _, c in kinds), sum(totals.values()))

        cases = [
            ([], []),
            (["--top", "1"], [busiest]),
            (["--top", DEMO_TILES], sorted(totals, key=lambda t: (-totals[t], t))),
            (["--tile", "0-1", "--sort", "tile"], [0, 1]),
            (["--tile", f"{DEMO_TILES - 1},0", "--sort", "tile", "--top", "1"], [0]),
            (["--tiles", "0-100", "--sort", "tile"], list(range(DEMO_TILES))),
        ]
        # A time column reads in one unit, the one its longest row needs.
        shown = run_ok("profile-show", self.ws.report, "--top", DEMO_TILES, "--phases").stdout
        tables = re.split(r"\n(?=    \S.*  time)", shown)[1:]
        self.assertGreater(len(tables), DEMO_TILES)
        for table in tables:
            rows = [line for line in table.split("\n\n")[0].split("\n")[1:] if not line.startswith("    (")]
            units = {unit for row in rows for unit in re.findall(r"\d\.\d{3} (s|ms|us|ns)\b", row)}
            self.assertEqual(len(units), 1, table)

        for options, tiles in cases:
            with self.subTest(options=options):
                shown = run_ok("profile-show", self.ws.report, *options).stdout
                detailed = [int(t) for t in re.findall(r"^tile (\d+): ", shown, re.M)]
                self.assertEqual(detailed, tiles)
                for tile in tiles:
                    self.assertIn(f"tile {tile}: {DEMO_STEPS} steps, {totals[tile]} cycles", shown)

    def svg_root(self, report, *options):
        svg_file = self.ws.path(report.stem + ".svg")
        run_ok("profile-trace", report, "-o", svg_file, "--format", "svg", *options)
        return ET.parse(svg_file).getroot()

    def test_svg_timeline_is_well_formed(self):
        root = self.svg_root(self.ws.report)
        self.assertEqual(root.tag, SVG + "svg")
        steps = [r for r in root.iter(SVG + "rect") if r.find(SVG + "title") is not None]
        self.assertEqual(len(steps), DEMO_TILES * DEMO_STEPS)
        self.assertFalse([r for r in root.iter(SVG + "rect") if r.get("stroke")])
        labels = [t.text for t in root.iter(SVG + "text")]
        self.assertTrue({f"tile {t}" for t in range(DEMO_TILES)} <= set(labels))
        for kind in ["Exchange", "Compute", "Synchronization", "Idle"]:
            self.assertEqual(labels.count(kind), 2, "a legend above and below")
        self.assertEqual(len([t for t in labels if t.startswith("time (")]), 2, "an axis above and below")

    def test_svg_merges_narrow_steps_by_majority(self):
        # 1024 tiles at 400 pixels: the finest run widens to keep rows x
        # width within the element budget, and most steps merge into runs.
        tiles, classes = 1024, {"Exchange": "k0", "Compute": "k1", "Synchronization": "k2", "Idle": "k3"}
        package, output, report = (self.ws.path(n) for n in ("wide.mvx", "wide.bin", "wide.prof"))
        run_ok("example", "--profiled", tiles, "--runtime-output", output, "-o", package)
        run_ok("profile", package, output, "--clock-hz", CLOCK_HZ, "-o", report)
        root = self.svg_root(report, "--width", 400)
        min_run = float(re.search(r"steps merge into runs at least ([\d.]+) px wide", "".join(root.itertext()))[1])
        self.assertGreater(min_run, 1)
        rects = [r for r in root.iter(SVG + "rect") if r.find(SVG + "title") is not None]
        self.assertLessEqual(len(rects), tiles * (2 * 290 / min_run + 1))
        steps_per_row, merged = {}, 0
        for rect in rects:
            self.assertEqual(rect.get("height"), "1")
            title = rect.find(SVG + "title").text
            mix = re.findall(r"^(\w+) ([\d.]+) % \((\d+) steps?\)$", title, re.M)
            steps = 1
            if mix:
                merged += 1
                steps = int(re.match(r"tile \d+: (\d+) steps from", title)[1])
                self.assertEqual(rect.get("class"), classes[mix[0][0]], title)
                shares = [float(share) for _, share, _ in mix]
                self.assertEqual(shares, sorted(shares, reverse=True))
                self.assertAlmostEqual(sum(shares), 100, delta=0.3)
                self.assertEqual(sum(int(n) for _, _, n in mix), steps)
            steps_per_row[rect.get("y")] = steps_per_row.get(rect.get("y"), 0) + steps
        self.assertGreater(merged, 0)
        self.assertEqual(list(steps_per_row.values()), [DEMO_STEPS] * tiles, "every step in one run")

    def test_svg_selection_and_width(self):
        root = self.svg_root(self.ws.report, "--tiles", "1-2", "--width", 640, "--from", 100, "--to", 2000)
        self.assertEqual(root.get("width"), "640")
        labels = {t.text for t in root.iter(SVG + "text")}
        self.assertTrue({"tile 1", "tile 2"} <= labels)
        self.assertNotIn("tile 0", labels)
        for rect in root.iter(SVG + "rect"):
            if rect.find(SVG + "title") is not None:
                x, w = float(rect.get("x")), float(rect.get("width"))
                self.assertGreaterEqual(x, 90)
                self.assertLessEqual(x + w, 640 - 20 + 0.05)

    def test_trace_format_follows_the_output_name(self):
        report = self.ws.report
        checks = {
            "pic.svg": lambda text: self.assertEqual(ET.fromstring(text).tag, SVG + "svg"),
            "pic.json": lambda text: self.assertIn("traceEvents", json.loads(text)),
            "pic.folded": lambda text: self.assertRegex(text, re.compile(r"^Compute;layer0/matmul;matmul_f16_8x8 \d+$",
                                                                         re.M)),
            "pic.trace": lambda text: self.assertIn("traceEvents", json.loads(text)),
        }
        for name, check in checks.items():
            with self.subTest(output=name):
                output = self.ws.path(name)
                run_ok("profile-trace", report, "-o", output)
                check(output.read_text())
        # --format, when given, must not contradict the name.
        svg = self.ws.path("named.svg")
        run_ok("profile-trace", report, "-o", svg, "--format", "svg", "--width", 500)
        for form, named in [("chrome", "svg"), ("folded", "svg")]:
            result = run("profile-trace", report, "-o", svg, "--format", form)
            self.assertEqual((result.returncode, result.stderr),
                             (2, f"--format {form} does not fit --output {svg}, which names --format {named} by its "
                                 "extension\n"))
        self.assertEqual(run("profile-trace", report, "-o", self.ws.path("x.json"), "--width", 500).returncode, 2)

    def test_a_window_past_the_run_warns_that_it_is_empty(self):
        end = max(start + cycles for steps in step_starts(self.counters).values() for start, cycles in steps)
        trace = self.ws.path("empty.json")
        for options, window in [(["--from", end], f"from cycle {end}"),
                                (["--from", 10**12, "--to", 10**13], f"from cycle {10**12} to cycle {10**13}")]:
            with self.subTest(options=options):
                result = run_ok("profile-trace", self.ws.report, "-o", trace, *options)
                self.assertEqual(result.stderr, f"{self.ws.report}: warning: no step lies in the window {window} "
                                                f"(the run spans cycles 0 to {end}): the output holds none\n")
                self.assertIn("written to", result.stdout)
                self.assertFalse([e for e in json.loads(trace.read_text())["traceEvents"] if e["ph"] == "X"])
        # A window that catches the last step says nothing.
        result = run_ok("profile-trace", self.ws.report, "-o", trace, "--from", end - 1)
        self.assertEqual(result.stderr, "")

    def test_texts_survive_both_trace_formats(self):
        # Same-length replacement keeps the message intact: a step operation
        # with markup, quotes, a control character and U+FFFF.
        nasty = '<&"\'\x01\uffffx>'.encode()
        plain = b"idle/drain"
        self.assertEqual(len(nasty), len(plain))
        package = self.ws.path("nasty.mvx")
        package.write_bytes(self.ws.demo.read_bytes().replace(plain, nasty))
        report = self.ws.path("nasty.prof")
        run_ok("profile", package, self.ws.runtime_output, "--clock-hz", CLOCK_HZ, "-o", report)

        names = {e["name"] for e in self.chrome_trace(report)["traceEvents"]}
        self.assertIn(nasty.decode(), names)

        titles = [t.text for t in self.svg_root(report).iter(SVG + "title")]
        self.assertIn('<&"\'\ufffd\ufffdx> - Idle', "\n".join(titles))


def report_steps(report):
    """Every sample of a report as (tile, step, cycles), from its JSON dump."""
    return [(tile["physical_tile"], sample["step"], step_cycles(sample["start_cycle"], sample["end_cycle"]))
            for tile in dump_json(report)["tiles"] for sample in tile["samples"]]


def summed(pairs):
    totals = {}
    for key, value in pairs:
        totals[key] = totals.get(key, 0) + value
    return totals


class ProfileQuestionTest(unittest.TestCase):
    """What changed between two runs, what bounds a run, and where the cycles
    went as folded stacks: on the demo run, against figures computed here
    from the reports' JSON dumps."""

    ws = property(lambda self: WS)

    @classmethod
    def setUpClass(cls):
        cls.tuned = WS.path("tuned.prof")
        cls.tuned_package, cls.tuned_output = WS.path("tuned.mvx"), WS.path("tuned.bin")
        run_ok("example", "--profiled", DEMO_TILES, "--tuned", "--runtime-output", cls.tuned_output, "-o",
               cls.tuned_package)
        run_ok("profile", cls.tuned_package, cls.tuned_output, "--clock-hz", CLOCK_HZ, "-o", cls.tuned)

    def expected_changes(self, key):
        """(name, presence, a, b) of each name `key` gives a step, the largest change first."""
        a, b = ({k: v for k, v in summed((key(step), cycles) for _, step, cycles in report_steps(r)).items()
                 if k is not None} for r in (self.ws.report, self.tuned))
        rows = [(name, "both" if name in a and name in b else "first only" if name in a else "second only",
                 a.get(name, 0), b.get(name, 0)) for name in a.keys() | b.keys()]
        return sorted(rows, key=lambda r: (-abs(r[3] - r[2]), r[0]))

    def test_profile_diff(self):
        diff = json.loads(run_ok("profile-diff", self.ws.report, self.tuned, "--json", "--operations", 100,
                                 "--top", 100).stdout)
        for what, key in [("kernels", lambda step: step["kernel"] or None),
                          ("operations", lambda step: step["operation"])]:
            with self.subTest(what=what):
                expected = self.expected_changes(key)
                self.assertEqual([(e["name"], e["presence"], e["cycles"]["a"], e["cycles"]["b"]) for e in diff[what]],
                                 expected)
                for entry in diff[what]:
                    cycles = entry["cycles"]
                    self.assertEqual(cycles["change"], cycles["b"] - cycles["a"])
                    self.assertEqual(cycles["ratio"], cycles["b"] / cycles["a"] if cycles["a"] else None)
        # The tuning changed one kernel, under a new name, and nothing else.
        self.assertEqual([(e["name"], e["presence"]) for e in diff["kernels"][:2]],
                         [("matmul_f16_8x8", "both"), ("matmul_f16_16x16", "second only")])
        self.assertEqual([e["name"] for e in diff["operations"] if e["cycles"]["change"] != 0], ["layer1/matmul"])
        tile_totals = [summed((tile, cycles) for tile, _, cycles in report_steps(r))
                       for r in (self.ws.report, self.tuned)]
        runs = [max(start + cycles for steps in step_starts(expected_counters(package, output)).values()
                    for start, cycles in steps)
                for package, output in ((self.ws.demo, self.ws.runtime_output), (self.tuned_package, self.tuned_output))]
        self.assertEqual([diff["device"]["run_length"][k] for k in "ab"], runs)
        self.assertEqual([diff["device"]["busiest_cycles"][k] for k in "ab"],
                         [max(totals.values()) for totals in tile_totals])
        self.assertEqual(sorted((t["physical_tile"], t["cycles"]["a"], t["cycles"]["b"]) for t in diff["tiles"]),
                         [(t, tile_totals[0][t], tile_totals[1][t]) for t in range(DEMO_TILES)])
        self.assertEqual(diff["device"]["cycles_by_kind"]["Compute"]["change"],
                         sum(tile_totals[1].values()) - sum(tile_totals[0].values()))

        # The text: device-wide first, then kernels, operations and tiles,
        # cut to --operations and --top; a name in one report only says so.
        text = run_ok("profile-diff", self.ws.report, self.tuned, "--operations", 2, "--top", 1).stdout
        order = [text.index(h) for h in ("\ndevice-wide\n", "\nkernels, the largest change first (2 of 3)",
                                         "\noperations, the largest change first (2 of 9)",
                                         "\ntiles, the largest change first (1 of 3)")]
        self.assertEqual(order, sorted(order))
        self.assertRegex(text, r"\n +matmul_f16_16x16 +0 +(\d+) +\+\1 +- +only in B\n")
        self.assertRegex(text, r"\n +run length, cycles +\d+ +\d+ +-\d+ +0\.\d{3} *\n")

    def test_profile_show_phases(self):
        steps = report_steps(self.ws.report)
        starts = step_starts(self.counters())
        placed = {}  # (epoch, phase) -> tile -> [first, last, work, sync, {kernel: cycles}]
        for (tile, step, cycles), index in zip(steps, [i for t in sorted(starts) for i in range(DEMO_STEPS)]):
            start = starts[tile][index][0]
            part = placed.setdefault((step["epoch"], step["phase"]), {}).setdefault(tile, [start, start, 0, 0, {}])
            part[1] = max(part[1], start + cycles)
            if step["kind"] in ("Exchange", "Compute"):
                part[2] += cycles
            if step["kind"] == "Synchronization":
                part[3] += cycles
            if step["kernel"]:
                part[4][step["kernel"]] = part[4].get(step["kernel"], 0) + cycles
        run = max(start + cycles for tile in starts.values() for start, cycles in tile)
        expected = []
        for (epoch, phase), tiles in placed.items():
            span = max(p[1] for p in tiles.values()) - min(p[0] for p in tiles.values())
            # The tile with the most work; a phase without work (the demo's
            # synchronisation between the layers) has none, and all of its
            # synchronisation is waiting.
            slowest = min(tiles, key=lambda t: (-tiles[t][2], t))
            if tiles[slowest][2] == 0:
                expected.append([epoch, phase, span, f"{100 * span / run:.1f} %", "-", 0, "-",
                                 sum(p[3] for p in tiles.values()), len(tiles)])
                continue
            kernels = tiles[slowest][4]
            kernel = min(kernels, key=lambda k: (-kernels[k], k)) if kernels else "-"
            waiting = sum(p[3] for t, p in tiles.items() if t != slowest)
            expected.append([epoch, phase, span, f"{100 * span / run:.1f} %", str(slowest), tiles[slowest][2], kernel,
                             waiting, len(tiles)])
        expected.sort(key=lambda r: (-r[2], -r[5], r[0], r[1]))
        self.assertIn("-", [row[4] for row in expected], "the demo has a phase without work")
        text = run_ok("profile-show", self.ws.report_no_clock, "--phases").stdout
        table = text[text.index("\nphases, the longest first (4 of 4)"):]
        rows = [line.split() for line in table.splitlines()[3:3 + len(expected)]]
        self.assertEqual([[int(r[0]), int(r[1]), int(r[2]), f"{r[3]} {r[4]}", r[5], int(r[6]), r[7], int(r[8]),
                           int(r[9])] for r in rows], expected)
        # Shares are of the one run length that the summary gives, and the
        # footnote says that phases overlap.
        self.assertIn(f"\nrun length  {run} cycles (from the earliest start", text)
        self.assertIn(f"\n     share: of the run's {run} cycles, from the earliest start on any tile to the latest "
                      "end;\n     phases overlap in time", text)
        self.assertIn("\nphases, the longest first (2 of 4)", run_ok("profile-show", self.ws.report, "--phases=2").stdout)

        # A report whose steps carry no phases says so in one line.
        document = dump_json(self.ws.report, "--data")
        for tile in document["tiles"]:
            for sample in tile["samples"]:
                sample["step"]["phase"] = sample["step"]["epoch"] = 7
        flat = self.ws.path("flat.prof")
        run_with_input(json.dumps(document), "pack", "-", "-o", flat)
        text = run_ok("profile-show", flat, "--phases").stdout
        self.assertIn("\nphases      no phase structure: every step is in epoch 7, phase 7\n", text)

    def counters(self):
        return expected_counters(self.ws.demo, self.ws.runtime_output)

    def test_folded_stacks(self):
        steps = report_steps(self.ws.report)
        starts = step_starts(self.counters())
        index = [i for t in sorted(starts) for i in range(DEMO_STEPS)]
        run = max(start + cycles for tile in starts.values() for start, cycles in tile)
        cases = [([], set(starts), 0, run), (["--tiles", "1-2", "--from", run // 3, "--to", run // 2], {1, 2},
                                             run // 3, run // 2)]
        for options, tiles, begin, end in cases:
            with self.subTest(options=options):
                expected = summed(
                    (";".join([step["kind"], step["operation"]] + ([step["kernel"]] if step["kernel"] else [])),
                     max(0, min(starts[tile][i][0] + cycles, end) - max(starts[tile][i][0], begin)))
                    for (tile, step, cycles), i in zip(steps, index) if tile in tiles)
                folded = self.ws.path("demo.folded")
                run_ok("profile-trace", self.ws.report, "--format", "folded", "-o", folded, *options)
                self.assertEqual(folded.read_text(),
                                 "".join(f"{stack} {cycles}\n" for stack, cycles in sorted(expected.items()) if cycles))


SCHEMA = Path(__file__).resolve().parents[2] / "share" / "morvex_package" / "dump.schema.json"


def run_with_input(text, *args):
    return subprocess.run([TOOL, *map(str, args)], input=text, capture_output=True, text=True, check=False)


class RecordFormTest(unittest.TestCase):
    ws = property(lambda self: WS)

    def test_one_record_per_line_numbers_as_the_fields_read(self):
        lines = run_ok("dump", self.ws.reference).stdout.splitlines()
        self.assertEqual(lines[:5], [
            'header { kind: "package", schema_version: 5, target: "morvex21", tile_memory_base: 0x4c000, '
            'tile_memory_size: 638976 }',
            'Application { compiler_version: "0.1.0", inputs: [], outputs: [], weights: [], entry_points: [] }',
            "  tiles:",
            "    [0] TileImage { physical_tile: 0, entry_point: 0x4c000, command_address: 0x4c100, "
            "diagnostic_address: 0x4c200 }",
            "      segments:",
        ])
        self.assertRegex(lines[5], r"^        \[0\] Segment \{ address: 0x4c000, memory_size: 8, "
                                   r"data: <4 bytes, xxh3_64 [0-9a-f]{16}: 01020304>, flags: 0x5 \}$")
        self.assertIn("      [1] HostPage { index: 1, size: 8192 }", lines)
        self.assertIn("    [0] DeviceConfigWrite { offset: 0x4018, value: 0xc000000d }", lines)
        self.assertIn("          [1] HostSlice { page: 1, page_offset: 4096, file_offset: 16, size: 16 }", lines)
        self.assertIn("data: <4 bytes: 01020304>", run_ok("dump", self.ws.reference, "--data").stdout)
        # Large segments show their first 16 bytes only, unless asked for all.
        demo = run_ok("dump", self.ws.demo).stdout
        self.assertRegex(demo, r"data: <\d+ bytes, xxh3_64 [0-9a-f]{16}: [0-9a-f]{32}\.\.\.>")
        first = dump_json(self.ws.demo, "--data")["tiles"][0]["segments"][0]["data"]
        self.assertIn(f"<{first['size']} bytes: {base64.b64decode(first['base64']).hex()}>",
                      run_ok("dump", self.ws.demo, "--data").stdout)

    def test_reports_dump_in_both_forms(self):
        lines = run_ok("dump", self.ws.report).stdout.splitlines()
        self.assertEqual(lines[:5], ['header { kind: "profile report", schema_version: 5 }',
                                     f"ProfileReport {{ clock_hz: {CLOCK_HZ} }}", "  tiles:",
                                     "    [0] TileProfile { physical_tile: 0 }", "      samples:"])
        self.assertRegex(lines[5], r"^        \[0\] CycleSample \{ start_cycle: \d+, end_cycle: \d+ \}$")
        self.assertTrue(lines[6].startswith("          step: ProfileStep { local_index: 0, "))
        dumped = dump_json(self.ws.report)
        self.assertEqual(dumped["header"], {"kind": "profile report", "schema_version": 5})
        self.assertEqual(dumped["clock_hz"], str(CLOCK_HZ))
        self.assertEqual(len(dumped["tiles"]), DEMO_TILES)


class InfoTest(unittest.TestCase):
    ws = property(lambda self: WS)

    def test_a_device_scale_package_in_groups_and_its_tiles_in_full(self):
        tiles = 1472
        package = self.ws.path("device.mvx")
        run_ok("example", "--profiled", tiles, "--runtime-output", self.ws.path("device.bin"), "-o", package)
        shown = run_ok("info", package).stdout
        self.assertLess(len(shown.splitlines()), 60)  # not a row per tile
        self.assertRegex(shown, rf"\n  plans  steps  kinds +tiles\n +{tiles} +{DEMO_STEPS}  3 Exchange, 3 Compute, "
                                rf"2 Synchronization, 1 Idle  0-{tiles - 1}\n")
        self.assertRegex(shown, rf"\n  code and {tiles - 1} more +0-{tiles - 1}  0x[0-9a-f]+\.\.0x[0-9a-f]+ ")
        self.assertNotIn("\ntile ", shown)

        detailed = run_ok("info", package, "--tile", f"5,{tiles - 1}").stdout
        self.assertTrue(detailed.startswith(shown))
        self.assertEqual(re.findall(r"^tile (\d+)$", detailed, re.M), ["5", str(tiles - 1)])
        tile5 = detailed[detailed.index("\ntile 5\n"):detailed.index(f"\ntile {tiles - 1}\n")]
        segments = dump_json(package)["tiles"][5]["segments"]
        for segment in segments:
            self.assertRegex(tile5, rf"\n    {hex(segment['address'])} +{segment['memory_size']} +"
                                    rf"{segment['data']['size']} +{hex(segment['flags'])}  {segment['data']['xxh3_64']}\n")
        self.assertIn("\n  binding slices\n", tile5)
        self.assertIn("profile.cycles", tile5)
        self.assertEqual(len(re.findall(r"^ +\d+ +\d+ +\d+  (Exchange|Compute|Synchronization|Idle) ", tile5, re.M)),
                         DEMO_STEPS)
        self.assertRegex(tile5, r"\n  debug regions\n +name +addresses +bytes\n    code +0x4c000\.\.")

        result = run("info", package, "--tile", "5000-6000")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", f"{package}: the package has no tile in 5000-6000\n"))

    def test_a_report_says_what_it_is(self):
        shown = run_ok("info", self.ws.report).stdout
        self.assertTrue(shown.startswith(f"profile report    {self.ws.report}\nformat version    5\n"
                                         f"clock rate        {CLOCK_HZ} Hz\ntiles             {DEMO_TILES}\n"
                                         f"samples           {DEMO_TILES * DEMO_STEPS}\n"))
        self.assertRegex(shown, rf"\n +{DEMO_TILES} +{DEMO_STEPS}  3 Exchange, 3 Compute, 2 Synchronization, 1 Idle  "
                                rf"0-{DEMO_TILES - 1}\n")
        detailed = run_ok("info", self.ws.report, "--tile", "1").stdout
        rows = re.findall(r"^ +(\d+) .* (\d+) +(\d+) +(\d+)$", detailed[detailed.index("\ntile 1: "):], re.M)
        self.assertEqual([int(step) for step, *_ in rows], list(range(DEMO_STEPS)))
        for _, start, end, cycles in rows:
            self.assertEqual(int(cycles), (int(end) - int(start)) % 2**32)


class SchemaTest(unittest.TestCase):
    ws = property(lambda self: WS)

    def test_dumps_follow_the_shipped_schema(self):
        import jsonschema  # Debian's python3-jsonschema
        schema = json.loads(SCHEMA.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        validator = jsonschema.Draft202012Validator(schema)
        for source in [self.ws.reference, self.ws.demo, self.ws.report, self.ws.report_no_clock]:
            for extra in [(), ("--data",)]:
                with self.subTest(source=source.name, extra=extra):
                    validator.validate(dump_json(source, *extra))
        # The schema holds the conventions: a 64-bit number, an unknown key
        # or a missing header is not a dump.
        broken = [
            lambda d: d["host_exchange"].update(command_offset=0),
            lambda d: d["tiles"][0].update(colour="red"),
            lambda d: d.pop("header"),
            lambda d: d["tiles"][0]["segments"][0]["data"].update(base64="AQID BA=="),
        ]
        for change in broken:
            document = dump_json(self.ws.reference, "--data")
            change(document)
            self.assertFalse(validator.is_valid(document), document)


class PackTest(unittest.TestCase):
    ws = property(lambda self: WS)

    def test_dumps_pack_back_byte_for_byte(self):
        for source in [self.ws.reference, self.ws.demo, self.ws.report, self.ws.report_no_clock]:
            with self.subTest(source=source.name):
                dumped = run_ok("dump", source, "--json", "--data").stdout
                out = self.ws.path(source.name + ".packed")
                result = run_with_input(dumped, "pack", "-", "-o", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(out.read_bytes(), source.read_bytes())
                kind = "profile report" if source.suffix == ".prof" else "package"
                self.assertEqual(result.stdout, f"{kind} ({out.stat().st_size} bytes) written to {out}\n")

    def test_bad_documents_name_the_file_and_write_nothing(self):
        out = self.ws.path("never.mvx")
        cases = [
            ("bad.json", '{"tiles": [{"segments": [{"address": -1}]}]}',
             "$.tiles[0].segments[0].address: expected an unsigned 32-bit integer, got -1"),
            ("no-data.json", run_ok("dump", self.ws.reference, "--json").stdout,
             "$.tiles[0].segments[0].data.size: 4, but there is no base64 (dump with --data, or pack with "
             "--data-from the original)"),
            ("empty.json", "{}", "application has no tiles"),
            ("text.json", "not json", "not a JSON document: line 1, column 2: syntax error while parsing value - "
                                      "invalid literal; last read: 'no'"),
        ]
        for name, text, message in cases:
            with self.subTest(name=name):
                path = self.ws.path(name)
                path.write_text(text)
                result = run("pack", path, "-o", out)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(result.stderr, f"{path}: {message}\n")
                self.assertFalse(out.exists())
        result = run_with_input("[]", "pack", "-", "-o", out)
        self.assertEqual((result.returncode, result.stderr), (1, "-: $: expected an object, got an array\n"))

    def test_a_hand_edit_packs_into_a_valid_package(self):
        document = dump_json(self.ws.reference, "--data")
        document["device_config_writes"][0]["value"] = 0xC000000E
        edited = self.ws.path("edited.json")
        edited.write_text(json.dumps(document))
        out = self.ws.path("edited.mvx")
        run_ok("pack", edited, "-o", out)
        self.assertEqual(dump_json(out, "--data"), document)


    def test_a_small_edit_takes_the_segment_bytes_from_the_original(self):
        # dump --json (sizes and hashes only) | one field changed | pack
        # --data-from the original: the original with that field changed.
        for source in [self.ws.reference, self.ws.demo]:
            with self.subTest(source=source.name):
                text = run_ok("dump", source, "--json").stdout
                self.assertNotIn("base64", text)
                document = json.loads(text)
                document["device_config_writes"][0]["value"] = 0xC000000E
                edited, out = self.ws.path(f"{source.stem}-small.json"), self.ws.path(f"{source.stem}-small.mvx")
                edited.write_text(json.dumps(document))
                run_ok("pack", edited, "--data-from", source, "-o", out)
                full = dump_json(source, "--data")
                full["device_config_writes"][0]["value"] = 0xC000000E
                self.assertEqual(dump_json(out, "--data"), full)
                result = run("diff", source, out)
                self.assertEqual(result.stdout, "device_config_writes[0].value: 0xc000000d -> 0xc000000e\n")

    def test_data_from_refuses_bytes_it_cannot_find(self):
        original = self.ws.reference
        digest = dump_json(original)["tiles"][0]["segments"][0]["data"]["xxh3_64"]
        out = self.ws.path("never.mvx")
        where = "$.tiles[0].segments[0].data"
        cases = [
            # The hash of the segment in the same place differs, and no other has it.
            (lambda d: d.update(xxh3_64="0" * 16),
             f"{where}: {original} holds no segment of 4 bytes with xxh3_64 {'0' * 16}; its segment of tile 0 "
             f"at 0x4c000 has 4 bytes with xxh3_64 {digest}"),
            # No segment of that size has the hash.
            (lambda d: d.update(size=5), f"{where}: {original} holds no segment of 5 bytes with xxh3_64 {digest}; "
                                         f"its segment of tile 0 at 0x4c000 has 4 bytes with xxh3_64 {digest}"),
            (lambda d: d.pop("xxh3_64"), f"{where}: no base64 and no xxh3_64 to find the bytes by in {original}"),
        ]
        for number, (change, message) in enumerate(cases):
            with self.subTest(message=message):
                document = dump_json(original)
                change(document["tiles"][0]["segments"][0]["data"])
                path = self.ws.path(f"data-from-{number}.json")
                path.write_text(json.dumps(document))
                result = run("pack", path, "--data-from", original, "-o", out)
                self.assertEqual((result.returncode, result.stderr), (1, f"{path}: {message}\n"))
                self.assertFalse(out.exists())
        # A segment moved elsewhere finds its bytes by their hash.
        document = dump_json(original)
        document["tiles"][0]["segments"][0]["address"] = 0x4C100
        moved = self.ws.path("data-from-moved.json")
        moved.write_text(json.dumps(document))
        run_ok("pack", moved, "--data-from", original, "-o", out)
        self.assertEqual(run("diff", original, out).stdout.splitlines(), [
            "tiles[physical_tile=0].segments[address=0x4c100]: added",
            "tiles[physical_tile=0].segments[address=0x4c000]: removed"])


def set_data(segment, data):
    segment["data"] = {"size": len(data), "base64": base64.b64encode(data).decode()}


# Single changes to the reference package, each with the lines diff prints:
# entries of keyed lists named and matched by their key, numbers in hex only
# where the field is an address, register offset or value, or bits.
T0 = "tiles[physical_tile=0]"
S0 = f"{T0}.segments[address=0x4c000]"
MUTATIONS = [
    (lambda d: d["device_config_writes"][0].update(value=0xC000000E),
     ["device_config_writes[0].value: 0xc000000d -> 0xc000000e"]),
    (lambda d: d.update(compiler_version="0.2.0"), ['compiler_version: "0.1.0" -> "0.2.0"']),
    (lambda d: set_data(d["tiles"][0]["segments"][0], bytes([1, 2, 9, 4])),
     [f"{S0}.data: 1 byte differs, first at offset 0x2"]),
    (lambda d: set_data(d["tiles"][0]["segments"][0], bytes([1, 2, 3, 4, 5])),
     [f"{S0}.data: size 4 -> 5 bytes, first difference at offset 0x4"]),
    (lambda d: d["tiles"][0]["segments"][0].update(memory_size=16), [f"{S0}.memory_size: 8 -> 16"]),
    (lambda d: d["tiles"][0]["segments"][0].update(flags=12), [f"{S0}.flags: 0x5 -> 0xc"]),
    (lambda d: d["tiles"][0].update(entry_point=0x4C004), [f"{T0}.entry_point: 0x4c000 -> 0x4c004"]),
    (lambda d: d["host_exchange"]["pages"][0].update(size="8192"),
     ["host_exchange.pages[index=0].size: 4096 -> 8192"]),
    (lambda d: d["host_exchange"]["calls"][0].update(input_batch_ends=[1, 2]),
     ['host_exchange.calls[name="batched"].input_batch_ends[0]: 2 -> 1',
      'host_exchange.calls[name="batched"].input_batch_ends[1]: added 2']),
    (lambda d: d["profile_tiles"][0]["steps"][0].update(kind="Idle"),
     ["profile_tiles[physical_tile=0].steps[0].kind: Compute -> Idle"]),
    (lambda d: d["profile_tiles"][0]["steps"][0]["metadata"][0].update(value='a"b\n'),
     ['profile_tiles[physical_tile=0].steps[0].metadata[0].value: "OperatorKernel" -> "a\\"b\\n"']),
    (lambda d: d["profile_tiles"][0]["steps"][0]["exchange_activities"].pop(),
     ["profile_tiles[physical_tile=0].steps[0].exchange_activities[1]: removed"]),
    (lambda d: d["debug_symbols"].append({"name": "extra", "address": 0x4C004}),
     ['debug_symbols[name="extra"]: added']),
    (lambda d: d["debug_regions"][0].update(physical_tile=0),
     ['debug_regions[name="linked executable"].physical_tile: 4294967295 -> 0']),
    # A segment inserted at the front of a tile is that alone, not a change
    # of every segment after it.
    (lambda d: d["tiles"][0]["segments"].insert(0, {"address": 0x4D000, "memory_size": 4, "data": {"size": 0},
                                                    "flags": 0}),
     [f"{T0}.segments[address=0x4d000]: added"]),
    # Entries that only changed places are moved; one that also changed says both.
    (lambda d: d["host_exchange"]["pages"].reverse(),
     ["host_exchange.pages[index=1]: moved from position 1 to 0"]),
    (lambda d: (d["host_exchange"]["pages"].reverse(), d["host_exchange"]["pages"][0].update(size="16384")),
     ["host_exchange.pages[index=1]: moved from position 1 to 0", "host_exchange.pages[index=1].size: 8192 -> 16384"]),
    # A renamed entry is another entry.
    (lambda d: d["debug_symbols"][0].update(name="renamed"),
     ['debug_symbols[name="renamed"]: added', 'debug_symbols[name="kernel"]: removed']),
    # Where a key repeats, entries are compared by position.
    (lambda d: d["debug_symbols"].insert(0, {"name": "kernel", "address": 0x4C004}),
     ["debug_symbols[0].address: 0x4c000 -> 0x4c004", "debug_symbols[1]: added"]),
]


class DiffTest(unittest.TestCase):
    ws = property(lambda self: WS)

    def mutated(self, name, change):
        document = dump_json(self.ws.reference, "--data")
        change(document)
        source = self.ws.path(f"{name}.json")
        source.write_text(json.dumps(document))
        package = self.ws.path(f"{name}.mvx")
        run_ok("pack", source, "-o", package)
        return package

    def test_each_single_change_is_one_path(self):
        for number, (change, lines) in enumerate(MUTATIONS):
            with self.subTest(lines=lines):
                package = self.mutated(f"mutation{number}", change)
                result = run("diff", self.ws.reference, package)
                self.assertEqual((result.returncode, result.stderr), (1, ""))
                self.assertEqual(result.stdout.splitlines(), lines)

    def test_exit_status_equal_different_and_trouble(self):
        ws = self.ws
        copy = ws.path("copy.mvx")
        copy.write_bytes(ws.reference.read_bytes())
        self.assertEqual(run("diff", ws.reference, copy).returncode, 0)
        self.assertEqual(run("diff", ws.reference, copy).stdout, "")
        self.assertEqual(run("diff", ws.report, ws.report).returncode, 0)
        result = run("diff", ws.report, ws.report_no_clock)
        self.assertEqual((result.returncode, result.stdout), (1, f"clock_hz: {CLOCK_HZ} -> 0\n"))
        result = run("diff", ws.reference, ws.report)
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertEqual(result.stderr, f"{ws.report}: not an application package (it holds a profile report)\n")
        missing = ws.path("missing.mvx")
        result = run("diff", ws.reference, missing)
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertEqual(result.stderr, f"{missing}: I/O error: No such file or directory\n")

    def test_json_lists_each_difference(self):
        package = self.mutated("json-diff", MUTATIONS[2][0])
        result = run("diff", self.ws.reference, package, "--json")
        self.assertEqual(result.returncode, 1)
        report = json.loads(result.stdout)
        self.assertFalse(report["equal"])
        [difference] = report["differences"]
        self.assertEqual({k: difference[k] for k in ["path", "change", "bytes_differ", "first_offset"]},
                         {"path": f"{S0}.data", "change": "changed", "bytes_differ": 1, "first_offset": 2})
        self.assertEqual((difference["old"]["size"], difference["new"]["size"]), (4, 4))
        self.assertNotEqual(difference["old"]["xxh3_64"], difference["new"]["xxh3_64"])
        added = json.loads(run("diff", self.ws.reference, self.mutated("json-added", MUTATIONS[12][0]),
                               "--json").stdout)
        self.assertEqual(added["differences"], [{"path": 'debug_symbols[name="extra"]', "change": "added",
                                                 "new": {"name": "extra", "address": 0x4C004}}])
        moved = json.loads(run("diff", self.ws.reference, self.mutated("json-moved", MUTATIONS[15][0]),
                               "--json").stdout)
        self.assertEqual(moved["differences"], [{"path": "host_exchange.pages[index=1]", "change": "moved",
                                                 "old_position": 1, "new_position": 0}])
        self.assertEqual(json.loads(run("diff", package, package, "--json").stdout),
                         {"equal": True, "differences": []})


WINDOW = 0x9C000  # TILE_MEMORY_SIZE


class MemoryTest(unittest.TestCase):
    """`memory`: the demo's map in every form, each figure the same in all
    of them; one tile's address map; two builds; the budget; refusals."""

    ws = property(lambda self: WS)

    @classmethod
    def setUpClass(cls):
        cls.tuned = WS.path("memory-tuned.mvx")
        run_ok("example", "--profiled", DEMO_TILES, "--tuned", "--runtime-output", WS.path("memory-tuned.bin"),
               "-o", cls.tuned)

    def memory_json(self, *args):
        return json.loads(run_ok("memory", self.ws.demo, "--json", *args).stdout)

    def test_figures_agree_in_every_form(self):
        ws = self.ws
        document = self.memory_json()
        used = {t["physical_tile"]: t["used"] for t in document["tile_map"]}
        self.assertEqual(sorted(used), list(range(DEMO_TILES)))
        for tile in document["tile_map"]:
            self.assertEqual(tile["used"] + tile["free"], WINDOW)
            self.assertEqual(sum(o["bytes"] for o in tile["owners"]), tile["used"])
        self.assertEqual(document["used"], sum(used.values()))
        self.assertEqual(document["used"] + document["free"], DEMO_TILES * WINDOW)
        self.assertEqual(sum(o["bytes"] for o in document["owners"]), document["used"])
        self.assertEqual(sum(b["tiles"] for b in document["occupancy_bands"]), DEMO_TILES)
        # CSV: one row per tile and owner, the free bytes in a row of their own.
        rows = [line.split(",") for line in run_ok("memory", ws.demo, "--csv").stdout.splitlines()]
        self.assertEqual(rows[0], ["physical_tile", "kind", "owner", "bytes", "stored", "zero_filled"])
        csv_used = summed((int(r[0]), int(r[3])) for r in rows[1:] if r[1] != "free")
        csv_free = {int(r[0]): int(r[3]) for r in rows[1:] if r[1] == "free"}
        self.assertEqual(csv_used, used)
        self.assertEqual(csv_free, {t: WINDOW - u for t, u in used.items()})
        # The text: the fullest tiles' table and each tile's own view.
        text = run_ok("memory", ws.demo).stdout
        fullest = document["fullest_tiles"][0]
        self.assertRegex(text, rf"\n +{fullest} +{used[fullest]} +\d+\.\d %")
        self.assertIn(f"used         {document['used']} of {DEMO_TILES * WINDOW} bytes", text)
        for tile, bytes_used in used.items():
            first = run_ok("memory", ws.demo, "--tile", tile).stdout.splitlines()[0]
            self.assertTrue(first.startswith(f"tile {tile}: {bytes_used} of {WINDOW} bytes used ("), first)
        # The picture: each tile's title gives the same bytes.
        svg = ws.path("memory.svg")
        run_ok("memory", ws.demo, "--svg", svg)
        titles = [t.text for t in ET.parse(svg).getroot().iter(SVG + "title")]
        self.assertEqual({int(m[1]): int(m[2]) for m in (re.match(r"tile (\d+): (\d+) of", t) for t in titles)},
                         used)

    def test_a_tile_address_map_covers_its_window(self):
        ws = self.ws
        document = self.memory_json("--tile", 1)
        spans = document["address_map"]
        self.assertEqual((spans[0]["start"], spans[-1]["end"]), (0x4C000, 0xE8000))
        self.assertTrue(all(a["end"] == b["start"] for a, b in zip(spans, spans[1:])))
        self.assertEqual(sum(s["end"] - s["start"] for s in spans if s["owner"] is None), document["free"])
        owned = summed((s["owner"], s["end"] - s["start"]) for s in spans if s["owner"] is not None)
        self.assertEqual(owned, {f"{o['kind']} {o['name']}": o["bytes"] for o in document["owners"]})
        text = run_ok("memory", ws.demo, "--tile", 1).stdout
        self.assertIn("\naddress map\n", text)
        self.assertRegex(text, r"\n +0x4c000 +0x4c100 +256 +region code +stored\n")
        self.assertRegex(text, r"\n +0xe6000 +0xe7000 +4096 +region stack +-\n")
        rows = run_ok("memory", ws.demo, "--tile", 1, "--csv").stdout.splitlines()
        self.assertEqual(rows[0], "physical_tile,start,end,bytes,kind,owner,loaded")
        self.assertEqual(len(rows) - 1, len(spans))

    def test_owner_pattern_keeps_matching_owners_and_sums_the_rest(self):
        document = self.memory_json("--owner", "region *")
        kinds = [o["kind"] for o in document["owners"]]
        self.assertEqual(kinds[-1], "other")
        self.assertTrue(set(kinds[:-1]) == {"region"})
        self.assertEqual(sum(o["bytes"] for o in document["owners"]), document["used"])
        text = run_ok("memory", self.ws.demo, "--owner", "*matmul*", "--top", 3).stdout
        self.assertIn("owners, the most bytes first (1 of 1 matching *matmul*)", text)
        self.assertRegex(text, r"\n +\(\d+ other owners\) +\d+")

    def test_two_builds(self):
        ws = self.ws
        diff = json.loads(run_ok("memory", ws.demo, self.tuned, "--json", "--top", 100).stdout)
        a, b = (self.memory_json(), json.loads(run_ok("memory", self.tuned, "--json").stdout))
        self.assertEqual((diff["device"]["used"]["a"], diff["device"]["used"]["b"]), (a["used"], b["used"]))
        self.assertEqual(diff["device"]["used"]["change"], b["used"] - a["used"])
        self.assertEqual(diff["only_in_b"], ["region matmul_f16_16x16"])
        self.assertEqual(diff["only_in_a"], [])
        changes = [abs(t["used"]["change"]) for t in diff["tiles"]]
        self.assertEqual(changes, sorted(changes, reverse=True))
        self.assertEqual({t["physical_tile"]: (t["used"]["a"], t["used"]["b"]) for t in diff["tiles"]},
                         {t["physical_tile"]: (t["used"], u["used"]) for t, u in zip(a["tile_map"], b["tile_map"])})
        text = run_ok("memory", ws.demo, self.tuned).stdout
        self.assertIn("owners only in B: region matmul_f16_16x16\n", text)
        self.assertIn("\ntiles, the largest change of used bytes first", text)

    def test_budget(self):
        ws = self.ws
        fullest = self.memory_json()["tile_map"][1]  # one tile in 29 is nearly full: tile 1
        share = fullest["used"] * 100 / WINDOW
        self.assertGreater(share, 90)
        result = run("memory", ws.demo, "--fail-above", "90")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, rf"^{re.escape(str(ws.demo))}: 1 tile above 90 % of the window: "
                                        rf"1 \({share:.1f} %\)\n\Z")
        self.assertIn("fullest tiles", result.stdout)
        self.assertEqual(run("memory", ws.demo, "--fail-above", "99.9").returncode, 0)
        self.assertEqual(run("memory", ws.demo, "--fail-above", "0").returncode, 1)
        # Of the new build, when two are given.
        self.assertEqual(run("memory", ws.demo, self.tuned, "--fail-above", "90").returncode, 0)

    def test_usage_errors(self):
        ws = self.ws
        cases = [
            (["memory"], None),
            (["memory", ws.demo, self.tuned, ws.demo], None),
            (["memory", ws.demo, "--json", "--csv"], None),
            (["memory", ws.demo, "--fail-above", "101"], "expects a per cent from 0 to 100, such as 90 or 92.5, not 101"),
            (["memory", ws.demo, "--fail-above", "90."], "not 90."),
            (["memory", ws.demo, "--fail-above", "-5"], None),
            (["memory", ws.demo, "--fail-above", "9.1234567"], None),
            (["memory", ws.demo, "--top", "0"], None),
            (["memory", ws.demo, "--tile", "x"], None),
            (["memory", ws.demo, self.tuned, "--tile", "1"], "--tile shows one package, not two"),
            (["memory", ws.demo, self.tuned, "--csv"], "--csv shows one package, not two"),
            (["memory", ws.demo, self.tuned, "--svg", ws.path("two.svg")], "--svg shows one package, not two"),
            (["memory", ws.demo, "--run", "night"], "--run applies to --csv and --json"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertRegex(result.stderr, r"^[^\n]+\n\Z")
                if text:
                    self.assertIn(text, result.stderr)
        self.assertFalse(ws.path("two.svg").exists())

    def test_refusals_are_those_of_validate(self):
        ws = self.ws
        damaged = ws.path("memory-damaged.mvx")
        damaged.write_bytes(null_root_pointer(ws.demo.read_bytes(), 2))  # no tiles
        for package in [damaged, ws.path("missing.mvx")]:
            with self.subTest(package=package):
                refused = run("memory", package)
                self.assertEqual(refused.returncode, 1)
                self.assertEqual(refused.stderr, run("validate", package).stderr)
        # validate takes a report too; memory maps packages only.
        refused = run("memory", ws.report)
        self.assertEqual((refused.returncode, refused.stderr), (1, f"{ws.report}: {NOT_PACKAGE}\n"))
        result = run("memory", ws.demo, "--tile", 9)
        self.assertEqual((result.returncode, result.stderr), (1, f"{ws.demo}: unknown tile 9\n"))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
