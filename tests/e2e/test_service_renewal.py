"""The renewal loop through the binary, against Pebble and the fake Alibaba Cloud DNS API."""
import datetime
import re
import threading

import pytest
import requests

from fixtures.service_fixtures import wait_for

INTERVAL = 2  # seconds between passes


LOOK = re.compile(r"Checked \d+ entr(y|ies) for renewal: \d+ due")


def looks(log):
    """How many looks at the store the renewal loop has logged (one line each)."""
    return sum(1 for line in log if LOOK.match(line))


def saved(log, name):
    return sum(1 for line in log if line.startswith(f"certificate for {name} saved to "))


def set_not_after(info_path, when):
    """Describes the stored certificate as a 90-day one that ends at `when` (the renewal
    window is a share of the lifetime, so the start moves with the end)."""
    text = info_path.read_text()
    stamp = when.strftime("%Y-%m-%dT%H:%M:%SZ")
    start = (when - datetime.timedelta(days=90)).strftime("%Y-%m-%dT%H:%M:%SZ")
    new, n = re.subn(r'"NotAfter":"[^"]*"', f'"NotAfter":"{stamp}"', text, count=1)
    new, m = re.subn(r'"NotBefore":"[^"]*"', f'"NotBefore":"{start}"', new, count=1)
    assert n == 1 and m == 1
    info_path.write_text(new)


@pytest.fixture
def renewing_home(make_service_home, alidns, request):
    try:
        pebble = request.getfixturevalue("pebble")
    except pytest.FixtureLookupError:
        pytest.skip("the Pebble fixture is not in this build")
    env = {**alidns.env, **pebble.env, "CERTNOOK_RENEW_INTERVAL": str(INTERVAL)}
    home = make_service_home(env=env)
    home.ali = {"regionid": "cn-hangzhou", "apikey": alidns.key_id, "secretkey": alidns.secret}
    return home


def entry_files(home, name):
    d = home.path / "cert" / name
    return {f: (d / f).read_bytes() for f in ("fullchain.pem", "privkey.pem", "info.json")
            if (d / f).exists()}


def test_first_pass_issues_then_renews_only_when_due(renewing_home, tmp_path):
    home = renewing_home
    home.write_config(ali=home.ali, domains=[
        {"name": "a", "host": ["a.example.com"]},
        {"name": "b", "host": ["b.example.com", "*.b.example.com"]},
    ])
    p = home.block(stderr_file=tmp_path / "service.log")
    home.wait_for_socket()
    assert not (home.path / "cert").exists()  # no pass at start

    wait_for(lambda: saved(home.log_of(p), "a") and saved(home.log_of(p), "b"), timeout=60,
             what="first pass")
    log = home.log_of(p)
    assert "Start auto refresh cert" in log
    assert "Applying for a certificate, Domain: a certificate directory does not exist!" in log
    # The look says what is missing and sums up; then both are issued, side by side.
    assert log.index("Applying for a certificate, Domain: b certificate directory does not "
                     "exist!") < log.index("Checked 2 entries for renewal: 2 due")
    first = {name: entry_files(home, name) for name in ("a", "b")}
    assert all(len(files) == 3 for files in first.values())

    # Further looks with 90-day certificates issue nothing.
    n = looks(home.log_of(p))
    wait_for(lambda: looks(home.log_of(p)) >= n + 2, timeout=30, what="two more passes")
    assert {name: entry_files(home, name) for name in ("a", "b")} == first
    assert not any("about to expire" in line for line in home.log_of(p))

    # a's description says 10 days left; b's is not JSON. Both renew at the next pass.
    now = datetime.datetime.now(datetime.timezone.utc)
    set_not_after(home.path / "cert" / "a" / "info.json", now + datetime.timedelta(days=10))
    (home.path / "cert" / "b" / "info.json").write_text("this is not JSON")
    wait_for(lambda: sum("about to expire" in line for line in home.log_of(p)) >= 2,
             timeout=30, what="renewals")
    # Side by side: wait for both.
    wait_for(lambda: entry_files(home, "b")["info.json"].startswith(b"{") and
             entry_files(home, "a")["fullchain.pem"] != first["a"]["fullchain.pem"], timeout=60,
             what="a and b renewed")
    log = home.log_of(p)
    assert "Apply for a certificate that is about to expire, domain name: a" in log
    assert "Failed to parse cert info file, Domain: b" in log
    i = log.index("Failed to parse cert info file, Domain: b")
    assert "Apply for a certificate that is about to expire, domain name: b" in log[i + 1:]
    assert entry_files(home, "a")["fullchain.pem"] != first["a"]["fullchain.pem"]
    assert entry_files(home, "b")["fullchain.pem"] != first["b"]["fullchain.pem"]
    assert p.poll() is None


