#!/usr/bin/env python3
"""Puts the report page OUT/index.html together: a summary table at the top (each deliverable,
what was checked, passed or not, the key figure, a link to its section), then the sections.

Each section is one function in SECTIONS, called with the output folder; it returns a Section (its
HTML and its summary row) or None when it has nothing to show on this run (a section that is
always expected returns a Section marked missing instead). The showcase programs write their
sections themselves (OUT/report/NN-name.html, see showcase/report.h), carrying their summary row
as attributes of the section element; showcase_section reads one of them.

    tools/make_report.py [OUT]
"""
import dataclasses
import html
import html.parser
import pathlib
import re
import subprocess
import sys
import time


@dataclasses.dataclass
class Section:
    id: str
    title: str
    html: str
    deliverable: str = ""
    checked: str = ""
    passed: bool = False
    key: str = ""
    missing: bool = False  # expected but not written (its program failed or did not run)


class _SectionTag(html.parser.HTMLParser):
    """The attributes and heading of a fragment's first <section>."""

    def __init__(self):
        super().__init__()
        self.attrs = None
        self.title = ""
        self._in_h2 = False

    def handle_starttag(self, tag, attrs):
        if tag == "section" and self.attrs is None:
            self.attrs = dict(attrs)
        elif tag == "h2" and not self.title:
            self._in_h2 = True

    def handle_endtag(self, tag):
        if tag == "h2":
            self._in_h2 = False

    def handle_data(self, data):
        if self._in_h2:
            self.title += data


def showcase_section(out, order, name, title, log):
    """The fragment a showcase program wrote (OUT/report/ORDER-NAME.html)."""
    path = out / "report" / f"{order}-{name}.html"
    if not path.exists():
        return Section(
            name, title, missing=True,
            html=f'<section id="{name}" class="missing"><h2>{html.escape(title)}</h2>\n'
                 f"<p>This section was not written: <code>{html.escape(log)}</code> did not finish "
                 f"(its output is in <code>out/logs/{html.escape(log)}.log</code>).</p></section>\n")
    text = path.read_text(encoding="utf-8", errors="replace")
    tag = _SectionTag()
    tag.feed(text)
    a = tag.attrs or {}
    return Section(a.get("id", name), tag.title or title, text, deliverable=a.get("data-deliverable", ""),
                   checked=a.get("data-checked", ""), passed=a.get("data-passed") == "yes",
                   key=a.get("data-key", ""))


def _showcase(order, name, title, program):
    def section(out):
        return showcase_section(out, order, name, title, program)
    section.fragment = f"{order}-{name}.html"  # the file its program writes into OUT/report/
    return section


# The cost-against-size lines `make bench` keeps in build/BUILD/bench-sizes.txt (`make run` copies
# them into OUT as bench-sizes-BUILD.txt), e.g.
#   export 640x480: ours 1.51 ms, gdigrab 2.06 ms, bound 0.80 ms, ours/bound 1.89
SIZE_LINE = re.compile(r"^(export|grab|camera) (\d+)x(\d+): ours ([\d.]+) ms, (\w+) ([\d.]+) ms, "
                       r"bound ([\d.]+) ms")
BUILDS = (("win64", "x86_64, Wine 8"), ("win32", "i686, Wine 10 WoW64"))
KINDS = ("export", "grab", "camera")


def read_size_figures(out):
    """{(build, kind): [(pixels, ours, peer, bound, peer name), ...]} from the bench's files in OUT."""
    figures = {}
    for build, _ in BUILDS:
        path = out / f"bench-sizes-{build}.txt"
        if not path.exists():
            continue
        for line in path.read_text(errors="replace").splitlines():
            m = SIZE_LINE.match(line.strip())
            if m:
                kind, w, h, ours, peer_name, peer, bound = m.groups()
                figures.setdefault((build, kind), []).append(
                    (int(w) * int(h), float(ours), float(peer), float(bound), peer_name))
    return figures


