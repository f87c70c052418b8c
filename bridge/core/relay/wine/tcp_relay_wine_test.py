#!/usr/bin/python3
"""The TCP relay of the Windows build under Wine, carrying one connection to a
Linux-side SOCKS5 server (this script) on port 1080. Runs inside a network
namespace of its own (started through wine-run-private-net.sh --linux).

usage: tcp_relay_wine_test.py <tcp_relay_probe.exe> <wine-run-private-net.sh>
"""
import socket
import subprocess
import sys
import threading

PORT = 1080
result = {}


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve(listener):
    conn, _ = listener.accept()
    with conn:
        head = read_exact(conn, 2)
        read_exact(conn, head[1])
        conn.sendall(b"\x05\x00")
        request = read_exact(conn, 4)
        read_exact(conn, 6 if request[3] == 1 else 18)
        result["request"] = request
        # Reply with a name address, so the relay must read it by its type.
        conn.sendall(b"\x05\x00\x00\x03\x04host\x00\x50")
        received = bytearray()
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
        conn.sendall(received)
        conn.shutdown(socket.SHUT_WR)
        result["received"] = len(received)


def main():
    probe, wrapper = sys.argv[1], sys.argv[2]
    listener = socket.create_server(("127.0.0.1", PORT))
    server = threading.Thread(target=serve, args=(listener,), daemon=True)
    server.start()
    run = subprocess.run([wrapper, probe, str(PORT)], stdin=subprocess.DEVNULL, timeout=240)
    server.join(10)
    ok = run.returncode == 0 and result.get("request", b"")[:4] == b"\x05\x01\x00\x01"
    print("received by the server:", result.get("received"), "probe exit:", run.returncode)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
