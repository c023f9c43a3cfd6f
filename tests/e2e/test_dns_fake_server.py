"""The fake Alidns server itself rejects what the real service rejects, so tests against it
mean something: bad signatures, stale timestamps, replayed nonces, missing parameters."""
import datetime
import json
import urllib.error
import urllib.parse
import urllib.request
import uuid

import pytest

from fakes.fake_alidns import signature


def call(alidns, params, method="POST", secret=None, sign=True):
    p = {"Action": "DescribeDomains", "Version": "2015-01-09", "Format": "JSON",
         "AccessKeyId": alidns.key_id, "SignatureMethod": "HMAC-SHA1",
         "SignatureVersion": "1.0", "SignatureNonce": str(uuid.uuid4()),
         "Timestamp": datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")}
    p.update(params)
    if sign:
        p["Signature"] = signature(method, p, secret or alidns.secret)
    data = urllib.parse.urlencode(p, quote_via=urllib.parse.quote)
    url = alidns.server.url
    if method == "GET":
        req = urllib.request.Request(url + "?" + data)
    else:
        req = urllib.request.Request(url, data=data.encode(), method="POST")
    try:
        with urllib.request.urlopen(req, timeout=5) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_signed_request_is_accepted(alidns, method):
    status, body = call(alidns, {}, method=method)
    assert status == 200, body
    assert body["Domains"]["Domain"][0]["DomainName"] == "example.com"
    assert body["RequestId"]


def test_signature_of_the_other_method_is_refused(alidns):
    p = {"SignatureNonce": str(uuid.uuid4()),
         "Timestamp": datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")}
    full = {"Action": "DescribeDomains", "Version": "2015-01-09", "Format": "JSON",
            "AccessKeyId": alidns.key_id, "SignatureMethod": "HMAC-SHA1",
            "SignatureVersion": "1.0", **p}
    status, body = call(alidns, {**p, "Signature": signature("GET", full, alidns.secret)},
                        method="POST", sign=False)
    assert (status, body["Code"]) == (400, "SignatureDoesNotMatch")
    assert "server string to sign is:POST&%2F&" in body["Message"]


@pytest.mark.parametrize("params,code", [
    ({"Timestamp": "2016-03-24T16:41:54Z"}, "InvalidTimeStamp.Expired"),
    ({"Timestamp": "yesterday"}, "InvalidTimeStamp.Format"),
    ({"AccessKeyId": "unknown"}, "InvalidAccessKeyId.NotFound"),
    ({"Version": "2014-01-01"}, "InvalidVersion"),
    ({"Action": "NoSuchAction"}, "InvalidAction.NotFound"),
])
def test_rejections(alidns, params, code):
    _, body = call(alidns, params)
    assert body["Code"] == code


def test_replayed_nonce_is_refused(alidns):
    nonce = str(uuid.uuid4())
    assert call(alidns, {"SignatureNonce": nonce})[0] == 200
    status, body = call(alidns, {"SignatureNonce": nonce})
    assert (status, body["Code"]) == (400, "SignatureNonceUsed")


def test_missing_signature(alidns):
    _, body = call(alidns, {}, sign=False)
    assert body["Code"] == "MissingParameter"


def test_records_are_mirrored_into_challtestsrv(alidns):
    assert alidns.dnsctl("present", "_acme-challenge.m.example.com", "mirrored").returncode == 0
    r = alidns.dnsctl("wait", "_acme-challenge.m.example.com", "mirrored")
    assert r.returncode == 0, r.stderr
    alidns.reset()  # a reset clears challtestsrv too
    r = alidns.dnsctl("wait", "_acme-challenge.m.example.com", "mirrored",
                      extra={"ALICLOUD_PROPAGATION_TIMEOUT": "0",
                             "ALICLOUD_POLLING_INTERVAL": "0"})
    assert r.returncode == 1
