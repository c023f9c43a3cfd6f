"""`certnook apply` through the provider `use` selects: Tencent Cloud DNSPod and Cloudflare
through their stand-ins (which check signatures and tokens and mirror TXT records into the DNS
Pebble asks), against Pebble."""
import pytest

from conftest import clean_env, run_certnook
from test_apply_command import (HOSTS, check_issued, entry_files, last_message, write_config)

ZONES = ["example.com", "example.net"]
# Someone else's record at a challenge name: clean-up must leave it alone.
FOREIGN = "someone-elses-challenge-value"


class Dnspod:
    use, title = "tencentcloud", "Tencent Cloud DNSPod"
    create, delete = "CreateRecord", "DeleteRecord"

    def __init__(self, fake):
        self.fake = fake

    def reset(self, zones=ZONES, foreign=True):
        records = [{"Domain": "example.com", "SubDomain": "_acme-challenge", "Value": FOREIGN}]
        self.fake.reset(zones=zones, accounts={self.fake.secret_id: self.fake.secret_key},
                        records=records if foreign else [])

    def config(self, good=True):
        return {"use": self.use,
                "tencent": (self.fake.secret_id, self.fake.secret_key if good else "wrong-key")}

    def txt_values(self):
        return sorted(r["Value"] for r in self.fake.records() if r["Type"] == "TXT")

    def actions(self):
        return [c["action"] for c in self.fake.calls()]


class Cloudflare(Dnspod):
    use, title = "cloudflare", "Cloudflare"
    create, delete = "create", "delete"

    def reset(self, zones=ZONES, foreign=True):
        records = [{"name": "_acme-challenge.example.com", "content": f'"{FOREIGN}"'}]
        self.fake.reset(zones=zones, tokens=[self.fake.token], records=records if foreign else [])

    def config(self, good=True):
        return {"use": self.use, "cloudflare": self.fake.token if good else "not-the-token"}

    def txt_values(self):
        return sorted(r["content"].strip('"') for r in self.fake.records() if r["type"] == "TXT")


@pytest.fixture(params=["tencentcloud", "cloudflare"])
def provider(request):
    if request.param == "tencentcloud":
        return Dnspod(request.getfixturevalue("dnspod"))
    return Cloudflare(request.getfixturevalue("cloudflare"))


def apply(workdir, pebble, provider, **extra):
    env = clean_env(**{**pebble.env, **provider.fake.env, **extra})
    return run_certnook(["apply", "site"], cwd=workdir, env=env, timeout=180)


def old_entry(workdir):
    entry = workdir / "cert" / "site"
    entry.mkdir(parents=True)
    for name in ("fullchain.pem", "privkey.pem", "info.json"):
        (entry / name).write_text(f"old {name}\n")
    return entry_files(workdir)


def test_apply_issues_for_base_wildcard_and_second_zone(pebble, provider, workdir):
    provider.reset()
    write_config(workdir, HOSTS, key_id="", secret="", **provider.config())
    r = apply(workdir, pebble, provider)
    err = r.stderr.decode()
    assert r.returncode == 0, err
    check_issued(workdir, pebble, HOSTS)
    assert f"[site] DNS provider: {provider.title}" in err
    # Three records made and three deleted, by id; the foreign one is still there.
    actions = provider.actions()
    assert actions.count(provider.create) == 3 and actions.count(provider.delete) == 3
    assert provider.txt_values() == [FOREIGN]
    assert "testkey" not in err and "cf-test-token" not in err


# case: (on the create call?, how many calls in a row are dropped): each dropped call is
# carried out, then its connection closed unanswered. Four is every attempt the client makes.
DROPS = {"create": (True, 1), "delete": (False, 1), "create-never-answered": (True, 4)}


@pytest.mark.parametrize("case", sorted(DROPS))
def test_lost_answer_to_a_change_does_not_fail_the_issuance(pebble, provider, workdir, case):
    on_create, count = DROPS[case]
    provider.reset()
    write_config(workdir, ["example.com"], key_id="", secret="", **provider.config())
    action = provider.create if on_create else provider.delete
    provider.fake.inject(action=action, drop=True, count=count)
    r = apply(workdir, pebble, provider)
    assert r.returncode == 0, r.stderr.decode()
    check_issued(workdir, pebble, ["example.com"])
    assert provider.txt_values() == [FOREIGN]
    assert provider.actions().count(action) == max(2, count)
    assert "cleaning up failed" not in r.stderr.decode()


