"""Instances of the service sharing one store in a three-member etcd cluster: each in its own
home folder on its own port, all ordering from the one Pebble (behind the counting proxy) and
publishing through the one Alibaba Cloud DNS stand-in. Orders are counted at the CA."""
import base64
import os
import signal
import threading
import time

import pytest
import requests
from cryptography import x509
from cryptography.hazmat.primitives.serialization import load_pem_private_key

from api_helpers import PUBLIC_KEY, fetch
from conftest import WINDOWS
from fixtures.etcd_cluster import b64, etcd_installed
from fixtures.service_fixtures import wait_for

pytestmark = pytest.mark.skipif(not etcd_installed(),
                                reason="etcd is not installed (scripts/install-deps test)")

PREFIX = "/certnook-e2e/"
INTERVAL = 2  # seconds between renewal passes
SUCCESS = b'{"code":200,"msg":"Success"}'


class Cluster:
    """Instances of `certnook block` on one store in `etcd`, started on demand."""

    def __init__(self, etcd, make_home, alidns, proxy, tmp_path):
        self.etcd, self.make_home, self.alidns, self.proxy = etcd, make_home, alidns, proxy
        self.tmp_path = tmp_path
        self.instances = []

    def start(self, names, interval=INTERVAL, lease_ttl=15, count=3, **extra):
        env = {**self.alidns.env, **self.proxy.env, **extra,
               # Long enough for a DNS call the stand-in delays.
               "ALICLOUD_HTTP_TIMEOUT": "30",
               "CERTNOOK_RENEW_INTERVAL": str(interval),
               "CERTNOOK_STORE": "etcd",
               "CERTNOOK_ETCD_ENDPOINTS": ",".join(self.etcd.endpoints),
               "CERTNOOK_ETCD_PREFIX": PREFIX,
               "CERTNOOK_ETCD_LEASE_TTL": str(lease_ttl)}
        ali = {"regionid": "cn-hangzhou", "apikey": self.alidns.key_id,
               "secretkey": self.alidns.secret}
        started = []
        for _ in range(count):
            n = len(self.instances)
            home = self.make_home(env=env, name=f"instance{n}")
            home.write_config(ali=ali, domains=[{"name": name, "host": [f"{name}.example.com"]}
                                                for name in names])
            home.proc = home.block(stderr_file=self.tmp_path / f"instance{n}.log")
            home.url = f"http://127.0.0.1:{home.http_port}"
            self.instances.append(home)
            started.append(home)
        for home in started:
            home.wait_for_socket(timeout=20)
        return started

    def get(self, key):
        """The value of `key` (under the store's prefix) read from etcd, or None."""
        status, answer = self.etcd.post(0, "/v3/kv/range", {"key": b64(PREFIX + key)})
        assert status == 200, answer
        kvs = answer.get("kvs") or []
        return base64.b64decode(kvs[0]["value"]) if kvs else None

    def chain(self, name):
        return self.get(f"v1/entries/{name}/fullchain.pem")

    def holder(self, name):
        """The instance whose process holds the entry's lock, or None."""
        value = self.get(f"v1/locks/{name}")
        if value is None:
            return None
        pid = int(value.decode().split(" pid ")[1].split()[0])
        return next((h for h in self.instances if h.proc.pid == pid), None)

    def log(self, home):
        return home.log_of(home.proc)

    def logs(self):
        return "\n".join(f"--- instance {i}\n" + "\n".join(self.log(h)[-40:])
                         for i, h in enumerate(self.instances))


@pytest.fixture
def cluster(etcd_cluster, make_service_home, alidns, acme_proxy, tmp_path):
    return Cluster(etcd_cluster, make_service_home, alidns, acme_proxy, tmp_path)


def orders(proxy):
    return proxy.count("/order-plz")


def served_chain(home, name):
    """The chain `home` serves for `name`, or None while it has none (an instance learns of a
    save on another through the watch, moments later): callers wait for it."""
    try:
        return fetch.fetch_entry(home.url, PUBLIC_KEY, name)["fullchain"].encode()
    except fetch.ApiError as e:
        if str(e) != "Name does not exist.":
            raise
        return None


