#!/usr/bin/env python3
"""Opens the report page in headless Chromium, as a person's browser shows it, and fails on what a
person would see go wrong: a picture that does not load, a section that is missing (or was not
written), something wider than the page (or scrolling inside a box) at 1280 and 1920 pixels.
Keeps a full-page screenshot at 1280 pixels beside the page.

    tools/check_report.py PAGE [--screenshot PNG] [--widths 1280,1920]

Chromium is Debian's (`chromium`, which tools/deps.sh installs): ORVANE_CHROMIUM names another.
The page is checked through a copy of it beside it with a check script added; the script writes
what it found into the page, and Chromium's --dump-dom hands it back.
"""
import argparse
import html
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

# Runs in the page once everything has loaded. Expected sections: the page's own list (meta
# orvane-sections, written by make_report.py).
CHECK_SCRIPT = r"""
<script>
window.addEventListener('load', function () {
  var width = document.documentElement.clientWidth, problems = [];
  function describe(e) {
    var d = e.tagName.toLowerCase();
    if (e.id) d += '#' + e.id;
    var s = e.closest('section');
    if (s && s.id) d += ' in section ' + s.id;
    var t = (e.getAttribute('src') || e.textContent || '').trim().slice(0, 60);
    return t ? d + ' "' + t + '"' : d;
  }
  var images = document.images;
  for (var i = 0; i < images.length; ++i)
    if (!images[i].complete || images[i].naturalWidth === 0)
      problems.push('broken image: ' + describe(images[i]));
  var meta = document.querySelector('meta[name=orvane-sections]');
  var expected = meta ? meta.content.split(/\s+/).filter(Boolean) : [];
  if (!meta) problems.push('the page lists no sections (meta orvane-sections)');
  expected.forEach(function (id) {
    var s = document.getElementById(id);
    if (!s || s.tagName !== 'SECTION') problems.push('missing section: ' + id);
    else if (s.classList.contains('missing')) problems.push('section not written: ' + id);
  });
  var all = document.body.querySelectorAll('*');
  for (var j = 0; j < all.length; ++j) {
    var e = all[j], r = e.getBoundingClientRect(), style = getComputedStyle(e);
    if (r.width === 0 && r.height === 0) continue;
    if (r.right > width + 1 || r.left < -1)
      problems.push('wider than the page (' + Math.round(r.left) + '..' + Math.round(r.right) +
                    ' of ' + width + ' px): ' + describe(e));
    else if (style.overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1)
      problems.push('clipped or scrolling inside its box (' + e.scrollWidth + ' px in ' +
                    e.clientWidth + '): ' + describe(e));
  }
  if (document.documentElement.scrollWidth > width + 1)
    problems.push('the page scrolls sideways: ' + document.documentElement.scrollWidth + ' px in ' + width);
  var result = document.createElement('pre');
  result.id = 'orvane-check-result';
  result.textContent = JSON.stringify({
    problems: problems, images: images.length, sections: expected.length,
    height: document.documentElement.scrollHeight});
  document.body.appendChild(result);
});
</script>
"""


def find_chromium():
    named = os.environ.get("ORVANE_CHROMIUM")
    if named:
        return named
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium_command(chromium, profile, width, height):
    cmd = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--hide-scrollbars", f"--user-data-dir={profile}", f"--window-size={width},{height}"]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    return cmd


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


def check(page, widths, screenshot):
    chromium = find_chromium()
    if chromium is None:
        print("check_report: no Chromium (install Debian's chromium: tools/deps.sh; or set ORVANE_CHROMIUM)")
        return 2
    page = page.resolve()
    if not page.exists():
        print(f"check_report: no page {page}")
        return 2
    text = page.read_text(encoding="utf-8", errors="replace")
    probe = page.with_name(".check-" + page.name)
    probe.write_text(text.replace("</body>", CHECK_SCRIPT + "</body>") if "</body>" in text
                     else text + CHECK_SCRIPT, encoding="utf-8")
    failed = False
    height = 900
    try:
        for width in widths:
            with tempfile.TemporaryDirectory(prefix="orvane-chromium-") as profile:
                done = run(chromium_command(chromium, profile, width, 900) +
                           ["--virtual-time-budget=15000", "--dump-dom", probe.as_uri()])
            found = re.search(r'<pre id="orvane-check-result">(.*?)</pre>', done.stdout, re.S)
            if not found:
                print(f"check_report: Chromium gave no result at {width} px (exit {done.returncode}):")
                print("\n".join(done.stderr.splitlines()[-10:]))
                return 2
            result = json.loads(html.unescape(found.group(1)))
            if width == widths[0]:
                height = max(300, min(int(result["height"]), 30000))
            for p in result["problems"]:
                print(f"  at {width} px: {p}")
            failed |= bool(result["problems"])
            print(f"report page at {width} px: {result['sections']} sections, {result['images']} pictures, "
                  f"{len(result['problems'])} problems")
        if screenshot:
            with tempfile.TemporaryDirectory(prefix="orvane-chromium-") as profile:
                shot = run(chromium_command(chromium, profile, widths[0], height) +
                           [f"--screenshot={screenshot.resolve()}", page.as_uri()])
            if shot.returncode != 0 or not screenshot.exists():
                print(f"check_report: no screenshot (exit {shot.returncode})")
                failed = True
            else:
                print(f"full-page screenshot at {widths[0]} px: {screenshot}")
    finally:
        probe.unlink(missing_ok=True)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page", type=pathlib.Path)
    parser.add_argument("--screenshot", type=pathlib.Path)
    parser.add_argument("--widths", default="1280,1920")
    args = parser.parse_args()
    widths = [int(w) for w in args.widths.split(",")]
    if args.screenshot:
        args.screenshot.unlink(missing_ok=True)
    return check(args.page, widths, args.screenshot)


if __name__ == "__main__":
    sys.exit(main())
