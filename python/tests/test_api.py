# SPDX-License-Identifier: MIT
"""The package's own logic: errors carry the library's code and message, the
one-at-a-time guard, TXT checks, and the typed reports and their join."""

import json

import lab
import pytest
from lab import LIB4

import quenlith_mdns
from quenlith_mdns import (Browser, ErrorCode, EventKind, InUseError, MdnsError, NotAvailableError, Responder,
                           Service, Stats, has_feature)
from quenlith_mdns.model import diff_services, join_services, records_from_json
from quenlith_mdns.txt import txt_json


@pytest.fixture
def responder():
    r = Responder("pyerrors", address=LIB4)
    yield r
    r.close()


LIBRARY_REFUSALS = [
    (lambda r: r.add_service("", "x", 80), "mdns_add_service", "Service type cannot be empty (e.g. '_http._tcp')"),
    (lambda r: r.add_service("_http._tcp", "", 80), "mdns_add_service", "Service instance name cannot be empty"),
    (lambda r: r.add_service("_http._tcp", "x", 70000), "mdns_add_service", "Port must be between 1 and 65535"),
    # 2**32 + 80 must not wrap around to port 80 on its way into an int32_t.
    (lambda r: r.add_service("_http._tcp", "x", 2**32 + 80), "mdns_add_service", "Port must be between 1 and 65535"),
    (lambda r: r.set_hostname("a.b"), "mdns_set_hostname",
     "Hostname label cannot contain dots (provide label without .local)"),
    (lambda r: r.set_hostname("h" * 64), "mdns_set_hostname", "Hostname label exceeds maximum length (63 characters)"),
    (lambda r: r.set_address("10.0.0.300"), "mdns_set_addr", "Invalid IPv4 address format"),
    (lambda r: r.set_address6("fe80::zz"), "mdns_set_addr6", "Invalid IPv6 address: fe80::zz"),
    (lambda r: r.set_interface("10.9.9.9"), "mdns_set_interface",
     "Interface 10.9.9.9 is not an active non-loopback adapter"),
    (lambda r: r.start(port=70000), "mdns_start", "Invalid port specified"),
]


@pytest.mark.parametrize("act,function,message", LIBRARY_REFUSALS)
def test_library_refusal_raises_its_message(responder, act, function, message):
    with pytest.raises(MdnsError) as caught:
        act(responder)
    err = caught.value
    assert (err.code, err.function, err.message) == (ErrorCode.INVALID_ARGUMENT, function, message)
    assert message in str(err) and quenlith_mdns.last_error() == message
    assert not responder.running


@pytest.mark.parametrize("act,exc", [
    (lambda r: r.add_service("_http._tcp", "a\0b", 80), ValueError),  # C would see only "a"
    (lambda r: r.set_hostname("x\0y"), ValueError),
    (lambda r: r.add_service("_http._tcp", "x", "80"), TypeError),
    (lambda r: r.add_service("_http._tcp", "x", True), TypeError),
    (lambda r: r.add_service(b"_http._tcp", "x", 80), TypeError),
])
def test_python_side_refusals(responder, act, exc):
    with pytest.raises(exc):
        act(responder)
    assert responder.stats().services_count == 0


@pytest.mark.parametrize("act,exc,said", [
    # Cut to 63 bytes by the library without a word; the tool refuses it.
    (lambda r: r.add_service("_http._tcp", "w" * 64, 80), ValueError, "a DNS label holds at most 63"),
    (lambda r: r.add_service("_http._tcp", "\u00e9" * 32, 80), ValueError, "is 64 bytes long"),
    (lambda r: r.add_service("_http._tcp", "Tab\there", 80), ValueError, "holds a control character"),
    (lambda r: r.add_service("_http._tcp,_a\x1b", "x", 80), ValueError, "holds a control character"),
    (lambda r: r.remove_service("_http._tcp", "w" * 64), ValueError, "at most 63"),
    (lambda r: r.set_hostname("bell\a"), ValueError, "the host label holds a control character"),
])
def test_names_refused_as_the_tool_refuses_them(responder, act, exc, said):
    with pytest.raises(exc) as caught:
        act(responder)
    assert said in str(caught.value)
    assert responder.stats().services_count == 0


