"""`certnook apply` end to end: Pebble as the CA, the fake Alibaba Cloud DNS API publishing
into pebble-challtestsrv, Pebble's DNS."""
import datetime
import json
import re

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography import x509

from conftest import clean_env, free_port, has_mode, run_certnook
from fixtures.acme_fixtures import BLOCKED_DOMAIN, load_pem_chain, query_txt, verify_chain
from fixtures import config_files
from fixtures.processes import start_challtestsrv

HOSTS = ["example.com", "*.example.com", "www.example.net"]
ZONES = ["example.com", "example.net", BLOCKED_DOMAIN]


def write_config(workdir, hosts, key_id="testid", secret="testsecret", email="ops@example.com",
                 use="alidns", tencent=("", ""), cloudflare=""):
    config_files.write_config(workdir, [("site", email, list(hosts or []))], use=use,
                              ali={"regionid": "", "apikey": key_id, "secretkey": secret},
                              tencent=tencent, cloudflare=cloudflare)


def apply(workdir, pebble, alidns, **extra):
    env = clean_env(**{**pebble.env, **alidns.env, **extra})
    return run_certnook(["apply", "site"], cwd=workdir, env=env, timeout=180)


def last_message(stderr):
    return stderr.decode().rstrip("\n").split("\n")[-1][20:]


# Written by every issuance, failed ones included (test_list.py checks them).
ATTEMPT_FILES = {"last-attempt.json", ".certnook.lock"}


def entry_files(workdir):
    d = workdir / "cert" / "site"
    return {p.name: p.read_bytes() for p in d.iterdir()
            if p.name not in ATTEMPT_FILES} if d.exists() else None


def check_issued(workdir, pebble, hosts):
    entry = workdir / "cert" / "site"
    chain_pem = (entry / "fullchain.pem").read_bytes()
    chain = load_pem_chain(chain_pem)
    assert len(chain) >= 2
    ok, text = verify_chain(pebble, entry / "fullchain.pem", entry / "fullchain.pem", workdir)
    assert ok, text
    leaf = chain[0]
    san = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert sorted(san.get_values_for_type(x509.DNSName)) == sorted(hosts)

    key_pem = (entry / "privkey.pem").read_bytes()
    assert key_pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----")
    assert has_mode(entry / "privkey.pem", 0o600)
    key = serialization.load_pem_private_key(key_pem, None)
    assert isinstance(key, rsa.RSAPrivateKey) and key.key_size == 2048
    assert key.public_key().public_numbers() == leaf.public_key().public_numbers()

    info = json.loads((entry / "info.json").read_text())
    assert info["Cert"]["domain"] == hosts[0]
    assert info["Cert"]["certUrl"] == info["Cert"]["certStableUrl"] != ""
    not_after = datetime.datetime.strptime(info["Info"]["NotAfter"], "%Y-%m-%dT%H:%M:%SZ")
    assert not_after == leaf.not_valid_after
    return key_pem


