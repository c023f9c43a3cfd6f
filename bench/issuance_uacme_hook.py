#!/usr/bin/python3
"""uacme hook for the issuance benchmark: answers dns-01 by setting the TXT record in
pebble-challtestsrv (CHALLTESTSRV_URL). With PROPAGATION_WAIT > 0 it then waits for the record
as a propagation-checking hook does: one interval, then a check every interval."""
import os
import sys
import time

import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from fixtures.acme_fixtures import query_txt  # noqa: E402

method, kind, ident, _token, auth = sys.argv[1:6]
if kind != "dns-01":
    sys.exit(1)  # decline other challenge types
url = os.environ["CHALLTESTSRV_URL"]
fqdn = "_acme-challenge." + ident.removeprefix("*.") + "."
if method == "begin":
    requests.post(url + "/set-txt", json={"host": fqdn, "value": auth}, timeout=5).raise_for_status()
    interval = float(os.environ.get("PROPAGATION_WAIT", "0"))
    if interval > 0:
        while True:
            time.sleep(interval)
            if auth in query_txt(os.environ["CHALLTESTSRV_DNS"], fqdn):
                break
else:
    requests.post(url + "/clear-txt", json={"host": fqdn}, timeout=5).raise_for_status()
