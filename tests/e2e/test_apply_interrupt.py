"""`certnook apply` stopped mid-issuance, with Pebble as the CA and the Alibaba Cloud DNS stand-in:
Ctrl-C (SIGINT) or SIGTERM while the challenge records are published removes them and says so;
a process killed outright leaves them, `list` names them, and the next issuance removes them."""
import json
import signal
import subprocess

import pytest

from conftest import BIN, clean_env, program, run_certnook
from fixtures import config_files
from fixtures.service_fixtures import wait_for

pytestmark = pytest.mark.posix_only(reason="signals sent to the process by the test")

HOSTS = ["example.com", "www.example.com"]
# The propagation wait starts with a pause of the polling interval: the issuance sits in it,
# its records published, until the test acts.
LONG_WAIT = {"ALICLOUD_POLLING_INTERVAL": "300", "ALICLOUD_PROPAGATION_TIMEOUT": "600"}


def write_config(workdir):
    config_files.write_config(workdir, [("site", "ops@example.com", HOSTS)], use="alidns",
                              ali={"regionid": "", "apikey": "testid", "secretkey": "testsecret"})


def txt_records(alidns):
    return [r for r in alidns.records() if r.get("Type") == "TXT"]


def start_apply(workdir, pebble, alidns, err_path):
    env = clean_env(**{**pebble.env, **alidns.env, **LONG_WAIT})
    err = open(err_path, "wb")
    proc = subprocess.Popen(program(BIN, "apply", "site"), cwd=workdir, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    # Both records published, and the wait for them begun.
    wait_for(lambda: len(txt_records(alidns)) == len(HOSTS) and
             "Waiting for DNS record propagation" in err_path.read_text(), timeout=60,
             what="the challenge records published: " + err_path.read_text())
    return proc


def list_entry(workdir, alidns):
    r = run_certnook(["list"], cwd=workdir, env=clean_env(**alidns.env))
    assert r.returncode == 0, r.stderr.decode()
    fields = r.stdout.decode().splitlines()[0].split("\t")
    j = run_certnook(["list", "--json"], cwd=workdir, env=clean_env(**alidns.env))
    return fields, json.loads(j.stdout)[0], r.stderr.decode()


@pytest.mark.parametrize("sig, code, name", [(signal.SIGINT, 130, "SIGINT"),
                                             (signal.SIGTERM, 143, "SIGTERM")])
def test_stop_signal_removes_the_published_records_and_says_so(workdir, pebble, alidns, sig,
                                                               code, name):
    write_config(workdir)
    proc = start_apply(workdir, pebble, alidns, workdir / "apply.err")
    proc.send_signal(sig)
    assert proc.wait(timeout=30) == code
    err = (workdir / "apply.err").read_text()
    assert f"Stopped by {name}: the challenge records the issuance published were removed" in err
    assert txt_records(alidns) == []
    # Nothing was issued, nothing is noted as left, and no attempt is kept for a stop.
    fields, entry, _ = list_entry(workdir, alidns)
    assert fields[9] == "-" and entry["challengeRecordsLeft"] == []
    assert not (workdir / "cert" / "site" / "fullchain.pem").exists()


def test_records_left_by_a_killed_issuance_are_listed_and_removed_by_the_next(workdir, pebble,
                                                                             alidns):
    write_config(workdir)
    env = clean_env(**{**pebble.env, **alidns.env})
    first = run_certnook(["apply", "site"], cwd=workdir, env=env, timeout=180)
    assert first.returncode == 0, first.stderr.decode()
    chain = (workdir / "cert" / "site" / "fullchain.pem").read_bytes()

    proc = start_apply(workdir, pebble, alidns, workdir / "killed.err")
    proc.kill()
    proc.wait(timeout=10)
    left = txt_records(alidns)
    assert len(left) == len(HOSTS)
    fields, entry, warning = list_entry(workdir, alidns)
    names = sorted(f"_acme-challenge.{h}" for h in HOSTS)
    assert sorted(n.rstrip(".") for n in fields[9].split(",")) == names
    assert sorted(n.rstrip(".") for n in entry["challengeRecordsLeft"]) == names
    assert "challenge records left at the DNS provider" in warning

    again = run_certnook(["apply", "site"], cwd=workdir, env=env, timeout=180)
    assert again.returncode == 0, again.stderr.decode()
    assert "that an earlier issuance left at the DNS provider" in again.stderr.decode()
    assert txt_records(alidns) == []
    assert (workdir / "cert" / "site" / "fullchain.pem").read_bytes() != chain
    fields, entry, warning = list_entry(workdir, alidns)
    assert fields[9] == "-" and entry["challengeRecordsLeft"] == [] and warning == ""
