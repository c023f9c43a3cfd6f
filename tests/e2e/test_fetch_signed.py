"""certnook-fetch as a client of the service: `keygen`, requests signed with --client and
--key-file against a running service that knows the client, and what it says when the
service refuses the client. The README's signed-request lines run as written."""
import base64
import json
import os
import re
import subprocess
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from api_helpers import FETCH, PUBLIC_TEXT, ApiService, write_config, write_issued_entry
from conftest import BIN, REPO, WINDOWS, WINE, clean_env, free_port, has_mode, run_certnook
from test_fetch_client import README_SERVER, same_as_store

KEY_LINE = re.compile(r"^ed25519:([A-Za-z0-9+/]{43}=)$")


def run_fetch(*args, env=None, cwd=None):
    return subprocess.run([*WINE, FETCH, *args], capture_output=True, text=True, cwd=cwd,
                          env=env or clean_env(), timeout=60)


def keygen(path):
    """A new client key at `path`; its public key line."""
    r = run_fetch("keygen", str(path))
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def add_client(workdir, name, key_line, entries, refresh=False):
    r = run_certnook(["client", "add", name, "--key", key_line, "--entries", ",".join(entries)]
                     + (["--refresh"] if refresh else []), cwd=workdir)
    assert r.returncode == 0, r.stderr


@pytest.fixture
def store(workdir):
    """A folder store with the entries www and shop, and the client web1 that may fetch www."""
    write_config(workdir, [("www", "ops@example.com", ["www.example.com"]),
                           ("shop", "ops@example.com", ["shop.example.com"])])
    write_issued_entry(workdir / "cert" / "www", tag="www")
    write_issued_entry(workdir / "cert" / "shop", tag="shop")
    add_client(workdir, "web1", keygen(workdir / "web1.key"), ["www"])
    return workdir


def service_in(workdir, **env):
    # No issuance may reach anything but a loopback port nobody answers on.
    return ApiService(workdir, CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port(),
                      **env)


@pytest.fixture
def service(store):
    with service_in(store) as s:
        yield s


def test_keygen_writes_an_owner_only_key_and_prints_its_public_line(workdir):
    key = workdir / "client.pem"
    r = run_fetch("keygen", str(key))
    assert r.returncode == 0, r.stderr
    line = r.stdout.strip()
    assert r.stdout == line + "\n" and KEY_LINE.match(line), r.stdout
    assert has_mode(key, 0o600)
    private = serialization.load_pem_private_key(key.read_bytes(), password=None)
    assert isinstance(private, ed25519.Ed25519PrivateKey)
    assert key.read_text().startswith("-----BEGIN PRIVATE KEY-----")
    raw = private.public_key().public_bytes(serialization.Encoding.Raw,
                                            serialization.PublicFormat.Raw)
    assert base64.b64decode(KEY_LINE.match(line).group(1)) == raw
    # How to register it, on stderr; the key itself nowhere.
    assert "certnook client add NAME --key %s --entries" % line in r.stderr
    secret = key.read_text().splitlines()[1]
    assert secret not in r.stdout + r.stderr

    before = key.read_bytes()
    again = run_fetch("keygen", str(key))
    assert again.returncode == 1 and again.stdout == ""
    assert "exists; keygen never replaces a key" in again.stderr
    assert key.read_bytes() == before
    # Two keys are two keys.
    assert keygen(workdir / "other.pem") != line


@pytest.mark.parametrize("form", ["options", "environment"])
def test_signed_fetch_writes_the_entry(service, store, form):
    out = store / "out"
    env = clean_env()
    args = [service.url, "www", str(out), "--pubkey", PUBLIC_TEXT]
    if form == "options":
        args += ["--client", "web1", "--key-file", str(store / "web1.key")]
    else:
        env.update(CERTNOOK_FETCH_CLIENT="web1", CERTNOOK_FETCH_KEY_FILE=str(store / "web1.key"))
    r = run_fetch(*args, env=env)
    assert r.returncode == 0, (r.stderr, service.stderr())
    assert same_as_store(out, store / "cert" / "www")
    assert has_mode(out / "privkey.pem", 0o600)


