"""certnook-describe: the operator's view of a certificate as the store records it."""
import subprocess

import pytest

from conftest import REPO, WINE, clean_env, sibling

DESCRIBE = sibling("certnook-describe")
VECTORS = sorted((REPO / "tests" / "data" / "x509").glob("*.pem"))


def describe(*args):
    return subprocess.run([*WINE, DESCRIBE, *map(str, args)], capture_output=True, env=clean_env(),
                          timeout=30)


@pytest.mark.parametrize("pem", VECTORS, ids=lambda p: p.stem)
def test_prints_each_vector_byte_for_byte(pem):
    result = describe(pem)
    assert result.returncode == 0, result.stderr
    assert result.stdout == pem.with_name(pem.stem + ".info.json").read_bytes()
    assert result.stderr == b""


def test_describes_the_first_certificate_of_a_chain(tmp_path):
    chain = tmp_path / "chain.pem"
    leaf = REPO / "tests" / "data" / "x509" / "custom-leaf.pem"
    chain.write_bytes(b"comment before\n" + leaf.read_bytes()
                      + (leaf.parent / "custom-int.pem").read_bytes())
    assert describe(chain).stdout == leaf.with_name("custom-leaf.info.json").read_bytes()


@pytest.mark.parametrize("content,message", [
    (None, b"open "),
    (b"no block", b"Failed to decode PEM block"),
    (b"-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n",
     b"Failed to parse certificate: x509: "),
])
def test_reports_unusable_input(tmp_path, content, message):
    target = tmp_path / "input.pem"
    if content is not None:
        target.write_bytes(content)
    result = describe(target)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.startswith(b"certnook-describe: " + message)


def test_requires_exactly_one_file():
    result = describe()
    assert result.returncode == 1
    assert b"usage: certnook-describe FILE.pem" in result.stderr
