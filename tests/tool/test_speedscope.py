#!/usr/bin/env python3
"""The demo's trace and folded stacks as a real viewer opens them:
speedscope (from npm, installed by scripts/install-deps) is served from a
local port with the files beside it and loaded in headless Chromium, which
prints the page once it has settled. The page must have parsed each file,
and every tile's track must lie on one level: in speedscope's sandwich
table a step nested under another would add to that one's total beyond its
self time, so each step's total must equal its self time.

Each tile's track is loaded on its own (`--tiles N`): speedscope shows one
track at a time, and a track's times are those of the whole trace.

With MORVEX_PACKAGE_FLAME_GRAPH=FILE.png in the environment, the flame
graph of the folded stacks is also saved there as speedscope draws it.

Usage: test_speedscope.py MORVEX_PACKAGE CHROMIUM SPEEDSCOPE_DIR [unittest options]
"""

import functools
import html
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

TOOL = CHROMIUM = SPEEDSCOPE = ""  # set from the command line
BROWSER_TIME_LIMIT = 60  # seconds; a hang fails the test instead of blocking the run
SANDWICH_ATTEMPTS = 3
TILES = 4
DEMO_OPERATIONS = ["sync/start", "exchange/input", "layer0/matmul", "layer0/gelu", "exchange/halo",
                   "sync/layer", "layer1/matmul", "exchange/output", "idle/drain"]


def run_ok(*args):
    result = subprocess.run([*map(str, args)], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"{args} exited with {result.returncode}: {result.stderr}")
    return result


class Files(http.server.SimpleHTTPRequestHandler):
    """speedscope's files at /, the test's files under /data/."""

    def __init__(self, *args, data, **kwargs):
        self.data = data
        super().__init__(*args, directory=SPEEDSCOPE, **kwargs)

    def translate_path(self, path):
        path = path.split("?")[0].split("#")[0]
        if path.startswith("/data/"):
            return str(self.data / Path(path).name)
        return super().translate_path(path)

    def log_message(self, *args):
        pass


def browser_args(work_dir):
    return [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--enable-unsafe-swiftshader",
            "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", f"--user-data-dir={work_dir / 'browser-profile'}", "--hide-scrollbars",
            "--force-device-scale-factor=1", "--virtual-time-budget=15000"]


def page_texts(dom):
    """The page's texts in document order, without markup."""
    return [html.unescape(t.strip()) for t in re.findall(r">([^<>]+)<", dom) if t.strip()]


class SpeedscopeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="morvex-package-speedscope-"))
        handler = functools.partial(Files, data=cls.dir)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        package, output, cls.report = (cls.dir / n for n in ("demo.mvx", "run.bin", "demo.prof"))
        run_ok(TOOL, "example", "--profiled", TILES, "--runtime-output", output, "-o", package)
        run_ok(TOOL, "profile", package, output, "--clock-hz", 1_000_000_000, "-o", cls.report)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.dir)

    def url(self, file, view):
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        return f"{base}/index.html#profileURL={base}/data/{file.name}&view={view}"

    def open_page(self, file, view):
        """The page's texts once speedscope has loaded the file."""
        result = subprocess.run([*browser_args(self.dir), "--window-size=1200,2000", "--dump-dom",
                                 self.url(file, view)],
                                capture_output=True, text=True, check=True, timeout=BROWSER_TIME_LIMIT)
        texts = page_texts(result.stdout)
        self.assertIn(f"{file.name} - speedscope", texts, "the page did not load the file")
        return texts

    @staticmethod
    def rows_of(texts):
        """(total, self, name) of each row of the sandwich table."""
        if "Symbol Name" not in texts:
            return []
        cells = texts[texts.index("Symbol Name") + 1:]
        return [tuple(cells[i:i + 3]) for i in range(0, len(cells) - len(cells) % 3, 3)]

    def sandwich(self, file):
        """The page's texts and the sandwich table's rows. The table is
        filled a frame or more after the file is loaded, and on a busy
        machine the page is now and then printed before that: it is
        opened again, a few times at most."""
        for _ in range(SANDWICH_ATTEMPTS):
            texts = self.open_page(file, "sandwich")
            rows = self.rows_of(texts)
            if rows:
                break
        return texts, rows

    def test_each_tile_track_lies_on_one_level(self):
        for tile in range(TILES):
            with self.subTest(tile=tile):
                trace = self.dir / f"tile-{tile}.json"
                run_ok(TOOL, "profile-trace", self.report, "--tiles", tile, "-o", trace)
                texts, rows = self.sandwich(trace)
                # The tile's track is shown, its exchange activity tracks listed beside it.
                self.assertIn(f"device (pid 0), tile {tile} (tid {4 * tile})", texts)
                self.assertEqual(len([t for t in texts if t.startswith(f"device (pid 0), tile {tile} exchange: ")]), 3)
                # speedscope names a frame by the event's name and args.
                self.assertEqual(sorted(name.split(" {")[0] for _, _, name in rows), sorted(DEMO_OPERATIONS))
                for total, self_time, name in rows:
                    self.assertEqual(total, self_time, f"a step is nested under {name}")

    def test_folded_stacks(self):
        folded = self.dir / "demo.folded"
        run_ok(TOOL, "profile-trace", self.report, "--format", "folded", "-o", folded)
        frames = {frame for line in folded.read_text().splitlines() for frame in line.rsplit(" ", 1)[0].split(";")}
        _, rows = self.sandwich(folded)
        self.assertEqual({name for _, _, name in rows}, frames)
        picture = os.environ.get("MORVEX_PACKAGE_FLAME_GRAPH")
        if picture:
            subprocess.run([*browser_args(self.dir), "--window-size=1200,210", f"--screenshot={picture}",
                            self.url(folded, "left-heavy")],
                           capture_output=True, check=True, timeout=BROWSER_TIME_LIMIT)


if __name__ == "__main__":
    TOOL, CHROMIUM, SPEEDSCOPE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
