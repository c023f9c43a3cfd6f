"""An operator's first day, through the binaries: a start that fails says so, status answers
with an exit status, a home folder for an installed binary, accounts kept between runs, staging
and dry runs, scripted setup, the dialogue's checks, and certnook-fetch checking what it
installs."""
import base64
import datetime
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest
import requests
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.serialization import load_pem_private_key

from api_helpers import FETCH, ApiService, issued_entry_texts, write_issued_entry
from conftest import BIN, EXE, WINDOWS, WINE, clean_env, free_port, has_mode, run_captured, shown_path
from fixtures import config_files
from fixtures.config_files import PRIVATE_TEXT, PUBLIC_TEXT
from fixtures.service_fixtures import messages, service_ended, wait_for

ZONES = ["example.com", "example.net"]


def run(args, cwd, env=None, input=None, timeout=120):
    return run_captured([*WINE, BIN, *args], cwd=cwd, env=env or clean_env(), input=input,
                        timeout=timeout)


def write_config(path, hosts=("example.com",), alidns=None, entries=None, **settings):
    ali = {"regionid": "", "apikey": alidns.key_id, "secretkey": alidns.secret} if alidns else None
    return config_files.write_config(path, entries or [("site", "ops@example.com", list(hosts))],
                                     ali=ali, **settings)


def issuing_env(pebble, alidns, **extra):
    return clean_env(**{**pebble.env, **alidns.env, **extra})


# ---- an honest start and status ----

def test_taken_api_port_ends_the_service_and_start_reports_it(service_home):
    home = service_home
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("0.0.0.0", home.http_port))
        taken.listen()
        r = home.run("start")
        assert r.returncode == 1, r.stderr.decode()
        text = r.stderr.decode()
        assert "Daemon failed to start, see log/err.log" in text
        assert f"The API cannot listen on port {home.http_port}; the service stops" in text
        assert "Daemon started" not in text
        assert home.running_copies() == []
        assert not (home.path / "certnook.pid").exists()
        assert not (home.path / "certnook.sock").exists()

        block = home.run("block")
        assert block.returncode == 1
        assert messages(block.stderr)[-1].startswith("The API cannot listen on port")

    r = home.run("status")
    assert r.returncode == 3
    assert messages(r.stderr)[-1] == f"Daemon is not running. (folder {shown_path(home.path)})"


def test_status_answers_with_the_lsb_exit_status(service_home):
    home = service_home
    home.start()
    pid = home.pid()
    r = home.run("status")
    assert (r.returncode, messages(r.stderr)[-1]) == (0, f"Daemon is running. (folder {shown_path(home.path)})")
    assert home.run("stop").returncode == 0
    wait_for(lambda: service_ended(pid, home.bin), what="service to end")
    r = home.run("status")
    assert (r.returncode, messages(r.stderr)[-1]) == (3, f"Daemon is not running. (folder {shown_path(home.path)})")
    if not WINDOWS:  # a PID file that cannot be read leaves the question open
        (home.path / "certnook.pid").mkdir()
        r = home.run("status")
        assert r.returncode == 1
        assert messages(r.stderr)[-1].startswith("Cannot tell whether the daemon runs")


# ---- a home folder ----

@pytest.mark.parametrize("how", ["CERTNOOK_HOME", "-C"])
def test_installed_binary_serves_its_home_from_any_folder(tmp_path, how):
    bindir, home, elsewhere = tmp_path / "bin", tmp_path / "home", tmp_path / "elsewhere"
    for d in (bindir, home, elsewhere):
        d.mkdir()
    exe = bindir / ("certnook" + EXE)
    shutil.copy2(BIN, exe)
    config_files.write_config(home, [])
    env = clean_env(CERTNOOK_HTTP_PORT=free_port())
    if how == "CERTNOOK_HOME":
        env["CERTNOOK_HOME"] = str(home)
        opts = []
    else:
        opts = ["-C", os.path.relpath(home, elsewhere)]  # relative to where it is typed

    def certnook(*args):
        return run_captured([*WINE, str(exe), *opts, *args], cwd=elsewhere, env=env, timeout=60)

    r = certnook("start")
    assert r.returncode == 0, r.stderr.decode()
    try:
        assert (home / "certnook.pid").exists() and (home / "log" / "err.log").exists()
        wait_for((home / "certnook.sock").exists, what="socket in the home folder")
        assert list(elsewhere.iterdir()) == []
        if not WINDOWS:
            assert os.readlink(f"/proc/{int((home / 'certnook.pid').read_text())}/cwd") == str(home)
        r = certnook("status")
        assert r.returncode == 0
        assert messages(r.stderr)[-1] == f"Daemon is running. (folder {shown_path(home)})"
    finally:
        pid = int((home / "certnook.pid").read_text())
        assert certnook("stop").returncode == 0
    wait_for(lambda: service_ended(pid, exe), what="service to end")
    assert certnook("status").returncode == 3
    assert list(elsewhere.iterdir()) == []


