"""The certificate API over real HTTP: answers, envelopes, tokens, 404/301 and the log."""
import json
import os
import re
import socket
import subprocess
import time

import pytest
import requests
from cryptography.hazmat.primitives.asymmetric import padding

from api_helpers import (FETCH, PUBLIC_KEY, PUBLIC_TEXT, ApiService, fetch, token_for,
                         write_config, write_entry, write_issued_entry)
from conftest import WINE, clean_env, free_port, has_mode

DOMAINS = [("www", "ops@example.com", ["example.com", "*.example.com"]),
           ("bare", "x@example.com", None)]


@pytest.fixture
def service(workdir):
    write_config(workdir, DOMAINS)
    write_entry(workdir / "cert" / "www")
    # Issuance is tried only by the refresh test; keep it on the loopback (nothing listens).
    with ApiService(workdir, CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port()) as s:
        yield s
    assert s.proc.returncode is not None


def wait_for_output(service, text, timeout=10):
    """The request log line is written just after the answer: wait for it."""
    deadline = time.time() + timeout
    while text not in service.stdout():
        assert time.time() < deadline, service.stdout()
        time.sleep(0.02)


def get(service, path, **params):
    return requests.get(service.url + path, params=params, allow_redirects=False, timeout=30)


def test_reference_client_writes_the_entry(service, workdir):
    # certnook-fetch installs only a certificate and key that belong together.
    write_issued_entry(workdir / "cert" / "www")
    out = workdir / "fetched"
    r = subprocess.run([*WINE, FETCH, service.url, "www", str(out), "--pubkey", PUBLIC_TEXT],
                       capture_output=True, env=clean_env(), timeout=60)
    assert r.returncode == 0, r.stderr
    for name in ("fullchain.pem", "privkey.pem", "info.json"):
        assert (out / name).read_bytes() == (workdir / "cert" / "www" / name).read_bytes()
    assert has_mode(out / "privkey.pem", 0o600)


def test_reference_client_reports_the_service_message(service, workdir):
    r = subprocess.run([*WINE, FETCH, service.url, "nope", str(workdir / "x"), "--pubkey", PUBLIC_TEXT],
                       capture_output=True, env=clean_env(), timeout=60)
    assert r.returncode == 1
    assert b"Name does not exist." in r.stderr
    assert not (workdir / "x").exists()


@pytest.mark.parametrize("key_size", [16, 24, 32])
def test_cert_answer_envelope_and_payload(service, workdir, key_size):
    aes = os.urandom(key_size)
    r = get(service, "/api/v1/cert", name="www", token=token_for(aes))
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert re.fullmatch(rb'\{"code":200,"data":"[A-Za-z0-9+/=]+","msg":"Success"\}', r.content)
    payload = fetch.open_data(aes, r.json()["data"])
    # Members in order, HTML-safe escapes, info carried as a string.
    assert payload.startswith(b'{"fullchain":"-----BEGIN CERTIFICATE-----\\nwww-chain \\u003c\\u0026\\u003e')
    entry = json.loads(payload)
    assert list(entry) == ["fullchain", "key", "info"]
    assert entry["info"] == (workdir / "cert" / "www" / "info.json").read_text()
    assert len(fetch.base64.b64decode(r.json()["data"])) == 16 + len(payload)


def test_cert_answer_follows_the_files_on_disk(service, workdir):
    """The service keeps each entry's answer in memory; a change by another process (files
    renamed into place, as a save does, or rewritten) or a file gone shows at the next request."""
    entry = workdir / "cert" / "www"

    def served():
        aes = os.urandom(32)
        r = get(service, "/api/v1/cert", name="www", token=token_for(aes))
        body = r.json()
        return json.loads(fetch.open_data(aes, body["data"])) if "data" in body else body["msg"]

    assert served()["key"] == (entry / "privkey.pem").read_text()
    assert served()["key"] == (entry / "privkey.pem").read_text()
    texts = write_entry(workdir / "staged", tag="next")
    for name in ("fullchain.pem", "privkey.pem", "info.json"):
        os.replace(workdir / "staged" / name, entry / name)
    assert served() == {"fullchain": texts["fullchain.pem"], "key": texts["privkey.pem"],
                        "info": texts["info.json"]}
    (entry / "info.json").write_text('{"edited": true}')
    assert served()["info"] == '{"edited": true}'
    (entry / "privkey.pem").unlink()
    assert served() == "Failed to read key file."


def test_domain_list_answer(service):
    aes = os.urandom(16)
    r = get(service, "/api/v1/domain/list", token=token_for(aes))
    assert r.content.startswith(b'{"code":200,"data":"') and r.content.endswith(b'","msg":"success"}')
    assert fetch.open_data(aes, r.json()["data"]) == (
        b'[{"Name":"www","Email":"ops@example.com","Host":["example.com","*.example.com"]},'
        b'{"Name":"bare","Email":"x@example.com","Host":null}]')
    assert fetch.list_entries(service.url, PUBLIC_KEY)[0]["Name"] == "www"


