"""Reading config.yml again while the service runs: `certnook -s reload` and SIGHUP, through
the binary; entries added (issued at once, against Pebble), removed (still served), a new API
key while clients keep asking, files that must change nothing, and the control socket under
hostile local clients."""
import base64
import datetime
import json
import os
import signal
import socket
import threading
import time
import urllib.request

import pytest
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import (Encoding, NoEncryption, PrivateFormat,
                                                          PublicFormat)

import wire_client
from fixtures import config_files
from fixtures.service_fixtures import messages, wait_for
from test_service_renewal import saved, set_not_after

posix_only = pytest.mark.posix_only(reason="SIGHUP and AF_UNIX clients are POSIX only")


def new_key_pair():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private = base64.b64encode(key.private_bytes(Encoding.DER, PrivateFormat.TraditionalOpenSSL,
                                                 NoEncryption())).decode()
    public = base64.b64encode(key.public_key().public_bytes(Encoding.DER,
                                                            PublicFormat.PKCS1)).decode()
    return key.public_key(), private, public


def write(home, domains, **settings):
    """config.yml with `domains` as (name, hosts) pairs."""
    config_files.write_config(home.path, [(n, "admin@example.com", h) for n, h in domains],
                              ali=getattr(home, "ali", None), **settings)


def reload(home):
    """`certnook -s reload`: (exit status, its log messages)."""
    r = home.run("-s", "reload", timeout=30)
    return r.returncode, messages(r.stderr)


def listed(home, public_key=config_files.PUBLIC_KEY):
    return [e["Name"] for e in wire_client.list_entries(f"127.0.0.1:{home.http_port}", public_key)]


