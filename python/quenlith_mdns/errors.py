# SPDX-License-Identifier: MIT
"""Exceptions raised by the package."""

from __future__ import annotations

import enum
from typing import Optional


class ErrorCode(enum.IntEnum):
    """The library's negative return codes."""

    INVALID_ARGUMENT = -1  #: invalid argument, or socket creation failed
    BIND_FAILED = -2  #: binding the socket failed
    THREAD_FAILED = -3  #: thread creation failed
    ALREADY_RUNNING = -7  #: already running


class MdnsError(Exception):
    """A call of the C library failed.

    ``code`` is the library's negative return code (an :class:`ErrorCode`
    where it is one of the known codes), ``message`` the English text the
    library left for it, and ``function`` the C function that failed.
    """

    def __init__(self, code: int, message: str, function: Optional[str] = None) -> None:
        super().__init__(message)
        try:
            self.code: int = ErrorCode(code)
        except ValueError:
            self.code = code
        self.message = message
        self.function = function

    def __str__(self) -> str:
        where = f"{self.function} returned {int(self.code)}" if self.function else f"code {int(self.code)}"
        return f"{self.message} ({where})" if self.message else where

    def __repr__(self) -> str:
        return f"{type(self).__name__}({int(self.code)}, {self.message!r}, {self.function!r})"


class LibraryNotFoundError(OSError):
    """The shared library could not be loaded."""


class NotAvailableError(NotImplementedError):
    """The loaded library is too old for a feature (it lacks the C function)."""

    def __init__(self, feature: str, symbol: str, version: str) -> None:
        super().__init__(f"{feature} needs {symbol}(), which libquenlith-mdns {version} does not export")
        self.feature = feature
        self.symbol = symbol
        self.version = version


class InUseError(RuntimeError):
    """A second Responder or Browser was opened while one is open.

    The library keeps one responder and one browser for the whole process, so
    the package allows one open :class:`~quenlith_mdns.Responder` and one open
    :class:`~quenlith_mdns.Browser` at a time; close the first before opening
    another.
    """
