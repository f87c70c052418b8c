#!/usr/bin/python3
"""vq_bridge_cli.exe under Wine, beside vq_bridge_core.dll and the stand-in
vq_redir.dll, started as the GUI program starts it, from the folder above its
own: --help, a run with --block-doh (Wine has no DoH server list, so the
query fails) stopped by Ctrl+C, and a start whose driver open fails with
error 5. SIGINT reaches a Wine console program as Ctrl+C. The program binds
the relays' fixed ports, so this runs in a network namespace of its own with a
wine server of its own (started through wine-run-private-net.sh --linux).

usage: vq_bridge_cli_wine_test.py <folder of the program> <wine-run-private-net.sh>
"""
import os
import re
import selectors
import signal
import subprocess
import sys
import time

STAMP = re.compile(rb"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ", re.M)
ARGS = ["--process", "app.exe", "--proxy", "socks5://127.0.0.1:11500", "--verbose", "1"]
failures = []


def check(condition, what, output=b""):
    if not condition:
        failures.append(what)
        print("FAILED:", what, "\n" + output.decode(errors="replace"), file=sys.stderr)


def start(folder, wine, args, env=None):
    return subprocess.Popen([wine, os.path.join(folder, "vq_bridge_cli.exe")] + args, cwd=os.path.dirname(folder),
                            env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)


def read_until(process, marker, limit):
    """Standard output until `marker` shows, the program ends or `limit` seconds pass."""
    out = b""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        until = time.monotonic() + limit
        while marker not in out and time.monotonic() < until:
            if not selector.select(0.2):
                continue
            data = os.read(process.stdout.fileno(), 65536)
            if not data:
                break
            out += data
    return out


def finish(process, out, limit=120):
    """The program's end, its whole output and its exit code. The limit covers
    a whole Wine start, wine-run.sh's set-up (up to 60 s) included."""
    try:
        rest, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        # The whole session: whatever the program started holds its output too.
        os.killpg(process.pid, signal.SIGKILL)
        try:
            rest, err = process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            rest, err = b"", b""
        failures.append("the program did not end")
    unix = lambda text: text.replace(b"\r\n", b"\n")
    return process.returncode, unix(out + rest), unix(err)


def run_help(folder, wine):
    code, out, err = finish(start(folder, wine, ["--help"]), b"")
    check(code == 0, f"exit code {code} after --help", out + err)
    check(out.startswith(b"Usage:\n") and b"  -?, -h, --help       Show this help\n" in out, "the usage text", out)
    check(err == b"", "nothing on standard error after --help", err)


def run_stopped_by_ctrl_c(folder, wine):
    process = start(folder, wine, ARGS + ["--block-doh"])
    out = read_until(process, b"VQBridge is running", 90)
    check(b"VQBridge is running" in out, "the program did not report that it runs", out)
    process.send_signal(signal.SIGINT)
    code, out, err = finish(process, out)
    check(code == 0, f"exit code {code} after Ctrl+C", out + err)
    check(err == b"WARNING: --block-doh: WMI query MSFT_DnsClientDohServerAddress failed.\n",
          "the WMI failure warning", err)
    own = STAMP.sub(b"", b"\n".join(l for l in out.split(b"\n") if not STAMP.match(l)))
    check(own == b"  DLL loaded.\n"
                 b"Rule: app.exe                      *                      *              TCP  PROXY\n"
                 b"Whitelist process: self (vq_bridge_cli.exe)\n"
                 b"VQBridge is running. Press Ctrl+C to stop.\n\n"
                 b"VQBridge stopped.\n\n", "the program's own lines", out)
    logged = [STAMP.sub(b"", l) for l in out.split(b"\n") if STAMP.match(l)]
    check(b"[LOG]  Ravenlink started" in logged, "the library's start line", out)
    check(logged[-1:] == [b"[LOG]  Ravenlink stopped"] and logged.count(b"[LOG]  Ravenlink stopped") == 1,
          "the library stopped once, before the program's last line", out)
    check(out.endswith(b"[LOG]  Ravenlink stopped\nVQBridge stopped.\n\n"), "nothing after the stop", out)


def run_with_driver_error_5(folder, wine):
    process = start(folder, wine, ARGS, {"VQ_REDIR_STANDIN_OPEN_ERROR": "5"})
    code, out, err = finish(process, b"")
    check(code == 1, f"exit code {code} after a fatal start error", out + err)
    check(err == b"", "nothing on standard error", err)
    # The relays' own set-up lines come and go with their threads.
    relay_lines = (b"[LOG]  Local proxy", b"[LOG]  UDP relay")
    own = b"".join(l + b"\n" for l in STAMP.sub(b"", out).split(b"\n") if l and not l.startswith(relay_lines))
    check(own.endswith(b"Whitelist process: self (vq_bridge_cli.exe)\n"
                       b"[LOG]  Failed to open vq_redir driver: error=5\n"),
          "the driver's error line written before the end", out)


def main():
    folder, wine = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    run_help(folder, wine)
    run_stopped_by_ctrl_c(folder, wine)
    run_with_driver_error_5(folder, wine)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("vq_bridge_cli under Wine: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
