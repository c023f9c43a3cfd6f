"""Client identities on the certificate API through the binary: signed requests scoped per
client against certificates Pebble issued, the optional and required modes (environment and
configuration file, through a reload), the inventory's metrics with a client that falls
behind a renewal, and a removal reaching the other instance of a cluster."""
import json
import os
import re
import time

import pytest
import requests

import subprocess

from api_helpers import (FETCH, PUBLIC_TEXT, ApiService, fetch, token_for, write_config,
                         write_entry)
from conftest import WINE, clean_env, free_port, run_certnook
from fixtures.service_fixtures import wait_for
from signed_api import (FORBIDDEN, UNAUTHORIZED, new_key, private_pem, public_text, raw_request,
                        register, sign)

SUCCESS = b'{"code":200,"msg":"Success"}'


def call(port, target, key=None, keyid=None):
    """(status, body) of a request, signed when `key` is given."""
    headers = sign(key, keyid, "GET", target) if key else {}
    return raw_request(port, target, headers, timeout=180)


def get_cert(port, name, key=None, keyid=None):
    """(status, the entry's texts or the body)."""
    aes = os.urandom(16)
    status, body = call(port, "/api/v1/cert?name=%s&token=%s" % (name, token_for(aes)), key,
                        keyid)
    answer = json.loads(body) if body.startswith(b"{") else {}
    if status == 200 and "data" in answer:
        return status, json.loads(fetch.open_data(aes, answer["data"]))
    return status, body


def listed(port, key=None, keyid=None):
    aes = os.urandom(16)
    status, body = call(port, "/api/v1/domain/list?token=" + token_for(aes), key, keyid)
    if status != 200:
        return status, body
    return status, [d["Name"] for d in json.loads(fetch.open_data(aes, json.loads(body)["data"]))]


def fetch_with(*args):
    return subprocess.run([*WINE, FETCH, *args], capture_output=True, text=True,
                          env=clean_env(), timeout=60)


def metrics(port):
    return requests.get("http://127.0.0.1:%d/metrics" % port, timeout=10).text


def sample(page, name, **labels):
    for line in page.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            found = dict(re.findall(r'([a-zA-Z_]+)="([^"]*)"', line.split(" ")[0]))
            if all(found.get(k) == v for k, v in labels.items()):
                return float(line.rsplit(" ", 1)[1])
    return None


def config_with_alidns(workdir, alidns, names, extra=""):
    write_config(workdir, [(n, "ops@example.com", ["%s.example.com" % n]) for n in names])
    text = (workdir / "config.yml").read_text()
    text = text.replace("apikey: ''", "apikey: '%s'" % alidns.key_id)
    text = text.replace("secretkey: ''", "secretkey: '%s'" % alidns.secret)
    (workdir / "config.yml").write_text(text + extra)


