# SPDX-License-Identifier: MIT
"""Loading libquenlith-mdns and calling it.

The C library keeps one process-wide context: one responder, one browser,
one last-error text and one static buffer per report. Every call made from
Python goes through :func:`call` or :func:`report`, which hold one lock across
the call and the read of the text it leaves, so that two Python threads never
see each other's error message or report buffer.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Any, Callable, Dict, Optional, Tuple, cast

from .errors import LibraryNotFoundError, MdnsError, NotAvailableError

#: Environment variable naming the shared library to load (a path to the .so).
LIBRARY_ENV = "QUENLITH_MDNS_LIBRARY"
#: The installed name, found by the dynamic loader.
LIBRARY_SONAME = "libquenlith-mdns.so.1"

_c_int32 = ctypes.c_int32
_c_text = ctypes.c_char_p

# The seventeen functions of 1.4: name -> (result type, argument types).
_FUNCTIONS_1_4: Dict[str, Tuple[Any, Tuple[Any, ...]]] = {
    "mdns_version": (_c_text, ()),
    "mdns_last_error": (_c_text, ()),
    "mdns_status": (_c_int32, ()),
    "mdns_start": (_c_int32, (_c_int32,)),
    "mdns_stop": (_c_int32, ()),
    "mdns_set_hostname": (_c_int32, (_c_text,)),
    "mdns_set_addr": (_c_int32, (_c_text,)),
    "mdns_set_addr6": (_c_int32, (_c_text,)),
    "mdns_set_interface": (_c_int32, (_c_text,)),
    "mdns_add_service": (_c_int32, (_c_text, _c_text, _c_int32, _c_text)),
    "mdns_clear_services": (_c_int32, ()),
    "mdns_stats": (_c_text, ()),
    "mdns_interfaces": (_c_text, ()),
    "mdns_browse_start": (_c_int32, ()),
    "mdns_browse_stop": (_c_int32, ()),
    "mdns_browse_results": (_c_text, ()),
    "mdns_browse_clear": (_c_int32, ()),
}

# Functions of 1.5 and later (symbol versions QUENLITH_MDNS_1.5 and 1.6), used
# when the loaded library exports them: feature -> (symbol, result type,
# argument types). An older library lacks them, and a feature that needs one
# raises NotAvailableError.
OPTIONAL_FUNCTIONS: Dict[str, Tuple[str, Any, Tuple[Any, ...]]] = {
    # int32_t mdns_remove_service(const char *type, const char *name): 0 or -1.
    "remove_service": ("mdns_remove_service", _c_int32, (_c_text, _c_text)),
    # int32_t mdns_event_fd(void): an eventfd, readable while events are pending; owned by the library.
    "event_fd": ("mdns_event_fd", _c_int32, ()),
    # const char *mdns_events(void): the pending events as a JSON array, taken from the queue.
    "events": ("mdns_events", _c_text, ()),
    # const char *mdns_resolved_services(void): one joined row per service instance.
    "resolved_services": ("mdns_resolved_services", _c_text, ()),
    # int32_t mdns_query(const char *name, int32_t rrtype): asks the link now; needs browsing on.
    "query": ("mdns_query", _c_int32, (_c_text, _c_int32)),
    # Since 1.6 (QUENLITH_MDNS_1.6). int32_t mdns_set_interfaces(const char *names): run on the interfaces of
    # a comma-separated list of names; NULL or "" for every usable one.
    "set_interfaces": ("mdns_set_interfaces", _c_int32, (_c_text,)),
}

_lock = threading.RLock()
_library: Optional[ctypes.CDLL] = None


def _open() -> ctypes.CDLL:
    path = os.environ.get(LIBRARY_ENV)
    if path:
        try:
            return ctypes.CDLL(path)
        except OSError as exc:
            raise LibraryNotFoundError(f"cannot load {path} (from {LIBRARY_ENV}): {exc}") from exc
    errors = []
    try:
        return ctypes.CDLL(LIBRARY_SONAME)
    except OSError as exc:
        errors.append(str(exc))
    # ldconfig's cache may know a name the loader's own search missed.
    found = ctypes.util.find_library("quenlith-mdns")
    if found and found != LIBRARY_SONAME:
        try:
            return ctypes.CDLL(found)
        except OSError as exc:
            errors.append(str(exc))
    raise LibraryNotFoundError(
        f"cannot find {LIBRARY_SONAME}: install the library (and run ldconfig after installing to a "
        f"system prefix) or set {LIBRARY_ENV} to the path of the .so ({'; '.join(errors)})")


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _FUNCTIONS_1_4.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = list(argtypes)
    for symbol, restype, argtypes in OPTIONAL_FUNCTIONS.values():
        fn = getattr(lib, symbol, None)
        if fn is not None:
            fn.restype = restype
            fn.argtypes = list(argtypes)


def library() -> ctypes.CDLL:
    """The loaded C library, opened on first use.

    :envvar:`QUENLITH_MDNS_LIBRARY`, when set, names the file to load;
    otherwise the installed ``libquenlith-mdns.so.1`` is found by the dynamic
    loader.
    """
    global _library
    with _lock:
        if _library is None:
            lib = _open()
            _declare(lib)
            _library = lib
        return _library


def has(feature: str) -> bool:
    """Whether the loaded library offers an optional feature (see :data:`OPTIONAL_FUNCTIONS`)."""
    symbol = OPTIONAL_FUNCTIONS[feature][0]
    return getattr(library(), symbol, None) is not None


def optional(feature: str) -> Callable[..., Any]:
    """The C function behind an optional feature, or NotAvailableError naming what is missing."""
    symbol = OPTIONAL_FUNCTIONS[feature][0]
    fn = getattr(library(), symbol, None)
    if fn is None:
        raise NotAvailableError(feature, symbol, version())
    return cast(Callable[..., Any], fn)


def _decode(raw: Optional[bytes]) -> str:
    return "" if raw is None else raw.decode("utf-8", "replace")


def last_error() -> str:
    """The library's last failure or warning text (empty before any)."""
    return _decode(library().mdns_last_error())


