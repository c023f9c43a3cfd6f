"""First-run dialogue, configuration reading and the one-off commands, through the binary."""
import base64
import json
import os
import re

import pytest
from cryptography.hazmat.primitives.serialization import load_der_private_key, load_der_public_key

from conftest import WINE, clean_env, has_mode, run_certnook
from fixtures.config_files import PRIVATE_TEXT, PUBLIC_TEXT

PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

EXAMPLE = """\
use: alidns
certdir: cert
provider:
    ali:
        regionid: REGION-ID
        apikey: ACCESS-KEY-ID
        secretkey: ACCESS-KEY-SECRET
    tencent:
        secretid: secret_id
        secretkey: secret_key
    cloudflare:
        token: token
domains:
    - name: ENTRY-NAME
      email: contact@DOMAIN.example
      host:
        - DOMAIN
        - '*.DOMAIN'
encrypt:
    prikey: PRIVATE-KEY-BASE64
    pubkey: PUBLIC-KEY-BASE64
"""

ALIDNS_ANSWERS = ["", "", "alidns", "REGION-ID", "ACCESS-KEY-ID", "ACCESS-KEY-SECRET"]


def answers(*lines):
    return ("\n".join(lines) + "\n").encode()


def log_lines(stderr):
    """Messages of the log lines in `stderr`, prefix removed (continuation lines kept)."""
    out = []
    for line in stderr.decode().splitlines():
        m = PREFIX.match(line.encode())
        out.append(line[m.end():] if m else line)
    return out


def last_log_json(stderr):
    """The JSON value printed as the last (multi-line) log line."""
    lines = stderr.decode().split("\n")
    start = max(i for i, line in enumerate(lines) if PREFIX.match(line.encode()))
    text = "\n".join(lines[start:])
    return json.loads(text[PREFIX.match(text.encode()).end():])


def keys_of(text):
    pri = re.search(r"^    prikey: (\S+)$", text, re.M).group(1)
    pub = re.search(r"^    pubkey: (\S+)$", text, re.M).group(1)
    return pri, pub


def write_config(workdir, text):
    (workdir / "config.yml").write_text(text)


def test_piped_dialogue_writes_the_example_file_byte_for_byte(workdir):
    inp = answers(*ALIDNS_ANSWERS, "", "ENTRY-NAME", "contact@DOMAIN.example", "DOMAIN,*.DOMAIN",
                  "no")
    r = run_certnook(["domains"], workdir, input=inp)
    assert r.returncode == 0, r.stderr.decode()
    text = (workdir / "config.yml").read_text()
    pri, pub = keys_of(text)
    expected = EXAMPLE.replace("PRIVATE-KEY-BASE64", pri).replace("PUBLIC-KEY-BASE64", pub)
    assert text == expected
    assert has_mode(workdir / "config.yml", 0o600)
    # The generated pair belongs together.
    priv = load_der_private_key(base64.b64decode(pri), password=None)
    assert priv.public_key().public_numbers() == load_der_public_key(base64.b64decode(pub)).public_numbers()


def test_entries_named_like_other_types_are_double_quoted(workdir):
    inp = answers(*ALIDNS_ANSWERS, "", "yes", "a@b.c", "x.com", "y", "123", "e@x.org", "y.com", "N")
    r = run_certnook(["domains"], workdir, input=inp)
    assert r.returncode == 0, r.stderr.decode()
    text = (workdir / "config.yml").read_text()
    assert ('domains:\n    - name: "yes"\n      email: a@b.c\n      host:\n        - x.com\n'
            '    - name: "123"\n      email: e@x.org\n      host:\n        - y.com\nencrypt:\n') in text
    assert last_log_json(r.stderr) == [
        {"Name": "yes", "Email": "a@b.c", "Host": ["x.com"]},
        {"Name": "123", "Email": "e@x.org", "Host": ["y.com"]},
    ]


