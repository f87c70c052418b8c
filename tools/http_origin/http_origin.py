#!/usr/bin/env python3
"""Test origin for the HTTP commands: answers over plain HTTP and over HTTPS
with a certificate of a test CA made at start-up, and hands back what a client
really sent.

    http_origin.py -- COMMAND [ARG...]

Listens on 127.0.0.1 (HTTP and HTTPS) and on [::1] (HTTP) at ports the system
picks, runs COMMAND with these in its environment and exits with its status:
    PELORIN_HTTP_ORIGIN    127.0.0.1:<port>
    PELORIN_HTTPS_ORIGIN   127.0.0.1:<port>
    PELORIN_HTTP_ORIGIN6   [::1]:<port>
    PELORIN_HTTP_ORIGIN_CA the test CA's certificate (PEM file)

Paths (query parameters in brackets):
    /echo                 200, the raw request (head and body) as the body,
                          as ISO-8859-1 text so that every byte comes back
    /timestamp.php        like /echo
    /respond              (status, header=name:value repeated, body=hex,
                          interim=code repeated, trailer=name:value repeated)
                          the given status, fields and body bytes; name and
                          value are percent-decoded to raw bytes; before it
                          an interim head per `interim` with the field
                          "x-interim: <code>"; with trailers the body goes
                          chunked and the trailer fields follow it
    /hang                 (ms) reads the request, answers nothing, closes
                          after ms (at most 20000) or when the client does
    /stall                (ms) a head announcing 1000 body bytes, 10 of them,
                          then nothing until ms (at most 20000) have passed
    /redirect             (n, code) a redirect with `code` (302) to
                          /redirect?n=<n-1>, or /echo's answer when n is 0
Every answer closes the connection.
"""
import datetime
import ipaddress
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

MAX_HEAD = 65536
MAX_WAIT_MS = 20000


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1, ::1 and localhost."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Pelorin test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
             x509.IPAddress(ipaddress.ip_address("::1"))]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {name: os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > MAX_HEAD:
            return None
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def head(status, fields):
    lines = [b"HTTP/1.1 %d Test" % status] + [name + b": " + value for name, value in fields]
    return b"\r\n".join(lines) + b"\r\n\r\n"


def answer(status, fields, body, trailers=()):
    if not trailers:
        return head(status, fields + [(b"content-length", b"%d" % len(body)), (b"connection", b"close")]) + body
    chunks = (b"%x\r\n" % len(body) + body + b"\r\n" if body else b"") + b"0\r\n"
    chunks += b"".join(name + b": " + value + b"\r\n" for name, value in trailers) + b"\r\n"
    return head(status, fields + [(b"transfer-encoding", b"chunked"), (b"connection", b"close")]) + chunks


def raw_fields(query, key):
    """name:value entries of a query parameter, percent-decoded to raw bytes."""
    fields = []
    for entry in query.get(key, []):
        name, _, value = entry.partition(":")
        fields.append((name.encode("latin-1"), value.encode("latin-1")))
    return fields


def wait(conn, ms):
    """Until `ms` have passed or the client has closed."""
    conn.settimeout(0.1)
    end = time.monotonic() + min(ms, MAX_WAIT_MS) / 1000
    while time.monotonic() < end:
        try:
            if not conn.recv(4096):
                return
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except OSError:
            return


def echo(raw):
    return answer(200, [(b"content-type", b"text/plain; charset=iso-8859-1")], raw)


def serve(conn):
    try:
        raw = read_request(conn)
        if raw is None:
            return
        target = raw.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        url = urllib.parse.urlsplit(target)
        # Each percent-escape is one byte: latin-1 keeps them all.
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True, encoding="latin-1")
        number = lambda key, default: int(query.get(key, [default])[0])
        if url.path in ("/echo", "/timestamp.php"):
            conn.sendall(echo(raw))
        elif url.path == "/respond":
            interim = b"".join(head(int(code), [(b"x-interim", code.encode())]) for code in query.get("interim", []))
            body = bytes.fromhex(query.get("body", [""])[0])
            conn.sendall(interim + answer(number("status", 200), raw_fields(query, "header"), body,
                                          raw_fields(query, "trailer")))
        elif url.path == "/hang":
            wait(conn, number("ms", MAX_WAIT_MS))
        elif url.path == "/stall":
            conn.sendall(b"HTTP/1.1 200 Test\r\ncontent-length: 1000\r\n\r\n" + b"x" * 10)
            wait(conn, number("ms", MAX_WAIT_MS))
        elif url.path == "/redirect":
            n = number("n", 0)
            if n <= 0:
                conn.sendall(echo(raw))
            else:
                location = b"/redirect?n=%d&code=%d" % (n - 1, number("code", 302))
                conn.sendall(answer(number("code", 302), [(b"location", location)], b""))
        else:
            conn.sendall(answer(404, [], b"no such path"))
    except (OSError, ValueError, IndexError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen(family, address, tls):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, 0))
    sock.listen(64)

    def accept_loop():
        while True:
            conn, _ = sock.accept()

            def handle(conn=conn):
                if tls:
                    try:
                        conn.settimeout(10)
                        conn = tls.wrap_socket(conn, server_side=True)
                        conn.settimeout(None)
                    except (OSError, ssl.SSLError):
                        conn.close()
                        return
                serve(conn)

            threading.Thread(target=handle, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return sock.getsockname()[1]


def main():
    if len(sys.argv) < 3 or sys.argv[1] != "--":
        sys.exit("usage: http_origin.py -- COMMAND [ARG...]")
    with tempfile.TemporaryDirectory() as folder:
        paths = make_certificates(folder)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(paths["server.pem"], paths["server.key"])
        env = dict(os.environ)
        env["PELORIN_HTTP_ORIGIN"] = "127.0.0.1:%d" % listen(socket.AF_INET, "127.0.0.1", None)
        env["PELORIN_HTTPS_ORIGIN"] = "127.0.0.1:%d" % listen(socket.AF_INET, "127.0.0.1", tls)
        env["PELORIN_HTTP_ORIGIN6"] = "[::1]:%d" % listen(socket.AF_INET6, "::1", None)
        env["PELORIN_HTTP_ORIGIN_CA"] = paths["ca.pem"]
        sys.exit(subprocess.call(sys.argv[2:], env=env))


if __name__ == "__main__":
    main()