def test_names_the_tool_takes_are_taken(responder):
    assert responder.add_service("_http._tcp", "w" * 63, 80) >= 0
    assert responder.add_service("_http._tcp,_printer", "\u00e9" * 31 + "x", 80) >= 0
    assert responder.stats().services_count == 2


@pytest.mark.parametrize("types,exc,said", [
    (["http"], ValueError, "'http' is not a service type"),
    (["_http._tcp", "_http"], ValueError, "'_http' is not a service type"),
    (["_x._sub._http"], ValueError, "is not a service type"),
    (["_http._tcp.example.com"], ValueError, "is not a service type"),
    ("_http._tcp", TypeError, "not one string"),
    ([80], TypeError, "must be a str"),
])
def test_browser_types_refused_as_the_tool_refuses_them(types, exc, said):
    with pytest.raises(exc) as caught:
        Browser(types)
    assert said in str(caught.value)
    with Browser(["_http._tcp", "_HTTP._tcp.local.", "_printer._sub._ipp._tcp"]) as browser:  # nothing was claimed
        assert browser.types == ["_http._tcp", "_HTTP._tcp.local.", "_printer._sub._ipp._tcp"]


def test_start_twice_and_one_at_a_time(responder):
    responder.start()
    try:
        with pytest.raises(MdnsError) as caught:
            responder.start()
        assert (caught.value.code, caught.value.message) == (ErrorCode.ALREADY_RUNNING,
                                                             "mDNS responder is already running")
        with pytest.raises(InUseError):
            Responder()
        with Browser() as browser, pytest.raises(InUseError):
            Browser()
        assert not browser.running
    finally:
        responder.close()
    assert quenlith_mdns.stats().running is False and quenlith_mdns.stats().services_count == 0
    with Responder(address=LIB4) as again:  # the slot is free once the first one is closed
        assert again.running
    with pytest.raises(RuntimeError):
        again.add_service("_http._tcp", "late", 80)


def test_remove_service(responder):
    responder.add_service("_http._tcp", "One", 80)
    responder.add_service("_http._tcp", "Two", 81)
    if not has_feature("remove_service"):
        with pytest.raises(NotAvailableError, match="mdns_remove_service"):
            responder.remove_service("_http._tcp", "One")
        return
    responder.remove_service("_HTTP._tcp", "one")
    assert [s.name for s in responder.stats().services] == ["Two"]
    with pytest.raises(MdnsError) as caught:
        responder.remove_service("_http._tcp", "One")
    assert caught.value.code == ErrorCode.INVALID_ARGUMENT and caught.value.message


def test_stats_and_services_typed(responder):
    responder.add_service("_ipp._tcp", "Office Printer", 631, {"rp": "ipp/print", "n": 5, "color": True})
    responder.add_service("_http._tcp", "Office Web", 80)
    s = responder.stats()
    assert isinstance(s, Stats)
    assert (s.running, s.hostname, s.address, s.interface, s.address6, s.services_count) == \
        (False, "pyerrors", LIB4, None, None, 2)
    assert [(x.type, x.name, x.port, x.txt) for x in s.services] == [
        ("_ipp._tcp", "Office Printer", 631, {"rp": "ipp/print", "n": "5", "color": "true"}),
        ("_http._tcp", "Office Web", 80, {})]
    ifaces = quenlith_mdns.interfaces()
    assert [(i.name, i.ip, i.ip6) for i in ifaces] == [(lab.LIB_IF, LIB4, lab.LIB6)]


