"""A TLS proxy in front of Pebble on a free loopback port, run inside the test process.

It relays every request with its Host header unchanged, so Pebble builds every URL (directory,
account, order, Location) on the proxy's address and certnook never talks to Pebble directly.
It records each request's method, path and answer status, and can answer chosen requests
itself with an
ACME problem, which is how tests get answers Pebble never gives (rateLimited with a
Retry-After, accountDoesNotExist for a live account).

Pebble's paths: /dir, /nonce-plz, /sign-me-up (newAccount), /my-account/ID (account),
/order-plz (newOrder).
"""
import http.client
import http.server
import json
import ssl
import threading

_HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length",
               "proxy-connection", "te", "upgrade"}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet
        pass

    def do_GET(self):
        self._relay()

    do_HEAD = do_POST = do_GET

    def _relay(self):
        proxy = self.server.proxy
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        call = proxy._record(self.command, self.path)
        gate = call.pop("gate", None)
        if gate is not None:
            gate.wait(timeout=120)
        rule = call["rule"]
        if rule:
            call["status"] = rule["status"]
            self._answer(rule["status"], rule["headers"], rule["body"])
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in _HOP_BY_HOP}
        conn = http.client.HTTPSConnection("127.0.0.1", proxy.pebble.port, timeout=60,
                                           context=proxy.client_tls)
        try:
            conn.request(self.command, self.path, body=body, headers=headers)
            r = conn.getresponse()
            data = r.read()
            call["status"] = r.status
            answer = [(k, v) for k, v in r.getheaders() if k.lower() not in _HOP_BY_HOP]
            self._answer(r.status, answer, data)
        finally:
            conn.close()

    def _answer(self, status, headers, data):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)


class AcmeProxy:
    def __init__(self, pebble):
        self.pebble = pebble
        self.client_tls = ssl.create_default_context(cafile=pebble.tls_root)
        self._lock = threading.Lock()
        self._calls = []
        self._rules = []
        self._gates = []
        server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_tls.load_cert_chain(str(pebble.tls["cert"]), str(pebble.tls["key"]))
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.socket = server_tls.wrap_socket(self._server.socket, server_side=True)
        self._server.proxy = self
        self.port = self._server.server_address[1]
        self.directory = f"https://127.0.0.1:{self.port}/dir"
        self.env = {"CERTNOOK_ACME_DIRECTORY": self.directory,
                    "CERTNOOK_CA_CERTIFICATES": pebble.tls_root}
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def inject(self, path_prefix, problem, status=400, method="POST", retry_after=None,
               detail="injected by the test proxy", count=1):
        """Answers the next `count` requests whose path starts with `path_prefix` with the
        problem `problem` (the part after urn:ietf:params:acme:error:)."""
        body = json.dumps({"type": "urn:ietf:params:acme:error:" + problem,
                           "detail": detail, "status": status}).encode()
        headers = [("Content-Type", "application/problem+json")]
        if retry_after is not None:
            headers.append(("Retry-After", str(retry_after)))
        with self._lock:
            self._rules.append({"prefix": path_prefix, "method": method, "status": status,
                                "headers": headers, "body": body, "left": count})

    def hold(self, path_prefix, method="POST"):
        """Holds every request whose path starts with `path_prefix` before relaying it, until
        the returned event is set (or two minutes pass): a step of an issuance made to last
        exactly as long as a test needs, whatever else the CA skips."""
        gate = threading.Event()
        with self._lock:
            self._gates.append((path_prefix, method, gate))
        return gate

    def _record(self, method, path):
        call = {"method": method, "path": path, "status": None, "rule": None}
        with self._lock:
            self._calls.append(call)
            for prefix, gate_method, gate in self._gates:
                if gate_method == method and path.startswith(prefix) and not gate.is_set():
                    call["gate"] = gate
                    break
            for rule in self._rules:
                if rule["left"] > 0 and rule["method"] == method and \
                        path.startswith(rule["prefix"]):
                    rule["left"] -= 1
                    call["rule"] = rule
                    break
        return call

    def calls(self, path_prefix="", method=None):
        """Every request so far (dicts with method, path and status), in order."""
        with self._lock:
            return [dict(c) for c in self._calls
                    if c["path"].startswith(path_prefix) and (method is None or
                                                              c["method"] == method)]

    def count(self, path_prefix, method="POST"):
        """Requests answered with success: Pebble's badNonce refusals, retried by the
        client, are not counted twice."""
        return sum(1 for c in self.calls(path_prefix, method)
                   if c["status"] is not None and c["status"] < 400)
