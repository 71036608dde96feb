# SPDX-License-Identifier: MIT
"""Names that arrive intact, seen by real peers in the peer namespace.

  * An instance name of 40 x "ü" (80 bytes) is cut to one label of 31 whole
    characters: python-zeroconf browses and resolves exactly that name.
  * An instance name holding a dot ("Living Room.2") is one label:
    avahi-browse resolves it under its own name.
  * A subtype registered as "_qname._tcp,_printer" is browsable:
    python-zeroconf browsing "_printer._sub._qname._tcp.local." finds only
    the instance that registered it.
  * dig, a conventional resolver, asks for the dotted instance's SRV record
    and the reverse name of our address, and gets answers to the questions
    it asked."""

import lab
from lab import LIB4

TYPE = "_qname._tcp"
LONG = "ü" * 40
CUT = "ü" * 31
DOTTED = "Living Room.2"
SERVICES = [
    {"type": TYPE, "name": LONG, "port": 7301, "json": '{"k":"long"}'},
    {"type": TYPE + ",_printer", "name": DOTTED, "port": 7302, "json": '{"k":"dotted"}'},
]
SUBTYPE = f"_printer._sub.{TYPE}.local."


def avahi_name(text):
    """avahi-browse -p writes a dot inside a label as "\\." and other special
    characters as \\DDD."""
    return lab.avahi_unescape(text).replace("\\.", ".")


def body(lab_, args, checks):
    lab_.start_avahi()
    zc = lab_.zeroconf("peer", "browse", f"{TYPE}.local.", SUBTYPE)
    drv = lab_.driver(args.driver)
    drv.publish("quenlith", SERVICES)

    want = f"{CUT}.{TYPE}.local."
    found = zc.wait_for(lambda ls: [r for r in zc.json_rows(ls) if r.get("name") == want and r.get("resolved")
                                    and r.get("port") == 7301], 40)
    names = sorted({r["name"] for r in zc.json_rows() if r.get("name")})
    checks.expect(bool(found), f"python-zeroconf resolves the 80-byte name as 31 whole characters (saw {names})")
    checks.expect(not any("\ufffd" in n for n in names), "no replacement character in any name seen")

    under_sub = zc.wait_for(lambda ls: [r for r in zc.json_rows(ls) if r.get("type") == SUBTYPE], 30)
    sub_names = sorted({r["name"] for r in zc.json_rows() if r.get("type") == SUBTYPE})
    checks.expect(bool(under_sub) and sub_names == [f"{DOTTED}.{TYPE}.local."],
                  f"browsing {SUBTYPE} finds only {DOTTED} (saw {sub_names})")

    last = []

    def avahi_resolves_dotted():
        out = lab_.out("peer", ["avahi-browse", "-r", "-p", "-t", "-k", TYPE], timeout=60).splitlines()
        last[:] = [dict(r, name=avahi_name(r["name"])) for r in lab.avahi_rows(out)]
        return any(r["event"] == "=" and r["name"] == DOTTED and r.get("port") == 7302 for r in last)

    checks.expect(lab.deadline_wait(avahi_resolves_dotted, 40, 0.5),
                  f"avahi-browse resolves {DOTTED!r} as one label on port 7302 (rows: {last})")

    # dig warns and gives up on a reply whose question differs from its own.
    for name, rdtype, want in ((r"Living\032Room\.2._qname._tcp.local", "SRV", "0 0 7302 quenlith.local."),
                               ("1.0.78.10.in-addr.arpa", "PTR", "quenlith.local.")):
        r = lab_.run("peer", ["dig", f"@{LIB4}", "-p", "5353", name, rdtype, "+notcp", "+time=2", "+tries=3",
                              "+short"], timeout=60)
        checks.expect(r.stdout.strip() == want and "mismatch" not in r.stdout + r.stderr,
                      f"dig {name} {rdtype} gives {want!r} (got {r.stdout.strip()!r} {r.stderr.strip()!r})")


if __name__ == "__main__":
    lab.main(body)
