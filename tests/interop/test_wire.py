# SPDX-License-Identifier: MIT
"""The wire is clean: everything the library sends while it starts, answers
mDNS and conventional queries, changes its names, addresses and services,
browses and stops is captured on its side of the link and dissected by
tshark: no malformed packet and no expert warning."""

import os
import subprocess

import lab
from lab import LIB4, LIB6, PEER4, SERVICES

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "dns_probe.py")
FIELDS = ["frame.number", "eth.src", "udp.srcport", "udp.dstport", "dns.flags.response", "dns.count.queries",
          "dns.resp.cache_flush", "dns.resp.ttl", "dns.resp.name", "_ws.malformed", "_ws.expert.severity",
          "_ws.expert.message"]
WARNING = 0x00600000  # tshark's expert severity "Warning"; "Error" is above it
# tshark flags every repeat of a message with the same ID within its window as a
# "retransmission"; repeated announcements and goodbyes (RFC 6762, sections 8.3
# and 10.1) are that by design.
RETRANSMISSION = ("DNS response retransmission", "DNS query retransmission")


def dissect(path):
    argv = ["tshark", "-n", "-r", path, "-d", "udp.port==5353,mdns", "-T", "fields", "-E", "separator=\t",
            "-E", "occurrence=a", "-E", "aggregator=|"]
    for f in FIELDS:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    rows = []
    for line in r.stdout.splitlines():
        values = line.split("\t")
        rows.append({f: (values[i].split("|") if i < len(values) and values[i] else []) for i, f in enumerate(FIELDS)})
    return rows, r


def problems(row):
    out = []
    if row["_ws.malformed"]:
        out.append("malformed")
    for sev, msg in zip(row["_ws.expert.severity"], row["_ws.expert.message"]):
        if int(sev, 0) >= WARNING and not msg.startswith(RETRANSMISSION):
            out.append(msg)
    return out


def exercise(lab_, drv):
    drv.publish("quenlith", SERVICES)
    lab_.run("peer", ["avahi-browse", "-a", "-r", "-p", "-t", "-k"], timeout=60)
    lab_.run("peer", ["avahi-resolve", "-4", "-n", "quenlith.local"], timeout=30)
    lab_.run("peer", ["dig", f"@{LIB4}", "-p", "5353", "quenlith.local", "ANY", "+notcp", "+time=2", "+tries=2"], timeout=30)
    for argv in (["query", LIB4, "_services._dns-sd._udp.local", "PTR"],
                 ["query", LIB6, "quenlith.local", "AAAA"],
                 ["query", LIB4, f"{SERVICES[0]['type']}.local", "PTR"],
                 ["mdns", LIB4, PEER4, f"{SERVICES[1]['name']}.{SERVICES[1]['type']}.local", "ANY", 7]):
        lab_.run("peer", [lab.PYTHON, PROBE] + [str(a) for a in argv], timeout=30)
    # Changes while running: each is announced (and the old name or address withdrawn).
    drv.rc("service", "_qextra._tcp", "Extra", 5000, '{"quote":"a \\"b\\"","empty":""}')
    drv.rc("service", SERVICES[0]["type"], SERVICES[0]["name"], 8081, '{"path":"/v2"}')
    drv.rc("hostname", "quenlith-wire")
    drv.rc("addr6", "fd00:78::11")
    drv.rc("addr", "10.78.0.11")
    drv.rc("browse_start")
    drv.cmd("results")
    drv.rc("clear")
    drv.rc("service", SERVICES[1]["type"], SERVICES[1]["name"], SERVICES[1]["port"], SERVICES[1]["json"])
    drv.rc("browse_stop")
    drv.rc("stop")


def body(lab_, args, checks):
    lab_.start_avahi(host_name="avahipeer")
    ours = lab_.mac("lib")
    cap = lab_.start_capture()
    drv = lab_.driver(args.driver)
    exercise(lab_, drv)
    path = lab_.stop_capture(cap)

    rows, r = dissect(path)
    checks.expect(r.returncode == 0, f"tshark reads the capture ({r.stderr.strip()[-300:]})")
    mine = [x for x in rows if x["eth.src"] == [ours]]
    responses = [x for x in mine if x["dns.flags.response"] in (["1"], ["True"])]
    checks.expect(len(responses) >= 20, f"the capture holds the library's traffic ({len(mine)} frames, "
                                        f"{len(responses)} responses)")
    bad = [(x["frame.number"][0], problems(x)) for x in mine if problems(x)]
    checks.expect(not bad, f"no malformed frame and no expert warning from the library ({bad[:10]})")
    others = [(x["frame.number"][0], problems(x)) for x in rows if x["eth.src"] != [ours] and problems(x)]
    if others:
        checks.note(f"tshark flags frames of the peers: {others[:5]}")

    legacy = [x for x in responses if x["udp.srcport"] == ["5353"] and x["udp.dstport"] != ["5353"]]
    checks.expect(len(legacy) >= 4, f"the four conventional queries got unicast replies ({len(legacy)})")
    checks.expect(all(x["dns.count.queries"] != ["0"] and set(x["dns.resp.cache_flush"]) <= {"0", "False"}
                      and all(int(t) <= 10 for t in x["dns.resp.ttl"]) for x in legacy),
                  "tshark reads each of them with its question, no cache-flush bit and TTLs of at most 10")
    mdns = [x for x in responses if x["udp.dstport"] == ["5353"]]
    checks.expect(all(x["dns.count.queries"] == ["0"] for x in mdns), "mDNS responses carry no question")
    goodbyes = [x for x in mdns if "quenlith.local" in x["dns.resp.name"] and "0" in x["dns.resp.ttl"]]
    checks.expect(bool(goodbyes), "the goodbyes for quenlith.local are on the wire")
    last_names = {n for x in mdns[-4:] for n in x["dns.resp.name"]}
    checks.expect("quenlith-wire.local" in last_names, f"the last messages are the goodbyes of quenlith-wire.local ({last_names})")


if __name__ == "__main__":
    lab.main(body)
