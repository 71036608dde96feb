# SPDX-License-Identifier: MIT
"""Legacy unicast: conventional resolvers (dig, dnspython, the C library's
res_nquery) ask the library from ephemeral ports and get plain DNS answers
(RFC 6762, section 6.7); an mDNS querier on port 5353 and the multicast copy
still get the mDNS form."""

import json
import os
import re
import time

import lab
from lab import LIB4, LIB6, PEER4, SERVICES

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "dns_probe.py")


def probe(lab_, *argv):
    out = lab_.out("peer", [lab.PYTHON, PROBE] + [str(a) for a in argv], timeout=30).strip()
    try:
        return json.loads(out.splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": f"no JSON from dns_probe: {out!r}"}


def legacy_form(reply):
    """Every record plain IN with a TTL of at most 10 seconds."""
    rows = reply.get("answer", []) + reply.get("additional", [])
    return bool(rows) and all(r["class"] == 1 and r["ttl"] <= 10 for r in rows)


def check_dig(lab_, checks, server, rdtype, want):
    r = lab_.run("peer", ["dig", f"@{server}", "-p", "5353", "quenlith.local", rdtype, "+notcp", "+time=2", "+tries=3"], timeout=60)
    out = r.stdout
    answers = re.findall(rf"^quenlith\.local\.\s+(\d+)\s+(\S+)\s+{rdtype}\s+(\S+)$", out, re.M)
    question = re.search(rf"^;; QUESTION SECTION:\n;quenlith\.local\.\s+IN\s+{rdtype}$", out, re.M)
    what = f"dig @{server} -p 5353 quenlith.local {rdtype}"
    checks.expect("status: NOERROR" in out and question is not None, f"{what}: NOERROR with the question repeated")
    checks.expect(answers == [(answers[0][0], "IN", want)] if answers else False,
                  f"{what}: one answer, class IN, {want} (got {answers})")
    checks.expect(bool(answers) and int(answers[0][0]) <= 10, f"{what}: TTL at most 10 ({answers})")
    checks.expect("mismatch" not in out.lower() and "CLASS32769" not in out, f"{what}: no mismatch warning, no class 32769")


def body(lab_, args, checks):
    listener = lab_.spawn_lines("peer", [lab.PYTHON, PROBE, "listen", PEER4], log="listen.err")
    listener.wait_for(lambda ls: ls, 15)
    drv = lab_.driver(args.driver)
    drv.publish("quenlith", SERVICES)
    # Ready once a conventional query is answered at all.
    lab.deadline_wait(lambda: "answer" in probe(lab_, "query", LIB4, "quenlith.local", "A"), 20, 0.2)

    # dig, over IPv4 and IPv6.
    check_dig(lab_, checks, LIB4, "A", LIB4)
    check_dig(lab_, checks, LIB4, "AAAA", LIB6)
    check_dig(lab_, checks, LIB6, "AAAA", LIB6)

    # dnspython: dns.query.udp raises when the reply does not answer the question.
    web = SERVICES[0]
    cases = [
        ("quenlith.local", "A", "A", LIB4),
        ("quenlith.local", "AAAA", "AAAA", LIB6),
        ("_services._dns-sd._udp.local", "PTR", "PTR", None),
        (f"{web['type']}.local", "PTR", "PTR", f"{web['name']}.{web['type']}.local.".replace(" ", "\\032")),
        (f"{web['name']}.{web['type']}.local", "SRV", "SRV", f"0 0 {web['port']} quenlith.local."),
    ]
    for i, (name, qtype, atype, data) in enumerate(cases):
        qid = 0x5100 + i
        reply = probe(lab_, "query", LIB4, name, qtype, qid)
        what = f"dnspython dns.query.udp {name} {qtype}"
        if not checks.expect("error" not in reply, f"{what}: accepted ({reply.get('error', 'ok')})"):
            continue
        asked = name.replace(" ", "\\032") + "."  # dnspython's text form
        checks.expect(reply["id"] == qid and [q["name"] for q in reply["question"]] == [asked],
                      f"{what}: ID and question repeated ({reply['id']}, {reply['question']})")
        answers = [a for a in reply["answer"] if a["type"] == atype]
        checks.expect(bool(answers) and (data is None or any(a["data"] == data for a in answers)),
                      f"{what}: answer {data or 'present'} (got {reply['answer']})")
        checks.expect(legacy_form(reply), f"{what}: class IN and TTL <= 10 on every record ({reply})")
    types = {a["data"] for a in probe(lab_, "query", LIB4, "_services._dns-sd._udp.local", "PTR").get("answer", [])}
    checks.expect(types == {f"{s['type']}.local." for s in SERVICES}, f"the enumeration answer lists both types ({types})")

    # The C library's stub resolver, pointed at the library.
    for name, qtype, want in (("quenlith.local", "A", LIB4), ("quenlith.local", "AAAA", LIB6),
                              (f"{web['name']}.{web['type']}.local", "SRV", f"0 0 {web['port']} quenlith.local")):
        r = lab_.run("peer", [args.stub_resolve, LIB4, "5353", name, qtype], timeout=60)
        rows = [line.split(" ", 4) for line in r.stdout.splitlines()]
        ok = r.returncode == 0 and any(len(x) == 5 and x[2] == "1" and int(x[3]) <= 10 and x[4] == want for x in rows)
        checks.expect(ok, f"res_nquery {name} {qtype}: {want}, class IN, TTL <= 10 "
                          f"(rc {r.returncode}, {r.stdout.strip()!r} {r.stderr.strip()!r})")

    # What stays mDNS: the multicast copy of that legacy query, and the
    # unicast reply to a querier on port 5353. The queries above multicast
    # the address within the last second, and a record is multicast again
    # only a second after that (RFC 6762, section 6): the query is repeated
    # until the second has passed and its copy comes, each time answered.
    qid = 0x6161
    mark = len(listener.seen)
    copy = []
    deadline = time.monotonic() + 10
    while not copy and time.monotonic() < deadline:
        reply = probe(lab_, "query", LIB4, "quenlith.local", "A", qid)
        checks.expect("error" not in reply and reply.get("answer"), f"the repeated legacy query is answered ({reply})")
        copy = listener.wait_for(lambda ls: [m for m in listener.json_rows(ls[mark:]) if m.get("id") == qid], 0.5)
    checks.expect(bool(copy), "the legacy query also draws a multicast copy")
    if copy:
        m = copy[0]
        checks.expect(m["question"] == [] and m["answer"] and all(a["class"] == 0x8001 and a["ttl"] == 120 for a in m["answer"]),
                      f"the multicast copy keeps the mDNS form: no question, cache-flush set, TTL 120 ({m})")
    m = probe(lab_, "mdns", LIB4, PEER4, "quenlith.local", "A", 0x6262)
    checks.expect("error" not in m and m["question"] == [] and m["answer"] and
                  all(a["class"] == 0x8001 and a["ttl"] == 120 for a in m["answer"]),
                  f"a query from port 5353 gets the mDNS form by unicast ({m})")
    drv.rc("stop")


if __name__ == "__main__":
    lab.main(body)
