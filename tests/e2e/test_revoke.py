"""`certnook revoke` end to end against Pebble: the CA's own view of the certificate (its
management port's revocation status), the store's revoked.json, and the renewal after it."""
import json

import pytest
from cryptography import x509

from conftest import clean_env, run_certnook
from fixtures import config_files

HOSTS = ["example.com", "*.example.com"]


def write_config(workdir, email="ops@example.com"):
    config_files.write_config(workdir, [("site", email, HOSTS)],
                              ali={"regionid": "", "apikey": "testid", "secretkey": "testsecret"})


def certnook(workdir, pebble, alidns, *args, **extra):
    env = clean_env(**{**pebble.env, **alidns.env, **extra})
    return run_certnook(list(args), cwd=workdir, env=env, timeout=180)


def leaf(workdir):
    return x509.load_pem_x509_certificate((workdir / "cert" / "site" / "fullchain.pem")
                                          .read_bytes())


def ca_status(pebble, cert):
    return json.loads(pebble.get(f"/cert-status-by-serial/{cert.serial_number:x}"))


@pytest.fixture
def issued(workdir, pebble, alidns):
    alidns.reset(zones=["example.com"])
    write_config(workdir)
    r = certnook(workdir, pebble, alidns, "apply", "site")
    assert r.returncode == 0, r.stderr.decode()
    return leaf(workdir)


def test_probe(workdir, pebble, alidns, issued):
    r = certnook(workdir, pebble, alidns, "revoke", "site", "--reason", "keyCompromise",
                 "--no-renew")
    print(r.stderr.decode())
    print(pebble.get(f"/cert-status-by-serial/{issued.serial_number:x}"))
    assert 0
