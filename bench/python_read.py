#!/usr/bin/env python3
"""Reading W1 from Python against the C++ read of the same bytes, in one
process, in alternating order round after round. Both time only the read;
the package is freed after the clock stops.

Usage: python_read.py BUILD_DIR W1_FILE [ROUNDS]
(BUILD_DIR is a build of the `bench` preset: BUILD_DIR/python holds the
module, BUILD_DIR/bench the C++ timer.)"""

import statistics
import sys
import time
from pathlib import Path


def main(build_dir, package_file, rounds=21):
    sys.path[:0] = [str(Path(build_dir) / "python"), str(Path(build_dir) / "bench")]
    import cpp_read_timer
    import morvex_package as mp

    data = Path(package_file).read_bytes()

    def python_read():
        start = time.perf_counter()
        app = mp.Application.read(data)
        seconds = time.perf_counter() - start
        del app
        return seconds

    python_read(), cpp_read_timer.read_seconds(data)  # warm up both
    python, cpp = [], []
    for round_index in range(rounds):
        if round_index % 2 == 0:
            python.append(python_read())
            cpp.append(cpp_read_timer.read_seconds(data))
        else:
            cpp.append(cpp_read_timer.read_seconds(data))
            python.append(python_read())
    python_ms = statistics.median(python) * 1e3
    cpp_ms = statistics.median(cpp) * 1e3
    print(f"python_read W1 python_ms={python_ms:.2f} cpp_ms={cpp_ms:.2f} ratio={python_ms / cpp_ms:.3f} "
          f"rounds={rounds}")


if __name__ == "__main__":
    main(*sys.argv[1:3], *(int(a) for a in sys.argv[3:4]))
