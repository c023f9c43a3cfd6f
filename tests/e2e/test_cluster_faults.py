"""Two service instances on a real three-member etcd cluster, with Pebble and the DNS stand-in,
while etcd members die: the API answers every request with a whole entry throughout, a
renewal under way survives the loss of a member and of the leader, and with etcd gone
altogether the entries held in memory are still served, renewals wait, and a due entry is
renewed once etcd is back."""
import base64
import datetime
import json
import re
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import wire_client
from fixtures.config_files import PUBLIC_KEY
from fixtures.etcd_cluster import b64
from fixtures.service_fixtures import wait_for

pytestmark = pytest.mark.posix_only(reason="the etcd cluster runs beside the Linux build")

PREFIX = "/certnook/"
NAMES = ("a", "b")


def entry_key(name, file):
    return f"{PREFIX}v1/entries/{name}/{file}"


def gateway(cluster, path, body):
    """A gateway call to the first live member that answers it; the parsed answer."""
    for i in range(cluster.size):
        if cluster.alive(i):
            status, answer = cluster.post(i, path, body)
            if status == 200:
                return answer
    raise AssertionError(f"no etcd member answers {path}")


def get_value(cluster, key):
    kvs = gateway(cluster, "/v3/kv/range", {"key": b64(key)}).get("kvs") or []
    return base64.b64decode(kvs[0].get("value", "")).decode() if kvs else None


def put_value(cluster, key, value):
    gateway(cluster, "/v3/kv/put", {"key": b64(key), "value": b64(value)})


def delete_key(cluster, key):
    gateway(cluster, "/v3/kv/deleterange", {"key": b64(key)})


def make_due(cluster, name):
    """Rewrites the entry's info.json as a 90-day certificate with 10 days left."""
    text = get_value(cluster, entry_key(name, "info.json"))
    end = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=10)
    start = end - datetime.timedelta(days=90)
    text, n = re.subn(r'"NotAfter":"[^"]*"', f'"NotAfter":"{end:%Y-%m-%dT%H:%M:%SZ}"', text,
                      count=1)
    text, m = re.subn(r'"NotBefore":"[^"]*"', f'"NotBefore":"{start:%Y-%m-%dT%H:%M:%SZ}"', text,
                      count=1)
    assert n == 1 and m == 1, text
    put_value(cluster, entry_key(name, "info.json"), text)


def whole(entry):
    """Whether the fetched entry is one issuance: the key is the chain's leaf's, and info.json
    describes that leaf."""
    try:
        leaf = x509.load_pem_x509_certificate(entry["fullchain"].encode())
        key = serialization.load_pem_private_key(entry["key"].encode(), password=None)
        described = base64.b64decode(json.loads(entry["info"])["Info"]["Raw"])
    except (KeyError, ValueError, TypeError):
        return False
    der = serialization.Encoding.DER
    spki = serialization.PublicFormat.SubjectPublicKeyInfo
    return (leaf.public_key().public_bytes(der, spki) == key.public_key().public_bytes(der, spki)
            and described == leaf.public_bytes(der))


class Fetcher:
    """Fetches every entry from every instance in a loop on its own thread, and keeps what
    failed and what was not one whole issuance."""

    def __init__(self, urls):
        self.urls = urls
        self.failures = []
        self.partial = []
        self.rounds = 0
        self.latest = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            for url in self.urls:
                for name in NAMES:
                    try:
                        entry = wire_client.fetch_entry(url, PUBLIC_KEY, name)
                    except Exception as e:  # every failure counts, whatever its kind
                        self.failures.append((url, name, repr(e)))
                        continue
                    if not whole(entry):
                        self.partial.append((url, name))
                    self.latest[(url, name)] = entry["fullchain"]
            self.rounds += 1
            time.sleep(0.05)

    def rounds_more(self, n, timeout=30):
        start = self.rounds
        wait_for(lambda: self.rounds >= start + n, timeout=timeout, what=f"{n} more rounds")

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=30)


def fetched_everywhere(urls):
    out = {}
    for url in urls:
        for name in NAMES:
            try:
                out[(url, name)] = wire_client.fetch_entry(url, PUBLIC_KEY, name)["fullchain"]
            except (wire_client.ApiError, OSError):
                return None
    return out


def log_count(home, p, text):
    return sum(1 for line in home.log_of(p) if text in line)