def plot_cost_against_size(figures, png):
    """One panel per kind: ms per frame against megapixels, ours (solid), the peer (dashed) and the
    bound (dotted), one colour per build; drawn through ImageMagick's MVG. False when it failed."""
    pw, ph, left, top, gap = 360, 300, 60, 40, 80
    width, height = left + len(KINDS) * (pw + gap), top + ph + 110
    colours = {"win64": "#1f5fa8", "win32": "#c0392b"}
    dashes = {"ours": "", "peer": "stroke-dasharray 8 4", "bound": "stroke-dasharray 2 3"}
    mvg = [f"viewbox 0 0 {width} {height}", "fill white", f"rectangle 0,0 {width},{height}",
           "font DejaVu-Sans", "font-size 13", "stroke-antialias 1"]
    max_px = 1920 * 1080
    for k, kind in enumerate(KINDS):
        x0, y0 = left + k * (pw + gap), top
        series = [(b, figures[(b, kind)]) for b, _ in BUILDS if (b, kind) in figures]
        top_ms = max([max(max(r[1], r[2], r[3]) for r in rows) for _, rows in series] + [0.1]) * 1.1
        def xy(px, ms):
            return x0 + px / max_px * pw, y0 + ph - ms / top_ms * ph
        mvg += ["stroke #888", "fill none", f"rectangle {x0},{y0} {x0 + pw},{y0 + ph}", "stroke none",
                "fill black", f"text {x0},{y0 - 10} '{kind}: ms per frame'",
                f"text {x0 + pw - 80},{y0 + ph + 34} 'megapixels'"]
        for i in range(5):
            ms = top_ms * i / 4
            _, y = xy(0, ms)
            mvg.append(f"text {x0 - 45},{y + 4} '{ms:.1f}'")
        for mp in (0.5, 1.0, 1.5, 2.0):
            x, _ = xy(mp * 1e6, 0)
            mvg.append(f"text {x - 8},{y0 + ph + 16} '{mp:.1f}'")
        for build, rows in series:
            rows = sorted(rows)
            for column, what in ((1, "ours"), (2, "peer"), (3, "bound")):
                points = " ".join("%.1f,%.1f" % xy(r[0], r[column]) for r in rows)
                mvg += ["push graphic-context", f"stroke {colours[build]}", "stroke-width 2", "fill none"]
                if dashes[what]:
                    mvg.append(dashes[what])
                mvg += [f"polyline {points}" if len(rows) > 1 else f"circle {points} {points.split(',')[0]},{float(points.split(',')[1]) + 3}",
                        "pop graphic-context"]
    ly = top + ph + 55
    x = left
    for build, label in BUILDS:
        mvg += [f"fill {colours[build]}", "stroke none", f"text {x},{ly} '{label}'"]
        x += 190
    x = left
    for what, label in (("ours", "ours"), ("peer", "peer (ffmpeg gdigrab / dshow)"),
                        ("bound", "bound (the least the platform needs)")):
        mvg += ["push graphic-context", "stroke black", "stroke-width 2"]
        if dashes[what]:
            mvg.append(dashes[what])
        mvg += [f"line {x},{ly + 25} {x + 40},{ly + 25}", "pop graphic-context", "fill black", "stroke none",
                f"text {x + 48},{ly + 29} '{label}'"]
        x += 320
    mvg_file = png.with_suffix(".mvg")
    mvg_file.write_text("\n".join(mvg) + "\n")
    try:
        subprocess.run(["convert", f"mvg:{mvg_file}", str(png)], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return False
    finally:
        mvg_file.unlink(missing_ok=True)
    return True


def cost_against_size_section(out):
    """The plot of cost per frame against size from the last `make bench` (its figures in
    OUT/bench-sizes-win64|win32.txt); None when there are none."""
    figures = read_size_figures(out)
    if not figures:
        return None
    png = out / "cost-against-size.png"
    drawn = plot_cost_against_size(figures, png)
    picture = ('<figure><img src="cost-against-size.png" alt="cost per frame against pixels"></figure>'
               if drawn else "<p>The plot could not be drawn (ImageMagick).</p>")
    rows = []
    for build_name, label in BUILDS:
        for kind in KINDS:
            for px, ours, peer, bound, peer_name in sorted(figures.get((build_name, kind), [])):
                rows.append(f"<tr><td>{html.escape(label)}</td><td>{kind}</td><td>{px / 1e6:.2f}</td>"
                            f"<td>{ours:.2f}</td><td>{html.escape(peer_name)} {peer:.2f}</td><td>{bound:.2f}</td>"
                            f"<td>{ours / bound:.2f}</td></tr>")
    key = ""
    for px, ours, _, bound, _ in figures.get(("win64", "export"), []):
        if px == 640 * 480:
            key = f"export 640x480: {ours:.2f} ms a frame, {ours / bound:.2f} of the bound (x86_64)"
    text = ('<section id="cost-against-size"><h2>Cost per frame against size</h2>\n'
            "<p>From the last <code>make bench</code> in this checkout (each size's line in the bench's "
            "output; the export and the grab by the wall clock, the camera by CPU time, ms per frame), "
            "ours beside the peer and the bound measured in the same run.</p>\n"
            + picture + '\n<table class="data"><tr><th>build</th><th>what</th><th>megapixels</th><th>ours</th>'
            "<th>peer</th><th>bound</th><th>ours / bound</th></tr>\n" + "\n".join(rows) + "\n</table></section>\n")
    return Section("cost-against-size", "Cost per frame against size", text,
                   deliverable="gvortelleVideo, gvortelleUtil",
                   checked="export, grab and camera at four sizes against ffmpeg and the bound (make bench)",
                   passed=drawn, key=key)


# The page's sections in order. A section is one function of the output folder.
SECTIONS = [
    _showcase("10", "host", "orvane: the host program", "showcase_host"),
    _showcase("20", "video", "gvortelleVideo: movie player", "showcase_video"),
    _showcase("25", "capture", "gvortelleVideo: camera capture", "showcase_capture"),
    _showcase("25", "export", "gvortelleVideo: window export and compressors", "showcase_export"),
    _showcase("30", "spectrum", "gvortelleUtil and the player plug-ins: the spectrum road", "showcase_spectrum"),
    _showcase("31", "util", "gvortelleUtil: remote control, grabs, file writer", "showcase_util"),
    _showcase("40", "midi", "Keyrail: MIDI port through a loopback driver", "showcase_midi"),
    _showcase("50", "setup", "orvane_setup: putting the files in place", "showcase_setup"),
    cost_against_size_section,
]

STYLE = """
body { font-family: sans-serif; max-width: 72em; margin: 1em auto; padding: 0 1em; color: #222; }
section { border-top: 2px solid #557; margin-top: 2em; }
section.missing { border-top-color: #b22; }
pre { background: #f4f4f8; padding: .5em; font-size: 85%; white-space: pre-wrap;
      overflow-wrap: anywhere; }
figure { display: inline-block; margin: .5em; vertical-align: top; max-width: 100%; }
figcaption { max-width: 40em; font-size: 90%; }
img { max-width: 100%; border: 1px solid #aaa; image-rendering: pixelated; }
table { border-collapse: collapse; margin: .5em 0; }
table.figures th { text-align: left; padding-right: 1em; font-weight: normal; color: #555; }
table.figures td, table.figures th { overflow-wrap: anywhere; vertical-align: top; }
table.data th, table.data td, table.summary th, table.summary td {
  border: 1px solid #bbc; padding: .2em .6em; text-align: left; vertical-align: top; }
table.data th, table.summary th { background: #eef; }
table.data td { font-family: monospace; font-size: 90%; }
table.data caption { caption-side: top; text-align: left; font-weight: bold; padding: .3em 0; }
table.summary td.yes { color: #161; font-weight: bold; }
table.summary td.no { color: #b22; font-weight: bold; }
p.ran { background: #f6f3e6; padding: .3em .6em; }
"""


def summary_table(sections):
    rows = []
    for s in sections:
        passed = "no (section missing)" if s.missing else ("yes" if s.passed else "no")
        css = "yes" if s.passed and not s.missing else "no"
        rows.append(
            f"<tr><td>{html.escape(s.deliverable or '-')}</td>"
            f'<td><a href="#{html.escape(s.id)}">{html.escape(s.title)}</a></td>'
            f"<td>{html.escape(s.checked)}</td><td class=\"{css}\">{passed}</td>"
            f"<td>{html.escape(s.key)}</td></tr>")
    return ('<table class="summary" id="summary">\n<tr><th>Deliverable</th><th>Section</th>'
            "<th>What was checked</th><th>Passed</th><th>Key figure</th></tr>\n" + "\n".join(rows) +
            "\n</table>\n")


def build(out):
    sections = [s for s in (f(out) for f in SECTIONS) if s is not None]
    ids = " ".join(s.id for s in sections)
    passed = sum(1 for s in sections if s.passed and not s.missing)
    body = "\n".join(s.html for s in sections)
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Orvane native side: showcase</title>
<meta name="viewport" content="width=device-width">
<meta name="orvane-sections" content="{html.escape(ids)}">
<style>{STYLE}</style></head><body>
<h1>Orvane native side: showcase</h1>
<p>Made by <code>make run</code> on {html.escape(time.strftime('%Y-%m-%d %H:%M'))}: each section
drives one deliverable the way the Java application does and shows what it produced. Each
section names the files it put to work and how they ran. {passed} of {len(sections)} sections
passed their checks.</p>
{summary_table(sections)}
{body}
</body></html>
"""
    (out / "index.html").write_text(page, encoding="utf-8")
    return sections


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "out")
    sections = build(out)
    bad = [s.id for s in sections if s.missing or not s.passed]
    print(f"report: {out / 'index.html'} ({len(sections)} sections"
          + (f"; not passed: {', '.join(bad)})" if bad else ", all passed)"))
    return 1 if any(s.missing for s in sections) else 0


if __name__ == "__main__":
    sys.exit(main())
