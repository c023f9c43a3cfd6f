"""`certnook apply` on the default propagation path: no CERTNOOK_DNS_RESOLVERS, the system
resolver is a real recursor on loopback, the zones are served by real authoritative servers
(fixtures/dnsworld_fixtures.py), and Pebble validates through the same servers."""
import pathlib
import re
import subprocess
import time

import pytest

from fixtures.dnsworld_fixtures import GUARD_STATUS, ZONES
from fixtures.dns_fixtures import Alidns
from fixtures.processes import post_json
from fixtures.service_fixtures import messages, wait_for

pytestmark = pytest.mark.posix_only(
    reason="the system resolver is a resolv.conf put in place in a private mount namespace; "
           "Windows takes its resolvers from the network settings")

HOST_RESOLV_CONF = pathlib.Path("/etc/resolv.conf")


class World:
    """One test's view of the DNS world: the fake API reset, a service home, a runner."""

    def __init__(self, dns_world, api, pebble, home):
        self.dns = dns_world
        self.api = Alidns(api, None)
        self.api.reset(zones=ZONES)
        self.pebble = pebble
        self.home = home
        self.env = {**pebble.env, **self.api.env}

    def lag(self, role, seconds):
        post_json(self.api.server.url + "_fake/lag",
                  {"server": self.dns.addr[role], "seconds": seconds})

    def server_text(self, role):
        return f"{self.dns.addr[role]}:53"

    def apply(self, hosts, resolv_conf=None, **env):
        self.home.write_config(domains=[{"name": "site", "host": hosts}],
                               ali={"regionid": "cn-hangzhou", "apikey": self.api.key_id,
                                    "secretkey": self.api.secret})
        run_env = {**self.home.env, **self.env, **env}
        assert "CERTNOOK_DNS_RESOLVERS" not in run_env
        argv = self.dns.in_namespace([self.home.bin, "apply", "site"], resolv_conf)
        started = time.monotonic()
        r = subprocess.run(argv, cwd=self.home.path, env=run_env, capture_output=True,
                           timeout=120)
        r.elapsed = time.monotonic() - started
        r.log = messages(r.stderr)
        assert r.returncode != GUARD_STATUS, r.stderr.decode()
        return r

    def issued(self):
        return (self.home.path / "cert" / "site" / "fullchain.pem").exists()

    def txt_records_left(self):
        return [r for r in self.api.records() if r["Type"] == "TXT"]

    def added(self):
        return [(c["params"]["DomainName"], c["params"]["RR"]) for c in self.api.calls()
                if c["action"] == "AddDomainRecord"]


@pytest.fixture
def world(dns_world, dns_world_api, dns_world_pebble, make_service_home):
    before = HOST_RESOLV_CONF.read_bytes()
    w = World(dns_world, dns_world_api, dns_world_pebble, make_service_home())
    yield w
    w.api.reset()
    # The namespace's bind mount never shows outside it.
    assert HOST_RESOLV_CONF.read_bytes() == before


def log_time(line):
    """The epoch second of a log line's local date and time."""
    return time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S"))


def nameserver_lines(log):
    return [l for l in log if "acme: Checking DNS record propagation." in l]


def servers_named(line):
    return sorted(re.search(r"\[nameservers=([^\]]*)\]", line).group(1).split(","))


def test_finds_both_name_servers_and_issues(world):
    r = world.apply(["www.example.test"])
    assert r.returncode == 0, r.stderr.decode()
    assert world.issued()
    [line] = nameserver_lines(r.log)
    assert servers_named(line) == sorted([world.server_text("ns1"), world.server_text("ns2")])
    assert world.txt_records_left() == []
    for role in ("ns1", "ns2"):
        wait_for(lambda: world.dns.txt(role, "_acme-challenge.www.example.test") == [],
                 what=f"clean-up on {role}")


