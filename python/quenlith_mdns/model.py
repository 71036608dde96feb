# SPDX-License-Identifier: MIT
"""Typed forms of the library's reports, and the join of cache rows into services."""

from __future__ import annotations

import base64
import binascii
import enum
import json
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Type, Union

from .names import escape_label, unescape_name

TxtValue = Optional[bytes]
#: TXT data heard from the link: key -> value as bytes (any bytes, RFC 6763 section 6.5), None for a key
#: given without "=" (a boolean attribute, section 6.4). :func:`txt_text` gives the values as text.
Txt = Dict[str, TxtValue]

ENUMERATION_NAME = "_services._dns-sd._udp.local"
LOCAL_SUFFIX = ".local"


class RRType(enum.IntEnum):
    """Record types the browse cache holds."""

    A = 1
    PTR = 12
    TXT = 16
    AAAA = 28
    SRV = 33


# ---- browse cache rows -------------------------------------------------------------


@dataclass(frozen=True)
class CacheRecord:
    """One row of the browse cache, as ``mdns_browse_results`` reports it.

    ``name`` is the record's owner name, ``sender`` the address of the host
    that sent it, ``last_seen`` milliseconds since the epoch, ``ttl`` and
    ``expires_in`` seconds. The records of the known types also say where
    they were heard: ``interface``, the name of the link ("" for a DNS zone's),
    and ``family``, 4 or 6 (the family of ``sender``; 0 for none). What one
    host publishes on two links is two records.
    """

    name: str
    rrtype: int
    sender: str
    last_seen: int
    ttl: int
    expires_in: int


@dataclass(frozen=True)
class PtrRecord(CacheRecord):
    """A pointer: from a service type to an instance, or from the enumeration name to a type."""

    target: str
    interface: str = ""
    family: int = 0


@dataclass(frozen=True)
class SrvRecord(CacheRecord):
    """Where an instance is served: the target host and the port."""

    target: str
    port: int
    interface: str = ""
    family: int = 0


@dataclass(frozen=True)
class TxtRecord(CacheRecord):
    """An instance's TXT data: ``strings`` as sent, ``txt`` their keys and values; ``raw`` is the
    report's text of them, the strings joined with ";"."""

    txt: Txt
    raw: str
    strings: Tuple[bytes, ...] = ()
    interface: str = ""
    family: int = 0


@dataclass(frozen=True)
class AddressRecord(CacheRecord):
    """An address of a host: ``address`` is its text."""

    address: str
    interface: str = ""
    family: int = 0


class ARecord(AddressRecord):
    """An IPv4 address of a host."""


class AaaaRecord(AddressRecord):
    """An IPv6 address of a host."""


AnyRecord = Union[PtrRecord, SrvRecord, TxtRecord, ARecord, AaaaRecord, CacheRecord]


def txt_strings_from_json(items: Any) -> Tuple[bytes, ...]:
    """The report's "txt_strings" as bytes: each one text, or {"base64": ...} when it is not UTF-8."""
    out: List[bytes] = []
    for item in items if isinstance(items, list) else ():
        if isinstance(item, str):
            out.append(item.encode("utf-8", "surrogatepass"))
        elif isinstance(item, dict) and isinstance(item.get("base64"), str):
            try:
                out.append(base64.b64decode(item["base64"], validate=True))
            except (binascii.Error, ValueError):
                continue
    return tuple(out)


def parse_txt_strings(strings: Iterable[bytes]) -> Txt:
    """TXT strings as a dict by RFC 6763 section 6: the first "=" splits key from value, a string
    without one is a key alone (None), keys compare without regard to ASCII case and only the first of
    repeats counts; an empty key, or one that is not UTF-8, is passed over."""
    txt: Txt = {}
    seen = set()
    for item in strings:
        key, sep, value = item.partition(b"=")
        try:
            name = key.decode("utf-8")
        except UnicodeDecodeError:
            continue
        if not name or name.lower() in seen:
            continue
        seen.add(name.lower())
        txt[name] = value if sep else None
    return txt


