#!/usr/bin/python3
"""A stand-in for the Alibaba Cloud DNS API (Alidns 2015-01-09, RPC style, signature 1.0).

It checks every request as the real service documents it (common parameters, HMAC-SHA1
signature with key secret + "&", timestamp within 15 minutes, nonce used once), keeps zones and
records in memory, answers with the service's JSON bodies and error codes, and mirrors every TXT
record into a pebble-challtestsrv through its management API, and/or into real authoritative
servers through RFC 2136 updates (fakes/dns_update.py), so DNS answers follow the API.

Run standalone:
    /usr/bin/python3 fake_alidns.py --port P [--challtestsrv http://127.0.0.1:M]
        [--account ID:SECRET] [--zone example.com ...] [--min-ttl N]
        [--dns-update ZONE=IP[:PORT][,IP[:PORT]...] ...]

Test control (JSON over POST, loopback only):
    /_fake/reset   {"zones": [...], "accounts": {"id": "secret"}, "min_ttl": 1,
                    "records": [{"DomainName", "RR", "Type", "Value"}, ...]}
    /_fake/inject  {"action": "AddDomainRecord" or "*", "code": "Throttling.User",
                    "status": 400, "message": "...", "count": 1, "delay": 0}
    /_fake/state   -> {"records": [...], "calls": [{"action", "method", "params"}],
                       "updates": [{"server", "name", "values", "at"}] (accepted updates)}
    /_fake/lag     {"server": "IP", "seconds": N}: updates reach that server N s late
                   (until the next reset)
Request logs name the action only: no secret ever reaches the fake, and no URL is logged.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import json
import sys
import threading
import time
import urllib.parse
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_CLOCK_SKEW = datetime.timedelta(minutes=15)
COMMON = ("Action", "Version", "AccessKeyId", "SignatureMethod", "SignatureVersion",
          "SignatureNonce", "Timestamp", "Signature")


def percent_encode(text):
    return urllib.parse.quote(text, safe="-_.~")


def string_to_sign(method, params):
    canon = "&".join(f"{percent_encode(k)}={percent_encode(v)}"
                     for k, v in sorted(params.items()) if k != "Signature")
    return f"{method}&%2F&{percent_encode(canon)}"


def signature(method, params, secret):
    digest = hmac.new((secret + "&").encode(), string_to_sign(method, params).encode(),
                      hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


class ApiError(Exception):
    def __init__(self, code, message, status=400):
        super().__init__(code)
        self.code, self.message, self.status = code, message, status


class State:
    def __init__(self, challtestsrv=None, updater=None):
        self.lock = threading.RLock()
        self.challtestsrv = challtestsrv
        self.updater = updater
        self.reset([], {"testid": "testsecret"}, 1)

    def reset(self, zones, accounts, min_ttl):
        with self.lock:
            old_names = {self.fqdn(r) for r in getattr(self, "records", {}).values()}
            if self.updater:
                self.updater.flush()
            self.zones = [z.lower().rstrip(".") for z in zones]
            self.accounts = dict(accounts)
            self.min_ttl = min_ttl
            self.records = {}
            self.next_id = 100000
            self.nonces = set()
            self.rules = []
            self.calls = []
            for name in old_names:
                self.mirror(name)

    @staticmethod
    def fqdn(rec):
        return rec["DomainName"] if rec["RR"] == "@" else f'{rec["RR"]}.{rec["DomainName"]}'

    def mirror(self, name):
        """Makes the DNS servers serve exactly the TXT values held at `name`."""
        held = [r for r in self.records.values() if r["Type"] == "TXT" and self.fqdn(r) == name]
        values = [r["Value"] for r in held]
        if self.updater:
            self.updater.publish(name, values, min([int(r["TTL"]) for r in held], default=600))
        if not self.challtestsrv:
            return
        host = name + "."
        self.post_challtestsrv("/clear-txt", {"host": host})
        for v in values:
            self.post_challtestsrv("/set-txt", {"host": host, "value": v})

    def post_challtestsrv(self, path, body):
        req = urllib.request.Request(self.challtestsrv.rstrip("/") + path,
                                     data=json.dumps(body).encode(), method="POST")
        urllib.request.urlopen(req, timeout=5).read()

    def seed(self, rec):
        self.next_id += 1
        full = {"RecordId": str(self.next_id), "TTL": 600, "Line": "default",
                "Status": "ENABLE", "Locked": False, "Weight": 1, **rec}
        self.records[full["RecordId"]] = full
        return self.fqdn(full)

    def take_rule(self, action):
        for rule in self.rules:
            if rule["action"] in (action, "*") and rule["count"] > 0:
                rule["count"] -= 1
                return dict(rule)
        return None


def page(params, items, max_size):
    try:
        number = int(params.get("PageNumber", "1"))
        size = int(params.get("PageSize", "20"))
    except ValueError:
        raise ApiError("InvalidParameter", "The specified parameter PageNumber or PageSize is "
                       "not valid.")
    if number < 1 or size < 1:
        raise ApiError("InvalidParameter", "The specified parameter PageNumber or PageSize is "
                       "not valid.")
    size = min(size, max_size)
    start = (number - 1) * size
    return number, size, items[start:start + size]


def require(params, *names):
    for n in names:
        if not params.get(n):
            raise ApiError("MissingParameter", f"The input parameter \"{n}\" that is mandatory "
                           "for processing this request is not supplied.")


class Actions:
    def __init__(self, state):
        self.s = state

    def zone_of(self, name):
        name = name.lower().rstrip(".")
        if name not in self.s.zones:
            raise ApiError("IncorrectDomainUser", "The domain name does not belong to you.")
        return name

    def DescribeDomains(self, p):
        zones = sorted(self.s.zones)
        kw = p.get("KeyWord", "").lower()
        if kw:
            exact = p.get("SearchMode", "LIKE").upper() == "EXACT"
            zones = [z for z in zones if (z == kw if exact else kw in z)]
        number, size, chunk = page(p, zones, 100)
        return {"TotalCount": len(zones), "PageNumber": number, "PageSize": size,
                "Domains": {"Domain": [{"DomainName": z, "PunyCode": z,
                                        "DomainId": f"id-{z}"} for z in chunk]}}

    def AddDomainRecord(self, p):
        require(p, "DomainName", "RR", "Type", "Value")
        zone = self.zone_of(p["DomainName"])
        try:
            ttl = int(p.get("TTL", "600"))
        except ValueError:
            raise ApiError("InvalidParameter", "The specified parameter TTL is not valid.")
        if ttl < self.s.min_ttl or ttl > 86400:
            raise ApiError("QuotaExceeded.TTL", "The specified TTL is invalid. A valid TTL must "
                           f"be in the range of {self.s.min_ttl} to 86400.")
        rr, rtype, value = p["RR"].lower(), p["Type"], p["Value"]
        for r in self.s.records.values():
            if (r["DomainName"], r["RR"], r["Type"], r["Value"]) == (zone, rr, rtype, value):
                raise ApiError("DomainRecordDuplicate", "The DNS record already exists.")
        self.s.next_id += 1
        rid = str(self.s.next_id)
        rec = {"RecordId": rid, "DomainName": zone, "RR": rr, "Type": rtype, "Value": value,
               "TTL": ttl, "Line": p.get("Line", "default"), "Status": "ENABLE",
               "Locked": False, "Weight": 1}
        self.s.records[rid] = rec
        self.s.mirror(State.fqdn(rec))
        return {"RecordId": rid}

    def DeleteDomainRecord(self, p):
        require(p, "RecordId")
        rec = self.s.records.pop(p["RecordId"], None)
        if rec is None:
            raise ApiError("DomainRecordNotBelongToUser",
                           "The DNS record does not belong to you.")
        self.s.mirror(State.fqdn(rec))
        return {"RecordId": rec["RecordId"]}

    def listing(self, p, recs, max_size):
        recs = sorted(recs, key=lambda r: int(r["RecordId"]), reverse=True)
        number, size, chunk = page(p, recs, max_size)
        return {"TotalCount": len(recs), "PageNumber": number, "PageSize": size,
                "DomainRecords": {"Record": chunk}}

    def DescribeSubDomainRecords(self, p):
        require(p, "SubDomain")
        sub = p["SubDomain"].lower().rstrip(".")
        if p.get("DomainName"):
            zone = self.zone_of(p["DomainName"])
        else:  # the service picks the main (shortest) zone
            zones = [z for z in self.s.zones if sub == z or sub.endswith("." + z)]
            if not zones:
                raise ApiError("InvalidDomainName.NoExist", "The specified domain name does "
                               "not exist. Refresh the page and try again.")
            zone = min(zones, key=len)
        if sub == zone:
            rr = "@"
        elif sub.endswith("." + zone):
            rr = sub[:-len(zone) - 1]
        else:
            raise ApiError("InvalidParameter", "The specified parameter SubDomain is not valid.")
        recs = [r for r in self.s.records.values() if r["DomainName"] == zone and r["RR"] == rr
                and (not p.get("Type") or r["Type"] == p["Type"])]
        return self.listing(p, recs, 500)

    def DescribeDomainRecords(self, p):
        require(p, "DomainName")
        zone = self.zone_of(p["DomainName"])
        rr_kw = p.get("RRKeyWord", "").lower()
        rtype = p.get("TypeKeyWord") or p.get("Type")
        recs = [r for r in self.s.records.values() if r["DomainName"] == zone
                and rr_kw in r["RR"] and (not rtype or r["Type"] == rtype)]
        return self.listing(p, recs, 500)


class Handler(BaseHTTPRequestHandler):
    server_version = "fake-alidns"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the default would print the URL
        pass

    def send_json(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def do_GET(self):
        self.handle_api("GET", "")

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        body = self.read_body()
        if path.startswith("/_fake/"):
            self.handle_control(path, body)
        else:
            self.handle_api("POST", body)

    def handle_control(self, path, body):
        s = self.server.state
        req = json.loads(body or "{}")
        with s.lock:
            if path == "/_fake/reset":
                s.reset(req.get("zones", []), req.get("accounts", {"testid": "testsecret"}),
                        int(req.get("min_ttl", 1)))
                names = {s.seed(rec) for rec in req.get("records", [])}
                for name in names:
                    s.mirror(name)
                return self.send_json(200, {"ok": True})
            if path == "/_fake/inject":
                rule = {"action": req.get("action", "*"), "code": req.get("code", "Throttling.User"),
                        "status": int(req.get("status", 400)), "count": int(req.get("count", 1)),
                        "message": req.get("message", "Request was denied due to user flow "
                                           "control."),
                        "delay": float(req.get("delay", 0))}
                s.rules.append(rule)
                return self.send_json(200, {"ok": True})
            if path == "/_fake/lag":
                if not s.updater:
                    return self.send_json(400, {"error": "no --dns-update servers"})
                try:
                    s.updater.set_lag(req["server"], float(req.get("seconds", 0)))
                except KeyError:
                    return self.send_json(400, {"error": "not an update server"})
                return self.send_json(200, {"ok": True})
            if path == "/_fake/state":
                return self.send_json(200, {
                    "records": list(s.records.values()), "calls": list(s.calls),
                    "updates": list(s.updater.delivered) if s.updater else []})
        self.send_json(404, {"error": "unknown control path"})

    def handle_api(self, method, body):
        s = self.server.state
        request_id = str(uuid.uuid4()).upper()
        query = urllib.parse.urlsplit(self.path).query
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        params.update(urllib.parse.parse_qsl(body, keep_blank_values=True))
        action = params.get("Action", "")
        status = 200
        try:
            result = self.dispatch(s, method, params)
        except ApiError as e:
            status = e.status
            result = {"Code": e.code, "Message": e.message, "HostId": "alidns.aliyuncs.com",
                      "Recommend": f"https://api.aliyun.com/troubleshoot?q={e.code}"
                                   f"&product=Alidns&requestId={request_id}"}
        result["RequestId"] = request_id
        print(f"fake_alidns: {method} Action={action} -> {status} {result.get('Code', '')}",
              file=sys.stderr, flush=True)
        self.send_json(status, result)

    def dispatch(self, s, method, params):
        for n in COMMON:
            require(params, n)
        if params.get("Version") != "2015-01-09":
            raise ApiError("InvalidVersion", "Specified parameter Version is not valid.")
        if params["SignatureMethod"] != "HMAC-SHA1" or params["SignatureVersion"] != "1.0":
            raise ApiError("InvalidParameter", "The specified signature method is not valid.")
        with s.lock:
            secret = s.accounts.get(params["AccessKeyId"])
            if secret is None:
                raise ApiError("InvalidAccessKeyId.NotFound", "Specified access key is not found.",
                               404)
            try:
                when = datetime.datetime.strptime(params["Timestamp"], "%Y-%m-%dT%H:%M:%SZ")
            except ValueError:
                raise ApiError("InvalidTimeStamp.Format",
                               "Specified time stamp or date value is not well formatted.")
            now = datetime.datetime.utcnow()
            if abs(now - when) > MAX_CLOCK_SKEW:
                raise ApiError("InvalidTimeStamp.Expired",
                               "Specified time stamp or date value is expired.")
            expected = signature(method, params, secret)
            if not hmac.compare_digest(expected, params["Signature"]):
                raise ApiError("SignatureDoesNotMatch", "Specified signature is not matched "
                               "with our calculation. server string to sign is:"
                               + string_to_sign(method, params))
            nonce_key = (params["AccessKeyId"], params["SignatureNonce"])
            if nonce_key in s.nonces:
                raise ApiError("SignatureNonceUsed", "Specified signature nonce was used already.")
            s.nonces.add(nonce_key)
            action = params["Action"]
            s.calls.append({"action": action, "method": method,
                            "params": {k: v for k, v in params.items() if k not in COMMON}})
            rule = s.take_rule(action)
        if rule:
            if rule["delay"]:
                time.sleep(rule["delay"])
            if rule["code"]:
                raise ApiError(rule["code"], rule["message"], rule["status"])
        with s.lock:
            handler = getattr(Actions(s), action, None)
            if handler is None or action.startswith("_"):
                raise ApiError("InvalidAction.NotFound",
                               "Specified api is not found, please check your url and method.",
                               404)
            return handler(params)


def serve(port, challtestsrv=None, host="127.0.0.1", zones=(), accounts=None, min_ttl=1,
          updater=None):
    state = State(challtestsrv, updater)
    state.reset(list(zones), accounts or {"testid": "testsecret"}, min_ttl)
    server = ThreadingHTTPServer((host, port), Handler)
    server.daemon_threads = True
    server.state = state
    return server


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--challtestsrv", help="management URL of pebble-challtestsrv")
    ap.add_argument("--account", action="append", default=[], help="ID:SECRET")
    ap.add_argument("--zone", action="append", default=[])
    ap.add_argument("--min-ttl", type=int, default=1)
    ap.add_argument("--dns-update", action="append", default=[],
                    help="ZONE=IP[:PORT][,IP[:PORT]...]: send RFC 2136 updates there")
    args = ap.parse_args()
    accounts = dict(a.split(":", 1) for a in args.account) or None
    updater = None
    if args.dns_update:
        from dns_update import DnsUpdater, parse_zone_servers  # needs python3-dnspython
        updater = DnsUpdater(parse_zone_servers(args.dns_update))
    server = serve(args.port, args.challtestsrv, args.host, args.zone, accounts, args.min_ttl,
                   updater)
    print(f"fake_alidns: listening on {args.host}:{args.port}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
