# SPDX-License-Identifier: MIT
"""Every link of the host: the library in a namespace with two links to two
other hosts, each with avahi-daemon and a listener of its own.

    peer  qp0 10.78.0.2  <-veth->  ql0 10.78.0.1, fd00:78::1  library
    peer2 qp1 10.79.0.2  <-veth->  ql1 10.79.0.1                 namespace

IPv6 link-local addresses on every end. The library runs on every link (no
interface or address set); each link's listener must hear from it only that
link's addresses, from that link's addresses, and each avahi-daemon must
resolve it to its own link's address, whatever the routes of the library's
host say:

    two links        the lab's multicast route on ql0, none on ql1
    no routes        no route at all beyond the two subnets
    default elsewhere   the default route and the multicast route on ql1
    IPv6 stop        `quenlith publish` without --addr6: avahi-browse lists the
                     service, and 5 s after the stop lists nothing of it
    link added       ql1 made while running: probed and announced there;
                     its IPv4 address removed: goodbyes; the link deleted:
                     gone from the interfaces report

With --table N the setups run N times with the library and then with
avahi-daemon as the publisher in the same topology, and a table of what each
link heard is printed; no check fails the run then.
"""

import argparse
import json
import os
import signal
import sys
import time

import lab
from lab import LIB4, LIB6, LIB_IF, PEER4, PEER_IF

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "dns_probe.py")

LIB4_2, PEER4_2 = "10.79.0.1", "10.79.0.2"
LIB_IF2, PEER_IF2 = "ql1", "qp1"
SERVICE = {"type": "_qtest._tcp", "name": "Linked Web", "port": 8080, "json": '{"path":"/"}'}

# Each peer's avahi-daemon publishes one service by the same name: two rows
# for the library's browser, one on each link.
PEER_SERVICE = """<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Peer Web</name>
  <service><type>_qpeer._tcp</type><port>7070</port></service>
</service-group>
"""

AVAHI_SERVICE = f"""<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>{SERVICE['name']}</name>
  <service><type>{SERVICE['type']}</type><port>{SERVICE['port']}</port><txt-record>path=/</txt-record></service>
</service-group>
"""


class Link:
    def __init__(self, side, lib_if, peer_if, lib4, peer4):
        self.side, self.lib_if, self.peer_if, self.lib4, self.peer4 = side, lib_if, peer_if, lib4, peer4
        self.addrs = set()  # the library host's addresses on this link
        self.listener = None

    def __str__(self):
        return f"{self.lib_if}"


def link_local(lab_, side, ifname):
    out = lab_.out(side, ["ip", "-6", "-o", "addr", "show", "dev", ifname, "scope", "link"])
    for line in out.splitlines():
        if "tentative" not in line:
            words = line.split()
            return words[words.index("inet6") + 1].split("/")[0]
    return ""


def make_link2(lab_, link, with_lib_address=True):
    """The veth pair of the second link, its far end configured; the near end
    too unless the caller brings it up later."""
    lab_._sh("lib", f"ip link add {link.lib_if} type veth peer name {link.peer_if} netns {lab_.sides[link.side]}")
    lab_._sh(link.side, f"""
        sysctl -qw net.ipv6.conf.{link.peer_if}.accept_dad=0
        ip link set {link.peer_if} up
        ip addr add {link.peer4}/24 dev {link.peer_if}
        ip route add 224.0.0.0/4 dev {link.peer_if}
    """)
    lab_._sh("lib", f"sysctl -qw net.ipv6.conf.{link.lib_if}.accept_dad=0")
    if with_lib_address:
        bring_up_lib_end(lab_, link)


def bring_up_lib_end(lab_, link):
    lab_._sh("lib", f"ip link set {link.lib_if} up && ip addr add {link.lib4}/24 dev {link.lib_if}")
    for side, ifname in (("lib", link.lib_if), (link.side, link.peer_if)):
        if not lab.deadline_wait(lambda: link_local(lab_, side, ifname), 10):
            raise RuntimeError(f"no IPv6 link-local address on {ifname}")
    link.addrs = {link.lib4, link_local(lab_, "lib", link.lib_if)}


