#!/usr/bin/python3
"""The one-minute tour behind scripts/demo: a certificate issued, served and fetched with no
credentials and no internet. Everything listens on 127.0.0.1 in a temporary folder and is
stopped and removed at the end, also after Ctrl-C.

The test CA (Pebble), its DNS server (pebble-challtestsrv) and the Alibaba Cloud DNS API
stand-in are started by the same code the black-box tests use (tests/e2e/fixtures)."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
os.environ.setdefault("CERTNOOK_BIN", str(REPO / "build" / "certnook"))

from conftest import BIN  # noqa: E402
from fixtures.acme_fixtures import start_pebble, verify_chain  # noqa: E402
from fixtures.dns_fixtures import Alidns, start_fake_alidns  # noqa: E402
from fixtures.processes import start_challtestsrv  # noqa: E402
from fixtures.service_fixtures import PREFIX, ServiceHome, wait_for  # noqa: E402

FETCH = str(pathlib.Path(BIN).parent / "certnook-fetch")
ENTRY = {"name": "demo", "email": "demo@example.com", "host": ["example.com", "*.example.com"]}


def say(text):
    print("demo: " + text, flush=True)


def last_message(stderr, containing):
    for line in reversed(stderr.decode(errors="replace").splitlines()):
        if containing in line:
            return PREFIX.sub("", line)
    return None


def openssl_public_key(*args):
    return subprocess.run(["openssl", *args, "-pubout"] if args[0] == "pkey" else
                          ["openssl", *args, "-noout", "-pubkey"],
                          capture_output=True, check=True).stdout


def run(tmp):
    started = time.monotonic()
    with start_challtestsrv(tmp) as dns, start_fake_alidns(tmp, "--challtestsrv", dns.mgmt_url) as api, \
            start_pebble(dns, tmp / "pebble") as pebble:
        alidns = Alidns(api, dns)
        alidns.reset(zones=["example.com"])
        say(f"test CA Pebble at {pebble.directory}, its DNS (pebble-challtestsrv) at "
            f"{dns.dns_addr}, Alibaba Cloud DNS API stand-in at {api.url}")

        (tmp / "service").mkdir()
        home = ServiceHome(tmp / "service", {**pebble.env, **alidns.env})
        try:
            home.write_config(domains=[ENTRY], ali={"regionid": "cn-hangzhou",
                                                     "apikey": alidns.key_id,
                                                     "secretkey": alidns.secret})
            say(f"config.yml for entry \"demo\" ({', '.join(ENTRY['host'])}) in {home.path}")

            t = time.monotonic()
            r = home.run("apply", "demo", timeout=120)
            if r.returncode != 0:
                sys.stderr.write(r.stderr.decode(errors="replace"))
                raise SystemExit("demo: certnook apply demo failed (its log is above)")
            saved = last_message(r.stderr, "certificate for demo saved to")
            say(f"certnook apply demo: {saved} [{time.monotonic() - t:.1f} s]")

            pubkey = home.run("pubkey", "--raw").stdout.decode().strip()
            service = home.block(stderr_file=tmp / "service.log")
            url = f"http://127.0.0.1:{home.http_port}"
            wait_for(lambda: _answers(home.http_port), what="the API")
            say(f"service running (certnook block), API at {url}")

            received = tmp / "received"
            r = subprocess.run([FETCH, url, "demo", str(received), "--pubkey", pubkey],
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                raise SystemExit("demo: certnook-fetch failed: " + r.stderr.strip())
            say(f"certnook-fetch {url} demo {received.name} --pubkey … : "
                + ", ".join(sorted(p.name for p in received.iterdir())))

            chain = received / "fullchain.pem"
            ok, text = verify_chain(pebble, chain, chain, tmp)
            if not ok:
                raise SystemExit("demo: openssl verify failed: " + text)
            key_ok = (openssl_public_key("pkey", "-in", str(received / "privkey.pem")) ==
                      openssl_public_key("x509", "-in", str(chain)))
            if not key_ok:
                raise SystemExit("demo: the private key does not belong to the certificate")
            say("openssl: the chain verifies against Pebble's root, and privkey.pem "
                f"(mode {os.stat(received / 'privkey.pem').st_mode & 0o777:04o}) belongs to it")
            assert service.poll() is None
        finally:
            home.close()
    say(f"done in {time.monotonic() - started:.1f} s; everything stopped and removed")


def _answers(port):
    import socket
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="certnook-demo-"))
    try:
        run(tmp)
    except KeyboardInterrupt:
        say("interrupted; stopping everything")
        return 130
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