@pytest.mark.parametrize("args, status, last", [
    (["status"], 3, "Daemon is not running."),
    (["stop"], 1, "Failed to connect to daemon"),
    (["-s", "hello"], 1, "Failed to connect to daemon"),
    (["stauts"], 1, "Unknown command: stauts"),
    (["version"], 0, None),
    (["--version"], 0, None),
    (["-V"], 0, None),
    (["help"], 0, None),
])
def test_commands_that_need_no_configuration_never_start_the_dialogue(tmp_path, args, status,
                                                                      last):
    r = run(args, tmp_path, input=b"")
    assert r.returncode == status, r.stderr.decode()
    assert "配置文件" not in r.stderr.decode() + r.stdout.decode()
    assert not (tmp_path / "config.yml").exists()
    if last:
        assert messages(r.stderr)[-1].startswith(last)
    else:
        assert r.stdout.decode().startswith(("certnook ", "Usage: certnook"))


@pytest.mark.parametrize("args, message", [
    (["apply", "site", "extra"], "Too many arguments for apply: extra"),
    (["status", "now"], "Too many arguments for status: now"),
    (["dump", "all"], "Too many arguments for dump: all"),
    (["--staging", "dump"], "--staging goes with a command that issues"),
    (["--dry-run", "block"], "--dry-run goes with apply only"),
    (["status", "-C", "."], "-C goes before the command"),
    (["-C", "no-such-folder", "status"], "-C names no-such-folder, which is not a folder"),
])
def test_command_lines_that_would_do_something_else_are_refused(tmp_path, args, message):
    write_config(tmp_path)
    r = run(args, tmp_path)
    assert r.returncode == 1
    assert messages(r.stderr)[-1] == message or messages(r.stderr)[-1].startswith(message)
    assert not (tmp_path / "cert").exists()


@pytest.mark.posix_only(reason="SIGHUP and SIGTERM are POSIX signals")
def test_hangup_reloads_and_terminate_stops_cleanly(service_home, tmp_path):
    home = service_home
    p = home.block(stderr_file=tmp_path / "service.log")
    home.wait_for_socket()
    p.send_signal(signal.SIGHUP)
    wait_for(lambda: "Configuration reloaded (SIGHUP): nothing changed" in home.log_of(p),
             what="SIGHUP")
    assert p.poll() is None
    assert home.run("-s", "still-there").returncode == 0
    wait_for(lambda: "Received command: still-there" in home.log_of(p), what="word")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    assert "Received SIGTERM, stopping" in home.log_of(p)
    assert not (home.path / "certnook.sock").exists()


# ---- names ----

def test_host_that_cannot_be_issued_fails_before_anything_is_ordered(workdir, pebble, alidns):
    alidns.reset(zones=ZONES)
    write_config(workdir, ["example.com", " *.example.com"], alidns)  # as typed before trimming
    r = run(["apply", "site"], workdir, issuing_env(pebble, alidns))
    assert r.returncode == 1
    assert messages(r.stderr)[-1] == (
        'entry site cannot be issued: invalid host name " *.example.com": only letters, digits, '
        'hyphens and dots may stand in a host name')
    assert "Registering account" not in r.stderr.decode()
    assert not (workdir / "cert" / "site").exists()


