#!/usr/bin/env python3
"""The report page in a real browser: make_report.py puts a page together from sections made for
the test (pictures, a wide table of figures, a long console line), and check_report.py opens it in
headless Chromium. The page must pass; a broken picture, a missing section and an element wider
than the page must each make the check fail. The passing page's full-page screenshot is kept in
out/report-test-page.png for a person to look at.

    python3 tools/test_report_page.py   (from the source folder; `make test` runs it)
"""
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOLS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))
import make_report  # noqa: E402


def png(path, width, height):
    """A small gradient PNG, written without any image library."""
    rows = b"".join(b"\x00" + b"".join(bytes((x * 255 // width, y * 255 // height, 128)) for x in range(width))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def fragment(section, extra=""):
    """A section as a showcase program writes it (showcase/report.h's layout)."""
    return (f'<section id="{section.id}" data-deliverable="{section.id}.dll" data-checked="the test\'s checks" '
            f'data-passed="yes" data-key="1 figure">\n<h2>{section.id}</h2>\n'
            f'<p class="ran"><b>Files at work:</b> {section.id}.dll from dist/win32.</p>\n'
            f'<figure><img src="{section.id}.png" alt="a picture"><figcaption>a picture</figcaption></figure>\n'
            f'<table class="data"><tr><th>time s</th><th>what</th><th>expected band</th><th>seen band</th></tr>\n'
            f'<tr><td>0.0 to 0.5</td><td>C5 523 Hz</td><td>24</td><td>24</td></tr></table>\n'
            f'<pre>{"a long console line without a break " * 12}</pre>\n'
            f'<table class="figures"><tr><th>a figure</th><td>{"x" * 300}</td></tr></table>\n'
            f'{extra}</section>\n')


def run(*args):
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, timeout=300)


class ReportPage(unittest.TestCase):
    def setUp(self):
        self.out = pathlib.Path(tempfile.mkdtemp(prefix="orvane-report-test-"))
        (self.out / "report").mkdir()
        # The showcase sections, written here as their programs would (the others, such as the
        # benchmark plots, show what they have in OUT or nothing).
        self.showcases = [f for f in make_report.SECTIONS if hasattr(f, "fragment")]
        self.sections = [f(self.out) for f in self.showcases]  # not written yet: names only
        for s in self.sections:
            self.write(s)
            png(self.out / f"{s.id}.png", 640 if s.id == "host" else 320, 240)

    def tearDown(self):
        shutil.rmtree(self.out)

    def write(self, section, extra=""):
        name = next(f.fragment for f, s in zip(self.showcases, self.sections) if s.id == section.id)
        (self.out / "report" / name).write_text(fragment(section, extra), encoding="utf-8")

    def check(self, screenshot=None):
        made = run(TOOLS / "make_report.py", self.out)
        args = [TOOLS / "check_report.py", self.out / "index.html"]
        if screenshot:
            args += ["--screenshot", screenshot]
        return made, run(*args)

    def test_a_good_page_passes_and_is_photographed(self):
        shot = pathlib.Path("out") / "report-test-page.png"
        shot.parent.mkdir(exist_ok=True)
        made, checked = self.check(shot.resolve())
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn(f"{len(self.sections)} sections", checked.stdout, checked.stdout)
        self.assertTrue(shot.exists() and shot.stat().st_size > 1000)
        page = (self.out / "index.html").read_text()
        for s in self.sections:  # the summary links every section
            self.assertIn(f'href="#{s.id}"', page)

    def test_a_broken_picture_fails(self):
        (self.out / f"{self.sections[1].id}.png").unlink()
        _, checked = self.check()
        self.assertNotEqual(checked.returncode, 0)
        self.assertIn("broken image", checked.stdout)

    def test_a_missing_section_fails(self):
        gone = self.sections[2].id
        for f in (self.out / "report").glob(f"*-{gone}.html"):
            f.unlink()
        made, checked = self.check()
        self.assertNotEqual(made.returncode, 0)  # make_report says so too
        self.assertNotEqual(checked.returncode, 0)
        self.assertIn(f"section not written: {gone}", checked.stdout)

    def test_an_element_wider_than_the_page_fails(self):
        self.write(self.sections[3], '<div style="width: 1500px">a wide block</div>\n')
        _, checked = self.check()
        self.assertNotEqual(checked.returncode, 0)
        self.assertIn("wider than the page", checked.stdout)

    def test_a_box_that_scrolls_sideways_fails(self):
        # The spectrum table of old: a table in a narrow box with its own scroll bar.
        self.write(self.sections[4], '<pre style="white-space: pre; overflow-x: auto; width: 20em">'
                                     + "seen band " * 40 + "</pre>\n")
        _, checked = self.check()
        self.assertNotEqual(checked.returncode, 0)
        self.assertIn("clipped or scrolling inside its box", checked.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
