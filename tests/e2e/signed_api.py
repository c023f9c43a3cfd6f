"""Signed requests of the certificate API for black-box tests: Ed25519 keys, client records
written into the store's folder, the RFC 9421 signature base built independently of the
build, and raw HTTP over a socket so that the path and query go out byte for byte."""
import base64
import datetime
import json
import os
import pathlib
import socket
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

COMPONENTS = ("@method", "@path", "@query")


def new_key():
    return Ed25519PrivateKey.generate()


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def public_text(key):
    """The one-line form `client add --key` takes."""
    return "ed25519:" + base64.b64encode(raw_public(key)).decode()


def private_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def register(certdir, name, keys, entries, refresh=False, expires=None):
    """Writes the client's record into the folder store as the service reads it (written
    beside and renamed into place, as the store writes)."""
    folder = pathlib.Path(certdir) / ".clients"
    folder.mkdir(parents=True, exist_ok=True)
    now = rfc3339(datetime.datetime.now(datetime.timezone.utc))
    record = {"name": name, "keys": [public_text(k) for k in keys], "entries": list(entries),
              "refresh": refresh, "expires": rfc3339(expires) if expires else None,
              "created": now, "updated": now}
    tmp = folder / (".%s.tmp" % name)
    tmp.write_text(json.dumps(record))
    os.replace(tmp, folder / (name + ".json"))


def unregister(certdir, name):
    (pathlib.Path(certdir) / ".clients" / (name + ".json")).unlink()


def params_text(components=COMPONENTS, created=None, nonce=None, keyid="web1", alg="ed25519",
                extra=""):
    created = int(time.time()) if created is None else created
    nonce = nonce or base64.urlsafe_b64encode(os.urandom(18)).decode().rstrip("=")
    inner = "(" + " ".join('"%s"' % c for c in components) + ")"
    text = inner + ";created=%d" % created + ';nonce="%s"' % nonce + ';keyid="%s"' % keyid
    if alg is not None:
        text += ';alg="%s"' % alg
    return text + extra


def signature_base(method, path, query, params, components=COMPONENTS):
    values = {"@method": method, "@path": path, "@query": "?" + query,
              "@authority": "127.0.0.1"}
    lines = ['"%s": %s' % (c, values[c]) for c in components]
    lines.append('"@signature-params": ' + params)
    return "\n".join(lines).encode()


def sign(key, keyid, method, target, label="certnook", **kw):
    """The two header fields of a request for `target` (path with its query, as sent)."""
    path, _, query = target.partition("?")
    params = params_text(keyid=keyid, **kw)
    sig = key.sign(signature_base(method, path, query, params))
    return {"Signature-Input": "%s=%s" % (label, params),
            "Signature": "%s=:%s:" % (label, base64.b64encode(sig).decode())}


def raw_request(port, target, headers=(), method="GET", timeout=10):
    """One request on its own connection; (status, body bytes). `headers` is a list of pairs
    (repeats allowed) or a dict."""
    items = headers.items() if isinstance(headers, dict) else headers
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, target)
    data = head.encode() + b"".join(
        (k.encode() if isinstance(k, str) else k) + b": " +
        (v.encode() if isinstance(v, str) else v) + b"\r\n" for k, v in items) + b"\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(data)
        got = b""
        while True:
            try:
                chunk = c.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, body


UNAUTHORIZED = b'{"code":401,"msg":"Unauthorized client."}'
FORBIDDEN = b'{"code":403,"msg":"Not allowed for this client."}'