def parse_txt_text(raw: str) -> Txt:
    """A 1.4 library's TXT text ("k=v;flag"), the strings joined with ";", as a dict.

    That text cannot tell a value that holds ";" from two strings; the part
    after such a ";" is read as a string of its own.
    """
    return parse_txt_strings(item.encode("utf-8", "surrogatepass") for item in raw.split(";") if item)


def txt_text(txt: Txt) -> Dict[str, Optional[str]]:
    """TXT values as text: UTF-8 decoded (bytes that are not UTF-8 replaced by U+FFFD), None kept."""
    return {k: (None if v is None else v.decode("utf-8", "replace")) for k, v in txt.items()}


def record_from_row(row: Mapping[str, Any]) -> AnyRecord:
    """One object of the browse results document as a typed record."""
    common: Dict[str, Any] = dict(name=str(row.get("name", "")), rrtype=int(row.get("rrtype", 0)), sender=str(row.get("from", "")),
                  last_seen=int(row.get("last_seen", 0)), ttl=int(row.get("ttl", 0)),
                  expires_in=int(row.get("expires_in", 0)))
    rrtype = common["rrtype"]
    # Where it was heard: in the rows of a 1.6 library.
    heard: Dict[str, Any] = dict(interface=str(row.get("interface", "")), family=int(row.get("family", 0)))
    if rrtype == RRType.PTR:
        return PtrRecord(**common, target=str(row.get("target", "")), **heard)
    if rrtype == RRType.SRV:
        return SrvRecord(**common, target=str(row.get("target", "")), port=int(row.get("port", 0)), **heard)
    if rrtype == RRType.TXT:
        raw = str(row.get("txt", ""))
        if "txt_strings" not in row:  # a 1.4 library: the joined text alone
            return TxtRecord(**common, txt=parse_txt_text(raw), raw=raw, **heard)
        strings = txt_strings_from_json(row.get("txt_strings"))
        return TxtRecord(**common, txt=parse_txt_strings(strings), raw=raw, strings=strings, **heard)
    if rrtype == RRType.A:
        return ARecord(**common, address=str(row.get("ip", "")), **heard)
    if rrtype == RRType.AAAA:
        return AaaaRecord(**common, address=str(row.get("ip", "")), **heard)
    return CacheRecord(**common)


def records_from_json(text: str) -> List[AnyRecord]:
    """The browse results document as typed records."""
    return [record_from_row(row) for row in json.loads(text) if isinstance(row, dict)]


# ---- services ------------------------------------------------------------------------


@dataclass(frozen=True)
class Service:
    """One service instance on a link, joined from its PTR, SRV, TXT and address records heard there.

    ``instance`` is the instance label as text (it may hold dots); ``host`` and
    ``port`` are None until the SRV record is heard, ``txt`` is empty until the
    TXT record is: its values are bytes, None for a key given alone, and
    :attr:`txt_text` gives them as text. ``interface`` is the link it was heard
    on (None for a DNS zone's, and from a library before 1.6) and ``family`` 4
    or 6; one instance heard on two links is two services, with two keys. Two
    Service values compare equal when they describe the same data;
    ``expires_in`` (seconds left of the PTR record), ``sender``,
    ``interface`` and ``family`` take no part in that.
    """

    instance: str
    type: str
    host: Optional[str] = None
    port: Optional[int] = None
    txt: Txt = field(default_factory=dict)
    addresses: Tuple[str, ...] = ()
    sender: Optional[str] = field(default=None, compare=False)
    expires_in: Optional[int] = field(default=None, compare=False)
    interface: Optional[str] = field(default=None, compare=False)
    family: Optional[int] = field(default=None, compare=False)

    @property
    def name(self) -> str:
        """The full instance name, such as ``"Office._ipp._tcp.local"``, with a dot or backslash inside the
        instance label escaped (``"Living Room\\.2._http._tcp.local"``, RFC 6763 section 4.3), as the
        library's reports write names and :meth:`Browser.query` takes them."""
        return f"{escape_label(self.instance)}.{self.type}{LOCAL_SUFFIX}"

    @property
    def txt_text(self) -> Dict[str, Optional[str]]:
        """The TXT values as text (see :func:`txt_text`)."""
        return txt_text(self.txt)

    @property
    def key(self) -> "ServiceKey":
        """What identifies the instance: instance and type, without regard to ASCII case, and the link."""
        return (self.instance.lower(), self.type.lower(), self.interface or "")

    @property
    def resolved(self) -> bool:
        """True once host, port and at least one address are known."""
        return self.host is not None and self.port is not None and bool(self.addresses)

    def __hash__(self) -> int:  # txt is a dict; hash what identifies the data
        return hash((self.instance.lower(), self.type.lower(), self.host, self.port, self.addresses))


