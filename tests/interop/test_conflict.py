# SPDX-License-Identifier: MIT
"""Conflicts with real peers.

avahi-daemon holding the name quenlith.local first: the library probes the
name before it announces anything, avahi answers the probe, and the library
moves to quenlith-2 while avahi keeps its name.

python-zeroconf announcing a service on a host quenlith.local with the peer's
address (it does not probe host names): the library renames itself to
quenlith-2, announces the new name, and the peers see it there."""

import json
import os

import lab
from lab import LIB4, PEER4, SERVICES

HERE = os.path.dirname(os.path.abspath(__file__))


def stats(drv):
    try:
        return json.loads(drv.cmd("stats"))
    except ValueError:
        return {}


def avahi_holds_the_name_first(lab_, drv, checks):
    avahi = lab_.start_avahi(host_name="quenlith")
    drv.publish("quenlith", SERVICES)
    renamed = lab.deadline_wait(lambda: stats(drv).get("hostname") == "quenlith-2", 20, 0.2)
    checks.expect(bool(renamed), f"the library probes quenlith.local, finds it held and takes quenlith-2 ({stats(drv)})")
    r = lab.deadline_wait(lambda: lab_.run("peer", ["avahi-resolve", "-4", "-n", "quenlith-2.local"], timeout=30)
                          .stdout.split() == ["quenlith-2.local", LIB4], 20, 0.5)
    checks.expect(bool(r), f"avahi resolves quenlith-2.local to {LIB4}")
    log = lab_.log(lab_.avahi_log)
    checks.expect("Host name is quenlith-2.local" not in log and "Host name is quenlith.local" in log,
                  "avahi-daemon, holding quenlith.local first, keeps it")
    r = lab_.run("peer", ["avahi-resolve", "-4", "-n", "quenlith.local"], timeout=30)
    checks.expect(r.stdout.split() == ["quenlith.local", PEER4],
                  f"quenlith.local still resolves to avahi's own {PEER4} ({r.stdout!r})")
    drv.rc("stop")
    lab_.end(avahi)


def body(lab_, args, checks):
    avahi_holds_the_name_first(lab_, lab_.driver(args.driver), checks)
    # A fresh library process: its conflict count, and so its next label, start anew.
    drv = lab_.driver(args.driver)
    drv.publish("quenlith", SERVICES)
    drv.rc("stop")

    lab_.start_avahi(host_name="avahipeer")
    listener = lab_.spawn_lines("peer", [lab.PYTHON, os.path.join(HERE, "dns_probe.py"), "listen", PEER4],
                                log="listen.err")
    listener.wait_for(lambda ls: ls, 15)
    drv.rc("start", 5353)
    r = lab_.run("peer", ["avahi-resolve", "-4", "-n", "quenlith.local"], timeout=30)
    checks.expect(r.stdout.split() == ["quenlith.local", LIB4], f"before the conflict quenlith.local is {LIB4} ({r.stdout!r})")

    mark = len(listener.seen)
    imp = lab_.zeroconf("peer", "publish", "_qimp._tcp.local.", "Impostor", "7100", "quenlith.local.", PEER4, "who=peer")
    checks.expect(bool(imp.wait_for(lambda ls: any('"registered"' in l for l in ls), 30)),
                  "python-zeroconf publishes quenlith.local with the peer's address")

    renamed = lab.deadline_wait(lambda: stats(drv).get("hostname") == "quenlith-2", 20, 0.2)
    checks.expect(bool(renamed), f"the library renames itself to quenlith-2 (stats: {stats(drv)})")

    def announced(lines):
        return [m for m in listener.json_rows(lines[mark:]) if m.get("from") == LIB4 and m.get("question") == []
                and any(a["name"] == "quenlith-2.local." and a["type"] == "A" and a["ttl"] > 0 for a in m["answer"])]

    got = listener.wait_for(announced, 10)
    checks.expect(bool(got), "the library announces quenlith-2.local")
    if got:
        srv = [a for m in got for a in m["answer"] if a["type"] == "SRV"]
        checks.expect(bool(srv) and all(a["data"].endswith(" quenlith-2.local.") for a in srv),
                      f"the announcement points the services at quenlith-2.local ({srv})")

    r = lab.deadline_wait(lambda: lab_.run("peer", ["avahi-resolve", "-4", "-n", "quenlith-2.local"], timeout=30)
                          .stdout.split() == ["quenlith-2.local", LIB4], 20, 0.5)
    checks.expect(bool(r), f"avahi-resolve -n quenlith-2.local gives {LIB4}")

    zc = lab_.zeroconf("peer", "browse", SERVICES[0]["type"] + ".local.")
    name = f"{SERVICES[0]['name']}.{SERVICES[0]['type']}.local."
    seen = zc.wait_for(lambda ls: [x for x in zc.json_rows(ls) if x.get("name") == name and x.get("resolved")
                                   and x.get("server") == "quenlith-2.local." and LIB4 in x.get("addresses", [])], 30)
    checks.expect(bool(seen), f"python-zeroconf resolves {name} on quenlith-2.local at {LIB4} "
                              f"({[x for x in zc.json_rows() if x.get('name') == name][-1:]})")

    r = lab_.run("peer", ["avahi-resolve", "-4", "-n", "quenlith.local"], timeout=30)
    checks.note(f"after the rename avahi-resolve -4 -n quenlith.local gives {r.stdout.strip()!r}: no goodbye goes out "
                "for the old name, so peers may keep its address until the record expires")
    drv.rc("stop")


if __name__ == "__main__":
    lab.main(body)
