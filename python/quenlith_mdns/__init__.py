# SPDX-License-Identifier: MIT
"""Multicast DNS (RFC 6762) and DNS-SD (RFC 6763) for Python, over libquenlith-mdns.

Pure Python: the C library is loaded with ctypes, from the path in the
environment variable ``QUENLITH_MDNS_LIBRARY`` or by its installed name
``libquenlith-mdns.so.1``.

Publish::

    from quenlith_mdns import Responder

    with Responder("office", address="192.168.1.20") as responder:
        responder.add_service("_http._tcp", "Office Web", 8080, {"path": "/"})
        ...  # published until the with-block ends; goodbyes are sent then

Browse::

    from quenlith_mdns import Browser

    with Browser(["_http._tcp"]) as browser:
        for event in browser.events(timeout=10):
            print(event.kind.value, event.service)

The library keeps one responder and one browser per process: one Responder
and one Browser may be open at a time (both at once is fine). Failures of the
library raise :class:`MdnsError` with its code and message.
"""

from ._lib import LIBRARY_ENV, LIBRARY_SONAME, has as has_feature, last_error
from .browser import Browser
from .errors import ErrorCode, InUseError, LibraryNotFoundError, MdnsError, NotAvailableError
from .model import (AaaaRecord, AddressChanged, AddressRecord, AnyRecord, ARecord, BrowseEvent, CacheRecord, EventKind,
                    HostEvent, HostRenamed, Interface, Link, PtrRecord, RegisteredService, RRType, Service, ServiceRenamed, SrvRecord, Stats,
                    Txt, TxtRecord, txt_text)
from .responder import AUTO, MdnsWarning, Responder, interfaces, stats, version
from .txt import TxtInput

try:
    from ._version import __version__  # type: ignore[import]  # written by the build backend
except ImportError:  # used from a checkout, unbuilt
    __version__ = "0+unknown"

__all__ = [
    "AUTO", "AaaaRecord", "AddressChanged", "AddressRecord", "AnyRecord", "ARecord", "Browser", "BrowseEvent", "CacheRecord", "ErrorCode", "EventKind",
    "HostEvent", "HostRenamed", "InUseError", "Interface", "LIBRARY_ENV", "Link", "LIBRARY_SONAME", "LibraryNotFoundError", "MdnsError", "MdnsWarning",
    "NotAvailableError", "PtrRecord", "RRType", "RegisteredService", "Responder", "Service", "ServiceRenamed", "SrvRecord", "Stats",
    "Txt", "TxtInput", "TxtRecord", "has_feature", "txt_text", "interfaces", "last_error", "stats", "version",
]
