"""certnook.exe as a Windows service, through Wine's Service Control Manager (services.exe):
`service install` registers it, the manager starts it (`sc start`) and stops it (`sc stop`,
or `certnook stop` through the control socket), `service uninstall` removes it, and `status`
reports each state. The Linux build refuses the command."""
import re
import shutil
import socket

import pytest
import requests

from conftest import WINE, run_captured, shown_path
from fixtures.service_fixtures import messages, wait_for

NAME = "certnook"
KEY = r"HKLM\System\CurrentControlSet\Services\certnook"

# Generous: a service start under Wine on a loaded machine takes seconds, not milliseconds.
START_WAIT = 60

windows_only = pytest.mark.windows_only(reason="the Windows Service Control Manager (Wine's)")


def _tool(*args, env=None, timeout=60):
    return run_captured([*WINE, *args], text=True, timeout=timeout, env=env)


def sc_state(env=None):
    """(state, win32 exit code, service exit code) as `sc query` shows them; None when the
    service is not registered."""
    out = _tool("sc", "query", NAME, env=env).stdout
    state = re.search(r"STATE\s+:\s+\d+\s+(\w+)", out)
    if not state:
        return None
    codes = [int(m) for m in re.findall(r"EXIT_CODE\s+:\s+(\d+)", out)]
    return state.group(1), codes[0], codes[1]


def wait_state(state, timeout=None, env=None):
    timeout = timeout or START_WAIT
    return wait_for(lambda: (s := sc_state(env)) and s[0] == state and s, timeout,
                    f"service state {state}")


def wait_ended(home):
    wait_for(lambda: home.running_copies() == [], START_WAIT, "service process to end")


def registry_values():
    """The service's registry key as {value name: text}; {} when there is none."""
    r = _tool("reg", "query", KEY)
    values = {}
    for line in r.stdout.splitlines():
        m = re.match(r"\s+(\S+)\s+(REG_\w+)\s+(.*)$", line)
        if m:
            values[m.group(1)] = m.group(3).strip()
    return values if r.returncode == 0 else {}


def api_answers(port):
    try:
        return requests.get(f"http://127.0.0.1:{port}/api/v1/refresh?name=none", timeout=2).content
    except requests.ConnectionError:
        return None


@pytest.fixture
def scm_home(make_service_home):
    """A home folder with a blank in its name (the binary path must quote it), the API on
    loopback; at the end the service is stopped and removed whatever the test left."""
    home = make_service_home(env={"CERTNOOK_HTTP_ADDR": "127.0.0.1"}, name="svc home")
    yield home
    if sc_state() is not None:
        _tool("sc", "stop", NAME)
        _tool("sc", "delete", NAME)
        # Gone for good before the next test, whose `status` would show it otherwise.
        wait_for(lambda: sc_state() is None, START_WAIT, "service to be removed")


def _status_tail(home):
    r = home.run("status")
    return r.returncode, messages(r.stderr)[-2:]


@windows_only
def test_install_start_stop_and_uninstall_through_the_service_manager(scm_home):
    home = scm_home
    folder = shown_path(home.path)
    exe = shown_path(home.bin)
    image = f'"{exe}" -C "{folder}" service run'

    r = home.run("service", "install")
    assert r.returncode == 0, r.stderr.decode()
    assert messages(r.stderr)[-3:] == [
        f"Service certnook installed: {image}",
        "It runs with these settings of this console: CERTNOOK_HTTP_ADDR, CERTNOOK_HTTP_PORT",
        "It starts at boot; start it now with: sc start certnook"]
    values = registry_values()
    assert values["ImagePath"] == image
    assert int(values["Start"], 16) == 2  # SERVICE_AUTO_START
    assert int(values["Type"], 16) == 0x10  # SERVICE_WIN32_OWN_PROCESS
    assert values["DisplayName"] == "certnook certificates"
    assert folder in values["Description"]
    assert f"CERTNOOK_HTTP_PORT={home.http_port}" in values["Environment"]
    assert "CERTNOOK_HOME" not in values["Environment"]
    assert _status_tail(home) == (3, [f"Daemon is not running. (folder {folder})",
                                      f"Service certnook is installed: stopped (folder {folder})"])

    # Started by the manager: the API on the port recorded at install, the PID file, the log.
    _tool("sc", "start", NAME)
    answer = wait_for(lambda: api_answers(home.http_port), timeout=START_WAIT,
                      what="API of the service")
    assert answer == b'{"code":500,"msg":"Name does not exist."}'
    wait_state("RUNNING")
    pid = wait_for(lambda: (home.path / "certnook.pid").exists() and home.pid(), what="PID file")
    log = home.err_log()
    assert f"Run as the Windows service certnook in {folder}" in log
    assert f"Start http server, Listen {home.http_port}" in log
    assert _status_tail(home) == (0, [f"Daemon is running. (folder {folder})",
                                      f"Service certnook is installed: running (folder {folder})"])
    r = home.run("start")  # the folder's copy runs already
    assert messages(r.stderr)[-1] == "Daemon is already running."
    assert home.only_copy_is(pid)

    # The manager's stop takes the control socket's path: files removed, exit status 0.
    _tool("sc", "stop", NAME)
    assert wait_state("STOPPED")[1:] == (0, 0)
    wait_ended(home)
    assert not (home.path / "certnook.pid").exists()
    assert not (home.path / "certnook.sock").exists()
    assert [line for line in home.err_log() if line != "Waiting for connections..."][-4:] == [
        "Received SERVICE_CONTROL_STOP, stopping", "Stopping daemon...", "Remove PID File...",
        "Remove Socket File..."]
    assert api_answers(home.http_port) is None
    assert _status_tail(home)[0] == 3

    # `certnook stop` through the socket: the manager is told as well.
    _tool("sc", "start", NAME)
    wait_state("RUNNING")
    home.wait_for_socket(timeout=START_WAIT)
    r = home.run("stop")
    assert r.returncode == 0, r.stderr.decode()
    assert wait_state("STOPPED")[1:] == (0, 0)
    wait_ended(home)

    # Uninstall stops a running service first.
    _tool("sc", "start", NAME)
    wait_state("RUNNING")
    r = home.run("service", "uninstall")
    assert r.returncode == 0, r.stderr.decode()
    assert messages(r.stderr)[-2:] == ["Service certnook stopped", "Service certnook removed"]
    assert sc_state() is None
    assert registry_values() == {}
    wait_ended(home)
    assert not (home.path / "certnook.pid").exists()
    r = home.run("status")
    assert r.returncode == 3
    assert messages(r.stderr)[-1] == f"Daemon is not running. (folder {folder})"
    assert not [line for line in messages(r.stderr) if line.startswith("Service ")]