def test_two_answers_under_one_key_differ_but_open_alike(service):
    aes = os.urandom(32)
    token = token_for(aes)
    a = get(service, "/api/v1/cert", name="www", token=token).json()["data"]
    b = get(service, "/api/v1/cert", name="www", token=token).json()["data"]
    assert a != b
    assert fetch.open_data(aes, a) == fetch.open_data(aes, b)


def test_cert_failure_rows(workdir):
    write_config(workdir, DOMAINS)
    write_entry(workdir / "cert" / "nochain", ("privkey.pem", "info.json"))
    write_entry(workdir / "cert" / "nokey", ("fullchain.pem", "info.json"))
    write_entry(workdir / "cert" / "noinfo", ("fullchain.pem", "privkey.pem"))
    write_entry(workdir / "cert" / "removed-from-config")
    (workdir / "cert" / "plainfile").write_text("x")
    # A complete entry outside the store that "../" names would reach.
    write_entry(workdir / "outside")
    write_entry(workdir / "cert" / "www")
    token = token_for(os.urandom(16))
    rows = [
        ("missing", "Name does not exist."),
        ("nochain", "Failed to read crt file."),
        ("nokey", "Failed to read key file."),
        ("noinfo", "Failed to read cert info file."),
        ("plainfile", "Failed to read crt file."),
        ("..", "Name does not exist."),
        ("../outside", "Name does not exist."),
        ("www/../../outside", "Name does not exist."),
        ("..\\outside", "Name does not exist."),
        ("www\x00", "Name does not exist."),
        # The empty name and "." name the store's own folder, which holds no fullchain.pem.
        ("", "Failed to read crt file."),
        (".", "Failed to read crt file."),
    ]
    with ApiService(workdir) as s:
        for name, msg in rows:
            r = get(s, "/api/v1/cert", name=name, token=token)
            assert r.status_code == 200
            assert r.content == ('{"code":500,"msg":"%s"}' % msg).encode(), name
        # An entry left behind by a removed configuration entry is still served.
        assert fetch.fetch_entry(s.url, PUBLIC_KEY, "removed-from-config")["key"].startswith("-----BEGIN")


def test_tokens_in_every_accepted_form(service):
    for size in (16, 24, 32):
        aes = os.urandom(size)
        hex_token = token_for(aes)
        for form in (hex_token.upper(), hex_token + "zz!", hex_token + "a", hex_token[:10].upper() + hex_token[10:]):
            r = get(service, "/api/v1/cert", name="www", token=form)
            assert json.loads(fetch.open_data(aes, r.json()["data"]))["key"].startswith("-----BEGIN")


@pytest.mark.parametrize("params", [{}, {"token": ""}, {"token": "zz00"}, {"token": "0"},
                                    {"token": "00" * 257}])
def test_invalid_tokens_answer_and_the_service_goes_on(service, params):
    for path in ("/api/v1/cert", "/api/v1/domain/list"):
        r = get(service, path, name="www", **params)
        assert r.content == b'{"code":500,"msg":"Invalid token."}'
    assert service.alive()
    assert get(service, "/api/v1/domain/list", token=token_for(os.urandom(16))).json()["code"] == 200


def test_oracle_cases_are_indistinguishable(service):
    good = os.urandom(16)
    bad_padding = bytearray(PUBLIC_KEY.encrypt(good, padding.PKCS1v15()))
    bad_padding[7] ^= 0x55
    answers = [get(service, "/api/v1/cert", name="www", token=t)
               for t in (bytes(bad_padding).hex(), token_for(os.urandom(15)), token_for(good))]
    shapes = {(a.status_code, a.headers["Content-Type"], len(a.content),
               a.content[:20], a.content[-16:]) for a in answers}
    assert len(shapes) == 1, shapes
    assert answers[0].json()["code"] == 200


def test_unusable_server_key_is_answered_not_fatal(workdir):
    write_config(workdir, DOMAINS, prikey="bm90IGEga2V5")
    write_entry(workdir / "cert" / "www")
    with ApiService(workdir) as s:
        for path in ("/api/v1/cert", "/api/v1/domain/list"):
            r = get(s, path, name="www", token=token_for(os.urandom(16)))
            assert r.content == b'{"code":500,"msg":"Server key is not usable."}'
        assert s.alive()
    assert s.stderr().count("is not usable") == 1
    assert "bm90IGEga2V5" not in s.stderr()


def test_refresh_answers(service):
    assert get(service, "/api/v1/refresh", name="nope").content == b'{"code":500,"msg":"Name does not exist."}'
    assert get(service, "/api/v1/refresh", name="WWW").content == b'{"code":500,"msg":"Name does not exist."}'
    assert get(service, "/api/v1/refresh").content == b'{"code":500,"msg":"Name does not exist."}'
    # No usable DNS credentials: the issuance fails, the service answers and goes on.
    r = get(service, "/api/v1/refresh", name="www")
    assert r.content == b'{"code":500,"msg":"Certificate issuance failed."}'
    assert service.alive()
    assert "www" in service.stderr()


