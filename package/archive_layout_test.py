#!/usr/bin/python3
"""The Windows archive, unpacked into a fresh folder (where the other archive
tests start its programs): it holds exactly the installed layout (so neither
WebView2's loader nor our test stand-in of it), and every program imports only
DLLs of the system or DLLs beside it in the archive (read from the import
tables with mingw-w64's objdump); no program imports a WebView2 DLL, which
qmvacc.exe loads at run time from its own folder.

usage: archive_layout_test.py <Pelorin.zip> <folder to unpack into>
Exit status: 0 passed, 1 failed, 77 no archive yet (a failure when CI is set).
"""
import os
import re
import shutil
import subprocess
import sys
import zipfile

LAYOUT = [
    "Pelorin/",
    "Pelorin/acl/",
    "Pelorin/bin/",
    "Pelorin/bin/vq_bridge_cli.exe",
    "Pelorin/bin/vq_bridge_core.dll",
    "Pelorin/bin/vq_redir.dll",
    "Pelorin/qmvacc.exe",
    "Pelorin/velbo.exe",
]

# DLLs that every Windows 10 and 11 installation has in System32.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "mswsock.dll",
    "ole32.dll", "oleaut32.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "winhttp.dll", "ws2_32.dll",
}

DLL_NAME = re.compile(r"^\s*DLL Name: (\S+)\s*$", re.M)


def imported_dlls(path):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True, text=True, timeout=60)
    if dump.returncode != 0 or "file format pei-x86-64" not in dump.stdout:
        raise RuntimeError(f"objdump cannot read {path}: {dump.stderr}")
    return DLL_NAME.findall(dump.stdout)


def unpack(archive, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with zipfile.ZipFile(archive) as zipped:
        names = sorted(zipped.namelist())
        zipped.extractall(folder)
    return names


def import_failures(root):
    failures = []
    for here, _, files in os.walk(root):
        beside = {name.lower() for name in files}
        for name in files:
            path = os.path.join(here, name)
            dlls = imported_dlls(path)
            # Every program imports kernel32: an empty list means the table was not read.
            if not any(dll.lower() == "kernel32.dll" for dll in dlls):
                failures.append(f"{name}: no kernel32.dll among its imports {dlls}")
            for dll in dlls:
                if dll.lower().startswith("webview2"):
                    failures.append(f"{name} imports {dll}: WebView2 is loaded at run time, never imported")
                elif dll.lower() not in SYSTEM_DLLS and dll.lower() not in beside:
                    failures.append(f"{name} imports {dll}, which is neither a system DLL nor beside it")
    return failures


def main():
    archive, folder = sys.argv[1], sys.argv[2]
    if not os.path.exists(archive):
        print(f"no {archive} (scripts/build.sh windows makes it)")
        return 1 if os.environ.get("CI") else 77
    names = unpack(archive, folder)
    failures = []
    if names != LAYOUT:
        failures.append(f"the archive holds {names}, not {LAYOUT}")
    failures += import_failures(os.path.join(folder, "Pelorin"))
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        return 1
    print(f"{archive}: the installed layout, importing only system DLLs and its own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
