"""The DNSPod and Cloudflare stand-ins themselves reject what the real services reject, so
tests against them mean something: stale timestamps, signatures over other bytes, a wrong
service in the scope, bad or malformed tokens."""
import datetime
import json
import time
import urllib.error
import urllib.request

import pytest

from fakes.fake_dnspod import sha256_hex, tc3_signature

BODY = b'{"Offset":0,"Limit":100}'


def dnspod_call(dnspod, ts_shift=0, service="dnspod", body=BODY, sent_body=None, key=None,
                signed="content-type;host;x-tc-action"):
    ts = int(time.time()) + ts_shift
    host = f"127.0.0.1:{dnspod.server.port}"
    values = {"content-type": "application/json; charset=utf-8", "host": host,
              "x-tc-action": "describedomainlist"}
    names = signed.split(";")
    canonical = "\n".join(["POST", "/", "", "".join(f"{n}:{values[n]}\n" for n in names), signed,
                           sha256_hex(body)])
    date = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%d")
    to_sign = f"TC3-HMAC-SHA256\n{ts}\n{date}/{service}/tc3_request\n" + sha256_hex(
        canonical.encode())
    sig = tc3_signature(key or dnspod.secret_key, date, service, to_sign)
    req = urllib.request.Request(dnspod.server.url, data=sent_body or body, method="POST", headers={
        "Content-Type": values["content-type"], "X-TC-Action": "DescribeDomainList",
        "X-TC-Timestamp": str(ts), "X-TC-Version": "2021-03-23",
        "Authorization": f"TC3-HMAC-SHA256 Credential={dnspod.secret_id}/{date}/{service}/"
                         f"tc3_request, SignedHeaders={signed}, Signature={sig}"})
    with urllib.request.urlopen(req, timeout=5) as resp:
        assert resp.status == 200  # errors too: the service processed the request
        return json.loads(resp.read())["Response"]


DNSPOD_CASES = {
    "signed-right": ({}, None),
    "stale-timestamp": ({"ts_shift": -301}, "AuthFailure.SignatureExpire"),
    "future-timestamp": ({"ts_shift": 301}, "AuthFailure.SignatureExpire"),
    "other-service": ({"service": "127"}, "AuthFailure.SignatureFailure"),
    "other-body-sent": ({"sent_body": b'{"Offset":0,"Limit":101}'}, "AuthFailure.SignatureFailure"),
    "wrong-key": ({"key": "not-the-key"}, "AuthFailure.SignatureFailure"),
    "host-unsigned": ({"signed": "content-type;x-tc-action"}, "AuthFailure.InvalidAuthorization"),
}


@pytest.mark.parametrize("case", sorted(DNSPOD_CASES))
def test_dnspod_stand_in_checks_tc3(dnspod, case):
    kwargs, code = DNSPOD_CASES[case]
    answer = dnspod_call(dnspod, **kwargs)
    assert answer.get("Error", {}).get("Code") == code, answer
    assert answer["RequestId"]


@pytest.mark.parametrize("auth,status,code", [
    ("Bearer cf-test-token", 200, None),
    ("Bearer other-token", 403, 10000),
    ("cf-test-token", 400, 6003),
    (None, 400, 6003),
])
def test_cloudflare_stand_in_checks_the_token(cloudflare, auth, status, code):
    req = urllib.request.Request(cloudflare.server.url + "/zones?name=example.com&status=active",
                                 headers={"Authorization": auth} if auth else {})
    try:
        with urllib.request.urlopen(req, timeout=5) as resp:
            got, body = resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        got, body = e.code, json.loads(e.read())
    assert got == status
    assert body["success"] is (code is None)
    assert [e["code"] for e in body["errors"]] == ([code] if code else [])
    if code is None:
        assert body["result"][0]["name"] == "example.com" and body["result_info"]["count"] == 1
