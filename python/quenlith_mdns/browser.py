# SPDX-License-Identifier: MIT
"""The browser: what other hosts on the link publish, as typed records, services and events."""

from __future__ import annotations

import asyncio
import json
import time
from types import TracebackType
from typing import Any, AsyncIterator, Callable, Dict, Iterable, Iterator, List, Optional, Set, Tuple, Type, Union

from . import _events, _lib, _owner
from .model import AnyRecord, BrowseEvent, EventKind, RRType, Service, ServiceKey, diff_services, join_services, \
    records_from_json, service_from_resolved_row, type_key
from .names import check_browse_types

ServiceMap = Dict[ServiceKey, Service]

# Least time between two wake-ups, so that a descriptor that stays readable
# cannot spin a loop.
_MIN_WAKE_SECONDS = 0.02


class _PollingFallback:
    """FOR A 1.4 LIBRARY ONLY, which has no change events: wake-ups by the clock.

    Every wake-up re-reads the whole cache and compares it with the last one.
    A 1.5 library (``mdns_event_fd``) never takes this path.
    """

    full = True

    def __init__(self, interval: float) -> None:
        self.interval = interval

    def take(self) -> List[Dict[str, Any]]:
        return []

    def wait(self, timeout: float) -> None:
        time.sleep(min(self.interval, timeout))

    async def wait_async(self, timeout: float) -> None:
        await asyncio.sleep(min(self.interval, timeout))

    def close(self) -> None:
        pass


class Browser(_owner.ProcessWide):
    """The library's browser: listens to what the link publishes and keeps it in a bounded cache.

    The library has one browser per process, so one Browser may be open at a
    time (:class:`InUseError` otherwise); it is open from construction until
    :meth:`close`. ``types`` (such as ``["_ipp._tcp"]``) limits
    :meth:`services` and the events to those service types; one that is not a
    service type (``"http"``) raises :class:`ValueError`. The cache keeps
    what an earlier browser heard until its records expire, and
    ``clear_cache=True`` empties it first. Browsing shares the
    responder's socket when a Responder runs, and otherwise opens its own on
    port 5353.

    Events, as an iterator or with ``async for``::

        with Browser(["_http._tcp"]) as browser:
            for event in browser.events(timeout=10):
                print(event.kind.value, event.service.name, event.service.port)

        async with Browser() as browser:
            async for event in browser:
                ...

    Each iteration starts from nothing, so it first reports every service
    already known as ``ADDED``. A service is ``ADDED`` when its PTR record is
    heard and may still lack host, port or TXT; ``CHANGED`` follows when they
    arrive or change (see :attr:`Service.resolved`).
    """

    _role = "browser"

    def __init__(self, types: Optional[Iterable[str]] = None, *, clear_cache: bool = False,
                 poll_interval: float = 0.25) -> None:
        # Refused as the quenlith tool refuses them, before anything is claimed.
        checked = None if types is None else check_browse_types(types)
        _lib.library()
        self._claim()
        self.types: Optional[List[str]] = checked
        self.poll_interval = poll_interval
        self._started = False
        if clear_cache:
            _lib.call("mdns_browse_clear")

    def __repr__(self) -> str:
        state = "closed" if self._closed else ("browsing" if self._started else "stopped")
        return f"<Browser {state}>"

    # ---- control ---------------------------------------------------------------------

    def start(self) -> None:
        """Starts browsing: sends the service enumeration query and captures answers."""
        self._check_open()
        _lib.call("mdns_browse_start")
        self._started = True

    def stop(self) -> None:
        """Stops browsing; the cache is kept. Iterators over the events end."""
        self._check_open()
        self._started = False
        _lib.call("mdns_browse_stop")

    @property
    def running(self) -> bool:
        """True between :meth:`start` and :meth:`stop`."""
        return self._started and not self._closed

    def clear(self) -> None:
        """Empties the browse cache."""
        self._check_open()
        _lib.call("mdns_browse_clear")

    def _shut_down(self) -> None:
        # The cache stays: it holds what was heard, and a later Browser may clear it.
        if self._started:
            self._started = False
            _lib.call("mdns_browse_stop")

    async def __aenter__(self) -> "Browser":
        return self.__enter__()

    async def __aexit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        self.close()

    # ---- what was heard ----------------------------------------------------------------

    def records(self) -> List[AnyRecord]:
        """Every live row of the browse cache, typed by record type."""
        return records_from_json(_lib.report("mdns_browse_results"))

    def services(self) -> List[Service]:
        """One Service per instance heard, of the browser's types.

        With a 1.5 library this is its resolved-services report; a 1.4
        library's cache rows are joined here.
        """
        if _lib.has("resolved_services"):
            rows = json.loads(_lib.report_optional("resolved_services"))
            found = [service_from_resolved_row(row) for row in rows if isinstance(row, dict)]
            if self.types is None:
                return found
            wanted = {type_key(t) for t in self.types}
            return [s for s in found if type_key(s.type) in wanted]
        return join_services(self.records(), self.types)

    def query(self, name: str, rrtype: Union[RRType, int]) -> None:
        """Asks the link now for one name and record type, instead of waiting for an announcement.

        ``rrtype`` is an :class:`RRType` (A, PTR, TXT, AAAA, SRV). The answers
        land in the cache and arrive as events. Needs the browser running; the
        library refuses anything else with :class:`MdnsError`
        (:class:`NotAvailableError` with a 1.4 library).
        """
        self._check_open()
        _lib.call_optional("query", _lib.encode(name, "query name"), _lib.int32(int(rrtype), "record type"))

    def _snapshot(self) -> ServiceMap:
        return {s.key: s for s in self.services()}

    def wait_for(self, predicate: Callable[[Service], bool], timeout: float) -> Service:
        """The first service for which predicate holds, waiting up to timeout seconds.

        Raises TimeoutError when none appears in time.
        """
        deadline = time.monotonic() + timeout
        for event in self.events(timeout=timeout):
            if event.kind is not EventKind.REMOVED and predicate(event.service):
                return event.service
        for svc in self.services():
            if predicate(svc):
                return svc
        raise TimeoutError(f"no matching service within {timeout} s"
                           + ("" if time.monotonic() >= deadline else " (the browser stopped)"))

    # ---- events --------------------------------------------------------------------------

    def _wake_source(self) -> Union[_events.Subscription, _PollingFallback]:
        if not self.running:
            raise RuntimeError("start the Browser before waiting for its events")
        if _events.available():
            return _events.Subscription()
        return _PollingFallback(self.poll_interval)

    def events(self, timeout: Optional[float] = None) -> Iterator[BrowseEvent]:
        """Yields service changes as they happen, for up to timeout seconds (None: until stopped)."""
        watch = _Watch(self, timeout, self._wake_source())
        try:
            while True:
                yield from watch.changes()
                step = watch.next_wait()
                if step is None:
                    return
                watch.source.wait(step)
                time.sleep(_MIN_WAKE_SECONDS)
        finally:
            watch.source.close()

    def __iter__(self) -> Iterator[BrowseEvent]:
        return self.events()

    async def aevents(self, timeout: Optional[float] = None) -> AsyncIterator[BrowseEvent]:
        """The asyncio form of :meth:`events`: the library's event descriptor is watched with
        ``loop.add_reader`` where the library has one."""
        watch = _Watch(self, timeout, self._wake_source())
        try:
            while True:
                for event in watch.changes():
                    yield event
                step = watch.next_wait()
                if step is None:
                    return
                await watch.source.wait_async(step)
                await asyncio.sleep(_MIN_WAKE_SECONDS)
        finally:
            watch.source.close()

    def __aiter__(self) -> AsyncIterator[BrowseEvent]:
        return self.aevents()


