"""Pieces shared by the DNS provider API stand-ins: the mirror of TXT records into
pebble-challtestsrv, injected failures (an error answer, or the change applied and the
connection then dropped), and the JSON plumbing of the HTTP handler and its /_fake/ control
paths. Request logs never carry a URL, a header or a secret."""
import argparse
import json
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class ChallMirror:
    """Makes pebble-challtestsrv serve exactly the TXT values a fake holds at a name."""

    def __init__(self, challtestsrv):
        self.challtestsrv = challtestsrv

    def show(self, name, values):
        if not self.challtestsrv:
            return
        host = name.rstrip(".") + "."
        self.post("/clear-txt", {"host": host})
        for v in values:
            self.post("/set-txt", {"host": host, "value": v})

    def post(self, path, body):
        req = urllib.request.Request(self.challtestsrv.rstrip("/") + path,
                                     data=json.dumps(body).encode(), method="POST")
        urllib.request.urlopen(req, timeout=5).read()


class Rules:
    """Injected failures: {"action", "count", "delay", "drop", ...provider fields}. With
    "drop" the change is applied and the connection closed before any answer."""

    def __init__(self):
        self.items = []

    def add(self, rule):
        rule.setdefault("action", "*")
        rule["count"] = int(rule.get("count", 1))
        rule["delay"] = float(rule.get("delay", 0))
        rule["drop"] = bool(rule.get("drop", False))
        self.items.append(rule)

    def take(self, action):
        for rule in self.items:
            if rule["action"] in (action, "*") and rule["count"] > 0:
                rule["count"] -= 1
                if rule["delay"]:
                    time.sleep(rule["delay"])
                return dict(rule)
        return None


class Dropped(Exception):
    """Raised by a handler to close the connection without an answer."""


class JsonHandler(BaseHTTPRequestHandler):
    """Subclasses set `name` and implement handle_api(method, path, body) -> (status, json)
    and control(path, request) -> json or None."""
    protocol_version = "HTTP/1.1"
    name = "fake"

    def log_message(self, fmt, *args):  # the default would print the URL
        pass

    def send_json(self, status, body, extra_headers=()):
        data = json.dumps(body, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra_headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def serve(self, method):
        body = self.read_body()
        path = self.path.split("?", 1)[0]
        if path.startswith("/_fake/") and method == "POST":
            with self.server.state.lock:
                answer = self.control(path, json.loads(body or b"{}"))
            return self.send_json(200 if answer is not None else 404,
                                  answer if answer is not None else {"error": "unknown path"})
        try:
            status, answer = self.handle_api(method, body)
        except Dropped:
            print(f"{self.name}: {method} dropped after the change", file=sys.stderr, flush=True)
            self.close_connection = True
            return
        self.send_json(status, answer)

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_DELETE(self):
        self.serve("DELETE")


def make_server(port, host, handler, state):
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    server.state = state
    return server


def run(server, name, host, port):
    print(f"{name}: listening on {host}:{port}", file=sys.stderr, flush=True)
    server.serve_forever()


def main(doc, name, serve):
    """Command line of a stand-in: --port, --host, --challtestsrv; serves until killed."""
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--challtestsrv", help="management URL of pebble-challtestsrv")
    args = ap.parse_args()
    run(serve(args.port, args.challtestsrv, args.host), name, args.host, args.port)


def new_lock():
    return threading.RLock()
