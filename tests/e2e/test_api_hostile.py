"""The API against hostile clients, over real sockets: request smuggling (straight and through
nginx), Range amplification, oversized heads, slow clients from many addresses, terminal
escapes in the output, log lines through a paused pipe, and who may connect."""
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import threading
import time

import pytest
import requests

from api_helpers import (PUBLIC_KEY, ApiService, fetch, token_for, wait_listening, write_config,
                         write_entry)
from conftest import BIN, WINDOWS, clean_env, free_port, program

DOMAINS = [("www", "ops@example.com", ["example.com"])]
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


@pytest.fixture
def service(workdir):
    write_config(workdir, DOMAINS)
    write_entry(workdir / "cert" / "www")
    # A refresh that ran would try this CA: loopback, nothing listens.
    with ApiService(workdir, CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port()) as s:
        yield s


def exchange(port, data, host="127.0.0.1", timeout=5):
    """Sends `data` on a new connection and reads until the service closes it (or `timeout`).
    Gives the bytes received and whether the service closed the connection."""
    with socket.create_connection((host, port), timeout=timeout) as c:
        c.sendall(data)
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = c.recv(65536)
            except socket.timeout:
                return got, False
            except ConnectionResetError:
                return got, True
            if not chunk:
                return got, True
            got += chunk
        return got, False


def statuses(raw):
    return [int(m) for m in re.findall(rb"HTTP/1\.[01] (\d{3}) ", raw)]


def refresh_ran(service):
    return (re.search(r'\| GET +"/api/v1/refresh', service.stdout()) is not None
            or "Certificate issuance" in service.stderr())


SMUGGLED = b"GET /api/v1/refresh?name=www HTTP/1.1\r\nHost: x\r\n\r\n"


def with_length(head, body=SMUGGLED):
    return head.replace(b"LEN", str(len(body)).encode()) + body


