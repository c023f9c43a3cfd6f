"""`certnook client ...`: the API's clients in the store, managed from the command line; bad input
changes nothing; `client list` marks stale clients; `store copy` carries the clients."""
import base64
import datetime
import hashlib
import itertools
import json

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID

from fixtures.etcd_cluster import etcd_single  # noqa: F401 (a fixture)

CERT = "cert"
_prefixes = itertools.count()


def new_key():
    """A fresh Ed25519 key: (private key, the `ed25519:` line, its fingerprint)."""
    private = ed25519.Ed25519PrivateKey.generate()
    raw = private.public_key().public_bytes(serialization.Encoding.Raw,
                                            serialization.PublicFormat.Raw)
    return (private, "ed25519:" + base64.b64encode(raw).decode(),
            hashlib.sha256(raw).hexdigest()[:16])


def spki_pem(private):
    return private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def pkcs8_pem(private):
    return private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()).decode()


@pytest.fixture
def home(service_home):
    service_home.write_config([{"name": "www", "host": ["www.example.com"]},
                               {"name": "shop-1", "host": ["shop1.example.com"]},
                               {"name": "shop-2", "host": ["shop2.example.com"]}])
    return service_home


def client(home, *args, env=None):
    r = home.run("client", *args, env=env)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def listed(home, *args, env=None):
    code, out, err = client(home, "list", *args, "--json", env=env)
    assert code == 0, err
    return {c["name"]: c for c in json.loads(out)}


def clients_files(home):
    folder = home.path / CERT / ".clients"
    if not folder.exists():
        return {}
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def test_add_change_rotate_remove_export_and_import(home, tmp_path):
    _, key1, fp1 = new_key()
    private2, key2, fp2 = new_key()
    _, key3, fp3 = new_key()
    pem2 = tmp_path / "web2.pub"
    pem2.write_text(spki_pem(private2))

    code, _, err = client(home, "add", "web1", "--key", key1, "--entries", "www,shop-*",
                          "--expires", "30d")
    assert code == 0, err
    assert "client web1: added" in err
    code, _, err = client(home, "add", "web2", "--pubkey-file", str(pem2), "--entries", "*",
                          "--refresh")
    assert code == 0, err
    assert (home.path / CERT / ".clients" / "web1.json").is_file()

    got = listed(home)
    assert got["web1"]["entries"] == ["www", "shop-*"] and got["web1"]["refresh"] is False
    assert got["web1"]["rights"] == ["fetch"]
    assert [k["fingerprint"] for k in got["web1"]["keys"]] == [fp1]
    assert got["web1"]["keys"][0]["key"] == key1
    expires = datetime.datetime.fromisoformat(got["web1"]["expires"].replace("Z", "+00:00"))
    now = datetime.datetime.now(datetime.timezone.utc)
    assert datetime.timedelta(days=29) < expires - now <= datetime.timedelta(days=30)
    assert got["web2"]["rights"] == ["fetch", "refresh"] and got["web2"]["expires"] is None
    assert got["web2"]["keys"][0]["key"] == key2, "a PEM key is kept in the one-line form"
    assert got["web1"]["last_seen"] is None and got["web1"]["fetched"] == []
    assert got["web1"]["stale"] is False and got["web1"]["expired"] is False

    # One client by name, and the lines for scripts.
    code, out, err = client(home, "list", "web2")
    assert code == 0, err
    lines = [line.split("\t") for line in out.splitlines()]
    assert lines == [["client", "web2", "*", "fetch,refresh", fp2, "never", "never", "ok"]]

    assert client(home, "set", "web1", "--refresh", "--expires", "never",
                  "--entries", "shop-1")[0] == 0
    got = listed(home)["web1"]
    assert got["refresh"] is True and got["expires"] is None and got["entries"] == ["shop-1"]
    assert got["created"] <= got["updated"]

    # Rotation: the new key beside the old, then the old one out.
    assert client(home, "add-key", "web1", "--key", key3)[0] == 0
    assert [k["fingerprint"] for k in listed(home)["web1"]["keys"]] == [fp1, fp3]
    code, _, err = client(home, "remove-key", "web1", fp1)
    assert code == 0, err
    assert [k["fingerprint"] for k in listed(home)["web1"]["keys"]] == [fp3]

    code, exported, err = client(home, "export")
    assert code == 0, err
    assert exported.startswith("clients:\n")
    export_file = tmp_path / "clients.yml"
    export_file.write_text(exported)

    assert client(home, "remove", "web2")[0] == 0
    assert set(listed(home)) == {"web1"}
    assert not (home.path / CERT / ".clients" / "web2.json").exists()

    # Import brings web2 back and leaves web1 as it is; --prune removes what the file lacks.
    before_web1 = (home.path / CERT / ".clients" / "web1.json").read_bytes()
    code, _, err = client(home, "import", str(export_file))
    assert code == 0, err
    assert "client web1: unchanged" in err and "client web2: added" in err
    assert (home.path / CERT / ".clients" / "web1.json").read_bytes() == before_web1
    assert client(home, "export")[1] == exported

    only_web2 = tmp_path / "web2.yml"
    only_web2.write_text(
        "clients:\n"
        f"  - {{name: web2, keys: [\"{key2}\"], entries: [www], refresh: false,"
        " expires: 2030-01-01T00:00:00Z}\n")
    code, _, err = client(home, "import", str(only_web2), "--prune")
    assert code == 0, err
    assert "client web2: updated" in err and "client web1: removed" in err
    got = listed(home)
    assert set(got) == {"web2"}
    assert got["web2"]["entries"] == ["www"] and got["web2"]["refresh"] is False
    assert got["web2"]["expires"] == "2030-01-01T00:00:00Z"

    (tmp_path / "none.yml").write_text("clients: []\n")
    assert client(home, "import", str(tmp_path / "none.yml"), "--prune")[0] == 0
    assert listed(home) == {}
    assert client(home, "export")[1] == "clients: []\n"


