#!/usr/bin/python3
"""The README's table of velbo's options against the code's own tables: every
command-line option has its row, with the settings-file key that selects the
same option (or none), and the table holds no option the code lacks."""
import os
import re
import sys

source = sys.argv[1]
with open(os.path.join(source, "local_proxy", "options.cpp")) as f:
    code = f.read()


def table(name):
    body = re.search(r"constexpr named_opt " + name + r"\[\] = \{(.*?)\n\};", code, re.S)
    return re.findall(r'\{"([^"]+)", opt::(\w+)\}', body.group(1))


command_line = table("kCommandLine")
settings_key = {option: key for key, option in table("kSettingsFile")}

with open(os.path.join(source, "README.md")) as f:
    readme = f.read()
header = "| Short | Long | Settings-file key | Default | What it does |"
start = readme.find(header)
if start < 0:
    print("FAILED: the README has no table of velbo's options")
    sys.exit(1)
rows = {}
for line in readme[start:].splitlines()[2:]:
    if not line.startswith("|"):
        break
    cells = [c.strip() for c in line.strip("|").split("|")]
    name = (cells[0] or cells[1]).strip("`")
    rows[name] = re.match(r"`([^`]+)`", cells[2])

failures = []
for name, option in command_line:
    if name not in rows:
        failures.append("no row for " + name)
        continue
    shown = rows.pop(name)
    shown = shown.group(1) if shown else None
    if shown != settings_key.get(option):
        failures.append("%s: settings-file key %s in the README, %s in the code" % (name, shown, settings_key.get(option)))
failures += ["a row for %s, which the code does not know" % name for name in rows]
for failure in failures:
    print("FAILED: " + failure)
sys.exit(1 if failures else 0)