def test_dialogue_texts_and_where_they_go(workdir):
    inp = answers("mycerts", "ja", "Y", "", "Alidns", "alidns ", "cloudflare", "", "TOKEN",
                  "yes", "", "e1", "e@x", "e@x.org", "", "a.com,*.a.com, b.com,", "No", "N")
    r = run_certnook(["dump"], workdir, input=inp)
    assert r.returncode == 0, r.stderr.decode()
    out = r.stdout.decode()
    logs = log_lines(r.stderr)
    assert logs[0] == "[INFO] 配置文件不存在，自动创建默认配置文件"
    assert logs[1] == "无配置文件, 生成配置文件"
    assert logs.count("请输入yes(Y)/no(N)") == 2  # "ja" and "No" rejected
    assert logs.count("不支持的DNS提供商; 当前支持的: alidns,tencentcloud,cloudflare") == 3
    # The host question ends with a line feed, so an empty line follows it.
    i = logs.index("请输入主机名;支持泛解析;")
    assert logs[i + 1:i + 4] == ["支持多个域名,多个域名用,(英文逗号)分割;", "如: example.com,*.example.com", ""]
    assert out.startswith("Cloudflare DNS配置帮助页: \nhttps://")
    assert "请输入CloudFlare Token\n" in out  # empty answer to the token question
    assert "配置名称不能为空\n" in out and "主机名不能为空\n" in out
    assert "邮箱格式不正确, 请输入如 admin@example.com 的邮箱地址\n" in out  # "e@x" asked again
    assert out.endswith("您后续可以通过手动修改config.yml文件, 调整证书获取配置.")

    text = (workdir / "config.yml").read_text()
    assert "certdir: mycerts\n" in text
    assert "use: cloudflare\n" in text
    assert "        regionid: cn-hangzhou\n        apikey: api_key\n        secretkey: secret_key\n" in text
    assert "        token: TOKEN\n" in text
    # Each host trimmed, the empty one after the last comma dropped.
    assert "      email: e@x.org\n      host:\n        - a.com\n        - '*.a.com'\n        - b.com\n" \
        "encrypt:" in text


def test_declined_key_generation_stores_typed_text(workdir):
    inp = answers("", "no", "", PRIVATE_TEXT, PUBLIC_TEXT, "tencentcloud", "SID", "SKEY", "no")
    r = run_certnook(["pubkey"], workdir, input=inp)
    assert r.returncode == 0, r.stderr.decode()
    assert "请输入RSA私钥\n" in r.stdout.decode()
    text = (workdir / "config.yml").read_text()
    assert text.endswith(f"domains: []\nencrypt:\n    prikey: {PRIVATE_TEXT}\n    pubkey: {PUBLIC_TEXT}\n")
    assert "        secretid: SID\n        secretkey: SKEY\n" in text
    assert r.stdout.decode().endswith("您可以通过手动修改config.yml文件, 调整证书获取配置.")
    assert log_lines(r.stderr)[-1] == PUBLIC_TEXT


def test_end_of_input_ends_the_dialogue_without_a_file(workdir):
    r = run_certnook(["dump"], workdir, input=answers("", "yes", "alidns"))
    assert r.returncode == 1
    assert not (workdir / "config.yml").exists()
    assert log_lines(r.stderr)[-1].startswith("读取失败")


def test_conf_file_variable_names_the_file_and_the_hint(workdir):
    env = clean_env(CERTNOOK_CONF_FILE="other.yml")
    r = run_certnook(["domains"], workdir, input=answers(*ALIDNS_ANSWERS, "no"), env=env)
    assert r.returncode == 0, r.stderr.decode()
    assert (workdir / "other.yml").exists() and not (workdir / "config.yml").exists()
    assert r.stdout.decode().endswith("您可以通过手动修改other.yml文件, 调整证书获取配置.")


def test_missing_folder_on_the_path_fails_after_the_dialogue(workdir):
    env = clean_env(CERTNOOK_CONF_FILE="nodir/config.yml")
    r = run_certnook(["dump"], workdir, input=answers(*ALIDNS_ANSWERS, "no"), env=env)
    assert r.returncode == 1
    assert "nodir/config.yml" in log_lines(r.stderr)[-1]


MINIMAL = "use: alidns\ncertdir: cert\nencrypt:\n    prikey: SECRETPRI\n    pubkey: PUBTEXT\n"


@pytest.mark.parametrize("text,message", [
    ("use: a\nuse: b\n", "already defined"),
    ("domains:\n    - name: a\n      host: example.com\n", "host"),
    ("use: [unterminated\n", "yaml"),
    ("", "config.yml"),
    ("# only a comment\n", "config.yml"),
])
def test_unreadable_configuration_is_fatal(workdir, text, message):
    write_config(workdir, text)
    r = run_certnook(["domains"], workdir)
    assert r.returncode == 1
    assert message in log_lines(r.stderr)[-1]
    assert (workdir / "config.yml").read_text() == text  # never rewritten


