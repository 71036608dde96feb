# SPDX-License-Identifier: MIT
"""The library's change events, shared by every reader in the process.

The library keeps one bounded event queue per process, and reading it takes
the events away. So that a Browser's iterator and a Responder's iterator (or
two iterators of one Browser) each see every event, whoever reads the queue
hands what it took to every open subscription.
"""

from __future__ import annotations

import asyncio
import collections
import json
import select
import threading
from typing import Any, Deque, Dict, List, Optional, Set

from . import _lib

# A reader that another one beat to the descriptor still looks at its own
# queue this often.
RECHECK_SECONDS = 1.0

_lock = threading.Lock()
_subscriptions: Set["Subscription"] = set()
_descriptor: Optional["EventDescriptor"] = None


def available() -> bool:
    """Whether the loaded library has the event functions (1.5)."""
    return _lib.has("event_fd") and _lib.has("events")


def pump() -> None:
    """Takes every pending event from the library and hands it to each subscription."""
    with _lib._lock:
        taken: List[Dict[str, Any]] = []
        # The report holds what fits; the rest stays pending for the next read.
        for _ in range(8):
            batch = json.loads(_lib.report_optional("events"))
            if not batch:
                break
            taken.extend(e for e in batch if isinstance(e, dict))
        with _lock:
            for sub in _subscriptions:
                sub.queue.extend(taken)


class EventDescriptor:
    """Wake-ups from the library's event descriptor; one for the process."""

    def __init__(self) -> None:
        self.fd = _lib.call(_lib.OPTIONAL_FUNCTIONS["event_fd"][0])
        self._waiters: Dict[asyncio.AbstractEventLoop, Set["asyncio.Future[None]"]] = {}

    def drain(self) -> None:
        pump()

    def wait(self, timeout: float) -> None:
        readable, _, _ = select.select([self.fd], [], [], timeout)
        if readable:
            self.drain()

    async def wait_async(self, timeout: float) -> None:
        # One reader per loop, however many wait on it: add_reader keeps only
        # the last callback for a descriptor.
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


def descriptor() -> EventDescriptor:
    """The process's EventDescriptor (the library's descriptor is made on first use)."""
    global _descriptor
    with _lock:
        if _descriptor is None:
            _descriptor = EventDescriptor()
        return _descriptor


class Subscription:
    """The events taken from the library since this subscription began, oldest first."""

    def __init__(self) -> None:
        self.source = descriptor()
        self.queue: Deque[Dict[str, Any]] = collections.deque()
        # Events that waited before anyone listened are not this reader's news.
        pump()
        with _lock:
            _subscriptions.add(self)

    def close(self) -> None:
        with _lock:
            _subscriptions.discard(self)

    def take(self) -> List[Dict[str, Any]]:
        events = list(self.queue)
        self.queue.clear()
        return events

    def wait(self, timeout: float) -> None:
        """Returns once events are queued here, or after timeout seconds."""
        if not self.queue and timeout > 0:
            self.source.wait(min(timeout, RECHECK_SECONDS))

    async def wait_async(self, timeout: float) -> None:
        """The asyncio form of :meth:`wait`: the descriptor is watched with ``loop.add_reader``."""
        if not self.queue and timeout > 0:
            await self.source.wait_async(min(timeout, RECHECK_SECONDS))
