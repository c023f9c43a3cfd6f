"""RFC 2136 dynamic updates from the fake DNS API to real authoritative servers.

Each server has its own worker and queue, so one server can be told to lag behind the others
(a slow secondary) while the rest get every change at once. Every update carries the whole
TXT RRset of a name, so dropping queued updates and sending the latest state is always safe.
"""
import queue
import sys
import threading
import time

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.update


def parse_zone_servers(entries):
    """["example.test=127.0.0.1:53,127.0.0.2", ...] -> {"example.test": [("127.0.0.1", 53), ...]}"""
    zones = {}
    for entry in entries:
        zone, _, servers = entry.partition("=")
        if not zone or not servers:
            raise ValueError(f"expected ZONE=IP[:PORT][,IP[:PORT]...], got {entry!r}")
        addrs = []
        for s in servers.split(","):
            ip, _, port = s.partition(":")
            addrs.append((ip, int(port or 53)))
        zones[zone.lower().rstrip(".")] = addrs
    return zones


class _ServerQueue:
    def __init__(self, addr, delivered):
        self.addr = addr
        self.delivered = delivered
        self.lag = 0.0
        self.items = queue.Queue()
        self.generation = 0  # bumped by flush: queued items of older generations are dropped
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            generation, due, message, (what, values) = self.items.get()
            delay = due - time.monotonic()
            while delay > 0 and generation == self.generation:
                time.sleep(min(delay, 0.1))
                delay = due - time.monotonic()
            if generation == self.generation:
                self.send(message, what, values)

    def send(self, message, what, values):
        try:
            answer = dns.query.tcp(message, self.addr[0], port=self.addr[1], timeout=5)
            rcode = answer.rcode()
        except Exception as e:  # a dead server must not stop the fake
            print(f"fake_alidns: update {what} at {self.addr[0]}: {e}", file=sys.stderr, flush=True)
            return
        if rcode != dns.rcode.NOERROR:
            print(f"fake_alidns: update {what} at {self.addr[0]}: {dns.rcode.to_text(rcode)}",
                  file=sys.stderr, flush=True)
            return
        self.delivered.append({"server": self.addr[0], "name": what, "values": values,
                               "at": time.time()})


class DnsUpdater:
    def __init__(self, zone_servers):
        self.zones = zone_servers
        self.queues = {}
        # Updates the servers accepted, with the time: when each server had which values.
        self.delivered = []
        for addrs in zone_servers.values():
            for addr in addrs:
                if addr[0] not in self.queues:
                    self.queues[addr[0]] = _ServerQueue(addr, self.delivered)

    def zone_of(self, name):
        name = name.lower().rstrip(".")
        best = None
        for zone in self.zones:
            if (name == zone or name.endswith("." + zone)) and len(zone) > len(best or ""):
                best = zone
        return best

    def publish(self, name, values, ttl):
        """Makes every server of the zone holding `name` serve exactly `values` as its TXT."""
        zone = self.zone_of(name)
        if zone is None:
            return
        update = dns.update.UpdateMessage(zone + ".")
        update.delete(name + ".", dns.rdatatype.TXT)
        for v in values:
            update.add(name + ".", ttl, dns.rdatatype.TXT, '"' + v.replace('"', '\\"') + '"')
        for ip, _ in self.zones[zone]:
            q = self.queues[ip]
            q.items.put((q.generation, time.monotonic() + q.lag, update, (name, list(values))))

    def set_lag(self, ip, seconds):
        if ip not in self.queues:
            raise KeyError(ip)
        self.queues[ip].lag = float(seconds)

    def flush(self):
        """No lag anywhere and nothing queued: the next publish reaches every server at once."""
        for q in self.queues.values():
            q.lag = 0.0
            q.generation += 1
        self.delivered.clear()
