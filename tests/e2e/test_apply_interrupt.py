"""`certnook apply` stopped mid-issuance, with Pebble as the CA and the DNS API stand-ins:
Ctrl-C (SIGINT) or SIGTERM while the challenge records are published removes them and says so;
a process killed outright leaves them, `list` names them, and the next issuance removes them."""
import json
import signal
import subprocess

import pytest

from conftest import BIN, clean_env, program, run_certnook
from fixtures import config_files
from fixtures.service_fixtures import wait_for
from test_apply_providers import Cloudflare, Dnspod

pytestmark = pytest.mark.posix_only(reason="signals sent to the process by the test")

HOSTS = ["example.com", "www.example.com"]


class Alidns:
    use, prefix = "alidns", "ALICLOUD"

    def __init__(self, fake):
        self.fake = fake

    def reset(self):
        self.fake.reset()

    def config(self):
        return {"ali": {"regionid": "", "apikey": "testid", "secretkey": "testsecret"}}

    def txt_values(self):
        return sorted(r["Value"] for r in self.fake.records() if r["Type"] == "TXT")


class DnspodApi(Dnspod):
    prefix = "TENCENTCLOUD"


class CloudflareApi(Cloudflare):
    prefix = "CLOUDFLARE"


@pytest.fixture(params=["alidns", "tencentcloud", "cloudflare"])
def provider(request):
    kind = {"alidns": (Alidns, "alidns"), "tencentcloud": (DnspodApi, "dnspod"),
            "cloudflare": (CloudflareApi, "cloudflare")}[request.param]
    return kind[0](request.getfixturevalue(kind[1]))


def write_config(workdir, provider):
    settings = provider.config()
    settings["use"] = provider.use
    config_files.write_config(workdir, [("site", "ops@example.com", HOSTS)], **settings)


def env_of(pebble, provider, long_wait=False):
    # The propagation wait starts with a pause of the polling interval: the issuance sits in
    # it, its records published, until the test acts.
    wait = {f"{provider.prefix}_POLLING_INTERVAL": "300",
            f"{provider.prefix}_PROPAGATION_TIMEOUT": "600",
            f"{provider.prefix}_HTTP_TIMEOUT": "120"} if long_wait else {}
    return clean_env(**{**pebble.env, **provider.fake.env, **wait})


def start_apply(workdir, pebble, provider, err_path, before=()):
    err = open(err_path, "wb")
    proc = subprocess.Popen(program(BIN, "apply", "site"), cwd=workdir,
                            env=env_of(pebble, provider, long_wait=True),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    # Both records published, and the wait for them begun.
    wait_for(lambda: len(provider.txt_values()) == len(before) + len(HOSTS) and
             "Waiting for DNS record propagation" in err_path.read_text(), timeout=60,
             what="the challenge records published: " + err_path.read_text())
    return proc


def list_entry(workdir, provider):
    env = clean_env(**provider.fake.env)
    r = run_certnook(["list"], cwd=workdir, env=env)
    assert r.returncode == 0, r.stderr.decode()
    fields = r.stdout.decode().splitlines()[0].split("\t")
    j = run_certnook(["list", "--json"], cwd=workdir, env=env)
    return fields, json.loads(j.stdout)[0], r.stderr.decode()


@pytest.mark.parametrize("sig, code, name", [(signal.SIGINT, 130, "SIGINT"),
                                             (signal.SIGTERM, 143, "SIGTERM")])
def test_stop_signal_removes_the_published_records_and_says_so(workdir, pebble, alidns, sig,
                                                               code, name):
    provider = Alidns(alidns)
    write_config(workdir, provider)
    proc = start_apply(workdir, pebble, provider, workdir / "apply.err")
    proc.send_signal(sig)
    assert proc.wait(timeout=30) == code
    err = (workdir / "apply.err").read_text()
    assert f"Stopped by {name}: the challenge records the issuance published were removed" in err
    assert provider.txt_values() == []
    # Nothing was issued, nothing is noted as left, and no attempt is kept for a stop.
    fields, entry, _ = list_entry(workdir, provider)
    assert fields[10] == "-" and entry["challengeRecordsLeft"] == []
    assert not (workdir / "cert" / "site" / "fullchain.pem").exists()


def test_records_left_by_a_killed_issuance_are_listed_and_removed_by_the_next(workdir, pebble,
                                                                             provider):
    provider.reset()
    before = provider.txt_values()  # someone else's record, which stays
    write_config(workdir, provider)
    first = run_certnook(["apply", "site"], cwd=workdir, env=env_of(pebble, provider),
                         timeout=180)
    assert first.returncode == 0, first.stderr.decode()
    chain = (workdir / "cert" / "site" / "fullchain.pem").read_bytes()

    proc = start_apply(workdir, pebble, provider, workdir / "killed.err", before)
    proc.kill()
    proc.wait(timeout=10)
    assert len(provider.txt_values()) == len(before) + len(HOSTS)
    fields, entry, warning = list_entry(workdir, provider)
    names = sorted(f"_acme-challenge.{h}" for h in HOSTS)
    assert sorted(n.rstrip(".") for n in fields[10].split(",")) == names
    assert sorted(n.rstrip(".") for n in entry["challengeRecordsLeft"]) == names
    assert "challenge records left at the DNS provider" in warning

    again = run_certnook(["apply", "site"], cwd=workdir, env=env_of(pebble, provider),
                         timeout=180)
    assert again.returncode == 0, again.stderr.decode()
    assert "that an earlier issuance left at the DNS provider" in again.stderr.decode()
    assert provider.txt_values() == before
    assert (workdir / "cert" / "site" / "fullchain.pem").read_bytes() != chain
    fields, entry, warning = list_entry(workdir, provider)
    assert fields[10] == "-" and entry["challengeRecordsLeft"] == [] and warning == ""


# A DNS API that hangs in the clean-up: a second Ctrl-C ends the wait at once, and without one
# the clean-up's bound does; either way the records are said to be left, and `list` names them.
@pytest.mark.parametrize("second", [True, False], ids=["second-ctrl-c", "bound"])
def test_a_stuck_clean_up_ends_and_says_what_is_left(workdir, pebble, alidns, second):
    provider = Alidns(alidns)
    write_config(workdir, provider)
    # Issued once: a first issuance has no entry in the store to note its records in.
    first = run_certnook(["apply", "site"], cwd=workdir, env=env_of(pebble, provider),
                         timeout=180)
    assert first.returncode == 0, first.stderr.decode()
    err_path = workdir / "apply.err"
    proc = start_apply(workdir, pebble, provider, err_path)
    # Every listing the clean-up makes hangs past the process's bound (but not the API
    # time-out, so the answer is waited for).
    alidns.inject(action="DescribeSubDomainRecords", code="", delay=90, count=4)
    proc.send_signal(signal.SIGINT)
    wait_for(lambda: "SIGINT: stopping the issuance" in err_path.read_text(), timeout=10,
             what="the first signal's line")
    if second:
        proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=60) == 130
    err = err_path.read_text()
    said = ("SIGINT again: stopping at once; 2 challenge record(s) are left" if second
            else "Stopped by SIGINT: 2 challenge record(s) were not removed in 15 s")
    assert said in err, err
    assert len(provider.txt_values()) == len(HOSTS)
    fields, entry, _ = list_entry(workdir, provider)
    assert sorted(n.rstrip(".") for n in entry["challengeRecordsLeft"]) == sorted(
        f"_acme-challenge.{h}" for h in HOSTS)
