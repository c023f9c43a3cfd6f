"""A TLS proxy in front of Pebble on a free loopback port, run inside the test process.

It relays every request with its Host header unchanged, so Pebble builds every URL (directory,
account, order, Location) on the proxy's address and certnook never talks to Pebble directly.
It records each request's method, path and answer status, and can answer chosen requests
itself with an
ACME problem, which is how tests get answers Pebble never gives (rateLimited with a
Retry-After, accountDoesNotExist for a live account).

Pebble 2.4 has neither renewal information (RFC 9773) nor profiles and ignores unknown
newOrder fields, so the proxy plays that part of a CA: `offer` adds `renewalInfo` (pointing at
the proxy's own /renewal-info) and `meta.profiles` to the directory it relays, `renewal_window`
sets the answer of GET /renewal-info/<CertID>, and `new_orders` gives the decoded payloads of
the newOrder requests.

Pebble's paths: /dir, /nonce-plz, /sign-me-up (newAccount), /my-account/ID (account),
/order-plz (newOrder).
"""
import base64
import http.client
import http.server
import json
import ssl
import threading

RENEWAL_INFO = "/renewal-info"
NEW_ORDER = "/order-plz"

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
        call = proxy._record(self.command, self.path, body)
        gate = call.pop("gate", None)
        if gate is not None:
            gate.wait(timeout=120)
        rule = call["rule"] or proxy._renewal_info_rule(self.command, self.path)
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
            call["bad_nonce"] = r.status == 400 and b"badNonce" in data
            answer = [(k, v) for k, v in r.getheaders() if k.lower() not in _HOP_BY_HOP]
            if self.command == "GET" and self.path == "/dir" and r.status == 200:
                data = proxy._extend_directory(data)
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


def _jws_payload(body):
    """The payload of a flattened JWS request body, decoded from base64url and JSON."""
    encoded = json.loads(body)["payload"]
    raw = base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))
    return json.loads(raw) if raw else None


class AcmeProxy:
    def __init__(self, pebble):
        self.pebble = pebble
        self.client_tls = ssl.create_default_context(cafile=pebble.tls_root)
        self._lock = threading.Lock()
        self._calls = []
        self._rules = []
        self._gates = []
        self._offer = {}
        self._window = None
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

    def offer(self, renewal_info=True, profiles=None):
        """From now on the directory names the proxy's /renewal-info (with `renewal_info`) and
        lists `profiles` (name -> description) in meta.profiles (with a dict, even empty)."""
        with self._lock:
            self._offer = {"renewal_info": renewal_info, "profiles": profiles}

    def renewal_window(self, start=None, end=None, status=200, retry_after=None,
                       explanation_url=None, body=None):
        """The answer of every GET /renewal-info/<CertID>: the window from `start` to `end`
        (datetimes, or RFC 3339 texts), or `body` as it is, with `status` and Retry-After."""
        def text(t):
            return t if isinstance(t, str) else t.strftime("%Y-%m-%dT%H:%M:%SZ")
        if body is None:
            answer = {"suggestedWindow": {"start": text(start), "end": text(end)}}
            if explanation_url:
                answer["explanationURL"] = explanation_url
            body = json.dumps(answer)
        headers = [("Content-Type", "application/json")]
        if retry_after is not None:
            headers.append(("Retry-After", str(retry_after)))
        with self._lock:
            self._window = {"status": status, "headers": headers, "body": body.encode()}

    def renewal_info_ids(self):
        """The CertIDs asked about at /renewal-info, in order."""
        prefix = RENEWAL_INFO + "/"
        return [c["path"][len(prefix):] for c in self.calls(prefix, "GET")]

    def new_orders(self):
        """The decoded JSON payloads of the newOrder requests, in order, leaving out those
        Pebble refused with badNonce (the client signs the same payload again)."""
        return [c["payload"] for c in self.calls(NEW_ORDER, "POST")
                if "payload" in c and not c.get("bad_nonce")]

    def _extend_directory(self, data):
        with self._lock:
            offer = dict(self._offer)
        if not offer:
            return data
        directory = json.loads(data)
        if offer["renewal_info"]:
            directory["renewalInfo"] = f"https://127.0.0.1:{self.port}{RENEWAL_INFO}"
        if offer["profiles"] is not None:
            directory.setdefault("meta", {})["profiles"] = offer["profiles"]
        return json.dumps(directory).encode()

    def _renewal_info_rule(self, method, path):
        if method != "GET" or not path.startswith(RENEWAL_INFO + "/"):
            return None
        with self._lock:
            window = self._window
        return window or {"status": 404, "headers": [("Content-Type", "application/problem+json")],
                          "body": json.dumps({"type": "urn:ietf:params:acme:error:malformed",
                                              "detail": "no window set by the test",
                                              "status": 404}).encode()}

    def _record(self, method, path, body=None):
        call = {"method": method, "path": path, "status": None, "rule": None}
        if method == "POST" and path.startswith(NEW_ORDER) and body:
            call["payload"] = _jws_payload(body)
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