def assert_whole(entry):
    """The served entry's certificate is of its key."""
    leaf = x509.load_pem_x509_certificate(entry["fullchain"].encode())
    key = load_pem_private_key(entry["key"].encode(), None)
    assert leaf.public_key().public_numbers() == key.public_key().public_numbers()


def delay_next_record(alidns, seconds):
    """The next TXT record the stand-in is asked to add is answered `seconds` late: whoever
    asks is mid-issuance (holding the entry's lock) for that long."""
    alidns.inject(action="AddDomainRecord", code="", delay=seconds, count=1)


# One worker at a time leaves an entry queued while another instance issues and saves it.
@pytest.mark.parametrize("workers", [1, 4])
def test_due_entries_are_ordered_once_and_served_by_every_instance(cluster, acme_proxy, workers):
    names = [f"e{i}" for i in range(4)]
    instances = cluster.start(names, CERTNOOK_RENEW_CONCURRENCY=workers)
    wait_for(lambda: all(cluster.chain(n) for n in names), timeout=40,
             what="every entry issued: " + cluster.logs())
    # Each instance serves each new certificate, read from the store in etcd.
    for name in names:
        stored = cluster.chain(name)
        for home in instances:
            wait_for(lambda: served_chain(home, name) == stored, timeout=5,
                     what=f"{name} served by {home.url}")
    # Passes after the first leave the entries alone.
    looks = [sum("for renewal:" in line for line in cluster.log(h)) for h in instances]
    wait_for(lambda: all(sum("for renewal:" in line for line in cluster.log(h)) >= n + 2
                         for h, n in zip(instances, looks)), timeout=20, what="two more passes")
    assert orders(acme_proxy) == len(names), cluster.logs()
    assert all(h.proc.poll() is None for h in instances)


def test_refresh_on_another_instance_answers_with_the_issuing_ones_result(cluster, acme_proxy):
    # No renewal pass during the test: the refreshes alone issue.
    a, b = cluster.start(["site"], interval=3600, count=2)
    delay_next_record(cluster.alidns, 5)
    answers = {}
    first = threading.Thread(target=lambda: answers.update(
        a=requests.get(a.url + "/api/v1/refresh", params={"name": "site"}, timeout=120)))
    first.start()
    try:
        # Only a has been asked, so the lock is a's. Under Wine the lock names a's Windows
        # process ID, which the test cannot match to a Linux one.
        wait_for(lambda: cluster.get("v1/locks/site"), timeout=20, what="a issuing")
        assert WINDOWS or cluster.holder("site") is a
        r = requests.get(b.url + "/api/v1/refresh", params={"name": "site"}, timeout=120)
    finally:
        first.join()
    assert answers["a"].content == SUCCESS, cluster.logs()
    assert r.content == SUCCESS, cluster.logs()
    assert any("is being issued by" in line and "waiting for its result" in line
               for line in cluster.log(b)), cluster.logs()
    stored = cluster.chain("site")
    assert served_chain(a, "site") == stored
    assert served_chain(b, "site") == stored
    assert orders(acme_proxy) == 1, cluster.logs()


def take_over(cluster, name, stop, ttl):
    """Waits for an instance to hold `name`'s lock mid-issuance and calls `stop` on it; then
    waits for another instance to take the lock, within the lease TTL and one pass (and a
    second of slack for the passes' grid). Returns (stopped, successor)."""
    delay_next_record(cluster.alidns, 6)
    first = wait_for(lambda: cluster.holder(name), timeout=20, what="an instance issuing")
    # Stopped inside the delayed call, so that no connection of its own is left half made
    # (the test's CA proxy shakes TLS hands one client at a time).
    wait_for(lambda: any(c["action"] == "AddDomainRecord" for c in cluster.alidns.calls()),
             timeout=20, what="the holder's DNS record asked for")
    stop(first)
    stopped_at = time.monotonic()
    successor = wait_for(lambda: (h := cluster.holder(name)) is not None and h is not first and h,
                         timeout=ttl + INTERVAL + 10, what="another instance taking over")
    waited = time.monotonic() - stopped_at
    assert waited <= ttl + INTERVAL + 1, (waited, cluster.logs())
    return first, successor


