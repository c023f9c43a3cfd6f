#!/usr/bin/python3
"""Prepares a benchmark directory for bench/api-bench: key pair, config.yml, a store entry of
realistic size, wrk Lua scripts (fresh tokens, one per request; one reused token) and the
static file nginx serves for comparison (the same size as a cert answer); and the signed
requests of the client `bench` (its key line in signed.pub): wrk cannot sign, so each signed
request (its own nonce, created now) is made here and the Lua scripts walk through them.
Arguments: WORK [FRESH_TOKENS [SIGNED_FRESH [SIGNED_REUSED]]]."""
import base64
import os
import time
import pathlib
import sys

from cryptography.hazmat.primitives.asymmetric import ed25519, padding, rsa
from cryptography.hazmat.primitives.serialization import (Encoding, NoEncryption, PrivateFormat,
                                                          PublicFormat)

work = pathlib.Path(sys.argv[1])
fresh_count = int(sys.argv[2]) if len(sys.argv) > 2 else 40000
signed_fresh_count = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
signed_reused_count = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
threads = int(os.environ.get("WRK_THREADS", "2"))

key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
pub = key.public_key()
pri_text = base64.b64encode(
    key.private_bytes(Encoding.DER, PrivateFormat.TraditionalOpenSSL, NoEncryption())).decode()
pub_text = base64.b64encode(pub.public_bytes(Encoding.DER, PublicFormat.PKCS1)).decode()

(work / "config.yml").write_text(
    "use: alidns\ncertdir: cert\nprovider:\n    ali:\n        regionid: cn-hangzhou\n"
    "        apikey: testid\n        secretkey: testsecret\ndomains:\n"
    + "".join("    - name: e%d\n      email: ops@example.com\n      host: [e%d.example.com]\n"
              % (i, i) for i in range(10))
    + "    - name: www\n      email: ops@example.com\n      host: [example.com, '*.example.com']\n"
    + "encrypt:\n    prikey: '%s'\n    pubkey: '%s'\n" % (pri_text, pub_text))
os.chmod(work / "config.yml", 0o600)
(work / "pubkey.txt").write_text(pub_text)

# A Let's Encrypt-like entry: leaf + intermediate (~3.6 KB), RSA-2048 key PEM, info.json.
entry = work / "cert" / "www"
entry.mkdir(parents=True, exist_ok=True)
def pem(label, size):
    body = base64.b64encode(os.urandom(size)).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)
(entry / "fullchain.pem").write_text(pem("CERTIFICATE", 1300) + pem("CERTIFICATE", 1290))
(entry / "privkey.pem").write_text(pem("RSA PRIVATE KEY", 1190))
(entry / "info.json").write_text(
    '{\n    "domain": "example.com",\n    "cert_url": "https://acme-v02.api.letsencrypt.org/acme/'
    'cert/04a1b2c3d4e5f60718293a4b5c6d7e8f9a0b",\n    "cert_stable_url": "https://acme-v02.api.'
    'letsencrypt.org/acme/cert/04a1b2c3d4e5f60718293a4b5c6d7e8f9a0b",\n    "not_before": '
    '"2026-12-01T00:00:00Z",\n    "not_after": "2027-03-01T23:59:59Z"\n}')

# Three entries in all (idle memory is measured with three): copies under names the refresh
# run leaves alone.
for name in ("e8", "e9"):
    copy = work / "cert" / name
    copy.mkdir(parents=True, exist_ok=True)
    for f in ("fullchain.pem", "privkey.pem", "info.json"):
        (copy / f).write_bytes((entry / f).read_bytes())

def token():
    return pub.encrypt(os.urandom(32), padding.PKCS1v15()).hex()

