"""Service life through the binary: start, status, words on the control socket, stop."""
import os
import pathlib
import socket
import stat
import subprocess
import time

import pytest
import requests

from conftest import NO_SUCH_FILE, WINDOWS, WINE, free_port, shown_path
from fixtures.service_fixtures import messages, service_ended, wait_for

def _get(url):
    try:
        return requests.get(url, timeout=2).content
    except requests.ConnectionError:
        return None


def stop_tail(lines):
    """The last four lines, leaving out the listener's own line, which may fall among them."""
    return [line for line in lines if line != "Waiting for connections..."][-4:]


STATUS_RUNNING_HEAD = ["Checking if daemon is running...", "Reading PID file..."]


def test_background_service_lifecycle(service_home):
    home = service_home
    r = home.start()
    pid = home.pid()
    assert messages(r.stderr) == [
        "Run Daemon, DAEMON Is ",
        "Checking if daemon is running...",
        "Reading PID file...",
        f"Failed to read PID file: open certnook.pid: {NO_SUCH_FILE}",
        "Starting daemon...",
        f"Daemon started with PID: {pid}",
    ]
    assert (home.path / "certnook.pid").read_text() == str(pid)
    if not WINDOWS:  # Unix modes and an AF_UNIX socket file (Wine has no AF_UNIX)
        assert stat.S_IMODE(os.stat(home.path / "certnook.pid").st_mode) == 0o644
        sock = os.stat(home.path / "certnook.sock")
        assert stat.S_ISSOCK(sock.st_mode) and stat.S_IMODE(sock.st_mode) == 0o600

    r = home.run("status")
    assert r.returncode == 0
    lines = messages(r.stderr)
    assert lines[:4] == STATUS_RUNNING_HEAD + [f"PID file content: {pid}", f"PID: {pid}"]
    assert lines[4].startswith(f"Found process: &{{Pid:{pid} ")
    assert lines[5:] == [f"Daemon is running. (folder {shown_path(home.path)})"]

    # The background copy's log: its own start, then the tasks (which run side by side, so
    # their first lines may come in any order).
    home.wait_for_log("Start auto refresh cert")
    log = home.err_log()
    assert log[0] == "Run Daemon, DAEMON Is 1"
    assert {"Start listen command", f"Start http server, Listen {home.http_port}",
            "Start auto refresh cert"} <= set(log)

    # The API answers (the refresh route needs no token).
    answer = wait_for(lambda: _get(f"http://127.0.0.1:{home.http_port}/api/v1/refresh?name=none"),
                      what="API")
    assert answer == b'{"code":500,"msg":"Name does not exist."}'

    r = home.run("-s", "hello")
    assert r.returncode == 0
    assert messages(r.stderr) == ["Sending command...",
                                  f"Sending command 'hello' to daemon with PID: {pid}"]
    home.wait_for_log("Received command: hello")

    r = home.run("start")  # already running: nothing new
    assert r.returncode == 0
    assert messages(r.stderr)[-1] == "Daemon is already running."
    assert home.only_copy_is(pid)

    r = home.run("stop")
    assert r.returncode == 0
    assert messages(r.stderr) == [f"Sending command 'stop' to daemon with PID: {pid}"]
    wait_for(lambda: service_ended(pid, home.bin), what="service to end")
    assert not (home.path / "certnook.pid").exists()
    assert not (home.path / "certnook.sock").exists()
    assert stop_tail(home.err_log()) == ["Received command: stop", "Stopping daemon...",
                                   "Remove PID File...", "Remove Socket File..."]

    r = home.run("status")
    assert r.returncode == 3
    assert messages(r.stderr)[-1] == f"Daemon is not running. (folder {shown_path(home.path)})"


