"""Attacks on the verifier of signed requests, over real sockets, against one service in the
required mode: each request below is refused with the fixed 401 or 403 answer, nothing is
served, and the service's memory stays bounded under a flood of signed junk."""
import base64
import datetime
import os
import re
import time

import pytest

from api_helpers import ApiService, token_for, write_config, write_entry
from conftest import free_port
from signed_api import (FORBIDDEN, UNAUTHORIZED, new_key, params_text, raw_request, register,
                        sign, signature_base, unregister)

DOMAINS = [("www", "ops@example.com", ["www.example"]),
           ("bare", "ops@example.com", ["bare.example"]),
           ("shop-1", "ops@example.com", ["shop.example"])]
WEB1 = new_key()
OPS = new_key()
OLD = new_key()
GONE = new_key()
STRANGER = new_key()


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("attacks")
    write_config(workdir, DOMAINS)
    for name, _, _ in DOMAINS:
        write_entry(workdir / "cert" / name, tag=name)
    certdir = workdir / "cert"
    register(certdir, "web1", [WEB1], ["www", "shop-*"])
    register(certdir, "ops", [OPS], ["*"], refresh=True)
    register(certdir, "old", [OLD], ["*"],
             expires=datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1))
    # Heads up to 256 KiB reach the verifier, so its own bound on the fields is what refuses
    # the 100 KB ones. A refresh that ran would try this CA: loopback, nothing listens.
    with ApiService(workdir, CERTNOOK_API_CLIENTS="required",
                    CERTNOOK_HTTP_MAX_HEADER_BYTES=262144,
                    CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port()) as s:
        s.certdir = certdir
        yield s


def cert_target(name="www", token=None):
    return "/api/v1/cert?name=%s&token=%s" % (name, token or token_for(os.urandom(16)))


def signed(key=WEB1, keyid="web1", target=None, **kw):
    target = target or cert_target()
    return target, sign(key, keyid, "GET", target, **kw)


def with_fields(target, signature_input, signature):
    return target, [("Signature-Input", signature_input), ("Signature", signature)]


def good_fields(target=None):
    target, h = signed(target=target)
    return h["Signature-Input"], h["Signature"]


def case_several_inputs():
    target, h = signed()
    return target, [("Signature-Input", h["Signature-Input"]),
                    ("Signature-Input", h["Signature-Input"]), ("Signature", h["Signature"])]


def case_several_signatures():
    target, h = signed()
    return target, [("Signature-Input", h["Signature-Input"]), ("Signature", h["Signature"]),
                    ("Signature", h["Signature"])]


def case_params(**kw):
    """A valid signature over parameters that the verifier must refuse."""
    def make():
        target = cert_target()
        path, _, query = target.partition("?")
        params = params_text(**kw)
        sig = WEB1.sign(signature_base(path=path, query=query, method="GET", params=params,
                                       components=kw.get("components", ("@method", "@path",
                                                                        "@query"))))
        return with_fields(target, "certnook=" + params,
                           "certnook=:%s:" % base64.b64encode(sig).decode())
    return make


def case_replace(old, new, field="Signature-Input"):
    def make():
        target = cert_target()
        si, sg = good_fields(target)
        if field == "Signature-Input":
            si = si.replace(old, new)
        else:
            sg = sg.replace(old, new)
        return with_fields(target, si, sg)
    return make


def case_other_target():
    # Signed for "www", sent for "bare".
    si, sg = good_fields(cert_target("www"))
    return with_fields(cert_target("bare"), si, sg)


def case_bad_signature():
    target = cert_target()
    si, _ = good_fields(target)
    return with_fields(target, si, "certnook=:%s:" % base64.b64encode(os.urandom(64)).decode())


def case_unknown_keyid():
    return signed(key=STRANGER, keyid="nobody")


HOUR = 3600

