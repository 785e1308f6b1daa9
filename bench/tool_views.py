#!/usr/bin/env python3
"""The tool's profile views on the W3 report, as a user runs them: wall
time, CPU time and peak memory of `profile-show` (also with `--phases` and
as a CSV table), of `profile-trace` in its four formats (one CSV row per
sample among them) and of `profile-diff` of two W3 reports
(a second run whose steps differ by a few cycles), each run in a process of
its own, round after round in turn (the ratios compare medians of the same
run), and the time headless Chromium takes to render the SVG. Prints the
table of the views in docs/benchmarks.md.

Usage: tool_views.py MORVEX_PACKAGE W3_REPORT_WRITER WORK_DIR [CHROMIUM]
       tool_views.py --only NAME[,NAME...] MORVEX_PACKAGE W3_REPORT_WRITER WORK_DIR
(--only: those rows and profile-show's, which they are measured against)
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROUNDS = 3
TIME_TARGET = 2.0  # profile-trace / profile-show, wall time
MEMORY_TARGET = 1.3  # profile-trace / profile-show, peak memory
# The questions asked of one or two reports, against profile-show: wall
# time and peak memory limits (None: no memory limit).
QUESTION_TARGETS = {
    "profile-diff (two reports)": (1.5, 1.3),
    "profile-show --phases": (1.5, 1.3),
    "profile-trace --format folded": (1.2, 1.3),
    # Every sample as a row, streamed: never more memory than the summary.
    "profile-trace --format csv": (1.5, 1.0),
    # A table as data costs no more than the text it stands for.
    "profile-show --csv kernels": (1.05, None),
}
SVG_BYTES_TARGET = 10 << 20
RENDER_TARGET = 5.0  # seconds


def measure(args):
    """Wall seconds, CPU seconds (user and system) and peak resident MiB
    of one process."""
    started = time.perf_counter()
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{args} failed: {process.stderr.read().decode()}")
    process.stderr.close()
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def render_seconds(chromium, svg, work, width, height):
    args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={work / 'browser-profile'}", "--hide-scrollbars", "--force-device-scale-factor=1",
            f"--window-size={width},{height}", f"--screenshot={work / (svg.stem + '.png')}", svg.as_uri()]
    started = time.perf_counter()
    subprocess.run(args, capture_output=True, check=True, timeout=300)
    return time.perf_counter() - started


def svg_size(svg):
    head = svg.read_text(errors="replace")[:400]
    width = float(head.split('width="')[1].split('"')[0])
    height = float(head.split('height="')[1].split('"')[0])
    return int(width), int(height)


def mib(size):
    return f"{size / (1 << 20):.1f} MB"


def main(tool, writer, work_dir, chromium=None, only=None):
    work = Path(work_dir).resolve()  # the browser is given file URIs, which must be absolute
    work.mkdir(parents=True, exist_ok=True)
    report, second = work / "w3.prof", work / "w3-second.prof"
    subprocess.run([writer, report], check=True)
    subprocess.run([writer, second, "second"], check=True)
    outputs = {"chrome": work / "w3.json", "svg": work / "w3.svg", "folded": work / "w3.folded",
               "csv": work / "w3.csv"}
    commands = {
        "profile-show": [tool, "profile-show", report],
        "profile-trace (Chrome trace JSON)": [tool, "profile-trace", report, "-o", outputs["chrome"]],
        "profile-trace --format svg": [tool, "profile-trace", report, "--format", "svg", "-o", outputs["svg"]],
        "profile-trace --format folded": [tool, "profile-trace", report, "--format", "folded", "-o",
                                          outputs["folded"]],
        "profile-show --phases": [tool, "profile-show", report, "--phases"],
        "profile-diff (two reports)": [tool, "profile-diff", report, second],
        "profile-trace --format csv": [tool, "profile-trace", report, "--format", "csv", "-o", outputs["csv"]],
        "profile-show --csv kernels": [tool, "profile-show", report, "--csv", "kernels"],
    }
    if only:
        commands = {name: args for name, args in commands.items() if name == "profile-show" or name in only}
        chromium = None
    samples = {name: [] for name in commands}
    for _ in range(ROUNDS):
        for name, args in commands.items():
            samples[name].append(measure(args))
    wall, cpu, peak = ({name: statistics.median(s[i] for s in samples[name]) for name in commands}
                       for i in range(3))
    line_counts = {name: len(subprocess.run(commands[name], capture_output=True, text=True,
                                            check=True).stdout.splitlines())
                   for name in ("profile-show", "profile-show --phases", "profile-diff (two reports)",
                                "profile-show --csv kernels") if name in commands}

    render = None
    if chromium:
        blank = work / "blank.svg"
        blank.write_text('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>\n')
        startup = min(render_seconds(chromium, blank, work, 10, 10) for _ in range(2))
        render = min(render_seconds(chromium, outputs["svg"], work, *svg_size(outputs["svg"]))
                     for _ in range(2)), startup

    print(f"W3 report: {mib(report.stat().st_size)}, {ROUNDS} rounds, medians\n")
    print("| command | wall | CPU | peak memory | output |")
    print("|---|---|---|---|---|")
    for name in commands:
        if name in line_counts:
            output = f"{line_counts[name]} lines"
        elif "folded" in name:
            output = f"{len(outputs['folded'].read_text().splitlines())} stacks"
        elif "csv" in name:
            output = f"{mib(outputs['csv'].stat().st_size)}, one row per sample"
        else:
            output = mib(outputs["chrome" if "Chrome" in name else "folded" if "folded" in name else "svg"]
                         .stat().st_size)
            if "svg" in name and render:
                output += f"; headless Chromium renders it in {render[0]:.1f} s ({render[1]:.1f} s for a blank page)"
        print(f"| `{name}` | {wall[name]:.2f} s | {cpu[name]:.2f} s | {peak[name]:.0f} MiB | {output} |")
    print()
    print("| target | measured | limit | |")
    print("|---|---|---|---|")
    rows = []
    for name in list(commands)[1:]:
        if name in QUESTION_TARGETS:
            time_limit, memory_limit = QUESTION_TARGETS[name]
            rows.append((f"{name}: wall / profile-show", wall[name] / wall["profile-show"], time_limit))
            if memory_limit is not None:
                rows.append((f"{name}: peak memory / profile-show", peak[name] / peak["profile-show"],
                             memory_limit))
            continue
        rows.append((f"{name}: wall / profile-show", wall[name] / wall["profile-show"], TIME_TARGET))
        rows.append((f"{name}: CPU / profile-show", cpu[name] / cpu["profile-show"], TIME_TARGET))
        rows.append((f"{name}: peak memory / profile-show", peak[name] / peak["profile-show"], MEMORY_TARGET))
    if outputs["svg"].exists():
        rows.append(("SVG size, MB", outputs["svg"].stat().st_size / (1 << 20), SVG_BYTES_TARGET / (1 << 20)))
    if render:
        rows.append(("SVG rendered by headless Chromium, s", render[0], RENDER_TARGET))
        rows.append(("the same beyond Chromium's start (a blank page), s", render[0] - render[1], RENDER_TARGET))
    for what, value, limit in rows:
        print(f"| {what} | {value:.2f} | ≤ {limit:g} | {'ok' if value <= limit else 'over'} |")
    for path in [report, second, *outputs.values()]:
        path.unlink(missing_ok=True)


if __name__ == "__main__":
    arguments = sys.argv[1:]
    chosen = None
    if arguments[:1] == ["--only"] and len(arguments) > 1:
        chosen = set(arguments[1].split(","))
        arguments = arguments[2:]
    if len(arguments) not in (3, 4):
        sys.exit(__doc__)
    main(*arguments, only=chosen)
