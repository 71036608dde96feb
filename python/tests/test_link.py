# SPDX-License-Identifier: MIT
"""The package on a real link, with python-zeroconf as the independent peer in
the other namespace: it sees what a Responder publishes, changes and withdraws;
a Browser sees what it publishes, changes and withdraws, as typed services and
events, blocking and with asyncio."""

import asyncio
import subprocess

import lab
import pytest
from lab import LIB4, LIB6, PEER4

from quenlith_mdns import (ARecord, Browser, EventKind, HostRenamed, PtrRecord, Responder, RRType, Service,
                           ServiceRenamed, SrvRecord, TxtRecord, has_feature)


def zc_rows(zc, start, name, pred, timeout):
    """Rows of zc_peer.py for one instance, from line start on, once one satisfies pred."""
    def matching(lines):
        rows = [r for r in zc.json_rows(lines[start:]) if r.get("name") == name]
        return rows if any(pred(r) for r in rows) else []
    return zc.wait_for(matching, timeout)


def next_event(events, pred):
    """The first event from the iterator that satisfies pred, or None when it ends."""
    return next((e for e in events if pred(e)), None)


@pytest.mark.zc_types("_qpy._tcp.local.")
def test_responder_seen_by_zeroconf(zc_browser):
    zc = zc_browser
    name = "Python Web._qpy._tcp.local."
    with Responder("pyhost", address=LIB4, address6=LIB6, interface=LIB4) as responder:
        responder.add_service("_qpy._tcp", "Python Web", 8080, {"path": "/py", "v": 1})
        found = zc_rows(zc, 0, name, lambda r: r.get("resolved") and r.get("server") == "pyhost.local."
                        and r.get("port") == 8080 and LIB4 in r.get("addresses", [])
                        and r.get("properties") == {"path": "/py", "v": "1"}, 30)
        assert found, f"python-zeroconf did not resolve {name}: {zc.json_rows()[-3:]}"

        start = len(zc.seen)
        responder.add_service("_qpy._tcp", "Python Web", 8080, {"path": "/py", "v": 2})
        changed = zc_rows(zc, start, name, lambda r: r["event"] == "update"
                          and r.get("properties", {}).get("v") == "2", 20)
        assert changed, f"python-zeroconf saw no TXT change: {zc.json_rows(zc.seen[start:])}"

        start = len(zc.seen)
        if has_feature("remove_service"):
            responder.remove_service("_qpy._tcp", "Python Web")
        else:
            responder.clear_services()
        gone = zc_rows(zc, start, name, lambda r: r["event"] == "remove", 15)
        assert gone, f"python-zeroconf did not drop {name}: {zc.json_rows(zc.seen[start:])}"


def peer_service(name, type_, port, properties):
    return dict(type=f"{type_}.local.", name=name, port=port, server="zcpeer.local.", address=PEER4,
                properties=properties)


