#!/usr/bin/python3
"""Independent check of packets the bridge sent: each input line is one packet
in hex; scapy parses it, recomputes the IPv4 header checksum and the TCP or UDP
checksum, and the line's answer is "ok" or "bad: <reason>". Also prints the
fields tests compare, so a test sees them as scapy reads them."""
import sys

from scapy.layers.inet import IP, TCP, UDP
from scapy.layers.inet6 import IPv6


def check(hexline):
    raw = bytes.fromhex(hexline)
    version = raw[0] >> 4
    pkt = IP(raw) if version == 4 else IPv6(raw) if version == 6 else None
    if pkt is None:
        return "bad: no IP header"
    if version == 4:
        fresh = IP(raw)
        del fresh.chksum
        if fresh.payload and (TCP in fresh or UDP in fresh):
            del fresh[TCP if TCP in fresh else UDP].chksum
        if bytes(fresh) != raw[:len(bytes(fresh))]:
            return "bad: checksum differs from scapy's"
        if pkt.len != len(raw):
            return "bad: total length %d for %d bytes" % (pkt.len, len(raw))
    else:
        fresh = IPv6(raw)
        layer = TCP if TCP in fresh else UDP if UDP in fresh else None
        if layer is not None:
            del fresh[layer].chksum
        if bytes(fresh) != raw:
            return "bad: checksum differs from scapy's"
        if pkt.plen != len(raw) - 40:
            return "bad: payload length %d for %d bytes" % (pkt.plen, len(raw))
    layer = TCP if TCP in pkt else UDP if UDP in pkt else None
    if layer is None:
        return "bad: no TCP or UDP header"
    ip = pkt[IP] if version == 4 else pkt[IPv6]
    t = pkt[layer]
    fields = "%s %s:%d > %s:%d" % (layer.__name__.lower(), ip.src, t.sport, ip.dst, t.dport)
    if layer is TCP:
        fields += " flags=%s seq=%d ack=%d" % (t.flags, t.seq, t.ack)
    return "ok " + fields


def main():
    with open(sys.argv[1]) as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            try:
                print(check(line))
            except Exception as error:  # any parse failure is a bad packet
                print("bad: %s" % error)


if __name__ == "__main__":
    main()