def start_listener(lab_, link):
    if link.listener is not None:
        lab_.end(link.listener.proc)
    link.listener = lab_.spawn_lines(link.side, [lab.PYTHON, PROBE, "listen", link.peer4, link.peer_if, "queries"],
                                     log=f"listen-{link.peer_if}.err")
    if not link.listener.wait_for(lambda ls: ls, 15):
        raise RuntimeError(f"the listener on {link.peer_if} did not start")


def heard(link, mark, us):
    """What the link's listener heard from the publisher's host (any of its
    addresses, us) since mark: the sources, and the address records as
    (type, address, ttl) from every section."""
    sources, records, probes = set(), set(), 0
    for m in link.listener.json_rows(link.listener.seen[mark:]):
        if m.get("from") not in us:
            continue
        sources.add(m["from"])
        if not m.get("qr") and m.get("authority"):
            probes += 1
        for r in m.get("answer", []) + m.get("additional", []) + m.get("authority", []):
            if r["type"] in ("A", "AAAA"):
                records.add((r["type"], r["data"], r["ttl"]))
    return sources, records, probes


def probed_first(link, mark, us):
    """Whether the first thing the link heard from us was a probe (a query
    with authority records), before any response."""
    for m in link.listener.json_rows(link.listener.seen[mark:]):
        if m.get("from") in us and "qr" in m:
            return not m["qr"] and bool(m.get("authority"))
    return False


def addresses(records, live=True):
    return {data for _, data, ttl in records if (ttl > 0) == live}


