#!/usr/bin/python3
"""The Windows archive, unpacked into a fresh folder (where the other archive
tests start its programs): it holds exactly the installed layout, and no
WebView2 DLL at all (neither WebView2's loader nor the runtime's
EmbeddedBrowserWebView.dll, nor our test stand-ins of them: qmvacc.exe needs
only the runtime installed on the machine), and every program imports only
DLLs of the system or DLLs beside it in the archive (read from the import
tables with mingw-w64's objdump); no program imports a WebView2 DLL, which
qmvacc.exe finds and loads at run time. qmvacc.exe imports none of
the display-scaling functions that Windows 10 1507 lacks (it looks them up at
run time), and carries its application manifest where Windows reads it
(resource 1 of type RT_MANIFEST), declaring per-monitor (v2) display scaling
and Windows 10 and 11.

usage: archive_layout_test.py <Pelorin.zip> <folder to unpack into>
Exit status: 0 passed, 1 failed, 77 no archive yet (a failure when CI is set).
"""
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

from pe_resources import RT_MANIFEST, resource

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
# One imported function in objdump's table: its address, its hint, its name.
IMPORTED_FUNCTION = re.compile(r"^\s*[0-9a-f]+\s+\d+\s+(\S+)\s*$", re.M)

# Functions of user32 that came with Windows 10 1607 (their reference pages'
# minimum client): Windows 10 1507 refuses to start a program that imports
# one, with a box of its own, so qmvacc.exe looks up those it uses at run time.
NEWER_THAN_WINDOWS_10_1507 = {
    "user32.dll": {
        "AdjustWindowRectExForDpi", "GetDpiForSystem", "GetDpiForWindow", "GetSystemMetricsForDpi",
        "GetThreadDpiAwarenessContext", "GetWindowDpiAwarenessContext", "SetThreadDpiAwarenessContext",
    },
}

# WebView2's DLLs: the loader (WebView2Loader.dll, from Microsoft's SDK) and
# the runtime's own; qmvacc.exe loads whichever it finds, and ships neither.
WEBVIEW2_DLLS = {"webview2loader.dll", "embeddedbrowserwebview.dll"}

# Where Windows reads what a manifest declares: the program's identity (the
# first element, which an application manifest must have), the DPI awareness
# (its first choice) and the supported systems.
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
DPI_AWARENESS = f"{ASM_V3}application/{ASM_V3}windowsSettings/{SETTINGS_2016}dpiAwareness"
SUPPORTED_OS = f"{COMPATIBILITY}compatibility/{COMPATIBILITY}application/{COMPATIBILITY}supportedOS"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def import_table(path):
    """[(DLL name as imported, the functions imported from it by name)], in the image's order."""
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True, text=True, timeout=60)
    if dump.returncode != 0 or "file format pei-x86-64" not in dump.stdout:
        raise RuntimeError(f"objdump cannot read {path}: {dump.stderr}")
    table = dump.stdout[dump.stdout.find("The Import Tables"):]
    tables = DLL_NAME.split(table)[1:]
    return [(dll, set(IMPORTED_FUNCTION.findall(entries))) for dll, entries in zip(tables[::2], tables[1::2])]


def imported_dlls(path):
    return [dll for dll, _ in import_table(path)]


def imported_functions(path):
    """{DLL name in lower case: the functions imported from it by name}."""
    return {dll.lower(): functions for dll, functions in import_table(path)}


def newer_import_failures(program):
    imports = imported_functions(program)
    name = os.path.basename(program)
    # Every window's program calls CreateWindowExW: none read means the table was not read.
    if "CreateWindowExW" not in imports.get("user32.dll", set()):
        return [f"{name}: no CreateWindowExW among its imports of user32.dll {imports.get('user32.dll')}"]
    return [f"{name} imports {function} from {dll}, which Windows 10 1507 lacks: it must be looked up at run time"
            for dll, newer in NEWER_THAN_WINDOWS_10_1507.items() for function in sorted(newer & imports.get(dll, set()))]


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
                if dll.lower().startswith("webview2") or dll.lower() in WEBVIEW2_DLLS:
                    failures.append(f"{name} imports {dll}: WebView2 is loaded at run time, never imported")
                elif dll.lower() not in SYSTEM_DLLS and dll.lower() not in beside:
                    failures.append(f"{name} imports {dll}, which is neither a system DLL nor beside it")
    return failures


def four_part_version(text):
    parts = text.split(".")
    return len(parts) == 4 and all(part.isdigit() and int(part) <= 65535 for part in parts)


def manifest_failures(program):
    with open(program, "rb") as image:
        manifest = resource(image.read(), RT_MANIFEST, 1)
    name = os.path.basename(program)
    if manifest is None:
        return [f"{name} has no application manifest (resource 1 of type RT_MANIFEST)"]
    try:
        assembly = ElementTree.fromstring(manifest)
    except ElementTree.ParseError as error:
        return [f"{name}'s manifest is not XML: {error}"]
    failures = []
    if assembly.tag != f"{ASM_V1}assembly" or assembly.get("manifestVersion") != "1.0":
        failures.append(f"{name}'s manifest is not an assembly of version 1.0: {assembly.tag}")
    identity = assembly[0] if len(assembly) else None
    if (identity is None or identity.tag != f"{ASM_V1}assemblyIdentity" or identity.get("type") != "win32"
            or not identity.get("name") or not four_part_version(identity.get("version", ""))):
        failures.append(f"{name}'s manifest does not begin with its identity (type win32, a name, a four-part version)")
    awareness = assembly.find(DPI_AWARENESS)
    first_choice = (awareness.text or "").split(",")[0].strip().lower() if awareness is not None else None
    if first_choice != "permonitorv2":
        failures.append(f"{name}'s manifest does not ask for per-monitor (v2) DPI awareness first: {first_choice}")
    if WINDOWS_10_AND_11 not in [os_id.get("Id") for os_id in assembly.findall(SUPPORTED_OS)]:
        failures.append(f"{name}'s manifest does not name Windows 10 and 11 as supported")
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
    failures += [f"the archive holds {name}: no WebView2 DLL is shipped"
                 for name in names if os.path.basename(name).lower() in WEBVIEW2_DLLS]
    failures += import_failures(os.path.join(folder, "Pelorin"))
    if "Pelorin/qmvacc.exe" in names:
        failures += newer_import_failures(os.path.join(folder, "Pelorin", "qmvacc.exe"))
        failures += manifest_failures(os.path.join(folder, "Pelorin", "qmvacc.exe"))
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        return 1
    print(f"{archive}: the installed layout, importing only system DLLs and its own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
