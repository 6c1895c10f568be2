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