def test_each_client_gets_its_own_entries(service, store):
    """Three clients, three scopes: each lists and fetches its own entries and no other."""
    for name, scope in (("shop1", ["shop"]), ("all", ["*"])):
        add_client(store, name, keygen(store / (name + ".key")), scope)
    # A client added beside the running service is in force within a second.
    scopes = {"web1": {"www"}, "shop1": {"shop"}, "all": {"www", "shop"}}
    for client, own in scopes.items():
        signing = ["--pubkey", PUBLIC_TEXT, "--client", client,
                   "--key-file", str(store / (client + ".key"))]
        listed = wait_for_list(service.url, signing)
        assert {e["Name"] for e in listed} == own, client
        for entry in ("www", "shop"):
            out = store / "out" / client / entry
            r = run_fetch(service.url, entry, str(out), *signing)
            if entry in own:
                assert r.returncode == 0, (client, entry, r.stderr)
                assert same_as_store(out, store / "cert" / entry)
            else:
                assert r.returncode == 1 and r.stderr == (
                    "certnook-fetch: client %s may not fetch %s: Not allowed for this client.\n"
                    % (client, entry)), (client, entry, r.stderr)
                assert not out.exists()


def wait_for_list(url, signing, timeout=5):
    """The entries `--list` prints, once the service knows the client."""
    deadline = time.monotonic() + timeout
    while True:
        r = run_fetch(url, "--list", *signing)
        if r.returncode == 0:
            return json.loads(r.stdout)
        assert "Unauthorized client" in r.stderr and time.monotonic() < deadline, r.stderr
        time.sleep(0.1)


SKEW = ("(unknown or removed client, expired, a key it does not hold, or this machine's clock "
        "more than the allowed skew off)")


@pytest.mark.parametrize("case", ["outside the scope", "refresh without the right",
                                  "unknown client", "a key it does not hold"])
def test_refusals_name_the_client(service, store, case):
    key = store / "web1.key"
    client, action = "web1", ["www", str(store / "out")]
    if case == "outside the scope":
        action = ["shop", str(store / "out")]
        message = "client web1 may not fetch shop: Not allowed for this client."
    elif case == "refresh without the right":
        action = ["--refresh", "www"]
        message = "client web1 may not refresh www: Not allowed for this client."
    else:
        if case == "unknown client":
            client = "web9"
        key = store / "stranger.key"
        keygen(key)
        message = "the service refused client %s: Unauthorized client. %s" % (client, SKEW)
    r = run_fetch(service.url, *action, "--pubkey", PUBLIC_TEXT, "--client", client,
                  "--key-file", str(key))
    assert r.returncode == 1, r.stderr
    assert r.stderr == "certnook-fetch: %s\n" % message
    assert not (store / "out").exists()


def test_required_mode_asks_for_signed_requests(store):
    with service_in(store, CERTNOOK_API_CLIENTS="required") as s:
        unsigned = run_fetch(s.url, "www", str(store / "out"), "--pubkey", PUBLIC_TEXT)
        signed = run_fetch(s.url, "www", str(store / "out"), "--pubkey", PUBLIC_TEXT,
                           "--client", "web1", "--key-file", str(store / "web1.key"))
    assert unsigned.returncode == 1
    assert unsigned.stderr == (
        "certnook-fetch: the service requires signed requests (--client NAME --key-file FILE, "
        "or CERTNOOK_FETCH_CLIENT and CERTNOOK_FETCH_KEY_FILE): Unauthorized client.\n")
    assert signed.returncode == 0, signed.stderr
    assert same_as_store(store / "out", store / "cert" / "www")