def test_three_clients_get_only_their_entries_and_one_falls_behind(workdir, pebble, alidns):
    """Required mode from the configuration file; Pebble issues through signed refreshes."""
    config_with_alidns(workdir, alidns, ["alpha", "beta", "gamma"],
                       extra="api:\n    clients: required\n")
    keys = {name: new_key() for name in ("a1", "bg", "g1", "ops")}
    certdir = workdir / "cert"
    register(certdir, "a1", [keys["a1"]], ["alpha"])
    register(certdir, "bg", [keys["bg"]], ["beta", "gamma"])
    register(certdir, "g1", [keys["g1"]], ["g*"])
    register(certdir, "ops", [keys["ops"]], ["*"], refresh=True)
    port = free_port()
    with ApiService(workdir, CERTNOOK_METRICS_ADDR="127.0.0.1:%d" % port,
                    CERTNOOK_CLIENT_STALE_AFTER="1s", **pebble.env, **alidns.env) as s:
        assert "unsigned requests are refused" in s.stderr()
        for name in ("alpha", "beta", "gamma"):
            assert call(s.port, "/api/v1/refresh?name=" + name, keys["ops"], "ops") == \
                (200, SUCCESS), s.stderr()
        # Required: no route answers an unsigned request.
        for target in ("/api/v1/refresh?name=alpha", "/api/v1/domain/list?token=" +
                       token_for(os.urandom(16)), "/api/v1/cert?name=alpha&token=" +
                       token_for(os.urandom(16))):
            assert call(s.port, target) == (401, UNAUTHORIZED), target

        scopes = {"a1": ["alpha"], "bg": ["beta", "gamma"], "g1": ["gamma"],
                  "ops": ["alpha", "beta", "gamma"]}
        for client, mine in scopes.items():
            assert listed(s.port, keys[client], client) == (200, mine), client
            for name in ("alpha", "beta", "gamma"):
                status, got = get_cert(s.port, name, keys[client], client)
                if name in mine:
                    assert status == 200, (client, name, got)
                    assert got["fullchain"] == (certdir / name / "fullchain.pem").read_text()
                else:
                    assert (status, got) == (403, FORBIDDEN), (client, name)
        # certnook-fetch, signing as each client, gets the same.
        for client in ("a1", "g1"):
            (workdir / (client + ".key")).write_text(private_pem(keys[client]))
        as_client = ["--pubkey", PUBLIC_TEXT, "--key-file"]
        got = fetch_with(s.url, "gamma", str(workdir / "g1-out"), *as_client,
                         str(workdir / "g1.key"), "--client", "g1")
        assert got.returncode == 0, got.stderr
        for f in ("fullchain.pem", "privkey.pem", "info.json"):
            assert (workdir / "g1-out" / f).read_text() == (certdir / "gamma" / f).read_text()
        got = fetch_with(s.url, "beta", str(workdir / "g1-beta"), *as_client,
                         str(workdir / "g1.key"), "--client", "g1")
        assert got.returncode == 1 and "may not fetch beta" in got.stderr, got.stderr
        assert not (workdir / "g1-beta").exists()
        got = fetch_with(s.url, "--list", *as_client, str(workdir / "a1.key"), "--client", "a1")
        assert got.returncode == 0, got.stderr
        assert [d["Name"] for d in json.loads(got.stdout)] == ["alpha"]
        # A refresh needs the right, even inside the scope.
        assert call(s.port, "/api/v1/refresh?name=alpha", keys["a1"], "a1") == (403, FORBIDDEN)

        page = metrics(port)
        for client in scopes:
            assert sample(page, "certnook_client_last_seen_timestamp_seconds",
                          client=client) > time.time() - 600, client
        assert sample(page, "certnook_client_stale", client="a1", entry="alpha") == 0
        # Only pairs a client fetched are shown.
        assert sample(page, "certnook_client_stale", client="a1", entry="beta") is None
        assert sample(page, "certnook_api_requests_total", route="/api/v1/cert", code="403",
                      client="a1", outcome="failure") == 2
        assert sample(page, "certnook_api_requests_total", route="/api/v1/refresh", code="401",
                      client="-", outcome="failure") == 1

        # alpha is renewed; a1 does not fetch it, ops does.
        before = (certdir / "alpha" / "fullchain.pem").read_text()
        assert call(s.port, "/api/v1/refresh?name=alpha", keys["ops"], "ops") == (200, SUCCESS)
        assert (certdir / "alpha" / "fullchain.pem").read_text() != before
        assert get_cert(s.port, "alpha", keys["ops"], "ops")[0] == 200
        wait_for(lambda: sample(metrics(port), "certnook_client_stale", client="a1",
                                entry="alpha") == 1, timeout=20, what="a1 stale for alpha")
        page = metrics(port)
        assert sample(page, "certnook_client_stale", client="ops", entry="alpha") == 0
        assert sample(page, "certnook_client_stale", client="bg", entry="gamma") == 0
        # Once it fetches the new certificate it is current again.
        assert get_cert(s.port, "alpha", keys["a1"], "a1")[0] == 200
        assert sample(metrics(port), "certnook_client_stale", client="a1", entry="alpha") == 0
        log = s.stdout()
    assert re.search(r'"/api/v1/cert\?name=alpha&token=[0-9a-f]+" a1$', log, re.M)
    assert re.search(r'"/api/v1/refresh\?name=alpha" -$', log, re.M)


def service_in(workdir, **env):
    write_config(workdir, [("www", "ops@example.com", ["www.example"]),
                           ("bare", "ops@example.com", ["bare.example"])])
    write_entry(workdir / "cert" / "www", tag="www")
    write_entry(workdir / "cert" / "bare", tag="bare")
    return ApiService(workdir, CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port(),
                      **env)


def reload(s):
    r = run_certnook(["-s", "reload"], cwd=s.workdir, env=s.env, timeout=30)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


def set_file_mode(s, mode):
    path = s.workdir / "config.yml"
    text = re.sub(r"\napi:\n    clients: \S+\n", "\n", path.read_text())
    path.write_text(text + ("api:\n    clients: %s\n" % mode if mode else ""))