def _strip_suffix(name: str, suffix: str) -> Optional[str]:
    if len(name) > len(suffix) and name[-len(suffix):].lower() == suffix.lower():
        return name[: -len(suffix)]
    return None


def type_key(service_type: str) -> str:
    """A service type as compared: "_ipp._tcp", "_IPP._tcp.local." and "_ipp._tcp.local" are one."""
    t = service_type.rstrip(".").lower()
    return t[: -len(LOCAL_SUFFIX)] if t.endswith(LOCAL_SUFFIX) else t


def _heard_last(rows: Iterable[Any]) -> Any:
    """The row heard last of an instance's SRV or TXT rows, or None.

    An instance has one of each; while a replaced record is still cached beside
    its successor (RFC 6762 section 10.2 keeps what was heard within a second),
    the later one speaks for the instance. A row was heard ``ttl - expires_in``
    seconds ago; among equals the later row wins.
    """
    best = None
    for r in rows:
        if best is None or (r.expires_in or 0) - (r.ttl or 0) >= (best.expires_in or 0) - (best.ttl or 0):
            best = r
    return best


def _link_of(record: AnyRecord) -> str:
    """The link a record was heard on, "" for none (or a library that does not say)."""
    return str(getattr(record, "interface", ""))


def join_services(records: Iterable[AnyRecord], types: Optional[Sequence[str]] = None) -> List[Service]:
    """Joins cache rows into one Service per instance, in the order of their PTR rows.

    An instance is known from a PTR row of its type; its SRV and TXT rows are
    those whose owner is the instance name, and its addresses the A and AAAA
    rows of the SRV target. ``types`` (such as ``["_ipp._tcp"]``) keeps only
    those service types.
    """
    rows = list(records)
    by_name: Dict[Tuple[int, str, str], List[AnyRecord]] = {}
    for r in rows:
        by_name.setdefault((r.rrtype, r.name.lower(), _link_of(r)), []).append(r)
    wanted = {type_key(t) for t in types} if types else None
    services: List[Service] = []
    seen = set()
    for ptr in rows:
        if not isinstance(ptr, PtrRecord) or ptr.name.lower() == ENUMERATION_NAME:
            continue
        type_ = _strip_suffix(ptr.name, LOCAL_SUFFIX)
        # The instance label may hold dots (escaped in the report), so it is what stands before
        # ".<type>.local".
        label = _strip_suffix(ptr.target, "." + ptr.name)
        instance = unescape_name(label) if label else label
        if type_ is None or not instance or "._sub." in ptr.name.lower():
            continue
        if wanted is not None and type_key(type_) not in wanted:
            continue
        link = _link_of(ptr)
        key = (instance.lower(), type_.lower(), link)
        if key in seen:
            continue
        seen.add(key)
        full = ptr.target.lower()
        srv = _heard_last(r for r in by_name.get((RRType.SRV, full, link), []) if isinstance(r, SrvRecord))
        txt = _heard_last(r for r in by_name.get((RRType.TXT, full, link), []) if isinstance(r, TxtRecord))
        addresses: Tuple[str, ...] = ()
        if srv is not None and srv.target:
            host = srv.target.lower()
            addresses = tuple(r.address for t in (RRType.A, RRType.AAAA) for r in by_name.get((t, host, link), [])
                              if isinstance(r, AddressRecord) and r.address)
        services.append(Service(
            instance=instance, type=type_,
            host=srv.target if srv is not None else None,
            port=srv.port if srv is not None else None,
            txt=dict(txt.txt) if txt is not None else {},
            addresses=addresses, sender=ptr.sender, expires_in=ptr.expires_in,
            interface=link or None, family=ptr.family or None))
    return services


