"""An independent implementation of the API's wire format for the black-box tests: tokens
(PKCS#1 v1.5 wrapped AES keys), the envelope and the AES-CFB payload, in Python, so the tests
do not check certnook against its own client code."""
import base64
import json
import os
import urllib.parse
import urllib.request

from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.serialization import load_der_public_key


class ApiError(Exception):
    pass


def load_public_key(text):
    """Parses the `certnook pubkey` text: base64 of a PKCS#1 RSAPublicKey."""
    der = base64.b64decode("".join(text.split()), validate=True)
    return load_der_public_key(der)


def make_token(public_key, key_size=32):
    """A fresh AES key and its token (hex of the PKCS#1 v1.5 wrapped key)."""
    aes_key = os.urandom(key_size)
    return aes_key, public_key.encrypt(aes_key, padding.PKCS1v15()).hex()


def open_data(aes_key, data):
    """Decrypts an answer's "data": base64 of a 16-byte IV followed by AES-CFB128 ciphertext."""
    raw = base64.b64decode(data)
    iv, body = raw[:16], raw[16:]
    dec = Cipher(algorithms.AES(aes_key), modes.CFB(iv)).decryptor()
    return dec.update(body) + dec.finalize()


def base_url(server):
    return server if "://" in server else "http://" + server


def call(server, path, params, timeout=600):
    url = base_url(server).rstrip("/") + path + "?" + urllib.parse.urlencode(params)
    with urllib.request.urlopen(url, timeout=timeout) as resp:
        body = resp.read()
    if not body:
        raise ApiError("empty answer (HTTP %d)" % resp.status)
    answer = json.loads(body)
    if answer.get("code") != 200:
        raise ApiError(answer.get("msg", "failed"))
    return answer


def fetch_entry(server, public_key, name, key_size=32):
    """The entry's texts as a dict with "fullchain", "key" and "info"."""
    aes_key, token = make_token(public_key, key_size)
    answer = call(server, "/api/v1/cert", {"name": name, "token": token})
    return json.loads(open_data(aes_key, answer["data"]))


def list_entries(server, public_key, key_size=32):
    aes_key, token = make_token(public_key, key_size)
    answer = call(server, "/api/v1/domain/list", {"token": token})
    return json.loads(open_data(aes_key, answer["data"]))


def refresh(server, name):
    call(server, "/api/v1/refresh", {"name": name})