def bad_cases():
    private, key, fp = new_key()
    _, other_key, _ = new_key()
    _, third_key, _ = new_key()
    ec_private = ec.generate_private_key(ec.SECP256R1())
    ec_pub = ec_private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    good_item = f"{{name: web9, keys: [\"{third_key}\"], entries: [www]}}"
    return key, fp, other_key, [
        ("unknown client", ("set", "nobody", "--refresh"), "unknown client nobody"),
        ("unknown client removed", ("remove", "nobody"), "unknown client nobody"),
        ("unknown client's key", ("add-key", "nobody", "--key", other_key),
         "unknown client nobody"),
        ("malformed key", ("add", "web2", "--key", "ed25519:AAAA", "--entries", "www"), "key"),
        ("not a key at all", ("add", "web2", "--key", "hello", "--entries", "www"), "key"),
        ("another algorithm", ("add", "web2", "--key", ec_pub, "--entries", "www"), "key"),
        ("a private key", ("add", "web2", "--key", pkcs8_pem(private), "--entries", "www"),
         "private"),
        ("a pattern matching no entry", ("add", "web2", "--key", other_key, "--entries", "mail*"),
         "matches no configured entry"),
        ("a pattern trick", ("add", "web2", "--key", other_key, "--entries", "../www"),
         "entry pattern"),
        ("a bracket pattern", ("add", "web2", "--key", other_key, "--entries", "shop-[12]"),
         "entry pattern"),
        ("no entries", ("add", "web2", "--key", other_key), "--entries"),
        ("the client's own key again", ("add-key", "web1", "--key", key), "already"),
        ("another client's key", ("add", "web2", "--key", key, "--entries", "www"), "already"),
        ("a third key", ("add-key", "web1", "--key", third_key), "keys already"),
        ("the last key", ("remove-key", "web1", "LASTKEY"), "only key"),
        ("an unknown fingerprint", ("remove-key", "web1", "0000000000000000"), "has no key"),
        ("a bad name", ("add", "Web2", "--key", other_key, "--entries", "www"),
         "bad client name"),
        ("a name with a path", ("add", "../web2", "--key", other_key, "--entries", "www"),
         "bad client name"),
        ("a bad --expires", ("add", "web2", "--key", other_key, "--entries", "www",
                             "--expires", "tomorrow"), "bad --expires"),
        ("an --expires past", ("add", "web2", "--key", other_key, "--entries", "www",
                               "--expires", "2020-01-01T00:00:00Z"), "has passed"),
        ("zero days", ("add", "web2", "--key", other_key, "--entries", "www",
                       "--expires", "0d"), "bad --expires"),
        ("never on add", ("add", "web2", "--key", other_key, "--entries", "www",
                          "--expires", "never"), "never"),
        ("an existing name", ("add", "web1", "--key", other_key, "--entries", "www"),
         "exists already"),
        ("both key options", ("add", "web2", "--key", other_key, "--pubkey-file", "x",
                              "--entries", "www"), "not both"),
        ("refresh both ways", ("set", "web1", "--refresh", "--no-refresh"), "not both"),
        ("set without a change", ("set", "web1"), "changes nothing"),
        ("an unknown option", ("add", "web2", "--key", other_key, "--entries", "www",
                               "--admin"), "does not take --admin"),
        ("import: one bad item among good ones",
         ("import", "FILE:clients:\n  - " + good_item + "\n  - {name: x, keys: [nope], "
          "entries: [www]}\n", "--prune"), "client 2"),
        ("import: a pattern matching nothing",
         ("import", "FILE:clients: [{name: web9, keys: [\"" + third_key + "\"], "
          "entries: [mail]}]\n", "--prune"), "matches no configured entry"),
        ("import: a name twice",
         ("import", "FILE:clients:\n  - " + good_item + "\n  - " + good_item + "\n"),
          "named twice"),
        ("import: a key of a client the file leaves alone",
         ("import", "FILE:clients: [{name: web9, keys: [\"" + key + "\"], entries: [www]}]\n"),
         "already"),
        ("import: an unknown member",
         ("import", "FILE:clients: [{name: web9, keys: [\"" + third_key + "\"], "
          "entries: [www], admin: true}]\n"), "unknown member"),
        ("import: bad YAML", ("import", "FILE:clients: [\n"), "FILE"),
        ("import: three keys",
         ("import", "FILE:clients: [{name: web9, keys: [\"" + third_key + "\", \"" + other_key +
          "\", \"" + key + "\"], entries: [www]}]\n"), "keys"),
        ("import: refresh not a truth value",
         ("import", "FILE:clients: [{name: web9, keys: [\"" + third_key + "\"], "
          "entries: [www], refresh: yes please}]\n"), "refresh"),
        ("json on another command", ("export", "--json"), "--json"),
    ]


