#!/usr/bin/python3
"""Issuance that never finishes, for bench/api-bench: Pebble as the CA, the fake Alibaba Cloud
DNS API publishing into the pebble-challtestsrv that Pebble asks, while certnook checks
propagation against a second, empty challtestsrv, so every refresh waits on DNS for an hour.
With --propagating as the second argument certnook checks the one Pebble asks, so issuances
finish (bench/cluster-bench).

Writes the service's environment ("NAME=value" lines) to the file named by the first
argument, then runs until terminated."""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import json

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import free_port  # noqa: E402
from fixtures.acme_fixtures import start_pebble  # noqa: E402
from fixtures.processes import start_challtestsrv  # noqa: E402


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(req, timeout=10).read()


def main():
    env_file = pathlib.Path(sys.argv[1])
    propagating = sys.argv[2:] == ["--propagating"]
    # More zones (BENCH_ZONES, comma-separated) for entries under many registered domains.
    zones = ["example.com"] + [z for z in os.environ.get("BENCH_ZONES", "").split(",") if z]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    work = pathlib.Path(tempfile.mkdtemp(prefix="certnook-bench-ca."))
    with start_challtestsrv(work) as ca_dns, start_challtestsrv(work) as empty_dns, \
            start_pebble(ca_dns, work / "pebble") as pebble:
        port = free_port()
        fake = subprocess.Popen(["/usr/bin/python3", str(REPO / "tests/e2e/fakes/fake_alidns.py"),
                                 "--port", str(port), "--challtestsrv", ca_dns.mgmt_url],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            url = "http://127.0.0.1:%d/" % port
            for _ in range(100):
                try:
                    post(url + "_fake/reset", {"zones": zones,
                                               "accounts": {"testid": "testsecret"},
                                               "min_ttl": 1, "records": []})
                    break
                except OSError:
                    time.sleep(0.1)
            env = {**pebble.env, "CERTNOOK_ALIDNS_ENDPOINT": url,
                   "CERTNOOK_DNS_RESOLVERS": (ca_dns if propagating else empty_dns).dns_addr,
                   "ALICLOUD_POLLING_INTERVAL": "2", "ALICLOUD_PROPAGATION_TIMEOUT": "3600"}
            env_file.write_text("".join("%s=%s\n" % kv for kv in env.items()))
            while True:
                time.sleep(3600)
        finally:
            fake.terminate()
            fake.wait()


if __name__ == "__main__":
    main()
