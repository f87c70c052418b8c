#!/usr/bin/python3
"""bridge_replay end to end: a small capture built with scapy goes through the
tool; scapy reads what comes out."""
import json
import subprocess
import sys

from scapy.layers.inet import IP, TCP, UDP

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

code, out, err = replay([], "--proxy", "socks5://127.0.0.1:1")
check(code == 2 and "--process" in err, "options are checked")
print("ok")
