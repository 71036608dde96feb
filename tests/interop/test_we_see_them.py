# SPDX-License-Identifier: MIT
"""We see them: avahi-daemon and python-zeroconf each publish a service in the
peer namespace; the library's browser captures their PTR, SRV, TXT and A
records, on its own socket and sharing the responder's, and drops them when
the peers withdraw them."""

import json

import lab
from lab import LIB4, PEER4, PEER6


def peer_service(label, type_, name, port, host, txt):
    full_type = f"{type_}.local"
    instance = f"{name}.{full_type}"
    return {"label": label, "type": type_, "name": name, "port": port, "host": host, "txt": txt,
            "want": [(12, full_type, {"target": instance}),
                     (33, instance, {"port": port, "target": host}),
                     (16, instance, {"txt": txt}),
                     (1, host, {"ip": PEER4})]}


def entry_matches(e, rrtype, name, fields):
    if e.get("rrtype") != rrtype or e.get("name", "").lower() != name.lower():
        return False
    for key, value in fields.items():
        got = e.get(key)
        if key == "txt":
            got = set(got.split(";")) if got else set()
        elif key == "target":
            got = got.lower()
            value = value.lower()
        if got != value:
            return False
    return e.get("ttl", 0) > 0


class Results:
    def __init__(self, drv, checks, peer_ll):
        self.drv, self.checks = drv, checks
        self.senders = {PEER4, PEER6, peer_ll}
        self.last = []

    def read(self):
        text = self.drv.cmd("results")
        try:
            self.last = json.loads(text)
        except ValueError:
            self.checks.expect(False, f"mdns_browse_results is valid JSON: {text[:300]!r}")
            self.last = []
        return self.last

    def find(self, rrtype, name, fields):
        return [e for e in self.last if entry_matches(e, rrtype, name, fields)]

    def expect_captured(self, svc, kinds, why):
        want = [w for w in svc["want"] if w[0] in kinds]
        def all_found():
            self.read()
            return all(self.find(*w) for w in want)

        lab.deadline_wait(all_found, 30, 0.5)
        for rrtype, name, fields in want:
            got = self.find(rrtype, name, fields)
            seen = [e for e in self.last if e.get("name", "").lower() == name.lower() and e.get("rrtype") == rrtype]
            self.checks.expect(bool(got), f"{why}: {svc['label']} type {rrtype} {name} {fields} captured (cache has {seen})")
            if got:
                self.checks.expect(got[0].get("from") in self.senders,
                                   f"{why}: sender of {name} type {rrtype} is the peer ({got[0].get('from')})")

    def expect_gone(self, svc, kinds, why):
        want = [w for w in svc["want"] if w[0] in kinds]
        def none_left():
            cache = self.read()
            return not any(e.get("rrtype") == r and e.get("name", "").lower() == n.lower()
                           for r, n, _ in want for e in cache)

        gone = lab.deadline_wait(none_left, 15, 0.5)
        self.checks.expect(bool(gone), f"{why}: {svc['label']} records {kinds} leave the cache (cache: {self.last})")


def body(lab_, args, checks):
    drv = lab_.driver(args.driver)
    for cmd in (("iface", LIB4), ("hostname", "quenlith"), ("addr", LIB4)):
        drv.rc(*cmd)
    results = Results(drv, checks, lab_.link_local("peer"))

    # Own-socket browsing, started before the peers so that their first
    # announcements, host address records included, are heard.
    drv.rc("browse_start")
    lab_.start_avahi(host_name="avahipeer")
    avahi_svc = peer_service("avahi", "_qpeer._tcp", "Avahi Peer Svc", 7001, "avahipeer.local", {"k1=v1", "k2=two words"})
    pub = lab_.spawn("peer", ["avahi-publish", "-s", avahi_svc["name"], avahi_svc["type"], "7001", "k1=v1", "k2=two words"],
                     log="avahi-publish.log")
    checks.expect(bool(lab.deadline_wait(lambda: "Established" in lab_.log("avahi-publish.log"), 20)),
                  "avahi-publish establishes its service")
    zc_svc = peer_service("python-zeroconf", "_qzcpeer._tcp", "Zeroconf Peer Svc", 7002, "zcpeer.local", {"z=1", "mode=peer"})
    zcp = lab_.zeroconf("peer", "publish", "_qzcpeer._tcp.local.", zc_svc["name"], "7002", "zcpeer.local.", PEER4,
                        "z=1", "mode=peer")
    checks.expect(bool(zcp.wait_for(lambda ls: any('"registered"' in l for l in ls), 30)),
                  "python-zeroconf registers its service")

    results.expect_captured(avahi_svc, {12, 33, 16, 1}, "own socket")
    results.expect_captured(zc_svc, {12, 33, 16, 1}, "own socket")

    # Withdrawals: python-zeroconf unregisters (goodbyes), avahi-publish ends.
    zcp.proc.stdin.write("quit\n")
    zcp.proc.stdin.flush()
    zcp.wait_for(lambda ls: any('"unregistered"' in l for l in ls), 20)
    results.expect_gone(zc_svc, {12, 33, 16}, "python-zeroconf goodbyes")
    lab_.end(pub)
    results.expect_gone(avahi_svc, {12, 33, 16}, "avahi-publish ended")

    # Shared browsing: the responder runs and browsing uses its socket.
    drv.rc("browse_stop")
    drv.rc("browse_clear")
    checks.expect(results.read() == [], "mdns_browse_clear empties the cache")
    drv.rc("start", 5353)
    drv.rc("browse_start")
    avahi2 = peer_service("avahi", "_qpeer2._tcp", "Avahi Peer Two", 7003, "avahipeer.local", {"n=2"})
    lab_.spawn("peer", ["avahi-publish", "-s", avahi2["name"], avahi2["type"], "7003", "n=2"], log="avahi-publish2.log")
    zc2 = peer_service("python-zeroconf", "_qzcpeer._tcp", "Zeroconf Peer Two", 7004, "zcpeer.local", {"n=2"})
    zcp2 = lab_.zeroconf("peer", "publish", "_qzcpeer._tcp.local.", zc2["name"], "7004", "zcpeer.local.", PEER4, "n=2")
    zcp2.wait_for(lambda ls: any('"registered"' in l for l in ls), 30)
    results.expect_captured(avahi2, {12, 33, 16}, "shared socket")
    results.expect_captured(zc2, {12, 33, 16, 1}, "shared socket")
    enum = [e for e in results.read() if e.get("name") == "_services._dns-sd._udp.local" and e.get("rrtype") == 12]
    checks.expect(bool(enum) and enum[0].get("target") in {"_qpeer._tcp.local", "_qpeer2._tcp.local", "_qzcpeer._tcp.local"},
                  f"the enumeration query's answers are captured ({enum})")
    drv.rc("browse_stop")
    drv.rc("stop")


if __name__ == "__main__":
    lab.main(body)
