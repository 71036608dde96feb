# SPDX-License-Identifier: MIT
"""dnspython as a peer, run in the peer namespace with /usr/bin/python3.

    dns_probe.py query SERVER NAME TYPE [ID]
        A conventional query with dns.query.udp from an ephemeral port; dnspython
        itself rejects a reply that does not answer the question asked.
    dns_probe.py mdns SERVER BIND NAME TYPE ID
        The same question from BIND:5353, as an mDNS querier would ask it by
        unicast; the reply is read without dnspython's question check.
    dns_probe.py listen BIND [IFACE [queries]]
        Joins 224.0.0.251 on the interface of BIND (and ff02::fb on IFACE) and
        prints every response heard there, and with "queries" every query too,
        each with "at" (the wall clock), "from" (the sender's address), "qr"
        and "authority".

Each reply is printed as one JSON line: {"id", "flags", "question": [...],
"answer": [...], "additional": [...]} with records as
{"name", "type", "class", "ttl", "data"}, or {"error": "..."}.
"""

import json
import select
import socket
import struct
import sys
import time

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rdata
import dns.rdataclass
import dns.rdatatype

PORT = 5353


def rdata_text(rrset, rd):
    # dnspython keeps the RDATA of a class with the cache-flush bit opaque; read
    # it as IN (names in it may be compression pointers, which cannot be).
    if isinstance(rd, dns.rdata.GenericRdata):
        try:
            return dns.rdata.from_wire(dns.rdataclass.IN, rrset.rdtype, rd.data, 0, len(rd.data)).to_text()
        except dns.exception.DNSException:
            pass
    return rd.to_text()


def records(section):
    out = []
    for rrset in section:
        for rd in rrset:
            out.append({"name": rrset.name.to_text(), "type": dns.rdatatype.to_text(rrset.rdtype),
                        "class": int(rrset.rdclass), "ttl": rrset.ttl, "data": rdata_text(rrset, rd)})
    return out


def describe(msg):
    return {"id": msg.id, "flags": msg.flags,
            "question": [{"name": q.name.to_text(), "type": dns.rdatatype.to_text(q.rdtype), "class": int(q.rdclass)}
                         for q in msg.question],
            "answer": records(msg.answer), "additional": records(msg.additional)}


def emit(obj):
    print(json.dumps(obj), flush=True)


def query(server, name, rdtype, qid=None):
    q = dns.message.make_query(name, rdtype)
    if qid is not None:
        q.id = int(qid)
    try:
        emit(describe(dns.query.udp(q, server, port=PORT, timeout=3)))
    except (dns.exception.DNSException, OSError) as exc:
        emit({"error": f"{type(exc).__name__}: {exc}"})


def mdns_unicast(server, bind, name, rdtype, qid):
    q = dns.message.make_query(name, rdtype)
    q.id = int(qid)
    q.flags = 0
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((bind, PORT))  # a unicast address: the group's datagrams do not come here
    s.settimeout(3)
    s.sendto(q.to_wire(), (server, PORT))
    try:
        while True:
            data, _ = s.recvfrom(9000)
            reply = dns.message.from_wire(data)
            if reply.id == q.id:
                emit(describe(reply))
                return
    except (socket.timeout, dns.exception.DNSException) as exc:
        emit({"error": f"{type(exc).__name__}: {exc}"})


def listen(bind, iface=None, queries=False):
    """Prints the group's responses on the link of bind (and, given its
    interface, on ff02::fb there too); with queries, the queries as well."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("224.0.0.251", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton(bind)))
    socks = [s]
    if iface:
        index = socket.if_nametoindex(iface)
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s6.bind(("ff02::fb", PORT, 0, index))
        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                      socket.inet_pton(socket.AF_INET6, "ff02::fb") + struct.pack("@I", index))
        socks.append(s6)
    emit({"ready": True})
    while True:
        for ready in select.select(socks, [], [])[0]:
            data, sender = ready.recvfrom(9000)
            origin = sender[0].split("%")[0]
            try:
                msg = dns.message.from_wire(data)
            except dns.exception.DNSException as exc:
                emit({"from": origin, "error": f"{type(exc).__name__}: {exc}"})
                continue
            if queries or msg.flags & dns.flags.QR:
                emit(dict(describe(msg), **{"at": time.time(), "from": origin, "qr": bool(msg.flags & dns.flags.QR),
                                            "authority": records(msg.authority)}))


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "query":
        query(*args)
    elif mode == "mdns":
        mdns_unicast(*args)
    elif mode == "listen":
        listen(args[0], args[1] if len(args) > 1 else None, "queries" in args[2:])
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
