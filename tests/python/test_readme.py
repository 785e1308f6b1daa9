"""The README's Python example runs as written, from a folder laid out as
scripts/run leaves the repository."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import morvex_package as mp
from conftest import run_tool


def readme_example():
    path = os.environ.get("MORVEX_PACKAGE_README")
    if not path:
        pytest.skip("MORVEX_PACKAGE_README is not set")
    text = Path(path).read_text()
    section = text[text.index("\n## Python\n"):]
    return re.search(r"```python\n(.*?)```", section, re.S)[1]


def test_readme_example_runs(tmp_path):
    code = readme_example()
    build = tmp_path / "build" / "default"
    build.mkdir(parents=True)
    run_tool("example", "--profiled", 4, "--runtime-output", build / "demo-output.bin", "-o", build / "demo.mvx")
    (tmp_path / "example.py").write_text(code)
    # As after `export PYTHONPATH=$PWD/build/default/python`: the module of this build.
    environment = dict(os.environ, PYTHONPATH=str(Path(mp.__file__).parent.parent))
    result = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, env=environment, capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("tile 0: entry 0x") and "tile 0: " in lines[4]
    assert [line.split()[0] for line in lines[-4:]] == ["Exchange", "Compute", "Synchronization", "Idle"]
