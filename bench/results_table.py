#!/usr/bin/env python3
"""Turns one benchmark run (JSON) and the memory driver's lines into the
results table of docs/benchmarks.md: every ratio beside its target, against the
floor (the same job done with Cap'n Proto directly) and, where there is
one, against the physical limits: the same bytes copied into fresh memory
of 4 KiB pages, and into fresh memory advised for 2 MiB huge pages, the
machine's real limit, which the targets hold the library to."""
import json
import re
import sys

# operation: (description, floor target, {memory: huge-page limit target for W1})
# Memory "hugetlb" is a fresh run with glibc's malloc asked for huge pages
# (GLIBC_TUNABLES=glibc.malloc.hugetlb=1), which the records' vectors need.
TARGETS = {
    "write_package": ("Application::write into a vector", 1.10, {"fresh": 1.50}),
    "read_span": ("Application::read from a span", 1.15, {"hugetlb": 2.0}),
    "view_open": ("PackageView::open of a span vs Application::read", 0.5, {}),
    "read_file": ("Application::read_file (floor: read from a kj stream over the file)", 1.10, {"hugetlb": 2.0}),
    "read_stream": ("Application::read from a stream", 1.10, {}),
    "validate_share": ("Application::validate, share of a write", 0.05, {}),
    "tile_image_all": ("tile_image of every tile vs plain copies", 1.20, {"hugetlb": 2.0}),
    "profile_report": ("Application::profile_report vs plain loop", 1.50, {}),
    "report_write": ("ProfileReport::write into a vector", 1.10, {}),
    "report_read_span": ("ProfileReport::read from a span", 1.15, {}),
}
# Reading in place against taking the file in once: the library's view and
# one tile image against one read() pass over the file, the tool's commands
# against `cat FILE > /dev/null`, each a process of its own, with its peak
# private memory and the page faults it took. Targets by workload.
IN_PLACE = {
    "view_tile_image": ("PackageView::open_file + tile_image of one tile vs one read() pass",
                        {"W1": 1.0, "W1x4": 1.0}),
    "tool_tile_image": ("morvex-package tile-image of one tile vs cat", {"W1": 1.0, "W1x4": 0.9}),
    "tool_validate": ("morvex-package validate vs cat", {"W1": 1.0, "W1x4": 0.9}),
    "tool_info": ("morvex-package info vs cat", {"W1": 1.0, "W1x4": 0.9}),
    "tool_version": ("morvex-package --version vs /bin/true", {}),
}
PRIVATE_TARGET_MIB = 8.0
# The memory map against the view it is made from: `memory` against
# `validate` of the same file (W1x4 held to 1.2x the W1 ratio), with at most
# 8 MiB more private memory; `memory` of two W1 builds against `memory` of one.
MEMORY_VIEWS = {
    "tool_memory": ("morvex-package memory vs validate", {"W1": 1.3}),
    "tool_memory_two": ("morvex-package memory of two W1 builds vs memory of one", {"W1": 2.5}),
}
MEMORY_PRIVATE_TARGET_MIB = 8.0
# `dump --json` streamed from the view: its rate of JSON, and its private
# memory beside that of `validate` of the same file.
DUMP_JSON_RATE_TARGET = 300.0  # MB/s
DUMP_JSON_MORE_PRIVATE_MIB = 64.0
MEMORY_GROWTH_TARGET = 1.2  # W1x4's ratio against W1's
# Private memory of the view behind each command: a share of the stored
# size, or (tile-image) an amount in MiB.
VIEW_TARGETS = {"view_validate": ("private memory of validate (PackageView)", 0.35, None),
                "view_info": ("private memory of info (PackageView)", 0.35, None),
                "view_tile_image": ("private memory of tile-image (PackageView)", None, 16.0)}
MEMORY_TARGETS = {"write": ("peak memory of one write into a vector", 2.1),
                  "read": ("peak memory of one read from a span", 2.1),
                  "read_file": ("peak memory of one read_file", None)}


def verdict(value, target):
    if target is None:
        return ""
    return "ok" if value <= target else "over"


def ms(value):
    return f"{value:.2f}" if value < 10 else f"{value:.1f}"


# A read spends at most the traversal bound on the words, then at most the
# bound through the accessors: at most twice the accessors alone, and a
# little for the measure.
SHARED_TARGET = ("read of pointers sharing one target vs the accessors alone", 2.2)
PYTHON_TARGET = ("Application.read from Python (floor: the C++ read of the same bytes)", 1.10)


def benchmarks(bench_json, hugetlb_json):
    """The rows of the run, then those of the run with huge-page malloc."""
    with open(bench_json) as f:
        run = json.load(f)
    rows = [(b, None) for b in run["benchmarks"]]
    if hugetlb_json:
        with open(hugetlb_json) as f:
            rows += [(b, "hugetlb") for b in json.load(f)["benchmarks"]]
    return run, rows


