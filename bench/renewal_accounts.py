#!/usr/bin/python3
"""ACME accounts registered by one renewal pass over a 20-entry store (every entry due, two
e-mail addresses), on a local Pebble behind the counting proxy of the e2e tests, with the
fake Alibaba Cloud DNS API. Prints the entries issued, the orders and the new accounts.

    bench/renewal_accounts.py [path/to/certnook]    (default build/certnook)

Run it against an older binary to compare."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = pathlib.Path(__file__).resolve().parents[1]
BINARY = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else REPO / "build" / "certnook")
os.environ["CERTNOOK_BIN"] = BINARY  # the test fixtures copy this binary
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import free_port  # noqa: E402
from fakes.acme_proxy import AcmeProxy  # noqa: E402
from fixtures.acme_fixtures import start_pebble  # noqa: E402
from fixtures.processes import start_challtestsrv, stop_process, wait_http  # noqa: E402
from fixtures.service_fixtures import ServiceHome  # noqa: E402

ENTRIES = 20
EMAILS = ["ops@example.com", "web@example.com"]


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(req, timeout=10).read()


def main():
    binary = BINARY
    work = pathlib.Path(tempfile.mkdtemp(prefix="certnook-bench-accounts."))
    try:
        with start_challtestsrv(work) as dns, start_pebble(dns, work / "pebble") as pebble:
            port = free_port()
            fake = subprocess.Popen(
                ["/usr/bin/python3", str(REPO / "tests/e2e/fakes/fake_alidns.py"), "--port",
                 str(port), "--challtestsrv", dns.mgmt_url],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            proxy = AcmeProxy(pebble)
            try:
                url = "http://127.0.0.1:%d/" % port
                wait_http(url, fake, "fake_alidns.py")
                post(url + "_fake/reset", {"zones": ["example.com"],
                                           "accounts": {"testid": "testsecret"},
                                           "min_ttl": 1, "records": []})
                env = {**proxy.env, "CERTNOOK_ALIDNS_ENDPOINT": url,
                       "CERTNOOK_DNS_RESOLVERS": dns.dns_addr, "ALICLOUD_POLLING_INTERVAL": "1",
                       "ALICLOUD_PROPAGATION_TIMEOUT": "10", "CERTNOOK_RENEW_INTERVAL": "2"}
                (work / "home").mkdir()
                home = ServiceHome(work / "home", env)
                home.write_config(
                    domains=[{"name": f"e{i}", "email": EMAILS[i % 2],
                              "host": [f"e{i}.example.com"]} for i in range(ENTRIES)],
                    ali={"regionid": "cn-hangzhou", "apikey": "testid",
                         "secretkey": "testsecret"})
                p = home.block(stderr_file=work / "service.log")
                started = time.monotonic()
                last = f"Checking if the certificate is expired, Domain: e{ENTRIES - 1}"
                while last not in home.log_of(p) and time.monotonic() - started < 600:
                    time.sleep(0.2)
                seconds = time.monotonic() - started
                home.close()
                issued = sum((home.path / "cert" / f"e{i}" / "fullchain.pem").exists()
                             for i in range(ENTRIES))
                print(f"binary: {binary}")
                print(f"entries: {ENTRIES}, e-mail addresses: {len(EMAILS)}")
                print(f"issued: {issued}, orders: {proxy.count('/order-plz')}, "
                      f"new accounts: {proxy.count('/sign-me-up')}, pass: {seconds:.1f} s")
            finally:
                proxy.close()
                stop_process(fake)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
