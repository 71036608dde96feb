# SPDX-License-Identifier: MIT
"""They see us: python-zeroconf, avahi-browse and avahi-resolve, in the peer
namespace, find what the library publishes, and honour its goodbyes."""

import lab
from lab import LIB4, LIB6, SERVICES


def zc_name(svc):
    return f"{svc['name']}.{svc['type']}.local."


def zc_matches(row, svc, host="quenlith.local."):
    return (row.get("resolved") and row.get("server") == host and row.get("port") == svc["port"]
            and LIB4 in row.get("addresses", []) and row.get("properties") == svc["txt"])


def avahi_matches(row, svc, host="quenlith.local"):
    want_txt = {f"{k}={v}" for k, v in svc["txt"].items()}
    return (row["event"] == "=" and row["name"] == svc["name"] and row["type"] == svc["type"]
            and row.get("host") == host and row.get("port") == svc["port"] and row.get("txt") == want_txt
            and row.get("address") in (LIB4, LIB6))


def check_zeroconf_finds(checks, zc, start):
    for svc in SERVICES:
        found = zc.wait_for(lambda ls: [r for r in zc.json_rows(ls[start:])
                                        if r.get("name") == zc_name(svc) and zc_matches(r, svc)], 40)
        seen = [r for r in zc.json_rows(zc.seen[start:]) if r.get("name") == zc_name(svc)]
        checks.expect(bool(found), f"python-zeroconf resolves {zc_name(svc)} to quenlith.local {LIB4}:"
                                   f"{svc['port']} with TXT {svc['txt']} (saw {seen[-1:] or 'nothing'})")
        if found and LIB6 not in found[-1]["addresses"]:
            checks.note(f"python-zeroconf lists {found[-1]['addresses']} without {LIB6}")


def check_zeroconf_loses(checks, zc, start, why):
    for svc in SERVICES:
        gone = zc.wait_for(lambda ls: [r for r in zc.json_rows(ls[start:])
                                       if r.get("name") == zc_name(svc) and r["event"] == "remove"], 15)
        checks.expect(bool(gone), f"python-zeroconf removes {zc_name(svc)} after {why}")


def check_avahi_loses(checks, watch, start, why):
    for svc in SERVICES:
        gone = watch.wait_for(lambda ls: [r for r in lab.avahi_rows(ls[start:])
                                          if r["event"] == "-" and r["name"] == svc["name"]], 15)
        checks.expect(bool(gone), f"avahi-browse reports {svc['name']} removed after {why}")


def body(lab_, args, checks):
    lab_.start_avahi()
    watch = lab_.spawn_lines("peer", ["stdbuf", "-oL", "avahi-browse", "-a", "-p", "-r", "-k"],
                             log="avahi-browse-watch.err")
    zc = lab_.zeroconf("peer", "browse", *[s["type"] + ".local." for s in SERVICES])
    drv = lab_.driver(args.driver)
    drv.publish("quenlith", SERVICES)

    check_zeroconf_finds(checks, zc, 0)

    # avahi-browse -t stops after "a more or less complete list": ask again
    # until both services are resolved, within a deadline.
    last = []

    def avahi_lists_both():
        rows = lab.avahi_rows(lab_.out("peer", ["avahi-browse", "-a", "-r", "-p", "-t", "-k"], timeout=60).splitlines())
        last[:] = rows
        return all(any(avahi_matches(r, s) for r in rows) for s in SERVICES)

    ok = lab.deadline_wait(avahi_lists_both, 40, 0.5)
    for svc in SERVICES:
        checks.expect(ok or any(avahi_matches(r, svc) for r in last),
                      f"avahi-browse -r -p -t lists {svc['name']} on quenlith.local, {svc['port']}, "
                      f"TXT {svc['txt']} (rows: {[r for r in last if r['name'] == svc['name']]})")
    protos = {r["proto"]: r.get("address") for r in last if r["event"] == "=" and r["name"] == SERVICES[0]["name"]}
    checks.note(f"avahi-browse resolved {SERVICES[0]['name']} per protocol: {protos}")

    for flag, want in (("-4", LIB4), ("-6", LIB6)):
        r = lab_.run("peer", ["avahi-resolve", flag, "-n", "quenlith.local"], timeout=30)
        checks.expect(r.stdout.split() == ["quenlith.local", want],
                      f"avahi-resolve {flag} -n quenlith.local gives {want} (got {r.stdout.strip()!r} {r.stderr.strip()!r})")
    for addr in (LIB4, LIB6):
        r = lab_.run("peer", ["avahi-resolve", "-a", addr], timeout=30)
        checks.expect(r.stdout.split() == [addr, "quenlith.local"],
                      f"avahi-resolve -a {addr} gives quenlith.local (got {r.stdout.strip()!r} {r.stderr.strip()!r})")

    # Goodbyes: clearing the services withdraws them at once.
    zc_mark, watch_mark = len(zc.seen), len(watch.seen)
    drv.rc("clear")
    check_zeroconf_loses(checks, zc, zc_mark, "mdns_clear_services")
    check_avahi_loses(checks, watch, watch_mark, "mdns_clear_services")

    # Publish them again, then stop: the goodbyes of mdns_stop withdraw them too.
    zc_mark = len(zc.seen)
    for svc in SERVICES:
        drv.rc("service", svc["type"], svc["name"], svc["port"], svc["json"])
    check_zeroconf_finds(checks, zc, zc_mark)
    zc_mark, watch_mark = len(zc.seen), len(watch.seen)
    drv.rc("stop")
    check_zeroconf_loses(checks, zc, zc_mark, "mdns_stop")
    check_avahi_loses(checks, watch, watch_mark, "mdns_stop")

    def name_gone():
        return lab_.run("peer", ["avahi-resolve", "-4", "-n", "quenlith.local"], timeout=30).stdout.strip() == ""

    checks.expect(lab.deadline_wait(name_gone, 20, 0.5), "after mdns_stop avahi-resolve no longer finds quenlith.local")


if __name__ == "__main__":
    lab.main(body)
