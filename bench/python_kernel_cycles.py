#!/usr/bin/env python3
"""Cycles per kernel of a profile report from Python: from sample_array()
and sample_names() with one NumPy call, against a loop over the records,
in alternating order round after round (each path timed whole, array or
records included); also the cost of the signature wrappers on a call.

Usage: python_kernel_cycles.py BUILD_DIR [TILES] [ROUNDS]
(BUILD_DIR is a build with the tool and the Python module; TILES profiled
tiles of the tool's demo run, 9 steps each.)"""

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def main(build_dir, tiles=4000, rounds=11):
    sys.path[:0] = [str(Path(build_dir) / "python")]
    import numpy as np

    import morvex_package as mp

    with tempfile.TemporaryDirectory() as folder:
        package, output = Path(folder) / "demo.mvx", Path(folder) / "run.bin"
        subprocess.run([str(Path(build_dir) / "tools" / "morvex-package"), "example", "--profiled", str(tiles),
                        "--runtime-output", str(output), "-o", str(package)], check=True, capture_output=True)
        app = mp.Application.read(package)
        report = app.profile_report(output, 1_000_000_000)

    def from_array():
        samples, names = report.sample_array(), report.sample_names()
        cycles = (samples["end_cycle"] - samples["start_cycle"]).astype(np.uint64)
        per_kernel = np.bincount(samples["kernel"], weights=cycles, minlength=len(names.kernels))
        return dict(zip(names.kernels, per_kernel.astype(int).tolist()))

    def from_records():
        per_kernel = {}
        for tile in report.tiles:
            for sample in tile.samples:
                kernel = sample.step.kernel
                per_kernel[kernel] = per_kernel.get(kernel, 0) + (sample.end_cycle - sample.start_cycle) % 2**32
        return per_kernel

    assert from_array() == from_records()
    times = {"array": [], "records": []}
    for index in range(rounds):
        order = [("array", from_array), ("records", from_records)]
        for name, run in order if index % 2 == 0 else order[::-1]:
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    samples = sum(len(tile.samples) for tile in report.tiles)
    array_ms, records_ms = (statistics.median(times[name]) * 1e3 for name in ("array", "records"))
    print(f"{samples} samples, median of {rounds} rounds: array {array_ms:.2f} ms, "
          f"records {records_ms:.1f} ms, {records_ms / array_ms:.0f}x")

    # The wrapper that gives a native function its signature, on the
    # cheapest call there is: a read of the smallest package.
    stored = mp.Application(tiles=[mp.TileImage()]).write()
    native = mp._native.Application.read
    calls = 20000
    wrapped_us, native_us = [], []
    for index in range(rounds):
        for name, read in (("wrapped", mp.Application.read), ("native", native))[:: 1 if index % 2 == 0 else -1]:
            start = time.perf_counter()
            for _ in range(calls):
                read(stored)
            (wrapped_us if name == "wrapped" else native_us).append((time.perf_counter() - start) / calls * 1e6)
    print(f"read of a {len(stored)}-byte package: wrapped {statistics.median(wrapped_us):.2f} us, "
          f"native {statistics.median(native_us):.2f} us")


if __name__ == "__main__":
    main(sys.argv[1], *map(int, sys.argv[2:]))
