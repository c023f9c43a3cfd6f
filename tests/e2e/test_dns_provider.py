"""The Alidns provider against the fake API: zones, records, retries and errors."""
import json
import subprocess

import pytest

from conftest import WINE, clean_env
from fixtures.dns_fixtures import DNSCTL

def dnsctl(alidns, *args, **kw):
    return alidns.dnsctl(*args, **kw)


def txt(alidns):
    return sorted((r["DomainName"], r["RR"], r["Value"]) for r in alidns.records())


def test_present_and_cleanup_in_the_apex_zone(alidns):
    r = dnsctl(alidns, "present", "_acme-challenge.example.com", "tok-1")
    assert r.returncode == 0, r.stderr
    recs = alidns.records()
    assert [(x["DomainName"], x["RR"], x["Type"], x["Value"], x["TTL"]) for x in recs] == \
        [("example.com", "_acme-challenge", "TXT", "tok-1", 600)]
    calls = [c for c in alidns.calls() if c["action"] == "AddDomainRecord"]
    assert calls[0]["method"] == "POST"
    r = dnsctl(alidns, "cleanup", "_acme-challenge.example.com", "tok-1")
    assert r.returncode == 0, r.stderr
    assert alidns.records() == []


def test_two_zones_and_nested_zone_pick_the_longest_match(alidns):
    alidns.reset(zones=["example.com", "sub.example.com", "example.org"])
    for name in ["_acme-challenge.a.sub.example.com", "_acme-challenge.b.example.com",
                 "_acme-challenge.example.org"]:
        r = dnsctl(alidns, "present", name, "v-" + name)
        assert r.returncode == 0, r.stderr
    assert [(z, rr) for z, rr, _ in txt(alidns)] == [
        ("example.com", "_acme-challenge.b"), ("example.org", "_acme-challenge"),
        ("sub.example.com", "_acme-challenge.a")]


def test_zone_listing_is_paged(alidns):
    zones = [f"zone{i:03d}.test" for i in range(230)] + ["example.com"]
    alidns.reset(zones=zones)
    r = dnsctl(alidns, "present", "_acme-challenge.www.zone229.test", "v")
    assert r.returncode == 0, r.stderr
    pages = [c["params"]["PageNumber"] for c in alidns.calls()
             if c["action"] == "DescribeDomains"]
    assert pages == ["1", "2", "3"]
    assert txt(alidns) == [("zone229.test", "_acme-challenge.www", "v")]


def test_wildcard_and_base_name_share_a_record_name(alidns):
    name = "_acme-challenge.example.com"
    for value in ["for-wildcard", "for-base"]:
        r = dnsctl(alidns, "present", name, value)
        assert r.returncode == 0, r.stderr
    # a neighbour that the clean-up must leave alone
    assert dnsctl(alidns, "present", "_acme-challenge.www.example.com", "keep").returncode == 0
    assert [v for _, _, v in txt(alidns)] == ["for-base", "for-wildcard", "keep"]
    r = dnsctl(alidns, "cleanup", name, "for-wildcard")
    assert r.returncode == 0, r.stderr
    r = dnsctl(alidns, "cleanup", name, "for-base")
    assert r.returncode == 0, r.stderr
    assert txt(alidns) == [("example.com", "_acme-challenge.www", "keep")]


def test_same_value_twice_is_not_an_error(alidns):
    for _ in range(2):
        r = dnsctl(alidns, "present", "_acme-challenge.example.com", "same")
        assert r.returncode == 0, r.stderr
    assert len(alidns.records()) == 1


def test_name_in_no_zone_is_a_clear_error(alidns):
    r = dnsctl(alidns, "present", "_acme-challenge.example.net", "v")
    assert r.returncode == 1
    assert "no zone of this account holds _acme-challenge.example.net" in r.stderr
    assert [c["action"] for c in alidns.calls()] == ["DescribeDomains"]


def test_throttled_then_accepted(alidns):
    alidns.inject(action="AddDomainRecord", code="Throttling.User", count=2)
    r = dnsctl(alidns, "present", "_acme-challenge.example.com", "v")
    assert r.returncode == 0, r.stderr
    assert len(alidns.records()) == 1
    assert r.stderr.count("[INFO] alicloud: AddDomainRecord failed (Throttling.User), "
                          "retrying in") == 2
    assert alidns.secret not in r.stderr


@pytest.mark.parametrize("code,status,retried", [
    ("InternalError", 500, True),
    ("ServiceUnavailable", 503, True),
    ("Forbidden.RAM", 403, False),
    ("QuotaExceeded.Record", 400, False),
])
def test_which_failures_are_retried(alidns, code, status, retried):
    alidns.inject(action="AddDomainRecord", code=code, status=status, count=1,
                  message="injected " + code)
    r = dnsctl(alidns, "present", "_acme-challenge.example.com", "v")
    adds = [c for c in alidns.calls() if c["action"] == "AddDomainRecord"]
    if retried:
        assert r.returncode == 0, r.stderr
        assert len(adds) == 2
    else:
        assert r.returncode == 1
        assert f"{code}: injected {code}" in r.stderr
        assert len(adds) == 1