def test_dialogue_hosts_are_trimmed_and_the_saved_line_counts_the_certificate(workdir, pebble,
                                                                              alidns):
    alidns.reset(zones=ZONES)
    inp = "\n".join(["", "", "alidns", "cn-hangzhou", alidns.key_id, alidns.secret, "y", "site",
                     "ops@example.com", "example.com, *.example.com ,,", ""]) + "\n"
    r = run(["apply", "site"], workdir, issuing_env(pebble, alidns), input=inp.encode())
    assert r.returncode == 0, r.stderr.decode()
    assert "      host:\n        - example.com\n        - '*.example.com'\nencrypt:" in (
        workdir / "config.yml").read_text()
    assert re.search(r"certificate for site saved to cert/site, valid until \S+ \(2 hosts\)\n$",
                     r.stderr.decode())


# ---- accounts kept ----

def _accounts_made(pebble):
    return pebble.log_path.read_text(errors="replace").count("accounts in memory")


def test_twenty_applies_register_one_account(workdir, pebble, alidns):
    alidns.reset(zones=ZONES)
    names = [f"e{i}" for i in range(20)]
    write_config(workdir, alidns=alidns,
                 entries=[(n, "ops@example.com", [f"{n}.example.com"]) for n in names])
    before = _accounts_made(pebble)
    registered = 0
    for n in names:
        r = run(["apply", n], workdir, issuing_env(pebble, alidns))
        assert r.returncode == 0, r.stderr.decode()
        registered += r.stderr.decode().count("Registering account")
    assert registered == 1
    assert _accounts_made(pebble) - before == 1
    files = list((workdir / "cert" / ".acme-accounts").iterdir())
    assert len(files) == 1 and has_mode(files[0], 0o600)
    kept = json.loads(files[0].read_text())
    assert (kept["directory"], kept["email"]) == (pebble.directory, "ops@example.com")
    # The entries are all there, the accounts folder is no entry.
    assert sorted(p.name for p in (workdir / "cert").iterdir()) == sorted(names + [".acme-accounts"])


def _deactivate(pebble, account):
    """Deactivates the kept account at Pebble, signing as the account does (ES256, kid). Pebble
    refuses some good nonces on purpose (badNonce), so the request is repeated with a new one,
    as every ACME client does."""
    key = load_pem_private_key(account["key"].encode(), None)
    directory = requests.get(pebble.directory, verify=pebble.tls_root, timeout=5).json()
    nonce = requests.head(directory["newNonce"], verify=pebble.tls_root,
                          timeout=5).headers["Replay-Nonce"]

    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    for _ in range(10):
        protected = b64(json.dumps({"alg": "ES256", "kid": account["url"], "nonce": nonce,
                                    "url": account["url"]}).encode())
        payload = b64(json.dumps({"status": "deactivated"}).encode())
        r_, s_ = decode_dss_signature(key.sign(f"{protected}.{payload}".encode(),
                                               ec.ECDSA(hashes.SHA256())))
        body = {"protected": protected, "payload": payload,
                "signature": b64(r_.to_bytes(32, "big") + s_.to_bytes(32, "big"))}
        r = requests.post(account["url"], json=body, verify=pebble.tls_root, timeout=5,
                          headers={"Content-Type": "application/jose+json"})
        if r.status_code != 400 or "badNonce" not in r.text:
            break
        nonce = r.headers["Replay-Nonce"]
    assert r.status_code == 200, r.text


@pytest.mark.parametrize("case", ["deactivated", "unknown to the CA", "damaged file"])
def test_an_unusable_kept_account_is_replaced(workdir, pebble, alidns, case):
    alidns.reset(zones=ZONES)
    write_config(workdir, alidns=alidns)
    env = issuing_env(pebble, alidns)
    assert run(["apply", "site"], workdir, env).returncode == 0
    path = next((workdir / "cert" / ".acme-accounts").iterdir())
    account = json.loads(path.read_text())
    if case == "deactivated":
        _deactivate(pebble, account)
    elif case == "unknown to the CA":
        path.write_text(json.dumps({**account, "url": account["url"] + "0"}))
    else:
        path.write_text("{ not json")
    r = run(["apply", "site"], workdir, env)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr.decode().count("Registering account") == 1
    assert json.loads(path.read_text())["url"] not in ("", account["url"])


# ---- staging and dry run ----

