# SPDX-License-Identifier: MIT
"""Who holds the process-wide responder and browser of the library."""

from __future__ import annotations

import threading
from types import TracebackType
from typing import Dict, Optional, Type, TypeVar

from .errors import InUseError

_Self = TypeVar("_Self", bound="ProcessWide")
_lock = threading.Lock()
_holders: Dict[str, object] = {}


def claim(role: str, holder: object) -> None:
    """Makes holder the one open object of its role, or raises InUseError."""
    with _lock:
        current = _holders.get(role)
        if current is not None and current is not holder:
            raise InUseError(
                f"a {role} is already open in this process ({current!r}); the library keeps one "
                f"process-wide {role}: close that one (or leave its with-block) before opening another")
        _holders[role] = holder


def release(role: str, holder: object) -> None:
    with _lock:
        if _holders.get(role) is holder:
            del _holders[role]


def holds(role: str, holder: object) -> bool:
    with _lock:
        return _holders.get(role) is holder


class ProcessWide:
    """Base of the objects that hold one of the library's process-wide parts.

    Open from construction until :meth:`close`; as a context manager it
    starts on entry (when not running yet) and closes on exit.
    """

    _role = ""

    def _claim(self) -> None:
        claim(self._role, self)
        self._closed = False

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError(f"this {type(self).__name__} is closed")

    @property
    def running(self) -> bool:
        raise NotImplementedError

    def start(self) -> None:
        raise NotImplementedError

    def _shut_down(self) -> None:
        """What close() undoes in the library."""
        raise NotImplementedError

    def close(self) -> None:
        """Undoes what this object did in the library and lets another one of its kind open."""
        if self._closed:
            return
        try:
            self._shut_down()
        finally:
            self._closed = True
            release(self._role, self)

    def __enter__(self: _Self) -> _Self:
        self._check_open()
        if not self.running:
            self.start()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()
