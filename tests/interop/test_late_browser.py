# SPDX-License-Identifier: MIT
"""A late browser: avahi-daemon and python-zeroconf publish their services
first, and the library's browser, started once they have gone quiet, finds
every one of them complete (PTR, SRV, TXT, A) within 3 seconds by asking.
Then a service with short lifetimes stays in the cache for several of them
while its owner answers the browser's refresh queries, and leaves it when
its lifetime ends after the owner falls silent (SIGSTOP, no goodbyes)."""

import os
import signal
import time

import lab
from lab import LIB4, PEER4
from test_we_see_them import Results, peer_service

TTL = 6  # seconds, for every record of the short-lived service: two refresh asks fit in it


def complete(results, services):
    results.read()
    return all(results.find(*w) for svc in services for w in svc["want"])


def body(lab_, args, checks):
    drv = lab_.driver(args.driver)
    for cmd in (("iface", LIB4), ("hostname", "quenlith"), ("addr", LIB4)):
        drv.rc(*cmd)
    results = Results(drv, checks, lab_.link_local("peer"))

    lab_.start_avahi(host_name="avahipeer")
    services = []
    for n in range(3):
        svc = peer_service("avahi", "_qlate._tcp", f"Avahi Late {n}", 7100 + n, "avahipeer.local", {f"n={n}"})
        log = f"avahi-publish-{n}.log"
        lab_.spawn("peer", ["avahi-publish", "-s", svc["name"], svc["type"], str(svc["port"]), f"n={n}"], log=log)
        checks.expect(bool(lab.deadline_wait(lambda: "Established" in lab_.log(log), 20)),
                      f"avahi-publish establishes {svc['name']}")
        services.append(svc)
    for n in range(3):
        svc = peer_service("python-zeroconf", "_qlatezc._tcp", f"Zeroconf Late {n}", 7200 + n, f"zclate{n}.local",
                           {f"z={n}"})
        zc = lab_.zeroconf("peer", "publish", "_qlatezc._tcp.local.", svc["name"], str(svc["port"]),
                           f"zclate{n}.local.", PEER4, f"z={n}")
        checks.expect(bool(zc.wait_for(lambda ls: any('"registered"' in l for l in ls), 30)),
                      f"python-zeroconf registers {svc['name']}")
        services.append(svc)
    # Late means after their announcements: only asking finds them now.
    time.sleep(5)

    start = time.monotonic()
    drv.rc("browse_start")
    found = lab.deadline_wait(lambda: complete(results, services), 3, 0.05)
    took = time.monotonic() - start
    checks.expect(bool(found), f"all {len(services)} services complete within 3 s (took {took:.2f} s)")
    for svc in services:
        results.expect_captured(svc, {12, 33, 16, 1}, "late browser")
    checks.note(f"late browser: {len(services)} services of avahi and python-zeroconf complete after {took:.3f} s")

    # A service whose records live TTL seconds: kept while its owner answers.
    os.environ["ZC_TTL"] = str(TTL)
    try:
        short = peer_service("python-zeroconf", "_qshort._tcp", "Short Lived", 7300, "zcshort.local", {"s=1"})
        zcs = lab_.zeroconf("peer", "publish", "_qshort._tcp.local.", short["name"], "7300", "zcshort.local.",
                            PEER4, "s=1")
    finally:
        del os.environ["ZC_TTL"]
    zcs.wait_for(lambda ls: any('"registered"' in l for l in ls), 30)
    checks.expect(bool(lab.deadline_wait(lambda: complete(results, [short]), 10, 0.1)), "the short-lived service is seen")
    kept_until = time.monotonic() + 3 * TTL
    while time.monotonic() < kept_until:
        if not complete(results, [short]):
            break
        time.sleep(0.2)
    checks.expect(time.monotonic() >= kept_until,
                  f"refreshed at 80-95 % of its lifetime, it stays for {3 * TTL} s, three lifetimes")

    os.kill(zcs.proc.pid, signal.SIGSTOP)
    silent = time.monotonic()
    def gone():
        results.read()
        return not any(results.find(*w) for w in short["want"][1:3])  # its SRV and TXT
    left = lab.deadline_wait(gone, TTL + 4, 0.1)
    checks.expect(bool(left), f"silent, it leaves the cache when its lifetime ends ({time.monotonic() - silent:.2f} s)")
    os.kill(zcs.proc.pid, signal.SIGCONT)
    drv.rc("browse_stop")


if __name__ == "__main__":
    lab.main(body)
