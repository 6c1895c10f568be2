#!/usr/bin/env python3
"""Puts the showcase's sections (OUT/report/NN-name.html, written by each showcase program)
together into OUT/index.html, in file-name order."""
import html
import pathlib
import re
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The cost-against-size lines `make bench` keeps in BUILD/bench-sizes.txt, e.g.
#   export 640x480: ours 1.51 ms, gdigrab 2.06 ms, bound 0.80 ms, ours/bound 1.89
SIZE_LINE = re.compile(r"^(export|grab|camera) (\d+)x(\d+): ours ([\d.]+) ms, (\w+) ([\d.]+) ms, "
                       r"bound ([\d.]+) ms")
BUILDS = (("win64", "x86_64, Wine 8"), ("win32", "i686, Wine 10 WoW64"))
KINDS = ("export", "grab", "camera")


def read_size_figures():
    """{(build, kind): [(pixels, ours, peer, bound, peer name), ...]} from the bench's files."""
    figures = {}
    for build, _ in BUILDS:
        path = ROOT / "build" / build / "bench-sizes.txt"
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
    """The section with the plot of cost per frame against size, from the last `make bench`."""
    figures = read_size_figures()
    head = "<section><h2>Cost per frame against size</h2>"
    if not figures:
        return (head + "<p>No figures: <code>make bench</code> writes them "
                "(<code>build/win64/bench-sizes.txt</code>, <code>build/win32/bench-sizes.txt</code>).</p>"
                "</section>")
    png = out / "cost-against-size.png"
    picture = ('<figure><img src="cost-against-size.png" alt="cost per frame against pixels"></figure>'
               if plot_cost_against_size(figures, png) else "<p>The plot could not be drawn (ImageMagick).</p>")
    rows = []
    for build, label in BUILDS:
        for kind in KINDS:
            for px, ours, peer, bound, peer_name in sorted(figures.get((build, kind), [])):
                rows.append(f"<tr><td>{html.escape(label)}</td><td>{kind}</td><td>{px / 1e6:.2f}</td>"
                            f"<td>{ours:.2f}</td><td>{html.escape(peer_name)} {peer:.2f}</td><td>{bound:.2f}</td>"
                            f"<td>{ours / bound:.2f}</td></tr>")
    return (head + "<p>Measured by <code>make bench</code> on this machine (each size's line in the bench's "
            "output); ms per frame: the export and the grab by the wall clock, the camera by CPU time.</p>"
            + picture + '<table class="figures"><tr><th>build</th><th>what</th><th>megapixels</th><th>ours</th>'
            "<th>peer</th><th>bound</th><th>ours / bound</th></tr>" + "".join(rows) + "</table></section>")


out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "out")
parts = sorted((out / "report").glob("*.html"))
body = "\n".join(p.read_text(encoding="utf-8", errors="replace") for p in parts)
if not parts:
    body = "<p>No showcase section was written.</p>"
body += "\n" + cost_against_size_section(out)
page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Orvane native side: showcase</title>
<style>
body {{ font-family: sans-serif; max-width: 72em; margin: 1em auto; color: #222; }}
section {{ border-top: 2px solid #557; margin-top: 2em; }}
pre {{ background: #f4f4f8; padding: .5em; overflow-x: auto; font-size: 85%; }}
figure {{ display: inline-block; margin: .5em; vertical-align: top; }}
img {{ max-width: 100%; border: 1px solid #aaa; image-rendering: pixelated; }}
table.figures th {{ text-align: left; padding-right: 1em; font-weight: normal; color: #555; }}
</style></head><body>
<h1>Orvane native side: showcase</h1>
<p>Made by <code>make run</code> on {html.escape(time.strftime('%Y-%m-%d %H:%M'))}: each section
drives one deliverable the way the Java application does and shows what it produced.</p>
{body}
</body></html>
"""
(out / "index.html").write_text(page, encoding="utf-8")
print(f"report: {out / 'index.html'} ({len(parts)} sections)")