@pytest.mark.parametrize("first", ["start", "block"])
def test_a_second_service_in_the_same_home_is_refused_and_the_first_keeps_its_files(
        service_home, first):
    """Beside a running service (started or in the foreground, which writes no PID file), a
    `block` on another port is refused before it listens, and the first one's PID file, socket
    and control words stay its own; `start` beside a `block` starts nothing."""
    home = service_home
    if first == "start":
        home.start()
        pid = home.pid()
    else:
        service = home.block()
        home.wait_for_socket()
    other_port = free_port()
    second = home.block(env=dict(home.env, CERTNOOK_HTTP_PORT=str(other_port)))
    _, err = second.communicate(timeout=60)
    assert second.returncode == 1, err.decode()
    assert messages(err)[-1] == (f"Daemon is already running. (folder {shown_path(home.path)})"
                                 " Stop it first.")
    assert f"Start http server, Listen {other_port}" not in messages(err)
    if first == "start":
        assert (home.path / "certnook.pid").read_text() == str(pid)
        r = home.run("status")
        assert r.returncode == 0, r.stderr.decode()
        assert home.only_copy_is(pid)
    else:
        r = home.run("start")
        assert r.returncode == 0, r.stderr.decode()
        assert messages(r.stderr)[-1] == "Daemon is already running."
        assert not (home.path / "certnook.pid").exists()
        assert service.poll() is None
    assert (home.path / "certnook.sock").exists()

    # The first one still takes its words.
    r = home.run("-s", "reload")
    assert r.returncode == 0, r.stderr.decode()
    r = home.run("stop")
    assert r.returncode == 0, r.stderr.decode()
    if first == "start":
        wait_for(lambda: service_ended(pid, home.bin), what="service to end")
        assert home.run("status").returncode == 3
    else:
        assert service.wait(timeout=30) == 0
    assert not (home.path / "certnook.sock").exists()


@pytest.mark.posix_only(reason="inspects the started copy through /proc")
def test_background_copy_gets_only_its_launch_record(make_service_home, tmp_path):
    """Started from another directory: PID file and logs there, the service in its own."""
    home = make_service_home()
    caller = tmp_path / "caller"
    caller.mkdir()
    leak = open(tmp_path / "leaked.txt", "w")
    try:
        # GO_DAEMON=01 is not the mark: a normal start, and the copy gets the mark in its place.
        env = dict(home.env, GO_DAEMON="01", CERTNOOK_CONF_FILE=str(home.path / "config.yml"))
        r = subprocess.run([*WINE, home.bin, "start"], cwd=caller, env=env, capture_output=True,
                           pass_fds=[leak.fileno()], timeout=30)
    finally:
        leak.close()
    assert r.returncode == 0, r.stderr.decode()
    assert messages(r.stderr)[0] == "Run Daemon, DAEMON Is 01"
    pid = int((caller / "certnook.pid").read_text())
    home.wait_for_socket()  # in the executable's directory
    assert not (caller / "certnook.sock").exists()

    proc = pathlib.Path(f"/proc/{pid}")
    assert os.readlink(proc / "cwd") == str(home.path)
    environ = (proc / "environ").read_bytes().split(b"\0")[:-1]
    assert environ[-1] == b"GO_DAEMON=1"
    assert [e for e in environ if e.startswith(b"GO_DAEMON=")] == [b"GO_DAEMON=1"]
    assert (proc / "cmdline").read_bytes().split(b"\0")[:-1] == [home.bin.encode(), b"start"]
    assert os.readlink(proc / "fd" / "0") == "/dev/null"
    assert os.readlink(proc / "fd" / "1") == str(caller / "log" / "out.log")
    assert os.readlink(proc / "fd" / "2") == str(caller / "log" / "err.log")
    targets = [os.readlink(fd) for fd in (proc / "fd").iterdir()]
    assert str(tmp_path / "leaked.txt") not in targets
    assert os.getpgid(pid) == os.getpgid(os.getpid())
    assert os.getsid(pid) == os.getsid(os.getpid())

    # Its log lines land in the caller's err.log.
    home.wait_for_log("Run Daemon, DAEMON Is 1", where=caller)

    # stop from the caller's directory cannot reach it; from the service's own it can.
    r = home.run("stop", cwd=caller, env=env)
    assert r.returncode == 1
    assert messages(r.stderr)[-1].startswith("Failed to connect to daemon: dial unix "
                                             "certnook.sock: connect: ")
    assert home.run("stop").returncode == 0
    wait_for(lambda: service_ended(pid, home.bin), what="service to end")
    # It removed a PID file of that name in its own directory, not the caller's.
    assert (caller / "certnook.pid").exists()


