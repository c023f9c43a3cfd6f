"""`certnook list` through the binary, over a store whose entries were issued for real (Pebble
behind the answer-rewriting proxy, the fake Alibaba Cloud DNS API) and then put in every state:
complete, missing key, due, held by the CA's rate limit, failed last time, never issued. Shown
as aligned columns on a terminal, tab-separated lines in a pipe and JSON."""
import datetime
import json
import os
import pty
import subprocess

import pytest
import requests

import wire_client as fetch
from conftest import BIN, clean_env, run_certnook
from fixtures import config_files
from fixtures.config_files import PUBLIC_KEY
from fixtures.service_fixtures import wait_for
from test_service_renewal import set_not_after

NEW_ORDER = "/order-plz"
# The configured DNS secret of the failing entry's run; the fake takes only its own.
WRONG_SECRET = "s3cr3t-that-must-not-leak"
NAMES = ["ok", "nokey", "due", "held", "failed", "new"]
UTC = datetime.timezone.utc


def now():
    return datetime.datetime.now(UTC)


def utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=UTC)


def write_config(workdir, alidns, secret=None):
    config_files.write_config(
        workdir, [(n, "ops@example.com", [f"{n}.example.com"]) for n in NAMES],
        ali={"regionid": "cn-hangzhou", "apikey": alidns.key_id,
             "secretkey": secret or alidns.secret})


def run(args, workdir, env, timeout=180):
    return run_certnook(args, workdir, env=env, timeout=timeout)


@pytest.fixture
def store(workdir, alidns, acme_proxy):
    """The store in every state, each made the way it comes about."""
    env = clean_env(**alidns.env, **acme_proxy.env)
    write_config(workdir, alidns)
    for name in ("ok", "nokey", "due", "held", "failed"):
        r = run(["apply", name], workdir, env)
        assert r.returncode == 0, r.stderr.decode()
    cert = workdir / "cert"
    (cert / "nokey" / "privkey.pem").unlink()
    for name in ("due", "held"):  # the held one's renewal is refused below
        set_not_after(cert / name / "info.json", now() + datetime.timedelta(days=3, hours=-1))

    acme_proxy.inject(NEW_ORDER, "rateLimited", status=429, retry_after=3600,
                      detail="too many certificates for this exact set of names")
    r = run(["apply", "held"], workdir, env)
    assert r.returncode == 1 and b"rateLimited" in r.stderr, r.stderr.decode()

    write_config(workdir, alidns, secret=WRONG_SECRET)
    chain = (cert / "failed" / "fullchain.pem").read_bytes()
    r = run(["apply", "failed"], workdir, env)
    assert r.returncode == 1, r.stderr.decode()
    assert (cert / "failed" / "fullchain.pem").read_bytes() == chain  # the old one stays
    write_config(workdir, alidns)
    return workdir


def days_left(workdir, name):
    info = json.loads((workdir / "cert" / name / "info.json").read_text())
    return (utc(info["Info"]["NotAfter"]) - now()) // datetime.timedelta(days=1)