class Run:
    """One publisher (ours or avahi-daemon) through the setups; keeps per setup
    and link what was heard, for the checks and the table."""

    def __init__(self, lab_, args, checks, links, publisher):
        self.lab, self.args, self.checks, self.links = lab_, args, checks, links
        self.publisher = publisher  # "quenlith" or "avahi"
        self.host = "quenlith" if publisher == "quenlith" else "avahihost"
        self.rows = []
        self.proc = None
        self.driver = None

    @property
    def us(self):
        """Every address the publisher's host has now."""
        return {LIB6}.union(*(link.addrs for link in self.links))

    def labels(self):
        """Names for the link-local addresses, which change with each link made."""
        return {a: f"fe80:{link.lib_if}" for link in self.links for a in link.addrs if a.startswith("fe80:")}

    # ---- the publisher ----------------------------------------------------------
    def start(self, tool=False):
        if self.publisher == "avahi":
            self.proc = self.lab.start_avahi(self.host, side="lib", interfaces=",".join(l.lib_if for l in self.links),
                                             services={"linked.service": AVAHI_SERVICE})
        elif tool:
            self.proc = self.lab.spawn("lib", [self.args.quenlith, "publish", "--hostname", self.host, "--service",
                                               SERVICE["type"], SERVICE["name"], str(SERVICE["port"]), SERVICE["json"]],
                                       log="quenlith-publish.log")
        else:
            if self.driver is None:
                self.driver = self.lab.driver(self.args.driver)
                self.driver.rc("hostname", self.host)
                self.driver.rc("addr6", "-")  # each link's own IPv6 addresses
                self.driver.rc("service", SERVICE["type"], SERVICE["name"], SERVICE["port"], SERVICE["json"])
            self.driver.rc("start", 5353)

    def stop(self):
        if self.proc is not None:
            self.lab.end(self.proc, sig=signal.SIGINT if self.publisher == "quenlith" else signal.SIGTERM)
            self.proc = None
        elif self.driver is not None:
            self.driver.rc("stop")

    # ---- what the links heard -----------------------------------------------------
    def expect(self, cond, what):
        """A check of the library's run; avahi-daemon's runs are only measured."""
        if self.publisher == "quenlith" and not self.args.table:
            return self.checks.expect(cond, what)
        return cond

    def resolve(self, link):
        got = {}
        for flag in ("-4", "-6"):
            r = self.lab.run(link.side, ["avahi-resolve", flag, "-n", f"{self.host}.local"], timeout=30)
            words = r.stdout.split()
            got[flag] = words[1] if len(words) == 2 else ""
        return got

    def answered(self, setup, links=None, marks=None):
        """Waits until every link heard the publisher's A record of its own
        address, asks that link's avahi-daemon, and checks what each heard."""
        for link in links or self.links:
            mark = marks[link.side] if marks else 0
            lab.deadline_wait(lambda: link.lib4 in addresses(heard(link, mark, self.us)[1]), 10, 0.2)
            got = self.resolve(link)
            sources, records, probes = heard(link, mark, self.us)
            live = addresses(records)
            row = {"setup": setup, "link": link.lib_if, "publisher": self.publisher, "heard": live,
                   "sources": sources, "resolved": got, "probes": probes, "goodbyes": set(), "labels": self.labels()}
            self.rows.append(row)
            where = f"{setup}, {self.publisher} on {link.lib_if}"
            self.expect(link.lib4 in live and any(":" in a for a in live & link.addrs),
                        f"{where}: the link heard A {link.lib4} and an AAAA of its own (heard {sorted(live)})")
            self.expect(live <= link.addrs and sources <= link.addrs,
                        f"{where}: every address record and source heard there is of that link "
                        f"(records {sorted(live - link.addrs)}, sources {sorted(sources - link.addrs)} are not)")
            self.expect(got["-4"] == link.lib4 and got["-6"] in link.addrs,
                        f"{where}: avahi-daemon there resolves {self.host}.local to {link.lib4} and an IPv6 "
                        f"address of that link (got {got})")

    def goodbyes(self, marks, links=None):
        """After a stop: each link hears TTL 0 for its own addresses and none other."""
        for link in links or self.links:
            got = lab.deadline_wait(lambda: addresses(heard(link, marks[link.side], self.us)[1], live=False)
                                    >= {link.lib4}, 5, 0.2)
            gone = addresses(heard(link, marks[link.side], self.us)[1], live=False)
            for row in self.rows[::-1]:
                if row["link"] == link.lib_if:
                    row["goodbyes"] = gone
                    break
            self.expect(got and gone <= link.addrs,
                        f"{self.rows[-1]['setup']}, {self.publisher}: {link.lib_if} hears goodbyes for its own "
                        f"addresses only (heard TTL 0 for {sorted(gone)})")

    def marks(self):
        return {link.side: len(link.listener.seen) for link in self.links if link.listener}

    # ---- the setups -----------------------------------------------------------------
    def setup(self, name, routes):
        self.lab._sh("lib", routes)
        marks = self.marks()
        self.start()
        self.answered(name, marks=marks)
        marks = self.marks()
        self.stop()
        self.goodbyes(marks)

    def routes_setups(self):
        self.setup("two links", f"ip route replace 224.0.0.0/4 dev {LIB_IF}")
        self.setup("no routes", f"ip route del 224.0.0.0/4 dev {LIB_IF}")
        self.setup("default elsewhere",
                   f"ip route add default via {PEER4_2} dev {LIB_IF2} && ip route add 224.0.0.0/4 dev {LIB_IF2}")
        self.lab._sh("lib", f"ip route del default && ip route del 224.0.0.0/4 dev {LIB_IF2}")

    def browse_rows(self, link):
        out = self.lab.out(link.side, ["avahi-browse", "-a", "-r", "-p", "-t", "-k"], timeout=60)
        return [r for r in lab.avahi_rows(out.splitlines()) if r["name"] == SERVICE["name"]]

    def ipv6_stop(self):
        """The service published without an IPv6 address: what avahi-browse on
        each link lists while it runs, and 5 s after the stop."""
        self.start(tool=True)
        for link in self.links:
            rows = lab.deadline_wait(lambda: [r for r in self.browse_rows(link) if r["event"] == "="], 30, 0.5)
            listed = sorted({(r["proto"], r.get("address", "")) for r in rows})
            self.rows.append({"setup": "IPv6 stop", "link": link.lib_if, "publisher": self.publisher,
                              "listed": listed, "after": None, "labels": self.labels()})
            self.expect(any(r.get("address") in link.addrs for r in rows),
                        f"IPv6 stop, {self.publisher} on {link.lib_if}: avahi-browse -r resolves {SERVICE['name']} to "
                        f"an address of that link (resolved {listed})")
        self.stop()
        stopped = time.monotonic()
        for link in self.links:
            while True:
                left = self.browse_rows(link)
                if not left or time.monotonic() - stopped >= 5:
                    break
                time.sleep(0.3)
            row = [r for r in self.rows if r["setup"] == "IPv6 stop" and r["link"] == link.lib_if][-1]
            row["after"] = sorted({(r["event"], r["proto"]) for r in left})
            self.expect(not left, f"IPv6 stop, {self.publisher} on {link.lib_if}: 5 s after the stop avahi-browse "
                                  f"lists nothing of {SERVICE['name']} (lists {row['after']})")

    def link_added(self, link2):
        """ql1 goes, the publisher starts on ql0 alone, then ql1 comes back."""
        self.lab._sh("lib", f"ip link del {link2.lib_if}")
        self.start()
        make_link2(self.lab, link2, with_lib_address=False)
        start_listener(self.lab, link2)
        marks = self.marks()
        bring_up_lib_end(self.lab, link2)
        self.answered("link added", links=[link2], marks=marks)
        row = self.rows[-1]
        self.expect(row["probes"] > 0 and probed_first(link2, marks[link2.side], self.us),
                    f"link added, {self.publisher}: {link2.lib_if} heard probes before the announcements "
                    f"({row['probes']} probe(s))")
        # Its IPv4 address removed: the link still carries IPv6, so the A
        # record's goodbye can go out there.
        marks = self.marks()
        self.lab._sh("lib", f"ip addr del {link2.lib4}/24 dev {link2.lib_if}")
        removed = time.time()
        got = lab.deadline_wait(lambda: link2.lib4 in addresses(heard(link2, marks[link2.side], self.us)[1], False),
                                5, 0.2)
        row["goodbyes"] = addresses(heard(link2, marks[link2.side], self.us)[1], False)
        self.expect(got, f"link added, {self.publisher}: removing {link2.lib4} from {link2.lib_if} sends its goodbye "
                         f"there (heard TTL 0 for {sorted(row['goodbyes'])})")
        # Our own burst built before the removal, heard back, names the lost
        # address: it is no other host's claim on the name.
        row["after removal"] = heard(link2, marks[link2.side], self.us)[0]
        # A copy on its way while the kernel drops the address may still go
        # out with another link's address; none may go once the library had
        # a moment to see the change (RFC 6762, 6.2).
        strays = [m["from"] for m in link2.listener.json_rows(link2.listener.seen[marks[link2.side]:])
                  if m.get("from") in self.us - link2.addrs and m.get("at", 0) > removed + 0.05]
        self.expect(not strays, f"link added, {self.publisher}: after the removal nothing reaches {link2.lib_if} "
                                f"from another link's address (heard from {sorted(set(strays))})")
        if self.driver is not None:
            status = json.loads(self.driver.cmd("stats"))
            self.expect(status["hostname"] == self.host and "host_renamed" not in self.driver.cmd("events"),
                        f"link added, {self.publisher}: the address removal leaves the host name {self.host} "
                        f"(now {status['hostname']})")
        self.lab._sh("lib", f"ip link del {link2.lib_if}")
        if self.driver is not None:
            gone = lab.deadline_wait(lambda: link2.lib_if not in self.driver.cmd("interfaces")
                                     and link2.lib_if not in self.driver.cmd("stats"), 5, 0.2)
            self.expect(gone, f"link added, {self.publisher}: {link2.lib_if} deleted is gone from the interfaces and "
                              f"status reports ({self.driver.cmd('stats')})")
        self.stop()
        make_link2(self.lab, link2)
        start_listener(self.lab, link2)

    def all(self, link2):
        self.routes_setups()
        if self.publisher == "avahi" or self.args.quenlith:
            self.ipv6_stop()
        else:
            self.checks.note("IPv6 stop not run: no quenlith tool was built")
        self.link_added(link2)
        if self.driver is not None:
            self.lab.end(self.driver.proc)