def test_browser_sees_zeroconf_service(zc_publisher):
    svc = peer_service("Zeroconf Peer", "_qzc._tcp", 9123, {"room": "lab 7", "n": "5"})
    with Browser(["_qzc._tcp"]) as browser:
        zc_publisher.send(op="register", **svc)
        got = browser.wait_for(lambda s: s.instance == "Zeroconf Peer" and s.resolved and bool(s.txt), 30)
        assert got == Service(instance="Zeroconf Peer", type="_qzc._tcp", host="zcpeer.local", port=9123,
                              txt={"room": b"lab 7", "n": b"5"}, addresses=(PEER4,))
        assert got.name == "Zeroconf Peer._qzc._tcp.local"
        assert got.sender == PEER4
        if has_feature("set_interfaces"):  # a 1.6 library says where it heard the service
            assert (got.interface, got.family) == (lab.LIB_IF, 4)
            assert got.key == ("zeroconf peer", "_qzc._tcp", lab.LIB_IF)

        by_type = {type(r): r for r in browser.records() if r.name.lower().startswith(("zeroconf peer", "zcpeer",
                                                                                        "_qzc"))}
        assert by_type[PtrRecord].target == "Zeroconf Peer._qzc._tcp.local"
        assert (by_type[SrvRecord].port, by_type[SrvRecord].target) == (9123, "zcpeer.local")
        assert by_type[TxtRecord].txt == {"room": b"lab 7", "n": b"5"}
        assert by_type[ARecord].address == PEER4
        assert all(r.ttl > 0 and r.sender == PEER4 for r in by_type.values())
        if has_feature("set_interfaces"):
            assert all((r.interface, r.family) == (lab.LIB_IF, 4) for r in by_type.values())

        events = browser.events(timeout=30)
        first = next(events)
        assert (first.kind, first.service) == (EventKind.ADDED, got)

        zc_publisher.send(op="update", **dict(svc, properties={"room": "lab 7", "n": "6"}))
        changed = next_event(events, lambda e: e.kind is EventKind.CHANGED and e.service.txt.get("n") == b"6")
        assert changed is not None and changed.service.port == 9123

        zc_publisher.send(op="unregister", **svc)
        removed = next_event(events, lambda e: e.kind is EventKind.REMOVED)
        assert removed is not None and removed.service.instance == "Zeroconf Peer"
        assert browser.services() == []


def test_browser_reads_txt_exactly_as_zeroconf_sent_it(zc_publisher):
    # RFC 6763 section 6: a value may hold ";" and any bytes, a key may stand alone.
    svc = peer_service("Exact Peer", "_qtx._tcp", 6100,
                       {"semi": "a;b", "flag": None, "bin": {"base64": "AP8K"}, "empty": ""})
    with Browser(["_qtx._tcp"]) as browser:
        zc_publisher.send(op="register", **svc)
        got = browser.wait_for(lambda s: s.instance == "Exact Peer" and s.resolved and bool(s.txt), 30)
        assert got.txt == {"semi": b"a;b", "flag": None, "bin": b"\x00\xff\n", "empty": b""}
        assert got.txt_text["semi"] == "a;b"
        txt = next(r for r in browser.records() if isinstance(r, TxtRecord) and r.name == got.name)
        assert sorted(txt.strings) == sorted([b"semi=a;b", b"flag", b"bin=\x00\xff\n", b"empty="])


def test_browser_async_events(zc_publisher):
    svc = peer_service("Async Peer", "_qaio._udp", 5544, {"mode": "async"})

    async def first_resolved(browser):
        events = browser.aevents(timeout=30)
        try:
            async for event in events:
                if event.kind is not EventKind.REMOVED and event.service.resolved and event.service.txt:
                    return event
        finally:
            await events.aclose()
        return None

    async def run():
        async with Browser(["_qaio._udp"]) as browser:
            waiting = asyncio.ensure_future(first_resolved(browser))
            await asyncio.get_running_loop().run_in_executor(None, lambda: zc_publisher.send(op="register", **svc))
            return await waiting

    event = asyncio.run(run())
    assert event is not None, "async for gave no resolved service"
    assert (event.service.instance, event.service.port, event.service.txt, event.service.addresses) == \
        ("Async Peer", 5544, {"mode": b"async"}, (PEER4,))


def test_browser_shares_a_running_responder(zc_publisher):
    svc = peer_service("Shared Peer", "_qsh._tcp", 7001, {"k": "v"})
    with Responder("pyshared", address=LIB4, interface=LIB4) as responder, Browser(["_qsh._tcp"]) as browser:
        responder.add_service("_qmine._tcp", "Mine", 7002)
        zc_publisher.send(op="register", **svc)
        got = browser.wait_for(lambda s: s.instance == "Shared Peer" and s.resolved, 30)
        assert (got.port, got.addresses) == (7001, (PEER4,))
        assert responder.stats().browsing


