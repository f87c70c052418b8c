#!/usr/bin/python3
"""qmvacc on a virtual desktop: Xvfb, a notification area (trayer) and
xdotool driving the real program.

Checks, in order: a font for the tray menu's texts is installed; the window
"main" appears 440x680, not resizable, titled Pelorin, with the page rendered
(a screenshot of it is not blank); a close request hides it and the process
lives; with a malformed client let go and 17 idle or slow ones connected to
the instance socket, a second start exits 0 at the cost of the two oldest
alone (at most 16 may be part-way at once; nobody waited for one to time
out), the first prints the hand-over line and shows the window; after another
close a left click on the tray icon shows it; the tray menu's "退出" prints
"quit click", runs the page's exit path (the stand-in sysproxy twice, the
elevated taskkill from the fake system root's System32 through the fake
PowerShell, kill-velbo) and the program exits 0.

Every wait is bounded. On a failure the screen is saved under --artifacts.
Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb or trayer; a failure
instead when CI is set).
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77


class Failure(Exception):
    pass


def wait_until(what, condition, seconds=30.0, step=0.2):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"not within {seconds:.0f} s: {what}")
        time.sleep(step)


def xdotool(*args):
    done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)
    return done.stdout.split() if done.returncode == 0 else []


def visible_windows(pattern, by="--name"):
    return xdotool("search", "--onlyvisible", by, pattern)


def geometry(window):
    done = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True, text=True, timeout=20)
    for line in done.stdout.splitlines():
        if "Geometry:" in line:
            width, height = line.split("Geometry:")[1].strip().split("x")
            return int(width), int(height)
    return None


def tray_icon():
    """The window that the notification area embeds (XEMBED): the program's only one."""
    for window in visible_windows(".", "--classname"):
        embedded = subprocess.run(["xprop", "-id", window, "_XEMBED_INFO"], capture_output=True, text=True,
                                  timeout=20).stdout
        if "_XEMBED_INFO(" in embedded:
            return window
    return None


def send_close_request(window):
    """What a window manager's close button sends: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the display for the close request")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def screenshot(target, path):
    subprocess.run(["xwd", "-silent", "-out", path] + (["-root"] if target == "root" else ["-id", target]),
                   timeout=20, check=False)


def distinct_pixels(xwd_path):
    """How many pixel values an xwd picture holds (its header is big-endian)."""
    with open(xwd_path, "rb") as picture:
        data = picture.read()
    header = struct.unpack(">25I", data[:100])
    header_size, height = header[0], header[5]
    bits_per_pixel, bytes_per_line, colours = header[11], header[12], header[19]
    if bits_per_pixel != 32:
        raise Failure(f"unexpected screenshot format: {bits_per_pixel} bits a pixel")
    start = header_size + colours * 12
    pixels = set()
    for row in range(height):
        line = data[start + row * bytes_per_line:start + (row + 1) * bytes_per_line]
        pixels.update(line[i:i + 4] for i in range(0, len(line), 4))
    return len(pixels)


def connect_to(path, first_bytes):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    client.sendall(first_bytes)
    return client


def still_connected(client):
    """Not closed by the other end (nothing to read yet counts as connected)."""
    try:
        return client.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True


def records(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def read(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read()


class Desktop:
    """Xvfb with trayer on it; both ended on exit."""

    def __init__(self, folder):
        self.processes = []
        reader, writer = os.pipe()
        self.processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(writer), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=[writer], stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "xvfb.log"), "w")))
        os.close(writer)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.processes[0].poll() is not None:
                raise Failure("Xvfb did not start")
            os.set_blocking(reader, False)
            try:
                chunk = os.read(reader, 16)
            except BlockingIOError:
                chunk = b""
            if not chunk:
                time.sleep(0.1)
            number += chunk
        os.close(reader)
        os.environ["DISPLAY"] = ":" + number.decode().strip()
        self.processes.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
             "--heighttype", "pixel", "--height", "32", "--SetDockType", "false", "--transparent", "false"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "trayer.log"), "w")))
        wait_until("trayer's panel", lambda: visible_windows("^panel$"), 20)

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


def system_taskkill(folder):
    return os.path.join(folder, "root", "System32", "taskkill.exe")


def program_environment(folder, args):
    env = dict(os.environ)
    run = os.path.join(folder, "run")
    os.makedirs(run, mode=0o700)
    root = os.path.join(folder, "root")
    powershell = os.path.join(root, "System32", "WindowsPowerShell", "v1.0")
    os.makedirs(powershell)
    shutil.copy(args.powershell, os.path.join(powershell, "powershell.exe"))
    # The exit's elevated taskkill is the system's own, under SystemRoot.
    place(args.taskkill, system_taskkill(folder))
    for name in ("home", "data", "tmp"):
        os.makedirs(os.path.join(folder, name))
    env.update({
        "XDG_RUNTIME_DIR": run,
        "HOME": os.path.join(folder, "home"),
        "XDG_DATA_HOME": os.path.join(folder, "data"),
        "TMPDIR": os.path.join(folder, "tmp"),
        "SystemRoot": root,
        "FAKE_POWERSHELL_SEEN": os.path.join(folder, "powershell_seen.txt"),
        "PELORIN_STANDIN_RECORD": os.path.join(folder, "record.jsonl"),
        # kill-velbo's taskkill is found in PATH.
        "PATH": os.path.dirname(args.taskkill) + os.pathsep + env.get("PATH", ""),
        # GTK and WebKit keep allocations for the life of the process by design.
        "ASAN_OPTIONS": (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"),
        "NO_AT_BRIDGE": "1",
        "GDK_BACKEND": "x11",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
    })
    return env


# The tray menu's texts: 显示, 隐藏, 退出.
MENU_CHARACTERS = "显示隐藏退出"


def menu_font():
    """A font that has every character of the tray menu, or None."""
    charset = " ".join(f"{ord(c):x}" for c in MENU_CHARACTERS)
    listed = subprocess.run(["fc-list", f":charset={charset}", "--format", "%{file}\\n"], capture_output=True,
                            text=True, timeout=20)
    fonts = listed.stdout.split()
    return fonts[0] if fonts else None


def place(source, target):
    """A hard link where the folders share a file system, else a copy."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def install_program(args, folder):
    """The program in a folder of its own with the stand-in sysproxy beside it,
    as side programs are found; returns the program's path there."""
    app = os.path.join(folder, "app")
    os.makedirs(app)
    place(args.qmvacc, os.path.join(app, "qmvacc"))
    place(args.side_program_standin, os.path.join(app, "sysproxy"))
    return os.path.join(app, "qmvacc")