def version() -> str:
    """The loaded library's version text, such as ``"1.5.0"``."""
    return _decode(library().mdns_version())


def _function(name: str) -> Callable[..., Any]:
    if name in _FUNCTIONS_1_4 or any(symbol == name for symbol, _, _ in OPTIONAL_FUNCTIONS.values()):
        return cast(Callable[..., Any], getattr(library(), name))
    raise AttributeError(name)


def call(name: str, *args: Any) -> int:
    """Calls an integer-returning function; a negative code raises MdnsError
    with the message the call left."""
    with _lock:
        code = int(_function(name)(*args))
        if code < 0:
            raise MdnsError(code, last_error(), name)
        return code


def call_optional(feature: str, *args: Any) -> int:
    """Calls an integer-returning optional function (NotAvailableError when the library lacks it)."""
    optional(feature)
    return call(OPTIONAL_FUNCTIONS[feature][0], *args)


def call_with_warning(name: str, *args: Any) -> Tuple[int, Optional[str]]:
    """Like :func:`call`, and also returns the warning the call left on success, if any.

    Success never clears the library's text, so a warning is recognised as a
    text that differs from the one before the call.
    """
    with _lock:
        before = last_error()
        code = call(name, *args)
        after = last_error()
        return code, (after if after and after != before else None)


def report(name: str) -> str:
    """Calls a report function and copies its static text out before anyone else can overwrite it."""
    with _lock:
        return _decode(_function(name)())


def report_optional(feature: str) -> str:
    """Calls an optional report function (NotAvailableError when the library lacks it)."""
    optional(feature)
    return report(OPTIONAL_FUNCTIONS[feature][0])


def encode(value: str, what: str) -> bytes:
    """A Python text as the NUL-terminated UTF-8 the library reads.

    A NUL inside would silently cut the text on the C side, so it is refused.
    """
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what} cannot contain a NUL character")
    return value.encode("utf-8")


def int32(value: int, what: str) -> int:
    """An int for an int32_t argument; out-of-range values are pinned to the int32 range
    (ctypes would wrap them, turning 2**32 + 80 into 80) so that the library refuses them."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return max(min(value, 2**31 - 1), -(2**31))