def test_browser_query_resolves_a_service_announced_before_it(zc_publisher):
    # Announced while nobody browsed: only asking brings the records.
    svc = peer_service("Asked Peer", "_qask._tcp", 6001, {"asked": "yes"})
    zc_publisher.send(op="register", **svc)
    with Browser(["_qask._tcp"], clear_cache=True) as browser:
        events = browser.events(timeout=30)
        browser.query("_qask._tcp.local", RRType.PTR)
        added = next_event(events, lambda e: e.kind is EventKind.ADDED)
        assert added is not None and added.service.instance == "Asked Peer"
        if not added.service.resolved:
            browser.query("Asked Peer._qask._tcp.local", RRType.SRV)
            browser.query("Asked Peer._qask._tcp.local", RRType.TXT)
            browser.query("zcpeer.local", RRType.A)
        got = browser.wait_for(lambda s: s.instance == "Asked Peer" and s.resolved and bool(s.txt), 30)
        assert (got.host, got.port, got.txt, got.addresses) == ("zcpeer.local", 6001, {"asked": b"yes"}, (PEER4,))


def test_responder_reports_a_rename_as_a_typed_event(zc_publisher):
    with Responder("pyclash", address=LIB4, interface=LIB4) as responder:
        events = responder.events(timeout=30)
        # python-zeroconf announces an address of its own for the same host name.
        zc_publisher.send(op="register", **dict(peer_service("Clash", "_qcl._tcp", 6002, {}),
                                                server="pyclash.local."))
        renamed = next((e for e in events if isinstance(e, HostRenamed)), None)
        assert renamed is not None and renamed.label != "pyclash"
        assert responder.stats().hostname == renamed.label


def test_responder_keeps_a_renamed_service_by_its_own_name(zc_publisher):
    # python-zeroconf holds the instance name first; ours is renamed and stays ours by the name we gave.
    zc_publisher.send(op="register", **peer_service("Held Name", "_qrn._tcp", 6200, {}))
    with Responder("pyrename", address=LIB4, interface=LIB4) as responder:
        events = responder.events(timeout=30)
        responder.add_service("_qrn._tcp", "Held Name", 6201, {"v": "1"})
        renamed = next((e for e in events if isinstance(e, ServiceRenamed)), None)
        assert renamed == ServiceRenamed(type="_qrn._tcp", name="Held Name", published="Held Name (2)")
        assert responder.published_name("_qrn._tcp", "Held Name") == "Held Name (2)"
        assert [(s.name, s.published) for s in responder.stats().services] == [("Held Name", "Held Name (2)")]
        assert responder.add_service("_qrn._tcp", "Held Name", 6201, {"v": "2"}) == 0
        assert [(s.published, s.txt) for s in responder.stats().services] == [("Held Name (2)", {"v": "2"})]
        responder.remove_service("_qrn._tcp", "Held Name")
        assert responder.stats().services == ()


def test_the_lab_is_private():
    # The library speaks on whatever this process can reach: make sure that
    # is the lab's link and nothing else.
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    names = {line.split(":")[1].strip().split("@")[0] for line in links.splitlines()}
    assert names == {"lo", lab.LIB_IF}


def test_responder_reports_its_link_and_runs_on_the_interfaces_named():
    if not has_feature("set_interfaces"):
        pytest.skip("the library has no mdns_set_interfaces (before 1.6)")
    from quenlith_mdns import stats
    with Responder("linkhost", address=LIB4, interfaces=[lab.LIB_IF]) as responder:
        links = stats().links
        assert [(l.name, l.joined4, l.joined6) for l in links] == [(lab.LIB_IF, True, True)], links
        assert stats().interfaces == (lab.LIB_IF,)
        assert LIB4 in lab.deadline_wait(lambda: [a for l in stats().links for a in l.published if a == LIB4], 5)
        responder.set_interfaces(["nosuchif"])
        assert lab.deadline_wait(lambda: stats().links == (), 5), stats().links
        with pytest.raises(ValueError):
            responder.set_interfaces(["a,b"])
        responder.set_interfaces(None)
        assert lab.deadline_wait(lambda: [l.name for l in stats().links] == [lab.LIB_IF], 5), stats().links
