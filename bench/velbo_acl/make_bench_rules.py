#!/usr/bin/python3
"""Writes the benchmark's plain rule list (100,000 host rules, 8,000 IP rules)
and a GeoIP network list of 8,000 IPv4 and 200 IPv6 networks, the sizes of the lists
and country database velbo ships, or a hundredth of them for the smoke run
(--small). Deterministic (fixed seed).

    make_bench_rules.py [--small] RULES_OUT GEO_NETWORKS_OUT
"""

import random
import sys

HOST_RULES = 100_000
IP_RULES = 8_000
GEO_V4 = 8_000
GEO_V6 = 200
TLDS = ["com", "net", "org", "cn", "com.cn", "io", "jp", "co.uk", "de", "info"]


def label(rng: random.Random) -> str:
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789-") for _ in range(rng.randint(3, 12))).strip("-") or "x"


def host_rule(rng: random.Random, i: int) -> str:
    name = f"{label(rng)}{i}.{rng.choice(TLDS)}"
    kind = rng.random()
    if kind < 0.6:
        rule = "$*." + name
    elif kind < 0.9:
        rule = "$" + rng.choice(["www.", "api.", "cdn.", "img.", ""]) + name
    else:
        rule = "$*" + name
    r = rng.random()
    if r < 0.2:
        rule += f":{rng.choice([1, 2, 3, 4])}"
    elif r < 0.25:
        rule += f":2?{rng.randint(1, 223)}.{rng.randint(0, 255)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}:443"
    return rule


def network(rng: random.Random, lo: int, hi: int) -> str:
    prefix = rng.randint(lo, hi)
    addr = rng.getrandbits(32) & (0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF
    first = addr >> 24
    if first in (0, 10, 127) or first >= 224:
        addr = (addr & 0x00FFFFFF) | (rng.randint(1, 99) << 24)
    return f"{addr >> 24}.{(addr >> 16) & 255}.{(addr >> 8) & 255}.{addr & 255}/{prefix}"


def main() -> int:
    args = sys.argv[1:]
    share = 100 if args[0] == "--small" else 1
    rules_out, geo_out = args[-2], args[-1]
    rng = random.Random(20260108)
    lines = ["# benchmark rules"]
    lines += [host_rule(rng, i) for i in range(HOST_RULES // share)]
    for _ in range(IP_RULES // share):
        r = rng.random()
        # Mostly /12 to /24 networks and some single hosts, as in a country's list.
        net = network(rng, 32, 32) if rng.random() < 0.1 else network(rng, 12, 24)
        lines.append(net + ("" if r < 0.7 else f":{rng.choice([1, 2, 3])}"))
    rng.shuffle(lines)
    with open(rules_out, "w") as f:
        f.write("\r\n".join(lines) + "\r\n")
    with open(geo_out, "w") as f:
        for _ in range(GEO_V4 // share):
            f.write(network(rng, 12, 24) + ' {"country": {"iso_code": "CN"}}\n')
        for _ in range(GEO_V6 // share):
            f.write(f"2{rng.getrandbits(12):03x}:{rng.getrandbits(16):x}::/32" + ' {"country": {"iso_code": "CN"}}\n')
    return 0


if __name__ == "__main__":
    sys.exit(main())