def table(rows, runs):
    print(f"\nWhat each link heard of the publisher, {runs} run(s); fe80:IF is the link-local address of IF")
    print("  heard: A/AAAA records heard on the link (TTL > 0); from: their sources; resolve: avahi-resolve -4/-6 "
          "there; bye: TTL 0 heard at the stop (link added: when ql1's IPv4 address went)")
    groups = {}
    for row in rows:
        def show(addrs):
            return ",".join(sorted(row["labels"].get(a, a) for a in addrs)) or "-"
        if row["setup"] == "IPv6 stop":
            listed = "; ".join(f"{proto} {show([a])}" for proto, a in row["listed"]) or "-"
            text = f"avahi-browse -r lists {listed} | 5 s after the stop: {row['after'] or 'nothing'}"
        else:
            text = (f"heard {show(row['heard'])} | from {show(row['sources'])} | resolve "
                    f"{show([row['resolved']['-4']])} {show([row['resolved']['-6']])} | bye {show(row['goodbyes'])}")
            if row["setup"] == "link added":
                text += f" | probes {row['probes']} | after: from {show(row.get('after removal', []))}"
        groups.setdefault((row["setup"], row["link"], row["publisher"]), []).append(text)
    for (setup, link, publisher), texts in groups.items():
        for text in sorted(set(texts)):
            print(f"{setup:17} {link:4} {publisher:8} {texts.count(text)}/{len(texts)}  {text}")