def test_persistent_throttling_gives_up_with_the_service_message(alidns):
    alidns.inject(action="DescribeDomains", code="Throttling.User", count=100)
    r = dnsctl(alidns, "present", "_acme-challenge.example.com", "v")
    assert r.returncode == 1
    assert "Throttling.User: Request was denied due to user flow control." in r.stderr
    assert len(alidns.calls()) == 4


def test_wrong_secret_gives_signature_does_not_match(alidns):
    r = dnsctl(alidns, "present", "_acme-challenge.example.com", "v", secret="wrong-secret")
    assert r.returncode == 1
    assert "SignatureDoesNotMatch: Specified signature is not matched with our calculation." \
        in r.stderr
    assert "wrong-secret" not in r.stderr
    assert alidns.records() == []


def test_unknown_key_id(alidns):
    r = dnsctl(alidns, "present", "_acme-challenge.example.com", "v", key_id="nobody")
    assert r.returncode == 1
    assert "InvalidAccessKeyId.NotFound" in r.stderr


def test_ttl_from_environment_reaches_the_record(alidns, tmp_path):
    ttl_file = tmp_path / "ttl"
    ttl_file.write_text("120\n")
    for extra, want in [({"ALICLOUD_TTL": "300"}, 300), ({"ALICLOUD_TTL": "abc"}, 600),
                        ({"ALICLOUD_TTL_FILE": str(ttl_file)}, 120)]:
        alidns.reset()
        r = dnsctl(alidns, "present", "_acme-challenge.example.com", "v", extra=extra)
        assert r.returncode == 0, r.stderr
        assert [x["TTL"] for x in alidns.records()] == [want], extra


def test_ttl_below_the_edition_minimum_shows_the_service_message(alidns):
    alidns.reset(min_ttl=600)
    r = dnsctl(alidns, "present", "_acme-challenge.example.com", "v",
               extra={"ALICLOUD_TTL": "60"})
    assert r.returncode == 1
    assert "QuotaExceeded.TTL: The specified TTL is invalid." in r.stderr


def test_missing_credentials(alidns):
    env = clean_env(**alidns.env, ALICLOUD_ACCESS_KEY="", ALICLOUD_SECRET_KEY="x")
    r = subprocess.run([*WINE, DNSCTL, "present", "_acme-challenge.example.com", "v"], env=env,
                       capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith("alicloud: ram role or credentials missing")


def test_settings_defaults_and_region(alidns):
    r = dnsctl(alidns, "settings", extra={"CERTNOOK_ALIDNS_ENDPOINT": ""})
    assert r.returncode == 0, r.stderr
    s = json.loads(r.stdout)
    assert s == {"ttl": 600, "propagation_timeout": 10, "polling_interval": 1,
                 "http_timeout": 10, "region": "cn-hangzhou",
                 "endpoint": "https://alidns.aliyuncs.com/"}


def test_bad_endpoint_is_a_credentials_failure(alidns):
    r = dnsctl(alidns, "present", "x", "v", extra={"CERTNOOK_ALIDNS_ENDPOINT": "ftp://host/"})
    assert r.returncode == 1
    assert "alicloud: credentials failed: endpoint ftp://host/ is not an http(s) URL" in r.stderr


def test_http_timeout_limits_each_call(alidns):
    alidns.inject(action="DescribeDomains", code="", delay=3, count=1)
    r = dnsctl(alidns, "present", "_acme-challenge.example.com", "v",
               extra={"ALICLOUD_HTTP_TIMEOUT": "1"})
    assert r.returncode == 1
    assert "Timeout was reached" in r.stderr or "timed out" in r.stderr.lower()


def test_cleanup_pages_through_many_records_and_spares_other_types(alidns):
    leftovers = [{"DomainName": "example.com", "RR": "_acme-challenge", "Type": "TXT",
                  "Value": f"old-{i}"} for i in range(110)]
    other = {"DomainName": "example.com", "RR": "_acme-challenge", "Type": "CNAME",
             "Value": "elsewhere.example.org"}
    alidns.reset(records=leftovers + [other])
    r = dnsctl(alidns, "cleanup", "_acme-challenge.example.com", "old-0")
    assert r.returncode == 0, r.stderr
    assert [(x["Type"], x["Value"]) for x in alidns.records()] == \
        [("CNAME", "elsewhere.example.org")]


def test_cleanup_goes_on_after_a_failed_delete(alidns):
    alidns.reset(records=[{"DomainName": "example.com", "RR": "_acme-challenge", "Type": "TXT",
                           "Value": v} for v in ("a", "b", "c")])
    alidns.inject(action="DeleteDomainRecord", code="Forbidden.RecordLocked", count=1,
                  message="The record is locked.")
    r = dnsctl(alidns, "cleanup", "_acme-challenge.example.com", "a")
    assert r.returncode == 1
    assert "DeleteDomainRecord: Forbidden.RecordLocked: The record is locked." in r.stderr
    assert len(alidns.records()) == 1


def test_cleanup_of_a_record_already_gone(alidns):
    alidns.reset(records=[{"DomainName": "example.com", "RR": "_acme-challenge", "Type": "TXT",
                           "Value": "a"}])
    alidns.inject(action="DeleteDomainRecord", code="DomainRecordNotBelongToUser", count=1)
    r = dnsctl(alidns, "cleanup", "_acme-challenge.example.com", "a")
    assert r.returncode == 0, r.stderr