def test_dry_run_issues_against_staging_and_stores_nothing(workdir, pebble, alidns):
    alidns.reset(zones=ZONES)
    write_config(workdir, alidns=alidns)
    # The production directory is a port nobody answers on: only staging may be asked.
    env = issuing_env(pebble, alidns,
                      CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port(),
                      CERTNOOK_ACME_STAGING_DIRECTORY=pebble.directory)
    r = run(["apply", "--dry-run", "site"], workdir, env)
    assert r.returncode == 0, r.stderr.decode()
    lines = messages(r.stderr)
    assert lines[0] == (f"Dry run against the staging directory {pebble.directory}: the whole "
                        "issuance, but nothing is stored")
    assert "Server responded with a certificate" in r.stderr.decode()
    assert lines[-1] == ("Dry run: a certificate for site was issued and is thrown away; the "
                         "store is unchanged")
    assert not (workdir / "cert").exists() or list((workdir / "cert").iterdir()) == []

    r = run(["--staging", "apply", "site"], workdir, env)
    assert r.returncode == 0, r.stderr.decode()
    assert messages(r.stderr)[0].startswith(f"Staging: certificates come from the staging "
                                            f"directory {pebble.directory}")
    assert (workdir / "cert" / "site" / "fullchain.pem").exists()


# ---- scripted setup ----

def test_init_writes_the_dialogues_file_and_apply_issues_with_it(tmp_path, pebble, alidns):
    alidns.reset(zones=ZONES)
    scripted, asked = tmp_path / "scripted", tmp_path / "asked"
    scripted.mkdir()
    asked.mkdir()
    (tmp_path / "secret").write_text(alidns.secret + "\n")
    r = run(["init", "--provider", "alidns", "--dns-region", "cn-shanghai", "--dns-key-id",
             alidns.key_id, "--dns-secret-file", str(tmp_path / "secret"), "--name", "site",
             "--email", "ops@example.com", "--host", "example.com", "--host", "*.example.com"],
            scripted, input=b"")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout == b""
    assert has_mode(scripted / "config.yml", 0o600)
    inp = "\n".join(["", "", "alidns", "cn-shanghai", alidns.key_id, alidns.secret, "", "site",
                     "ops@example.com", "example.com,*.example.com", ""]) + "\n"
    assert run(["domains"], asked, input=inp.encode()).returncode == 0

    def without_keys(text):
        return re.sub(r"^    (prikey|pubkey): .*$", "", text, flags=re.M)
    written = (scripted / "config.yml").read_text()
    assert without_keys(written) == without_keys((asked / "config.yml").read_text())

    again = run(["init", "--provider", "cloudflare", "--dns-token", "t"], scripted)
    assert again.returncode == 1
    assert messages(again.stderr)[-1] == "config.yml already exists; it is left as it is"
    assert (scripted / "config.yml").read_text() == written

    r = run(["apply", "site"], scripted, issuing_env(pebble, alidns))
    assert r.returncode == 0, r.stderr.decode()
    assert "(2 hosts)" in messages(r.stderr)[-1]


# ---- the dialogue's checks and the small ones ----

def test_dialogue_checks_what_is_typed(workdir):
    inp = "\n".join(["", "n", "PRI", "PUB", PRIVATE_TEXT, PUBLIC_TEXT, "cloudflare", "TOKEN", "y",
                     "site", "notanemail", "ops@example.com", "a.example.com", ""]) + "\n"
    r = run(["domains"], workdir, input=inp.encode())
    assert r.returncode == 0, r.stderr.decode()
    out = r.stdout.decode()
    assert "RSA密钥对不可用 (the private key is not usable" in out
    assert "邮箱格式不正确" in out
    text = (workdir / "config.yml").read_text()
    assert f"    prikey: {PRIVATE_TEXT}\n    pubkey: {PUBLIC_TEXT}\n" in text
    # "add another?" answered with Enter: no second entry was asked for.
    assert "domains:\n    - name: site\n      email: ops@example.com\n      host:\n" \
           "        - a.example.com\nencrypt:" in text


def test_unknown_provider_is_warned_about_once(workdir):
    write_config(workdir, use="cloudfare")
    r = run(["domains"], workdir)
    assert r.returncode == 0
    warnings = [l for l in messages(r.stderr) if l.startswith("[WARNING] use:")]
    assert warnings == ['[WARNING] use: "cloudfare" is no DNS provider this program knows '
                        '(alidns, tencentcloud, cloudflare): Alibaba Cloud DNS is used']


