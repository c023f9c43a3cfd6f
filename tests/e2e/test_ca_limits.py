"""Living within the CA's limits, through the binary against Pebble (behind a counting,
answer-rewriting proxy) and the fake Alibaba Cloud DNS API: one ACME account per e-mail,
back-off after rateLimited, the refresh route's budget of recent issuances, and the optional
token on the refresh route."""
import datetime

import requests

from api_helpers import PUBLIC_KEY, ApiService, fetch, write_config
from conftest import clean_env, run_certnook
from fixtures.dns_fixtures import start_fake_alidns
from fixtures.processes import post_json, start_challtestsrv
from fixtures.service_fixtures import wait_for
from test_service_renewal import looks, saved, set_not_after

SUCCESS = b'{"code":200,"msg":"Success"}'
FAILED = b'{"code":500,"msg":"Certificate issuance failed."}'
TOO_MANY = b'{"code":500,"msg":"Too many recent issuances for this name; try again later."}'
NEW_ACCOUNT = "/sign-me-up"
NEW_ORDER = "/order-plz"


def renewing(make_service_home, alidns, acme_proxy, domains, **extra):
    env = {**alidns.env, **acme_proxy.env, "CERTNOOK_RENEW_INTERVAL": "2", **extra}
    home = make_service_home(env=env)
    home.write_config(domains=domains, ali={"regionid": "cn-hangzhou", "apikey": alidns.key_id,
                                             "secretkey": alidns.secret})
    return home


def refresh(home_or_url, name, **params):
    url = home_or_url if isinstance(home_or_url, str) else \
        f"http://127.0.0.1:{home_or_url.http_port}"
    return requests.get(url + "/api/v1/refresh", params={"name": name, **params}, timeout=120)


def api_config(workdir, alidns, names=("site",)):
    write_config(workdir, [(n, "ops@example.com", [f"{n}.example.com"]) for n in names])
    text = (workdir / "config.yml").read_text()
    text = text.replace("apikey: ''", f"apikey: '{alidns.key_id}'")
    text = text.replace("secretkey: ''", f"secretkey: '{alidns.secret}'")
    (workdir / "config.yml").write_text(text)


def parse_utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ")


def test_a_renewal_pass_of_twenty_entries_registers_one_account_per_email(
        make_service_home, alidns, acme_proxy, tmp_path):
    emails = ["ops@example.com", "web@example.com"]
    domains = [{"name": f"e{i}", "email": emails[i % 2], "host": [f"e{i}.example.com"]}
               for i in range(20)]
    home = renewing(make_service_home, alidns, acme_proxy, domains)
    p = home.block(stderr_file=tmp_path / "service.log")
    wait_for(lambda: all(saved(home.log_of(p), f"e{i}") for i in range(20)), timeout=240,
             what="the first pass")
    log = home.log_of(p)
    assert not [line for line in log if line.startswith("Failed to apply")], log
    assert all((home.path / "cert" / f"e{i}" / "fullchain.pem").exists() for i in range(20))
    assert acme_proxy.count(NEW_ORDER) == 20
    assert acme_proxy.count(NEW_ACCOUNT) == len(emails)

    # A refresh reuses the account too.
    assert refresh(home, "e7").content == SUCCESS
    assert acme_proxy.count(NEW_ACCOUNT) == len(emails)
    assert p.poll() is None


def test_an_account_the_ca_no_longer_knows_is_replaced(workdir, alidns, acme_proxy):
    api_config(workdir, alidns)
    with ApiService(workdir, **acme_proxy.env, **alidns.env) as s:
        assert refresh(s.url, "site").content == SUCCESS, s.stderr()
        assert acme_proxy.count(NEW_ACCOUNT) == 1
        acme_proxy.inject("/my-account/", "accountDoesNotExist")
        assert refresh(s.url, "site").content == SUCCESS, s.stderr()
        assert acme_proxy.count(NEW_ACCOUNT) == 2
        assert "is no longer usable" in s.stderr()
        # The new account is the one kept from now on.
        assert refresh(s.url, "site").content == SUCCESS, s.stderr()
        assert acme_proxy.count(NEW_ACCOUNT) == 2


def test_apply_reuses_the_kept_account(workdir, alidns, acme_proxy):
    api_config(workdir, alidns)
    env = clean_env(**acme_proxy.env, **alidns.env)
    for _ in (1, 2):
        r = run_certnook(["apply", "site"], workdir, env=env, timeout=120)
        assert r.returncode == 0, r.stderr.decode()
        assert acme_proxy.count(NEW_ACCOUNT) == 1