# (case, how to make the request, status, body)
REFUSED = [
    ("no signature, cert", lambda: (cert_target(), []), 401, UNAUTHORIZED),
    ("no signature, list", lambda: ("/api/v1/domain/list?token=" + token_for(os.urandom(16)), []),
     401, UNAUTHORIZED),
    ("no signature, refresh", lambda: ("/api/v1/refresh?name=www", []), 401, UNAUTHORIZED),
    ("Signature-Input alone", lambda: (cert_target(), [("Signature-Input",
                                                        good_fields()[0])]), 401, UNAUTHORIZED),
    ("Signature alone", lambda: (cert_target(), [("Signature", good_fields()[1])]), 401,
     UNAUTHORIZED),
    ("two Signature-Input fields", case_several_inputs, 401, UNAUTHORIZED),
    ("two Signature fields", case_several_signatures, 401, UNAUTHORIZED),
    ("Signature-Input not a dictionary", case_replace("certnook=(", "certnook (("), 401,
     UNAUTHORIZED),
    ("another label", case_replace("certnook=", "sig1="), 401, UNAUTHORIZED),
    ("members of other labels only", case_replace("certnook=", "sig1=", "Signature"), 401,
     UNAUTHORIZED),
    ("components as tokens", case_replace('("@method" "@path" "@query")',
                                          "(@method @path @query)"), 401, UNAUTHORIZED),
    ("created as a string", case_replace(";created=", ';created="1";x='), 401, UNAUTHORIZED),
    ("keyid as a token", case_replace('keyid="web1"', "keyid=web1"), 401, UNAUTHORIZED),
    ("signature as a string", lambda: with_fields(
        cert_target(), good_fields()[0], 'certnook="%s"' % good_fields()[1][10:-1]), 401,
     UNAUTHORIZED),
    ("signature not base64", lambda: with_fields(cert_target(), good_fields()[0],
                                                 "certnook=:!!!!:"), 401, UNAUTHORIZED),
    ("signature of 63 bytes", lambda: with_fields(
        cert_target(), good_fields()[0],
        "certnook=:%s:" % base64.b64encode(os.urandom(63)).decode()), 401, UNAUTHORIZED),
    ("100 KB Signature-Input", lambda: with_fields(
        cert_target(), good_fields()[0] + ";x=" + '"' + "a" * 100000 + '"', good_fields()[1]),
     401, UNAUTHORIZED),
    ("100 KB Signature", lambda: with_fields(
        cert_target(), good_fields()[0],
        "certnook=:%s:" % base64.b64encode(os.urandom(75000)).decode()), 401, UNAUTHORIZED),
    ("100 KB of members", lambda: with_fields(
        cert_target(), ", ".join("m%d=1" % i for i in range(15000)) + ", " + good_fields()[0],
        good_fields()[1]), 401, UNAUTHORIZED),
    ("over @method and @path only", case_params(components=("@method", "@path")), 401,
     UNAUTHORIZED),
    ("over one more component", case_params(components=("@method", "@path", "@query",
                                                        "@authority")), 401, UNAUTHORIZED),
    ("components in another order", case_params(components=("@path", "@method", "@query")),
     401, UNAUTHORIZED),
    ("another alg", case_params(alg="rsa-pss-sha512"), 401, UNAUTHORIZED),
    ("created an hour old", case_params(created=int(time.time()) - HOUR), 401, UNAUTHORIZED),
    ("created an hour ahead", case_params(created=int(time.time()) + HOUR), 401, UNAUTHORIZED),
    ("no created", case_replace(";created=", ";x="), 401, UNAUTHORIZED),
    ("a short nonce", case_params(nonce="c2hvcnQ"), 401, UNAUTHORIZED),
    ("signed for another target", case_other_target, 401, UNAUTHORIZED),
    ("an unknown keyid", case_unknown_keyid, 401, UNAUTHORIZED),
    ("a bad signature", case_bad_signature, 401, UNAUTHORIZED),
    ("the right key under another client's name", lambda: signed(key=WEB1, keyid="ops"), 401,
     UNAUTHORIZED),
    ("an expired client", lambda: signed(key=OLD, keyid="old"), 401, UNAUTHORIZED),
    ("by case", lambda: signed(target=cert_target("WWW")), 403, FORBIDDEN),
    ("by percent-encoding", lambda: signed(target=cert_target("b%61re")), 403, FORBIDDEN),
    ("by an encoded slash", lambda: signed(target=cert_target("www%2F")), 403, FORBIDDEN),
    ("by a trailing slash", lambda: signed(target=cert_target("www/")), 403, FORBIDDEN),
    ("by a pattern", lambda: signed(target=cert_target("*")), 403, FORBIDDEN),
    ("by a second name", lambda: signed(target=cert_target("bare") + "&name=www"), 403,
     FORBIDDEN),
    ("by a dot path", lambda: signed(target=cert_target("..%2Fbare")), 403, FORBIDDEN),
    ("a refresh without the right", lambda: signed(target="/api/v1/refresh?name=www"), 403,
     FORBIDDEN),
    ("a refresh outside the scope", lambda: signed(target="/api/v1/refresh?name=bare"), 403,
     FORBIDDEN),
]


@pytest.mark.parametrize("what, make, status, body", REFUSED, ids=[c[0] for c in REFUSED])
def test_attacks_are_refused_and_nothing_is_served(service, what, make, status, body):
    target, headers = make()
    got_status, got_body = raw_request(service.port, target, headers)
    assert (got_status, got_body) == (status, body), what
    assert service.alive()


