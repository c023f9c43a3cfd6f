#!/usr/bin/python3
"""Cluster mode's figures, for bench/cluster-bench: a three-member etcd on loopback, Pebble and
the fake Alibaba Cloud DNS API.

1. The cert route on the store in etcd beside the folder store: wrk with one reused token and
   with a fresh token per request, against one service each over the same entries.
2. Lock hand-over after kill -9: an instance holding an entry's lock mid-issuance (its DNS
   record never propagates) is killed; the time until another instance holds the lock.
3. One renewal pass over 100 due entries with 1 and with 3 instances: the wall time from the
   instances' start until every entry is saved in etcd.

Usage: bench/cluster_bench.py CERTNOOK_BINARY
Settings: BENCH_SECONDS (10, per wrk run), BENCH_CONNECTIONS (16), WRK_THREADS (2),
          BENCH_HANDOVERS (10), BENCH_LEASE_TTL (15), BENCH_ENTRIES (100),
          BENCH_PARTS (route,handover,pass: which of the three to run)."""
import base64
import json
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import free_port  # noqa: E402
from fixtures.etcd_cluster import EtcdCluster, b64  # noqa: E402

BIN = pathlib.Path(sys.argv[1]).resolve()
SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
CONNS = int(os.environ.get("BENCH_CONNECTIONS", "16"))
WRK_THREADS = os.environ.get("WRK_THREADS", "2")
HANDOVERS = int(os.environ.get("BENCH_HANDOVERS", "10"))
LEASE_TTL = int(os.environ.get("BENCH_LEASE_TTL", "15"))
ENTRIES = int(os.environ.get("BENCH_ENTRIES", "100"))

work = pathlib.Path(tempfile.mkdtemp(prefix="certnook-cluster-bench."))
procs = []
instances = []


def log(text):
    print(text, file=sys.stderr, flush=True)


def wait_port(port, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1)
            return
        except urllib.error.HTTPError:
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def issuance_env(propagating, zones=()):
    """Starts Pebble and the fake DNS API (for example.com and `zones`); the service's
    environment for them."""
    env_file = work / ("issuance-%s.env" % ("ok" if propagating else "hangs"))
    args = ["/usr/bin/python3", str(REPO / "bench" / "api_bench_issuance.py"), str(env_file)]
    if propagating:
        args.append("--propagating")
    procs.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True,
                                  env={**os.environ, "BENCH_ZONES": ",".join(zones)}))
    for _ in range(600):
        if env_file.exists() and env_file.stat().st_size:
            break
        time.sleep(0.1)
    return dict(line.split("=", 1) for line in env_file.read_text().splitlines())


