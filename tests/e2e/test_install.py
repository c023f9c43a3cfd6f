"""`cmake --install` into a scratch prefix: what lands where, the unit's paths and steps, and
the unit's sandbox as systemd rates it."""
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import BIN, REPO

BUILD = pathlib.Path(BIN).parent
pytestmark = pytest.mark.posix_only(reason="cmake --install of the Linux layout and the systemd unit")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return root


def test_install_puts_binaries_unit_and_readme_in_place(prefix):
    for tool in ("certnook", "certnook-fetch", "certnook-describe"):
        assert (prefix / "bin" / tool).is_file()
    r = subprocess.run([prefix / "bin" / "certnook", "version"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("certnook ")
    unit = (prefix / "lib" / "systemd" / "system" / "certnook.service").read_text()
    assert "@BINDIR@" not in unit and "@DOCDIR@" not in unit
    assert f"ExecStart={prefix}/bin/certnook block" in unit
    doc = re.search(r"^Documentation=file://(\S+)$", unit, re.M).group(1)
    assert pathlib.Path(doc).is_file()


def test_receiving_machines_get_the_fetch_unit_and_its_timer(prefix):
    units = prefix / "lib" / "systemd" / "system"
    unit = (units / "certnook-fetch@.service").read_text()
    assert "@BINDIR@" not in unit and "@DOCDIR@" not in unit
    assert re.search(rf"^ExecStart={prefix}/bin/certnook-fetch \$\{{CERTNOOK_SERVER\}} %i ", unit, re.M)
    assert "OnUnitActiveSec=1h" in (units / "certnook-fetch@.timer").read_text()


def test_install_strips_the_binaries(tmp_path):
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(tmp_path), "--strip"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    for tool in ("certnook", "certnook-fetch"):
        sections = subprocess.run(["objdump", "-h", str(tmp_path / "bin" / tool)],
                                  capture_output=True, text=True).stdout
        assert ".debug_info" not in sections and ".symtab" not in sections, tool
    assert "--strip" in (REPO / "scripts" / "install").read_text()


def test_unit_steps_come_in_a_working_order(prefix):
    unit = (prefix / "lib" / "systemd" / "system" / "certnook.service").read_text()
    steps = re.findall(r"^#\s+(\d)\. (.*)$", unit, re.M)
    assert [n for n, _ in steps] == ["1", "2", "3", "4", "5"]
    order = ["useradd", "install -d -o certnook", "-m 0600 config.yml", "scripts/install",
             "systemctl enable"]
    assert [want in text for (_, text), want in zip(steps, order)] == [True] * 5


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="systemd-analyze missing")
def test_unit_sandbox_scores_at_most_3(prefix):
    unit = prefix / "lib" / "systemd" / "system" / "certnook.service"
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=30",
                        str(unit)], capture_output=True, text=True, timeout=60)
    score = re.search(r"Overall exposure level for certnook.service: (\d+\.\d)", r.stdout)
    assert score, r.stdout + r.stderr
    assert float(score.group(1)) <= 3.0 and r.returncode == 0, r.stdout