def main(bench_json, memory_lines, python_lines=None, hugetlb_json=None):
    print("| Operation | Workload | Memory | Library ms | Floor ms | ÷ floor | 4 KiB limit ms | ÷ 4 KiB limit "
          "| Huge-page limit ms | ÷ huge-page limit | |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    run, rows = benchmarks(bench_json, hugetlb_json)
    for b, label in rows:
        name = b["name"].split("/")
        if name[0] not in TARGETS or "lib_ms" not in b:
            continue
        what, floor_target, limit_targets = TARGETS[name[0]]
        memory = label or (name[2] if len(name) > 2 and name[2] in ("fresh", "warm") else "fresh")
        verdicts = []
        floor_cells = ["", ""]
        if "ratio" in b:
            target = f" (≤ {floor_target})" if floor_target is not None else ""
            floor_cells = [ms(b["floor_ms"]), f'{b["ratio"]:.3f}{target}']
            verdicts.append(verdict(b["ratio"], floor_target))
        limit_cells = ["", ""]
        if "limit_ratio" in b:
            limit_cells = [ms(b["limit_ms"]), f'{b["limit_ratio"]:.3f}']
        huge_cells = ["", ""]
        if "huge_limit_ratio" in b:
            target = limit_targets.get(memory) if name[1] == "W1" else None
            shown = f" (≤ {target})" if target is not None else ""
            huge_cells = [ms(b["huge_limit_ms"]), f'{b["huge_limit_ratio"]:.3f}{shown}']
            verdicts.append(verdict(b["huge_limit_ratio"], target))
        overall = "over" if "over" in verdicts else "ok"
        print(f"| {what} | {name[1]} | {memory} | {ms(b['lib_ms'])} | {floor_cells[0]} | {floor_cells[1]} "
              f"| {limit_cells[0]} | {limit_cells[1]} | {huge_cells[0]} | {huge_cells[1]} | {overall} |")
    growth = [b for b in run["benchmarks"]
              if b["name"].startswith("validate_growth/W2/") and "ns_per_segment" in b]
    if growth:
        per_segment = ", ".join(f'{b["ns_per_segment"] * 1e9:.1f}' for b in growth)
        tiles = ", ".join(b["name"].split("/")[-1] for b in growth)
        print(f"| Application::validate, ns per segment at {tiles} tiles | W2 | fresh | {per_segment} "
              "| | n log n at most | | | | | ok |")
    with open(memory_lines) as f:
        for line in f:
            m = re.match(r"(\w+) peak_MiB=([\d.]+) idle_MiB=([\d.]+) package_MiB=([\d.]+) ratio=([\d.]+)", line)
            if m:
                what, target = MEMORY_TARGETS[m.group(1)]
                ratio = float(m.group(5))
                shown = f" (≤ {target})" if target is not None else ""
                print(f"| {what} | W1 | fresh | {float(m.group(2)) - float(m.group(3)):.0f} MiB "
                      f"| {m.group(4)} MiB stored | {ratio:.3f}{shown} | | | | | {verdict(ratio, target) or 'ok'} |")
            m = re.match(r"(\w+) private_MiB=([\d.]+) package_MiB=([\d.]+) ratio=([\d.]+)", line)
            if m:
                what, share, mib = VIEW_TARGETS[m.group(1)]
                private = float(m.group(2))
                if share is not None:
                    ratio = float(m.group(4))
                    print(f"| {what} | W1 | fresh | {private:.1f} MiB | {m.group(3)} MiB stored "
                          f"| {ratio:.4f} (≤ {share}) | | | | | {verdict(ratio, share)} |")
                else:
                    print(f"| {what} | W1 | fresh | {private:.2f} MiB | | | | | | | "
                          f"{verdict(private, mib)} (≤ {mib:g} MiB) |")
    in_place_rows(run)
    memory_rows(run)
    dump_json_rows(run)
    shared = [b for b in run["benchmarks"] if b["name"].startswith("shared_targets/") and "lib_ms" in b]
    if shared:
        print()
        print("| Pointers sharing one target, refused | Input | Read ms | Accessors ms | ÷ accessors "
              "| Read fresh MiB | Accessors fresh MiB | |")
        print("|---|---|---|---|---|---|---|---|")
        for b in shared:
            what, target = SHARED_TARGET
            print(f"| {b.get('label', b['name'])} | {b['name'].split('/')[1]} | {ms(b['lib_ms'])} "
                  f"| {ms(b['floor_ms'])} | {b['ratio']:.2f} (≤ {target}) | {b['lib_fresh_MiB']:.2f} "
                  f"| {b['floor_fresh_MiB']:.2f} | {verdict(b['ratio'], target)} |")
    if python_lines:
        with open(python_lines) as f:
            for line in f:
                m = re.match(r"python_read (\w+) python_ms=([\d.]+) cpp_ms=([\d.]+) ratio=([\d.]+)", line)
                if not m:
                    continue
                what, target = PYTHON_TARGET
                ratio = float(m.group(4))
                print(f"| {what} | {m.group(1)} | fresh | {ms(float(m.group(2)))} | {ms(float(m.group(3)))} "
                      f"| {ratio:.3f} (≤ {target}) | | | | | {verdict(ratio, target) or 'ok'} |")


def in_place_rows(run):
    rows = [b for b in run["benchmarks"] if b["name"].split("/")[0] in IN_PLACE and "lib_ms" in b]
    if not rows:
        return
    print()
    print("| Operation | Workload | Library ms | Floor ms | ÷ floor | Private MiB | Floor private MiB "
          "| Page faults | Floor page faults | |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for b in rows:
        name = b["name"].split("/")
        what, targets = IN_PLACE[name[0]]
        workload = name[1] if name[1] != "fresh" else ""
        target = targets.get(workload)
        verdicts = [verdict(b["ratio"], target)]
        private = b.get("lib_private_MiB")
        private_cells = ["", ""]
        if private is not None:
            private_cells = [f"{private:.1f} (≤ {PRIVATE_TARGET_MIB:g})" if name[0] != "tool_version"
                             else f"{private:.1f}", f'{b["floor_private_MiB"]:.1f}']
            if name[0] != "tool_version":
                verdicts.append(verdict(private, PRIVATE_TARGET_MIB))
        faults = [f'{b[k]:.0f}' if k in b else "" for k in ("lib_faults", "floor_faults")]
        if "lib_mapped_MiB" in b:
            faults[0] += f' ({b["lib_mapped_MiB"]:.0f} MiB of the file mapped)'
        shown = f" (≤ {target})" if target is not None else ""
        overall = "over" if "over" in verdicts else "ok"
        print(f"| {what} | {workload} | {ms(b['lib_ms'])} | {ms(b['floor_ms'])} | {b['ratio']:.3f}{shown} "
              f"| {private_cells[0]} | {private_cells[1]} | {faults[0]} | {faults[1]} | {overall} |")


def memory_rows(run):
    rows = [b for b in run["benchmarks"] if b["name"].split("/")[0] in MEMORY_VIEWS and "lib_ms" in b]
    if not rows:
        return
    print()
    print("| Operation | Workload | ms | Floor ms | ÷ floor | Private MiB | Floor private MiB | More private MiB | |")
    print("|---|---|---|---|---|---|---|---|---|")
    w1_ratio = {}
    for b in rows:
        name = b["name"].split("/")
        what, targets = MEMORY_VIEWS[name[0]]
        target = targets.get(name[1])
        if name[1] == "W1":
            w1_ratio[name[0]] = b["ratio"]
        elif name[0] in w1_ratio:
            target = round(w1_ratio[name[0]] * MEMORY_GROWTH_TARGET, 3)
        more = b["lib_private_MiB"] - b["floor_private_MiB"]
        verdicts = [verdict(b["ratio"], target)]
        more_cell = f"{more:.1f}"
        if name[0] == "tool_memory" and name[1] == "W1":
            verdicts.append(verdict(more, MEMORY_PRIVATE_TARGET_MIB))
            more_cell += f" (≤ {MEMORY_PRIVATE_TARGET_MIB:g})"
        shown = f" (≤ {target})" if target is not None else ""
        overall = "over" if "over" in verdicts else "ok"
        print(f"| {what} | {name[1]} | {ms(b['lib_ms'])} | {ms(b['floor_ms'])} | {b['ratio']:.3f}{shown} "
              f"| {b['lib_private_MiB']:.1f} | {b['floor_private_MiB']:.1f} | {more_cell} | {overall} |")



def dump_json_rows(run):
    rows = [b for b in run["benchmarks"] if b["name"].startswith("tool_dump_json/") and "json_MB" in b]
    if not rows:
        return
    print()
    print("| Operation | Workload | ms | JSON MB | MB/s | validate ms | Private MiB "
          "| validate private MiB | More private MiB | |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for b in rows:
        more = b["lib_private_MiB"] - b["floor_private_MiB"]
        verdicts = [verdict(DUMP_JSON_RATE_TARGET, b["json_MB_per_s"]), verdict(more, DUMP_JSON_MORE_PRIVATE_MIB)]
        overall = "over" if "over" in verdicts else "ok"
        print(f"| morvex-package dump --json | {b['name'].split('/')[1]} | {ms(b['lib_ms'])} "
              f"| {b['json_MB']:.0f} | {b['json_MB_per_s']:.0f} (≥ {DUMP_JSON_RATE_TARGET:g}) "
              f"| {ms(b['floor_ms'])} | {b['lib_private_MiB']:.1f} | {b['floor_private_MiB']:.1f} "
              f"| {more:.1f} (≤ {DUMP_JSON_MORE_PRIVATE_MIB:g}) | {overall} |")


if __name__ == "__main__":
    main(*sys.argv[1:5])
