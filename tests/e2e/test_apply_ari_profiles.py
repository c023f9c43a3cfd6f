"""`certnook apply` against Pebble behind the test proxy playing a CA with renewal information
(RFC 9773) and ACME profiles: the profile a newOrder asks for, the check against the profiles
the directory lists, and "replaces" naming the stored certificate of a renewal."""
import base64

import pytest
from cryptography import x509

from conftest import clean_env, run_certnook
from fakes.acme_proxy import NEW_ORDER
from fixtures.acme_fixtures import load_pem_chain
from fixtures.config_files import write_config
from test_cli_config import last_log_json

PROFILES = {"classic": "the default", "tlsserver": "45-day certificates"}
NEW_ACCOUNT = "/sign-me-up"


def configure(workdir, alidns, profile=None):
    entry = ("site", "ops@example.com", ["site.example.com"])
    write_config(workdir, [entry + ((profile,) if profile else ())],
                 ali={"regionid": "cn-hangzhou", "apikey": alidns.key_id,
                      "secretkey": alidns.secret})


def apply(workdir, alidns, acme_proxy, **env):
    r = run_certnook(["apply", "site"], workdir,
                     env=clean_env(**acme_proxy.env, **alidns.env, **env), timeout=120)
    return r.returncode, r.stderr.decode()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def cert_id_of(key_identifier, serial):
    # DER content octets: the minimal two's complement, so a set top bit gets a 0x00 before it.
    return b64url(key_identifier) + "." + b64url(serial.to_bytes(serial.bit_length() // 8 + 1,
                                                                 "big"))


def cert_id(chain_pem):
    """RFC 9773 CertID of the chain's first certificate, computed independently of certnook."""
    leaf = load_pem_chain(chain_pem)[0]
    aki = leaf.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value
    return cert_id_of(aki.key_identifier, leaf.serial_number)


def test_the_tests_cert_id_matches_the_rfc_example():
    aki = bytes.fromhex("69885B6B87464041E1B37B847BA0AE2CDE01C8D4")
    assert cert_id_of(aki, 0x87654321) == "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"


@pytest.mark.parametrize("entry,env,sent", [
    ("tlsserver", {}, "tlsserver"),
    (None, {"CERTNOOK_ACME_PROFILE": "classic"}, "classic"),
    (None, {"CERTNOOK_ACME_PROFILE_FILE": "profile.txt"}, "tlsserver"),
    ("tlsserver", {"CERTNOOK_ACME_PROFILE": "classic"}, "tlsserver"),
    (None, {}, None),
], ids=["entry", "environment", "environment-file", "entry-beats-environment", "none"])
def test_the_profile_is_sent_in_new_order(workdir, alidns, acme_proxy, entry, env, sent):
    (workdir / "profile.txt").write_text("tlsserver\n")
    env = {k: (str(workdir / v) if k.endswith("_FILE") else v) for k, v in env.items()}
    acme_proxy.offer(profiles=PROFILES)
    configure(workdir, alidns, entry)
    code, err = apply(workdir, alidns, acme_proxy, **env)
    assert code == 0, err
    orders = acme_proxy.new_orders()
    assert len(orders) == 1, orders
    assert orders[0].get("profile") == sent
    assert ("profile" in orders[0]) == (sent is not None)


@pytest.mark.parametrize("profiles,offered", [
    (PROFILES, "(the CA offers classic, tlsserver)"),
    ({}, "(the CA offers no profiles)"),
    (None, "(the CA offers no profiles)"),
], ids=["others-listed", "empty-list", "no-list"])
def test_a_profile_the_ca_does_not_list_fails_before_anything_is_ordered(
        workdir, alidns, acme_proxy, profiles, offered):
    acme_proxy.offer(renewal_info=False, profiles=profiles)
    configure(workdir, alidns, "shortlived")
    code, err = apply(workdir, alidns, acme_proxy)
    assert code == 1
    assert err.splitlines()[-1].endswith(
        'entry site asks for the ACME profile "shortlived", which the CA does not offer '
        + offered), err
    assert acme_proxy.calls(NEW_ACCOUNT) == [] and acme_proxy.calls(NEW_ORDER) == []
    assert not (workdir / "cert" / "site" / "fullchain.pem").exists()


def test_dump_shows_the_profile_of_entries_that_have_one(workdir):
    write_config(workdir, [("site", "ops@example.com", ["site.example.com"], "tlsserver"),
                           ("other", "ops@example.com", ["other.example.com"])])
    r = run_certnook(["dump"], workdir, env=clean_env())
    assert r.returncode == 0, r.stderr
    assert last_log_json(r.stderr)["Domains"] == [
        {"Name": "site", "Email": "ops@example.com", "Host": ["site.example.com"],
         "Profile": "tlsserver"},
        {"Name": "other", "Email": "ops@example.com", "Host": ["other.example.com"]}]


@pytest.mark.parametrize("case", ["renewal-info", "no-renewal-info", "damaged-leaf"])
def test_a_renewal_order_names_the_certificate_it_replaces(workdir, alidns, acme_proxy, case):
    acme_proxy.offer(renewal_info=case != "no-renewal-info")
    configure(workdir, alidns)
    code, err = apply(workdir, alidns, acme_proxy)
    assert code == 0, err
    assert "replaces" not in acme_proxy.new_orders()[0]  # nothing stored yet

    chain = workdir / "cert" / "site" / "fullchain.pem"
    old = chain.read_bytes()
    if case == "damaged-leaf":
        chain.write_text("not a certificate\n")
    code, err = apply(workdir, alidns, acme_proxy)
    assert code == 0, err
    orders = acme_proxy.new_orders()
    assert len(orders) == 2, orders
    if case == "renewal-info":
        assert orders[1]["replaces"] == cert_id(old)
    else:
        assert "replaces" not in orders[1]
    assert chain.read_bytes() not in (old, b"not a certificate\n")


def test_a_refused_replaces_is_ordered_again_without_it(workdir, alidns, acme_proxy):
    acme_proxy.offer()
    configure(workdir, alidns)
    code, err = apply(workdir, alidns, acme_proxy)
    assert code == 0, err
    old = (workdir / "cert" / "site" / "fullchain.pem").read_bytes()

    acme_proxy.inject(NEW_ORDER, "alreadyReplaced", status=409,
                      detail="the certificate named in replaces was already replaced")
    code, err = apply(workdir, alidns, acme_proxy)
    assert code == 0, err
    first, again = acme_proxy.new_orders()[1:]
    assert first["replaces"] == cert_id(old)
    assert "replaces" not in again
    assert first["identifiers"] == again["identifiers"]
    assert err.count('ordering again without "replaces"') == 1, err
    assert "urn:ietf:params:acme:error:alreadyReplaced" in err
    assert (workdir / "cert" / "site" / "fullchain.pem").read_bytes() != old
