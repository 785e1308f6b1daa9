"""The README's Python examples run as written, from a folder laid out as
scripts/run leaves the repository."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import morvex_package as mp
from conftest import run_tool


def readme_examples():
    path = os.environ.get("MORVEX_PACKAGE_README")
    if not path:
        pytest.skip("MORVEX_PACKAGE_README is not set")
    text = Path(path).read_text()
    start = text.index("\n## Python\n")
    section = text[start:text.index("\n## ", start + 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.fixture(scope="module")
def scripts_run_layout(tmp_path_factory):
    folder = tmp_path_factory.mktemp("readme")
    build = folder / "build" / "default"
    build.mkdir(parents=True)
    run_tool("example", "--profiled", 4, "--runtime-output", build / "demo-output.bin", "-o", build / "demo.mvx")
    return folder


def run_example(folder, code):
    (folder / "example.py").write_text(code)
    # As after `export PYTHONPATH=$PWD/build/default/python`: the module of this build.
    environment = dict(os.environ, PYTHONPATH=str(Path(mp.__file__).parent.parent))
    result = subprocess.run([sys.executable, "example.py"], cwd=folder, env=environment, capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_readme_examples_run(scripts_run_layout):
    first, analysis, memory = readme_examples()
    lines = run_example(scripts_run_layout, first)
    assert re.fullmatch(r"<Application compiler '0\.1\.0', 4 tiles, \d+ bytes of segment data, 4 profiled tiles>",
                        lines[0])
    assert lines[1].startswith("tile 0: entry 0x") and "tile 0: " in lines[5]
    assert [line.split()[0] for line in lines[-4:]] == ["Exchange", "Compute", "Synchronization", "Idle"]
    pytest.importorskip("pandas")
    lines = run_example(scripts_run_layout, analysis)
    assert all(re.fullmatch(r"\S.* +\d+ cycles", line) for line in lines[:3])
    assert "Exchange" in lines[3] and "Idle" in lines[3]
    lines = run_example(scripts_run_layout, memory)
    assert re.fullmatch(r"tile 1: \d+ bytes used \(9\d\.\d%\), the most by segment 2 \(flags 0x6\)", lines[0])
    assert len([line for line in lines if line.startswith("tile ")]) == 3
    assert re.search(r"\bsegment +\d+", "\n".join(lines[3:]))