def test_failed_issuance_is_logged_and_the_others_still_renew(renewing_home, tmp_path):
    home = renewing_home
    home.write_config(ali=home.ali, domains=[
        {"name": "bad", "host": ["www.not-a-hosted-zone.org"]},
        {"name": "good", "host": ["good.example.com"]},
    ])
    p = home.block(stderr_file=tmp_path / "service.log")
    failed = lambda line: line.startswith("Failed to apply certificate, Domain: bad: ")
    wait_for(lambda: saved(home.log_of(p), "good") and any(map(failed, home.log_of(p))),
             timeout=60, what="first pass")
    log = home.log_of(p)
    assert re.fullmatch(r"entry bad has no certificate yet: the first renewal pass at "
                        r"\d\d:\d\d:\d\d issues it \(`certnook apply bad` issues it now\)",
                        log[0]), log[0]
    assert len(entry_files(home, "good")) == 3
    assert entry_files(home, "bad") == {}
    # The failed entry is tried again at the next pass; the service lives on.
    wait_for(lambda: sum(map(failed, home.log_of(p))) >= 2, timeout=30, what="second attempt")
    # Never twice between two looks: a failed entry waits for the next one.
    between = 0
    for line in home.log_of(p):
        if LOOK.match(line):
            between = 0
        elif failed(line):
            between += 1
            assert between == 1, home.log_of(p)
    assert p.poll() is None


def test_refresh_during_a_renewal_joins_it(make_service_home, alidns, acme_proxy, tmp_path):
    # Issuances are counted by their orders at the CA: a renewal may reuse the entry's valid
    # authorization and publish no TXT record at all (Pebble does so now and then, as Let's
    # Encrypt does), so the DNS API's calls do not count them.
    env = {**alidns.env, **acme_proxy.env, "CERTNOOK_RENEW_INTERVAL": str(INTERVAL)}
    home = make_service_home(env=env)
    home.write_config(ali={"regionid": "cn-hangzhou", "apikey": alidns.key_id,
                           "secretkey": alidns.secret},
                      domains=[{"name": "a", "host": ["a.example.com"]}])
    p = home.block(stderr_file=tmp_path / "service.log")
    wait_for(lambda: saved(home.log_of(p), "a") >= 1, timeout=60, what="first pass")
    first = entry_files(home, "a")
    assert len(first) == 3
    orders = lambda: acme_proxy.count("/order-plz")
    before = orders()

    # The next pass renews a; its order is held at the CA until the refresh has joined it.
    gate = acme_proxy.hold("/order-plz")
    asked = len(acme_proxy.calls("/order-plz"))  # refused tries (badNonce) included
    set_not_after(home.path / "cert" / "a" / "info.json",
                  datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=10))
    wait_for(lambda: len(acme_proxy.calls("/order-plz")) > asked, timeout=30,
             what="the renewal's order")
    answers = []
    url = f"http://127.0.0.1:{home.http_port}/api/v1/refresh?name=a"
    asking = threading.Thread(target=lambda: answers.append(requests.get(url, timeout=90)))
    asking.start()
    try:
        wait_for(lambda: any("Refresh of a joins the issuance of it already under way" in line
                             for line in home.log_of(p)), timeout=30, what="the refresh to join")
    finally:
        gate.set()
        asking.join()
    assert answers[0].content == b'{"code":200,"msg":"Success"}'
    assert orders() == before + 1
    assert entry_files(home, "a")["fullchain.pem"] != first["fullchain.pem"]
    # The renewed entry is not issued again at the following passes.
    n = looks(home.log_of(p))
    wait_for(lambda: looks(home.log_of(p)) >= n + 2, timeout=30, what="two more passes")
    assert orders() == before + 1