def test_rate_limited_entry_waits_for_retry_after(make_service_home, alidns, acme_proxy,
                                                  tmp_path):
    # One worker, so that a's order is the one refused.
    home = renewing(make_service_home, alidns, acme_proxy, [
        {"name": "a", "host": ["a.example.com"]},
        {"name": "b", "host": ["b.example.com"]},
    ], CERTNOOK_RENEW_CONCURRENCY="1")
    acme_proxy.inject(NEW_ORDER, "rateLimited", status=429, retry_after=120,
                      detail="too many certificates for this exact set of names")
    started_at = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    p = home.block(stderr_file=tmp_path / "service.log")
    wait_for(lambda: saved(home.log_of(p), "b") >= 1, timeout=60, what="the first pass")
    limited_at = datetime.datetime.now(datetime.timezone.utc)
    log = home.log_of(p)
    held = [line for line in log
            if line.startswith("Rate limited by the certificate authority, Domain: a; ")]
    assert len(held) == 1, log
    until = datetime.datetime.strptime(held[0].rsplit(" ", 1)[1], "%Y-%m-%dT%H:%M:%SZ")
    until = until.replace(tzinfo=datetime.timezone.utc)
    # Retry-After counted from the refusal, which came between the two readings of the clock.
    assert started_at + datetime.timedelta(seconds=120) <= until
    assert until <= limited_at + datetime.timedelta(seconds=121)
    assert (home.path / "cert" / "b" / "fullchain.pem").exists()
    assert not (home.path / "cert" / "a").exists()

    # The next passes skip a without asking the CA; b is valid and left alone.
    orders = acme_proxy.count(NEW_ORDER)

    def skipped():
        return sum(line.startswith("Failed to apply certificate, Domain: a: skipped: the "
                                   "certificate authority's rate limit holds until ")
                   for line in home.log_of(p))

    wait_for(lambda: skipped() >= 2 and looks(home.log_of(p)) >= 3, timeout=30,
             what="two more passes")
    assert acme_proxy.count(NEW_ORDER) == orders

    # The refresh route answers at once, without a request to the CA.
    before = len(acme_proxy.calls())
    assert refresh(home, "a").content == FAILED
    assert len(acme_proxy.calls()) == before
    assert p.poll() is None


def test_refresh_budget_keeps_two_for_renewal_across_restarts(workdir, alidns, pebble):
    api_config(workdir, alidns)
    record = workdir / "cert" / "site" / "issuances.txt"
    with ApiService(workdir, **pebble.env, **alidns.env) as s:
        answers = [refresh(s.url, "site").content for _ in range(4)]
        assert answers == [SUCCESS] * 3 + [TOO_MANY], s.stderr()
        assert "Refresh of site refused: 3 certificate(s) in the last 604800 s" in s.stderr()
        # The record is the store's own: the cert route still serves the three files.
        entry = fetch.fetch_entry(s.url, PUBLIC_KEY, "site")
        assert set(entry) == {"fullchain", "key", "info"}
    assert len(record.read_text().splitlines()) == 3

    # After a restart the count holds, while the renewal loop still renews when due.
    set_not_after(workdir / "cert" / "site" / "info.json",
                  datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=3))
    with ApiService(workdir, **pebble.env, **alidns.env, CERTNOOK_RENEW_INTERVAL=2) as s:
        assert refresh(s.url, "site").content == TOO_MANY
        wait_for(lambda: len(record.read_text().splitlines()) == 4, timeout=60,
                 what="the renewal")
        assert "Apply for a certificate that is about to expire, domain name: site" in s.stderr()


def test_refresh_budget_settings(workdir, alidns, pebble, tmp_path):
    api_config(workdir, alidns)
    limit = tmp_path / "limit"
    limit.write_text("3\n")
    with ApiService(workdir, **pebble.env, **alidns.env,
                    CERTNOOK_DUPLICATE_CERT_LIMIT_FILE=limit) as s:
        assert [refresh(s.url, "site").content for _ in range(2)] == [SUCCESS, TOO_MANY]
    r = run_certnook(["block"], workdir, env=clean_env(CERTNOOK_DUPLICATE_CERT_WINDOW="a week"),
                     timeout=20)
    assert r.returncode == 1
    assert b"Invalid CERTNOOK_DUPLICATE_CERT_WINDOW: a week" in r.stderr


