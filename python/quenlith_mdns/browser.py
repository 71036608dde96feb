"""The browser: what other hosts on the link publish, as typed records, services and events."""

from __future__ import annotations

import asyncio
import json
import select
import time
from types import TracebackType
from typing import AsyncIterator, Callable, Dict, Iterable, Iterator, List, Optional, Set, Tuple, Type, Union

from . import _lib, _owner
from .model import AnyRecord, BrowseEvent, EventKind, Service, diff_services, join_services, \
    records_from_json, service_from_resolved_row, type_key

ServiceMap = Dict[Tuple[str, str], Service]

# Even with the library's event descriptor the services are re-read at least
# this often, so that an iterator whose wake-up another reader consumed (the
# event queue is process-wide) still sees every change.
_RECHECK_SECONDS = 1.0
# Least time between two wake-ups, so that a descriptor that stays readable
# cannot spin a loop.
_MIN_WAKE_SECONDS = 0.02


class _EventDescriptor:
    """Wake-ups from the library's change-event descriptor (1.5)."""

    def __init__(self) -> None:
        self.fd = _lib.call(_lib.OPTIONAL_FUNCTIONS["events_fd"][0])
        self._waiters: Dict[asyncio.AbstractEventLoop, Set["asyncio.Future[None]"]] = {}

    def drain(self) -> None:
        # The events only say that something changed; the services are read afresh.
        _lib.report(_lib.OPTIONAL_FUNCTIONS["events"][0])

    def wait(self, timeout: float) -> None:
        readable, _, _ = select.select([self.fd], [], [], timeout)
        if readable:
            self.drain()

    async def wait_async(self, timeout: float) -> None:
        loop = asyncio.get_running_loop()
        fut: "asyncio.Future[None]" = loop.create_future()
        waiters = self._waiters.setdefault(loop, set())
        if not waiters:
            loop.add_reader(self.fd, self._readable, loop)
        waiters.add(fut)
        try:
            await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            pass
        finally:
            waiters.discard(fut)
            if not waiters:
                loop.remove_reader(self.fd)
                del self._waiters[loop]

    def _readable(self, loop: asyncio.AbstractEventLoop) -> None:
        self.drain()
        for fut in self._waiters.get(loop, ()):
            if not fut.done():
                fut.set_result(None)


class _PollingFallback:
    """TEMPORARY: wake-ups by the clock, for libraries without the event descriptor.

    Remove once every supported library exports the event functions (1.5):
    polling re-reads the whole browse report every interval.
    """

    def __init__(self, interval: float) -> None:
        self.interval = interval

    def wait(self, timeout: float) -> None:
        time.sleep(min(self.interval, timeout))

    async def wait_async(self, timeout: float) -> None:
        await asyncio.sleep(min(self.interval, timeout))


class Browser(_owner.ProcessWide):
    """The library's browser: listens to what the link publishes and keeps it in a bounded cache.

    The library has one browser per process, so one Browser may be open at a
    time (:class:`InUseError` otherwise); it is open from construction until
    :meth:`close`. ``types`` (such as ``["_ipp._tcp"]``) limits
    :meth:`services` and the events to those service types; the cache keeps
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
        _lib.library()
        self._claim()
        self.types: Optional[List[str]] = list(types) if types is not None else None
        self.poll_interval = poll_interval
        self._started = False
        self._waker: Optional[Union[_EventDescriptor, _PollingFallback]] = None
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

        With a library that offers the resolved-services report (1.5) that
        report is used; otherwise the cache rows are joined here.
        """
        if _lib.has("resolved_services"):
            rows = json.loads(_lib.report(_lib.OPTIONAL_FUNCTIONS["resolved_services"][0]))
            found = [service_from_resolved_row(row) for row in rows if isinstance(row, dict)]
            if self.types is None:
                return found
            wanted = {type_key(t) for t in self.types}
            return [s for s in found if type_key(s.type) in wanted]
        return join_services(self.records(), self.types)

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

    def _wake_source(self) -> Union[_EventDescriptor, _PollingFallback]:
        if not self.running:
            raise RuntimeError("start the Browser before waiting for its events")
        if self._waker is None:
            waker: Union[_EventDescriptor, _PollingFallback]
            if _lib.has("events_fd") and _lib.has("events"):
                waker = _EventDescriptor()
            else:
                waker = _PollingFallback(self.poll_interval)
            self._waker = waker
        return self._waker

    def events(self, timeout: Optional[float] = None) -> Iterator[BrowseEvent]:
        """Yields service changes as they happen, for up to timeout seconds (None: until stopped)."""
        watch = _Watch(self, timeout)
        waker = self._wake_source()
        while True:
            yield from watch.changes()
            step = watch.next_wait()
            if step is None:
                return
            waker.wait(step)
            time.sleep(_MIN_WAKE_SECONDS)

    def __iter__(self) -> Iterator[BrowseEvent]:
        return self.events()

    async def aevents(self, timeout: Optional[float] = None) -> AsyncIterator[BrowseEvent]:
        """The asyncio form of :meth:`events`: the library's event descriptor is watched with
        ``loop.add_reader`` where the library has one."""
        watch = _Watch(self, timeout)
        waker = self._wake_source()
        while True:
            for event in watch.changes():
                yield event
            step = watch.next_wait()
            if step is None:
                return
            await waker.wait_async(step)
            await asyncio.sleep(_MIN_WAKE_SECONDS)

    def __aiter__(self) -> AsyncIterator[BrowseEvent]:
        return self.aevents()


class _Watch:
    """One iteration over a browser's events: the services it last reported, and its deadline."""

    def __init__(self, browser: Browser, timeout: Optional[float]) -> None:
        browser._check_open()
        self.browser = browser
        self.deadline = None if timeout is None else time.monotonic() + timeout
        self.known: ServiceMap = {}

    def changes(self) -> List[BrowseEvent]:
        if not self.browser.running:
            return []
        current = self.browser._snapshot()
        events = diff_services(self.known, current)
        self.known = current
        return events

    def next_wait(self) -> Optional[float]:
        """How long to wait before the next look, or None when the iteration is over."""
        step = _RECHECK_SECONDS
        if self.deadline is not None:
            step = min(step, self.deadline - time.monotonic())
        return step if step > 0 and self.browser.running else None