@windows_only
def test_a_service_that_cannot_listen_stops_with_its_reason(scm_home):
    home = scm_home
    assert home.run("service", "install").returncode == 0
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", home.http_port))
        taken.listen()
        _tool("sc", "start", NAME)
        # ERROR_SERVICE_SPECIFIC_ERROR with certnook's exit status 1.
        assert wait_state("STOPPED")[1:] == (1066, 1)
    assert f"The API cannot listen on port {home.http_port}; the service stops" in home.err_log()
    assert not (home.path / "certnook.pid").exists()
    assert home.running_copies() == []
    r = home.run("status")
    assert r.returncode == 3
    assert messages(r.stderr)[-1].startswith("Service certnook is installed: stopped")


@windows_only
def test_the_service_does_not_start_beside_a_running_copy(scm_home):
    home = scm_home
    assert home.run("service", "install").returncode == 0
    home.start()
    pid = home.pid()
    _tool("sc", "start", NAME)
    assert wait_state("STOPPED")[1:] == (1066, 1)
    assert "certnook runs in this folder already (certnook.pid); stop it first" in home.err_log()
    assert home.pid() == pid and home.only_copy_is(pid)
    assert home.run("stop").returncode == 0


@windows_only
@pytest.mark.parametrize("args, message", [
    (("service", "uninstall"), "Removing the service failed: Service certnook is not installed"),
    (("service",), "service needs a word: install, uninstall or run"),
    (("service", "begin"), "Unknown word for service: begin (install, uninstall or run)"),
    (("service", "install", "now"), "Too many arguments for service: now"),
])
def test_service_words_that_do_nothing(scm_home, args, message):
    r = scm_home.run(*args)
    assert r.returncode == 1
    assert messages(r.stderr)[-1] == message
    assert sc_state() is None


@windows_only
def test_service_run_from_a_console_says_what_it_is_for(scm_home):
    r = scm_home.run("service", "run")
    assert r.returncode == 1
    assert messages(r.stderr)[-1] == (
        "service run is for the Service Control Manager (this process was not started by the "
        "Service Control Manager); in a console, certnook block runs the service")
    assert not (scm_home.path / "certnook.pid").exists()


@windows_only
def test_install_refuses_a_taken_name_and_a_folder_without_configuration(scm_home,
                                                                         make_service_home):
    home = scm_home
    assert home.run("service", "install").returncode == 0
    before = registry_values()
    other = make_service_home(name="other")
    r = other.run("service", "install")
    assert r.returncode == 1
    assert messages(r.stderr)[-1] == (
        "Installing the service failed: Service certnook is installed already")
    assert registry_values() == before

    (other.path / "config.yml").unlink()
    assert home.run("service", "uninstall").returncode == 0
    r = other.run("service", "install")
    assert r.returncode == 1
    assert messages(r.stderr)[-1].startswith(
        f"{shown_path(other.path)}\\config.yml is missing: the service cannot ask for it")
    assert sc_state() is None


@windows_only
def test_the_service_starts_when_windows_boots(make_service_home, tmp_path):
    """In a Wine prefix of its own, so that its restart leaves the session's alone: installed
    there, the service comes up with the prefix's next boot, nobody starting it."""
    home = make_service_home(env={"CERTNOOK_HTTP_ADDR": "127.0.0.1"})
    wine_env = {"WINEPREFIX": str(tmp_path / "prefix"), "WINEDEBUG": "-all"}
    env = dict(home.env, **wine_env)
    try:
        assert run_captured(["wineboot", "--init"], env=env, timeout=180).returncode == 0
        assert home.run("service", "install", env=env).returncode == 0
        run_captured(["wineserver", "-k"], env=env)
        run_captured(["wineserver", "-w"], env=env)
        assert api_answers(home.http_port) is None
        run_captured(["wineboot"], env=env, timeout=180)
        wait_for(lambda: api_answers(home.http_port), timeout=60, what="API after the boot")
        assert wait_state("RUNNING", env=env)
        assert f"Start http server, Listen {home.http_port}" in home.err_log()
    finally:
        run_captured(["wineserver", "-k"], env=env)
        run_captured(["wineserver", "-w"], env=env)
        shutil.rmtree(tmp_path / "prefix", ignore_errors=True)  # some 700 MB


@pytest.mark.posix_only(reason="the Linux build has no Windows service manager")
@pytest.mark.parametrize("word", ["install", "uninstall", "run"])
def test_linux_points_to_the_systemd_unit(service_home, word):
    r = service_home.run("service", word)
    assert r.returncode == 1
    assert messages(r.stderr)[-1] == (
        "The service command is for Windows; on Linux use the systemd unit certnook.service "
        "(scripts/install puts it beside the binaries; see the README, \"Installing, and "
        "systemd\")")
    assert not (service_home.path / "certnook.pid").exists()
