#!/usr/bin/python3
"""bridge_replay end to end: a small capture built with scapy goes through the
tool; scapy reads what comes out."""
import json
import socket
import struct
import subprocess
import sys

from scapy.layers.inet import IP, TCP, UDP
from scapy.layers.inet6 import IPv6

tool = sys.argv[1]


def replay(lines, *options):
    run = subprocess.run([tool, *options], input="".join(json.dumps(l) + "\n" for l in lines),
                         capture_output=True, text=True, timeout=30)
    return run.returncode, [json.loads(l) for l in run.stdout.splitlines()], run.stderr


def line(pkt, outbound=True, pid=0, ms=0):
    return {"outbound": outbound, "pid": pid, "hex": bytes(pkt).hex(), "ms": ms}


def check(condition, what):
    if not condition:
        print("FAILED: " + what)
        sys.exit(1)


syn = IP(src="10.0.0.2", dst="93.184.216.34") / TCP(sport=50000, dport=443, flags="S", seq=1000)
answer = IP(src="93.184.216.34", dst="10.0.0.2") / TCP(sport=443, dport=50000, flags="SA")
code, out, err = replay([line(syn, pid=42), line(answer, outbound=False), "not json"],
                        "--process", "app.exe", "--proxy", "socks5://127.0.0.1:11500", "--protocol", "BOTH",
                        "--pid", "app.exe=42")
check(code == 1 and "line 3" in err, "a bad line is named and fails the run: %d %r" % (code, err))
packets = [o for o in out if "hex" in o]
check(len(packets) == 1, "one packet sent: %r" % out)
sent = IP(bytes.fromhex(packets[0]["hex"]))
check(not packets[0]["outbound"], "the reflection is inbound")
check((sent.src, sent.dst, sent[TCP].sport, sent[TCP].dport) == ("93.184.216.34", "10.0.0.2", 50000, 34010),
      "reflected into the relay: %s" % sent.summary())
resent = IP(bytes.fromhex(packets[0]["hex"]))
del resent.chksum
del resent[TCP].chksum
check(bytes(resent) == bytes(sent), "checksums as scapy computes them")
check({"not_diverted": True} in out, "the filter lets an unrelated inbound packet by")
check({"report": "app.exe 42 kernel | 93.184.216.34:443 | Proxy socks5://127.0.0.1:11500"} in out,
      "the connection is reported: %r" % out)

code, out, err = replay([line(syn, pid=7), line(syn, pid=7, ms=5)], "--process", "game.exe", "--action", "BLOCK",
                        "--pid", "game.exe=7")
check(code == 0, "a clean run succeeds: " + err)
resets = [IP(bytes.fromhex(o["hex"])) for o in out if "hex" in o]
check(len(resets) == 2 and all(r[TCP].flags == "RA" and r[TCP].ack == 1001 for r in resets),
      "each blocked SYN gets a reset: %r" % out)

# One UDP socket, two peers: each datagram is decided, reported and reflected
# into the relay naming its own destination after the payload.
first = IP(src="10.0.0.2", dst="1.1.1.1") / UDP(sport=40000, dport=5000) / b"one"
second = IP(src="10.0.0.2", dst="2.2.2.2") / UDP(sport=40000, dport=6000) / b"two"
code, out, err = replay([line(first, pid=2000), line(second, pid=2000)], "--process", "app.exe",
                        "--proxy", "socks5://127.0.0.1:11500", "--protocol", "UDP", "--pid", "app.exe=2000")
check(code == 0, "the UDP run succeeds: " + err)
reports = [o["report"] for o in out if "report" in o]
check(reports == ["app.exe 2000 kernel | 1.1.1.1:5000 | Proxy socks5://127.0.0.1:11500 (UDP)",
                  "app.exe 2000 kernel | 2.2.2.2:6000 | Proxy socks5://127.0.0.1:11500 (UDP)"],
      "both destinations are reported: %r" % out)
reflected = [IP(bytes.fromhex(o["hex"])) for o in out if "hex" in o]
check([(p[UDP].sport, p[UDP].dport, bytes(p[UDP].payload)) for p in reflected] ==
      [(40000, 34011, b"one" + bytes([1, 1, 1, 1, 0x13, 0x88])),
       (40000, 34011, b"two" + bytes([2, 2, 2, 2, 0x17, 0x70]))],
      "each reaches the relay naming its destination: %r" % [p.summary() for p in reflected])

# A reply from the UDP relay reaches the program only when it names a proxied
# destination of its port: not one the socket forgot at its limit of 16
# destinations, nor one it never sent to.
def relay_reply(peer, port, payload):
    trailer = socket.inet_aton(peer) + struct.pack(">H", port)
    return IP(src="127.0.0.1", dst="10.0.0.2") / UDP(sport=34011, dport=50990) / (payload + trailer)


sends = [line(IP(src="10.0.0.2", dst="198.51.100.%d" % i) / UDP(sport=50990, dport=5000) / b"x", pid=2000, ms=1)
         for i in range(17)]
replies = [relay_reply("198.51.100.0", 5000, b"late"), relay_reply("203.0.113.9", 53, b"never"),
           relay_reply("198.51.100.16", 5000, b"kept")]
code, out, err = replay(sends + [line(r, pid=0) for r in replies], "--process", "app.exe",
                        "--proxy", "socks5://127.0.0.1:11500", "--protocol", "UDP", "--pid", "app.exe=2000")
check(code == 0, "the run with 17 destinations succeeds: " + err)
outcomes = [o for o in out if "hex" in o or "drop" in o]
check(len(outcomes) == 20 and outcomes[17:19] == [{"drop": True}, {"drop": True}],
      "replies naming the forgotten and an unknown destination are dropped: %r" % outcomes[17:])
kept = IP(bytes.fromhex(outcomes[19]["hex"]))
check((kept.src, kept[UDP].sport, bytes(kept[UDP].payload)) == ("198.51.100.16", 5000, b"kept"),
      "the newest destination's reply reaches the program from it: %s" % kept.summary())

# Two IPv6 peers on one port number: a report for each.
six = [IPv6(src="2001:db8::2", dst=peer) / UDP(sport=50400, dport=5000) / b"six"
       for peer in ("2001:db8::53", "2001:db8::54")]
code, out, err = replay([line(p, pid=2000) for p in six], "--process", "app.exe",
                        "--proxy", "socks5://127.0.0.1:11500", "--protocol", "UDP", "--pid", "app.exe=2000")
check(code == 0, "the IPv6 run succeeds: " + err)
check([o["report"] for o in out if "report" in o] ==
      ["app.exe 2000 kernel | 2001:db8::53:5000 | Proxy socks5://127.0.0.1:11500 (UDP)",
       "app.exe 2000 kernel | 2001:db8::54:5000 | Proxy socks5://127.0.0.1:11500 (UDP)"],
      "both IPv6 destinations are reported: %r" % out)

code, out, err = replay([], "--proxy", "socks5://127.0.0.1:1")
check(code == 2 and "--process" in err, "options are checked")
print("ok")
