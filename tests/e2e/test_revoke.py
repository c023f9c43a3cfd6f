"""`certnook revoke` end to end against Pebble: the CA's own view of the certificate (its
management port's revocation status), the store's revoked.json, and the renewal after it."""
import datetime
import json

import pytest
import requests
from cryptography import x509

import wire_client as fetch
from api_helpers import ApiService
from conftest import clean_env, free_port, run_certnook
from fixtures import config_files
from fixtures.config_files import PUBLIC_KEY
from fixtures.service_fixtures import wait_for
from test_service_metrics import parse, value

HOSTS = ["example.com", "*.example.com"]
ALI = {"regionid": "", "apikey": "testid", "secretkey": "testsecret"}


def write_config(workdir, email="ops@example.com", extra=()):
    config_files.write_config(workdir, [("site", email, HOSTS), *extra], ali=ALI)


def certnook(workdir, pebble, alidns, *args, **extra):
    env = clean_env(**{**pebble.env, **alidns.env, **extra})
    return run_certnook(list(args), cwd=workdir, env=env, timeout=180)


def last_message(r):
    return r.stderr.decode().rstrip("\n").split("\n")[-1][20:]


def entry(workdir):
    return workdir / "cert" / "site"


def leaf(workdir):
    return x509.load_pem_x509_certificate((entry(workdir) / "fullchain.pem").read_bytes())


def ca_status(pebble, cert):
    return json.loads(pebble.get(f"/cert-status-by-serial/{cert.serial_number:x}"))


def revoked_record(workdir):
    path = entry(workdir) / "revoked.json"
    return json.loads(path.read_text()) if path.exists() else None


@pytest.fixture
def issued(workdir, pebble, alidns):
    alidns.reset(zones=["example.com", "example.org"])
    write_config(workdir)
    r = certnook(workdir, pebble, alidns, "apply", "site")
    assert r.returncode == 0, r.stderr.decode()
    return leaf(workdir)


def test_revoke_renews_and_records_until_the_save_after_next(workdir, pebble, alidns, issued):
    # The apply's own record goes, so that only the revoke's re-issue can bring one back.
    (entry(workdir) / "last-attempt.json").unlink()
    r = certnook(workdir, pebble, alidns, "revoke", "site")
    assert r.returncode == 0, r.stderr.decode()
    old = ca_status(pebble, issued)
    # Unspecified goes as no reason at all, which Pebble shows as none.
    assert old["Status"] == "Revoked" and old.get("Reason", 0) == 0
    # A new certificate at once, one the CA still holds valid.
    renewed = leaf(workdir)
    assert renewed.serial_number != issued.serial_number
    assert ca_status(pebble, renewed)["Status"] == "Valid"
    record = revoked_record(workdir)
    assert record["serial"] == f"{issued.serial_number:x}"
    assert record["reason"] == "unspecified" and record["reasonCode"] == 0
    assert record["notAfter"] == issued.not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ")
    assert "certificate for site saved" in r.stderr.decode()

    # The new certificate is recorded as any issuance is.
    attempt = json.loads((entry(workdir) / "last-attempt.json").read_text())
    assert attempt["result"] == "ok" and attempt["at"] >= record["revokedAt"]

    # The next save replaces the renewed certificate: the record of the revoked one goes.
    r = certnook(workdir, pebble, alidns, "apply", "site")
    assert r.returncode == 0, r.stderr.decode()
    assert revoked_record(workdir) is None


def test_revoke_no_renew_keeps_the_certificate_and_refuses_a_second_time(workdir, pebble, alidns,
                                                                       issued):
    chain = (entry(workdir) / "fullchain.pem").read_bytes()
    r = certnook(workdir, pebble, alidns, "revoke", "site", "--reason", "keyCompromise",
                 "--no-renew")
    assert r.returncode == 0, r.stderr.decode()
    assert ca_status(pebble, issued)["Reason"] == 1
    assert (entry(workdir) / "fullchain.pem").read_bytes() == chain
    assert revoked_record(workdir)["reason"] == "keyCompromise"

    r = certnook(workdir, pebble, alidns, "revoke", "site", "--no-renew")
    assert r.returncode == 1
    assert "already revoked" in last_message(r)
    assert "alreadyRevoked" in last_message(r)

    # The save that replaces the revoked certificate keeps its record beside the new one; the
    # save after that drops it.
    for kept in (True, False):
        r = certnook(workdir, pebble, alidns, "apply", "site")
        assert r.returncode == 0, r.stderr.decode()
        assert (revoked_record(workdir) is not None) == kept


def listed(workdir, pebble, alidns):
    """The entry as `list --json` shows it, and its tab-separated line."""
    r = certnook(workdir, pebble, alidns, "list", "--json")
    assert r.returncode == 0, r.stderr.decode()
    site = {e["name"]: e for e in json.loads(r.stdout)}["site"]
    r = certnook(workdir, pebble, alidns, "list")
    assert r.returncode == 0, r.stderr.decode()
    return site, r.stdout.decode().splitlines()[0].split("\t")


