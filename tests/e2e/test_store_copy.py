"""`certnook store copy`: moving a store between the folder and etcd and back, byte for byte,
and the commands that read and write the store in etcd (also certnook.exe under Wine, against
the etcd on this side)."""
import itertools

import pytest

from conftest import free_port, has_mode
from fixtures.etcd_cluster import etcd_single  # noqa: F401 (a fixture)

CERT = "cert"
_prefixes = itertools.count()


@pytest.fixture
def home(service_home, etcd_single):
    """A home with two entries configured and a prefix of its own in etcd."""
    service_home.write_config([{"name": "www", "host": ["www.example.com"]},
                               {"name": "api", "host": ["api.example.com"]}])
    service_home.env.update(CERTNOOK_ETCD_ENDPOINTS=",".join(etcd_single.endpoints),
                            CERTNOOK_ETCD_PREFIX=f"/copy-test-{next(_prefixes)}/")
    return service_home


def info(not_after):
    return ('{"Cert":{"domain":"www.example.com","certUrl":"","certStableUrl":""},'
            f'"Info":{{"NotAfter":"{not_after}"}}}}\n').encode()


def entry_files(not_after="2027-03-01T00:00:00Z", chain=b"CHAIN 1\n"):
    return {"fullchain.pem": chain, "privkey.pem": b"KEY 1\n", "info.json": info(not_after),
            "issuances.txt": b"2026-12-01T00:00:00Z\n",
            "last-attempt.json": b'{"at":"2026-12-01T00:00:00Z","result":"ok"}\n'}


def write_entry(home, name, files):
    folder = home.path / CERT / name
    folder.mkdir(parents=True, exist_ok=True)
    for file, content in files.items():
        (folder / file).write_bytes(content)


def read_entry(home, name):
    folder = home.path / CERT / name
    return {p.name: p.read_bytes() for p in folder.iterdir() if not p.name.startswith(".")}


def copy(home, source, target):
    r = home.run("store", "copy", source, target)
    return r.returncode, r.stderr.decode() + r.stdout.decode()


def test_folder_to_etcd_and_back_is_byte_for_byte_and_idempotent(home):
    write_entry(home, "www", entry_files())
    write_entry(home, "api", entry_files("2027-04-01T00:00:00Z", b"CHAIN API\n"))
    accounts = home.path / CERT / ".acme-accounts"
    accounts.mkdir()
    (accounts / "0123abcd.json").write_bytes(b'{"url":"https://ca/acct/1"}\n')

    code, out = copy(home, "folder", "etcd")
    assert code == 0, out
    assert "www: copied (certificate until 2027-03-01T00:00:00Z)" in out
    assert "api: copied" in out and "account .acme-accounts/0123abcd.json: copied" in out

    code, out = copy(home, "folder", "etcd")
    assert code == 0, out
    assert "www: unchanged" in out and "api: unchanged" in out and "account" not in out

    before = {name: read_entry(home, name) for name in ("www", "api")}
    (home.path / CERT).rename(home.path / "cert.before")
    code, out = copy(home, "etcd", "folder")
    assert code == 0, out
    assert {name: read_entry(home, name) for name in ("www", "api")} == before
    assert (accounts.parent.parent / CERT / ".acme-accounts" / "0123abcd.json").read_bytes() == \
        b'{"url":"https://ca/acct/1"}\n'
    assert has_mode(home.path / CERT / "www" / "privkey.pem", 0o600)
    assert has_mode(home.path / CERT / ".acme-accounts" / "0123abcd.json", 0o600)


def test_an_entry_that_ends_later_at_the_target_is_kept(home):
    write_entry(home, "www", entry_files("2027-03-01T00:00:00Z"))
    assert copy(home, "folder", "etcd")[0] == 0
    # The folder now holds an older certificate than etcd: copying it over is refused.
    write_entry(home, "www", entry_files("2027-01-01T00:00:00Z", b"OLDER\n"))
    code, out = copy(home, "folder", "etcd")
    assert code == 0, out
    assert ("www: kept, the certificate in etcd ends later (2027-03-01T00:00:00Z, against "
            "2027-01-01T00:00:00Z)") in out
    code, out = copy(home, "etcd", "folder")
    assert code == 0 and "www: copied" in out
    assert read_entry(home, "www")["fullchain.pem"] == b"CHAIN 1\n"


def test_an_unreadable_entry_is_reported_and_the_rest_is_copied(home):
    files = entry_files()
    del files["privkey.pem"]
    write_entry(home, "www", files)
    write_entry(home, "api", entry_files())
    code, out = copy(home, "folder", "etcd")
    assert code != 0
    assert "www: not copied: " in out and "1 could not be copied" in out
    assert "api: copied" in out
    listed = home.run("list", env={**home.env, "CERTNOOK_STORE": "etcd"})
    assert listed.returncode == 0, listed.stderr
    lines = dict(line.split("\t", 1) for line in listed.stdout.decode().splitlines())
    assert lines["api"].split("\t")[1] == "2027-03-01T00:00:00Z"
    assert "no-certificate" in lines["www"]


@pytest.mark.parametrize("args,message", [
    (("copy", "folder", "folder"), "Usage: certnook store copy"),
    (("copy", "folder", "s3"), "Usage: certnook store copy"),
    (("move", "folder", "etcd"), "Usage: certnook store copy"),
])
def test_usage_errors(home, args, message):
    r = home.run("store", *args)
    assert r.returncode != 0 and message in r.stderr.decode()


@pytest.mark.parametrize("setting,value,message", [
    ("CERTNOOK_STORE", "s3", "Invalid CERTNOOK_STORE: s3"),
    ("CERTNOOK_ETCD_ENDPOINTS", "ftp://127.0.0.1:1", "Invalid CERTNOOK_ETCD_ENDPOINTS: "),
    ("CERTNOOK_ETCD_LEASE_TTL", "0", "Invalid CERTNOOK_ETCD_LEASE_TTL: 0"),
])
def test_unusable_store_settings_stop_the_command(home, setting, value, message):
    env = {**home.env, "CERTNOOK_STORE": "etcd", setting: value}
    r = home.run("list", env=env)
    assert r.returncode != 0
    assert message in r.stderr.decode()
    assert "PASSWORD" not in r.stderr.decode()


def test_an_unreachable_etcd_stops_the_command_with_the_reason(home):
    dead = f"http://127.0.0.1:{free_port()}"  # nothing listens there
    r = home.run("list", env={**home.env, "CERTNOOK_STORE": "etcd",
                              "CERTNOOK_ETCD_ENDPOINTS": dead})
    assert r.returncode != 0
    assert f"the store in etcd (etcd {dead} " in r.stderr.decode()
    assert "cannot be read" in r.stderr.decode()
