#!/usr/bin/python3
"""Writes a velbo rule-list file from plain rule text.

The file is AES-256-CBC over a PKCS#7-padded gzip stream; key and IV are the
48 bytes of PBKDF2-HMAC-SHA-256 over the password (by default the output's
file name without its folder), salt 7e1c0b93a5d4f6627a80c3e91b5f0d48, 2000
iterations. Runs with Debian's python3 and python3-cryptography, an oracle
independent of velbo's mbedtls reader.

The damage options build the broken files the reader must refuse.

    make_acl_list.py OUT [--input FILE] [--password P] [--wrapper gzip|zlib|raw]
                     [--members N] [--cut-compressed N] [--pad-byte V]
                     [--append-bytes N]
    make_acl_list.py --batch FILE

--batch writes many files in one run: each line of FILE holds the arguments
of one file, separated by tabs.
"""

import argparse
import gzip
import os
import sys
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

SALT = bytes.fromhex("7e1c0b93a5d4f6627a80c3e91b5f0d48")
ITERATIONS = 2000


def key_and_iv(password: bytes) -> tuple[bytes, bytes]:
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=48, salt=SALT, iterations=ITERATIONS)
    out = kdf.derive(password)
    return out[:32], out[32:]


def compress(text: bytes, wrapper: str, members: int) -> bytes:
    if wrapper == "zlib":
        return zlib.compress(text)
    if wrapper == "raw":
        c = zlib.compressobj(wbits=-15)
        return c.compress(text) + c.flush()
    # gzip: split the text into `members` members, as `cat a.gz b.gz` would.
    members = max(1, members)
    step = -(-len(text) // members) if text else 0
    pieces = [text[i * step:(i + 1) * step] for i in range(members)] if step else [b""] * members
    return b"".join(gzip.compress(p, mtime=0) for p in pieces)


def encrypt(plain: bytes, password: bytes, pad_byte: int | None) -> bytes:
    p = 16 - len(plain) % 16
    padded = bytearray(plain + bytes([p]) * p)
    if pad_byte is not None:
        padded[-1] = pad_byte
    key, iv = key_and_iv(password)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(bytes(padded)) + enc.finalize()


def parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--input", help="plain rule text (default: standard input)")
    ap.add_argument("--password", help="default: the output's file name")
    ap.add_argument("--wrapper", choices=("gzip", "zlib", "raw"), default="gzip")
    ap.add_argument("--members", type=int, default=1, help="number of gzip members")
    ap.add_argument("--cut-compressed", type=int, default=0, help="drop this many bytes from the end of the compressed stream")
    ap.add_argument("--pad-byte", type=int, help="overwrite the last padding byte with this value")
    ap.add_argument("--append-bytes", type=int, default=0, help="append this many bytes to the encrypted file")
    return ap


def write_list(args: argparse.Namespace) -> None:
    if args.input:
        with open(args.input, "rb") as f:
            text = f.read()
    else:
        text = sys.stdin.buffer.read()
    password = (args.password if args.password is not None else os.path.basename(args.out)).encode()

    compressed = compress(text, args.wrapper, args.members)
    if args.cut_compressed:
        compressed = compressed[:-args.cut_compressed]
    data = encrypt(compressed, password, args.pad_byte) + b"\xa5" * args.append_bytes
    with open(args.out, "wb") as f:
        f.write(data)


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--batch":
        with open(sys.argv[2]) as f:
            for line in f:
                if line.strip():
                    write_list(parser().parse_args(line.rstrip("\n").split("\t")))
        return 0
    write_list(parser().parse_args())
    return 0


if __name__ == "__main__":
    sys.exit(main())