def browse_both_links(lab_, args, checks, links):
    """quenlith browse -p on the library's host: the peers' service on each
    link, with the link's name and the peer's addresses there, one row each."""
    out = lab_.run("lib", [args.quenlith, "browse", "-p", "--terminate", "--duration", "20", "_qpeer._tcp"],
                   timeout=40).stdout.splitlines()
    rows = [r for r in lab.avahi_rows(out) if r["name"] == "Peer Web"]
    for link in links:
        peer = {link.peer4, link_local(lab_, link.side, link.peer_if)} | ({lab.PEER6} if link.side == "peer" else set())
        mine = [r for r in rows if r["iface"] == link.lib_if]
        addrs = {a for r in mine if r["event"] == "=" for a in r["address"].split(",") if a}
        checks.expect({r["event"] for r in mine} == {"+", "="} and link.peer4 in addrs and addrs <= peer,
                      f"browse -p lists and resolves Peer Web on {link.lib_if} with the addresses of that link's "
                      f"peer only ({mine})")
    checks.expect({r["iface"] for r in rows} <= {link.lib_if for link in links},
                  f"browse -p names only the two links ({sorted({r['iface'] for r in rows})})")


def body(lab_, args, checks):
    link1 = Link("peer", LIB_IF, PEER_IF, LIB4, PEER4)
    link2 = Link("peer2", LIB_IF2, PEER_IF2, LIB4_2, PEER4_2)
    lab_.add_host("peer2")
    make_link2(lab_, link2)
    link1.addrs = {LIB4, LIB6, link_local(lab_, "lib", LIB_IF)}
    lab_.start_avahi("avahipeer", services={"peer.service": PEER_SERVICE})
    lab_.start_avahi("avahipeer2", side="peer2", interfaces=PEER_IF2, services={"peer.service": PEER_SERVICE})
    for link in (link1, link2):
        start_listener(lab_, link)
    if args.quenlith and not args.table:
        browse_both_links(lab_, args, checks, [link1, link2])
    rows = []
    publishers = ["quenlith", "avahi"] if args.table else ["quenlith"]
    for _ in range(args.table or 1):
        for publisher in publishers:
            run = Run(lab_, args, checks, [link1, link2], publisher)
            run.all(link2)
            rows += run.rows
    if args.table:
        table(rows, args.table)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--table", type=int, default=0)
    known, rest = parser.parse_known_args()
    sys.argv[1:] = rest

    def with_table(lab_, args, checks):
        args.table = known.table
        body(lab_, args, checks)

    lab.main(with_table)
