"""Shared files for the Python tests: reference packages and a profiled run
written by the morvex-package tool of the same build."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import morvex_package as mp

CLOCK_HZ = 2_000_000
DEMO_TILES = 3


def tool_path():
    path = os.environ.get("MORVEX_PACKAGE_TOOL")
    if not path or not Path(path).exists():
        pytest.skip("the morvex-package tool is not built (set MORVEX_PACKAGE_TOOL)")
    return path


def run_tool(*args):
    return subprocess.run([tool_path(), *map(str, args)], check=True, capture_output=True, text=True).stdout


def run_python(script, *args):
    """Runs `script` in a fresh interpreter with this build's module, so that
    a crash fails one test instead of ending the run."""
    environment = dict(os.environ, PYTHONPATH=str(Path(mp.__file__).parent.parent))
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], env=environment,
                          capture_output=True, text=True, timeout=120)


class Files:
    def __init__(self, directory):
        self.dir = directory
        self.reference = directory / "reference.mvx"
        self.demo = directory / "demo.mvx"
        self.runtime_output = directory / "run.bin"
        self.report = directory / "demo.prof"
        self.tile_image = directory / "tile0.bin"
        run_tool("example", "-o", self.reference)
        run_tool("example", "--profiled", DEMO_TILES, "--runtime-output", self.runtime_output, "-o", self.demo)
        run_tool("profile", self.demo, self.runtime_output, "--clock-hz", CLOCK_HZ, "-o", self.report)
        run_tool("tile-image", self.reference, "--tile", 0, "-o", self.tile_image)


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    return Files(tmp_path_factory.mktemp("morvex-package"))


def sample():
    """The smallest valid package: tile 0 with one 8-byte segment holding
    01 02 03 04 at the start of tile memory."""
    return mp.Application(tiles=[
        mp.TileImage(physical_tile=0, entry_point=mp.TILE_MEMORY_BASE, segments=[
            mp.Segment(address=mp.TILE_MEMORY_BASE, memory_size=8, data=b"\x01\x02\x03\x04", flags=5),
        ]),
    ])


@pytest.fixture
def app():
    return sample()
