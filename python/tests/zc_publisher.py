# SPDX-License-Identifier: MIT
"""A python-zeroconf publisher driven by JSON lines on stdin, for the package's tests.

    zc_publisher.py ADDR

ADDR is the IPv4 address of the interface zeroconf is limited to. Each input
line is one command; each is answered with one JSON line once done (a
property's value null publishes the key alone, {"base64": ...} those bytes):

    {"op": "register"|"update", "type": "_x._tcp.local.", "name": "Inst",
     "port": 1, "server": "host.local.", "address": "10.0.0.2", "properties": {...}}
    {"op": "unregister", "type": ..., "name": ...}     goodbyes for that service
    {"op": "quit"}

Run with Debian's /usr/bin/python3 (python3-zeroconf).
"""

import base64
import json
import socket
import sys

from zeroconf import ServiceInfo, Zeroconf


def value(v):
    """A property as zeroconf takes it: null a key alone, {"base64": ...} bytes, anything else as given."""
    if isinstance(v, dict) and "base64" in v:
        return base64.b64decode(v["base64"])
    return v


def info(cmd):
    properties = {k: value(v) for k, v in cmd.get("properties", {}).items()}
    return ServiceInfo(cmd["type"], f"{cmd['name']}.{cmd['type']}", port=int(cmd.get("port", 0)),
                       server=cmd.get("server"), addresses=[socket.inet_aton(cmd["address"])] if "address" in cmd else [],
                       properties=properties)


def main():
    zc = Zeroconf(interfaces=[sys.argv[1]])
    services = {}
    print(json.dumps({"event": "ready"}), flush=True)
    try:
        for line in sys.stdin:
            cmd = json.loads(line)
            op = cmd["op"]
            if op == "quit":
                break
            key = (cmd["type"], cmd["name"])
            if op == "register":
                services[key] = info(cmd)
                zc.register_service(services[key])
            elif op == "update":
                services[key] = info(cmd)
                zc.update_service(services[key])
            elif op == "unregister":
                zc.unregister_service(services.pop(key))
            print(json.dumps({"event": op, "name": cmd["name"]}), flush=True)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
