"""The renewal loop following the CA's renewal information (RFC 9773), with Pebble behind the
test proxy playing a CA that has it: a window that has begun renews at the next look and
replaces the old certificate; a later window waits, keeps its drawn time across a restart and
is not asked about again before its time; a CA whose renewal information fails leaves the
lifetime rule in charge."""
import datetime
import json

import pytest

from fixtures.service_fixtures import wait_for
from test_apply_ari_profiles import cert_id
from test_service_renewal import INTERVAL, entry_files, looks, set_not_after

DAY = datetime.timedelta(days=1)


def now():
    return datetime.datetime.now(datetime.timezone.utc)


@pytest.fixture
def ari_home(make_service_home, alidns, acme_proxy):
    """A home whose entry `a` already has its certificate, from a CA offering renewal info."""
    acme_proxy.offer(renewal_info=True)
    env = {**alidns.env, **acme_proxy.env, "CERTNOOK_RENEW_INTERVAL": str(INTERVAL)}
    home = make_service_home(env=env)
    home.write_config(ali={"regionid": "cn-hangzhou", "apikey": alidns.key_id,
                           "secretkey": alidns.secret},
                      domains=[{"name": "a", "host": ["a.example.com"]}])
    r = home.run("apply", "a", timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    return home


def kept(home):
    return json.loads((home.path / "cert" / "a" / "renewal.json").read_text())


def test_a_window_that_has_begun_renews_at_the_next_look_replacing_the_old(
        ari_home, acme_proxy, tmp_path):
    home = ari_home
    old = entry_files(home, "a")["fullchain.pem"]
    orders = len(acme_proxy.new_orders())
    acme_proxy.renewal_window(now() - 2 * DAY, now() - DAY)
    # The renewal's order waits at the CA until the window has moved on, so that the new
    # certificate is not found due as well.
    gate = acme_proxy.hold("/order-plz")
    asked = len(acme_proxy.calls("/order-plz"))  # the first issuance's
    p = home.block(stderr_file=tmp_path / "service.log")
    wait_for(lambda: len(acme_proxy.calls("/order-plz")) > asked, timeout=60,
             what="the renewal's order")
    acme_proxy.renewal_window(now() + 30 * DAY, now() + 31 * DAY)
    gate.set()
    wait_for(lambda: entry_files(home, "a")["fullchain.pem"] != old, timeout=60,
             what="the renewed certificate")
    assert acme_proxy.renewal_info_ids()[0] == cert_id(old)
    new_orders = acme_proxy.new_orders()[orders:]
    assert [o.get("replaces") for o in new_orders] == [cert_id(old)]
    log = home.log_of(p)
    assert "Renew at the time the CA suggested, domain name: a" in log
    assert not any("about to expire" in line for line in log)
    assert p.poll() is None


def test_a_later_window_waits_and_keeps_its_time_across_a_restart(ari_home, acme_proxy, tmp_path):
    home = ari_home
    start, end = now() + 30 * DAY, now() + 31 * DAY
    acme_proxy.renewal_window(start, end, retry_after=3600)
    orders = len(acme_proxy.new_orders())
    p = home.block(stderr_file=tmp_path / "first.log")
    wait_for(lambda: looks(home.log_of(p)) >= 3, timeout=60, what="three looks")
    # One ask: the next is due when the CA's Retry-After says, an hour from now.
    assert len(acme_proxy.renewal_info_ids()) == 1
    drawn = kept(home)
    p.terminate()
    p.wait(30)

    p = home.block(stderr_file=tmp_path / "second.log")
    wait_for(lambda: looks(home.log_of(p)) >= 3, timeout=60, what="three more looks")
    assert len(acme_proxy.renewal_info_ids()) == 1
    assert kept(home) == drawn
    assert len(acme_proxy.new_orders()) == orders
    assert p.poll() is None


def test_failing_renewal_information_leaves_the_lifetime_rule_in_charge(
        ari_home, acme_proxy, tmp_path):
    home = ari_home
    acme_proxy.renewal_window(status=500, body='{"detail":"down"}')
    orders = len(acme_proxy.new_orders())
    p = home.block(stderr_file=tmp_path / "service.log")
    wait_for(lambda: looks(home.log_of(p)) >= 3, timeout=60, what="three looks")
    failed = [line for line in home.log_of(p) if line.startswith(
        "Failed to get renewal information, Domain: a: ")]
    assert len(failed) == 1, failed  # said once, not at every look
    assert len(acme_proxy.new_orders()) == orders  # a 90-day certificate is not due

    set_not_after(home.path / "cert" / "a" / "info.json", now() + 10 * DAY)
    wait_for(lambda: any("about to expire, domain name: a" in line for line in home.log_of(p)),
             timeout=30, what="the renewal by the lifetime rule")
    assert p.poll() is None
