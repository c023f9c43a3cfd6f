#!/usr/bin/python3
"""A stand-in for the Cloudflare API v4 (zones and DNS records) under /client/v4.

Every request must carry "Authorization: Bearer <token>" with a token the fake knows; answers
are the API's envelope {"success", "errors", "messages", "result"[, "result_info"]} with the
HTTP statuses and error codes the API is seen to use (400 6003/6111 for a malformed header,
403 10000 for a bad token, 400 81058 for an identical record, 404 81044 for a missing one,
400 1004/9021 for a bad TTL, 404 7003 for an unknown zone id). Zones and records live in
memory and TXT records are mirrored into pebble-challtestsrv.

Run standalone:
    /usr/bin/python3 fake_cloudflare.py --port P [--challtestsrv http://127.0.0.1:M]

Test control (JSON over POST):
    /_fake/reset   {"zones": [...], "tokens": [...], "records": [{"name", "content"}, ...]}
    /_fake/inject  {"action": "create" | "delete" | "list_zones" | "list_records" | "*",
                    "status": 429, "code": 971, "message": "...", "count": 1, "drop": false}
    /_fake/state   -> {"records": [...], "calls": [{"action", "method", "path"}]}
"""
import hashlib
import json
import os
import math
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # run as a script or imported
import fake_common  # noqa: E402
from fake_common import ChallMirror, Dropped, JsonHandler, Rules, make_server, new_lock

PREFIX = "/client/v4"


class ApiError(Exception):
    def __init__(self, status, code, message, chain=None):
        super().__init__(code)
        self.status, self.code, self.message, self.chain = status, code, message, chain


def hex_id(text):
    return hashlib.md5(text.encode()).hexdigest()


def unquote_txt(content):
    return content[1:-1] if len(content) >= 2 and content[0] == content[-1] == '"' else content


class State:
    def __init__(self, challtestsrv=None):
        self.lock = new_lock()
        self.mirror = ChallMirror(challtestsrv)
        self.records = {}
        self.reset([], ["cf-test-token"])

    def reset(self, zones, tokens):
        with self.lock:
            old = {r["name"] for r in self.records.values()}
            self.zones = {hex_id("zone:" + z.lower()): z.lower().rstrip(".") for z in zones}
            self.tokens = set(tokens)
            self.records = {}
            self.serial = 0
            self.rules = Rules()
            self.calls = []
            for name in old:
                self.show(name)

    def show(self, name):
        self.mirror.show(name, [unquote_txt(r["content"]) for r in self.records.values()
                                if r["type"] == "TXT" and r["name"] == name])

    def add(self, zone_id, name, content, ttl):
        self.serial += 1
        rid = hex_id(f"record:{self.serial}:{name}")
        rec = {"id": rid, "name": name, "type": "TXT", "content": content, "ttl": ttl,
               "proxied": False, "proxiable": False, "settings": {}, "meta": {}, "comment": None,
               "tags": [], "created_on": "2026-01-01T00:00:00.000000Z",
               "modified_on": "2026-01-01T00:00:00.000000Z", "zone": zone_id}
        self.records[rid] = rec
        return rec


def page(items, query, default_per_page, max_per_page):
    try:
        number = int(query.get("page", "1"))
        per_page = int(query.get("per_page", str(default_per_page)))
    except ValueError:
        raise ApiError(400, 1004, "DNS Validation Error")
    per_page = max(1, min(per_page, max_per_page))
    chunk = items[(number - 1) * per_page:number * per_page]
    info = {"page": number, "per_page": per_page, "count": len(chunk),
            "total_count": len(items), "total_pages": max(1, math.ceil(len(items) / per_page))}
    return chunk, info


def public(rec):
    return {k: v for k, v in rec.items() if k != "zone"}