class _Watch:
    """One iteration over a browser's events: the services it last reported, and its deadline.

    The first look reports every service known; after that only the library's
    events say which services to look at again (all of them after an
    ``overflow``, when events were lost).
    """

    def __init__(self, browser: Browser, timeout: Optional[float],
                 source: Union[_events.Subscription, _PollingFallback]) -> None:
        browser._check_open()
        self.browser = browser
        self.source = source
        self.deadline = None if timeout is None else time.monotonic() + timeout
        self.known: ServiceMap = {}
        self.first = True

    def changes(self) -> List[BrowseEvent]:
        if not self.browser.running:
            return []
        batch = self.source.take()
        full = self.first or getattr(self.source, "full", False) or any(e.get("kind") == "overflow" for e in batch)
        self.first = False
        if not full and not batch:
            return []
        current = self.browser._snapshot()
        if full:
            before, after = self.known, current
        else:
            names, hosts = _touched(batch)

            def concerned(svc: Service) -> bool:
                return svc.name.lower() in names or (svc.host or "").lower() in hosts

            before = {k: s for k, s in self.known.items() if concerned(s)}
            after = {k: s for k, s in current.items() if concerned(s)}
        events = diff_services(before, after)
        for key in before:
            self.known.pop(key, None)
        self.known.update(after)
        return events

    def next_wait(self) -> Optional[float]:
        """How long to wait before the next look, or None when the iteration is over."""
        step = _events.RECHECK_SECONDS
        if self.deadline is not None:
            step = min(step, self.deadline - time.monotonic())
        return step if step > 0 and self.browser.running else None


def _touched(batch: List[Dict[str, Any]]) -> Tuple[Set[str], Set[str]]:
    """The instance names (lower case) and host names that a batch of browse events speaks of."""
    names: Set[str] = set()
    hosts: Set[str] = set()
    for event in batch:
        row = event.get("row")
        if not isinstance(row, dict):
            continue
        rrtype, name = row.get("rrtype"), str(row.get("name", "")).lower()
        if rrtype == RRType.PTR:
            names.add(str(row.get("target", "")).lower())
        elif rrtype in (RRType.SRV, RRType.TXT):
            names.add(name)
        elif rrtype in (RRType.A, RRType.AAAA):
            hosts.add(name)
    return names, hosts
