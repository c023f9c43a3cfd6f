"""The etcd cluster fixture that the store tests build on: three members on loopback that
hold a write, keep serving after the leader is killed, and come back on their data."""
import time

from fixtures.etcd_cluster import b64


def test_cluster_survives_its_leader(etcd_cluster):
    status, _ = etcd_cluster.post(0, "/v3/kv/put", {"key": b64("/t/k"), "value": b64("1")})
    assert status == 200
    leader = etcd_cluster.leader()
    assert leader is not None
    etcd_cluster.kill(leader)
    other = (leader + 1) % etcd_cluster.size
    for _ in range(50):  # the election takes a second or two
        try:
            status, answer = etcd_cluster.post(other, "/v3/kv/range", {"key": b64("/t/k")})
        except OSError:  # a read on a member without a leader may wait past the time-out
            status = None
        if status == 200:
            break
        time.sleep(0.2)
    assert status == 200 and answer["kvs"][0]["value"] == b64("1")
    etcd_cluster.restart(leader)
    status, answer = etcd_cluster.post(leader, "/v3/kv/range", {"key": b64("/t/k")})
    assert status == 200 and answer["count"] == "1"
    assert all(e.startswith("http://127.0.0.1:") for e in etcd_cluster.endpoints)