@pytest.mark.parametrize("method,path", [("POST", "/api/v1/cert"), ("HEAD", "/api/v1/domain/list"),
                                         ("GET", "/"), ("PUT", "/api/v1/refresh"),
                                         ("BREW", "/api/v1/cert"), ("GET", "/api/v1/cert//")])
def test_not_found(service, method, path):
    r = requests.request(method, service.url + path, allow_redirects=False, timeout=10)
    assert r.status_code == 404
    assert r.headers["Content-Type"] == "text/plain"
    if method != "HEAD":
        assert r.content == b"404 page not found"


@pytest.mark.parametrize("path", ["/api/v1/cert/", "/api/v1/domain/list/", "/api/v1/refresh/"])
def test_trailing_slash_redirects_with_query(service, path):
    r = requests.get(service.url + path + "?name=www&token=ab%2Bc", allow_redirects=False, timeout=10)
    assert r.status_code == 301
    assert r.headers["Location"] == path.rstrip("/") + "?name=www&token=ab%2Bc"


def test_request_log_on_stdout(service):
    requests.get(service.url + "/nowhere?a=%22q%22", timeout=10,
                 headers={"X-Forwarded-For": "6.6.6.6", "X-Real-IP": "7.7.7.7"})
    get(service, "/api/v1/refresh", name="nope")
    wait_for_output(service, "/nowhere")
    wait_for_output(service, "/api/v1/refresh?name=nope")
    lines = [l for l in service.stdout().splitlines() if l.startswith("[CERTNOOK] ")]
    pattern = re.compile(r'\[CERTNOOK\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| {0,12}\S+ \|'
                         r' +127\.0\.0\.1 \| (\S+) +"(.*)" (\S+)$')
    parsed = [pattern.match(l).groups() for l in lines]
    # The last field names the signing client; these requests are unsigned.
    assert ("404", "GET", '/nowhere?a=%22q%22', "-") in parsed
    assert ("200", "GET", "/api/v1/refresh?name=nope", "-") in parsed
    assert "6.6.6.6" not in service.stdout() and "7.7.7.7" not in service.stdout()
    # Not a terminal: no colours. Start-up lines name the routes in registration order.
    assert "\x1b[" not in service.stdout()
    routes = [l.split()[2] for l in service.stdout().splitlines() if "-->" in l]
    assert routes == ["/api/v1/refresh", "/api/v1/cert", "/api/v1/domain/list"]
    assert "Start http server, Listen %d" % service.port in service.stderr()


@pytest.mark.parametrize("finding", ["request-log-escape-sequence-in-method",
                                     "request-log-raw-method-fuzzer-found"])
def test_request_log_escapes_the_method(service, finding):
    # Found by fuzzing: the method of the request line reached the log raw. Neither line has an
    # HTTP version: the engine refuses it (400) before a request begins, and nothing of it
    # reaches the output raw.
    path = os.path.join(os.path.dirname(__file__), "..", "data", "fuzz-findings", finding)
    with open(path, "rb") as f:
        request_line = f.read()
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as c:
        c.sendall(request_line + b"\r\nHost: x\r\n\r\n")
        assert c.recv(4096).startswith(b"HTTP/1.1 400 ")
    # With a version, the same method is routed (404) and logged escaped, with its client.
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as c:
        c.sendall(request_line.split(b" ")[0] + b" /x HTTP/1.1\r\nHost: x\r\n\r\n")
        assert c.recv(4096).startswith(b"HTTP/1.1 404 ")
    wait_for_output(service, "| 404 |")
    out = service.stdout()
    assert "\x1b" not in out and "\x01" not in out and "\x00" not in out
    line = next(l for l in out.splitlines() if "| 404 |" in l)
    assert re.search(r"\| +127\.0\.0\.1 \| ", line), line


def test_release_mode_silences_start_up_lines(workdir):
    write_config(workdir, DOMAINS)
    with ApiService(workdir, CERTNOOK_HTTP_MODE="release") as s:
        get(s, "/")
        wait_for_output(s, "| 404 |")
    assert "[CERTNOOK-debug]" not in s.stdout()
    assert "| 404 |" in s.stdout()


def test_taken_port_ends_the_service_with_the_reason(workdir):
    write_config(workdir, DOMAINS)
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        s = ApiService(workdir, port=port).start(wait=False)
        try:
            assert s.proc.wait(timeout=10) == 1
            assert "cannot listen on 0.0.0.0:%d" % port in s.stderr()
            assert s.stderr().rstrip().endswith(
                "The API cannot listen on port %d; the service stops" % port)
            assert not (workdir / "certnook.sock").exists()
        finally:
            s.stop()