def test_the_same_request_signed_well_is_served(service):
    """The table's requests fail for their fault alone: the same request signed well works."""
    target, headers = signed()
    status, body = raw_request(service.port, target, headers)
    assert status == 200 and b'"data":"' in body, body
    target, headers = signed(target=cert_target("sh%6fp-1"))
    assert raw_request(service.port, target, headers)[0] == 200
    line = [l for l in service.stdout().splitlines() if "sh%6fp-1" in l][-1]
    assert line.endswith(" web1"), line


def test_a_signature_for_another_method_is_refused(service):
    target, headers = signed()
    status, body = raw_request(service.port, target, headers, method="get")
    assert status in (401, 404) and b"data" not in body  # the route table knows GET alone


def test_a_replayed_nonce_is_refused(service):
    target, headers = signed()
    assert raw_request(service.port, target, headers)[0] == 200
    assert raw_request(service.port, target, headers) == (401, UNAUTHORIZED)


def test_an_unknown_client_and_a_bad_signature_look_the_same(service):
    """No client enumeration: the same answer, and times of the same class."""
    took = {case_unknown_keyid: [], case_bad_signature: []}
    # Taken in turns, so that a busy moment of the machine falls on both alike.
    for _ in range(40):
        for make, times in took.items():
            target, headers = make()
            start = time.perf_counter()
            answer = raw_request(service.port, target, headers)
            times.append(time.perf_counter() - start)
            assert answer == (401, UNAUTHORIZED)
    unknown, bad = (sorted(t)[len(t) // 2] for t in took.values())
    # Loose on purpose: not a speed goal but a gross difference (an answer without the
    # signature's verification) against a shared machine's noise.
    assert unknown < bad * 5 and bad < unknown * 5, (unknown, bad)


def test_a_removed_client_is_refused_at_its_next_request(service):
    register(service.certdir, "gone", [GONE], ["*"])
    target, headers = signed(key=GONE, keyid="gone")
    deadline = time.monotonic() + 5
    while raw_request(service.port, target, headers)[0] != 200:
        assert time.monotonic() < deadline, "the added client was not taken"
        target, headers = signed(key=GONE, keyid="gone")
    unregister(service.certdir, "gone")
    target, headers = signed(key=GONE, keyid="gone")
    assert raw_request(service.port, target, headers) == (401, UNAUTHORIZED)


def test_the_log_names_the_client_and_refusals_name_none(service):
    raw_request(service.port, *signed(target="/api/v1/domain/list?token=00"))
    raw_request(service.port, "/api/v1/domain/list?token=01", [])
    lines = service.stdout().splitlines()
    signed_line = [l for l in lines if "token=00" in l][-1]
    unsigned_line = [l for l in lines if "token=01" in l][-1]
    assert re.search(r'\| 200 \|.*"/api/v1/domain/list\?token=00" web1$', signed_line), signed_line
    assert re.search(r'\| 401 \|.*"/api/v1/domain/list\?token=01" -$', unsigned_line), unsigned_line


def rss_peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


@pytest.mark.posix_only(reason="reads the service's peak memory from /proc")
def test_memory_stays_bounded_under_a_flood_of_signed_junk(service):
    import socket
    with socket.create_connection(("127.0.0.1", service.port), timeout=30) as c:
        batch = []
        for i in range(6000):
            # Valid signatures with fresh nonces (each one remembered) and junk beside them.
            key, keyid = (WEB1, "web1") if i % 2 else (STRANGER, "x%d" % i)
            target = "/api/v1/domain/list?token=%d" % i
            h = sign(key, keyid, "GET", target)
            if i % 3 == 0:
                h["Signature-Input"] += ";junk=" + '"' + "j" * 4000 + '"'
            batch.append(("GET %s HTTP/1.1\r\nHost: x\r\nSignature-Input: %s\r\nSignature: %s"
                          "\r\n\r\n" % (target, h["Signature-Input"], h["Signature"])).encode())
        # Sent and answered in turns, so neither side's buffers fill.
        for start in range(0, len(batch), 100):
            c.sendall(b"".join(batch[start:start + 100]))
            got = b""
            while got.count(b"HTTP/1.1 ") < 100:
                chunk = c.recv(1 << 20)
                assert chunk, "the service closed the connection"
                got += chunk
    assert service.alive()
    peak = rss_peak_kib(service.proc.pid)
    assert peak < 64 * 1024, peak
    assert raw_request(service.port, *signed())[0] == 200