# Fresh tokens: each wrk thread walks its own part of the list, so no token repeats.
with open(work / "fresh.lua", "w") as f:
    f.write("local paths = {\n")
    for _ in range(fresh_count):
        f.write('"/api/v1/cert?name=www&token=%s",\n' % token())
    f.write("}\n")
    f.write("""
local counter = 0
function setup(thread)
    thread:set("id", counter)
    counter = counter + 1
end
function init(args)
    step = tonumber(os.getenv("WRK_THREADS") or "2")
    next_index = id + 1
end
function request()
    local p = paths[next_index]
    next_index = next_index + step
    if next_index > #paths then next_index = id + 1 end
    return wrk.format("GET", p)
end
function done(summary, latency, requests)
    if summary.requests > #paths then
        io.write("WARNING: more requests than fresh tokens; some tokens were reused\\n")
    end
end
""")
reused = token()
(work / "reused.path").write_text("/api/v1/cert?name=www&token=%s" % reused)
(work / "list.path").write_text("/api/v1/domain/list?token=%s" % reused)

# Signed requests (RFC 9421, Ed25519, over "@method" "@path" "@query") of the client `bench`.
# One file per wrk thread, so no request is sent twice (a nonce is taken once); the requests
# are dealt out in turn, so the threads' created times advance together. Each record is
# "<length>\n" and the request's head without its Host line, which the script adds (and, for
# the reused token, without the request line, which is the same for all): reading one costs
# wrk about what wrk.format costs the unsigned rows.
client_key = ed25519.Ed25519PrivateKey.generate()
client_raw = client_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
(work / "signed.pub").write_text("ed25519:" + base64.b64encode(client_raw).decode() + "\n")


def signed_request(path, query, with_line=True):
    nonce = base64.urlsafe_b64encode(os.urandom(16)).rstrip(b"=").decode()
    params = ('("@method" "@path" "@query");created=%d;nonce="%s";keyid="bench";alg="ed25519"'
              % (int(time.time()), nonce))
    base = '"@method": GET\n"@path": %s\n"@query": ?%s\n"@signature-params": %s' % (
        path, query, params)
    signature = base64.b64encode(client_key.sign(base.encode())).decode()
    head = ("Signature-Input: certnook=%s\r\nSignature: certnook=:%s:\r\n"
            % (params, signature)).encode()
    if with_line:
        head = ("GET %s?%s HTTP/1.1\r\n" % (path, query)).encode() + head
    return b"%d\n%s" % (len(head), head)


def write_signed(name, count, make, request_line=""):
    files = [open(work / ("%s-%d.bin" % (name, i)), "wb") for i in range(threads)]
    for n in range(count):
        files[n % threads].write(make())
    for f in files:
        f.close()
    with open(work / (name + ".lua"), "w") as f:
        f.write("""
local dir = "%s"
local name = "%s"
local request_line = "%s"
local counter = 0
local threads = {}
function setup(thread)
    thread:set("id", counter)
    counter = counter + 1
    table.insert(threads, thread)
end
function init(args)
    file = assert(io.open(dir .. "/" .. name .. "-" .. id .. ".bin", "rb"))
    host = "Host: " .. wrk.host .. ":" .. wrk.port .. "\\r\\n\\r\\n"
    wrapped = false
end
function request()
    local n = file:read("*n")
    if not n then
        wrapped = true
        file:seek("set", 0)
        n = file:read("*n")
    end
    file:read(1)
    return request_line .. file:read(n) .. host
end
function done(summary, latency, requests)
    for _, thread in ipairs(threads) do
        if thread:get("wrapped") then
            io.write("WARNING: more requests than signed ones made; some were sent again (401)\\n")
            return
        end
    end
end
""" % (work, name, request_line))


write_signed("signed-fresh", signed_fresh_count,
             lambda: signed_request("/api/v1/cert", "name=www&token=" + token()))
write_signed("signed-reused", signed_reused_count,
             lambda: signed_request("/api/v1/cert", "name=www&token=" + reused, False),
             "GET /api/v1/cert?name=www&token=%s HTTP/1.1\\r\\n" % reused)