@pytest.mark.parametrize("case", ["no configuration beside the binary", "bad renew interval"])
def test_start_reports_a_copy_that_dies_at_once(make_service_home, tmp_path, case):
    home = make_service_home()
    caller = tmp_path / "caller"
    caller.mkdir()
    env = home.env
    if case == "no configuration beside the binary":
        # The caller's folder has a configuration, the binary's (where the copy works) none:
        # the copy's dialogue meets the end of its standard input.
        (home.path / "config.yml").rename(caller / "config.yml")
        expected = "读取失败; EOF"
    else:
        (caller / "config.yml").write_bytes((home.path / "config.yml").read_bytes())
        env = dict(home.env, CERTNOOK_RENEW_INTERVAL="0")
        expected = "Invalid CERTNOOK_RENEW_INTERVAL: 0 "
    r = home.run("start", cwd=caller, env=env)
    assert r.returncode == 1, r.stderr.decode()
    text = r.stderr.decode()
    head, _, tail = text.partition("Daemon failed to start, see log/err.log\n")
    assert "Starting daemon..." in head
    assert expected in tail  # the copy's last lines, from the caller's log/err.log
    assert "Daemon started" not in text
    assert not (caller / "certnook.pid").exists()
    assert home.running_copies() == []


def _no_process(pid):
    # Windows names the refusing call and gives the system's text (here Wine's wording).
    return ("Failed to find process: OpenProcess: Invalid parameter." if WINDOWS
            else f"Failed to find process: invalid process ID {pid}")


@pytest.mark.parametrize("content, tail", [
    ("12345\n", ["PID file content: 12345", 'Failed to parse PID: parsing "12345\\n": invalid syntax']),
    ("0", ["PID file content: 0", "PID: 0", "Found process: <nil>", _no_process(0)]),
    ("-1", ["PID file content: -1", "PID: -1", "Found process: <nil>", _no_process(-1)]),
])
def test_unusable_pid_file_means_not_running_and_start_replaces_it(service_home, content, tail):
    home = service_home
    (home.path / "certnook.pid").write_text(content)
    r = home.run("status")
    assert r.returncode == 3
    assert messages(r.stderr) == STATUS_RUNNING_HEAD + tail + [
        f"Daemon is not running. (folder {shown_path(home.path)})"]

    r = home.start()
    lines = messages(r.stderr)
    assert lines[3:3 + len(tail)] == tail
    assert lines[-2] == "Starting daemon..."
    pid = home.pid()
    assert (home.path / "certnook.pid").read_text() == str(pid)
    assert home.only_copy_is(pid)


@pytest.mark.posix_only(reason="writes a Linux process ID into the PID file")
def test_pid_file_naming_another_live_process_counts_as_running(service_home):
    home = service_home
    other = subprocess.Popen(["sleep", "60"])
    try:
        (home.path / "certnook.pid").write_text(str(other.pid))
        r = home.run("status")
        assert r.returncode == 0
        lines = messages(r.stderr)
        assert lines[4] == f"Found process: &{{Pid:{other.pid} Name:sleep}}"
        assert lines[-1] == f"Daemon is running. (folder {shown_path(home.path)})"
        r = home.run("start")
        assert r.returncode == 0
        assert messages(r.stderr)[-1] == "Daemon is already running."
        assert home.running_copies() == []
        assert not (home.path / "certnook.sock").exists()
    finally:
        other.kill()
        other.wait()


def test_pid_file_that_cannot_be_written_leaves_the_service_running(service_home):
    home = service_home
    (home.path / "certnook.pid").mkdir()
    r = home.run("start")
    assert r.returncode == 1
    lines = messages(r.stderr)
    # Windows refuses to open a folder as a file; Linux opens it and refuses the read.
    assert lines[3] == ("Failed to read PID file: open certnook.pid: Access denied." if WINDOWS
                        else "Failed to read PID file: read certnook.pid: Is a directory")
    assert lines[-2] == "Starting daemon..."
    assert lines[-1].startswith("Failed to write PID file: open certnook.pid: ")
    home.wait_for_socket()
    copies = home.running_copies()
    assert len(copies) == 1
    r = home.run("-s", "still-there")
    assert r.returncode == 0
    assert messages(r.stderr)[-1] == "Sending command 'still-there' to daemon with PID: 0"
    home.wait_for_log("Received command: still-there")


def test_foreground_service_has_no_pid_file_but_stops(service_home):
    home = service_home
    p = home.block()
    home.wait_for_socket()
    r = home.run("status")
    assert messages(r.stderr)[-1] == f"Daemon is not running. (folder {shown_path(home.path)})"
    assert not (home.path / "certnook.pid").exists()
    assert home.run("-s", "stop").returncode == 0
    assert p.wait(timeout=10) == 0
    out = messages(p.stderr.read())
    assert "Start listen command" in out
    assert stop_tail(out) == ["Received command: stop", "Stopping daemon...", "Remove PID File...",
                        "Remove Socket File..."]
    assert not (home.path / "certnook.sock").exists()


