#!/usr/bin/python3
"""vq_bridge_core.dll under Wine, driven through its exports by
dll_relay_probe.exe, against the SOCKS5 server in this script on port 1080:
two proxy tests (one CONNECT accepted, one refused) and three connections
through the TCP relay, whose handshakes must name the connection's owner (the
system process) as user: one whose stream the server sends back after the end
of stream, one whose CONNECT the server refuses (the probe checks it is
reset), and one whose answer is larger than the sockets on the way hold while
the probe reads nothing (the probe stops the library meanwhile). On port 1081
a silent proxy takes the handshake of one more connection and never answers.
The probe learns on the events port (1082) when the server's send to the relay
stalls ("f") and when the silent proxy has a greeting ("g"). Runs inside a
network namespace of its own (started through wine-run-private-net.sh --linux).

usage: dll_relay_wine_test.py <dll_relay_probe.exe> <wine-run-private-net.sh>
"""
import select
import socket
import subprocess
import sys
import threading

PORT = 1080
SILENT_PORT = PORT + 1
EVENTS_PORT = PORT + 2
TARGET = socket.inet_aton("203.0.113.7")
REFUSED_PORT = 81
UNREAD_PORT = 82  # its answer is never read
UNREAD_ANSWER = 64 << 20
STREAM = bytes(((i * 131) >> 3) & 0xFF for i in range(1 << 20))
seen = []  # per CONNECT: offered methods, user, password, request, bytes received
watchers = []  # the probe's connections to the events port
watchers_lock = threading.Lock()


def tell(event):
    with watchers_lock:
        for watcher in watchers:
            watcher.sendall(event)


def send_until_stalled(conn):
    """Sends the unread answer; tells "f" once the relay takes nothing more
    (it waits for the probe to read), then goes on until the relay ends the
    connection."""
    chunk = bytes(1 << 20)
    sent, stalled = 0, False
    conn.setblocking(False)
    while sent < UNREAD_ANSWER:
        try:
            sent += conn.send(chunk)
        except BlockingIOError:
            if not stalled:
                stalled = True
                tell(b"f")
            select.select([], [conn], [], 1)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve_one(conn):
    record = {}
    head = read_exact(conn, 2)
    record["methods"] = read_exact(conn, head[1])
    if b"\x02" in record["methods"]:
        conn.sendall(b"\x05\x02")
        version, length = read_exact(conn, 2)
        record["user"] = read_exact(conn, length)
        record["password"] = read_exact(conn, read_exact(conn, 1)[0])
        conn.sendall(b"\x01\x00")
    else:
        conn.sendall(b"\x05\x00")
    request = read_exact(conn, 4)
    request += read_exact(conn, 6 if request[3] == 1 else 18)
    record["request"] = request
    if request[1] == 1:
        seen.append(record)  # the CONNECTs in the order they came
    if request[-2:] == REFUSED_PORT.to_bytes(2, "big"):
        conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
        return
    # A name address in the reply: the client must read it by its type.
    conn.sendall(b"\x05\x00\x00\x03\x04host\x00\x50")
    if request[-2:] == UNREAD_PORT.to_bytes(2, "big"):
        send_until_stalled(conn)
        return
    received = bytearray()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        received += chunk
    record["received"] = bytes(received)
    conn.sendall(received)
    conn.shutdown(socket.SHUT_WR)


def serve_connection(conn):
    with conn:
        conn.settimeout(30)
        try:
            serve_one(conn)
        except (OSError, EOFError):
            pass


def serve_silently(conn):
    """Takes the greeting, tells "g" and answers nothing until the client ends."""
    with conn:
        conn.settimeout(60)
        try:
            read_exact(conn, 3)
            tell(b"g")
            while conn.recv(4096):
                pass
        except (OSError, EOFError):
            pass


def accept_all(listener, handler):
    """Every connection on a thread of its own until the listener closes: the
    UDP relay also connects, for its association, whenever it likes."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def add_watcher(conn):
    with watchers_lock:
        watchers.append(conn)


def expect(condition, what, failures):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def main():
    probe, wrapper = sys.argv[1], sys.argv[2]
    listener = socket.create_server(("127.0.0.1", PORT))
    listener.settimeout(120)  # the first Wine start in a new server is slow
    server = threading.Thread(target=accept_all, args=(listener, serve_connection), daemon=True)
    server.start()
    for port, handler in ((SILENT_PORT, serve_silently), (EVENTS_PORT, add_watcher)):
        side = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=accept_all, args=(side, handler), daemon=True).start()
    try:
        run = subprocess.run([wrapper, probe, str(PORT)], stdin=subprocess.DEVNULL, timeout=240)
        code = run.returncode
    except subprocess.TimeoutExpired:
        code = "time-out"
    listener.close()
    server.join(10)
    failures = []
    expect(code == 0, f"the probe's exit: {code}", failures)
    connect = lambda port: b"\x05\x01\x00\x01" + TARGET + port.to_bytes(2, "big")
    want = [
        {"methods": b"\x00", "request": connect(80)},
        {"methods": b"\x00", "request": connect(REFUSED_PORT)},
        {"methods": b"\x02", "user": b"System", "password": b"", "request": connect(80)},
        {"methods": b"\x02", "user": b"System", "password": b"", "request": connect(REFUSED_PORT)},
        {"methods": b"\x02", "user": b"System", "password": b"", "request": connect(UNREAD_PORT)},
    ]
    expect(len(seen) == len(want), f"{len(seen)} CONNECTs reached the server", failures)
    for i, (got, expected) in enumerate(zip(seen, want)):
        for key, value in expected.items():
            expect(got.get(key) == value, f"connection {i + 1}: {key} {got.get(key)!r}, expected {value!r}", failures)
    if len(seen) == len(want):
        expect(seen[2].get("received") == STREAM, "the relayed stream reached the server intact", failures)
    if failures:
        print("the server saw:", [{k: v[:40] for k, v in r.items()} for r in seen], file=sys.stderr)
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("the DLL's proxy test and TCP relay under Wine: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
