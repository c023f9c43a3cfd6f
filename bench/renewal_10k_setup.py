#!/usr/bin/python3
"""Prepares a store of N entries for bench/renewal-10k: config.yml naming N entries, one real
chain (a P-256 leaf valid from an hour ago for 90 days and its issuer) with its key and
info.json copied under every name, the API key pair, and the paths of a cert and a list request
with one token."""
import base64
import datetime
import os
import pathlib
import shutil
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

work = pathlib.Path(sys.argv[1])
count = int(sys.argv[2])

api_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
der = serialization.Encoding.DER
pri_text = base64.b64encode(api_key.private_bytes(
    der, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption())).decode()
pub_text = base64.b64encode(api_key.public_key().public_bytes(
    der, serialization.PublicFormat.PKCS1)).decode()

lines = ["use: alidns", "certdir: cert", "provider:", "    ali:", "        regionid: cn-hangzhou",
         "        apikey: testid", "        secretkey: testsecret", "domains:"]
for i in range(count):
    lines += [f"    - name: e{i}", "      email: ops@example.com",
              f"      host: [e{i}.d{i % 200}.example.com]"]
lines += ["encrypt:", f"    prikey: '{pri_text}'", f"    pubkey: '{pub_text}'", ""]
(work / "config.yml").write_text("\n".join(lines))
os.chmod(work / "config.yml", 0o600)

not_before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) - \
    datetime.timedelta(hours=1)
not_after = not_before + datetime.timedelta(days=90)
leaf_key, issuer_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())


def cert(subject_key, signer, cn, issuer_cn):
    # The Authority Key Identifier makes the certificate's CertID, for the CA's renewal
    # information.
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn)]))
            .public_key(subject_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.public_key()),
                           critical=False)
            .sign(signer, hashes.SHA256()))


pem = serialization.Encoding.PEM
chain = cert(leaf_key, issuer_key, "e0.d0.example.com", "issuer").public_bytes(pem) + \
    cert(issuer_key, issuer_key, "issuer", "issuer").public_bytes(pem)
key = leaf_key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
info = ('{"Cert":{"domain":"e0.d0.example.com","certUrl":"","certStableUrl":""},'
        '"Info":{"NotBefore":"%s","NotAfter":"%s"}}' % (stamp(not_before), stamp(not_after)))
first = work / "cert" / "e0"
first.mkdir(parents=True)
(first / "fullchain.pem").write_bytes(chain)
(first / "privkey.pem").write_bytes(key)
os.chmod(first / "privkey.pem", 0o600)
(first / "info.json").write_text(info)
for i in range(1, count):
    shutil.copytree(first, work / "cert" / f"e{i}")

token = api_key.public_key().encrypt(os.urandom(32), padding.PKCS1v15()).hex()
(work / "cert.path").write_text(f"/api/v1/cert?name=e{count // 2}&token={token}")
(work / "list.path").write_text(f"/api/v1/domain/list?token={token}")
