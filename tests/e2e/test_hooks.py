"""CERTNOOK_ON_RENEW and CERTNOOK_ON_FAILURE around real issuances (Pebble, the fake Alibaba
Cloud DNS API): what the hook is told, that its failure changes nothing, that a dry run runs
none, and that the service's refresh route does not wait for one. The hooks are sh scripts;
the unit tests cover cmd.exe."""
import time

import pytest
import requests
from cryptography import x509

from api_helpers import ApiService
from conftest import clean_env, run_certnook
from fixtures import config_files

pytestmark = pytest.mark.posix_only("the hooks here are sh scripts")

HOSTS = ["example.com", "*.example.com"]
DUMP_ENV = "env > hook.env"


def write_config(workdir, alidns=None):
    ali = {"regionid": "", "apikey": alidns.key_id if alidns else "testid",
           "secretkey": alidns.secret if alidns else "testsecret"}
    config_files.write_config(workdir, [("site", "ops@example.com", HOSTS)], ali=ali)


def apply(workdir, pebble, alidns, *args, **extra):
    env = clean_env(**{**pebble.env, **alidns.env, **extra})
    return run_certnook(["apply", *args, "site"], cwd=workdir, env=env, timeout=180)


def hook_env(workdir):
    lines = (workdir / "hook.env").read_text().splitlines()
    return dict(line.split("=", 1) for line in lines if "=" in line)


def messages(r):
    return [line[20:] for line in r.stderr.decode().splitlines()]


def test_renew_hook_after_apply_is_told_the_entry(workdir, pebble, alidns):
    alidns.reset(zones=["example.com"])
    write_config(workdir)
    r = apply(workdir, pebble, alidns, CERTNOOK_ON_RENEW=DUMP_ENV,
              CERTNOOK_ON_FAILURE="touch failure-ran")
    assert r.returncode == 0, r.stderr.decode()
    seen = hook_env(workdir)
    leaf = x509.load_pem_x509_certificate((workdir / "cert/site/fullchain.pem").read_bytes())
    assert seen["CERTNOOK_ENTRY"] == "site"
    assert seen["CERTNOOK_ENTRY_DIR"] == str(workdir / "cert" / "site")
    assert seen["CERTNOOK_HOSTS"] == "example.com,*.example.com"
    assert seen["CERTNOOK_NOT_AFTER"] == leaf.not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ")
    assert "CERTNOOK_ERROR" not in seen
    assert not (workdir / "failure-ran").exists()
    # The hook runs after the save and its closing line.
    lines = messages(r)
    saved = next(i for i, m in enumerate(lines) if m.startswith("certificate for site saved"))
    assert lines[saved + 1] == "[INFO] [site] renew hook: running CERTNOOK_ON_RENEW"


def test_failure_hook_from_a_file_gets_the_error(workdir, pebble, alidns):
    alidns.reset(zones=["example.org"])  # no zone holds the entry's names
    write_config(workdir)
    (workdir / "on-failure").write_text('printf "%s" "$CERTNOOK_ERROR" > error.txt\n' + DUMP_ENV)
    r = apply(workdir, pebble, alidns, CERTNOOK_ON_FAILURE_FILE=workdir / "on-failure",
              CERTNOOK_ON_RENEW="touch renew-ran")
    assert r.returncode == 1
    error = (workdir / "error.txt").read_text()
    assert error and messages(r)[-1] == error
    assert hook_env(workdir)["CERTNOOK_NOT_AFTER"] == ""  # nothing stored
    assert not (workdir / "renew-ran").exists()


def test_a_failing_hook_does_not_fail_apply(workdir, pebble, alidns):
    alidns.reset(zones=["example.com"])
    write_config(workdir)
    r = apply(workdir, pebble, alidns, CERTNOOK_ON_RENEW="echo 'reload failed'; exit 7")
    assert r.returncode == 0, r.stderr.decode()
    assert "[site] renew hook: reload failed" in messages(r)
    assert ("[WARNING] [site] renew hook failed with exit status 7 (the issuance's outcome "
            "stands)") in messages(r)


def test_a_dry_run_runs_no_hook(workdir, pebble, alidns):
    alidns.reset(zones=["example.com"])
    write_config(workdir)
    r = apply(workdir, pebble, alidns, "--dry-run", CERTNOOK_ON_RENEW="touch renew-ran",
              CERTNOOK_ON_FAILURE="touch failure-ran",
              CERTNOOK_ACME_STAGING_DIRECTORY=pebble.directory)
    assert r.returncode == 0, r.stderr.decode()
    assert not (workdir / "renew-ran").exists() and not (workdir / "failure-ran").exists()


def test_the_refresh_route_does_not_wait_for_the_hook(workdir, pebble, alidns):
    alidns.reset(zones=["example.com"])
    write_config(workdir, alidns)
    # The hook waits (at most 30 s) for a file the test makes only after the answer came.
    hook = ("i=0; while [ ! -e go ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; "
            + DUMP_ENV)
    with ApiService(workdir, **pebble.env, **alidns.env, CERTNOOK_ON_RENEW=hook) as s:
        r = requests.get(s.url + "/api/v1/refresh", params={"name": "site"}, timeout=180)
        assert r.content == b'{"code":200,"msg":"Success"}', s.stderr()
        assert not (workdir / "hook.env").exists()
        (workdir / "go").write_text("")
        path, deadline = workdir / "hook.env", time.time() + 30
        while time.time() < deadline and (
                not path.exists() or "CERTNOOK_HOSTS=" not in path.read_text()):
            time.sleep(0.05)
        assert hook_env(workdir)["CERTNOOK_ENTRY"] == "site", s.stderr()