# ---- certnook-fetch checks before it replaces ----

def fetch(*args, cwd=None):
    return subprocess.run([*WINE, FETCH, *args], capture_output=True, text=True, cwd=cwd,
                          env=clean_env(), timeout=60)


@pytest.fixture
def entry_service(workdir):
    config_files.write_config(workdir, [("www", "ops@example.com", ["www.example"])])
    write_issued_entry(workdir / "cert" / "www")
    with ApiService(workdir, CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port()) as s:
        yield s


def test_pubkey_raw_and_the_log_line_both_serve_fetch(entry_service, workdir):
    raw = run(["pubkey", "--raw"], workdir)
    assert raw.returncode == 0 and raw.stdout.decode() == PUBLIC_TEXT + "\n"
    assert raw.stderr == b""
    logged = run(["pubkey"], workdir)
    for name, text in (("raw", raw.stdout), ("log line", logged.stderr)):
        (workdir / f"{name}.pub").write_bytes(text)
        r = fetch(entry_service.url, "www", str(workdir / name), "--pubkey-file",
                  str(workdir / f"{name}.pub"))
        assert r.returncode == 0, (name, r.stderr)


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


@pytest.mark.parametrize("case, why", [
    ("key of another certificate", "the private key does not belong to the certificate"),
    ("damaged chain", "the chain holds no certificate"),
    ("expired", "the certificate has expired"),
    ("older than the installed one", "issued before the installed one"),
])
def test_fetch_keeps_working_files_when_the_entry_would_break_them(entry_service, workdir, case,
                                                                   why):
    out, marker = workdir / "out", workdir / "reloads"
    hook = ["--pubkey", PUBLIC_TEXT, "--on-change", "echo reload>> %s" % marker]
    assert fetch(entry_service.url, "www", str(out), *hook).returncode == 0
    installed = {f: (out / f).read_bytes() for f in ("fullchain.pem", "privkey.pem")}
    store = workdir / "cert" / "www"
    if case == "key of another certificate":
        (store / "privkey.pem").write_text(issued_entry_texts()["privkey.pem"])
    elif case == "damaged chain":
        (store / "fullchain.pem").write_text("-----BEGIN CERTIFICATE-----\nAAAA\n")
    elif case == "expired":
        write_issued_entry(store, not_before=_now() - datetime.timedelta(days=100), days=90)
    else:
        write_issued_entry(store, not_before=_now() - datetime.timedelta(days=10))
    time.sleep(1.1)  # the service's cache sees the new files by their stamp

    r = fetch(entry_service.url, "www", str(out), *hook)
    assert r.returncode == 1
    assert why in r.stderr and f"the files in {out} are kept" in r.stderr
    assert {f: (out / f).read_bytes() for f in installed} == installed
    assert marker.read_text() == "reload\n"  # only the first, good fetch reloaded
    if case == "older than the installed one":
        r = fetch(entry_service.url, "www", str(out), "--force", *hook)
        assert r.returncode == 0, r.stderr
        assert (out / "fullchain.pem").read_bytes() == (store / "fullchain.pem").read_bytes()
        assert marker.read_text() == "reload\nreload\n"


@pytest.mark.posix_only(reason="the hook's test uses a POSIX shell")
def test_failed_hook_runs_again_until_it_succeeds(entry_service, workdir):
    out, marker, ready = workdir / "out", workdir / "reloads", workdir / "ready"
    args = [entry_service.url, "www", str(out), "--pubkey", PUBLIC_TEXT, "--on-change",
            f"test -e {ready} && echo reload >> {marker}"]
    r = fetch(*args)
    assert r.returncode == 1
    assert "--on-change command ended with status 1; it runs again at the next fetch" in r.stderr
    assert (out / "fullchain.pem").exists()  # the files are in; only the reload is owed
    r = fetch(*args)
    assert r.returncode == 1  # still failing, still owed
    ready.touch()
    r = fetch(*args)
    assert r.returncode == 0, r.stderr
    assert marker.read_text() == "reload\n"
    r = fetch(*args)
    assert r.returncode == 0 and "up to date" in r.stderr
    assert marker.read_text() == "reload\n"