def test_optional_serves_unsigned_requests_and_a_reload_switches_the_mode(workdir):
    key = new_key()
    with service_in(workdir) as s:
        register(workdir / "cert", "web1", [key], ["www"])
        # Optional (the default): unsigned requests get every entry, signed ones their scope.
        assert s.stderr().count("unsigned requests are served every entry") == 1
        assert listed(s.port) == (200, ["www", "bare"])
        assert get_cert(s.port, "bare")[0] == 200
        assert listed(s.port, key, "web1") == (200, ["www"])
        assert get_cert(s.port, "bare", key, "web1") == (403, FORBIDDEN)
        # A bad signature is refused in the optional mode too: it is not taken as unsigned.
        target = "/api/v1/domain/list?token=" + token_for(os.urandom(16))
        headers = sign(new_key(), "web1", "GET", target)
        assert raw_request(s.port, target, headers) == (401, UNAUTHORIZED)

        set_file_mode(s, "required")
        status, out = reload(s)
        assert status == 0, out
        assert "api clients mode changed" in out
        assert listed(s.port) == (401, UNAUTHORIZED)
        assert listed(s.port, key, "web1") == (200, ["www"])

        # An unknown word is refused and changes nothing.
        set_file_mode(s, "Required")
        status, out = reload(s)
        assert status != 0 and 'clients must be "optional" or "required"' in out, out
        assert listed(s.port) == (401, UNAUTHORIZED)

        set_file_mode(s, None)
        assert reload(s)[0] == 0
        assert listed(s.port) == (200, ["www", "bare"])
        assert "API clients are now optional" in s.stderr()


def test_the_environment_overrides_the_file(workdir):
    with service_in(workdir, CERTNOOK_API_CLIENTS="required") as s:
        set_file_mode(s, "optional")
        assert reload(s)[0] == 0
        assert listed(s.port) == (401, UNAUTHORIZED)


@pytest.mark.parametrize("name, value, message", [
    ("CERTNOOK_API_CLIENTS", "always", "Invalid CERTNOOK_API_CLIENTS: always (want optional or "
                                       "required)"),
    ("CERTNOOK_API_SIGNATURE_SKEW", "5 minutes", "Invalid CERTNOOK_API_SIGNATURE_SKEW: 5 minutes"),
    ("CERTNOOK_CLIENT_STALE_AFTER", "-1h", "Invalid CERTNOOK_CLIENT_STALE_AFTER: -1h"),
])
def test_unusable_settings_stop_the_start(workdir, name, value, message):
    s = service_in(workdir, **{name: value}).start(wait=False)
    try:
        s.proc.wait(30)
        assert s.proc.returncode != 0
        assert message in s.stderr()
    finally:
        s.stop()


def test_an_unknown_mode_in_the_file_stops_the_start(workdir):
    s = service_in(workdir)
    (workdir / "config.yml").write_text((workdir / "config.yml").read_text() +
                                        "api:\n    clients: yes\n")
    s.start(wait=False)
    try:
        s.proc.wait(30)
        assert s.proc.returncode != 0
        assert 'api: clients must be "optional" or "required", not "yes"' in s.stderr()
    finally:
        s.stop()


def test_dump_shows_the_api_section(workdir):
    write_config(workdir, [("www", "ops@example.com", ["www.example"])])
    (workdir / "config.yml").write_text((workdir / "config.yml").read_text() +
                                        "api:\n    clients: required\n")
    r = run_certnook(["dump"], cwd=workdir)
    assert r.returncode == 0, r.stderr
    text = (r.stdout + r.stderr).decode()
    assert '"Api": {\n' in text and '"Clients": "required"' in text, text


@pytest.mark.skipif(not __import__("fixtures.etcd_cluster", fromlist=["x"]).etcd_installed(),
                    reason="etcd is not installed (scripts/install-deps test)")
def test_a_client_removed_through_one_instance_is_refused_by_the_other(
        etcd_cluster, make_service_home, alidns, acme_proxy, tmp_path):
    from test_cluster import Cluster
    cluster = Cluster(etcd_cluster, make_service_home, alidns, acme_proxy, tmp_path)
    # No look during the test: the entry is there for the scope alone.
    first, second = cluster.start(["site"], interval=3600, count=2,
                                  CERTNOOK_API_CLIENTS="required")
    key = new_key()
    added = first.run("client", "add", "web1", "--key", public_text(key), "--entries", "site")
    assert added.returncode == 0, added.stderr.decode()
    port_of = {first: first.http_port, second: second.http_port}

    def answer(home):
        return listed(port_of[home], key, "web1")
    # Both instances know the client once the watch brought it.
    for home in (first, second):
        wait_for(lambda: answer(home) == (200, ["site"]), timeout=10, what="the added client")
    removed = first.run("client", "remove", "web1")
    assert removed.returncode == 0, removed.stderr.decode()
    wait_for(lambda: answer(second) == (401, UNAUTHORIZED), timeout=5,
             what="the removal on the other instance")
    assert answer(first) == (401, UNAUTHORIZED)