def test_unusable_client_lines_fail_before_asking(workdir):
    """Checked at the start, with status 2: nothing is sent (the address answers nothing)."""
    keygen(workdir / "good.key")
    (workdir / "line.pub").write_text(run_fetch("keygen", str(workdir / "k2")).stdout)
    rsa = subprocess.run(["openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt",
                          "rsa_keygen_bits:1024", "-out", str(workdir / "rsa.key")],
                         capture_output=True)
    assert rsa.returncode == 0
    url = "http://127.0.0.1:%d" % free_port()
    cases = [
        (["--client", "web1"], "client web1 needs its private key: --key-file FILE"),
        (["--key-file", str(workdir / "good.key")], "needs the client's name: --client NAME"),
        (["--client", "Web 1", "--key-file", str(workdir / "good.key")],
         '"Web 1" is not a client name'),
        (["--client", "web1", "--key-file", str(workdir / "missing.key")],
         "cannot read the key file"),
        (["--client", "web1", "--key-file", str(workdir / "line.pub")], "holds a public key"),
        (["--client", "web1", "--key-file", str(workdir / "rsa.key")],
         "holds no Ed25519 private key in PKCS#8 PEM"),
    ]
    secrets = [(workdir / f).read_text().splitlines()[1] for f in ("good.key", "rsa.key")]
    for extra, message in cases:
        r = run_fetch(url, "www", str(workdir / "out"), "--pubkey", PUBLIC_TEXT, *extra)
        assert r.returncode == 2, (extra, r.stderr)
        assert message in r.stderr, (extra, r.stderr)
        assert "cannot reach" not in r.stderr
        assert not any(s in r.stderr for s in secrets)


def readme_signed_lines():
    text = (REPO / "README.md").read_text()
    block = re.search(r"<!-- signed-fetch-lines -->\n+```sh\n(.*?)```", text, re.S).group(1)
    return [line for line in block.splitlines() if line and not line.startswith("#")]


@pytest.mark.posix_only(reason="runs the README's shell lines with bash")
def test_readme_signed_lines_work_as_written(workdir, tmp_path):
    lines = readme_signed_lines()
    assert [line.split()[:2] for line in lines][:2] == [["certnook-fetch", "keygen"],
                                                        ["certnook", "client"]]
    write_config(workdir, [("www", "ops@example.com", ["www.example.com"])])
    write_issued_entry(workdir / "cert" / "www")
    (workdir / "pub.txt").write_text(PUBLIC_TEXT + "\n")
    tools = tmp_path / "bin"
    tools.mkdir()
    for name, target in (("certnook", BIN), ("certnook-fetch", FETCH)):
        (tools / name).symlink_to(target)
    env = clean_env(PATH="%s:%s" % (tools, os.environ["PATH"]))

    def run(line, url=README_SERVER):
        r = subprocess.run(["bash", "-c", line.replace(README_SERVER, url)], cwd=workdir,
                           env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, (line, r.stderr)

    # The key and the client record before the service starts, so the fetch does not depend
    # on how soon a running service sees a new client.
    local = [line for line in lines if README_SERVER not in line]
    for line in local:
        run(line)
    with service_in(workdir, CERTNOOK_API_CLIENTS="required") as s:
        for line in lines[len(local):]:
            assert README_SERVER in line
            run(line, s.url)
    assert same_as_store(workdir / "certs" / "www", workdir / "cert" / "www")


@pytest.mark.parametrize("signed", [False, True])
def test_refresh_carries_a_token_with_the_public_key(store, signed):
    """A service that wants a token on refreshes gets one once certnook-fetch has the public
    key: the refresh then gets past the token (to an issuance that fails here, the CA being a
    port nobody answers on); without the key it is refused for want of one."""
    client = []
    if signed:
        add_client(store, "ops", keygen(store / "ops.key"), ["www"], refresh=True)
        client = ["--client", "ops", "--key-file", str(store / "ops.key")]
    with service_in(store, CERTNOOK_REFRESH_TOKEN="required") as s:
        without = run_fetch(s.url, "--refresh", "www", *client)
        with_key = run_fetch(s.url, "--refresh", "www", "--pubkey", PUBLIC_TEXT, *client)
    assert without.returncode == 1
    assert without.stderr == "certnook-fetch: the service refused: Invalid token.\n"
    assert with_key.returncode == 1
    assert with_key.stderr.startswith("certnook-fetch: the service refused: "), with_key.stderr
    assert "Invalid token." not in with_key.stderr and "client" not in with_key.stderr


def test_help_names_the_client_forms():
    r = run_fetch("--help")
    assert r.returncode == 0
    for word in ("keygen FILE", "--client NAME", "--key-file FILE", "CERTNOOK_FETCH_CLIENT",
                 "CERTNOOK_FETCH_KEY_FILE", "certnook client add"):
        assert word in r.stdout, word