_KEY, _FP, _OTHER, _CASES = bad_cases()


@pytest.mark.parametrize("what,args,message", _CASES, ids=[c[0] for c in _CASES])
def test_bad_input_is_refused_and_changes_nothing(home, tmp_path, what, args, message):
    _, second_key, _ = new_key()
    assert client(home, "add", "web1", "--key", _KEY, "--entries", "www")[0] == 0
    if what == "a third key":
        assert client(home, "add-key", "web1", "--key", second_key)[0] == 0
    before = clients_files(home)
    args = [a.replace("LASTKEY", _FP) for a in args]
    if args[0] == "import":
        file = tmp_path / "in.yml"
        file.write_text(args[1][len("FILE:"):])
        args[1] = str(file)
        message = str(file) if message == "FILE" else message
    code, _, err = client(home, *args)
    assert code != 0, what
    assert message in err, err
    assert clients_files(home) == before, what
    # A private key given by mistake is never echoed.
    assert "PRIVATE KEY" not in err


def test_list_marks_stale_clients(home):
    """www was renewed three days ago: web1 still holds the old certificate (stale), web2 the
    new one, web3 never fetched www (not stale)."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "www.example.com")])
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(0x1234abcd)
            .not_valid_before(now - datetime.timedelta(days=3))
            .not_valid_after(now + datetime.timedelta(days=60))
            .sign(key, hashes.SHA256()))
    entry = home.path / CERT / "www"
    entry.mkdir(parents=True)
    (entry / "fullchain.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (entry / "privkey.pem").write_text("KEY\n")
    (entry / "info.json").write_text('{"Cert":{},"Info":{}}\n')
    saved = (now - datetime.timedelta(days=3)).strftime("%Y-%m-%dT%H:%M:%SZ")
    (entry / "issuances.txt").write_text(saved + "\n")

    for n in ("web1", "web2", "web3"):
        assert client(home, "add", n, "--key", new_key()[1], "--entries", "*")[0] == 0
    inventory = home.path / CERT / ".clients" / "inventory"
    inventory.mkdir()
    seen = (now - datetime.timedelta(minutes=5)).strftime("%Y-%m-%dT%H:%M:%SZ")

    def sighting(serial):
        return {"serial": serial, "at": seen, "address": "192.0.2.10"}

    (inventory / "web1.json").write_text(json.dumps(
        {"last_seen": seen, "entries": {"www": sighting("0abc")}}))
    (inventory / "web2.json").write_text(json.dumps(
        {"last_seen": seen, "entries": {"www": sighting("1234ABCD")}}))
    (inventory / "web3.json").write_text(json.dumps(
        {"last_seen": seen, "entries": {"shop-1": sighting("77")}}))

    got = listed(home)
    assert got["web1"]["stale"] is True and got["web1"]["last_seen"] == seen
    assert got["web1"]["fetched"] == [{"entry": "www", "serial": "0abc", "at": seen,
                                       "address": "192.0.2.10", "current": False, "stale": True}]
    assert got["web2"]["stale"] is False and got["web2"]["fetched"][0]["current"] is True
    # shop-1 has no certificate in the store: never stale.
    assert got["web3"]["stale"] is False and got["web3"]["fetched"][0]["current"] is False

    code, out, _ = client(home, "list")
    rows = [line.split("\t") for line in out.splitlines()]
    assert ["client", "web1"] == rows[0][:2] and rows[0][-1] == "stale"
    assert rows[1] == ["fetched", "web1", "www", "0abc", seen, "192.0.2.10", "stale"]

    # Renewed less than the setting ago: not stale yet.
    env = {**home.env, "CERTNOOK_CLIENT_STALE_AFTER": "4d"}
    assert listed(home, env=env)["web1"]["stale"] is False
    env["CERTNOOK_CLIENT_STALE_AFTER"] = "soon"
    code, _, err = client(home, "list", env=env)
    assert code != 0 and "CERTNOOK_CLIENT_STALE_AFTER" in err


def test_clients_in_etcd_and_store_copy_both_ways(home, etcd_single, tmp_path):
    home.env.update(CERTNOOK_ETCD_ENDPOINTS=",".join(etcd_single.endpoints),
                    CERTNOOK_ETCD_PREFIX=f"/client-test-{next(_prefixes)}/")
    in_etcd = {**home.env, "CERTNOOK_STORE": "etcd"}
    _, key1, fp1 = new_key()
    _, key2, _ = new_key()
    assert client(home, "add", "web1", "--key", key1, "--entries", "www")[0] == 0
    inventory = home.path / CERT / ".clients" / "inventory"
    inventory.mkdir()
    (inventory / "web1.json").write_text(
        '{"last_seen":"2026-12-01T00:00:00Z","entries":{}}')

    r = home.run("store", "copy", "folder", "etcd")
    assert r.returncode == 0, r.stderr.decode()
    assert "client web1: copied" in r.stderr.decode()
    assert "inventory of client web1: copied" in r.stderr.decode()
    got = listed(home, env=in_etcd)
    assert [k["fingerprint"] for k in got["web1"]["keys"]] == [fp1]
    assert got["web1"]["last_seen"] == "2026-12-01T00:00:00Z"

    # Managed in etcd directly, then copied back over the folder.
    code, _, err = client(home, "add", "web2", "--key", key2, "--entries", "shop-*", env=in_etcd)
    assert code == 0, err
    code, _, err = client(home, "add", "web2", "--key", key2, "--entries", "www", env=in_etcd)
    assert code != 0 and "exists already" in err
    before = clients_files(home)
    r = home.run("store", "copy", "etcd", "folder")
    assert r.returncode == 0, r.stderr.decode()
    assert "client web1: unchanged" in r.stderr.decode()
    after = clients_files(home)
    assert after["web1.json"] == before["web1.json"]
    assert after["inventory/web1.json"] == before["inventory/web1.json"]
    assert listed(home)["web2"]["entries"] == ["shop-*"]

    # Removed in etcd: the inventory goes with it.
    assert client(home, "remove", "web1", env=in_etcd)[0] == 0
    assert set(listed(home, env=in_etcd)) == {"web2"}
    r = home.run("store", "copy", "etcd", "folder")
    assert "inventory of client web1" not in r.stderr.decode()
