#!/usr/bin/python3
"""Writes sample_capture.jsonl, a short capture of the program app.exe (pid
1234) for trying bridge_replay: a DNS query for example.com and its answer, a
TCP connection to the answer's address (the SYN, the local relay's SYN-ACK, the
ACK) and a STUN binding request. Addresses are the documentation ranges."""
import json
import os
import sys

from scapy.layers.dns import DNS, DNSQR, DNSRR
from scapy.layers.inet import IP, TCP, UDP
from scapy.packet import Raw

APP, RESOLVER, SITE, STUN_SERVER = "10.0.0.2", "192.0.2.53", "198.51.100.7", "203.0.113.9"
RELAY_PORT = 34010
PID = 1234


def line(packet, outbound=True, pid=PID):
    fields = {"outbound": outbound}
    if pid:
        fields["pid"] = pid
    fields["hex"] = bytes(packet).hex()
    return json.dumps(fields, separators=(",", ":")) + "\n"


query = DNS(id=0x1A2B, rd=1, qd=DNSQR(qname="example.com", qtype="A"))
answer = DNS(id=0x1A2B, qr=1, rd=1, ra=1, qd=DNSQR(qname="example.com", qtype="A"),
             an=DNSRR(rrname="example.com", type="A", ttl=300, rdata=SITE))
stun_binding_request = bytes.fromhex("0001" "0000" "2112a442") + bytes(range(12))  # type, length, cookie, id

lines = [
    line(IP(src=APP, dst=RESOLVER, id=1) / UDP(sport=50001, dport=53) / query),
    line(IP(src=RESOLVER, dst=APP, id=2) / UDP(sport=53, dport=50001) / answer, outbound=False, pid=0),
    line(IP(src=APP, dst=SITE, id=3) / TCP(sport=50002, dport=443, flags="S", seq=1000, window=64240)),
    # The relay's answer to the reflected SYN leaves from the relay port.
    line(IP(src=APP, dst=SITE, id=4) / TCP(sport=RELAY_PORT, dport=50002, flags="SA", seq=5000, ack=1001,
                                          window=64240), pid=0),
    line(IP(src=APP, dst=SITE, id=5) / TCP(sport=50002, dport=443, flags="A", seq=1001, ack=5001, window=64240)),
    line(IP(src=APP, dst=STUN_SERVER, id=6) / UDP(sport=50003, dport=3478) / Raw(stun_binding_request)),
]
target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "sample_capture.jsonl")
with open(target, "w") as out:
    out.writelines(lines)
