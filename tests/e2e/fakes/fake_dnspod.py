#!/usr/bin/python3
"""A stand-in for Tencent Cloud DNSPod API 3.0 (version 2021-03-23, TC3-HMAC-SHA256).

Every request is checked as the service documents it: POST with a JSON body, X-TC-Action,
X-TC-Version, X-TC-Timestamp within five minutes, and an Authorization header whose signature
is recomputed byte for byte from the headers and body as received (content-type and host
signed at least, credential scope <UTC date>/dnspod/tc3_request). Answers are HTTP 200 with
{"Response": {...}} for successes and errors alike. Zones and records live in memory and TXT
records are mirrored into pebble-challtestsrv.

Run standalone:
    /usr/bin/python3 fake_dnspod.py --port P [--challtestsrv http://127.0.0.1:M]

Test control (JSON over POST):
    /_fake/reset   {"zones": [...], "accounts": {"secret id": "secret key"},
                    "records": [{"Domain", "SubDomain", "Value"}, ...]}
    /_fake/inject  {"action": "CreateRecord" or "*", "code": "RequestLimitExceeded",
                    "message": "...", "count": 1, "drop": false, "delay": 0}
    /_fake/state   -> {"records": [...], "calls": [{"action", "params"}]}
"""
import datetime
import hashlib
import hmac
import json
import os
import re
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # run as a script or imported
import fake_common  # noqa: E402
from fake_common import ChallMirror, Dropped, JsonHandler, Rules, make_server, new_lock