FAILURES = {
    # case: (config overrides, hosts, text expected in the last log line)
    "wrong-secret": ({"good": False}, ["example.com"], None),
    "host-in-no-zone": ({}, ["example.com", "www.nowhere.test"],
                        "no zone of this account holds _acme-challenge.www.nowhere.test"),
}
CODES = {"tencentcloud": "tencentcloud: DescribeDomainList: AuthFailure.SignatureFailure: ",
         "cloudflare": "cloudflare: list zones: 10000: Authentication error"}


@pytest.mark.parametrize("case", sorted(FAILURES))
def test_failures_leave_store_and_zones_untouched(pebble, provider, workdir, case):
    conf, hosts, expected = FAILURES[case]
    provider.reset()
    write_config(workdir, hosts, key_id="", secret="", **provider.config(**conf))
    before = old_entry(workdir)
    r = apply(workdir, pebble, provider)
    assert r.returncode == 1, r.stderr.decode()
    assert (expected or CODES[provider.use]) in last_message(r.stderr), r.stderr.decode()
    assert last_message(r.stderr).startswith(provider.use + ":")
    assert entry_files(workdir) == before
    assert provider.txt_values() == [FOREIGN]


@pytest.mark.parametrize("use,conf,message", [
    ("tencentcloud", {"tencent": ("AKIDtest", "")}, "tencentcloud: credentials missing"),
    ("tencentcloud", {"tencent": ("", "testkey")}, "tencentcloud: credentials missing"),
    ("cloudflare", {"cloudflare": ""}, "cloudflare: API token missing"),
])
def test_missing_credentials_are_found_before_any_request(pebble, dnspod, cloudflare, workdir,
                                                          use, conf, message):
    # The Alibaba Cloud keys are set: they must not be used instead.
    write_config(workdir, ["example.com"], use=use, **conf)
    before = old_entry(workdir)
    env = clean_env(**{**pebble.env, **dnspod.env, **cloudflare.env})
    r = run_certnook(["apply", "site"], cwd=workdir, env=env, timeout=60)
    assert r.returncode == 1
    assert last_message(r.stderr) == message, r.stderr.decode()
    assert b"Registering account" not in r.stderr
    assert dnspod.calls() == [] and cloudflare.calls() == []
    assert entry_files(workdir) == before


def dialogue(provider_name, credentials):
    lines = ["", "", provider_name, *credentials, "", "site", "ops@example.com",
             "example.com,*.example.com,www.example.net", "no"]
    return ("\n".join(lines) + "\n").encode()


@pytest.mark.parametrize("use", ["alidns", "tencentcloud", "cloudflare"])
def test_configuration_written_by_the_dialogue_issues(pebble, alidns, dnspod, cloudflare,
                                                      workdir, use):
    alidns.reset(zones=ZONES)
    dnspod.reset(zones=ZONES, accounts={dnspod.secret_id: dnspod.secret_key})
    cloudflare.reset(zones=ZONES, tokens=[cloudflare.token])
    credentials = {"alidns": ["cn-hangzhou", alidns.key_id, alidns.secret],
                   "tencentcloud": [dnspod.secret_id, dnspod.secret_key],
                   "cloudflare": [cloudflare.token]}[use]
    written = run_certnook(["domains"], workdir, input=dialogue(use, credentials))
    assert written.returncode == 0, written.stderr.decode()
    assert f"use: {use}\n" in (workdir / "config.yml").read_text()
    env = clean_env(**{**pebble.env, **alidns.env, **dnspod.env, **cloudflare.env})
    r = run_certnook(["apply", "site"], cwd=workdir, env=env, timeout=180)
    assert r.returncode == 0, r.stderr.decode()
    check_issued(workdir, pebble, HOSTS)
    # Only the chosen provider was asked.
    used = {"alidns": bool(alidns.calls()), "tencentcloud": bool(dnspod.calls()),
            "cloudflare": bool(cloudflare.calls())}
    assert [name for name, asked in used.items() if asked] == [use]
