"""The refresh route against a real issuance: Pebble as the CA, the fake Alibaba Cloud DNS API
publishing into pebble-challtestsrv."""
import threading

import requests
from cryptography import x509
from cryptography.hazmat.primitives.serialization import load_pem_private_key

from api_helpers import PUBLIC_KEY, ApiService, fetch, write_config


def config_for(workdir, alidns, hosts=("example.com",)):
    write_config(workdir, [("site", "ops@example.com", list(hosts))])
    text = (workdir / "config.yml").read_text()
    text = text.replace("apikey: ''", "apikey: '%s'" % alidns.key_id)
    text = text.replace("secretkey: ''", "secretkey: '%s'" % alidns.secret)
    (workdir / "config.yml").write_text(text)


def refresh(service, name, out=None, index=0):
    r = requests.get(service.url + "/api/v1/refresh", params={"name": name}, timeout=180)
    if out is not None:
        out[index] = r
    return r


def test_refresh_issues_and_the_cert_route_serves_the_result(workdir, pebble, alidns):
    config_for(workdir, alidns)
    with ApiService(workdir, **pebble.env, **alidns.env) as s:
        r = refresh(s, "site")
        assert r.content == b'{"code":200,"msg":"Success"}', s.stderr()
        entry = fetch.fetch_entry(s.url, PUBLIC_KEY, "site")
    leaf = x509.load_pem_x509_certificate(entry["fullchain"].encode())
    key = load_pem_private_key(entry["key"].encode(), None)
    assert leaf.public_key().public_numbers() == key.public_key().public_numbers()
    assert entry["info"] == (workdir / "cert" / "site" / "info.json").read_text()


def test_concurrent_refreshes_share_one_issuance(workdir, pebble, alidns):
    config_for(workdir, alidns)
    with ApiService(workdir, **pebble.env, **alidns.env) as s:
        answers = [None] * 4
        threads = [threading.Thread(target=refresh, args=(s, "site", answers, i)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [a.content for a in answers] == [b'{"code":200,"msg":"Success"}'] * 4, s.stderr()
        # Other routes answered while the issuance ran, and still do.
        assert fetch.list_entries(s.url, PUBLIC_KEY)[0]["Name"] == "site"
    adds = [c for c in alidns.calls() if c["action"] == "AddDomainRecord"]
    assert len(adds) == 1, adds


def test_failed_issuance_is_answered_and_the_service_goes_on(workdir, pebble, alidns):
    config_for(workdir, alidns)
    alidns.reset(zones=["other.org"])  # the entry's zone is not in the account
    with ApiService(workdir, **pebble.env, **alidns.env) as s:
        r = refresh(s, "site")
        assert r.content == b'{"code":500,"msg":"Certificate issuance failed."}'
        assert "Certificate issuance for site failed: " in s.stderr()
        assert s.alive()
        assert fetch.list_entries(s.url, PUBLIC_KEY)[0]["Name"] == "site"
    assert not (workdir / "cert" / "site" / "fullchain.pem").exists()