MAX_SKEW = 300
AUTH_RE = re.compile(r"^TC3-HMAC-SHA256 Credential=([^/]+)/(\d{4}-\d{2}-\d{2})/([^/]+)/tc3_request, "
                     r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")


class ApiError(Exception):
    def __init__(self, code, message):
        super().__init__(code)
        self.code, self.message = code, message


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def hmac256(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def tc3_signature(secret_key, date, service, string_to_sign):
    key = hmac256(hmac256(hmac256(("TC3" + secret_key).encode(), date), service), "tc3_request")
    return hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()


class State:
    def __init__(self, challtestsrv=None):
        self.lock = new_lock()
        self.mirror = ChallMirror(challtestsrv)
        self.records = {}
        self.reset([], {"AKIDtest": "testkey"})

    def reset(self, zones, accounts):
        with self.lock:
            old = {self.fqdn(r) for r in self.records.values()}
            self.zones = [z.lower().rstrip(".") for z in zones]
            self.accounts = dict(accounts)
            self.records = {}
            self.next_id = 1000000
            self.rules = Rules()
            self.calls = []
            for name in old:
                self.show(name)

    @staticmethod
    def fqdn(rec):
        return rec["Domain"] if rec["Name"] == "@" else f'{rec["Name"]}.{rec["Domain"]}'

    def show(self, name):
        self.mirror.show(name, [r["Value"] for r in self.records.values()
                                if r["Type"] == "TXT" and self.fqdn(r) == name])

    def add(self, zone, sub, rtype, value, ttl):
        self.next_id += 1
        rec = {"RecordId": self.next_id, "Domain": zone, "Name": sub, "Type": rtype,
               "Value": value, "Line": "默认", "LineId": "0", "TTL": ttl, "Status": "ENABLE",
               "Weight": None, "MX": 0, "Remark": "", "MonitorStatus": "", "DefaultNS": False,
               "UpdatedOn": time.strftime("%Y-%m-%d %H:%M:%S")}
        self.records[rec["RecordId"]] = rec
        return rec


def need(p, *names):
    for n in names:
        if p.get(n) in (None, ""):
            raise ApiError("MissingParameter", f"The request is missing a required parameter `{n}`.")


def int_param(p, name, default):
    v = p.get(name, default)
    if not isinstance(v, int) or isinstance(v, bool):
        raise ApiError("InvalidParameter", f"The parameter `{name}` must be an integer.")
    return v


class Actions:
    def __init__(self, s):
        self.s = s

    def zone(self, p):
        need(p, "Domain")
        zone = str(p["Domain"]).lower().rstrip(".")
        if zone not in self.s.zones:
            raise ApiError("InvalidParameterValue.DomainNotExists", "当前域名有误，请返回重新操作。")
        return zone

    def DescribeDomainList(self, p):
        offset, limit = int_param(p, "Offset", 0), int_param(p, "Limit", 3000)
        if offset < 0:
            raise ApiError("InvalidParameter.OffsetInvalid", "分页起始数量错误。")
        if limit < 1 or limit > 3000:
            raise ApiError("InvalidParameterValue.LimitInvalid", "分页长度数量错误。")
        zones = sorted(self.s.zones)
        if not zones:
            raise ApiError("ResourceNotFound.NoDataOfDomain", "列表为空。")
        chunk = zones[offset:offset + limit]
        return {"DomainCountInfo": {"DomainTotal": len(zones), "AllTotal": len(zones),
                                    "MineTotal": len(zones)},
                "DomainList": [{"DomainId": 100 + zones.index(z), "Name": z, "Punycode": z,
                                "Status": "ENABLE", "TTL": 600, "Grade": "DP_FREE"}
                               for z in chunk]}

    def DescribeRecordList(self, p):
        zone = self.zone(p)
        sub = p.get("SubDomain") or p.get("Subdomain")
        offset, limit = int_param(p, "Offset", 0), int_param(p, "Limit", 100)
        recs = sorted((r for r in self.s.records.values() if r["Domain"] == zone
                       and (not sub or r["Name"] == sub.lower())
                       and (not p.get("RecordType") or r["Type"] == p["RecordType"])),
                      key=lambda r: r["RecordId"])
        if not recs:
            raise ApiError("ResourceNotFound.NoDataOfRecord", "记录列表为空。")
        chunk = recs[offset:offset + limit]
        return {"RecordCountInfo": {"SubdomainCount": len(recs), "ListCount": len(chunk),
                                    "TotalCount": len(recs)},
                "RecordList": [{k: v for k, v in r.items() if k != "Domain"} for r in chunk]}

    def CreateRecord(self, p):
        zone = self.zone(p)
        need(p, "RecordType", "Value")
        if p.get("RecordLine") != "默认" and p.get("RecordLineId") is None:
            raise ApiError("InvalidParameter.RecordLineInvalid", "记录线路错误。")
        sub = str(p.get("SubDomain", "@")).lower()
        ttl = int_param(p, "TTL", 600)
        if ttl < 600 or ttl > 604800:
            raise ApiError("LimitExceeded.RecordTtlLimit", "记录的TTL值超出了限制。")
        for r in self.s.records.values():
            if (r["Domain"], r["Name"], r["Type"], r["Value"]) == (zone, sub, p["RecordType"],
                                                                   p["Value"]):
                raise ApiError("InvalidParameter.DomainRecordExist", "记录已经存在，无需再次添加。")
        rec = self.s.add(zone, sub, p["RecordType"], p["Value"], ttl)
        self.s.show(State.fqdn(rec))
        return {"RecordId": rec["RecordId"]}

    def DeleteRecord(self, p):
        zone = self.zone(p)
        rid = int_param(p, "RecordId", None)
        rec = self.s.records.get(rid)
        if rec is None or rec["Domain"] != zone:
            raise ApiError("InvalidParameter.RecordIdInvalid", "记录编号错误。")
        del self.s.records[rid]
        self.s.show(State.fqdn(rec))
        return {}


class Handler(JsonHandler):
    name = "fake_dnspod"

    def control(self, path, req):
        s = self.server.state
        if path == "/_fake/reset":
            s.reset(req.get("zones", []), req.get("accounts", {"AKIDtest": "testkey"}))
            for r in req.get("records", []):
                s.show(State.fqdn(s.add(r["Domain"], r.get("SubDomain", "@"), "TXT",
                                        r["Value"], 600)))
            return {"ok": True}
        if path == "/_fake/inject":
            s.rules.add(req)
            return {"ok": True}
        if path == "/_fake/state":
            return {"records": list(s.records.values()), "calls": list(s.calls)}
        return None

    def handle_api(self, method, body):
        request_id = str(uuid.uuid4())
        action = self.headers.get("X-TC-Action", "")
        try:
            result = self.dispatch(method, body, action)
            status = "ok"
        except ApiError as e:
            result = {"Error": {"Code": e.code, "Message": e.message}}
            status = e.code
        result["RequestId"] = request_id
        print(f"fake_dnspod: {method} {action} -> {status}", file=sys.stderr, flush=True)
        return 200, {"Response": result}

    def check_signature(self, method, body):
        s = self.server.state
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        if not m:
            raise ApiError("AuthFailure.InvalidAuthorization", "Authorization 不符合腾讯云标准。")
        secret_id, date, service, signed, sig = m.groups()
        names = signed.split(";")
        if "content-type" not in names or "host" not in names or names != sorted(names):
            raise ApiError("AuthFailure.InvalidAuthorization", "Authorization 不符合腾讯云标准。")
        try:
            ts = int(self.headers.get("X-TC-Timestamp", ""))
        except ValueError:
            raise ApiError("MissingParameter", "The request is missing a required parameter "
                           "`X-TC-Timestamp`.")
        if abs(time.time() - ts) > MAX_SKEW:
            raise ApiError("AuthFailure.SignatureExpire", "签名过期。Timestamp 和服务器时间相差"
                           "不得超过五分钟，请检查本地时间是否和标准时间同步。")
        with s.lock:
            key = s.accounts.get(secret_id)
        if key is None:
            raise ApiError("AuthFailure.SecretIdNotFound", "密钥不存在。请在控制台检查密钥是否已被"
                           "删除或者禁用，如状态正常，请检查密钥是否填写正确，注意前后不得有空格。")
        day = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%d")
        headers = "".join(f"{n}:{(self.headers.get(n) or '').strip().lower()}\n" for n in names)
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        canonical = "\n".join([method, self.path.split("?", 1)[0], query, headers, signed,
                               sha256_hex(body)])
        to_sign = "\n".join(["TC3-HMAC-SHA256", str(ts), f"{date}/{service}/tc3_request",
                             sha256_hex(canonical.encode())])
        if (date != day or service != "dnspod"
                or not hmac.compare_digest(tc3_signature(key, date, service, to_sign), sig)):
            raise ApiError("AuthFailure.SignatureFailure", "请求签名验证失败，请检查您的签名计算"
                           "是否正确。")

    def dispatch(self, method, body, action):
        s = self.server.state
        if method != "POST":
            raise ApiError("InvalidParameter", "this stand-in takes POST only")
        self.check_signature(method, body)
        if self.headers.get("X-TC-Version") != "2021-03-23":
            raise ApiError("NoSuchVersion", "接口版本不存在。")
        if not self.headers.get("Content-Type", "").startswith("application/json"):
            raise ApiError("InvalidParameter", "Content-Type must be application/json")
        try:
            params = json.loads(body.decode("utf-8"))
        except ValueError:
            raise ApiError("InvalidParameter", "请求体不是合法的 JSON。")
        handler = getattr(Actions(s), action, None)
        if handler is None or action.startswith("_"):
            raise ApiError("InvalidAction", "接口不存在。")
        with s.lock:
            s.calls.append({"action": action, "params": params})
            rule = s.rules.take(action)
        if rule and not rule["drop"]:
            raise ApiError(rule.get("code", "RequestLimitExceeded"),
                           rule.get("message", "请求的次数超过了频率限制。"))
        with s.lock:
            try:
                result = handler(params)
            except ApiError:
                if not rule:
                    raise
        if rule:
            raise Dropped()  # whatever the outcome, the caller never hears of it
        return result


def serve(port, challtestsrv=None, host="127.0.0.1"):
    return make_server(port, host, Handler, State(challtestsrv))


if __name__ == "__main__":
    fake_common.main(__doc__, "fake_dnspod", serve)