def served(workdir, pebble, alidns):
    """What the running service says of the entry: its revocation metric, and the log lines
    of one answer of the cert route."""
    port = free_port()
    with ApiService(workdir, CERTNOOK_METRICS_ADDR=f"127.0.0.1:{port}",
                    **pebble.env, **alidns.env) as s:
        wait_for(lambda: "Metrics at http://127.0.0.1:%d/metrics" % port in s.stderr(),
                 what="the metrics listener")
        page = requests.get(f"http://127.0.0.1:{port}/metrics", timeout=10).text
        answer = fetch.fetch_entry(s.url, PUBLIC_KEY, "site")
        assert answer["fullchain"] == (entry(workdir) / "fullchain.pem").read_text()
        log = s.stderr()  # said before the answer went out
    return value(parse(page), "certnook_certificate_revoked_seconds", entry="site"), log


def test_a_revoked_certificate_shows_as_revoked_until_a_new_one_is_saved(workdir, pebble,
                                                                        alidns, issued):
    r = certnook(workdir, pebble, alidns, "revoke", "site", "--reason", "superseded",
                 "--no-renew")
    assert r.returncode == 0, r.stderr.decode()
    record = revoked_record(workdir)
    serial = f"{issued.serial_number:x}"
    at = datetime.datetime.strptime(record["revokedAt"], "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)

    site, row = listed(workdir, pebble, alidns)
    assert (site["state"], site["reason"]) == ("revoked", "revoked")
    assert site["revoked"] == {"at": record["revokedAt"], "serial": serial,
                               "reason": "superseded"}
    # --no-renew leaves the renewal to the usual rule: not at once.
    assert site["due"] is False
    assert len(row) == 11 and row[5] == "revoked" and row[9] == record["revokedAt"]

    revoked_at, log = served(workdir, pebble, alidns)
    assert revoked_at == at.timestamp()
    # Still handed out (the README's --no-renew), but never silently.
    assert (f"[WARNING] [site] the API hands out certificate {serial}, revoked at the CA at "
            f"{record['revokedAt']} (reason superseded)") in log

    # A new certificate ends it, though revoked.json stays beside it until the save after.
    r = certnook(workdir, pebble, alidns, "apply", "site")
    assert r.returncode == 0, r.stderr.decode()
    assert revoked_record(workdir) is not None
    site, row = listed(workdir, pebble, alidns)
    assert (site["state"], site["reason"], site["revoked"]) == ("valid", "lifetime", None)
    assert row[5] == "lifetime" and row[9] == "-"
    revoked_at, log = served(workdir, pebble, alidns)
    assert revoked_at == 0
    assert "the API hands out certificate" not in log


def test_the_ca_refuses_a_reason(workdir, acme_proxy, alidns):
    # Pebble takes every reason the command offers: the proxy answers as a stricter CA would.
    alidns.reset(zones=["example.com"])
    write_config(workdir)
    r = certnook(workdir, acme_proxy, alidns, "apply", "site")
    assert r.returncode == 0, r.stderr.decode()
    acme_proxy.inject("/revoke-cert", "badRevocationReason")
    r = certnook(workdir, acme_proxy, alidns, "revoke", "site", "--reason", "certificateHold")
    assert r.returncode == 1
    assert "the CA does not take the revocation reason certificateHold" in last_message(r)
    assert "badRevocationReason" in last_message(r)
    assert revoked_record(workdir) is None
    assert acme_proxy.count("/order-plz") == 1  # no renewal after a refusal


def test_the_ca_refuses_a_foreign_account(workdir, pebble, alidns, issued):
    chain = (entry(workdir) / "fullchain.pem").read_bytes()
    # An account of another address, which ordered nothing for these names.
    write_config(workdir, extra=[("other", "other@example.org", ["example.org"])])
    r = certnook(workdir, pebble, alidns, "apply", "other")
    assert r.returncode == 0, r.stderr.decode()
    write_config(workdir, email="other@example.org")
    r = certnook(workdir, pebble, alidns, "revoke", "site")
    assert r.returncode == 1
    assert "may not revoke the certificate of site" in last_message(r)
    assert "unauthorized" in last_message(r)

    # Neither refusal changed anything.
    assert ca_status(pebble, issued)["Status"] == "Valid"
    assert (entry(workdir) / "fullchain.pem").read_bytes() == chain
    assert revoked_record(workdir) is None


@pytest.mark.parametrize("args, setup, message", [
    (["revoke", "site", "--reason", "stolen"], "issue",
     "Unknown revocation reason: stolen (one of unspecified, keyCompromise, cACompromise, "
     "affiliationChanged, superseded, cessationOfOperation, certificateHold, removeFromCRL, "
     "privilegeWithdrawn, aACompromise)"),
    (["revoke", "site"], None, "entry site has no certificate to revoke in cert/site"),
    (["revoke", "nosuch"], None, "Domain not found: nosuch"),
    (["revoke", "site", "--reason"], None, "--reason needs a reason"),
    (["apply", "site", "--no-renew"], None, "--no-renew goes with revoke only"),
    (["revoke", "site"], "no account",
     "no ACME account is kept in the store for ops@example.com at "),
])
def test_revoke_usage_and_missing_parts(workdir, pebble, alidns, args, setup, message):
    alidns.reset(zones=["example.com"])
    write_config(workdir)
    if setup:
        r = certnook(workdir, pebble, alidns, "apply", "site")
        assert r.returncode == 0, r.stderr.decode()
    if setup == "no account":
        for f in (workdir / "cert" / ".acme-accounts").iterdir():
            f.unlink()
    r = certnook(workdir, pebble, alidns, *args)
    assert r.returncode == 1
    assert message in last_message(r), r.stderr.decode()
    if setup:
        assert ca_status(pebble, leaf(workdir))["Status"] == "Valid"
