"""The ACME client against a real Pebble, DNS-01 records published straight into
pebble-challtestsrv by certnook-acme-issue (the Alibaba Cloud DNS path is in test_apply_command)."""
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from conftest import WINE, clean_env, free_port, sibling
from fixtures.acme_fixtures import (BLOCKED_DOMAIN, PEBBLE_TLS_NAME, load_pem_chain, query_txt,
                                    verify_chain)

ISSUE = sibling("certnook-acme-issue")
TWO_ZONES = ["example.com", "*.example.com", "www.other.test"]


def issue(pebble, out, hosts, env_extra=None, env=None):
    env = env if env is not None else clean_env(**pebble.env, **(env_extra or {}))
    return subprocess.run([*WINE, ISSUE, pebble.challtestsrv.mgmt_url, str(out), "--email", "ops@example.com",
                           *hosts], env=env, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("fixture", ["pebble", "pebble_nonce_reject"])
def test_issues_for_two_zones_with_wildcard(request, fixture, tmp_path):
    pebble = request.getfixturevalue(fixture)
    r = issue(pebble, tmp_path, TWO_ZONES)
    assert r.returncode == 0, r.stderr

    ok, text = verify_chain(pebble, tmp_path / "fullchain.pem", tmp_path / "issuer.pem", tmp_path)
    assert ok, text
    chain = load_pem_chain((tmp_path / "fullchain.pem").read_bytes())
    assert len(chain) >= 2
    leaf = chain[0]
    san = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert sorted(san.get_values_for_type(x509.DNSName)) == sorted(TWO_ZONES)

    key_pem = (tmp_path / "privkey.pem").read_bytes()
    assert key_pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----")
    key = serialization.load_pem_private_key(key_pem, None)
    assert isinstance(key, rsa.RSAPrivateKey) and key.key_size == 2048
    assert key.public_key().public_numbers() == leaf.public_key().public_numbers()

    for name in ("_acme-challenge.example.com.", "_acme-challenge.www.other.test."):
        assert query_txt(pebble.challtestsrv.dns_addr, name) == []
    # Progress a watching user sees, in order.
    lines = [l for l in r.stderr.splitlines() if "[INFO]" in l]
    for want in ("Registering account", "Obtaining bundled SAN certificate",
                 "Preparing to solve DNS-01", "Waiting for DNS record propagation",
                 "Trying to solve DNS-01", "The server validated our request",
                 "Server responded with a certificate"):
        assert any(want in l for l in lines), want


def test_nonce_rejections_are_retried(pebble_nonce_reject, tmp_path):
    # Several orders in a row against a CA that refuses half of the nonces.
    for i in range(3):
        out = tmp_path / str(i)
        out.mkdir()
        r = issue(pebble_nonce_reject, out, [f"n{i}.example.com"])
        assert r.returncode == 0, r.stderr


def test_internationalized_names_are_ordered_in_ascii(pebble, tmp_path):
    r = issue(pebble, tmp_path, ["bücher.example", "bad name.example"])
    assert r.returncode == 0, r.stderr
    assert 'Skipping "bad name.example"' in r.stderr
    leaf = load_pem_chain((tmp_path / "fullchain.pem").read_bytes())[0]
    san = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert san.get_values_for_type(x509.DNSName) == ["xn--bcher-kva.example"]


def test_no_usable_name(pebble, tmp_path):
    r = issue(pebble, tmp_path, ["bad name.example"])
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith("no domains to obtain a certificate for")


def test_refused_name_reports_the_problem(pebble, tmp_path):
    r = issue(pebble, tmp_path, ["example.com", "www." + BLOCKED_DOMAIN])
    assert r.returncode == 1
    assert "urn:ietf:params:acme:error:rejectedIdentifier" in r.stderr.splitlines()[-1]
    assert list(tmp_path.iterdir()) == []


def test_failed_validation_names_the_host_and_cleans_up(pebble, tmp_path):
    # A CNAME at the challenge name sends Pebble elsewhere: the record certnook-acme-issue
    # publishes at the original name is then never seen, and validation fails.
    srv = pebble.challtestsrv
    import requests
    requests.post(srv.mgmt_url + "/set-cname", json={"host": "_acme-challenge.broken.example.",
                                                 "target": "elsewhere.example."}).raise_for_status()
    try:
        r = issue(pebble, tmp_path, ["ok.example", "broken.example"])
    finally:
        requests.post(srv.mgmt_url + "/clear-cname", json={"host": "_acme-challenge.broken.example."})
    assert r.returncode == 1
    assert "[broken.example]" in r.stderr.splitlines()[-1]
    assert "one or more domains had a problem" in r.stderr
    assert query_txt(srv.dns_addr, "_acme-challenge.ok.example.") == []
    assert query_txt(srv.dns_addr, "_acme-challenge.broken.example.") == []


def test_unreachable_ca(tmp_path):
    env = clean_env(CERTNOOK_ACME_DIRECTORY=f"https://127.0.0.1:{free_port()}/dir")
    r = subprocess.run([*WINE, ISSUE, "http://127.0.0.1:1", str(tmp_path), "a.example"], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert "get directory at" in r.stderr and "127.0.0.1" in r.stderr


@pytest.mark.parametrize("case", ["system-only", "missing-file", "no-certificate", "added",
                                  "server-name", "wrong-server-name"])
def test_trusted_roots_and_server_name(pebble, tmp_path, case):
    junk = tmp_path / "junk.pem"
    junk.write_text("not a certificate\n")
    missing = tmp_path / "missing.pem"
    env = clean_env(CERTNOOK_ACME_DIRECTORY=pebble.directory)
    expect_ok, expect_text = False, None
    if case == "system-only":
        expect_text = "certificate"  # Pebble's TLS root is not among the system's
    elif case == "missing-file":
        env["CERTNOOK_CA_CERTIFICATES"] = f"{pebble.tls_root};{missing}"
        expect_text = str(missing)
    elif case == "no-certificate":
        env["CERTNOOK_CA_CERTIFICATES"] = str(junk)
        expect_text = str(junk)
    elif case == "added":
        env.update(CERTNOOK_CA_CERTIFICATES=pebble.tls_root, CERTNOOK_CA_SYSTEM_CERT_POOL="true")
        expect_ok = True
    elif case == "server-name":
        env.update(CERTNOOK_CA_CERTIFICATES=pebble.tls_root,
                   CERTNOOK_CA_SERVER_NAME=PEBBLE_TLS_NAME)
        expect_ok = True
    elif case == "wrong-server-name":
        env.update(CERTNOOK_CA_CERTIFICATES=pebble.tls_root,
                   CERTNOOK_CA_SERVER_NAME="not-pebble.test")
        expect_text = "not-pebble.test"
    out = tmp_path / "out"
    out.mkdir()
    r = issue(pebble, out, [f"{case}.example.com"], env=env)
    if expect_ok:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 1
        assert expect_text in r.stderr.splitlines()[-1], r.stderr
        assert list(out.iterdir()) == []
