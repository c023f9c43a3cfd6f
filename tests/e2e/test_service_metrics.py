"""The metrics and health listener (CERTNOOK_METRICS_ADDR) through the binary: its values after
an issuance and a failure against Pebble, the page checked by promtool and scraped by a real
Prometheus on loopback, /healthz following the store and the renewal loop, the setting, and
hostile clients on its port."""
import datetime
import os
import re
import shutil
import socket
import subprocess
import time

import pytest
import requests

from api_helpers import ApiService, write_config, write_entry
from conftest import WINDOWS, free_port
from fixtures.processes import stop_process
from fixtures.service_fixtures import wait_for
from test_api_hostile import exchange, statuses
from test_service_renewal import saved

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
DOMAINS = [("www", "ops@example.com", ["example.com"])]
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse(page):
    """{(name, ((label, value), ...)): value} of the page's samples."""
    out = {}
    for line in page.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        labels = tuple(sorted(LABEL.findall(m.group(2) or "")))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def get(port, path):
    return requests.get(f"http://127.0.0.1:{port}{path}", timeout=10)


def promtool_check(page):
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=page.encode(), capture_output=True,
                       timeout=30)
    # promtool reports lint findings (names, help texts) with a non-zero exit status too.
    assert r.returncode == 0, (r.stdout + r.stderr).decode()


@pytest.fixture
def metrics_service(workdir):
    """The service with an entry on disk, its metrics on a loopback port; no issuance runs (the
    loop's first look is an hour away, and a refresh would try a CA where nothing listens)."""
    write_config(workdir, DOMAINS)
    write_entry(workdir / "cert" / "www")
    port = free_port()
    with ApiService(workdir, CERTNOOK_METRICS_ADDR=f"127.0.0.1:{port}",
                    CERTNOOK_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port()) as s:
        s.metrics_port = port
        wait_for(lambda: "Metrics at http://127.0.0.1:%d/metrics" % port in s.stderr(),
                 what="the metrics listener")
        yield s


