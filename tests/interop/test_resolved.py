# SPDX-License-Identifier: MIT
"""Resolved services, one removal and questions on demand, against real peers.

  * python-zeroconf in the peer namespace browses three of our services; the
    library removes one: python-zeroconf loses that one and nothing happens
    to the other two.
  * python-zeroconf (twice) and avahi-publish publish services in the peer
    namespace; the library's resolved-services report shows each instance as
    python-zeroconf, browsing beside it in the library's namespace, resolves
    it: host, port, TXT and IPv4 addresses.
  * mdns_query asks for avahi-daemon's host address and one instance's SRV
    record: the answers land in the cache and in the events."""

import json

import lab
from lab import LIB4, PEER4, PEER6

OURS = [{"type": "_qrm._tcp", "name": n, "port": p, "json": "{}", "txt": {}}
        for n, p in (("Keep One", 7201), ("Drop Two", 7202), ("Keep Three", 7203))]


def removal_seen_alone(lab_, drv, checks):
    zc = lab_.zeroconf("peer", "browse", "_qrm._tcp.local.")
    drv.publish("quenlith", OURS)
    for svc in OURS:
        name = f"{svc['name']}._qrm._tcp.local."
        checks.expect(bool(zc.wait_for(lambda ls: [r for r in zc.json_rows(ls) if r.get("name") == name
                                                   and r.get("resolved")], 40)),
                      f"python-zeroconf resolves {name}")
    start = len(zc.seen)
    drv.rc("remove", "_qrm._tcp", "Drop Two")
    gone = zc.wait_for(lambda ls: [r for r in zc.json_rows(ls[start:]) if r["event"] == "remove"
                                   and r["name"] == "Drop Two._qrm._tcp.local."], 15)
    checks.expect(bool(gone), "python-zeroconf removes Drop Two after mdns_remove_service")
    # Long enough for a withdrawal and a new announcement of the others to show.
    lab.deadline_wait(lambda: False, 3)
    others = [r for r in zc.json_rows(zc.seen[start:]) if r["name"] != "Drop Two._qrm._tcp.local."
              and r["event"] in ("remove", "add")]
    checks.expect(others == [], f"the other two services are neither removed nor added again ({others})")
    drv.rc("clear")


def zc_rows_by_name(zc):
    rows = {}
    for r in zc.json_rows():
        if r.get("resolved") and r["event"] in ("add", "update"):
            rows[r["name"].rstrip(".").lower()] = r
    return rows


def ours_by_name(drv, checks):
    text = drv.cmd("resolved")
    try:
        rows = json.loads(text)
    except ValueError:
        checks.expect(False, f"mdns_resolved_services is valid JSON: {text[:300]!r}")
        return {}
    return {r["name"].lower(): r for r in rows}


def compare(checks, name, ours, theirs, senders):
    want_txt = {k: (True if v is None else v) for k, v in theirs["properties"].items()}
    their4 = sorted(a for a in theirs["addresses"] if ":" not in a)
    our4 = sorted(a for a in ours["addresses"] if ":" not in a)
    their6 = {a for a in theirs["addresses"] if ":" in a}
    our6 = [a for a in ours["addresses"] if ":" in a]
    checks.expect(ours["host"].lower() == theirs["server"].rstrip(".").lower(),
                  f"{name}: host {ours['host']} as python-zeroconf's {theirs['server']}")
    checks.expect(ours["port"] == theirs["port"], f"{name}: port {ours['port']} as {theirs['port']}")
    checks.expect(ours["txt"] == want_txt, f"{name}: TXT {ours['txt']} as {want_txt}")
    checks.expect(our4 == their4, f"{name}: IPv4 addresses {our4} as {their4}")
    # The cache keeps one AAAA record per host name, so ours may list fewer.
    checks.expect(all(a in their6 for a in our6), f"{name}: the IPv6 addresses {our6} are among {sorted(their6)}")
    checks.expect(ours["type"] == "_qres._tcp" and ours["domain"] == "local" and ours["expires_in"] > 0,
                  f"{name}: type, domain and time left ({ours['type']}, {ours['domain']}, {ours['expires_in']})")
    checks.expect(ours["from"] in senders, f"{name}: sender {ours['from']} is the peer")


def resolved_as_zeroconf_resolves(lab_, drv, checks):
    drv.rc("browse_start")
    zc = lab_.zeroconf("lib", "browse", "_qres._tcp.local.")
    lab_.start_avahi(host_name="avahipeer")
    pubs = [lab_.zeroconf("peer", "publish", "_qres._tcp.local.", "Res One", "7101", "zcres.local.", PEER4,
                          "a=1", "b=two words"),
            lab_.zeroconf("peer", "publish", "_qres._tcp.local.", "Res Two", "7102", "zcres2.local.", PEER4, "x=")]
    for p in pubs:
        checks.expect(bool(p.wait_for(lambda ls: any('"registered"' in l for l in ls), 30)),
                      "python-zeroconf registers its service")
    lab_.spawn("peer", ["avahi-publish", "-s", "Avahi Res", "_qres._tcp", "7103", "k=v", "solo"],
               log="avahi-publish.log")
    names = ["res one._qres._tcp.local", "res two._qres._tcp.local", "avahi res._qres._tcp.local"]

    def all_resolved():
        theirs, ours = zc_rows_by_name(zc), ours_by_name(drv, checks)
        done = all(n in theirs and n in ours and ours[n]["host"] and ours[n]["addresses"] for n in names)
        return (theirs, ours) if done else None

    got = lab.deadline_wait(all_resolved, 45, 0.5)
    if not checks.expect(bool(got), "python-zeroconf and the library both resolve the three instances"):
        print("ours:", ours_by_name(drv, checks), "\ntheirs:", zc_rows_by_name(zc), flush=True)
        return
    theirs, ours = got
    senders = {PEER4, PEER6, lab_.link_local("peer")}
    for n in names:
        compare(checks, n, ours[n], theirs[n], senders)
    checks.expect(ours["res one._qres._tcp.local"]["instance"] == "Res One",
                  "the instance label keeps its case and space")


def questions_on_demand(drv, checks):
    drv.rc("browse_clear")
    drv.cmd("events")
    drv.rc("query", "avahipeer.local", 1)
    drv.rc("query", "Res One._qres._tcp.local", 33)

    def answered():
        rows = json.loads(drv.cmd("results"))
        a = [r for r in rows if r["rrtype"] == 1 and r["name"].lower() == "avahipeer.local" and r["ip"] == PEER4]
        srv = [r for r in rows if r["rrtype"] == 33 and r["name"].lower() == "res one._qres._tcp.local"
               and r["port"] == 7101]
        return a and srv

    checks.expect(bool(lab.deadline_wait(answered, 15, 0.3)),
                  "the answers to mdns_query for avahipeer.local A and Res One's SRV land in the cache")
    events = json.loads(drv.cmd("events"))
    added = {(e["row"]["name"].lower(), e["row"]["rrtype"]) for e in events if e["kind"] == "browse_added"}
    checks.expect({("avahipeer.local", 1), ("res one._qres._tcp.local", 33)} <= added,
                  f"the answers are browse_added events ({sorted(added)})")


def body(lab_, args, checks):
    drv = lab_.driver(args.driver)
    removal_seen_alone(lab_, drv, checks)
    resolved_as_zeroconf_resolves(lab_, drv, checks)
    questions_on_demand(drv, checks)
    drv.rc("browse_stop")
    drv.rc("stop")


if __name__ == "__main__":
    lab.main(body)
