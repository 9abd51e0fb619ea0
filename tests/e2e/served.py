"""Releases served as makers publish them: Debian's nginx over TLS, from a
test CA that the Wine prefix trusts as Windows trusts an admin's root,
with ranges (max_ranges N) or without (0); its log says each request's
status, bytes sent and Range."""
import getpass
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import unittest

from wine import WINE

NGINX = """\
daemon off; worker_processes 1; pid {root}/nginx.pid; error_log {root}/error.log;
# The test's files are its own: the worker reads them as the test does.
user {user};
events {{}}
http {{
    log_format ranges '$request $status $body_bytes_sent "$http_range" "$http_user_agent"';
    access_log {root}/access.log ranges;
    client_body_temp_path {root}/temp; proxy_temp_path {root}/temp;
    fastcgi_temp_path {root}/temp; uwsgi_temp_path {root}/temp; scgi_temp_path {root}/temp;
    server {{
        listen 127.0.0.1:{port} ssl; ssl_certificate {tls}/server.pem;
        ssl_certificate_key {tls}/server.key; root {root}/www; max_ranges {ranges};
    }}
}}
"""
ROOTS = "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def trusted_ca(tls):
    """A CA and a server certificate for 127.0.0.1 in the folder tls, the
    CA trusted by the prefix (WINEPREFIX); the registry key to untrust."""
    if not shutil.which("nginx"):
        raise unittest.SkipTest("!!! NO NGINX: apt install nginx-light (make deps "
                                "installs it) !!!")
    os.makedirs(tls)
    write(os.path.join(tls, "ext"), "subjectAltName=IP:127.0.0.1\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for command in (
            ["req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Harbor-Lantern test CA",
             "-addext", "basicConstraints=critical,CA:TRUE"],
            ["req", *ec, "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=127.0.0.1"],
            ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext"],
            ["x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der"]):
        subprocess.run(["openssl", *command], cwd=tls, capture_output=True, check=True)
    with open(os.path.join(tls, "ca.der"), "rb") as f:
        der = f.read()
    # A certificate in the registry's root store: one serialized property,
    # the certificate itself (id 32), under its SHA-1.
    key = ROOTS + hashlib.sha1(der).hexdigest().upper()
    blob = struct.pack("<III", 32, 1, len(der)) + der
    subprocess.run([*WINE, "reg", "add", key, "/v", "Blob", "/t", "REG_BINARY",
                    "/d", blob.hex(), "/f"], capture_output=True, check=True)
    return key


def untrust(key):
    subprocess.run([*WINE, "reg", "delete", key, "/f"], capture_output=True)


def serve(test, root, tls, ranges):
    """nginx serving root/www until the test ends; (root, its address)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    os.makedirs(os.path.join(root, "temp"))
    os.makedirs(os.path.join(root, "www"))
    write(os.path.join(root, "nginx.conf"), NGINX.format(
        root=root, port=port, ranges=ranges, user=getpass.getuser(), tls=tls))
    server = subprocess.Popen(["nginx", "-c", os.path.join(root, "nginx.conf"), "-p", root],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(server.wait)
    test.addCleanup(server.terminate)
    return root, f"https://127.0.0.1:{port}/"