def api(home, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{home.http_port}{path}", timeout=10) as r:
        return r.read()


@pytest.fixture
def issuing_home(make_service_home, alidns, request):
    """A home whose service issues against Pebble, with a renewal period of an hour: any
    issuance within the test comes from the reload's own look, not from a tick."""
    try:
        pebble = request.getfixturevalue("pebble")
    except pytest.FixtureLookupError:
        pytest.skip("the Pebble fixture is not in this build")
    home = make_service_home(env={**alidns.env, **pebble.env, "CERTNOOK_RENEW_INTERVAL": "3600"})
    home.ali = {"regionid": "cn-hangzhou", "apikey": alidns.key_id, "secretkey": alidns.secret}
    return home


def test_added_entry_is_issued_at_once_and_removed_one_is_served_not_renewed(issuing_home,
                                                                              tmp_path):
    home = issuing_home
    write(home, [("a", ["a.example.com"]), ("keep", ["keep.example.com"])])
    assert home.run("apply", "a", timeout=120).returncode == 0
    assert home.run("apply", "keep", timeout=120).returncode == 0
    # a is due (10 days left): still in the file, the reload's look would renew it.
    now = datetime.datetime.now(datetime.timezone.utc)
    set_not_after(home.path / "cert" / "a" / "info.json", now + datetime.timedelta(days=10))
    chain_a = (home.path / "cert" / "a" / "fullchain.pem").read_bytes()
    p = home.block(stderr_file=tmp_path / "service.log")
    home.wait_for_socket()
    assert sorted(listed(home)) == ["a", "keep"]

    write(home, [("keep", ["keep.example.com", "www.keep.example.com"]), ("b", ["b.example.com"])])
    status, out = reload(home)
    assert status == 0, out
    changes = "entries added: b; entries removed: a; entries changed: keep"
    assert out[-1] == "Daemon answered: ok " + changes
    assert "Configuration reloaded (reload command): " + changes in home.log_of(p)

    # b is issued by the look the reload asked for, an hour before the first tick.
    wait_for(lambda: saved(home.log_of(p), "b"), timeout=60, what="b issued")
    log = home.log_of(p)
    assert "Checked 2 entries for renewal: 1 due; next due: keep at " in " ".join(log)
    assert not any("domain name: a" in line for line in log)
    assert (home.path / "cert" / "a" / "fullchain.pem").read_bytes() == chain_a
    # a left the list and the refresh route, but its files are still served.
    assert sorted(listed(home)) == ["b", "keep"]
    entry = wire_client.fetch_entry(f"127.0.0.1:{home.http_port}", config_files.PUBLIC_KEY, "a")
    assert entry["fullchain"].encode() == chain_a
    assert json.loads(api(home, "/api/v1/refresh?name=a")) == {"code": 500,
                                                                "msg": "Name does not exist."}
    # keep's next issuance has its new host names.
    assert json.loads(api(home, "/api/v1/refresh?name=keep")) == {"code": 200, "msg": "Success"}
    assert any(line.startswith("certificate for keep saved to cert/keep, valid until ") and
               line.endswith(" (2 hosts)") for line in home.log_of(p))
    assert p.poll() is None


BAD_FILES = [
    ("a YAML syntax error", lambda home: (home.path / "config.yml").write_text("domains: [\n"),
     "config.yml: "),
    ("a value of the wrong shape",
     lambda home: (home.path / "config.yml").write_text(
         config_files.config_text([("b", "x@y.z", None)]).replace(
             "      email: 'x@y.z'", "      email: 'x@y.z'\n      host: b.example.com")),
     "config.yml: "),
    ("a key pair that is not one",
     lambda home: write(home, [("a", ["a.example.com"])], pubkey=new_key_pair()[2]),
     "config.yml: encrypt: the public key does not belong to the private key"),
    ("no file", lambda home: (home.path / "config.yml").unlink(), "open config.yml: "),
]


def test_a_bad_file_changes_nothing_and_the_sender_gets_why(service_home, tmp_path):
    home = service_home
    write(home, [("a", ["a.example.com"])])
    p = home.block(stderr_file=tmp_path / "service.log")
    home.wait_for_socket()
    for what, make, error in BAD_FILES:
        make(home)
        status, out = reload(home)
        assert status == 1, what
        assert out[-1].startswith(error), (what, out)
        wait_for(lambda: any(line == "[ERROR] Reload (reload command) refused, the configuration "
                             "stays as it was: " + out[-1] for line in home.log_of(p)),
                 what=f"the refusal of {what}")
        assert p.poll() is None
        assert listed(home) == ["a"], what
    # The first good file after all that takes effect.
    write(home, [("a", ["a.example.com"]), ("b", ["b.example.com"])])
    status, out = reload(home)
    assert (status, out[-1]) == (0, "Daemon answered: ok entries added: b")
    assert listed(home) == ["a", "b"]
    # The same file again changes nothing, and says so.
    assert reload(home)[1][-1] == "Daemon answered: ok nothing changed"


def test_new_key_replaces_the_old_one_while_clients_ask(service_home, tmp_path):
    home = service_home
    write(home, [("a", ["a.example.com"])])
    p = home.block(stderr_file=tmp_path / "service.log")
    home.wait_for_socket()
    new_public, new_private, new_public_text = new_key_pair()
    server = f"127.0.0.1:{home.http_port}"
    results = {"old": [], "new": []}  # (started, ended, outcome)
    stop = threading.Event()

    def ask(which, public_key):
        while not stop.is_set():
            started = time.monotonic()
            aes_key, token = wire_client.make_token(public_key)
            try:
                answer = wire_client.call(server, "/api/v1/domain/list", {"token": token},
                                          timeout=10)
                try:
                    outcome = json.loads(wire_client.open_data(aes_key, answer["data"]))
                except ValueError:
                    outcome = "undecryptable"
            except Exception as e:  # a failed request: never acceptable
                outcome = f"failed: {e!r}"
            results[which].append((started, time.monotonic(), outcome))

    clients = [threading.Thread(target=ask, args=("old", config_files.PUBLIC_KEY)),
               threading.Thread(target=ask, args=("new", new_public))]
    for t in clients:
        t.start()
    try:
        time.sleep(0.5)
        write(home, [("a", ["a.example.com"])], prikey=new_private, pubkey=new_public_text)
        sent = time.monotonic()
        status, out = reload(home)
        answered = time.monotonic()
        time.sleep(0.5)
    finally:
        stop.set()
        for t in clients:
            t.join()
    assert (status, out[-1]) == (0, "Daemon answered: ok API key replaced")
    entries = [{"Name": "a", "Email": "admin@example.com", "Host": ["a.example.com"]}]
    old, new = results["old"], results["new"]
    # Every request got a whole answer: the list under the key it used, or, under the key the
    # service did not hold at the time, bytes nobody can read.
    for _, _, outcome in old + new:
        assert outcome in (entries, "undecryptable"), outcome
    assert [o for s, e, o in old if e < sent] and all(o == entries for s, e, o in old if e < sent)
    assert all(o != entries for s, e, o in old if s > answered)
    assert [o for s, e, o in new if s > answered]
    assert all(o == entries for s, e, o in new if s > answered)
    assert all(o != entries for s, e, o in new if e < sent)
    assert "Configuration reloaded (reload command): API key replaced" in home.log_of(p)
    # No key text reaches the log.
    text = (tmp_path / "service.log").read_text()
    assert new_private not in text and config_files.PRIVATE_TEXT not in text


@posix_only
def test_hangup_reloads_and_a_bad_file_on_hangup_is_only_logged(service_home, tmp_path):
    home = service_home
    write(home, [("a", ["a.example.com"])])
    p = home.block(stderr_file=tmp_path / "service.log")
    home.wait_for_socket()
    write(home, [("a", ["a.example.com"]), ("b", ["b.example.com"])])
    p.send_signal(signal.SIGHUP)
    wait_for(lambda: "Configuration reloaded (SIGHUP): entries added: b" in home.log_of(p),
             what="reload on SIGHUP")
    assert "Received SIGHUP, reloading the configuration" in home.log_of(p)
    assert listed(home) == ["a", "b"]
    (home.path / "config.yml").write_text("domains: [\n")
    p.send_signal(signal.SIGHUP)
    wait_for(lambda: any(line.startswith("[ERROR] Reload (SIGHUP) refused, the configuration "
                                         "stays as it was: config.yml: ")
                         for line in home.log_of(p)), what="refusal on SIGHUP")
    assert p.poll() is None
    assert listed(home) == ["a", "b"]


def connect(home):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(str(home.path / "certnook.sock"))
    return s


def answer_of(s):
    data = b""
    try:
        while not data.endswith(b"\n"):
            part = s.recv(4096)
            if not part:
                break
            data += part
    except ConnectionResetError:
        pass
    return data


def oversized_word(home):
    """64 KiB in one go: the service takes its first read as the word and answers."""
    s = connect(home)
    try:
        s.sendall(b"reload" + b"x" * 65536)
    except (BrokenPipeError, ConnectionResetError):
        pass
    got = answer_of(s)
    s.close()
    assert got in (b"ok\n", b""), got


def many_silent_connections(home):
    """300 connections that never write, held while a real sender reloads: it gets its answer
    (done, or refused as busy) at once instead of queueing behind them."""
    held = [connect(home) for _ in range(300)]
    try:
        started = time.monotonic()
        r = home.run("-s", "reload", timeout=30)
        took = time.monotonic() - started
        text = messages(r.stderr)[-1]
        assert (r.returncode, text) in ((0, "Daemon answered: ok nothing changed"),
                                        (1, "busy: too many control connections")), text
        assert took < 20, took
    finally:
        for s in held:
            s.close()


def never_reads_the_answer(home):
    """Asks for reloads and never reads; each connection stays open on the client's side."""
    held = []
    for _ in range(20):
        s = connect(home)
        s.sendall(b"reload")
        held.append(s)
    time.sleep(0.5)
    for s in held:
        s.close()


def silent_until_the_time_out(home):
    """Connects and writes nothing: the service lets go of it after its time-out."""
    s = connect(home)
    started = time.monotonic()
    got = answer_of(s)
    took = time.monotonic() - started
    s.close()
    assert got == b"" and 3 < took < 9, (got, took)


ATTACKS = [oversized_word, many_silent_connections, never_reads_the_answer,
           silent_until_the_time_out]


@posix_only
@pytest.mark.parametrize("attack", ATTACKS, ids=lambda a: a.__name__)
def test_control_socket_attacks_leave_reload_and_stop_working(service_home, tmp_path, attack):
    home = service_home
    write(home, [("a", ["a.example.com"])])
    p = home.block(stderr_file=tmp_path / "service.log")
    home.wait_for_socket()
    attack(home)
    assert p.poll() is None
    # Once the attack is over the socket serves as before: a reload, then a stop.
    write(home, [("a", ["a.example.com"]), ("b", ["b.example.com"])])
    status, out = reload(home)
    if status == 1 and out[-1].startswith("busy"):  # silent connections still closing
        time.sleep(6)
        status, out = reload(home)
    assert (status, out[-1]) == (0, "Daemon answered: ok entries added: b"), out
    assert home.run("stop").returncode == 0
    assert p.wait(timeout=10) == 0