def test_dump_masks_secrets_and_shows_the_rest_as_loaded(workdir):
    write_config(workdir, "CertDir: x\nprovider:\n    ali:\n        regionid: 123\n"
                          "        secretkey: S1\n    tencent:\n        secretkey: S2\n"
                          "    cloudflare:\n        token: S3\nencrypt:\n    prikey: S4\n"
                          "    pubkey: <&>\n")
    r = run_certnook(["dump"], workdir)
    assert r.returncode == 0 and r.stdout == b""
    err = r.stderr.decode()
    assert PREFIX.match(r.stderr)
    for secret in ("S1", "S2", "S3", "S4"):
        assert secret not in err
    body = err.split(" ", 2)[2]
    assert body.endswith("}\n") and "\n    \"CertDir\": \"\",\n" in body
    assert "\\u003c\\u0026\\u003e" in body
    data = last_log_json(r.stderr)
    assert data["Provider"]["Ali"] == {"RegionID": "123", "APIKey": "", "SecretKey": "******"}
    assert data["Domains"] is None
    assert list(data) == ["Use", "CertDir", "Provider", "Domains", "Encrypt", "Api"]
    assert data["Api"] == {"Clients": ""}
    assert not PREFIX.match(body.split("\n")[1].encode())


@pytest.mark.parametrize("domains,expected", [("", "null"), ("domains: []\n", "[]")])
def test_domains_prints_null_or_empty_list(workdir, domains, expected):
    write_config(workdir, MINIMAL + domains)
    r = run_certnook(["domains"], workdir)
    assert r.returncode == 0
    assert log_lines(r.stderr) == [expected]


def test_pubkey_prints_the_stored_text(workdir):
    write_config(workdir, MINIMAL)
    r = run_certnook(["pubkey"], workdir)
    assert r.returncode == 0
    assert log_lines(r.stderr) == ["PUBTEXT"]
    r = run_certnook(["pubkey", "--raw"], workdir)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"PUBTEXT\n", b"")


@pytest.mark.parametrize("args,message", [
    (["Dump"], "Unknown command: Dump"),
    (["dump "], "Unknown command: dump "),
    (["Help"], "Unknown command: Help"),
    (["apply"], "Please enter domain name!"),
    (["apply", ""], "No domain specified!"),
    (["apply", "Main"], "Domain not found: Main"),
])
def test_command_table_failures(workdir, args, message):
    write_config(workdir, MINIMAL + "domains:\n    - name: main\n      host: [a.com]\n")
    r = run_certnook(args, workdir)
    assert r.returncode == 1
    assert log_lines(r.stderr)[-1] == message
    if args[0] == "apply":  # a known command creates the log directory and both files first
        assert (workdir / "log" / "out.log").exists() and (workdir / "log" / "err.log").exists()
        assert has_mode(workdir / "log" / "err.log", 0o644)
    else:  # a typo leaves nothing behind
        assert not (workdir / "log").exists()


@pytest.mark.parametrize("word", ["help", "-h", "--help"])
def test_help_words_print_the_command_table_before_any_start_up(workdir, word):
    # No configuration here: help must not start the dialogue nor create log/.
    r = run_certnook([word], workdir, input=b"")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    for command in ("start", "stop", "status", "apply NAME", "pubkey", "config.yml",
                    "log/err.log", "certnook.pid"):
        assert command in out
    assert r.stderr == b""
    assert list(workdir.iterdir()) == []


def test_version_prints_the_version(workdir):
    r = run_certnook(["version"], workdir, input=b"")
    assert r.returncode == 0
    assert re.fullmatch(rb"certnook \d+\.\d+\.\d+\n", r.stdout)
    assert list(workdir.iterdir()) == []


def _dialogue_on_a_terminal(workdir, answers_after):
    """Runs `certnook domains` with a pseudo-terminal as its console. `answers_after` is a list
    of (question text, answer): each answer is typed only once its question shows, as a person
    would, so the terminal's echo state at that moment decides what appears. Returns all that
    the terminal showed."""
    import pty
    import select
    import subprocess
    from conftest import BIN
    master, slave = pty.openpty()
    p = subprocess.Popen([*WINE, BIN, "domains"], cwd=workdir, env=clean_env(), stdin=slave,
                         stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    shown, pending, seen_upto = b"", list(answers_after), 0
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 20)
            assert ready, shown.decode(errors="replace")
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program ended and closed the terminal
                break
            if not chunk:
                break
            shown += chunk
            if pending and pending[0][0].encode() in shown[seen_upto:]:
                seen_upto = len(shown)
                os.write(master, pending.pop(0)[1].encode() + b"\n")
    finally:
        p.wait(timeout=30)
        os.close(master)
    return shown, p.returncode