def test_waits_for_a_lagging_secondary(world):
    world.lag("ns2", 4)
    r = world.apply(["slow.example.test"])
    assert r.returncode == 0, r.stderr.decode()
    assert world.issued()
    name = "_acme-challenge.slow.example.test"
    served = {u["server"]: u["at"] for u in reversed(world.api.state()["updates"])
              if u["name"] == name and u["values"]}
    assert served[world.dns.addr["ns2"]] - served[world.dns.addr["ns1"]] >= 3.5
    # The challenge is answered only once ns2 serves the record too (log times are whole
    # seconds).
    [solving] = [l for l in r.stderr.decode().splitlines() if "Trying to solve DNS-01" in l]
    assert log_time(solving) >= int(served[world.dns.addr["ns2"]])
    assert world.server_text("ns2") in nameserver_lines(r.log)[0]


def test_cname_at_the_challenge_name_is_followed_into_its_zone(world):
    r = world.apply(["alias.example.test"])
    assert r.returncode == 0, r.stderr.decode()
    assert world.added() == [("validation.test", "_acme-challenge.alias")]
    [line] = nameserver_lines(r.log)
    assert servers_named(line) == [world.server_text("validation")]
    assert world.txt_records_left() == []


# case: (host, server to delay, environment, record added (zone, RR), server named in the error)
TIME_OUTS = {
    "secondary-lags-past-the-time-out": ("late.example.test", "ns2", {},
                                         ("example.test", "_acme-challenge.late"), "ns2"),
    "name-server-never-answers": ("www.silent.test", None, {},
                                  ("silent.test", "_acme-challenge.www"), "silent"),
    # The record lands beside the CNAME, where no server can serve it.
    "cname-not-followed": ("alias.example.test", None, {"CERTNOOK_DISABLE_CNAME_SUPPORT": "true"},
                           ("example.test", "_acme-challenge.alias"), None),
}


@pytest.mark.parametrize("case", sorted(TIME_OUTS))
def test_propagation_time_out_names_the_record_and_cleans_up(world, case):
    host, lagging, env, added, named = TIME_OUTS[case]
    if lagging:
        world.lag(lagging, 60)
    r = world.apply([host], ALICLOUD_PROPAGATION_TIMEOUT="3", **env)
    assert world.added() == [added]
    assert r.returncode == 1
    last = r.log[-1]
    assert f"propagation of the TXT record _acme-challenge.{host} timed out" in last
    if named:
        assert world.server_text(named) in last
    # Bounded by the propagation time-out, not by the 20 s a DNS query may take; timed by
    # the log from the challenge on, so a slow start or CA on a busy machine does not count.
    raw = r.stderr.decode().splitlines()
    [preparing] = [l for l in raw if "acme: Preparing to solve DNS-01" in l]
    assert log_time(raw[-1]) - log_time(preparing) < 15
    assert not world.issued()
    assert world.txt_records_left() == []
    wait_for(lambda: world.dns.txt("ns1", f"_acme-challenge.{host}") == [],
             what="clean-up on ns1")


@pytest.mark.parametrize("tcp_only", ["true", "false"])
def test_tcp_only_against_a_resolver_without_udp(world, tcp_only):
    # The system resolver here answers over TCP alone: only TCP queries find the zone.
    r = world.apply([f"tcp-{tcp_only}.example.test"], world.dns.resolv_conf_tcp,
                    CERTNOOK_DNS_TCP_ONLY=tcp_only, ALICLOUD_PROPAGATION_TIMEOUT="3")
    if tcp_only == "true":
        assert r.returncode == 0, r.stderr.decode()
        assert world.issued()
    else:
        assert r.returncode == 1
        assert "could not find the zone" in r.log[-1]
    assert world.txt_records_left() == []


def test_guard_refuses_a_resolv_conf_naming_a_remote_server(dns_world, tmp_path):
    # Nothing is sent: the guard stops before the command runs.
    conf = tmp_path / "resolv.conf"
    conf.write_text(f"nameserver {dns_world.addr['recursor']}\nnameserver 192.0.2.1\n")
    r = subprocess.run(dns_world.in_namespace(["true"], conf), capture_output=True, text=True)
    assert r.returncode == GUARD_STATUS
    assert "non-loopback server" in r.stderr
