#!/usr/bin/python3
"""The README's bridge_replay example as a user runs it: the command shown
there, on the sample capture, prints exactly the output shown there; and the
sample capture is what make_sample_capture.py writes."""
import os
import re
import shlex
import subprocess
import sys
import tempfile

tool, source = sys.argv[1], sys.argv[2]
here = os.path.join(source, "tools", "bridge_replay")
capture = "tools/bridge_replay/sample_capture.jsonl"


def fail(what):
    print("FAILED: " + what)
    sys.exit(1)


with tempfile.TemporaryDirectory() as work:
    fresh = os.path.join(work, "capture.jsonl")
    subprocess.run(["/usr/bin/python3", os.path.join(here, "make_sample_capture.py"), fresh], check=True, timeout=60)
    with open(fresh) as made, open(os.path.join(source, capture)) as kept:
        if made.read() != kept.read():
            fail(capture + " differs from what make_sample_capture.py writes")

with open(os.path.join(source, "README.md")) as f:
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```", f.read(), re.S | re.M)
example = next((i for i, b in enumerate(blocks) if "< " + capture in b), None)
if example is None or example + 1 >= len(blocks):
    fail("the README shows no run of the sample capture followed by its output")
command = next(c for c in blocks[example].replace("\\\n", " ").splitlines() if "< " + capture in c)
args = shlex.split(command.split("<")[0])
if not args[0].endswith("/bridge_replay"):
    fail("the README's command does not run bridge_replay: " + command)
with open(os.path.join(source, capture)) as stdin:
    run = subprocess.run([tool, *args[1:]], stdin=stdin, capture_output=True, text=True, timeout=60)
if run.returncode != 0:
    fail("status %d: %s" % (run.returncode, run.stderr))
if run.stdout != blocks[example + 1]:
    fail("the output differs from the README's:\n" + run.stdout)
print("ok")