@pytest.mark.posix_only(reason="a Linux pseudo-terminal as the console")
def test_secrets_are_not_echoed_on_a_terminal(workdir):
    steps = [("证书保存目录", ""), ("RSA密钥对", ""), ("DNS提供商", "alidns"),
             ("Region ID", "REGION-ID"), ("API Key", "VISIBLE-KEY-ID"),
             ("Secret Key", "HIDDEN-SECRET"), ("添加证书获取配置", "no")]
    shown, status = _dialogue_on_a_terminal(workdir, steps)
    assert status == 0, shown
    assert b"VISIBLE-KEY-ID" in shown  # ordinary answers still echo: the check can see echo
    assert b"HIDDEN-SECRET" not in shown
    assert "secretkey: HIDDEN-SECRET" in (workdir / "config.yml").read_text()


def test_log_files_are_appended_never_truncated(workdir):
    write_config(workdir, MINIMAL)
    (workdir / "log").mkdir()
    (workdir / "log" / "out.log").write_text("kept\n")
    assert run_certnook(["pubkey"], workdir).returncode == 0
    assert (workdir / "log" / "out.log").read_text() == "kept\n"


def test_a_command_that_uses_the_configuration_starts_the_dialogue_when_it_is_missing(workdir):
    r = run_certnook(["domains"], workdir, input=answers(*ALIDNS_ANSWERS, "no"))
    assert r.returncode == 0
    assert (workdir / "config.yml").exists()
    assert log_lines(r.stderr)[0] == "[INFO] 配置文件不存在，自动创建默认配置文件"


FUZZ_FINDINGS = os.path.join(os.path.dirname(__file__), "..", "data", "fuzz-findings")


def fuzz_finding(name):
    with open(os.path.join(FUZZ_FINDINGS, name), "rb") as f:
        return f.read()


@pytest.mark.parametrize("name,message", [
    ("yaml-cpp-hang-comma", "config.yml: yaml: line 1, column 1: did not find expected node "
                            "content (while parsing a block node at line 1, column 1)"),
    ("yaml-cpp-hang-nul-comma-nul", "config.yml: yaml: byte 0: control characters are not allowed"),
    ("yaml-reader-cyclic-alias-stack-overflow",
     "config.yml: yaml: line 2, column 3: alias \"b\" refers to a node that contains it"),
    ("yaml-reader-cyclic-alias-in-unknown-key.yml",
     "config.yml: yaml: line 2, column 15: alias \"b\" refers to a node that contains it"),
])
def test_configurations_found_by_fuzzing_end_with_a_clear_error(workdir, name, message):
    # These used to hang (yaml-cpp's LoadAll) or overflow the stack (exit status 139).
    (workdir / "config.yml").write_bytes(fuzz_finding(name))
    r = run_certnook(["dump"], workdir, timeout=20)
    assert r.returncode == 1
    assert log_lines(r.stderr)[-1] == message


def test_dialogue_with_a_50000_digit_answer_writes_a_file_that_reads_back(workdir):
    # The writer's "reads as a number" regular expression used to overflow the stack here.
    r = run_certnook(["dump"], workdir, input=fuzz_finding("dialogue-stdin-50000-digit-certdir.txt"))
    assert r.returncode == 0, r.stderr.decode()[-500:]
    assert last_log_json(r.stderr)["CertDir"] == "1" * 50000
    assert '\ncertdir: "' + "1" * 50000 + '"\n' in (workdir / "config.yml").read_text()


def test_dialogue_asks_again_after_an_answer_that_is_not_utf8(workdir):
    inp = b"\xff\xfe\n" + answers(*ALIDNS_ANSWERS, "no")
    r = run_certnook(["dump"], workdir, input=inp)
    assert r.returncode == 0, r.stderr.decode()
    assert "输入不是有效的UTF-8文本, 请重新输入\n" in r.stdout.decode()
    assert last_log_json(r.stderr)["CertDir"] == "cert"
