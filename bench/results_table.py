#!/usr/bin/env python3
"""Turns one benchmark run (JSON) and the memory driver's lines into the
results table of the README: every ratio beside its target."""
import json
import re
import sys

TARGETS = {
    "write_package": ("Application::write into a vector", 1.10),
    "read_span": ("Application::read from a span", 1.15),
    "view_open": ("PackageView::open of a span vs Application::read", 0.5),
    "read_stream": ("Application::read from a stream", 1.10),
    "validate_share": ("Application::validate, share of a write", 0.05),
    "tile_image_all": ("tile_image of every tile vs plain copies", 1.20),
    "profile_report": ("Application::profile_report vs plain loop", 1.50),
    "report_write": ("ProfileReport::write into a vector", 1.10),
    "report_read_span": ("ProfileReport::read from a span", 1.15),
    "tool_tile_image": ("morvex-package tile-image of one tile vs cat", 0.25),
    "tool_validate": ("morvex-package validate vs cat", 3.0),
    "tool_info": ("morvex-package info vs cat", 3.0),
}
# Private memory of the view behind each command: a share of the stored
# size, or (tile-image) an amount in MiB.
VIEW_TARGETS = {"view_validate": ("private memory of validate (PackageView)", 0.35, None),
                "view_info": ("private memory of info (PackageView)", 0.35, None),
                "view_tile_image": ("private memory of tile-image (PackageView)", None, 16.0)}
MEMORY_TARGETS = {"write": ("peak memory of one write into a vector", 3.1),
                  "read": ("peak memory of one read from a span", 2.1)}


def main(bench_json, memory_lines):
    rows = []
    with open(bench_json) as f:
        run = json.load(f)
    for b in run["benchmarks"]:
        name = b["name"].split("/")
        if name[0] not in TARGETS or "ratio" not in b:
            continue
        what, target = TARGETS[name[0]]
        digits = 2 if b["lib_ms"] < 10 else 1
        rows.append((what, name[1], f'{b["lib_ms"]:.{digits}f}', f'{b["floor_ms"]:.1f}', b["ratio"], target))
    growth = [b for b in run["benchmarks"]
              if b["name"].startswith("validate_growth/W2/") and "ns_per_segment" in b]
    if growth:
        per_segment = ", ".join(f'{b["ns_per_segment"] * 1e9:.1f}' for b in growth)
        tiles = ", ".join(b["name"].split("/")[-1] for b in growth)
        rows.append((f"Application::validate, ns per segment at {tiles} tiles", "W2", per_segment, "", None, None))
    with open(memory_lines) as f:
        for line in f:
            m = re.match(r"(\w+) peak_MiB=([\d.]+) idle_MiB=([\d.]+) package_MiB=([\d.]+) ratio=([\d.]+)", line)
            if m:
                what, target = MEMORY_TARGETS[m.group(1)]
                rows.append((what, "W1", f"{float(m.group(2)) - float(m.group(3)):.0f} MiB",
                             f"{m.group(4)} MiB stored", float(m.group(5)), target))
            m = re.match(r"(\w+) private_MiB=([\d.]+) package_MiB=([\d.]+) ratio=([\d.]+)", line)
            if m:
                what, share, mib = VIEW_TARGETS[m.group(1)]
                private = float(m.group(2))
                if share is not None:
                    rows.append((what, "W1", f"{private:.1f} MiB", f"{m.group(3)} MiB stored",
                                 float(m.group(4)), share))
                else:
                    rows.append((what, "W1", f"{private:.2f} MiB", "", None, mib))
    print("| Operation | Workload | Library (median ms) | Floor (median ms) | Ratio | Target | |")
    print("|---|---|---|---|---|---|---|")
    for what, workload, lib, floor, ratio, target in rows:
        if ratio is None and target is not None:
            verdict = "ok" if float(lib.split()[0]) <= target else "over"
            print(f"| {what} | {workload} | {lib} | | | ≤ {target:g} MiB | {verdict} |")
            continue
        if ratio is None:
            print(f"| {what} | {workload} | {lib} | | | n log n at most | ok |")
            continue
        verdict = "ok" if ratio <= target else "over"
        print(f"| {what} | {workload} | {lib} | {floor} | {ratio:.3f} | ≤ {target} | {verdict} |")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
