#!/usr/bin/env python3
"""Runs the JNI scenarios inside a real JVM (java -Xcheck:jni) and against FakeJvm, and compares
the two transcripts. They must be identical, except for the lines fakejvm_only.txt lists, which
must be in the FakeJvm transcript (faults FakeJvm records and the JVM does not report).

-Xcheck:jni prints its warnings ("WARNING in native method: ...", then a stack trace) while the
native runs; they become "jni warning: ..." lines at the end of their scenario, where the FakeJvm
transcript has the faults it recorded."""
import argparse
import difflib
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def sections(text):
    """[(scenario, [lines])], warnings moved to the end of their scenario."""
    out = []
    for line in text.splitlines():
        if line.startswith("== "):
            out.append((line[3:], [], []))
            continue
        if not out:
            raise SystemExit("output before the first scenario: " + line)
        if line.startswith("\tat "):
            continue  # the stack trace -Xcheck:jni prints after a warning
        if line.startswith("WARNING in native method: "):
            out[-1][2].append("jni warning: " + line[len("WARNING in native method: "):])
        elif line.startswith("WARNING") or line.startswith("jni warning: ") or line.startswith("fakejvm"):
            out[-1][2].append(line)
        else:
            out[-1][1].append(line)
    return [(name, body + warnings) for name, body, warnings in out]


def render(parts):
    return [l + "\n" for name, lines in parts for l in ["== " + name] + lines]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--java", required=True)
    ap.add_argument("--classes", required=True)
    ap.add_argument("--library-dir", required=True)
    ap.add_argument("--fake", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    out = pathlib.Path(a.out)

    start = time.monotonic()
    jvm = subprocess.run([a.java, "-Xcheck:jni", "-Xshare:auto", "-XX:TieredStopAtLevel=1",
                          "-Djava.library.path=" + a.library_dir, "-cp", a.classes, "JniConformance"],
                         capture_output=True, text=True, timeout=60)
    jvm_seconds = time.monotonic() - start
    fake = subprocess.run([a.fake], capture_output=True, text=True, timeout=60)
    (out / "transcript-jvm.txt").write_text(jvm.stdout + jvm.stderr)
    (out / "transcript-fakejvm.txt").write_text(fake.stdout + fake.stderr)
    print("java -Xcheck:jni run: %.2f s, exit %d" % (jvm_seconds, jvm.returncode))
    if jvm.returncode != 0 or fake.returncode != 0 or jvm.stderr.strip() or fake.stderr.strip():
        print("JVM stderr:\n" + jvm.stderr + "\nFakeJvm stderr:\n" + fake.stderr)
        print("exit codes: jvm %d, fakejvm %d" % (jvm.returncode, fake.returncode))
        return 1

    expected_only = {}
    for line in (HERE / "fakejvm_only.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            scenario, text = line.split("\t", 1)
            expected_only.setdefault(scenario, []).append(text)

    real, faked = sections(jvm.stdout), sections(fake.stdout)
    failures = 0
    cleaned = []
    for name, lines in faked:
        for text in expected_only.get(name, []):
            if text in lines:
                lines = [l for l in lines if l != text]
            else:
                print("FakeJvm no longer records, in \"%s\": %s" % (name, text))
                failures += 1
        cleaned.append((name, lines))
    missing = set(expected_only) - {name for name, _ in faked}
    for name in sorted(missing):
        print("fakejvm_only.txt names an unknown scenario: " + name)
        failures += 1

    diff = list(difflib.unified_diff(render(real), render(cleaned), "real JVM", "FakeJvm"))
    if diff:
        sys.stdout.writelines(diff)
        failures += 1
    warnings = sum(1 for _, lines in real for l in lines if l.startswith("jni warning"))
    print("%d scenarios, %d -Xcheck:jni warnings, %d FakeJvm-only lines; transcripts %s"
          % (len(real), warnings, sum(len(v) for v in expected_only.values()),
             "identical" if not diff else "DIFFER"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