def service_from_resolved_row(row: Mapping[str, Any]) -> Service:
    """One row of the library's resolved-services report (1.5) as a Service."""
    txt_value = row.get("txt") or {}
    txt: Txt
    if "txt_strings" in row:
        txt = parse_txt_strings(txt_strings_from_json(row.get("txt_strings")))
    elif isinstance(txt_value, dict):  # a report without the strings: the object alone
        txt = {str(k): (None if v is True or v is None else str(v).encode("utf-8")) for k, v in txt_value.items()}
    else:
        txt = parse_txt_text(str(txt_value))
    type_ = str(row.get("type", ""))
    type_ = _strip_suffix(type_, LOCAL_SUFFIX) or type_
    port = row.get("port")
    return Service(instance=str(row.get("instance", "")), type=type_, host=row.get("host") or None,
                   port=int(port) if port else None, txt=txt,
                   addresses=tuple(str(a) for a in row.get("addresses", ())),
                   sender=row.get("from") or None, expires_in=row.get("expires_in"),
                   interface=row.get("interface") or None, family=row.get("family") or None)


class EventKind(str, enum.Enum):
    """What happened to a service."""

    ADDED = "added"
    CHANGED = "changed"
    REMOVED = "removed"


@dataclass(frozen=True)
class BrowseEvent:
    """A change of one service seen by a :class:`~quenlith_mdns.Browser`.

    For ``REMOVED`` the service is as it was last seen.
    """

    kind: EventKind
    service: Service


ServiceKey = Tuple[str, str, str]  # Service.key: instance and type folded, and the link


def diff_services(before: Mapping[ServiceKey, Service],
                  after: Mapping[ServiceKey, Service]) -> List[BrowseEvent]:
    """The events that lead from one set of services to another: removals, then additions and changes."""
    events = [BrowseEvent(EventKind.REMOVED, svc) for key, svc in before.items() if key not in after]
    for key, svc in after.items():
        old = before.get(key)
        if old is None:
            events.append(BrowseEvent(EventKind.ADDED, svc))
        elif old != svc:
            events.append(BrowseEvent(EventKind.CHANGED, svc))
    return events


@dataclass(frozen=True)
class HostRenamed:
    """Another host claimed the name: the responder now publishes ``<label>.local``."""

    label: str


@dataclass(frozen=True)
class ServiceRenamed:
    """Another host claimed a service's instance name: the service registered as ``name`` (its key for
    :meth:`~quenlith_mdns.Responder.add_service` and :meth:`~quenlith_mdns.Responder.remove_service`)
    is now published as ``published``."""

    type: str
    name: str
    published: str


@dataclass(frozen=True)
class AddressChanged:
    """An address the responder picked by itself changed with the host's adapters.

    ``family`` is 4 or 6; ``before`` and ``address`` are None when there was
    or is no address of that family.
    """

    family: int
    before: Optional[str]
    address: Optional[str]


HostEvent = Union[HostRenamed, ServiceRenamed, AddressChanged]


def host_event_from_json(event: Mapping[str, Any]) -> Optional[HostEvent]:
    """A host_renamed, service_renamed or address_changed event of the library as a typed event; None for
    other kinds."""
    kind = event.get("kind")
    if kind == "host_renamed":
        return HostRenamed(label=str(event.get("value", "")))
    if kind == "service_renamed":
        return ServiceRenamed(type=str(event.get("type", "")), name=str(event.get("name", "")),
                              published=str(event.get("published", "")))
    if kind == "address_changed":
        return AddressChanged(family=int(event.get("family", 0)), before=str(event.get("before", "")) or None,
                              address=str(event.get("value", "")) or None)
    return None


# ---- status and adapters ----------------------------------------------------------


@dataclass(frozen=True)
class RegisteredService:
    """A service of the responder's registry, as the status report lists it.

    ``name`` is the instance name it was registered with (its key), ``published``
    the one it is published under: the same, unless another host held that name
    and the responder renamed the service. ``txt`` is the registered TXT object,
    or the text as it was stored when it is not a JSON object.
    """

    type: str
    name: str
    port: int
    txt: Union[Dict[str, Any], str]
    published: str = ""


