"""The propagation checker and challenge names against a real DNS server (pebble-challtestsrv)."""
import socket
import subprocess
import threading
import time

import pytest

from conftest import WINE, clean_env
from fixtures.dns_fixtures import DNSCTL


def run(alidns, *args, extra=None, timeout=60):
    return alidns.dnsctl(*args, extra=extra, timeout=timeout)


def test_published_record_is_seen(alidns):
    name = "_acme-challenge.www.example.com"
    assert run(alidns, "present", name, "tok-a").returncode == 0
    r = run(alidns, "wait", name, "tok-a")
    assert r.returncode == 0, r.stderr
    assert f"[INFO] [{name}] acme: Waiting for DNS record propagation." in r.stderr
    assert f"nameservers={alidns.challtestsrv.dns_addr}" in r.stderr


def test_several_records_and_two_values_at_one_name(alidns):
    recs = [("_acme-challenge.example.com", "for-wildcard"),
            ("_acme-challenge.example.com", "for-base"),
            ("_acme-challenge.api.example.com", "for-api")]
    for name, value in recs:
        assert run(alidns, "present", name, value).returncode == 0
    r = run(alidns, "wait", *[x for rec in recs for x in rec])
    assert r.returncode == 0, r.stderr


def test_missing_record_times_out_naming_it(alidns):
    start = time.monotonic()
    r = run(alidns, "wait", "_acme-challenge.nothing.example.com", "v",
            extra={"ALICLOUD_PROPAGATION_TIMEOUT": "2", "ALICLOUD_POLLING_INTERVAL": "1"})
    took = time.monotonic() - start
    assert r.returncode == 1
    assert "propagation of the TXT record _acme-challenge.nothing.example.com timed out" \
        in r.stderr
    assert "did not return the expected TXT record" in r.stderr
    # Waited out the 2 s given, and gave up then rather than at the default 60 s.
    assert 2.5 <= took < 30


def test_record_that_appears_late_is_picked_up(alidns):
    name = "_acme-challenge.late.example.com"
    proc = subprocess.Popen(
        [*WINE, DNSCTL, "wait", name, "late"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=clean_env(**alidns.env), text=True)
    time.sleep(2)
    alidns.challtestsrv.set_txt(name, "late")
    _, err = proc.communicate(timeout=30)
    alidns.challtestsrv.clear_txt(name)
    assert proc.returncode == 0, err


def test_cname_at_the_challenge_name_is_followed(alidns):
    srv = alidns.challtestsrv
    srv.set_cname("_acme-challenge.alias.example.com", "delegated.example.org")
    try:
        r = run(alidns, "name", "*.alias.example.com")
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "delegated.example.org"
        for word, followed in [("true", False), ("1", False), ("T", False), ("yes", True),
                               ("0", True)]:
            r = run(alidns, "name", "alias.example.com",
                    extra={"CERTNOOK_DISABLE_CNAME_SUPPORT": word})
            want = "delegated.example.org" if followed else "_acme-challenge.alias.example.com"
            assert r.stdout.strip() == want, word
    finally:
        srv.clear_cname("_acme-challenge.alias.example.com")


def test_plain_name_and_wildcard(alidns):
    assert run(alidns, "name", "www.Example.com").stdout.strip() == \
        "_acme-challenge.www.example.com"
    assert run(alidns, "name", "*.example.com").stdout.strip() == "_acme-challenge.example.com"


def test_bad_resolver_list_is_an_error(alidns):
    r = run(alidns, "wait", "_acme-challenge.example.com", "v",
            extra={"CERTNOOK_DNS_RESOLVERS": "127.0.0.1:notaport"})
    assert r.returncode == 1
    assert "CERTNOOK_DNS_RESOLVERS: bad DNS server 127.0.0.1:notaport" in r.stderr


@pytest.mark.posix_only(reason="Wine's hosts file gives localhost as ::1 first, where "
                                "challtestsrv does not listen")
def test_resolver_given_by_host_name(alidns):
    name = "_acme-challenge.host.example.com"
    alidns.challtestsrv.set_txt(name, "v")
    try:
        r = run(alidns, "wait", name, "v", extra={
            "CERTNOOK_DNS_RESOLVERS": f"localhost:{alidns.challtestsrv.dns_port}"})
        assert r.returncode == 0, r.stderr
    finally:
        alidns.challtestsrv.clear_txt(name)


class TcpListener:
    """Accepts TCP connections and drops them, counting how many came."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()


def test_tcp_only_sends_queries_over_tcp(alidns):
    listener = TcpListener()
    # a UDP socket on the same port keeps UDP queries from reaching anything else
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", listener.port))
    try:
        common = {"CERTNOOK_DNS_RESOLVERS": f"127.0.0.1:{listener.port}",
                  "ALICLOUD_PROPAGATION_TIMEOUT": "1", "ALICLOUD_POLLING_INTERVAL": "1"}
        r = run(alidns, "wait", "_acme-challenge.example.com", "v", extra=common)
        assert r.returncode == 1
        assert listener.accepted == 0
        r = run(alidns, "wait", "_acme-challenge.example.com", "v",
                extra={**common, "CERTNOOK_DNS_TCP_ONLY": "true"})
        assert r.returncode == 1
        assert listener.accepted > 0
    finally:
        udp.close()
        listener.sock.close()


def test_tcp_only_against_challtestsrv(alidns):
    name = "_acme-challenge.tcp.example.com"
    assert run(alidns, "present", name, "over-tcp").returncode == 0
    r = run(alidns, "wait", name, "over-tcp", extra={"CERTNOOK_DNS_TCP_ONLY": "1"})
    assert r.returncode == 0, r.stderr