# Heads that frame a body, each followed by a smuggled refresh. Today's main answered the first
# request and then ran the refresh from the bytes meant as its body.
SMUGGLING = [
    ("body on POST", with_length(b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: LEN\r\n\r\n")),
    ("body on a GET route", with_length(
        b"GET /api/v1/domain/list HTTP/1.1\r\nHost: x\r\nContent-Length: LEN\r\n\r\n")),
    ("two Content-Lengths", with_length(
        b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: LEN\r\n\r\n")),
    ("negative Content-Length", b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n" + SMUGGLED),
    ("Transfer-Encoding with Content-Length", with_length(
        b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: LEN\r\n\r\n")),
    ("chunked body", b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n"),
    ("space before the colon", b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n"
                               + SMUGGLED),
]


@pytest.mark.parametrize("what,data", SMUGGLING, ids=[w for w, _ in SMUGGLING])
def test_a_body_is_never_taken_for_a_request(service, what, data):
    got, closed = exchange(service.port, data)
    # libmicrohttpd 0.9.75 repeats its own 400's header block for a Content-Length that is not
    # a number; it is still one refusal, and the connection ends there.
    assert statuses(got) and set(statuses(got)) == {400}, (what, got[:300])
    assert closed, what
    assert get_cert(service.url)["code"] == 200
    assert not refresh_ran(service), what


def get_cert(url, aes=None, headers=None):
    aes = aes or os.urandom(16)
    r = requests.get(url + "/api/v1/cert", params={"name": "www", "token": token_for(aes)},
                     headers=headers or {}, timeout=10)
    body = r.json()
    if "data" in body:
        body["payload"] = fetch.open_data(aes, body["data"])
    body["status"] = r.status_code
    body["length"] = len(r.content)
    return body


NGINX_CONF = """
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    upstream certnook {{ server 127.0.0.1:{upstream}; keepalive 1; }}
    server {{
        listen 127.0.0.1:{port};
        location /api/v1/refresh {{ return 403; }}
        location / {{
            proxy_pass http://certnook;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
    }}
}}
"""


@pytest.fixture
def nginx_front(service, workdir):
    """nginx on a loopback port in front of the service, one kept-alive upstream connection,
    the refresh route closed to outside callers."""
    if not os.path.exists(NGINX):
        pytest.skip("nginx is not installed (scripts/install-deps test)")
    conf_dir = workdir / "nginx"
    conf_dir.mkdir()
    os.chmod(workdir, 0o755)
    port = free_port()
    (conf_dir / "nginx.conf").write_text(NGINX_CONF.format(dir=conf_dir, upstream=service.port, port=port))
    proc = subprocess.Popen([NGINX, "-p", str(conf_dir), "-c", str(conf_dir / "nginx.conf")],
                            stderr=subprocess.PIPE)
    wait_listening(port, alive=lambda: proc.poll() is None)
    yield "http://127.0.0.1:%d" % port
    proc.terminate()
    proc.wait(timeout=10)


@pytest.mark.posix_only(reason="nginx runs on the Linux side")
def test_smuggled_refresh_through_nginx_does_not_run(service, nginx_front):
    port = int(nginx_front.rsplit(":", 1)[1])
    # nginx forwards the body as a body; a server that parsed it as a request would run the
    # refresh nginx keeps from outside callers, and queue its answer on the shared connection.
    got, _ = exchange(port, with_length(b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: LEN\r\n\r\n"),
                      timeout=3)
    assert statuses(got)[:1] in ([400], [502]), got[:300]
    for _ in range(3):
        aes = os.urandom(32)
        answer = get_cert(nginx_front, aes)
        assert answer["code"] == 200 and answer["payload"].startswith(b'{"fullchain"'), answer
    time.sleep(0.3)
    assert not refresh_ran(service)


def test_range_is_ignored(service):
    plain = get_cert(service.url)
    many = get_cert(service.url, headers={"Range": "bytes=" + ",".join(["0-"] * 1000)})
    assert many["status"] == 200 and many["code"] == 200 and many["length"] <= plain["length"] + 4
    ten = get_cert(service.url, headers={"Range": "bytes=0-9", "If-Range": "x"})
    assert ten["status"] == 200 and ten["code"] == 200 and ten["payload"].startswith(b"{")
    # The 2,700 parts make a head over the 8 KB limit: refused, with no body at all.
    r = requests.get(service.url + "/api/v1/domain/list", timeout=10,
                     headers={"Range": "bytes=" + ",".join(["0-"] * 2700)})
    assert r.status_code == 431 and len(r.content) <= plain["length"]


def rss_peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


@pytest.mark.posix_only(reason="reads the service's peak memory from /proc")
def test_eight_mib_of_headers_are_refused_with_memory_bounded(service):
    def flood(result, index):
        try:
            with socket.create_connection(("127.0.0.1", service.port), timeout=10) as c:
                c.sendall(b"GET /api/v1/domain/list HTTP/1.1\r\nHost: x\r\n")
                line = b"a:b\r\n" * 4096
                sent = 0
                try:
                    while sent < 8 << 20:
                        c.sendall(line)
                        sent += len(line)
                except OSError:
                    pass
                try:
                    result[index] = c.recv(4096)
                except OSError:
                    result[index] = b"(reset)"
        except OSError as e:
            result[index] = repr(e).encode()

    results = [None] * 4
    threads = [threading.Thread(target=flood, args=(results, i)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for got in results:
        assert got.startswith(b"HTTP/1.1 431 ") or got == b"(reset)", got[:200]
    assert rss_peak_kib(service.proc.pid) < 64 * 1024
    assert get_cert(service.url)["code"] == 200


@pytest.mark.parametrize("data", [
    b"GET /api/v1/domain/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"GET /api/v1/domain/list HTTP/1.1\r\nHost: x\r\nconnection: CLOSE\r\n\r\n",
    b"GET /api/v1/domain/list HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n",
    b"GET /api/v1/domain/list HTTP/1.0\r\n\r\n",
    b"GET /api/v1/domain/list?" + b"q" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
], ids=["close", "CLOSE", "Close", "HTTP/1.0", "long target"])
def test_the_connection_ends_after_the_answer(service, data):
    got, closed = exchange(service.port, data)
    assert len(statuses(got)) == 1 and closed, got[:300]


def test_an_idle_connection_is_closed_after_the_time_out(workdir):
    write_config(workdir, DOMAINS)
    with ApiService(workdir, CERTNOOK_HTTP_TIMEOUT=1) as s:
        started = time.monotonic()
        got, closed = exchange(s.port, b"GET /api/v1/domain/list HTTP/1.1\r\nHo", timeout=8)
        assert closed and got == b""
        assert time.monotonic() - started < 6


@pytest.mark.posix_only(reason="many loopback source addresses")
def test_a_good_client_is_answered_while_many_slow_clients_trickle(service):
    """1,100 connections from 20 loopback addresses each send a byte of their request head
    every few seconds; the good client on 127.0.0.1 still gets every answer within a second."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1400:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    head = b"GET /api/v1/domain/list HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 100
    slow = []
    try:
        for i in range(1100):
            c = socket.socket()
            c.bind(("127.0.%d.%d" % (1 + i % 20, 2 + i % 20), 0))
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", service.port))
            except BlockingIOError:
                pass
            slow.append([c, 0])
        worst = 0.0
        answered = 0
        end = time.monotonic() + 8
        next_trickle = 0.0
        while time.monotonic() < end:
            if time.monotonic() >= next_trickle:
                for entry in slow:
                    c, at = entry
                    try:
                        c.send(head[at % len(head):at % len(head) + 1])
                        entry[1] += 1
                    except OSError:
                        pass
                next_trickle = time.monotonic() + 2
            started = time.monotonic()
            answer = get_cert(service.url)
            worst = max(worst, time.monotonic() - started)
            assert answer["code"] == 200
            answered += 1
            time.sleep(0.2)
        assert answered >= 10
        assert worst < 1.0, worst
    finally:
        for c, _ in slow:
            c.close()


def test_no_raw_terminal_bytes_reach_the_output(service):
    target = b"/api/v1/cert/?name=\x1b]0;owned\x07\x1b[2J\rfake"
    got, _ = exchange(service.port, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert statuses(got) == [301], got[:300]
    location = re.search(rb"\r\nLocation: ([^\r\n]*)\r\n", got).group(1)
    assert location == b"/api/v1/cert?name=%1B]0;owned%07%1B[2J%0Dfake"
    exchange(service.port, b"G\x1bET /\x07x\x0dy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    time.sleep(0.5)
    out = (service.workdir / "service.out").read_bytes() + (service.workdir / "service.err").read_bytes()
    for raw in (b"\x1b", b"\x07", b"\r"):
        assert raw not in out, (raw, out[-600:])
    assert b"\\x1b]0;owned\\x07" in out


@pytest.mark.posix_only(reason="a pipe held paused by the test")
def test_log_lines_stay_whole_through_a_paused_pipe(workdir):
    write_config(workdir, DOMAINS)
    port = free_port()
    env = clean_env(CERTNOOK_HTTP_PORT=port, CERTNOOK_HTTP_MODE="release")
    proc = subprocess.Popen(program(BIN, "block"), cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        # Lines of about 6 KB, more than a pipe takes in one piece, from 8 clients at once,
        # while nobody reads the pipe.
        per_client = 40

        def client(k):
            s = requests.Session()
            for i in range(per_client):
                s.get("http://127.0.0.1:%d/nowhere/%d/%d/%s" % (port, k, i, "p" * 6000), timeout=60)

        threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        time.sleep(1.5)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stdout))
        reader.start()
        for t in threads:
            t.join(120)
        time.sleep(0.5)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        reader.join(10)
    logged = [l for l in lines if b"/nowhere/" in l]
    pattern = re.compile(rb'\[CERTNOOK\] [0-9/]+ - [0-9:]+ \| 404 \| +\S+ \| +127\.0\.0\.1 \| GET +'
                         rb'"/nowhere/\d+/\d+/p{6000}" -\n')
    assert len(logged) == 8 * per_client
    assert all(pattern.fullmatch(l) for l in logged)


@pytest.mark.posix_only(reason="several loopback source addresses")
def test_allow_list_refuses_other_clients_before_any_work(workdir):
    write_config(workdir, DOMAINS)
    write_entry(workdir / "cert" / "www")
    with ApiService(workdir, CERTNOOK_API_ALLOW="127.0.0.2/32, 10.0.0.0/8") as s:
        with socket.socket() as c:
            c.bind(("127.0.0.2", 0))
            c.connect(("127.0.0.1", s.port))
            c.sendall(b"GET /api/v1/domain/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert c.recv(100).startswith(b"HTTP/1.1 200 ")
        got, closed = exchange(s.port, b"GET /api/v1/domain/list HTTP/1.1\r\nHost: x\r\n\r\n")
        assert got == b"" and closed
        time.sleep(0.3)
        assert "HTTP connection from 127.0.0.1 refused: not in CERTNOOK_API_ALLOW" in s.stderr()
        assert "| 127.0.0.1 |" not in s.stdout()


def test_listen_address_setting(workdir):
    write_config(workdir, DOMAINS)
    s = ApiService(workdir, CERTNOOK_HTTP_ADDR="127.0.0.3").start(wait=False)
    try:
        deadline = time.monotonic() + 10
        while "Listening and serving HTTP on 127.0.0.3:%d" % s.port not in s.stdout():
            assert time.monotonic() < deadline and s.alive(), s.stderr()
            time.sleep(0.05)
        got, _ = exchange(s.port, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          host="127.0.0.3")
        assert statuses(got) == [404]
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", s.port), timeout=2).close()
    finally:
        s.stop()


@pytest.mark.parametrize("name,value", [("CERTNOOK_HTTP_TIMEOUT", "soon"),
                                        ("CERTNOOK_HTTP_MAX_CONNECTIONS", "0"),
                                        ("CERTNOOK_API_ALLOW", "10.0.0.0/33")])
def test_unusable_settings_are_reported(workdir, name, value):
    write_config(workdir, DOMAINS)
    s = ApiService(workdir, **{name: value}).start(wait=False)
    try:
        deadline = time.monotonic() + 10
        while "Invalid " + name not in s.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "Invalid %s: %s (" % (name, value) in s.stderr()
    finally:
        s.stop()