@dataclass(frozen=True)
class Link:
    """A link the library runs on, as the status report lists it: the interface's name and index, whether the
    IPv4 and IPv6 groups are joined on it, whether its names are still being probed there, and the addresses
    published on it."""

    name: str
    index: int
    joined4: bool
    joined6: bool
    probing: bool
    published: Tuple[str, ...]

    @classmethod
    def from_row(cls: Type["Link"], row: Mapping[str, Any]) -> "Link":
        return cls(name=str(row.get("name", "")), index=int(row.get("index", 0)), joined4=bool(row.get("joined4")),
                   joined6=bool(row.get("joined6")), probing=bool(row.get("probing")),
                   published=tuple(str(a) for a in row.get("published", ())))


@dataclass(frozen=True)
class Stats:
    """The library's status report (``mdns_stats``).

    ``interface`` is None while no one adapter is chosen and ``address6`` None
    while no AAAA record is published. ``interfaces`` are the names chosen
    with :meth:`Responder.set_interfaces` (empty: every usable interface) and
    ``links`` the links the library runs on (a 1.6 library's). Keys that this
    package does not know (from a newer library) are kept in ``extra``.
    """

    running: bool
    port: int
    queries: int
    answers: int
    hostname: str
    address: str
    interface: Optional[str]
    browsing: bool
    browse_count: int
    services_count: int
    services: Tuple[RegisteredService, ...]
    address6: Optional[str]
    extra: Dict[str, Any] = field(default_factory=dict, compare=False)
    interfaces: Tuple[str, ...] = ()
    links: Tuple[Link, ...] = ()

    @classmethod
    def from_json(cls: Type["Stats"], text: str) -> "Stats":
        doc = dict(json.loads(text))
        known = {"running", "port", "queries", "answers", "hostname", "addr", "interface", "browsing",
                 "browse_count", "services_count", "services", "addr6", "interfaces", "links"}
        services = tuple(RegisteredService(type=str(s.get("type", "")), name=str(s.get("name", "")),
                                           port=int(s.get("port", 0)), txt=s.get("txt", {}),
                                           published=str(s.get("published", s.get("name", ""))))
                         for s in doc.get("services", ()))
        interface = str(doc.get("interface", "auto"))
        return cls(running=bool(doc.get("running")), port=int(doc.get("port", 0)),
                   queries=int(doc.get("queries", 0)), answers=int(doc.get("answers", 0)),
                   hostname=str(doc.get("hostname", "")), address=str(doc.get("addr", "")),
                   interface=None if interface in ("", "auto") else interface,
                   browsing=bool(doc.get("browsing")), browse_count=int(doc.get("browse_count", 0)),
                   services_count=int(doc.get("services_count", 0)), services=services,
                   address6=str(doc.get("addr6", "")) or None,
                   extra={k: v for k, v in doc.items() if k not in known},
                   interfaces=tuple(str(n) for n in doc.get("interfaces", ())),
                   links=tuple(Link.from_row(row) for row in doc.get("links", ()) if isinstance(row, dict)))


@dataclass(frozen=True)
class Interface:
    """An active, non-loopback IPv4 adapter (``mdns_interfaces``), with an IPv6 address of it when it has one;
    with a 1.6 library also its interface index, whether the library has joined the groups on it, and the
    addresses it publishes there."""

    name: str
    ip: str
    ip6: Optional[str]
    up: bool = True
    loopback: bool = False
    index: int = 0
    joined4: bool = False
    joined6: bool = False
    published: Tuple[str, ...] = ()

    @classmethod
    def from_row(cls: Type["Interface"], row: Mapping[str, Any]) -> "Interface":
        return cls(name=str(row.get("name", "")), ip=str(row.get("ip", "")), ip6=str(row.get("ip6", "")) or None,
                   up=bool(row.get("up", 1)), loopback=bool(row.get("loopback", 0)), index=int(row.get("index", 0)),
                   joined4=bool(row.get("joined4")), joined6=bool(row.get("joined6")),
                   published=tuple(str(a) for a in row.get("published", ())))

