#!/usr/bin/env python3
"""The SVG pictures as a browser shows them: Chromium renders the demo's
timeline and one of a device-scale report (W3 of the benchmarks) headless
to PNG, and every row drawn must show in the picture in its kind's colour,
with the legends beside the rows; and the memory heat map of demo packages
of 1,472 and 5,888 tiles, every tile in its occupancy band's colour and titled
with its number, its used bytes and its largest owner.

The pictures are read back through netpbm's pngtopnm, whose raw output
needs no image library.

Usage: test_browser.py MORVEX_PACKAGE W3_REPORT_WRITER CHROMIUM PNGTOPNM [unittest options]
"""

import json
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

TOOL = W3_REPORT = CHROMIUM = PNGTOPNM = ""  # set from the command line
SVG = "{http://www.w3.org/2000/svg}"
BROWSER_TIME_LIMIT = 60  # seconds; a hang fails the test instead of blocking the run


def run_ok(*args):
    result = subprocess.run([*map(str, args)], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"{args} exited with {result.returncode}: {result.stderr}")
    return result


def kind_colours(root):
    """Class name to (r, g, b), from the picture's own style sheet."""
    style = root.find(SVG + "style").text
    return {name: tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))
            for name, colour in re.findall(r"\.(k\d)\{fill:#([0-9a-f]{6})\}", style)}


class Picture:
    """The pixels of a PNG file, from pngtopnm's binary form."""

    def __init__(self, png):
        pnm = subprocess.run([PNGTOPNM, png], capture_output=True, check=True).stdout
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", pnm)
        self.width, self.height = int(header[1]), int(header[2])
        self.pixels = pnm[header.end():]

    def getpixel(self, at):
        x, y = at
        offset = 3 * (y * self.width + x)
        return tuple(self.pixels[offset:offset + 3])


