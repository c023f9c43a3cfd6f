#!/usr/bin/python3
"""The ACME directory of bench/renewal-10k, on loopback: without renewalInfo (as Pebble's), or,
with --ari, naming a renewal-info endpoint that answers every certificate with a window 60 days
ahead and Retry-After 6 hours, over keep-alive connections, counting the asks in a file.
Usage: renewal_10k_ca.py PORT COUNT_FILE [--ari]"""
import datetime
import http.server
import json
import sys
import threading

port, count_file, ari = int(sys.argv[1]), sys.argv[2], "--ari" in sys.argv[3:]
base = f"http://127.0.0.1:{port}"
directory = {"newNonce": base + "/nonce", "newAccount": base + "/account",
             "newOrder": base + "/order"}
if ari:
    directory["renewalInfo"] = base + "/renewal-info"
start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + \
    datetime.timedelta(days=60)
stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
window = json.dumps({"suggestedWindow": {"start": stamp(start),
                                         "end": stamp(start + datetime.timedelta(days=2))}}).encode()
asks = 0
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out at once, not 40 ms apart

    def log_message(self, *args):
        pass

    def answer(self, body, extra=()):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global asks
        if self.path == "/directory":
            return self.answer(json.dumps(directory).encode())
        if ari and self.path.startswith("/renewal-info/"):
            with lock:
                asks += 1
                with open(count_file, "w") as f:
                    f.write(str(asks))
            return self.answer(window, [("Retry-After", "21600")])
        self.send_error(404)


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
