"""certnook-fetch, the receiving end: command-line forms, writing only what changed, keeping a
folder in sync, and what it says when the service refuses. The README's own command lines run
as written against Pebble and the fake Alibaba Cloud DNS API."""
import base64
import contextlib
import http.server
import os
import pathlib
import re
import shutil
import subprocess
import threading
import time

import pytest
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from api_helpers import (FETCH, PUBLIC_TEXT, ApiService, issued_entry_texts, write_config,
                         write_issued_entry)
from conftest import BIN, REPO, WINDOWS, WINE, clean_env, free_port, has_mode
from fixtures.service_fixtures import wait_for

FILES = ("fullchain.pem", "privkey.pem", "info.json")
README_SERVER = "http://certs.example:10000"


def run_fetch(*args, env=None, cwd=None):
    return subprocess.run([*WINE, FETCH, *args], capture_output=True, text=True, cwd=cwd,
                          env=env or clean_env(), timeout=60)


def same_as_store(out, store):
    return all((out / f).read_bytes() == (store / f).read_bytes() for f in FILES)


@pytest.fixture
def service(workdir):
    write_config(workdir, [("www", "ops@example.com", ["example.com"])])
    write_issued_entry(workdir / "cert" / "www")
    with ApiService(workdir, CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port()) as s:
        yield s


@pytest.mark.parametrize("form", ["options last", "options first", "option=value",
                                  "key file", "environment"])
def test_options_stand_anywhere(service, workdir, form):
    (workdir / "pub.txt").write_text(PUBLIC_TEXT + "\n")
    out = str(workdir / "out")
    env = clean_env()
    args = {
        "options last": [service.url, "www", out, "--pubkey", PUBLIC_TEXT],
        "options first": ["--pubkey", PUBLIC_TEXT, service.url, "www", out],
        "option=value": [service.url, "--pubkey=" + PUBLIC_TEXT, "www", out],
        "key file": [service.url, "www", "--pubkey-file", str(workdir / "pub.txt"), out],
        "environment": [service.url, "www", out],
    }[form]
    if form == "environment":
        env["CERTNOOK_PUBKEY"] = PUBLIC_TEXT
    r = run_fetch(*args, env=env)
    assert r.returncode == 0, r.stderr
    assert same_as_store(workdir / "out", workdir / "cert" / "www")
    assert has_mode(workdir / "out" / "privkey.pem", 0o600)


def test_files_are_written_only_when_they_change(service, workdir):
    out = workdir / "out"
    marker = workdir / "changes"
    args = [service.url, "www", str(out), "--pubkey", PUBLIC_TEXT,
            "--on-change", "echo changed>> %s" % marker]  # no space: cmd.exe would keep it
    assert run_fetch(*args).returncode == 0
    assert marker.read_text() == "changed\n"
    inodes = {f: os.stat(out / f).st_ino for f in FILES}

    r = run_fetch(*args)
    assert r.returncode == 0 and "up to date" in r.stderr
    # Wine keeps no ACLs, so there the key never reads as owner-only and is narrowed again.
    kept = [f for f in FILES if not (WINDOWS and f == "privkey.pem")]
    assert {f: os.stat(out / f).st_ino for f in kept} == {f: inodes[f] for f in kept}
    assert marker.read_text() == "changed\n"

    # A key left readable by others is narrowed again; a renewed certificate replaces only the
    # chain and the key.
    os.chmod(out / "privkey.pem", 0o644)
    write_issued_entry(workdir / "cert" / "www", files=("fullchain.pem", "privkey.pem"),
                       tag="renewed")
    assert run_fetch(*args).returncode == 0
    assert has_mode(out / "privkey.pem", 0o600)
    assert same_as_store(out, workdir / "cert" / "www")
    assert os.stat(out / "info.json").st_ino == inodes["info.json"]
    assert marker.read_text() == "changed\nchanged\n"
    # no temporary files left; the folder's lock stays
    assert not [p for p in out.iterdir() if p.name not in FILES + (".certnook.lock",)]