def render(svg, work_dir):
    """The picture as Chromium draws it, at its own size."""
    root = ET.parse(svg).getroot()
    width, height = (int(float(root.get(a))) for a in ("width", "height"))
    png = work_dir / (svg.stem + ".png")
    subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={work_dir / 'browser-profile'}", "--hide-scrollbars",
                    "--force-device-scale-factor=1", f"--window-size={width},{height}", f"--screenshot={png}",
                    svg.as_uri()],
                   capture_output=True, check=True, timeout=BROWSER_TIME_LIMIT)
    return root, Picture(png)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="morvex-package-browser-"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def check_picture(self, svg, rows):
        root, picture = render(svg, self.dir)
        colours = kind_colours(root)
        self.assertEqual(len(colours), 4)
        rects = [r for r in root.iter(SVG + "rect") if r.get("class")]
        drawn = [r for r in rects if r.find(SVG + "title") is not None]
        self.assertEqual(len({float(r.get("y")) for r in drawn}), rows)
        # Each rectangle's middle shows its kind's colour; a run merged from
        # narrow steps shows the majority of its mix, which its tooltip
        # lists first.
        checked = 0
        for rect in drawn:
            x, y, w, h = (float(rect.get(a)) for a in ("x", "y", "width", "height"))
            if w < 3:
                continue  # edges blend with the neighbours
            pixel = picture.getpixel((int(x + w / 2), int(y + h / 2)))
            self.assertEqual(pixel, colours[rect.get("class")], rect.find(SVG + "title").text)
            checked += 1
        self.assertGreater(checked, len(drawn) // 2)
        # The legends above and below the rows.
        legends = [r for r in rects if r.find(SVG + "title") is None]
        self.assertEqual(len(legends), 8)
        for rect in legends:
            x, y = float(rect.get("x")), float(rect.get("y"))
            self.assertEqual(picture.getpixel((int(x + 6), int(y + 6))), colours[rect.get("class")])
        return drawn

    def test_demo_timeline(self):
        package, output, report, svg = (self.dir / n for n in ("demo.mvx", "run.bin", "demo.prof", "demo.svg"))
        run_ok(TOOL, "example", "--profiled", 8, "--runtime-output", output, "-o", package)
        run_ok(TOOL, "profile", package, output, "--clock-hz", 1_000_000_000, "-o", report)
        run_ok(TOOL, "profile-trace", report, "--format", "svg", "-o", svg)
        drawn = self.check_picture(svg, rows=8)
        self.assertEqual(len(drawn), 8 * 9, "every step of the demo is wide enough to draw alone")

    def test_device_scale_timeline(self):
        report, svg = self.dir / "w3.prof", self.dir / "w3.svg"
        run_ok(W3_REPORT, report)
        run_ok(TOOL, "profile-trace", report, "--format", "svg", "-o", svg)
        self.assertLess(svg.stat().st_size, 10 << 20)
        drawn = self.check_picture(svg, rows=1472)
        self.assertLess(len(drawn), 1472 * 1000 // 10, "runs, not steps")


class MemoryPictureTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="morvex-package-browser-"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def check_heat_map(self, tiles):
        package, svg = self.dir / f"demo{tiles}.mvx", self.dir / f"demo{tiles}.svg"
        run_ok(TOOL, "example", "--profiled", tiles, "--runtime-output", self.dir / "run.bin", "-o", package)
        run_ok(TOOL, "memory", package, "--svg", svg)
        self.assertLess(svg.stat().st_size, 2 << 20)
        root, picture = render(svg, self.dir)
        style = root.find(SVG + "style").text
        colours = {name: tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))
                   for name, colour in re.findall(r"\.(b\d)\{fill:#([0-9a-f]{6})\}", style)}
        self.assertEqual(len(set(colours.values())), 10)
        rects = [r for r in root.iter(SVG + "rect") if r.get("class")]
        drawn = [r for r in rects if r.find(SVG + "title") is not None]
        self.assertEqual(len(drawn), tiles, "one element per tile")
        document = json.loads(run_ok(TOOL, "memory", package, "--json").stdout)
        by_number = {t["physical_tile"]: t for t in document["tile_map"]}
        used = {}
        for rect in drawn:
            title = rect.find(SVG + "title").text
            match = re.fullmatch(r"tile (\d+): (\d+) of 638976 bytes used \([0-9.]+ %\), (.*)", title)
            self.assertIsNotNone(match, title)
            number, bytes_used = int(match[1]), int(match[2])
            used[number] = bytes_used
            # The largest owner: the most bytes, of several the one lowest in
            # memory, which the tile's owners list first.
            owners = by_number[number]["owners"]
            largest = max(owners, key=lambda o: o["bytes"], default=None)
            self.assertEqual(match[3], f"largest owner {largest['kind']} {largest['name']} ({largest['bytes']} bytes)"
                             if largest else "no owner")
            self.assertEqual(rect.get("class"), f"b{min(9, bytes_used * 10 // 638976)}")
            x, y, w, h = (float(rect.get(a)) for a in ("x", "y", "width", "height"))
            self.assertGreaterEqual(w, 6, "a square a pointer can find")
            self.assertEqual(picture.getpixel((int(x + w / 2), int(y + h / 2))), colours[rect.get("class")],
                             rect.find(SVG + "title").text)
        self.assertEqual(sorted(used), list(range(tiles)))
        self.assertEqual(used, {number: t["used"] for number, t in by_number.items()})
        legend = [r for r in rects if r.find(SVG + "title") is None]
        self.assertEqual(len(legend), 10)
        for rect in legend:
            x, y = float(rect.get("x")), float(rect.get("y"))
            self.assertEqual(picture.getpixel((int(x + 7), int(y + 7))), colours[rect.get("class")])
        # The picture fits a screen's width.
        self.assertLessEqual(picture.width, 1300)

    def test_device_scale_heat_maps(self):
        for tiles in (1472, 5888):
            with self.subTest(tiles=tiles):
                self.check_heat_map(tiles)


if __name__ == "__main__":
    TOOL, W3_REPORT, CHROMIUM, PNGTOPNM = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main()
