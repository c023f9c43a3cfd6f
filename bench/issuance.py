#!/usr/bin/python3
"""Issuance benchmark: wall time of one order for 1, 5 and 20 host names on Pebble
(PEBBLE_VA_NOSLEEP=1), certnook beside uacme on the same Pebble in the same run.

Three rounds:
  protocol     certnook-acme-issue and uacme, both publishing straight into pebble-challtestsrv
               with no propagation wait: the ACME work alone.
  propagation  both wait for their records the way a propagation check does, one polling
               interval (--interval) and then a check every interval: certnook for all records
               together, uacme's hook for one host after the other, as uacme runs them.
  apply        `certnook apply` itself: records published through the fake Alibaba Cloud DNS
               API (tests/e2e/fakes/fake_alidns.py, mirroring into challtestsrv) and checked
               with real DNS queries, polling interval --interval; uacme as in "propagation".

Last, the goal's row: 1-host issuance time / uacme's in the protocol round (polling interval
0), as first recorded ("now") or measured in this run with --baseline's build, beside this
build's figure ("new").

Usage: bench/issuance.py [--runs 3] [--interval 1] [--sizes 1,5,20] [--rounds protocol,...]
                         [--baseline OTHER_BUILD_DIR]
Build first (scripts/build); CERTNOOK_BUILD names another build directory.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

TOP = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests" / "e2e"))
import requests  # noqa: E402
from conftest import free_port  # noqa: E402
from fixtures.acme_fixtures import start_pebble  # noqa: E402
from fixtures.processes import start_challtestsrv  # noqa: E402

BUILD = pathlib.Path(os.environ.get("CERTNOOK_BUILD", TOP / "build")).resolve()
HOOK = TOP / "bench" / "issuance_uacme_hook.py"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def names(count, tag):
    return [f"h{i}.{tag}.bench.example" for i in range(count)]


def run_certnook(pebble, work, hosts, interval, build=BUILD):
    out = work / "certnook"
    out.mkdir()
    env = dict(os.environ, **pebble.env)
    cmd = [str(build / "certnook-acme-issue"), pebble.challtestsrv.mgmt_url, str(out),
           "--wait", str(interval), *hosts]
    start = time.monotonic()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
    took = time.monotonic() - start
    if r.returncode != 0:
        raise RuntimeError("certnook failed:\n" + r.stderr)
    return took


def start_fake_alidns(work, challtestsrv):
    port = free_port()
    log = open(work / "fake_alidns.log", "w")
    proc = subprocess.Popen(
        ["/usr/bin/python3", str(TOP / "tests" / "e2e" / "fakes" / "fake_alidns.py"), "--port",
         str(port), "--challtestsrv", challtestsrv.mgmt_url, "--account", "benchid:benchsecret",
         "--zone", "bench.example"], stdout=log, stderr=log)
    url = f"http://127.0.0.1:{port}/"
    deadline = time.time() + 15
    while True:
        try:
            requests.post(url + "_fake/state", json={}, timeout=1)
            return proc, url
        except requests.RequestException:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


CONFIG = """\
use: alidns
certdir: cert
provider:
    ali:
        regionid: ''
        apikey: benchid
        secretkey: benchsecret
domains:
    - name: bench
      email: ''
      host:
{hosts}encrypt:
    prikey: ''
    pubkey: ''
