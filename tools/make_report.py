#!/usr/bin/env python3
"""Puts the showcase's sections (OUT/report/NN-name.html, written by each showcase program)
together into OUT/index.html, in file-name order."""
import html
import pathlib
import sys
import time

out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "out")
parts = sorted((out / "report").glob("*.html"))
body = "\n".join(p.read_text(encoding="utf-8", errors="replace") for p in parts)
if not parts:
    body = "<p>No showcase section was written.</p>"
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