@pytest.mark.parametrize("txt,problem", [
    ({"": "x"}, "non-empty"),
    ({"a=b": "x"}, "without '='"),
    ({"k\u00e9y": "x"}, "printable ASCII"),
    ({'k"': "x"}, "quotation marks"),
    ({"k": "v" * 192}, "too long"),
    ({"k": b"\x00" * 192}, "too long"),
    ({"k" * 128: "v"}, "too long"),
    ({f"k{i}": "v" * 150 for i in range(7)}, "at most 1023"),
])
def test_txt_refusals(txt, problem):
    with pytest.raises(ValueError, match=problem):
        txt_json(txt)


def test_txt_accepted_forms():
    assert txt_json(None) is None
    assert json.loads(txt_json({"path": "/", "n": 5, "on": True, "raw": b"bytes", "u": "\u00fc"})) == \
        {"path": "/", "n": "5", "on": "true", "raw": "bytes", "u": "\u00fc"}
    assert txt_json({"k" * 63: "v" * 191}) is not None  # 255 bytes: one full TXT string
    # A key alone (None, as zeroconf takes it) is JSON true; bytes and text the library's reader would not
    # take as they stand go as base64 (RFC 6763 section 6.5: a value holds any bytes).
    assert json.loads(txt_json({"flag": None, "semi": "a;b", "bin": b"\x00\xff", "q": 'say "hi"',
                                "c": "line\nbreak", "b": "back\\slash"})) == \
        {"flag": True, "semi": "a;b", "bin": {"base64": "AP8="}, "q": {"base64": "c2F5ICJoaSI="},
         "c": {"base64": "bGluZQpicmVhaw=="}, "b": {"base64": "YmFja1xzbGFzaA=="}}


def row(name, rrtype, **kw):
    return dict({"name": name, "rrtype": rrtype, "ip": "", "port": 0, "target": "", "txt": "", "from": "10.0.0.9",
                 "last_seen": 1734876000000, "ttl": 120, "expires_in": 100}, **kw)


CACHE = [
    row("_services._dns-sd._udp.local", 12, target="_ipp._tcp.local"),
    row("_ipp._tcp.local", 12, target="Living Room\\.2._ipp._tcp.local"),  # a dot inside the instance label
    row("Living Room\\.2._IPP._tcp.local", 33, port=631, target="Printer.local"),
    row("living room\\.2._ipp._tcp.local", 16, txt="rp=ipp/print;color;empty=;semi=a;b",
        txt_strings=["rp=ipp/print", "color", "empty=", "semi=a;b", "RP=again", {"base64": "YmluPQD/"}]),
    row("printer.local", 1, ip="10.0.0.9"),
    row("printer.local", 28, ip="fd00::9"),
    row("_printer._sub._ipp._tcp.local", 12, target="Living Room\\.2._ipp._tcp.local"),
    row("_http._tcp.local", 12, target="Half Known._http._tcp.local"),
    row("Elsewhere.local", 1, ip="10.0.0.10"),
]


def test_join_rows_into_services():
    records = records_from_json(json.dumps(CACHE))
    assert [type(r).__name__ for r in records][2:6] == ["SrvRecord", "TxtRecord", "ARecord", "AaaaRecord"]
    printer, half = join_services(records)
    assert printer == Service(instance="Living Room.2", type="_ipp._tcp", host="Printer.local", port=631,
                              txt={"rp": b"ipp/print", "color": None, "empty": b"", "semi": b"a;b",
                                   "bin": b"\x00\xff"},
                              addresses=("10.0.0.9", "fd00::9"))
    assert printer.resolved and printer.name == "Living Room\\.2._ipp._tcp.local"
    assert printer.txt_text == {"rp": "ipp/print", "color": None, "empty": "", "semi": "a;b", "bin": "\x00\ufffd"}
    assert half == Service(instance="Half Known", type="_http._tcp") and not half.resolved
    assert join_services(records, ["_http._tcp"]) == join_services(records, ["_HTTP._tcp.local."]) == [half]
    assert join_services(records, ["_none._udp"]) == []


