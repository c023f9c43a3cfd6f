"""Shared fixtures for black-box tests of the built certnook binary."""
import os
import pathlib
import random
import socket
import stat
import subprocess
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("CERTNOOK_BIN", str(REPO / "build" / "certnook"))

# The Windows build (certnook.exe) runs under Wine: every program of the build is started
# through it, and tests of a POSIX-only behaviour are skipped (marker `posix_only`).
WINDOWS = BIN.lower().endswith(".exe")
EXE = ".exe" if WINDOWS else ""
WINE = [os.environ.get("CERTNOOK_WINE", "wine")] if WINDOWS else []


# System message texts inside the build's errors: Linux strerror, or Windows' FormatMessage as
# Wine words it.
NO_SUCH_FILE = "File not found." if WINDOWS else "No such file or directory"


def has_mode(path, mode):
    """Whether the file has these mode bits. Always true for certnook.exe: Windows has ACLs
    instead (an owner-only one stands for 0600; the unit tests check it) and Wine keeps none."""
    return WINDOWS or stat.S_IMODE(os.stat(path).st_mode) == mode


def shown_path(path):
    """A path as the build under test prints it: Wine shows the Linux root as drive Z:."""
    text = str(path)
    return "Z:" + text.replace("/", "\\") if WINDOWS else text


def sibling(name):
    """Path of the build's program `name` (certnook-fetch, ...) beside the binary under test."""
    return str(pathlib.Path(BIN).with_name(name + EXE))


def program(path, *args):
    """The command line that runs the build's program `path` with `args`."""
    return [*WINE, str(path), *args]


def _ephemeral_ports():
    try:
        low, high = map(int, pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text()
                        .split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A TCP port that nothing listens on, for a server the test starts next. Taken below the
    range the system hands out to outgoing connections: a port from inside it (as bind to
    port 0 gives) can be taken by any connection made before the server binds it, which a
    busy machine made often enough to fail tests with "Address already in use"."""
    low, _ = _ephemeral_ports()
    first = 10000 if low > 12000 else 1024
    for _ in range(200):
        port = random.randrange(first, low)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free TCP port below the ephemeral range")


def clean_env(**extra):
    """The caller's environment without certnook's own settings, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CERTNOOK_", "ALICLOUD_", "TENCENTCLOUD_", "CLOUDFLARE_",
                                 "GO_DAEMON"))}
    if WINDOWS:
        # The Windows build must find its roots in the Windows store, not through this file.
        env.pop("SSL_CERT_FILE", None)
        env.setdefault("WINEDEBUG", "-all")
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_captured(cmd, timeout=60, text=False, **kw):
    """subprocess.run(cmd, capture_output=True, ...). Under Wine the output goes through files:
    Wine gives every process it starts the starter's Unix standard error (its debug channel),
    whatever standard handles the process gets, so a pipe would stay open for as long as a
    background copy started by `start` lives, and a reader waiting for its end would hang."""
    if not WINDOWS:
        return subprocess.run(cmd, capture_output=True, timeout=timeout, text=text, **kw)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(cmd, stdout=out, stderr=err, timeout=timeout, **kw)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    if text:
        stdout, stderr = stdout.decode(), stderr.decode()
    return subprocess.CompletedProcess(r.args, r.returncode, stdout, stderr)


def run_certnook(args, cwd, input=None, env=None, timeout=60):
    return run_captured(program(BIN, *args), cwd=cwd, input=input, env=env or clean_env(),
                        timeout=timeout)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "posix_only(reason): a behaviour of the POSIX build alone; skipped for "
        "certnook.exe with that reason")
    config.addinivalue_line(
        "markers", "windows_only(reason): a behaviour of the Windows build alone (run under "
        "Wine by scripts/test-windows); skipped for the POSIX build with that reason")


def pytest_collection_modifyitems(config, items):
    if not WINDOWS:
        for item in items:
            mark = item.get_closest_marker("windows_only")
            if mark:
                reason = mark.kwargs.get("reason") or (mark.args[0] if mark.args else "")
                item.add_marker(pytest.mark.skip(reason="Windows only: " + reason))
        return
    for item in items:
        mark = item.get_closest_marker("posix_only")
        if mark:
            reason = mark.kwargs.get("reason") or (mark.args[0] if mark.args else "POSIX only")
            item.add_marker(pytest.mark.skip(reason="POSIX only: " + reason))


def pytest_terminal_summary(terminalreporter):
    if not WINDOWS:
        return
    reasons = {}
    for report in terminalreporter.stats.get("skipped", []):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        reason = reason.removeprefix("Skipped: ")
        reasons[reason] = reasons.get(reason, 0) + 1
    total = sum(reasons.values())
    terminalreporter.write_sep("=", f"{total} skipped on Windows (certnook.exe under Wine)")
    for reason, count in sorted(reasons.items(), key=lambda kv: -kv[1]):
        terminalreporter.write_line(f"{count:4d}  {reason}")


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


# Fixture modules of each subsystem (fake Alidns server, pebble, running services, ...).
pytest_plugins = [
    "fixtures.dns_fixtures",
    "fixtures.acme_fixtures",
    "fixtures.service_fixtures",
    "fixtures.dnsworld_fixtures",
    "fixtures.etcd_cluster",
]
