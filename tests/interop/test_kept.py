# SPDX-License-Identifier: MIT
"""What the application holds, against real peers.

  * avahi-daemon holds the instance name "Avahi Web" first (avahi-publish):
    the library renames its service, tells so in its events and status
    report, and the application changes and then withdraws that service by
    the name it gave; avahi-browse sees one instance of ours, with the new
    TXT, and then none. quenlith publish prints the name it took.
  * python-zeroconf publishes TXT strings that a joined text cannot carry:
    "semi=a;b", a key alone and a binary value. The library's reports (read
    through the C interface) and quenlith browse -p give them back exactly."""

import base64
import json
import signal

import lab
from lab import LIB4, PEER4

TYPE = "_http._tcp"
HELD = "Avahi Web"


def stats(drv):
    try:
        return json.loads(drv.cmd("stats"))
    except ValueError:
        return {}


def browse_ours(lab_):
    """avahi-browse's resolved rows of TYPE, other than avahi's own instance."""
    out = lab_.out("peer", ["avahi-browse", "-r", "-p", "-t", "-k", TYPE], timeout=60).splitlines()
    return [r for r in lab.avahi_rows(out) if r["event"] == "=" and r["proto"] == "IPv4" and r["name"] != HELD]


def avahi_holds_a_service_name(lab_, drv, checks):
    lab_.start_avahi(host_name="avahipeer")
    lab_.spawn("peer", ["avahi-publish", "-s", HELD, TYPE, "8080", "by=avahi"], log="avahi-publish.log")
    checks.expect(bool(lab.deadline_wait(lambda: "Established" in lab_.log("avahi-publish.log"), 20)),
                  f"avahi-publish establishes {HELD!r}")
    drv.publish("quenlith", [{"type": TYPE, "name": HELD, "port": 8081, "json": '{"v":"1"}'}])
    renamed = lab.deadline_wait(lambda: [s for s in stats(drv).get("services", []) if s.get("published") != HELD], 20,
                                0.2)
    checks.expect(bool(renamed) and renamed[0]["name"] == HELD and renamed[0]["published"] == f"{HELD} (2)",
                  f"the status report keeps the name asked for beside the one published ({stats(drv).get('services')})")
    events = json.loads(drv.cmd("events"))
    checks.expect({"kind": "service_renamed", "type": TYPE, "name": HELD, "published": f"{HELD} (2)"} in events,
                  f"a service_renamed event tells of it ({events})")

    # Changed by the name the application gave: the same instance, new TXT.
    checks.expect(drv.rc("service", TYPE, HELD, 8081, '{"v":"2"}') == 0, "mdns_add_service rewrites slot 0")
    checks.expect(len(stats(drv).get("services", [])) == 1, "no second service is registered")
    seen = lab.deadline_wait(lambda: (lambda rows: rows if [r["name"] for r in rows] == [f"{HELD} (2)"]
                                      and rows[0]["txt"] == {"v=2"} else None)(browse_ours(lab_)), 30, 0.5)
    checks.expect(bool(seen), f"avahi-browse sees one instance of ours, {HELD} (2), with v=2 ({browse_ours(lab_)})")

    # Withdrawn by that name too.
    checks.expect(drv.rc("remove", TYPE, HELD) == 0, "mdns_remove_service finds it by the name asked for")
    gone = lab.deadline_wait(lambda: browse_ours(lab_) == [], 30, 0.5)
    checks.expect(bool(gone), f"avahi-browse then sees none of ours ({browse_ours(lab_)})")
    drv.rc("stop")


def tool_prints_the_new_name(lab_, args, checks):
    if not args.quenlith:
        checks.note("no quenlith tool built: its rename line is not checked")
        return
    pub = lab_.spawn_lines("lib", [args.quenlith, "publish", "--hostname", "toolhost", "--addr", LIB4, "--interface",
                                   LIB4, "--service", TYPE, HELD, "8082", "--duration", "30"], log="quenlith-publish.err")
    want = f"another host uses the name {HELD}.{TYPE}.local; the service is now published as {HELD} (2).{TYPE}.local"
    checks.expect(bool(pub.wait_for(lambda ls: want in ls, 20)), f"quenlith publish prints {want!r} ({pub.seen[-5:]})")
    lab_.end(pub.proc, signal.SIGINT)


