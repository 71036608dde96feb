# SPDX-License-Identifier: MIT
"""Names checked before they reach the library, by the rules the ``quenlith`` tool applies.

The library refuses malformed service types and host labels itself (raising
:class:`MdnsError` with its message); what it would take silently (an
instance name cut to 63 bytes, control characters, a browse type that can
match nothing) is refused here with :class:`ValueError`, in the tool's words.
"""

from __future__ import annotations

from typing import Iterable, List

LABEL_MAX = 63  # bytes in one DNS label (RFC 1035 section 2.3.4)


def _has_control(text: str) -> bool:
    return any(ord(c) < 0x20 or ord(c) == 0x7F for c in text)


def _label_text(text: str, what: str) -> None:
    """UTF-8 text of at most 63 bytes without control characters (RFC 6763 section 4.1.1)."""
    if _has_control(text):
        raise ValueError(f"{what} holds a control character")
    size = len(text.encode("utf-8", "surrogatepass"))
    if size > LABEL_MAX:
        raise ValueError(f"{what} {text!r} is {size} bytes long; a DNS label holds at most 63")


def escape_label(label: str) -> str:
    """A label with its dots and backslashes escaped (RFC 6763 section 4.3), as the library writes names."""
    return label.replace("\\", "\\\\").replace(".", "\\.")


def unescape_name(text: str) -> str:
    """Escaped name text with its escapes undone: "\\." a dot, "\\\\" a backslash, "\\DDD" the byte of that
    decimal value (taken as UTF-8 with the bytes around it), a backslash before any other character that
    character. The labels stay joined with "."; for the instance label of a name, which is one label."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        digits = text[i + 1:i + 4]
        if c == "\\" and len(digits) == 3 and all(d in "0123456789" for d in digits) and int(digits) <= 255:
            out.append(int(digits))
            i += 4
            continue
        if c == "\\" and i + 1 < len(text):
            i += 1
            c = text[i]
        out += c.encode("utf-8", "surrogatepass")
        i += 1
    return out.decode("utf-8", "replace")


def check_instance_name(name: str) -> None:
    """Refuses an instance name the library would cut or peers would refuse to show.

    An empty name is left to the library, which refuses it with its own message.
    """
    if isinstance(name, str) and name:
        _label_text(name, "the instance name")


def check_service_type(service_type: str) -> None:
    """Refuses subtypes (after commas) that hold control characters; the library checks the rest."""
    if isinstance(service_type, str):
        for sub in service_type.split(",")[1:]:
            if _has_control(sub):
                raise ValueError(f"subtype {sub!r} of {service_type.split(',')[0]} holds a control character")


def check_host_label(label: str) -> None:
    """Refuses a host label with control characters; the library checks that it is one label."""
    if isinstance(label, str) and _has_control(label):
        raise ValueError("the host label holds a control character")


def browse_type_key(service_type: str) -> str:
    """A service type to browse as compared, or ValueError when it is not one.

    ``"_http._tcp"``, ``"_HTTP._tcp.local."`` and a subtype
    ``"_printer._sub._http._tcp"`` (RFC 6763 sections 7 and 7.1) are taken;
    ``"http"`` is not, since it would match nothing.
    """
    if not isinstance(service_type, str):
        raise TypeError(f"a service type must be a str, not {type(service_type).__name__}")
    t = service_type.lower()
    if t.endswith("."):
        t = t[:-1]
    if t.endswith(".local"):
        t = t[: -len(".local")]
    labels = t.split(".")
    n = len(labels)
    # The service name is meant to be at most 15 characters, but older types
    # in use are longer; one label is the hard limit.
    base = (n >= 2 and labels[-1] in ("_tcp", "_udp") and 2 <= len(labels[-2].encode("utf-8", "surrogatepass")) <= 63
            and labels[-2].startswith("_"))
    shape = n == 2 or (n == 4 and labels[1] == "_sub" and 0 < len(labels[0].encode("utf-8", "surrogatepass")) <= 63)
    if not (base and shape):
        raise ValueError(f"{service_type!r} is not a service type; write it as _name._tcp or _name._udp "
                         f"(for example _http._tcp), or a subtype as _sub-name._sub._name._tcp")
    return t


def check_browse_types(types: Iterable[str]) -> List[str]:
    """The types as a list, each checked by :func:`browse_type_key`; a lone str is refused, being no list."""
    if isinstance(types, (str, bytes)):
        raise TypeError("types must be a list of service types such as [\"_http._tcp\"], not one string")
    given = list(types)
    for t in given:
        browse_type_key(t)
    return given