class Instance:
    def __init__(self, home, env):
        self.home = home
        self.port = free_port()
        self.proc = subprocess.Popen(
            [str(BIN), "block"], cwd=home,
            env={**clean_env(), **env, "CERTNOOK_HTTP_PORT": str(self.port),
                 "CERTNOOK_HTTP_MODE": "release"},
            stdout=subprocess.DEVNULL, stderr=open(home / "service.err", "ab"),
            stdin=subprocess.DEVNULL)
        instances.append(self)
        wait_port(self.port)

    def kill(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait()


def clean_env():
    return {k: v for k, v in os.environ.items()
            if not k.startswith(("CERTNOOK_", "ALICLOUD_", "GO_DAEMON"))}


def make_home(name, template=None):
    home = work / name
    if template:
        shutil.copytree(template, home)
    else:
        home.mkdir()
    return home


def config_with(home, entries, zone=lambda name: "example.com"):
    """Rewrites the home's config.yml (from api_bench_setup.py) to hold `entries`, each a host
    `<entry>.<zone(entry)>`."""
    text = (home / "config.yml").read_text()
    head, rest = text.split("domains:\n", 1)
    encrypt = rest[rest.index("encrypt:"):]
    domains = "".join("    - name: %s\n      email: ops@example.com\n      host: [%s.%s]\n"
                      % (n, n, zone(n)) for n in entries)
    (home / "config.yml").write_text(head + "domains:\n" + domains + encrypt)


def etcd_env(cluster, prefix):
    return {"CERTNOOK_STORE": "etcd", "CERTNOOK_ETCD_ENDPOINTS": ",".join(cluster.endpoints),
            "CERTNOOK_ETCD_PREFIX": prefix, "CERTNOOK_ETCD_LEASE_TTL": str(LEASE_TTL)}


def etcd_get(cluster, key):
    status, answer = cluster.post(0, "/v3/kv/range", {"key": b64(key)})
    kvs = answer.get("kvs") or []
    return base64.b64decode(kvs[0]["value"]).decode() if kvs else None


def etcd_count(cluster, prefix, suffix):
    status, answer = cluster.post(0, "/v3/kv/range", {
        "key": b64(prefix), "range_end": b64(prefix[:-1] + chr(ord(prefix[-1]) + 1)),
        "keys_only": True})
    return sum(base64.b64decode(kv["key"]).decode().endswith(suffix)
               for kv in answer.get("kvs") or [])


def wrk(url, *extra):
    out = subprocess.run(["wrk", f"-t{WRK_THREADS}", f"-c{CONNS}", f"-d{SECONDS}s", "--latency",
                          *extra, url], capture_output=True, text=True,
                         env={**os.environ, "WRK_THREADS": WRK_THREADS}).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p99, int(bad.group(1)) if bad else 0


def cert_route(cluster):
    log("== the cert route: folder store and etcd store")
    template = make_home("cert-route")
    subprocess.run(["/usr/bin/python3", str(REPO / "bench" / "api_bench_setup.py"),
                    str(template), "100000"], check=True, stdout=subprocess.DEVNULL)
    reused = (template / "reused.path").read_text().strip()
    etcd_home = make_home("cert-route-etcd", template)
    env = etcd_env(cluster, "/bench-route/")
    subprocess.run([str(BIN), "store", "copy", "folder", "etcd"], cwd=etcd_home,
                   env={**clean_env(), **env}, check=True, capture_output=True)
    shutil.rmtree(etcd_home / "cert")
    rows = {}
    for label, home, extra in (("folder", template, {}), ("etcd", etcd_home, env)):
        inst = Instance(home, extra)
        base = f"http://127.0.0.1:{inst.port}"
        try:
            rows[label] = {"reused": wrk(base + reused),
                           "fresh": wrk(base + "/", "-s", str(template / "fresh.lua"))}
        finally:
            inst.kill(signal.SIGTERM)
    print("\ncert route, %d s per run, %d connections, %s wrk threads, %d CPUs"
          % (SECONDS, CONNS, WRK_THREADS, os.cpu_count()))
    print("%-22s %14s %10s %14s %10s %8s" % ("run", "folder req/s", "p99", "etcd req/s", "p99",
                                             "etcd/folder"))
    for run in ("reused", "fresh"):
        f, e = rows["folder"][run], rows["etcd"][run]
        print("%-22s %14.0f %10s %14.0f %10s %8.2f" % (
            "cert, %s token" % run, f[0], f[1], e[0], e[1], e[0] / f[0]))
        for label, r in (("folder", f), ("etcd", e)):
            if r[2]:
                print("    %s: %d answers not 2xx" % (label, r[2]))


def handovers(cluster, hanging_env):
    log("== lock hand-over after kill -9 (lease TTL %d s), %d times" % (LEASE_TTL, HANDOVERS))
    template = make_home("handover")
    subprocess.run(["/usr/bin/python3", str(REPO / "bench" / "api_bench_setup.py"),
                    str(template), "1"], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(template / "cert")
    prefix = "/bench-handover/"
    times = []
    for i in range(HANDOVERS):
        name = f"h{i}"
        homes = [make_home(f"handover-{i}-{side}", template) for side in "ab"]
        for home in homes:
            config_with(home, [name])
        env = {**hanging_env, **etcd_env(cluster, prefix), "CERTNOOK_RENEW_CONCURRENCY": "1"}
        holder = Instance(homes[0], {**env, "CERTNOOK_RENEW_INTERVAL": "3600"})
        refresh = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "600",
                                    f"http://127.0.0.1:{holder.port}/api/v1/refresh?name={name}"])
        lock = prefix + "v1/locks/" + name
        while not (etcd_get(cluster, lock) or "").count(f"pid {holder.proc.pid} "):
            time.sleep(0.02)
        other = Instance(homes[1], {**env, "CERTNOOK_RENEW_INTERVAL": "1"})
        time.sleep(1.5)  # its first look has left the held entry alone
        holder.kill()
        killed = time.monotonic()
        while not (etcd_get(cluster, lock) or "").count(f"pid {other.proc.pid} "):
            time.sleep(0.02)
        times.append(time.monotonic() - killed)
        log("   %s: %.2f s" % (name, times[-1]))
        other.kill()
        refresh.kill()
        refresh.wait()
    print("\nlock hand-over after kill -9, lease TTL %d s, the other instance looking every 1 s"
          % LEASE_TTL)
    print("%-22s %8.2f s" % ("median (of %d)" % len(times), statistics.median(times)))
    print("%-22s %8.2f s" % ("max", max(times)))


def renewal_pass(cluster, issuing_env):
    template = make_home("pass")
    subprocess.run(["/usr/bin/python3", str(REPO / "bench" / "api_bench_setup.py"),
                    str(template), "1"], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(template / "cert")
    names = [f"p{i}" for i in range(ENTRIES)]
    # One registered domain each: the CA's 50 per registered domain and week do not bind.
    config_with(template, names, zone=lambda name: f"z{name}.com")
    results = {}
    for count in (1, 3):
        log("== one renewal pass over %d due entries, %d instance(s)" % (ENTRIES, count))
        prefix = f"/bench-pass-{count}/"
        env = {**issuing_env, **etcd_env(cluster, prefix), "CERTNOOK_RENEW_INTERVAL": "1"}
        started = time.monotonic()
        instances = [Instance(make_home(f"pass-{count}-{i}", template), env)
                     for i in range(count)]
        try:
            while etcd_count(cluster, prefix + "v1/entries/", "/fullchain.pem") < ENTRIES:
                if time.monotonic() - started > 1800:
                    raise RuntimeError("the pass did not end in 30 minutes")
                time.sleep(0.2)
            results[count] = time.monotonic() - started
        finally:
            for inst in instances:
                inst.kill(signal.SIGTERM)
    print("\none renewal pass over %d due entries (4 workers per instance), wall time" % ENTRIES)
    for count, seconds in results.items():
        print("%-22s %8.1f s" % ("%d instance%s" % (count, "" if count == 1 else "s"), seconds))


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parts = os.environ.get("BENCH_PARTS", "route,handover,pass").split(",")
    try:
        with EtcdCluster(3) as cluster:
            if "route" in parts:
                cert_route(cluster)
            if "handover" in parts:
                handovers(cluster, issuance_env(propagating=False))
            if "pass" in parts:
                renewal_pass(cluster, issuance_env(True, [f"zp{i}.com" for i in range(ENTRIES)]))
    finally:
        for inst in instances:
            inst.kill()
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