def test_refresh_token_when_required(workdir, tmp_path):
    write_config(workdir, [("site", "ops@example.com", ["site.example.com"])])
    token_file = tmp_path / "mode"
    token_file.write_text("required\n")
    with ApiService(workdir, CERTNOOK_REFRESH_TOKEN_FILE=token_file) as s:
        assert refresh(s.url, "site").content == b'{"code":500,"msg":"Invalid token."}'
        assert refresh(s.url, "gone", token=fetch.make_token(PUBLIC_KEY)[1]).content == \
            b'{"code":500,"msg":"Name does not exist."}'
    r = run_certnook(["block"], workdir, env=clean_env(CERTNOOK_REFRESH_TOKEN="yes"), timeout=20)
    assert r.returncode == 1
    assert b"Invalid CERTNOOK_REFRESH_TOKEN: yes (want required or none)" in r.stderr


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def test_refreshes_of_entries_whose_validation_fails_are_held_and_stop_at_the_allowance(
        workdir, acme_proxy, tmp_path):
    # The DNS provider publishes into a DNS server of certnook's own, which Pebble never asks:
    # certnook sees its records and answers the challenge, and each validation fails at Pebble.
    # Six entries share one name, so the failures of the name add up across them.
    names = [f"site{i}" for i in range(1, 7)]
    with start_challtestsrv(tmp_path) as own_dns, \
            start_fake_alidns(tmp_path, "--challtestsrv", own_dns.mgmt_url) as api:
        post_json(api.url + "_fake/reset", {"zones": ["example.com"],
                                            "accounts": {"testid": "testsecret"}})
        write_config(workdir, [(n, "ops@example.com", ["site.example.com"]) for n in names])
        text = (workdir / "config.yml").read_text()
        text = text.replace("apikey: ''", "apikey: 'testid'")
        text = text.replace("secretkey: ''", "secretkey: 'testsecret'")
        (workdir / "config.yml").write_text(text)
        env = {"CERTNOOK_ALIDNS_ENDPOINT": api.url, "ALICLOUD_POLLING_INTERVAL": "1",
               "ALICLOUD_PROPAGATION_TIMEOUT": "10", "CERTNOOK_DNS_RESOLVERS": own_dns.dns_addr,
               "CERTNOOK_ON_FAILURE": "echo ran >> failure-hook-runs"}
        with ApiService(workdir, **acme_proxy.env, **env) as s:
            started = utc_now().replace(microsecond=0)
            # An entry whose issuance failed waits a renewal period (an hour) before a refresh
            # tries it again, answered like a spent budget and without a request to the CA.
            answers = [refresh(s.url, "site1").content for _ in range(4)]
            assert answers == [FAILED] + [TOO_MANY] * 3, s.stderr()
            assert acme_proxy.count(NEW_ORDER) == 1
            waiting = [line for line in s.stderr().splitlines()
                       if "Refresh of site1 refused: its last issuance failed" in line]
            assert len(waiting) == 3, s.stderr()
            until = parse_utc(waiting[0].split("waits until ", 1)[1].split(" ", 1)[0])
            assert started + datetime.timedelta(hours=1) <= until
            assert until <= utc_now() + datetime.timedelta(hours=1)
            # The model allows 5 failed validations of a name an hour, whichever entry asks;
            # then the name is held for an hour after the first failure.
            answers = [refresh(s.url, n).content for n in names[1:]]
            assert answers == [FAILED] * 4 + [TOO_MANY], s.stderr()
            assert acme_proxy.count(NEW_ORDER) == 5
            assert "one or more domains had a problem: [site.example.com]" in s.stderr()
            held = [line for line in s.stderr().splitlines()
                    if "Refresh of site6 refused: the CA's limits" in line]
            assert len(held) == 1, s.stderr()
            until = parse_utc(held[0].rsplit(" ", 1)[1])
            assert started + datetime.timedelta(hours=1) <= until
            assert until <= utc_now() + datetime.timedelta(hours=1)
            wait_for(lambda: (workdir / "failure-hook-runs").exists(), timeout=30,
                     what="the failure hook")
    runs = (workdir / "failure-hook-runs").read_text().splitlines()
    assert 1 <= len(runs) <= 5, runs

