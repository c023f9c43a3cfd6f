"""Helpers for the API's black-box tests: key pairs, configuration and store fixtures, a
running `certnook block`, and the independent wire-format client."""
import datetime
import pathlib
import socket
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from cryptography.hazmat.primitives.asymmetric import padding

import wire_client as fetch  # the tests' own implementation of the wire format
from conftest import BIN, clean_env, free_port, sibling
from fixtures import config_files
from fixtures.config_files import PRIVATE_TEXT, PUBLIC_KEY, PUBLIC_TEXT
from fixtures.processes import run_service, stop_process

FETCH = sibling("certnook-fetch")



def token_for(aes_key):
    """The token of a cert request: `aes_key` wrapped with the test key pair's public key."""
    return PUBLIC_KEY.encrypt(aes_key, padding.PKCS1v15()).hex()


def wait_listening(port, alive=lambda: True, timeout=10):
    """Waits until something takes connections on 127.0.0.1:`port`; `alive` false fails at once."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            assert alive() and time.monotonic() < deadline, "nothing listens on port %d" % port
            time.sleep(0.05)


def write_config(workdir, domains=None, prikey=PRIVATE_TEXT, pubkey=PUBLIC_TEXT, certdir="cert"):
    """config.yml with the test key pair; `domains` is a list of (name, email, hosts)."""
    config_files.write_config(workdir, domains, prikey=prikey, pubkey=pubkey, certdir=certdir)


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


def issued_entry_texts(tag="www", not_before=None, days=60, key=None):
    """The texts of a real entry: a P-256 key and a certificate of it for <tag>.example, valid
    from `not_before` (default: an hour ago) for `days`, then an issuer certificate. Enough for
    certnook-fetch's checks, which the placeholder texts of write_entry would not pass."""
    not_before = not_before or datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)
    key = key or ec.generate_private_key(ec.SECP256R1())
    issuer_key = ec.generate_private_key(ec.SECP256R1())

    def cert(subject_key, signer, cn, issuer_cn):
        return (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
                .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn)]))
                .public_key(subject_key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(not_before)
                .not_valid_after(not_before + datetime.timedelta(days=days))
                .sign(signer, hashes.SHA256()))
    leaf = cert(key, issuer_key, f"{tag}.example", "issuer")
    issuer = cert(issuer_key, issuer_key, "issuer", "issuer")
    return {
        "fullchain.pem": (leaf.public_bytes(serialization.Encoding.PEM) +
                          issuer.public_bytes(serialization.Encoding.PEM)).decode(),
        "privkey.pem": key.private_bytes(serialization.Encoding.PEM,
                                         serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()).decode(),
        "info.json": '{\n    "domain": "%s.example"\n}' % tag,
    }


def write_issued_entry(directory, files=("fullchain.pem", "privkey.pem", "info.json"), **kw):
    """A store entry folder with the named files of issued_entry_texts(**kw); returns them."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    texts = issued_entry_texts(**kw)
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
        self.proc = run_service(BIN, self.workdir, self.env, stdout=self.out, stderr=self.err)
        if wait:
            try:
                self.wait_ready()
            except BaseException:
                self.stop()  # a `with` block never entered would leave it running
                raise
        return self

    def wait_ready(self, timeout=30):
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
        if self.proc:
            stop_process(self.proc)
        for f in (getattr(self, "out", None), getattr(self, "err", None)):
            if f:
                f.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
