# SPDX-License-Identifier: MIT
"""The responder: the host's name and addresses, and the services it publishes."""

from __future__ import annotations

import json
import time
import warnings
from typing import AsyncIterator, Iterator, List, Mapping, Optional, Sequence, Tuple

from . import _events, _lib, _owner, names
from .errors import NotAvailableError
from .model import HostEvent, Interface, Stats, host_event_from_json
from .txt import TxtInput, txt_json

AUTO = "auto"


class MdnsWarning(UserWarning):
    """A call succeeded and left a warning (for example: no adapter found, IPv6 unavailable)."""


def _warn(warning: Optional[str]) -> None:
    if warning:
        warnings.warn(MdnsWarning(warning), stacklevel=3)


def stats() -> Stats:
    """The library's status report: responder, host, browse state and registered services."""
    return Stats.from_json(_lib.report("mdns_stats"))


def interfaces() -> List[Interface]:
    """The host's active, non-loopback IPv4 adapters, each with an IPv6 address of it when it has one."""
    return [Interface.from_row(row) for row in json.loads(_lib.report("mdns_interfaces"))]


def version() -> str:
    """The loaded library's version, such as ``"1.5.0"``."""
    return _lib.version()


def _optional_text(value: Optional[str], what: str) -> Optional[bytes]:
    return None if value is None else _lib.encode(value, what)


