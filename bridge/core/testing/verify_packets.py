#!/usr/bin/python3
"""Independent check of packets the bridge sent: each input line is one packet
in hex; scapy parses it, recomputes the IPv4 header checksum and the TCP or UDP
checksum, and the line's answer is "ok" or "bad: <reason>". Also prints the
fields tests compare, so a test sees them as scapy reads them; with
--udp-data, a UDP datagram's payload too (" data=" and its bytes in hex)."""
import sys

from scapy.layers.inet import IP, TCP, UDP
from scapy.layers.dns import DNS
from scapy.layers.inet6 import IPv6


def check(hexline, udp_data):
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
    if t.sport == 53 and bytes(t.payload):
        fields += dns_fields(bytes(t.payload), layer is TCP)
    elif layer is UDP and udp_data:
        fields += " data=" + bytes(t.payload).hex()
    return "ok " + fields


def dns_fields(data, over_tcp):
    """A DNS answer as scapy reads it: id, counts, rcode and each answer."""
    if over_tcp:
        # A segment that carries part of a message, or several, is shown as such.
        if len(data) < 2 or int.from_bytes(data[:2], "big") != len(data) - 2:
            return " dns segment %d bytes" % len(data)
        data = data[2:]
    d = DNS(data)
    if len(bytes(d)) != len(data):
        return " dns: %d bytes left over" % (len(data) - len(bytes(d)))
    answers = []
    for i in range(d.ancount):
        rr = d.an[i]
        answers.append("%s/%d/%s" % (rr.rrname.decode().rstrip("."), rr.ttl, rr.rdata))
    return " dns id=%d qr=%d rcode=%d qd=%d %s an=[%s]" % (
        d.id, d.qr, d.rcode, d.qdcount, d.qd[0].qname.decode().rstrip(".") if d.qdcount else "-",
        " ".join(answers))


def main():
    udp_data = "--udp-data" in sys.argv[2:]
    with open(sys.argv[1]) as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            try:
                print(check(line, udp_data))
            except Exception as error:  # any parse failure is a bad packet
                print("bad: %s" % error)


if __name__ == "__main__":
    main()