"""


def run_apply(pebble, work, hosts, interval, alidns_url):
    d = work / "apply"
    d.mkdir()
    (d / "config.yml").write_text(CONFIG.format(hosts="".join(f"        - {h}\n" for h in hosts)))
    os.chmod(d / "config.yml", 0o600)
    env = dict(os.environ, **pebble.env, CERTNOOK_ALIDNS_ENDPOINT=alidns_url,
               CERTNOOK_DNS_RESOLVERS=pebble.challtestsrv.dns_addr,
               ALICLOUD_POLLING_INTERVAL=str(interval))
    start = time.monotonic()
    r = subprocess.run([str(BUILD / "certnook"), "apply", "bench"], cwd=d, env=env,
                       capture_output=True, text=True, timeout=600)
    took = time.monotonic() - start
    if r.returncode != 0:
        raise RuntimeError("certnook apply failed:\n" + r.stderr)
    return took


def run_uacme(pebble, work, hosts, interval, bundle):
    conf = work / "uacme"
    conf.mkdir()
    env = dict(os.environ, CHALLTESTSRV_URL=pebble.challtestsrv.mgmt_url,
               CHALLTESTSRV_DNS=pebble.challtestsrv.dns_addr, PROPAGATION_WAIT=str(interval))
    # uacme's libcurl trusts only the system bundle: show it one with Pebble's TLS root, in a
    # mount namespace of its own so nothing outside changes.
    base = ["unshare", "-m", "sh", "-c",
            f'mount --bind "{bundle}" {SYSTEM_BUNDLE} && exec "$@"', "uacme",
            "uacme", "-a", pebble.directory, "-c", str(conf), "-t", "RSA", "-b", "2048",
            "-h", str(HOOK), "-y"]
    start = time.monotonic()
    for args in (["new"], ["issue", *hosts]):
        r = subprocess.run(base + args, env=env, capture_output=True, text=True, timeout=900)
        if r.returncode != 0:
            raise RuntimeError(f"uacme {args[0]} failed:\n{r.stdout}{r.stderr}")
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--interval", type=int, default=1, help="polling interval, seconds")
    ap.add_argument("--sizes", default="1,5,20")
    ap.add_argument("--rounds", default="protocol,propagation,apply")
    ap.add_argument("--baseline", type=pathlib.Path,
                    help="another build directory, measured for the goal's 'now' column")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    work = pathlib.Path(tempfile.mkdtemp(prefix="certnook-bench-"))
    try:
        with start_challtestsrv(work) as cts, start_pebble(cts, work / "pebble") as pebble:
            alidns, alidns_url = start_fake_alidns(work, cts)
            bundle = work / "bundle.pem"
            bundle.write_bytes(pathlib.Path(SYSTEM_BUNDLE).read_bytes() +
                               pathlib.Path(pebble.tls_root).read_bytes())
            print(f"# {time.strftime('%Y-%m-%d')} {os.uname().machine} {os.cpu_count()} CPUs, "
                  f"median of {args.runs} runs, polling interval {args.interval} s")
            print(f"{'round':<12} {'names':>5} {'certnook s':>11} {'uacme s':>9} "
                  f"{'uacme/certnook':>15}")
            goal_row = {"now": "1.5 (recorded)", "new": "-"}
            rounds = (("protocol", 0), ("propagation", args.interval), ("apply", args.interval))
            for round_name, interval in rounds:
                if round_name not in args.rounds.split(","):
                    continue
                for n in sizes:
                    ours, theirs = [], []
                    for _ in range(args.runs):
                        tag = uuid.uuid4().hex[:10]
                        d = work / tag
                        d.mkdir()
                        if round_name == "apply":
                            ours.append(run_apply(pebble, d, names(n, tag + "c"), interval,
                                                  alidns_url))
                        else:
                            ours.append(run_certnook(pebble, d, names(n, tag + "c"), interval))
                        theirs.append(run_uacme(pebble, d, names(n, tag + "u"), interval, bundle))
                    a, b = statistics.median(ours), statistics.median(theirs)
                    print(f"{round_name:<12} {n:>5} {a:>11.2f} {b:>9.2f} {b / a:>15.2f}",
                          flush=True)
                    if round_name == "protocol" and n == 1:
                        goal_row["new"] = f"{a / b:.2f}"
                        if args.baseline:
                            base = []
                            for _ in range(args.runs):
                                tag = uuid.uuid4().hex[:10]
                                (work / tag).mkdir()
                                base.append(run_certnook(pebble, work / tag, names(1, tag + "b"),
                                                         0, args.baseline.resolve()))
                            goal_row["now"] = f"{statistics.median(base) / b:.2f}"
                            print(f"{'baseline':<12} {n:>5} {statistics.median(base):>11.2f}",
                                  flush=True)
            alidns.terminate()
            alidns.wait()
            print()
            print(f"| {'figure':<44} | {'now':<17} | {'goal':<8} | {'new':<9} |")
            print(f"|{'-' * 46}|{'-' * 19}|{'-' * 10}|{'-' * 11}|")
            print(f"| {'1-host issuance / uacme, polling interval 0':<44} | {goal_row['now']:<17} "
                  f"| {'≤ 1.0':<8} | {goal_row['new']:<9} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