@pytest.mark.posix_only("kill -9 of the service's process")
def test_killed_holder_is_taken_over_within_its_lease(cluster):
    ttl = 3
    cluster.start(["x"], lease_ttl=ttl)
    killed, successor = take_over(cluster, "x", lambda h: os.kill(h.proc.pid, signal.SIGKILL),
                                  ttl)
    chain = wait_for(lambda: cluster.chain("x"), timeout=30, what="x saved")
    key = cluster.get("v1/entries/x/privkey.pem").decode()
    wait_for(lambda: any(line.startswith("certificate for x saved to ")
                         for line in cluster.log(successor)), timeout=5, what="the successor's save")
    for home in cluster.instances:
        if home is not killed:
            entry = wait_for(lambda: (e := fetch.fetch_entry(home.url, PUBLIC_KEY, "x"))
                             ["fullchain"].encode() == chain and e, timeout=5, what="x served")
            assert entry["key"] == key
            assert_whole(entry)


@pytest.mark.posix_only("SIGSTOP of the service's process")
def test_instance_stopped_past_its_lease_cannot_write(cluster):
    ttl = 3
    cluster.start(["x"], lease_ttl=ttl, count=2)
    stopped, successor = take_over(cluster, "x", lambda h: os.kill(h.proc.pid, signal.SIGSTOP),
                                   ttl)
    try:
        kept = wait_for(lambda: cluster.chain("x"), timeout=30, what="x saved by the successor")
        key = cluster.get("v1/entries/x/privkey.pem")
    finally:
        os.kill(stopped.proc.pid, signal.SIGCONT)
    # The first finds its claim lost and gives its issuance up: it neither answers the
    # challenges nor finalizes a second certificate of the same names at the CA.
    failed = lambda: [line for line in cluster.log(stopped)
                      if "Failed to save certificate" in line or "claim was lost" in line]
    wait_for(failed, timeout=40, what="the first's failed save: " + cluster.logs())
    assert any("lease" in line and "was lost" in line for line in cluster.log(stopped))
    assert cluster.proxy.count("/finalize-order/") == 1, cluster.logs()
    assert any("issuance is given up" in line for line in cluster.log(stopped)), cluster.logs()
    assert cluster.chain("x") == kept and cluster.get("v1/entries/x/privkey.pem") == key
    wait_for(lambda: served_chain(stopped, "x") == kept, timeout=5, what="x served by the first")
    assert stopped.proc.poll() is None and successor.proc.poll() is None


def test_an_account_the_ca_refuses_is_replaced_once_for_the_cluster(cluster, acme_proxy, pebble):
    import json
    from fixtures.processes import stop_process
    from test_first_day import _deactivate
    (first,) = cluster.start(["a"], count=1)
    wait_for(lambda: cluster.chain("a"), timeout=40, what="a issued: " + cluster.logs())
    stop_process(first.proc)
    status, answer = cluster.etcd.post(0, "/v3/kv/range", {
        "key": b64(PREFIX + "v1/shared/.acme-accounts/"),
        "range_end": b64(PREFIX + "v1/shared/.acme-accounts0")})
    assert status == 200 and len(answer.get("kvs") or []) == 1, answer
    _deactivate(pebble, json.loads(base64.b64decode(answer["kvs"][0]["value"])))
    registered = acme_proxy.count("/sign-me-up")
    # One instance after another, each with an entry due, each signing in: the first finds
    # the kept account refused and registers one, which the next finds kept.
    names = ["a"]
    for name in ["b", "c"]:
        names.append(name)
        (home,) = cluster.start(names, count=1)
        wait_for(lambda: cluster.chain(name), timeout=40, what=f"{name} issued: " + cluster.logs())
        stop_process(home.proc)
    assert acme_proxy.count("/sign-me-up") == registered + 1, cluster.logs()
