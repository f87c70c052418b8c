#!/usr/bin/env python3
"""Test relay for the UDP relay request format, written from the format's
description with struct and zlib alone, so that it checks the program's encoder
and decoder instead of sharing them.

    udp_relay.py --markers AB -- COMMAND [ARG...]

Binds 127.0.0.1 on a port the system picks, answers requests in a background
thread, runs COMMAND with PELORIN_UDP_RELAY=127.0.0.1:<port> in its environment
and exits with COMMAND's status.

A request is answered by its "x-relay-mode" header:
    echo (default)   type 2: status 200, the request's JSON text as body
    delay            like echo, after "x-relay-delay-ms" milliseconds
    server-error     type 99 with a UTF-8 text
    server-error-bad-utf8   type 99 with bytes that are not UTF-8
    bad-utf8         type 2 whose body is not UTF-8
    missing-field    type 2 with a response record lacking "error"
    unknown-type     type 7
    short            17 bytes
    length-mismatch  a header declaring one byte more than sent
    wrong-magic      a type-2 answer whose magic is off by one bit
    wrong-id         a type-2 answer for another id, then the right one
    extra-bytes      a type-2 answer followed by 5 bytes outside its body
    size-N           a type-2 answer padded to exactly N bytes
    other-source     a status-299 answer from another port, then the real one
    silence          nothing
A request that breaks the format gets a type-99 answer saying what was wrong.
"""
import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import zlib

HEADER = struct.Struct(">IQHI")  # magic, message id, type, body length: 18 bytes


def magic(markers, message_id, packet_type):
    pair = markers if packet_type == 1 else markers[::-1]
    return zlib.crc32(pair + struct.pack(">Q", message_id)) & 0xFFFFFFFF


def packet(markers, message_id, packet_type, body):
    return HEADER.pack(magic(markers, message_id, packet_type), message_id, packet_type, len(body)) + body


def response_body(status, body):
    return json.dumps({"status": status, "header": {"content-type": "application/json"},
                       "body": body, "error": ""}, ensure_ascii=False).encode()


def replies(markers, message_id, request_text, request):
    """(delay in seconds, use the second socket, datagram) for one request."""
    header = request["header"]
    mode = header.get("x-relay-mode", "echo")
    answer = packet(markers, message_id, 2, response_body(200, request_text))
    if mode == "echo":
        return [(0, False, answer)]
    if mode == "delay":
        return [(int(header["x-relay-delay-ms"]) / 1000, False, answer)]
    if mode == "server-error":
        return [(0, False, packet(markers, message_id, 99, "上游暂时不可用".encode()))]
    if mode == "server-error-bad-utf8":
        return [(0, False, packet(markers, message_id, 99, b"\xff\xfe"))]
    if mode == "bad-utf8":
        return [(0, False, packet(markers, message_id, 2, b'{"status":200,"header":{},"body":"\xe2\x82","error":""}'))]
    if mode == "missing-field":
        return [(0, False, packet(markers, message_id, 2, b'{"status":200,"header":{},"body":"x"}'))]
    if mode == "unknown-type":
        return [(0, False, packet(markers, message_id, 7, b"{}"))]
    if mode == "short":
        return [(0, False, answer[:17])]
    if mode == "length-mismatch":
        body = b"0123456789"
        return [(0, False, HEADER.pack(magic(markers, message_id, 2), message_id, 2, len(body) + 1) + body)]
    if mode == "wrong-magic":
        return [(0, False, struct.pack(">I", magic(markers, message_id, 2) ^ 1) + answer[4:])]
    if mode == "wrong-id":
        other = message_id ^ 1
        return [(0, False, packet(markers, other, 2, response_body(200, "stray"))), (0.05, False, answer)]
    if mode == "extra-bytes":
        return [(0, False, answer + b"extra")]
    if mode.startswith("size-"):
        size = int(mode[len("size-"):])
        short = packet(markers, message_id, 2, response_body(200, ""))
        padded = response_body(200, "x" * (size - len(short)))
        return [(0, False, packet(markers, message_id, 2, padded))]
    if mode == "other-source":
        return [(0, True, packet(markers, message_id, 2, response_body(299, "stranger"))),
                (0.2, False, answer)]
    if mode == "silence":
        return []
    return [(0, False, packet(markers, message_id, 99, ("unknown mode " + mode).encode()))]


def check_request(markers, datagram):
    """(message id, request text, request record) or raises ValueError."""
    if len(datagram) < HEADER.size:
        raise ValueError("short request")
    got_magic, message_id, packet_type, length = HEADER.unpack_from(datagram)
    if packet_type != 1:
        raise ValueError(f"request of type {packet_type}")
    if got_magic != magic(markers, message_id, 1):
        raise ValueError("request magic wrong")
    if len(datagram) != HEADER.size + length:
        raise ValueError("request length wrong")
    text = datagram[HEADER.size:].decode()
    return message_id, text, json.loads(text)


def serve(markers, main, second):
    while True:
        datagram, source = main.recvfrom(65535)
        try:
            message_id, text, request = check_request(markers, datagram)
            plan = replies(markers, message_id, text, request)
        except (ValueError, KeyError, UnicodeDecodeError) as e:
            message_id = HEADER.unpack_from(datagram)[1] if len(datagram) >= HEADER.size else 0
            plan = [(0, False, packet(markers, message_id, 99, ("bad request: " + str(e)).encode()))]
        for delay, from_second, reply in plan:
            sender = second if from_second else main
            threading.Timer(delay, sender.sendto, (reply, source)).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--markers", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    markers = args.markers.encode("ascii")
    if len(markers) != 2:
        sys.exit("--markers takes two characters")

    main_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    main_socket.bind(("127.0.0.1", 0))
    second_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    second_socket.bind(("127.0.0.1", 0))
    threading.Thread(target=serve, args=(markers, main_socket, second_socket), daemon=True).start()

    env = dict(os.environ, PELORIN_UDP_RELAY="127.0.0.1:%d" % main_socket.getsockname()[1])
    sys.exit(subprocess.run(args.command, env=env).returncode)


if __name__ == "__main__":
    main()