def test_metrics_follow_an_issuance_and_a_failure(make_service_home, alidns, pebble, tmp_path):
    port = free_port()
    interval = 2
    env = {**alidns.env, **pebble.env, "CERTNOOK_RENEW_INTERVAL": str(interval),
           "CERTNOOK_METRICS_ADDR": f"127.0.0.1:{port}"}
    home = make_service_home(env=env)
    home.write_config(ali={"regionid": "cn-hangzhou", "apikey": alidns.key_id,
                           "secretkey": alidns.secret},
                      domains=[{"name": "good", "host": ["good.example.com"]},
                               {"name": "bad", "host": ["www.not-a-hosted-zone.org"]}])
    p = home.block(stderr_file=tmp_path / "service.log")
    failed = lambda line: line.startswith("Failed to apply certificate, Domain: bad: ")
    wait_for(lambda: saved(home.log_of(p), "good") and any(map(failed, home.log_of(p))),
             timeout=60, what="the first pass")
    api = f"http://127.0.0.1:{home.http_port}"
    assert requests.get(api + "/api/v1/cert?name=good", timeout=10).json()["code"] == 500
    assert requests.get(api + "/nowhere", timeout=10).status_code == 404
    # The next look plans good's renewal from its new certificate.
    time.sleep(interval + 1)
    page = get(port, "/metrics")
    assert page.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    m = parse(page.text)
    now = time.time()

    info = (home.path / "cert" / "good" / "info.json").read_text()
    not_after = datetime.datetime.strptime(
        re.search(r'"NotAfter":"([^"]+)"', info).group(1),
        "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc).timestamp()
    assert value(m, "certnook_certificate_not_after_seconds", entry="good") == not_after
    assert value(m, "certnook_certificate_not_after_seconds", entry="bad") is None
    assert now < value(m, "certnook_renewal_next_seconds", entry="good") < not_after
    # bad has no certificate: due at every look.
    assert now - 3 * interval <= value(m, "certnook_renewal_next_seconds", entry="bad") <= now
    assert value(m, "certnook_issuances_total", entry="good", result="success") == 1
    assert value(m, "certnook_issuances_total", entry="bad", result="failure") >= 1
    assert value(m, "certnook_last_issuance_success", entry="good") == 1
    assert value(m, "certnook_last_issuance_success", entry="bad") == 0
    assert now - 60 < value(m, "certnook_last_issuance_timestamp_seconds", entry="good") <= now
    assert value(m, "certnook_rate_limit_hold_until_seconds", entry="good") == 0
    attempts = sum(v for (name, _), v in m.items() if name == "certnook_issuances_total")
    # bad's next attempt may end between the two counts.
    assert attempts >= 2
    assert abs(value(m, "certnook_issuance_duration_seconds_count") - attempts) <= 1
    assert 0 < value(m, "certnook_issuance_duration_seconds_sum") < 60 * attempts
    assert now - 3 * interval <= value(m, "certnook_renewal_last_look_seconds") <= now
    # Without a token the API answers HTTP 200 with a failure inside.
    # Unsigned requests are counted as client "-".
    assert value(m, "certnook_api_requests_total", route="/api/v1/cert", code="200",
                 outcome="failure", client="-") == 1
    assert value(m, "certnook_api_requests_total", route="other", code="404",
                 outcome="failure", client="-") == 1
    version = home.run("version").stdout.decode() + home.run("version").stderr.decode()
    (build,) = [labels for name, labels in m if name == "certnook_build_info"]
    assert dict(build)["version"] in version
    if os.path.exists(PROMTOOL):
        promtool_check(page.text)
    assert get(port, "/healthz").text == "ok\n"
    assert p.poll() is None


@pytest.mark.skipif(not os.path.exists(PROMETHEUS),
                    reason="prometheus is not installed (scripts/install-deps test)")
def test_a_real_prometheus_scrapes_the_page(metrics_service, tmp_path):
    s = metrics_service
    promtool_check(get(s.metrics_port, "/metrics").text)
    web = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: certnook
    static_configs:
      - targets: ["127.0.0.1:{s.metrics_port}"]
""")
    log = open(tmp_path / "prometheus.log", "wb")
    proc = subprocess.Popen(
        [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
         f"--web.listen-address=127.0.0.1:{web}", "--log.level=warn"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def query(expr):
        try:
            r = requests.get(f"http://127.0.0.1:{web}/api/v1/query", params={"query": expr},
                             timeout=5)
        except requests.ConnectionError:
            return None
        assert proc.poll() is None, (tmp_path / "prometheus.log").read_text()
        if r.status_code == 503:  # still starting
            return None
        result = r.json()["data"]["result"]
        return result or None

    try:
        up = wait_for(lambda: query('up{job="certnook"} == 1'), timeout=60, what="a good scrape")
        assert up[0]["metric"]["instance"] == f"127.0.0.1:{s.metrics_port}"
        build = wait_for(lambda: query("certnook_build_info"), timeout=30, what="build info")
        assert build[0]["value"][1] == "1" and build[0]["metric"]["version"]
        hold = query('certnook_rate_limit_hold_until_seconds{entry="www"}')
        assert hold and hold[0]["value"][1] == "0"
        # A request to the API shows in the next scrapes.
        requests.get(s.url + "/api/v1/domain/list", timeout=10)
        counted = wait_for(lambda: query(
            'certnook_api_requests_total{route="/api/v1/domain/list",code="200",'
            'outcome="failure"}'),
            timeout=30, what="the API request counted")
        assert counted[0]["value"][1] == "1"
    finally:
        stop_process(proc)
        log.close()


def test_health_follows_the_store(metrics_service):
    s = metrics_service
    store = s.workdir / "cert"
    assert (get(s.metrics_port, "/healthz").status_code, get(s.metrics_port, "/healthz").text) \
        == (200, "ok\n")
    store.rename(s.workdir / "cert.away")
    store.write_text("a file where the store should be")
    r = get(s.metrics_port, "/healthz")
    assert r.status_code == 503
    # One line with the system's words for it.
    assert re.fullmatch(r"the store cert cannot be read: [^\n]+\n", r.text), r.text
    if not WINDOWS:
        assert r.text == "the store cert cannot be read: Not a directory\n"
    store.unlink()
    (s.workdir / "cert.away").rename(store)
    assert get(s.metrics_port, "/healthz").status_code == 200


def test_health_turns_503_while_a_look_hangs(make_service_home, alidns, acme_proxy, tmp_path):
    """The loop's look asks the CA for renewal information; held at the CA, the look hangs,
    and after two intervals without a look the service reports unhealthy until it ends."""
    interval = 1
    acme_proxy.offer(renewal_info=True)
    port = free_port()
    env = {**alidns.env, **acme_proxy.env, "CERTNOOK_RENEW_INTERVAL": str(interval),
           "CERTNOOK_METRICS_ADDR": f"127.0.0.1:{port}"}
    home = make_service_home(env=env)
    home.write_config(ali={"regionid": "cn-hangzhou", "apikey": alidns.key_id,
                           "secretkey": alidns.secret},
                      domains=[{"name": "a", "host": ["a.example.com"]}])
    r = home.run("apply", "a", timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    now = datetime.datetime.now(datetime.timezone.utc)
    acme_proxy.renewal_window(now + datetime.timedelta(days=30), now + datetime.timedelta(days=31))
    gate = acme_proxy.hold("/renewal-info", method="GET")
    try:
        p = home.block(stderr_file=tmp_path / "service.log")
        wait_for(lambda: "Metrics at" in "\n".join(home.log_of(p)), what="the listener")
        # Healthy from the start, before the first look.
        assert get(port, "/healthz").status_code == 200
        wait_for(lambda: acme_proxy.renewal_info_ids(), timeout=30, what="the look's ask")
        def unhealthy():
            r = get(port, "/healthz")
            return r.text if r.status_code == 503 else None  # a Response of 503 is falsy
        stalled = wait_for(unhealthy, timeout=10 * interval, what="503")
        assert re.fullmatch(r"the renewal loop has not looked at the store since "
                            r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(interval 1 s\)\n", stalled)
    finally:
        gate.set()
    wait_for(lambda: get(port, "/healthz").status_code == 200, timeout=30, what="200 again")
    assert p.poll() is None


@pytest.mark.parametrize("setting", ["127.0.0.1", "127.0.0.1:99999", "::1:9464", ":9464",
                                     "127.0.0.1:port"])
def test_an_unusable_address_stops_the_service_at_start(workdir, setting):
    write_config(workdir, DOMAINS)
    s = ApiService(workdir, CERTNOOK_METRICS_ADDR=setting).start(wait=False)
    try:
        assert s.proc.wait(timeout=30) != 0
        assert f"Invalid CERTNOOK_METRICS_ADDR: {setting} (" in s.stderr()
        assert "Start http server" not in s.stderr()  # before anything listens
    finally:
        s.stop()


def test_the_address_comes_from_a_file_too_and_one_in_use_stops_the_service(workdir):
    write_config(workdir, DOMAINS)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        (workdir / "addr").write_text(f"127.0.0.1:{busy}\n")
        s = ApiService(workdir, CERTNOOK_METRICS_ADDR_FILE=str(workdir / "addr")).start(wait=False)
        try:
            assert s.proc.wait(timeout=30) != 0
            assert re.search(r"\[ERROR\] The metrics listener: HTTP server cannot listen on "
                             rf"127\.0\.0\.1:{busy}: .*; the service stops", s.stderr()), s.stderr()
        finally:
            s.stop()


def test_no_listener_without_the_setting(workdir):
    write_config(workdir, DOMAINS)
    with ApiService(workdir) as s:
        assert requests.get(s.url + "/api/v1/domain/list", timeout=10).status_code == 200
        assert "Metrics at" not in s.stderr()
        # The pages are not on the API's port either.
        assert requests.get(s.url + "/metrics", timeout=10).status_code == 404


# Hostile requests to the metrics port: each is refused or answered once (no status: the
# engine closes without an answer), the connection ends, and the pages and the API go on.
HOSTILE = [
    ("oversized head", b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 +
     b"\r\n\r\n", {431}),
    ("oversized target", b"GET /metrics?" + b"q" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
     {414, 431}),
    ("malformed request line", b"GARBAGE\r\n\r\n", set()),
    ("unknown version", b"GET /metrics HTTP/7.0\r\nHost: x\r\n\r\n", {505}),
    ("control bytes in the target",
     b"GET /me\x01trics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {400, 404}),
    ("body announced on GET", b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"
     b"hello", {400}),
    ("chunked body", b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5\r\nhello\r\n0\r\n\r\n", {400}),
    ("bad Content-Length", b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
     {400}),
    ("other method", b"DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {404}),
]


@pytest.mark.parametrize("what,data,expected", HOSTILE, ids=[w for w, _, _ in HOSTILE])
def test_hostile_requests_on_the_metrics_port(metrics_service, what, data, expected):
    s = metrics_service
    got, closed = exchange(s.metrics_port, data)
    if expected:
        assert statuses(got) and set(statuses(got)) <= expected, (what, got[:300])
    else:
        assert got == b"", (what, got[:300])
    assert closed, what
    assert get(s.metrics_port, "/healthz").status_code == 200
    assert requests.get(s.url + "/api/v1/domain/list", timeout=10).status_code == 200


def test_a_client_that_never_reads_holds_nothing_up(metrics_service):
    s = metrics_service
    with socket.create_connection(("127.0.0.1", s.metrics_port), timeout=10) as c:
        c.setblocking(False)
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
        sent = 0
        deadline = time.monotonic() + 5
        # Pipelined page requests until the socket buffers are full, answers never read.
        while time.monotonic() < deadline:
            try:
                sent += c.send(request * 64)
            except BlockingIOError:
                break
        assert sent > 0
        started = time.monotonic()
        assert get(s.metrics_port, "/metrics").status_code == 200
        assert time.monotonic() - started < 2
        assert requests.get(s.url + "/api/v1/domain/list", timeout=10).status_code == 200


@pytest.mark.posix_only(reason="many loopback source addresses")
def test_slow_clients_and_many_connections_leave_room_for_a_good_one(workdir):
    """300 connections from 30 loopback addresses trickle a byte of their head now and then,
    and 70 from one address more than its share; a good client is still answered at once, and
    idle ones end at the time-out."""
    write_config(workdir, DOMAINS)
    port = free_port()
    with ApiService(workdir, CERTNOOK_METRICS_ADDR=f"127.0.0.1:{port}", CERTNOOK_HTTP_TIMEOUT=3,
                    CERTNOOK_HTTP_MAX_CONNECTIONS_PER_IP=64) as s:
        wait_for(lambda: "Metrics at" in s.stderr(), what="the metrics listener")
        head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 100
        conns = []
        try:
            for i in range(300):
                c = socket.socket()
                c.bind(("127.0.%d.%d" % (1 + i % 30, 2 + i % 30), 0))
                c.setblocking(False)
                try:
                    c.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
                conns.append(c)
            crowd = []
            for _ in range(70):  # over the per-address limit: the rest are refused
                c = socket.socket()
                c.bind(("127.0.99.9", 0))
                c.settimeout(2)
                try:
                    c.connect(("127.0.0.1", port))
                except OSError:
                    pass
                crowd.append(c)
            conns += crowd
            worst = 0.0
            end = time.monotonic() + 5
            sent = 0
            while time.monotonic() < end:
                for c in conns[:300]:
                    try:
                        c.send(head[sent % len(head):sent % len(head) + 1])
                    except OSError:
                        pass
                sent += 1
                started = time.monotonic()
                assert get(port, "/healthz").status_code == 200
                worst = max(worst, time.monotonic() - started)
                time.sleep(0.5)
            assert worst < 1.0, worst
            # The crowd sent nothing: after the time-out the service has closed them.
            time.sleep(3)
            ended = 0
            for c in crowd:
                try:
                    c.settimeout(0.5)
                    ended += c.recv(1) == b""
                except (ConnectionResetError, BrokenPipeError):
                    ended += 1
                except OSError:
                    pass
            assert ended == len(crowd)
        finally:
            for c in conns:
                c.close()
