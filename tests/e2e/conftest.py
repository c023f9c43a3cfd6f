"""Shared fixtures for black-box tests of the built certnook binary."""
import os
import pathlib
import socket
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("CERTNOOK_BIN", str(REPO / "build" / "certnook"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(**extra):
    """The caller's environment without certnook's own settings, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CERTNOOK_", "ALICLOUD_", "TENCENTCLOUD_", "CLOUDFLARE_",
                                 "GO_DAEMON"))}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_certnook(args, cwd, input=None, env=None, timeout=60):
    return subprocess.run([BIN, *args], cwd=cwd, input=input, env=env or clean_env(),
                          capture_output=True, timeout=timeout)


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


# Fixture modules of each subsystem (fake Alidns server, pebble, running services, ...).
pytest_plugins = [
    "fixtures.dns_fixtures",
    "fixtures.acme_fixtures",
    "fixtures.service_fixtures",
    "fixtures.dnsworld_fixtures",
]
