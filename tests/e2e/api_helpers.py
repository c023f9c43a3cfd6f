"""Helpers for the API's black-box tests: key pairs, configuration and store fixtures, a
running `certnook block`, and the independent wire-format client."""
import base64
import os
import pathlib
import socket
import subprocess
import time

from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import (Encoding, NoEncryption, PrivateFormat,
                                                          PublicFormat)

import wire_client as fetch  # the tests' own implementation of the wire format
from conftest import BIN, WINE, clean_env, free_port, sibling

FETCH = sibling("certnook-fetch")

_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PRIVATE_TEXT = base64.b64encode(
    _KEY.private_bytes(Encoding.DER, PrivateFormat.TraditionalOpenSSL, NoEncryption())).decode()
PUBLIC_TEXT = base64.b64encode(
    _KEY.public_key().public_bytes(Encoding.DER, PublicFormat.PKCS1)).decode()
PUBLIC_KEY = _KEY.public_key()


def write_config(workdir, domains=None, prikey=PRIVATE_TEXT, pubkey=PUBLIC_TEXT, certdir="cert"):
    """config.yml with the test key pair; `domains` is a list of (name, email, hosts)."""
    lines = ["use: alidns", "certdir: %s" % certdir, "provider:", "    ali:",
             "        regionid: cn-hangzhou", "        apikey: ''", "        secretkey: ''"]
    if domains is not None:
        lines.append("domains:" if domains else "domains: []")
        for name, email, hosts in domains:
            lines += ["    - name: '%s'" % name, "      email: %s" % email]
            if hosts is not None:
                lines.append("      host:")
                lines += ["        - '%s'" % h for h in hosts]
    lines += ["encrypt:", "    prikey: '%s'" % prikey, "    pubkey: '%s'" % pubkey]
    path = pathlib.Path(workdir) / "config.yml"
    path.write_text("\n".join(lines) + "\n")
    os.chmod(path, 0o600)


def write_entry(directory, files=("fullchain.pem", "privkey.pem", "info.json"), tag="www"):
    """A store entry folder holding the named files; returns their texts by file name."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    texts = {
        "fullchain.pem": "-----BEGIN CERTIFICATE-----\n%s-chain <&>\n-----END CERTIFICATE-----\n" % tag,
        "privkey.pem": "-----BEGIN RSA PRIVATE KEY-----\n%s-key\n-----END RSA PRIVATE KEY-----\n" % tag,
        "info.json": '{\n    "domain": "%s.example",\n    "not_after": "2027-01-01"\n}' % tag,
    }
    for name in files:
        (directory / name).write_text(texts[name])
    return texts


class ApiService:
    """`certnook block` in `workdir` on a free loopback port; stdout/stderr go to files."""

    def __init__(self, workdir, port=None, **env):
        self.workdir = pathlib.Path(workdir)
        self.port = port or free_port()
        self.env = clean_env(CERTNOOK_HTTP_PORT=self.port, **env)
        self.proc = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self, wait=True):
        self.out = open(self.workdir / "service.out", "wb")
        self.err = open(self.workdir / "service.err", "wb")
        self.proc = subprocess.Popen([*WINE, BIN, "block"], cwd=self.workdir, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            assert self.proc.poll() is None, "service ended: %s" % self.stderr()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("service did not listen: %s" % self.stderr())

    def alive(self):
        return self.proc.poll() is None

    def stdout(self):
        return (self.workdir / "service.out").read_text(errors="replace")

    def stderr(self):
        return (self.workdir / "service.err").read_text(errors="replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (getattr(self, "out", None), getattr(self, "err", None)):
            if f:
                f.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