ZC_TXT = ["semi=a;b", "flag", "@bin=" + base64.b64encode(b"\x00\xff;,\\").decode()]
STRINGS = [b"semi=a;b", b"flag", b"bin=\x00\xff;,\\"]


def zeroconf_txt_read_back(lab_, args, checks):
    drv = lab_.driver(args.driver)
    drv.rc("iface", LIB4)
    drv.rc("browse_start")
    zc = lab_.zeroconf("peer", "publish", "_qtx._tcp.local.", "Exact Peer", "6100", "zcexact.local.", PEER4, *ZC_TXT)
    checks.expect(bool(zc.wait_for(lambda ls: any('"registered"' in l for l in ls), 30)),
                  "python-zeroconf publishes the TXT strings")
    drv.rc("query", "_qtx._tcp.local", 12)

    def resolved():
        rows = [r for r in json.loads(drv.cmd("resolved")) if r.get("instance") == "Exact Peer" and r.get("port")]
        return rows[0] if rows and rows[0].get("txt_strings") else None

    row = lab.deadline_wait(resolved, 20, 0.3)
    checks.expect(bool(row), "the resolved report has the instance with its TXT")
    if row:
        strings = [s.encode() if isinstance(s, str) else base64.b64decode(s["base64"]) for s in row["txt_strings"]]
        checks.expect(sorted(strings) == sorted(STRINGS), f"txt_strings are the strings as sent ({row['txt_strings']})")
        want = {"semi": "a;b", "flag": True, "bin": {"base64": base64.b64encode(b"\x00\xff;,\\").decode()}}
        checks.expect(row["txt"] == want, f"the txt object follows RFC 6763 section 6 ({row['txt']})")
    results = json.loads(drv.cmd("results"))
    rows = [r for r in results if r["rrtype"] == 16 and r["name"].lower() == "exact peer._qtx._tcp.local"]
    checks.expect(bool(rows) and len(rows[0]["txt_strings"]) == 3, f"the browse results keep the strings ({rows})")
    drv.rc("browse_stop")

    if not args.quenlith:
        checks.note("no quenlith tool built: browse -p is not checked")
        return
    # Bytes that are not UTF-8 pass through -p as they are: read them undecoded.
    out = lab_.run("lib", [args.quenlith, "browse", "-p", "--terminate", "--duration", "20", "_qtx._tcp"],
                   timeout=40, errors="surrogateescape").stdout.splitlines()
    # =;IFACE;PROTO;INSTANCE;TYPE;DOMAIN;HOST;ADDRESSES;PORT;TXT, as avahi-browse -p places them.
    resolved_lines = [l for l in out if l.startswith("=;") and l.split(";")[3:4] == ["Exact Peer"]]
    checks.expect(bool(resolved_lines), f"browse -p resolves the instance ({out})")
    if resolved_lines:
        checks.expect(resolved_lines[-1].split(";")[1] == lab.LIB_IF, f"browse -p names the link ({resolved_lines[-1]})")
        txt = resolved_lines[-1].split(";")[9]
        fields = set(txt.split(","))
        checks.expect(fields == {"semi=a\\059b", "flag", "bin=\\000\udcff\\059\\044\\092"},
                      f"browse -p writes the strings whole, ; , \\ and control bytes as \\DDD ({txt!r})")


def body(lab_, args, checks):
    avahi_holds_a_service_name(lab_, lab_.driver(args.driver), checks)
    tool_prints_the_new_name(lab_, args, checks)
    zeroconf_txt_read_back(lab_, args, checks)


if __name__ == "__main__":
    lab.main(body)
