#!/usr/bin/python3
"""check_folder_layers.py <bridge/core>: the library's folders form layers and
every include points down (or stays in its own folder). Test programs and the
test helpers in testing/ may include anything. A folder the layers do not
name fails the check, so a new one gets its place here first."""
import os
import re
import sys

# Bottom first. A folder may include its own files and those of any folder in
# a lower layer; folders of one layer do not include each other.
LAYERS = [
    ["base"],                      # small shared helpers
    ["runtime", "net", "divert"],  # what every part below the top runs on; sockets; the diversion driver
    ["dns", "owner"],
    ["policy"],
    ["engine"],
    ["relay"],
    ["control"],                   # start, stop, the cleanup sweep, the host's setters
    ["api", "entry"],              # the exports; the load and unload hooks
]
UNLAYERED = {"include", "testing"}  # the public header (included without a folder); test helpers

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def is_test_program(path, text):
    return "<gtest/" in text or os.sep + "wine" + os.sep in path


def main(root):
    layer_of = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
    faults = []
    for folder in sorted(os.listdir(root)):
        if not os.path.isdir(os.path.join(root, folder)) or folder in UNLAYERED:
            continue
        if folder not in layer_of:
            faults.append("%s/: a folder the layers do not name" % folder)
            continue
        for here, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(here, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                if is_test_program(path, text):
                    continue
                for target in INCLUDE.findall(text):
                    if target == folder:
                        continue
                    if target not in layer_of or layer_of[target] >= layer_of[folder]:
                        faults.append("%s includes %s/, which is not below %s/" %
                                      (os.path.relpath(path, root), target, folder))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
