# SPDX-License-Identifier: MIT
"""python-zeroconf as a peer, run in the peer namespace with /usr/bin/python3.

    zc_peer.py ADDR browse TYPE...
        Browses the service types (e.g. "_qtest._tcp.local.") and prints one JSON
        object per line for every event, resolved where it can be:
        {"event": "add"|"update"|"remove", "type", "name", "server", "port",
         "addresses": [...], "properties": {...}}
    zc_peer.py ADDR publish TYPE NAME PORT SERVER HOSTADDR [KEY=VALUE|KEY|@KEY=BASE64...]
        Registers one service whose SRV points at SERVER with the address
        HOSTADDR (KEY alone: a key without a value; @KEY=BASE64: a value of
        those bytes), prints {"event": "registered"} and keeps it until stdin closes
        or says "quit"; then unregisters it (goodbyes) and prints
        {"event": "unregistered"}.

ADDR is the IPv4 address of the interface zeroconf is limited to.
"""

import base64
import json
import os
import queue
import socket
import sys

import zeroconf
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf


def emit(obj):
    print(json.dumps(obj), flush=True)


def text(b):
    return None if b is None else b.decode("utf-8", "replace")


def describe(zc, type_, name):
    info = zc.get_service_info(type_, name, timeout=3000)
    if info is None:
        return {"resolved": False}
    return {
        "resolved": True,
        "server": info.server,
        "port": info.port,
        "addresses": info.parsed_addresses(IPVersion.All),
        "properties": {text(k): text(v) for k, v in info.properties.items()},
    }


def browse(zc, types):
    events = queue.Queue()

    class Listener:
        def add_service(self, zc_, type_, name):
            events.put(("add", type_, name))

        def update_service(self, zc_, type_, name):
            events.put(("update", type_, name))

        def remove_service(self, zc_, type_, name):
            events.put(("remove", type_, name))

    ServiceBrowser(zc, types, Listener())
    while True:
        kind, type_, name = events.get()
        row = {"event": kind, "type": type_, "name": name}
        if kind != "remove":
            row.update(describe(zc, type_, name))
        emit(row)


def prop(text):
    if text.startswith("@"):
        key, value = text[1:].split("=", 1)
        return key, base64.b64decode(value)
    key, sep, value = text.partition("=")
    return key, (value if sep else None)


def publish(zc, type_, name, port, server, addr, props):
    # ZC_TTL: one lifetime in seconds for all its records, for expiry tests.
    ttl = {"host_ttl": int(os.environ["ZC_TTL"]), "other_ttl": int(os.environ["ZC_TTL"])} if "ZC_TTL" in os.environ else {}
    info = ServiceInfo(type_, f"{name}.{type_}", port=port, server=server,
                       addresses=[socket.inet_aton(addr)],
                       properties=dict(prop(p) for p in props), **ttl)
    zc.register_service(info)
    emit({"event": "registered"})
    for line in sys.stdin:
        if line.strip() == "quit":
            break
    zc.unregister_service(info)
    emit({"event": "unregistered"})


def main():
    addr, mode, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    zc = Zeroconf(interfaces=[addr])
    emit({"event": "ready", "version": zeroconf.__version__})
    try:
        if mode == "browse":
            browse(zc, args)
        else:
            type_, name, port, server, hostaddr = args[:5]
            publish(zc, type_, name, int(port), server, hostaddr, args[5:])
    finally:
        zc.close()


if __name__ == "__main__":
    main()