@pytest.mark.parametrize("ca", ["pebble", "pebble_nonce_reject"])
def test_apply_issues_for_two_zones_with_wildcard(request, ca, alidns, workdir):
    pebble = request.getfixturevalue(ca)
    alidns.reset(zones=ZONES)
    write_config(workdir, HOSTS)
    r = apply(workdir, pebble, alidns)
    assert r.returncode == 0, r.stderr.decode()
    check_issued(workdir, pebble, HOSTS)
    # Every TXT record is gone, from the API's zones and from the DNS Pebble asked.
    assert [rec for rec in alidns.records() if rec.get("Type") == "TXT"] == []
    for name in ("_acme-challenge.example.com.", "_acme-challenge.www.example.net."):
        assert query_txt(pebble.challtestsrv.dns_addr, name) == []
    err = r.stderr.decode()
    for want in ("Registering account", "Obtaining bundled SAN certificate",
                 "Preparing to solve DNS-01", "Waiting for DNS record propagation",
                 "The server validated our request", "Server responded with a certificate"):
        assert "[INFO] " in err and want in err, want
    assert re.search(r"certificate for site saved to cert/site, valid until "
                     r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(3 hosts\)\n$", err), err
    assert "testsecret" not in err


def test_two_calls_share_the_kept_account_but_not_the_key(pebble, alidns, workdir):
    alidns.reset(zones=ZONES)
    write_config(workdir, ["example.com"], email="")
    first = apply(workdir, pebble, alidns)
    assert first.returncode == 0, first.stderr.decode()
    key1 = check_issued(workdir, pebble, ["example.com"])
    second = apply(workdir, pebble, alidns)
    assert second.returncode == 0, second.stderr.decode()
    key2 = check_issued(workdir, pebble, ["example.com"])
    assert key1 != key2

    account = [l for l in first.stderr.decode().splitlines()
               if "Account registered" in l][0].split()[-1]
    assert "Registering account for (no contact)" in first.stderr.decode()
    assert "Registering account" not in second.stderr.decode()
    assert f"Reusing account {account}" in second.stderr.decode()


@pytest.fixture(scope="module")
def silent_dns(tmp_path_factory):
    """A DNS server that never hears of the records: propagation never completes."""
    with start_challtestsrv(tmp_path_factory.mktemp("silent")) as srv:
        yield srv


FAILURES = {
    # case: (config overrides, environment overrides, expected text in the last line)
    "empty-access-key": ({"key_id": ""}, {}, "alicloud: ram role or credentials missing"),
    "other-provider-in-use": ({"key_id": "", "secret": "", "use": "tencent",
                               "tencent": ("id", "key")}, {},
                              "alicloud: ram role or credentials missing"),
    "wrong-secret": ({"secret": "not-the-secret"}, {}, "alicloud:"),
    "host-in-no-zone": ({"hosts": ["example.com", "www.nowhere.test"]}, {}, "nowhere.test"),
    "never-propagates": ({}, {"ALICLOUD_PROPAGATION_TIMEOUT": "3"}, "_acme-challenge.example.com"),
    "ca-refuses-name": ({"hosts": ["example.com", "www." + BLOCKED_DOMAIN]}, {},
                        "urn:ietf:params:acme:error:rejectedIdentifier"),
    "ca-unreachable": ({}, {"CERTNOOK_ACME_DIRECTORY": "unreachable"}, "get directory at"),
    "no-hosts": ({"hosts": []}, {}, "no domains to obtain a certificate for"),
}


@pytest.mark.parametrize("case", sorted(FAILURES))
def test_apply_failures_leave_the_store_untouched(case, pebble, alidns, silent_dns, workdir):
    conf, env, expected = FAILURES[case]
    conf = dict(conf)
    alidns.reset(zones=ZONES)
    write_config(workdir, conf.pop("hosts", ["example.com"]), **conf)
    # A previous certificate in the store must survive the failed issuance.
    entry = workdir / "cert" / "site"
    entry.mkdir(parents=True)
    for name in ("fullchain.pem", "privkey.pem", "info.json"):
        (entry / name).write_text(f"old {name}\n")
    before = entry_files(workdir)
    env = dict(env)
    if env.get("CERTNOOK_ACME_DIRECTORY") == "unreachable":
        env["CERTNOOK_ACME_DIRECTORY"] = f"https://127.0.0.1:{free_port()}/dir"
    if case == "never-propagates":
        env["CERTNOOK_DNS_RESOLVERS"] = silent_dns.dns_addr

    r = apply(workdir, pebble, alidns, **env)
    assert r.returncode == 1, r.stderr.decode()
    assert expected in last_message(r.stderr), r.stderr.decode()
    if case == "never-propagates":  # one line per unsuccessful check, with the time left
        assert re.search(r"\[_acme-challenge\.example\.com\.?\] not yet visible: .*; next check "
                         r"in 1 s, \d s left", r.stderr.decode()), r.stderr.decode()
    if expected.startswith("alicloud: ram role"):
        assert b"Registering account" not in r.stderr  # checked before any account exists
    assert entry_files(workdir) == before
    assert [rec for rec in alidns.records() if rec.get("Type") == "TXT"] == []


PREFLIGHT = {
    # case: (certdir, hosts, account secret, expected text in the last line)
    "certdir-cannot-be-made": ("/proc/nope", ["example.com"], "testsecret",
                               "certificate folder /proc/nope/site is not writable: mkdir /proc/nope"),
    "certdir-is-a-file": ("taken", ["example.com"], "testsecret",
                          "certificate folder taken/site is not writable: mkdir taken"),
    "host-in-no-zone": ("cert", ["example.com", "www.nowhere.test"], "testsecret",
                        "no zone of this account holds _acme-challenge.www.nowhere.test"),
    "wrong-dns-secret": ("cert", ["example.com"], "not-the-secret", "alicloud:"),
    "no-hosts": ("cert", [], "testsecret", "no domains to obtain a certificate for"),
}


@pytest.mark.parametrize("case", sorted(PREFLIGHT))
def test_checks_before_ordering_cost_no_request_to_the_ca(case, pebble, alidns, workdir):
    certdir, hosts, secret, expected = PREFLIGHT[case]
    alidns.reset(zones=ZONES)
    write_config(workdir, hosts, secret=secret)
    text = (workdir / "config.yml").read_text().replace("certdir: cert", f"certdir: {certdir}")
    (workdir / "config.yml").write_text(text)
    (workdir / "taken").write_text("a file where the store should be\n")
    seen = pebble.log_path.read_text()

    r = apply(workdir, pebble, alidns)
    assert r.returncode == 1, r.stderr.decode()
    assert expected in last_message(r.stderr), r.stderr.decode()
    # Pebble heard nothing from us: no directory, no account, no order.
    assert pebble.log_path.read_text() == seen
    assert b"Registering account" not in r.stderr
    assert [c for c in alidns.calls() if c["action"] == "AddDomainRecord"] == []
    assert not (workdir / "cert").exists()  # the probe leaves no folder behind
