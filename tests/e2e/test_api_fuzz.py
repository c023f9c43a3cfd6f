"""Random and mutated tokens never end the service, and every answer keeps its shape."""
import os
import random
import re
from concurrent.futures import ThreadPoolExecutor

import requests
from cryptography.hazmat.primitives.asymmetric import padding

from api_helpers import PUBLIC_KEY, ApiService, fetch, write_config, write_entry

ANSWER = re.compile(rb'\{"code":200,"data":"[A-Za-z0-9+/=]+","msg":"Success"\}|'
                    rb'\{"code":500,"msg":"Invalid token\."\}')


def tokens(seed, count):
    rng = random.Random(seed)
    good = PUBLIC_KEY.encrypt(os.urandom(16), padding.PKCS1v15())
    for i in range(count):
        kind = i % 5
        if kind == 0:  # random bytes of random length, up to one past the modulus
            yield rng.randbytes(rng.randint(0, 257)).hex()
        elif kind == 1:  # one flipped bit of a good ciphertext
            b = bytearray(good)
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
            yield b.hex()
        elif kind == 2:  # a good ciphertext cut short or extended
            yield (good[:rng.randint(0, 256)] + rng.randbytes(rng.randint(0, 2))).hex()
        elif kind == 3:  # random text with non-hex characters
            yield "".join(rng.choice("0123456789abcdefABCDEFxyz%+ -") for _ in range(rng.randint(0, 520)))
        else:  # hex digits with an odd length
            yield rng.randbytes(rng.randint(0, 256)).hex() + rng.choice("0123456789abcdef")


def test_twenty_thousand_tokens_never_end_the_service(workdir):
    write_config(workdir, [("www", "a@b.c", ["a.example"])])
    write_entry(workdir / "cert" / "www")
    with ApiService(workdir, CERTNOOK_HTTP_MODE="release") as s:
        def worker(seed):
            session = requests.Session()
            bad = []
            for t in tokens(seed, 5000):
                r = session.get(s.url + "/api/v1/cert", params={"name": "www", "token": t}, timeout=30)
                if r.status_code != 200 or not ANSWER.fullmatch(r.content):
                    bad.append((t, r.status_code, r.content[:80]))
            return bad

        with ThreadPoolExecutor(4) as pool:
            failures = [f for result in pool.map(worker, range(4)) for f in result]
        assert failures == []
        assert s.alive()
        assert fetch.fetch_entry(s.url, PUBLIC_KEY, "www")["info"].startswith("{")