def test_diff_services_kinds():
    a = Service("A", "_x._tcp", "h.local", 1, {}, ("10.0.0.1",))
    b = Service("B", "_x._tcp")
    b2 = Service("B", "_x._tcp", "h.local", 2, {"k": "v"}, ("10.0.0.1",), expires_in=5)
    events = diff_services({a.key: a, b.key: b}, {b2.key: b2})
    assert [(e.kind, e.service.instance) for e in events] == [(EventKind.REMOVED, "A"), (EventKind.CHANGED, "B")]
    # Seconds left and the sender change all the time; they are not a change of the service.
    assert diff_services({a.key: a}, {a.key: Service(**{**a.__dict__, "expires_in": 3, "sender": "x"})}) == []


def test_event_descriptor_wakes_every_waiter():
    # The library's descriptor stood in for by a pipe: one readable descriptor
    # must wake the blocking form and every asyncio waiter on the loop at once.
    import asyncio
    import os
    import time

    from quenlith_mdns._events import EventDescriptor

    read_end, write_end = os.pipe()
    drained = []
    waker = EventDescriptor.__new__(EventDescriptor)
    waker.fd, waker._waiters = read_end, {}
    waker.drain = lambda: drained.append(os.read(read_end, 64))
    try:
        os.write(write_end, b"1")
        begun = time.monotonic()
        waker.wait(10)
        assert drained == [b"1"] and time.monotonic() - begun < 5

        async def two_waiters():
            loop = asyncio.get_running_loop()
            waiting = [asyncio.ensure_future(waker.wait_async(10)) for _ in range(2)]
            await asyncio.sleep(0.05)
            begun = loop.time()
            os.write(write_end, b"2")
            await asyncio.gather(*waiting)
            return loop.time() - begun, dict(waker._waiters)

        took, left = asyncio.run(two_waiters())
        assert took < 5 and drained == [b"1", b"2"] and left == {}  # the reader is removed after the last waiter
    finally:
        os.close(read_end)
        os.close(write_end)


@pytest.mark.parametrize("name,rrtype,message", [
    ("", 1, "Query name cannot be empty"),
    ("a..local", 1, "Query name must be labels of 1 to 63 bytes, at most 255 bytes in all"),
    ("printer.local", 99, "Record type 99 is not one of 1 (A), 12 (PTR), 16 (TXT), 28 (AAAA), 33 (SRV)"),
    ("printer.local", 1, "Browsing is off: start it with mdns_browse_start before mdns_query"),
])
def test_query_refusals_raise_the_library_message(name, rrtype, message):
    browser = Browser()
    try:
        if not message.startswith("Browsing is off"):
            browser.start()
        with pytest.raises(MdnsError) as caught:
            browser.query(name, rrtype)
        assert (caught.value.code, caught.value.function, caught.value.message) == \
            (ErrorCode.INVALID_ARGUMENT, "mdns_query", message)
    finally:
        browser.close()


def test_a_1_4_library_falls_back_and_names_what_is_missing(responder, monkeypatch):
    # A 1.4 library, as the package sees one: the symbols of 1.5 are absent.
    from quenlith_mdns import _events, _lib
    from quenlith_mdns.browser import _PollingFallback

    for feature, (symbol, restype, argtypes) in list(_lib.OPTIONAL_FUNCTIONS.items()):
        monkeypatch.setitem(_lib.OPTIONAL_FUNCTIONS, feature, (symbol + "_absent", restype, argtypes))
    assert not _events.available() and not has_feature("query")
    responder.add_service("_http._tcp", "Kept", 80)
    with pytest.raises(NotAvailableError, match="mdns_remove_service_absent"):
        responder.remove_service("_http._tcp", "Kept")
    with pytest.raises(NotAvailableError, match="mdns_event_fd_absent"):
        responder.events(timeout=1)
    with Browser(clear_cache=True, poll_interval=0.05) as browser:
        assert isinstance(browser._wake_source(), _PollingFallback)
        with pytest.raises(NotAvailableError, match="mdns_query_absent"):
            browser.query("printer.local", 1)
        assert list(browser.events(timeout=0.3)) == []  # no service on the link: the clock ends it