def test_every_keeps_the_folder_in_sync(service, workdir):
    out = workdir / "out"
    marker = workdir / "changes"
    p = subprocess.Popen([*WINE, FETCH, service.url, "www", str(out), "--pubkey", PUBLIC_TEXT,
                          "--every", "1s", "--on-change", "echo x>> %s" % marker],
                         env=clean_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: marker.exists(), what="first fetch")
        write_issued_entry(workdir / "cert" / "www", files=("fullchain.pem", "privkey.pem"),
                           tag="rotated")
        wait_for(lambda: marker.exists() and marker.read_text() == "x\nx\n", what="second change")
        assert same_as_store(out, workdir / "cert" / "www")
        time.sleep(1.5)  # further rounds find nothing new
        assert marker.read_text() == "x\nx\n"
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()
        p.stderr.close()


def public_key_of(path, kind):
    """The PEM public key of a certificate ("x509") or a private key ("pkey"), by OpenSSL."""
    args = ["x509", "-noout", "-pubkey"] if kind == "x509" else ["pkey", "-pubout"]
    r = subprocess.run(["openssl", *args, "-in", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, (path, r.stderr)
    return r.stdout


def assert_whole_pair(out, texts=None):
    """The folder's key belongs to its chain's first certificate (and, given the texts of an
    entry, the folder holds that entry); no replacement is left half-done."""
    assert public_key_of(out / "fullchain.pem", "x509") == public_key_of(out / "privkey.pem", "pkey")
    if texts:
        assert {f: (out / f).read_text() for f in FILES} == texts
    assert not [p.name for p in out.iterdir() if ".tmp" in p.name or p.name == ".certnook.commit"]


@pytest.mark.posix_only(reason="the --on-change command kills certnook-fetch through $PPID")
def test_a_reload_killed_before_it_ran_runs_at_the_next_fetch(service, workdir):
    out = workdir / "out"
    args = [service.url, "www", str(out), "--pubkey", PUBLIC_TEXT]
    r = run_fetch(*args, "--on-change", "kill -9 $PPID")
    assert r.returncode == -9, r.stderr
    assert same_as_store(out, workdir / "cert" / "www")

    # Nothing new to fetch: the reload the killed run owed runs all the same, then no more.
    r = run_fetch(*args, "--on-change", "touch reloaded", cwd=workdir)
    assert r.returncode == 0, r.stderr
    assert (workdir / "reloaded").exists()
    (workdir / "reloaded").unlink()
    r = run_fetch(*args, "--on-change", "touch reloaded", cwd=workdir)
    assert r.returncode == 0 and "up to date" in r.stderr, r.stderr
    assert not (workdir / "reloaded").exists()


@pytest.mark.parametrize("crash, settled", [
    ("after staging, before the commit mark", "old"),
    ("after the commit mark, before the renames", "new"),
    ("between the chain's and the key's rename", "new"),
])
def test_a_replacement_cut_short_is_settled_by_the_next_run(service, workdir, crash, settled):
    """The state a run killed at `crash` leaves; the next run finishes or undoes it before it
    even asks the service (here: an address that refuses), then runs the owed --on-change."""
    out = workdir / "out"
    assert run_fetch(service.url, "www", str(out), "--pubkey", PUBLIC_TEXT).returncode == 0
    old = {f: (out / f).read_text() for f in FILES}
    new = issued_entry_texts(tag="renewed")
    staged = {f: out / (".%s.tmp" % f) for f in FILES}
    for f in FILES:
        renamed = crash.startswith("between") and f == "fullchain.pem"
        (out / f if renamed else staged[f]).write_text(new[f])
    if "before the commit mark" not in crash:
        (out / ".certnook.commit").write_text("")
    (out / ".certnook-fetch-on-change-pending").write_text("")

    r = run_fetch(closed_url(), "www", str(out), "--pubkey", PUBLIC_TEXT,
                  "--on-change", "echo reloaded>> %s" % (workdir / "reloads"))
    assert r.returncode == 1 and "cannot reach" in r.stderr, r.stderr
    assert_whole_pair(out, old if settled == "old" else new)
    assert (workdir / "reloads").read_text() == "reloaded\n"
    assert not (out / ".certnook-fetch-on-change-pending").exists()


def test_concurrent_fetches_of_alternating_certificates_leave_a_whole_pair(workdir):
    """Two services holding different certificates for www, and two fetches into one folder
    started together, round after round: each run finds the folder whole, and its reload
    command sees the pair it installed, whole."""
    texts = {}
    with contextlib.ExitStack() as stack:
        urls = {}
        for side in ("a", "b"):
            home = workdir / side
            home.mkdir()
            write_config(home, [("www", "ops@example.com", ["example.com"])])
            texts[side] = write_issued_entry(home / "cert" / "www", tag=side)
            (workdir / ("%s.chain" % side)).write_text(texts[side]["fullchain.pem"])
            s = stack.enter_context(ApiService(
                home, CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port()))
            urls[side] = s.url
        out = workdir / "out"
        log = workdir / "hooks.log"
        check = workdir / "check.sh"
        check.write_text(
            "#!/bin/sh\n"
            "x=$(openssl x509 -noout -pubkey -in %(out)s/fullchain.pem)\n"
            "k=$(openssl pkey -pubout -in %(out)s/privkey.pem)\n"
            "if [ \"$x\" != \"$k\" ]; then r=mixed\n"
            "elif cmp -s %(out)s/fullchain.pem %(dir)s/$1.chain; then r=own\n"
            "else r=other; fi\n"
            "echo \"$1 $r\" >> %(log)s\n" % {"out": out, "dir": workdir, "log": log})
        for round_ in range(12 if not WINDOWS else 4):
            runs = {}
            for side in ("a", "b"):
                hook = [] if WINDOWS else ["--on-change", "sh %s %s" % (check, side)]
                runs[side] = subprocess.Popen(
                    [*WINE, FETCH, urls[side], "www", str(out), "--pubkey", PUBLIC_TEXT,
                     "--force", *hook], env=clean_env(), stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, text=True)
            for side, p in runs.items():
                _, err = p.communicate(timeout=60)
                assert p.returncode == 0, (round_, side, err)
            last = "a" if (out / "fullchain.pem").read_text() == texts["a"]["fullchain.pem"] else "b"
            assert_whole_pair(out, texts[last])
    if not WINDOWS:
        lines = log.read_text().splitlines()
        assert lines and all(line.endswith(" own") for line in lines), lines


def _other_public_text():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return base64.b64encode(key.public_key().public_bytes(Encoding.DER, PublicFormat.PKCS1)).decode()


@pytest.mark.parametrize("case, status, message", [
    ("another service's key", 1,
     "the service could not use our key: is --pubkey this service's `certnook pubkey`?"),
    ("unknown name", 1, "the service refused: Name does not exist."),
    ("nothing listening", 1, "cannot reach http://127.0.0.1:"),
    ("key text not base64", 2, "unusable public key"),
    ("no key at all", 2, "the public key is needed"),
    ("missing DIR", 2, "NAME and DIR go together"),
    ("unknown option", 2, "unknown option --pubkye"),
    ("bad duration", 2, 'invalid duration "soon"'),
    ("an address twice", 2, " is given twice in SERVER"),
])
def test_failures_are_clear_and_leave_nothing_behind(service, workdir, case, status, message):
    out = str(workdir / "out")
    url, name, key = service.url, "www", PUBLIC_TEXT
    extra = []
    if case == "another service's key":
        key = _other_public_text()
    elif case == "unknown name":
        name = "nope"
    elif case == "nothing listening":
        url = "http://127.0.0.1:%d" % free_port()
    elif case == "key text not base64":
        key = "not a key!"
    elif case == "unknown option":
        extra = ["--pubkye", "x"]
    elif case == "bad duration":
        extra = ["--every", "soon"]
    elif case == "an address twice":
        url = url + "," + url + "/"
    args = [url, name, out] + (["--pubkey", key] if case != "no key at all" else []) + extra
    if case == "missing DIR":
        args.remove(out)
    r = run_fetch(*args)
    assert r.returncode == status, r.stderr
    assert message in r.stderr
    assert "Traceback" not in r.stderr and "codec" not in r.stderr
    assert "token=" not in r.stderr
    assert not (workdir / "out").exists()


@contextlib.contextmanager
def answering(status):
    """A loopback HTTP server that answers every request with `status`; yields it, its
    `url` and `hits` (the request paths it got) set."""
    hits = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append(self.path)
            body = b"not today"
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % server.server_port, hits
    finally:
        server.shutdown()
        server.server_close()


def closed_url():
    return "http://127.0.0.1:%d" % free_port()


@pytest.mark.parametrize("first", ["connection refused", "HTTP 503"])
def test_a_lost_instance_passes_the_request_to_the_next(service, workdir, first):
    with contextlib.ExitStack() as stack:
        if first == "HTTP 503":
            dead, hits = stack.enter_context(answering(503))
            why = "HTTP 503;"
        else:
            dead, hits = closed_url(), []
            why = "no answer ("
        r = run_fetch(dead + "," + service.url, "www", str(workdir / "out"),
                      "--pubkey", PUBLIC_TEXT)
    assert r.returncode == 0, r.stderr
    assert same_as_store(workdir / "out", workdir / "cert" / "www")
    notices = [line for line in r.stderr.splitlines() if "trying" in line]
    assert len(notices) == 1, r.stderr
    assert notices[0].startswith("certnook-fetch: %s failed: %s" % (dead, why)), r.stderr
    assert notices[0].endswith("; trying " + service.url)
    assert "token=" not in r.stderr
    if first == "HTTP 503":
        assert len(hits) == 1 and hits[0].startswith("/api/v1/cert?name=www&token=")


def test_the_instance_that_answered_is_asked_first_in_later_rounds(service, workdir):
    out = workdir / "out"
    with answering(503) as (dead, hits):
        p = subprocess.Popen([*WINE, FETCH, dead + "," + service.url, "www", str(out),
                              "--pubkey", PUBLIC_TEXT, "--every", "1s"],
                             env=clean_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: (out / "fullchain.pem").exists(), what="first fetch")
            time.sleep(2.5)  # two more rounds
            assert p.poll() is None
            assert len(hits) == 1
        finally:
            p.kill()
            p.wait()
            p.stderr.close()


@pytest.mark.parametrize("first", ["HTTP 404", "the service: no such name"])
def test_a_refusal_is_the_service_answer_and_not_asked_elsewhere(request, workdir, first):
    with contextlib.ExitStack() as stack:
        if first == "HTTP 404":
            url, first_hits = stack.enter_context(answering(404))
            name, message = "www", "HTTP 404 from %s: is this a certnook service?" % url
        else:
            url, first_hits = request.getfixturevalue("service").url, None
            name, message = "nope", "the service refused: Name does not exist."
        second, second_hits = stack.enter_context(answering(200))
        r = run_fetch(url + "," + second, name, str(workdir / "out"), "--pubkey", PUBLIC_TEXT)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == "certnook-fetch: " + message
    assert "trying" not in r.stderr and second_hits == []
    assert first_hits is None or len(first_hits) == 1
    assert not (workdir / "out").exists()


def test_all_instances_lost_names_the_last(workdir):
    with answering(502) as (middle, hits):
        urls = [closed_url(), middle, closed_url()]
        r = run_fetch(",".join(urls), "www", str(workdir / "out"), "--pubkey", PUBLIC_TEXT)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0].startswith("certnook-fetch: %s failed: no answer (" % urls[0])
    assert lines[0].endswith("; trying " + middle)
    assert lines[1] == "certnook-fetch: %s failed: HTTP 502; trying %s" % (middle, urls[2])
    assert lines[2].startswith("certnook-fetch: all 3 addresses failed; the last, "
                               "%s: no answer (" % urls[2])
    assert len(lines) == 3 and len(hits) == 1
    assert "token=" not in r.stderr
    assert not (workdir / "out").exists()


def test_list_prints_the_configured_entries(service, workdir):
    r = run_fetch(service.url, "--list", "--pubkey", PUBLIC_TEXT)
    assert r.returncode == 0, r.stderr
    assert '"Name": "www"' in r.stdout


def test_help_names_every_form():
    r = run_fetch("--help")
    assert r.returncode == 0
    for word in ("--list", "--refresh", "--pubkey-file", "CERTNOOK_PUBKEY", "--every",
                 "--on-change"):
        assert word in r.stdout


def readme_fetch_lines():
    """The command lines of the README's receiving-end block, in order."""
    text = (REPO / "README.md").read_text()
    block = re.search(r"<!-- fetch-lines -->\n+```sh\n(.*?)```", text, re.S).group(1)
    return [line for line in block.splitlines() if line and not line.startswith("#")]


@pytest.mark.posix_only(reason="runs the README's shell lines with bash and a systemctl stand-in")
def test_readme_command_lines_work_as_written(workdir, pebble, alidns, tmp_path):
    lines = readme_fetch_lines()
    assert any("--every" in line for line in lines)
    write_config(workdir, [("www", "ops@example.com", ["www.example.com"])])
    text = (workdir / "config.yml").read_text()
    text = text.replace("apikey: ''", "apikey: '%s'" % alidns.key_id)
    (workdir / "config.yml").write_text(text.replace("secretkey: ''",
                                                     "secretkey: '%s'" % alidns.secret))
    # `certnook`, `certnook-fetch` and a stand-in `systemctl` that records what it was asked.
    tools = tmp_path / "bin"
    tools.mkdir()
    for name, target in (("certnook", BIN), ("certnook-fetch", FETCH)):
        (tools / name).symlink_to(target)
    (tools / "systemctl").write_text("#!/bin/sh\necho \"$@\" >> %s/systemctl.calls\n" % tmp_path)
    (tools / "systemctl").chmod(0o755)
    env = clean_env(PATH="%s:%s" % (tools, os.environ["PATH"]))

    with ApiService(workdir, **pebble.env, **alidns.env) as s:
        for line in lines:
            command = line.replace(README_SERVER, s.url)
            if "--every" in line:
                # Files already in step call for no reload: start this one from scratch.
                shutil.rmtree(workdir / "certs", ignore_errors=True)
                p = subprocess.Popen(["bash", "-c", command], cwd=workdir, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
                try:
                    calls = tmp_path / "systemctl.calls"
                    wait_for(lambda: calls.exists() or p.poll() is not None, timeout=30,
                             what="--on-change")
                    assert calls.read_text() == "reload nginx\n"
                finally:
                    os.killpg(p.pid, 9)
                    p.wait()
                continue
            r = subprocess.run(["bash", "-c", command], cwd=workdir, env=env,
                               capture_output=True, text=True, timeout=180)
            assert r.returncode == 0, (line, r.stderr, s.stderr())
        fetched = [pathlib.Path(workdir, line.split()[3]) for line in lines
                   if line.startswith("certnook-fetch") and "--list" not in line
                   and "--refresh" not in line]
    assert fetched
    for out in fetched:
        assert same_as_store(out, workdir / "cert" / "www"), out
        assert has_mode(out / "privkey.pem", 0o600)