def test_list_shows_every_state_in_json(store):
    before = now().replace(microsecond=0)
    r = run(["list", "--json"], store, clean_env())
    assert r.returncode == 0, r.stderr.decode()
    entries = {e["name"]: e for e in json.loads(r.stdout)}
    assert list(entries) == NAMES  # the configuration's order

    ok = entries["ok"]
    assert ok["state"] == "valid" and ok["hosts"] == ["ok.example.com"]
    assert ok["due"] is False and ok["reason"] == "lifetime"
    assert utc(ok["nextRenewal"]) < utc(ok["notAfter"]) - datetime.timedelta(days=14)
    assert ok["daysLeft"] in (days_left(store, "ok"), days_left(store, "ok") + 1)
    assert ok["lastAttempt"]["result"] == "ok" and ok["lastAttempt"]["error"] is None
    assert before - datetime.timedelta(minutes=10) < utc(ok["lastAttempt"]["at"]) <= before

    nokey = entries["nokey"]
    assert (nokey["state"], nokey["problem"], nokey["due"], nokey["reason"]) == (
        "incomplete", "privkey.pem missing", True, "incomplete")
    assert nokey["notAfter"] is None and nokey["daysLeft"] is None

    due = entries["due"]
    assert (due["state"], due["due"], due["reason"], due["daysLeft"]) == (
        "valid", True, "lifetime", 2)

    held = entries["held"]
    assert held["due"] is False and held["reason"] == "rate-limit-hold"
    until = utc(held["heldUntil"])
    assert held["nextRenewal"] == held["heldUntil"]
    assert before + datetime.timedelta(minutes=50) < until <= before + datetime.timedelta(hours=1, seconds=1)
    assert held["lastAttempt"]["result"] == "failed"
    assert "too many certificates for this exact set of names" in held["lastAttempt"]["error"]

    failed = entries["failed"]
    assert failed["state"] == "valid" and failed["reason"] == "lifetime"
    assert failed["lastAttempt"]["result"] == "failed"
    assert "SignatureDoesNotMatch" in failed["lastAttempt"]["error"]

    new = entries["new"]
    assert (new["state"], new["due"], new["reason"], new["lastAttempt"]) == (
        "no-certificate", True, "no-certificate", None)


def test_list_in_a_pipe_is_one_tab_separated_line_per_entry(store):
    r = run(["list"], store, clean_env())
    assert r.returncode == 0, r.stderr.decode()
    rows = [line.split("\t") for line in r.stdout.decode().splitlines()]
    assert [row[0] for row in rows] == NAMES
    assert all(len(row) == 11 and all(field == field.strip() and field for field in row)
               for row in rows), rows
    by_name = {row[0]: row[1:] for row in rows}
    assert by_name["new"] == ["new.example.com", "-", "-", "now", "no-certificate", "-", "-", "-",
                              "-", "-"]
    assert by_name["nokey"][3:7] == ["now", "incomplete (privkey.pem missing)",
                                     by_name["nokey"][5], "ok"]
    assert by_name["due"][3:5] == ["now", "lifetime"]
    assert by_name["held"][4] == "rate-limit-hold" and by_name["held"][6] == "failed"
    assert by_name["failed"][6] == "failed" and "SignatureDoesNotMatch" in by_name["failed"][7]
    assert by_name["ok"][6:] == ["ok", "-", "-", "-"]
    for row in rows:
        for field in (row[2], row[4], row[6]):
            assert field in ("-", "now") or utc(field), row