class Handler(JsonHandler):
    name = "fake_cloudflare"

    def control(self, path, req):
        s = self.server.state
        if path == "/_fake/reset":
            s.reset(req.get("zones", []), req.get("tokens", ["cf-test-token"]))
            for r in req.get("records", []):
                zone_id = next(i for i, z in s.zones.items() if r["name"].endswith(z))
                s.add(zone_id, r["name"], r["content"], 120)
                s.show(r["name"])
            return {"ok": True}
        if path == "/_fake/inject":
            s.rules.add(req)
            return {"ok": True}
        if path == "/_fake/state":
            return {"records": [public(r) for r in s.records.values()], "calls": list(s.calls)}
        return None

    def handle_api(self, method, body):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        try:
            status, result, info = self.dispatch(method, url.path, query, body)
            answer = {"success": True, "errors": [], "messages": [], "result": result}
            if info is not None:
                answer["result_info"] = info
        except ApiError as e:
            status = e.status
            error = {"code": e.code, "message": e.message}
            if e.chain:
                error["error_chain"] = e.chain
            answer = {"success": False, "errors": [error], "messages": [], "result": None}
        print(f"fake_cloudflare: {method} -> {status}", file=sys.stderr, flush=True)
        return status, answer

    def authorize(self):
        auth = self.headers.get("Authorization", "")
        m = re.fullmatch(r"Bearer ([A-Za-z0-9_\-]{1,200})", auth)
        if not m:
            raise ApiError(400, 6003, "Invalid request headers",
                           [{"code": 6111, "message": "Invalid format for Authorization header"}])
        with self.server.state.lock:
            if m.group(1) not in self.server.state.tokens:
                raise ApiError(403, 10000, "Authentication error")

    def dispatch(self, method, path, query, body):
        s = self.server.state
        self.authorize()
        if not path.startswith(PREFIX + "/"):
            raise ApiError(404, 7000, "No route for that URI")
        parts = path[len(PREFIX) + 1:].split("/")
        if parts == ["zones"] and method == "GET":
            action = "list_zones"
        elif len(parts) == 3 and parts[0] == "zones" and parts[2] == "dns_records":
            action = {"GET": "list_records", "POST": "create"}.get(method)
        elif len(parts) == 4 and parts[0] == "zones" and parts[2] == "dns_records":
            action = {"DELETE": "delete", "GET": "read"}.get(method)
        else:
            action = None
        if action is None:
            raise ApiError(404, 7000, "No route for that URI")
        with s.lock:
            s.calls.append({"action": action, "method": method, "path": path})
            rule = s.rules.take(action)
        if rule and not rule["drop"]:
            raise ApiError(int(rule.get("status", 429)), int(rule.get("code", 971)),
                           rule.get("message", "More than 1200 requests per 300 seconds "
                                    "reached. Please wait and consider throttling your "
                                    "request speed"))
        with s.lock:
            try:
                result = getattr(self, "do_" + action)(s, parts, query, body)
            except ApiError:
                if not rule:
                    raise
        if rule:
            raise Dropped()  # whatever the outcome, the caller never hears of it
        return result

    @staticmethod
    def zone_id(s, parts):
        if parts[1] not in s.zones:
            raise ApiError(404, 7003, f"Could not route to {PREFIX}/zones/{parts[1]}/dns_records, "
                           "perhaps your object identifier is invalid?")
        return parts[1]

    def do_list_zones(self, s, parts, query, body):
        zones = sorted(s.zones.items(), key=lambda kv: kv[1])
        if "name" in query:
            zones = [(i, z) for i, z in zones if z == query["name"].lower()]
        if query.get("status", "active") != "active":
            zones = []
        chunk, info = page(zones, query, 20, 50)
        return 200, [{"id": i, "name": z, "status": "active", "paused": False, "type": "full",
                      "name_servers": ["ns1.example.net", "ns2.example.net"]}
                     for i, z in chunk], info

    def do_list_records(self, s, parts, query, body):
        zone_id = self.zone_id(s, parts)
        name = (query.get("name.exact") or query.get("name") or "").lower()
        recs = [r for r in s.records.values() if r["zone"] == zone_id
                and (not name or r["name"] == name)
                and (not query.get("type") or r["type"] == query["type"])]
        chunk, info = page(recs, query, 100, 5000000)
        return 200, [public(r) for r in chunk], info

    def do_create(self, s, parts, query, body):
        zone_id = self.zone_id(s, parts)
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            raise ApiError(400, 9207, "Request body is invalid.")
        name = str(req.get("name", "")).lower().rstrip(".")
        zone = s.zones[zone_id]
        if req.get("type") != "TXT" or not (name == zone or name.endswith("." + zone)):
            raise ApiError(400, 1004, "DNS Validation Error",
                           [{"code": 9000, "message": "DNS name is invalid."}])
        ttl = req.get("ttl", 1)
        if not isinstance(ttl, int) or not (ttl == 1 or 60 <= ttl <= 86400):
            raise ApiError(400, 1004, "DNS Validation Error",
                           [{"code": 9021, "message": "TTL must be between 60 and 86400 seconds, "
                                                      "or 1 for Automatic."}])
        content = str(req.get("content", ""))
        for r in s.records.values():
            if (r["zone"], r["name"], r["type"], unquote_txt(r["content"])) == (
                    zone_id, name, "TXT", unquote_txt(content)):
                raise ApiError(400, 81058, "An identical record already exists.")
        rec = s.add(zone_id, name, content, ttl)
        s.show(name)
        return 200, public(rec), None

    def do_delete(self, s, parts, query, body):
        zone_id = self.zone_id(s, parts)
        rec = s.records.get(parts[3])
        if rec is None or rec["zone"] != zone_id:
            raise ApiError(404, 81044, "Record does not exist.")
        del s.records[parts[3]]
        s.show(rec["name"])
        return 200, {"id": rec["id"]}, None

    def do_read(self, s, parts, query, body):
        zone_id = self.zone_id(s, parts)
        rec = s.records.get(parts[3])
        if rec is None or rec["zone"] != zone_id:
            raise ApiError(404, 81044, "Record does not exist.")
        return 200, public(rec), None


def serve(port, challtestsrv=None, host="127.0.0.1"):
    return make_server(port, host, Handler, State(challtestsrv))


if __name__ == "__main__":
    fake_common.main(__doc__, "fake_cloudflare", serve)