class Responder(_owner.ProcessWide):
    """The library's responder: publishes a host name, its addresses and DNS-SD services.

    The library has one responder per process, so one Responder may be open
    at a time (:class:`InUseError` otherwise); it is open from construction
    until :meth:`close`. Used as a context manager it starts on entry and on
    exit stops (sending goodbyes) and withdraws its services::

        with Responder("office", address="10.0.0.5") as r:
            r.add_service("_http._tcp", "Office Web", 8080, {"path": "/"})
            ...

    The responder runs on every interface that is up with an address, and
    answers each link with that link's own addresses. ``address`` is the IPv4
    address to publish, or ``"auto"`` for each link's own; ``address6`` an
    IPv6 address, ``"auto"`` for each link's own, or None for no AAAA record
    (a fixed address is published on the link that holds it);
    ``interface`` the IPv4 address of the one adapter to run on, and
    ``interfaces`` the names of the interfaces to run on (None: every usable
    one). ``hostname`` None keeps the library's current label ("quenlith"
    when nothing set one). Changes made while running are announced at once.
    """

    _role = "responder"

    def __init__(self, hostname: Optional[str] = None, *, address: Optional[str] = AUTO,
                 address6: Optional[str] = None, interface: Optional[str] = None,
                 interfaces: Optional[Sequence[str]] = None, port: int = 0) -> None:
        _lib.library()
        self._claim()
        self._port = port
        try:
            if interfaces is not None:
                self.set_interfaces(interfaces)
            else:
                self.set_interface(interface)
            if hostname is not None:
                self.set_hostname(hostname)
            self.set_address(address)
            self.set_address6(address6)
        except BaseException:
            self.close()
            raise

    def __repr__(self) -> str:
        state = "closed" if self._closed else ("running" if self.running else "stopped")
        return f"<Responder {state}>"

    # ---- host identity ---------------------------------------------------------------

    def set_hostname(self, label: str) -> None:
        """Sets the host label, published as ``<label>.local`` (at most 63 characters, no dot)."""
        self._check_open()
        value = _lib.encode(label, "hostname")
        names.check_host_label(label)
        _lib.call("mdns_set_hostname", value)

    def set_address(self, ipv4: Optional[str]) -> None:
        """Sets the published IPv4 address; ``"auto"`` (or None) picks the first adapter's."""
        self._check_open()
        value = None if ipv4 is None or ipv4 == AUTO else _lib.encode(ipv4, "address")
        _warn(_lib.call_with_warning("mdns_set_addr", value)[1])

    def set_address6(self, ipv6: Optional[str]) -> None:
        """Sets the published IPv6 address; ``"auto"`` picks one, None or "" publishes none."""
        self._check_open()
        value = None if ipv6 == AUTO else _lib.encode(ipv6 or "", "address6")
        _lib.call("mdns_set_addr6", value)

    def set_interface(self, ipv4: Optional[str]) -> None:
        """Runs on one adapter only, the one with this IPv4 address (None: every usable interface).

        A running responder restarts on the new adapter.
        """
        self._check_open()
        _warn(_lib.call_with_warning("mdns_set_interface", _lib.encode(ipv4 or "", "interface"))[1])

    def set_interfaces(self, names: Optional[Sequence[str]]) -> None:
        """Runs on the interfaces of these names (``["eth0", "wlan0"]``; None or empty: every usable one).

        Taken at once while running: interfaces left get goodbyes, new ones are
        joined, probed and announced. An empty name, or one holding ",", raises
        :class:`ValueError`; one the library refuses (longer than 15 bytes,
        holding "/", ":" or white space) :class:`MdnsError`. Needs a 1.6
        library (:class:`NotAvailableError` otherwise).
        """
        self._check_open()
        listed = list(names or ())
        for name in listed:
            if not name or "," in name:
                raise ValueError(f"interface name {name!r} is empty or holds a comma")
        _lib.call_optional("set_interfaces", _lib.encode(",".join(listed), "interfaces"))

    # ---- services ----------------------------------------------------------------------

    def add_service(self, type: str, name: str, port: int, txt: Optional[Mapping[str, TxtInput]] = None) -> int:
        """Registers a service, or rewrites the one with the same type and name; returns its slot.

        ``type`` is the service type without ".local" (``"_http._tcp"``),
        ``name`` the instance name, ``txt`` the TXT data as a mapping. The
        library holds up to 64 services. Names are checked as the quenlith
        tool checks them: an instance name longer than 63 bytes of UTF-8, or
        with control characters, raises :class:`ValueError`.
        """
        self._check_open()
        text = txt_json(txt)
        encoded = _lib.encode(type, "service type"), _lib.encode(name, "instance name")
        names.check_service_type(type)
        names.check_instance_name(name)
        return _lib.call("mdns_add_service", *encoded, _lib.int32(port, "port"),
                         None if text is None else text.encode("utf-8"))

    def remove_service(self, type: str, name: str) -> None:
        """Withdraws one service (goodbyes for it alone while running); the others keep their slots.

        The service is matched as :meth:`add_service` matches, ignoring case;
        one that is not registered raises :class:`MdnsError` with the
        library's message. Needs a 1.5 library (:class:`NotAvailableError`
        otherwise).
        """
        self._check_open()
        encoded = _lib.encode(type, "service type"), _lib.encode(name, "instance name")
        names.check_instance_name(name)
        _lib.call_optional("remove_service", *encoded)

    def published_name(self, type: str, name: str) -> str:
        """The instance name a registered service is published under: ``name`` itself, or the name a rename
        after a conflict gave it (see :class:`ServiceRenamed`). The service is found as
        :meth:`remove_service` finds it; :class:`KeyError` when none is registered so."""
        self._check_open()
        for s in stats().services:
            if s.type.lower() == type.split(",")[0].lower() and s.name.lower() == name.lower():
                return s.published
        raise KeyError((type, name))

    def clear_services(self) -> None:
        """Withdraws every service (goodbyes while running)."""
        self._check_open()
        _lib.call("mdns_clear_services")

    # ---- running -------------------------------------------------------------------------

    def start(self, port: Optional[int] = None) -> None:
        """Starts answering and announces the host and its services.

        ``port`` is the UDP port (0 means 5353); by default the one given to
        the constructor. A warning (:class:`MdnsWarning`) tells when IPv6
        could not be used.
        """
        self._check_open()
        port = self._port if port is None else port
        _warn(_lib.call_with_warning("mdns_start", _lib.int32(port, "port"))[1])

    def stop(self) -> None:
        """Sends goodbyes and stops; returns once they are sent."""
        self._check_open()
        _lib.call("mdns_stop")

    @property
    def running(self) -> bool:
        """True while the library's responder runs."""
        return bool(_lib.library().mdns_status())

    def stats(self) -> Stats:
        """The library's status report."""
        return stats()

    # ---- events ------------------------------------------------------------------------

    def _subscribe(self) -> _events.Subscription:
        self._check_open()
        if not _events.available():
            raise NotAvailableError("events", _lib.OPTIONAL_FUNCTIONS["event_fd"][0], _lib.version())
        return _events.Subscription()

    def events(self, timeout: Optional[float] = None) -> Iterator[HostEvent]:
        """Yields what happens to the host while it runs, for up to timeout seconds (None: until closed):
        :class:`HostRenamed` when another host claimed the name, :class:`ServiceRenamed` when another host
        claimed a service's instance name (the service keeps the name it was registered with as its key),
        :class:`AddressChanged` when an address picked automatically changed. Needs a 1.5 library.

        What happens from this call on is reported, even before the first ``next()``."""
        return self._host_events(self._subscribe(), timeout)

    def _host_step(self, sub: _events.Subscription,
                   deadline: Optional[float]) -> Tuple[List[HostEvent], Optional[float]]:
        """The host events taken since the last step, and how long to wait next (None: the end)."""
        events = [e for e in map(host_event_from_json, sub.take()) if e is not None]
        left = _events.RECHECK_SECONDS if deadline is None else deadline - time.monotonic()
        return events, (left if left > 0 and not self._closed else None)

    def _host_events(self, sub: _events.Subscription, timeout: Optional[float]) -> Iterator[HostEvent]:
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while True:
                events, left = self._host_step(sub, deadline)
                yield from events
                if left is None:
                    return
                sub.wait(left)
        finally:
            sub.close()

    def aevents(self, timeout: Optional[float] = None) -> AsyncIterator[HostEvent]:
        """The asyncio form of :meth:`events`."""
        return self._host_aevents(self._subscribe(), timeout)

    async def _host_aevents(self, sub: _events.Subscription, timeout: Optional[float]) -> AsyncIterator[HostEvent]:
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while True:
                events, left = self._host_step(sub, deadline)
                for event in events:
                    yield event
                if left is None:
                    return
                await sub.wait_async(left)
        finally:
            sub.close()

    def _shut_down(self) -> None:
        # Stopping sends the goodbyes; clearing leaves the registry empty for the next Responder.
        if self.running:
            _lib.call("mdns_stop")
        _lib.call("mdns_clear_services")