def run_checks(args, folder):
    font = menu_font()
    if not font:
        raise Failure(f"no installed font has the tray menu's characters {MENU_CHARACTERS} (scripts/setup.sh)")
    print(f"ok: the tray menu's characters have a font: {font}")
    env = program_environment(folder, args)
    qmvacc = install_program(args, folder)
    work = os.path.join(folder, "work")
    os.makedirs(work)
    out_path, err_path = os.path.join(folder, "first.out"), os.path.join(folder, "first.err")
    first = subprocess.Popen([qmvacc], cwd=work, env=env, stdout=open(out_path, "w"), stderr=open(err_path, "w"))
    try:
        window = wait_until("the window Pelorin is shown", lambda: visible_windows("^Pelorin$"), 60)[0]
        print("ok: the window Pelorin is shown")
        if geometry(window) != (440, 680):
            raise Failure(f"the window is {geometry(window)}, not 440x680")
        hints = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"], capture_output=True, text=True,
                               timeout=20).stdout
        if "minimum size: 440 by 680" not in hints or "maximum size: 440 by 680" not in hints:
            raise Failure("the window is resizable: " + hints)
        print("ok: 440x680, not resizable")

        shot = os.path.join(folder, "page.xwd")

        def rendered():
            screenshot(window, shot)
            return os.path.exists(shot) and distinct_pixels(shot) > 2

        wait_until("the page is rendered (its screenshot is not blank)", rendered, 60, 1.0)
        print("ok: the page is rendered")

        send_close_request(window)
        wait_until("closing hides the window", lambda: not visible_windows("^Pelorin$"), 20)
        if first.poll() is not None:
            raise Failure(f"closing ended the program (status {first.returncode})")
        print("ok: closing hides the window and the program goes on")

        # A client whose message is nonsense is let go at once.
        instance_socket = os.path.join(env["XDG_RUNTIME_DIR"], "pelorin-qmvacc.sock")
        nonsense = connect_to(instance_socket, b"\x04\x00\x00\x00abcd")
        nonsense.settimeout(20)
        try:
            if nonsense.recv(1) != b"":
                raise Failure("a malformed hand-over was answered")
        except socket.timeout:
            raise Failure("a malformed hand-over was not let go") from None
        # Clients that hold the socket without finishing a message (the last
        # one sent half its size): at most 16 may be part-way at once, so the
        # 17th makes the oldest give way, and the second start, coming after
        # them, the next oldest. Taken in the order they came, all of them
        # have been dealt with by the time the second start is answered.
        waiting = [connect_to(instance_socket, b"") for _ in range(16)] + [connect_to(instance_socket, b"\x10\x00")]
        second = subprocess.run([qmvacc, "--handed-over", "第二"], cwd=work, env=env, capture_output=True,
                                text=True, timeout=60)
        if second.returncode != 0:
            raise Failure(f"the second start ended with {second.returncode}: {second.stderr[-2000:]}")
        dropped = [number for number, client in enumerate(waiting) if not still_connected(client)]
        if dropped != [0, 1]:
            raise Failure(f"of 17 waiting clients the instance dropped those numbered {dropped}, not the two oldest")
        line = f'Pelorin, ["{qmvacc}", "--handed-over", "第二"], {work}\n'
        wait_until("the first instance prints the hand-over line", lambda: line in read(out_path), 20)
        wait_until("the second start shows the window", lambda: visible_windows("^Pelorin$"), 20)
        for client in waiting + [nonsense]:
            client.close()
        print("ok: past 17 waiting clients a second start exits 0 at the cost of the two oldest, the first prints its "
              "line and shows the window")

        send_close_request(window)
        wait_until("closing hides the window again", lambda: not visible_windows("^Pelorin$"), 20)
        icon = wait_until("the tray icon", tray_icon, 20)
        xdotool("mousemove", "--window", icon, "8", "8", "click", "1")
        wait_until("a left click on the tray icon shows the window", lambda: visible_windows("^Pelorin$"), 20)
        wait_until("the shown window has the focus", lambda: xdotool("getwindowfocus") == [window], 20)
        print("ok: a left click on the tray icon shows and focuses the window")
        # The release opened the tray menu as well (the program's third
        # visible window); it goes away with Escape.
        def menu():
            return [found for found in visible_windows("^qmvacc$", "--class") if found not in (window, icon)]

        wait_until("a left click opens the tray menu", menu, 20)
        xdotool("key", "Escape")
        wait_until("Escape closes the tray menu", lambda: not menu(), 20)

        # The menu: "显示", "隐藏", "退出"; from the last item upwards.
        xdotool("mousemove", "--window", icon, "8", "8", "click", "3")
        wait_until("a right click opens the tray menu", menu, 20)
        xdotool("key", "Up", "Return")
        wait_until("the program ends after 退出", lambda: first.poll() is not None, 60)
        if first.returncode != 0:
            raise Failure(f"the program ended with {first.returncode} after 退出: {read(err_path)[-3000:]}")
        if "runtime error:" in read(err_path) or "Sanitizer" in read(err_path):
            raise Failure("a sanitizer reported an error")
        if "-CRITICAL **" in read(err_path):
            raise Failure("GTK reported a critical error: " + read(err_path)[-3000:])
        if "quit click\n" not in read(out_path):
            raise Failure("no \"quit click\" line")
        ran = records(env["PELORIN_STANDIN_RECORD"])
        started = [(r["program"], r["args"]) for r in ran]
        sysproxy = ("sysproxy", ["set", "1", "", ""])
        elevated_kill = ("taskkill", ["/im", "vq_bridge_cli.exe"])
        expected = [sysproxy, elevated_kill, sysproxy, ("taskkill", ["/f", "/im", "velbo.exe"])]
        # The elevated start answers once the program is started, not ended,
        # so its line may come after the next step's.
        if sorted(map(str, started)) != sorted(map(str, expected)) or started[0] != sysproxy \
                or started[-1] != expected[-1]:
            raise Failure(f"the exit path started {started}, not {expected}")
        if "launcher" not in read(env["FAKE_POWERSHELL_SEEN"]):
            raise Failure("the elevated taskkill did not go through PowerShell")
        ran_from = [r["path"] for r in ran if (r["program"], r["args"]) == elevated_kill]
        if ran_from != [system_taskkill(folder)]:
            raise Failure(f"the elevated taskkill ran from {ran_from}, not {system_taskkill(folder)}")
        print("ok: 退出 ran the exit path (sysproxy, the system's taskkill elevated, sysproxy, kill-velbo) "
              "and the program exited 0")
    finally:
        if first.poll() is None:
            first.send_signal(signal.SIGKILL)
            first.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qmvacc", required=True)
    parser.add_argument("--side-program-standin", required=True, help="copied in as the side program sysproxy")
    parser.add_argument("--taskkill", required=True, help="the stand-in taskkill")
    parser.add_argument("--powershell", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    args.qmvacc = os.path.abspath(args.qmvacc)
    args.side_program_standin = os.path.abspath(args.side_program_standin)
    args.taskkill = os.path.abspath(args.taskkill)

    missing = [tool for tool in ("Xvfb", "trayer", "xdotool", "xwd", "xprop", "fc-list") if not shutil.which(tool)]
    if missing:
        print("cannot set up the desktop: missing " + ", ".join(missing))
        return 1 if os.environ.get("CI") else SKIP

    folder = tempfile.mkdtemp(prefix="qmvacc_desktop_")
    desktop = None
    try:
        try:
            desktop = Desktop(folder)
        except Failure as failure:
            print(f"cannot set up the desktop: {failure}")
            return 1 if os.environ.get("CI") else SKIP
        run_checks(args, folder)
        return 0
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED: {failure}")
        os.makedirs(args.artifacts, exist_ok=True)
        saved = os.path.join(args.artifacts, "qmvacc_desktop_failure.xwd")
        screenshot("root", saved)
        for log in ("first.out", "first.err"):
            if os.path.exists(os.path.join(folder, log)):
                print(f"--- {log}\n{read(os.path.join(folder, log))[-4000:]}")
        print(f"screen saved to {saved}")
        return 1
    finally:
        if desktop:
            desktop.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