def test_no_argument_runs_the_service_in_the_foreground(service_home):
    home = service_home
    p = home.block("")  # an empty first argument is not "no argument"
    assert p.wait(timeout=10) == 1
    assert messages(p.stderr.read())[-1] == "Unknown command: "
    p = subprocess.Popen([*WINE, home.bin], cwd=home.path, env=home.env, stderr=subprocess.PIPE)
    home.foreground.append(p)
    home.wait_for_socket()
    assert home.run("stop").returncode == 0
    assert p.wait(timeout=10) == 0


def test_start_with_the_mark_in_the_environment_runs_in_the_foreground(service_home):
    home = service_home
    p = home.block("start", env=dict(home.env, GO_DAEMON="1"))
    home.wait_for_socket()
    assert not (home.path / "certnook.pid").exists()
    assert home.only_copy_is(p.pid)
    assert home.run("stop").returncode == 0
    assert p.wait(timeout=10) == 0
    assert messages(p.stderr.read())[0] == "Run Daemon, DAEMON Is 1"


@pytest.mark.posix_only(reason="compares the AF_UNIX socket file's inode")
def test_a_second_service_never_touches_the_first_ones_socket(service_home):
    home = service_home
    first = home.block()
    home.wait_for_socket()
    first_inode = os.stat(home.path / "certnook.sock").st_ino
    # On the first one's API port or on a port of its own: refused before it binds anything.
    for env in (home.env, dict(home.env, CERTNOOK_HTTP_PORT=str(free_port()))):
        second = home.block(env=env)
        assert second.wait(timeout=30) == 1
        assert os.stat(home.path / "certnook.sock").st_ino == first_inode
    assert first.poll() is None
    assert home.run("stop").returncode == 0
    assert first.wait(timeout=10) == 0
    assert not (home.path / "certnook.sock").exists()


@pytest.mark.posix_only(reason="talks to the control socket over AF_UNIX from Python")
@pytest.mark.parametrize("word", ["STOP", "stop\n", "stopp"])
def test_words_that_are_not_exactly_stop_are_only_logged(service_home, word):
    home = service_home
    p = home.block()
    home.wait_for_socket()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(home.path / "certnook.sock"))
        s.sendall(word.encode())
    time.sleep(0.3)
    assert p.poll() is None
    assert (home.path / "certnook.sock").exists()


def test_client_failures(service_home):
    home = service_home
    r = home.run("stop")
    assert r.returncode == 1
    assert messages(r.stderr)[-1] == ("Failed to connect to daemon: dial unix certnook.sock: "
                                      f"connect: {NO_SUCH_FILE}")
    r = home.run("-s")
    assert r.returncode == 1
    assert messages(r.stderr)[-2:] == ["Sending command...", "Please enter a command word to send!"]

    # An empty word sends nothing; the service logs the end of the stream.
    p = home.block()
    home.wait_for_socket()
    r = home.run("-s", "")
    assert r.returncode == 0
    assert messages(r.stderr)[-1] == "Sending command '' to daemon with PID: 0"
    assert home.run("stop").returncode == 0
    assert p.wait(timeout=10) == 0
    assert "Failed to read command: EOF" in messages(p.stderr.read())


@pytest.mark.posix_only(reason="AF_UNIX socket file modes and another Unix user")
def test_other_users_cannot_reach_the_control_socket(service_home):
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")
    home = service_home
    p = home.block()
    home.wait_for_socket()
    os.chmod(home.path, 0o755)
    os.chmod(home.path.parent, 0o755)
    probe = subprocess.run(
        ["/usr/bin/python3", "-c",
         "import os,socket,sys; os.setgid(65534); os.setuid(65534);"
         "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])",
         str(home.path / "certnook.sock")], capture_output=True)
    assert probe.returncode != 0
    assert b"PermissionError" in probe.stderr
    assert p.poll() is None


@pytest.mark.parametrize("value", ["0", "-1", "1.5", "hourly"])
def test_unusable_renew_interval_stops_only_service_mode(service_home, value):
    home = service_home
    env = dict(home.env, CERTNOOK_RENEW_INTERVAL=value)
    r = home.run("block", env=env)
    assert r.returncode == 1
    assert messages(r.stderr)[-1].startswith(f"Invalid CERTNOOK_RENEW_INTERVAL: {value} ")
    assert not (home.path / "certnook.sock").exists()
    r = home.run("status", env=env)
    assert r.returncode == 3
    assert messages(r.stderr)[-1] == f"Daemon is not running. (folder {shown_path(home.path)})"