def on_a_terminal(args, cwd):
    """Runs the binary with a pseudo-terminal as standard output: (process, what it wrote)."""
    controller, terminal = pty.openpty()
    try:
        p = subprocess.run([BIN, *args], cwd=cwd, env=clean_env(TERM="xterm"), stdout=terminal,
                           stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(terminal)
    out = b""
    try:
        while chunk := os.read(controller, 65536):
            out += chunk
    except OSError:  # EIO: drained, and the terminal's side is closed
        pass
    finally:
        os.close(controller)
    return p, out


@pytest.mark.posix_only(reason="a pseudo-terminal as standard output")
def test_list_on_a_terminal_is_aligned_columns(store):
    p, out = on_a_terminal(["list"], store)
    assert p.returncode == 0, p.stderr.decode()
    rows = out.decode().replace("\r\n", "\n").splitlines()
    assert len(rows) == 1 + len(NAMES) and "\t" not in out.decode()
    heading = rows[0]
    assert heading.split() == ["NAME", "HOSTS", "NOT", "AFTER", "DAYS", "NEXT", "RENEWAL", "WHY",
                               "LAST", "ATTEMPT", "RESULT"]
    starts = [heading.index(h) for h in ("HOSTS", "NOT AFTER", "DAYS", "NEXT RENEWAL", "WHY",
                                          "LAST ATTEMPT", "RESULT")]
    for row in rows[1:]:
        # Every value begins where its heading does, after at least two spaces.
        for at in starts:
            assert row[at - 2:at] == "  " and row[at] != " ", (row, at)
    held = next(row for row in rows if row.startswith("held "))
    assert held[starts[-1]:].startswith("failed: ") and "rate-limit-hold" in held
    assert next(row for row in rows if row.startswith("new "))[starts[4]:].startswith(
        "no-certificate")


def test_a_failed_apply_records_its_error_and_no_secret(store, alidns, acme_proxy):
    record = (store / "cert" / "failed" / "last-attempt.json").read_text()
    attempt = json.loads(record)
    assert attempt["result"] == "failed" and "SignatureDoesNotMatch" in attempt["error"]
    shown = run(["list", "--json"], store, clean_env()).stdout + \
        run(["list"], store, clean_env()).stdout
    for text in (record.encode(), shown):
        assert WRONG_SECRET.encode() not in text
        assert alidns.secret.encode() not in text
    # A dry run keeps nothing, not even its outcome.
    env = clean_env(**alidns.env, **acme_proxy.env,
                    CERTNOOK_ACME_STAGING_DIRECTORY=acme_proxy.env["CERTNOOK_ACME_DIRECTORY"])
    r = run(["apply", "--dry-run", "failed"], store, env)
    assert r.returncode == 0, r.stderr.decode()
    assert (store / "cert" / "failed" / "last-attempt.json").read_text() == record


def test_the_service_records_its_attempts_and_never_serves_them(make_service_home, alidns,
                                                                 acme_proxy, tmp_path):
    home = make_service_home(env={**alidns.env, **acme_proxy.env, "CERTNOOK_RENEW_INTERVAL": "2"})
    home.write_config(domains=[{"name": "a", "host": ["a.example.com"]}],
                      ali={"regionid": "cn-hangzhou", "apikey": alidns.key_id,
                           "secretkey": alidns.secret})
    r = home.run("apply", "a", timeout=180)
    assert r.returncode == 0, r.stderr.decode()
    entry = home.path / "cert" / "a"
    set_not_after(entry / "info.json", now() + datetime.timedelta(days=3))
    acme_proxy.inject(NEW_ORDER, "rateLimited", status=429, retry_after=600)
    p = home.block(stderr_file=tmp_path / "service.log")

    def hold_line():
        return next((line for line in home.log_of(p) if line.startswith(
            "Rate limited by the certificate authority, Domain: a; ")), None)

    until = utc(wait_for(hold_line, timeout=60, what="the rateLimited answer").rsplit(" ", 1)[1])
    # The hold the running service keeps in memory, seen without asking it.
    listed = wait_for(lambda: [e for e in json.loads(home.run("list", "--json").stdout)
                               if e["lastAttempt"]["result"] == "failed"], what="the record")
    assert listed[0]["reason"] == "rate-limit-hold"
    assert datetime.timedelta(0) <= utc(listed[0]["heldUntil"]) - until <= datetime.timedelta(seconds=1)

    # The cert route serves the three files and nothing else of the entry's folder.
    url = f"http://127.0.0.1:{home.http_port}"
    record = (entry / "last-attempt.json").read_text()
    served = fetch.fetch_entry(url, PUBLIC_KEY, "a")
    assert set(served) == {"fullchain", "key", "info"}
    assert "rateLimited" not in json.dumps(served) and record not in json.dumps(served)
    _, token = fetch.make_token(PUBLIC_KEY)
    for name in ("a/last-attempt.json", "last-attempt.json", "a/../a/last-attempt.json"):
        answer = requests.get(url + "/api/v1/cert", params={"name": name, "token": token},
                              timeout=10)
        assert answer.content == b'{"code":500,"msg":"Name does not exist."}', name
    assert p.poll() is None