def start_all_again(cluster):
    # Together: a member alone has no quorum and never turns healthy.
    for i in range(cluster.size):
        if not cluster.alive(i):
            cluster._spawn(i)
    for i in range(cluster.size):
        cluster.wait_healthy(i)


def test_members_and_then_etcd_lost_under_two_instances(etcd_cluster, make_service_home,
                                                        alidns, request, tmp_path):
    try:
        pebble = request.getfixturevalue("pebble")
    except pytest.FixtureLookupError:
        pytest.skip("the Pebble fixture is not in this build")
    cluster = etcd_cluster
    env = {**alidns.env, **pebble.env, "CERTNOOK_RENEW_INTERVAL": "2",
           "CERTNOOK_STORE": "etcd", "CERTNOOK_ETCD_ENDPOINTS": ",".join(cluster.endpoints),
           "CERTNOOK_ETCD_PREFIX": PREFIX, "CERTNOOK_ETCD_LEASE_TTL": "5"}
    ali = {"regionid": "cn-hangzhou", "apikey": alidns.key_id, "secretkey": alidns.secret}
    homes, procs = [], []
    for n in range(2):
        home = make_service_home(env=env, name=f"instance{n}")
        home.write_config(ali=ali, domains=[{"name": name, "host": [f"{name}.example.com"]}
                                            for name in NAMES])
        homes.append(home)
        procs.append(home.block(stderr_file=tmp_path / f"instance{n}.log"))
    urls = [f"http://127.0.0.1:{home.http_port}" for home in homes]

    # The first pass issues each entry once, by whichever instance claimed it; both serve it.
    first = wait_for(lambda: fetched_everywhere(urls), timeout=90, what="entries on both")
    for name in NAMES:
        assert first[(urls[0], name)] == first[(urls[1], name)]
    saves = {name: sum(log_count(h, p, f"certificate for {name} saved to ")
                       for h, p in zip(homes, procs)) for name in NAMES}
    assert saves == {name: 1 for name in NAMES}, saves

    with Fetcher(urls) as fetcher:
        fetcher.rounds_more(3)
        # A renewal goes on while a follower and then the leader die (each back before the
        # next goes, so the cluster keeps its quorum).
        make_due(cluster, "a")
        leader = cluster.leader()
        assert leader is not None
        follower = next(i for i in range(cluster.size) if i != leader)
        cluster.kill(follower)
        fetcher.rounds_more(5)
        cluster.restart(follower)
        leader = cluster.leader()
        cluster.kill(leader)
        fetcher.rounds_more(5)
        cluster.restart(leader)
        wait_for(lambda: all(fetcher.latest.get((url, "a")) not in (None, first[(url, "a")])
                             for url in urls), timeout=90, what="a renewed on both")
        assert fetcher.failures == []
        assert fetcher.partial == []
        renewed_a = get_value(cluster, entry_key("a", "fullchain.pem"))
        assert all(fetcher.latest[(url, "a")] == renewed_a for url in urls)

        # b is due but held elsewhere (a lock key no lease ends), so nothing renews it before
        # etcd goes; then every member dies.
        lock = f"{PREFIX}v1/locks/b"
        put_value(cluster, lock, "an-instance-elsewhere")
        make_due(cluster, "b")
        waits_before = [log_count(h, p, "Renewals wait: ") for h, p in zip(homes, procs)]
        for i in range(cluster.size):
            cluster.kill(i)
        # Served from memory meanwhile; each instance says its renewals wait.
        for home, p, before in zip(homes, procs, waits_before):
            wait_for(lambda: log_count(home, p, "Renewals wait: ") >= before + 2, timeout=30,
                     what="renewals waiting")
        fetcher.rounds_more(5)
        assert fetcher.failures == []
        assert fetcher.partial == []
        assert all(fetcher.latest[(url, "b")] == first[(url, "b")] for url in urls)

        # etcd back: the lock goes, and b is renewed and served by both.
        start_all_again(cluster)
        delete_key(cluster, lock)
        wait_for(lambda: all(fetcher.latest.get((url, "b")) != first[(url, "b")]
                             for url in urls), timeout=90, what="b renewed after etcd came back")
        fetcher.rounds_more(3)
        assert fetcher.failures == []
        assert fetcher.partial == []
    renewed_b = get_value(cluster, entry_key("b", "fullchain.pem"))
    assert all(fetcher.latest[(url, "b")] == renewed_b for url in urls)
    assert all(p.poll() is None for p in procs)
