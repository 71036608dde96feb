# SPDX-License-Identifier: MIT
"""TXT data given as a Python mapping, checked and written as the JSON text the library reads."""

from __future__ import annotations

import base64
import json
from typing import Any, Mapping, Optional, Union

#: What a TXT value may be given as: text, bytes (any bytes), a number or a boolean (published as their
#: JSON text), or None for a key given alone, without "=" (a boolean attribute, RFC 6763 section 6.4).
TxtInput = Union[str, bytes, int, float, bool, None]

# The library's TXT reader cuts longer keys and values and drops longer
# entries without a word, so they are refused here instead.
TXT_KEY_MAX = 127
TXT_VALUE_MAX = 191
TXT_ENTRY_MAX = 255  # one TXT string (RFC 6763 section 6.1)
TXT_TOTAL_MAX = 1023


def _value_bytes(key: str, value: TxtInput) -> Optional[bytes]:
    """The value's bytes; None for a key given alone."""
    if value is None:
        return None
    if isinstance(value, bool):
        return b"true" if value else b"false"
    if isinstance(value, (int, float)):
        return json.dumps(value).encode("ascii")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        return value.encode("utf-8", "surrogatepass")
    raise TypeError(f"TXT value of {key!r} must be str, bytes, int, float, bool or None, not {type(value).__name__}")


def _plain(text: str) -> bool:
    """Text the library's reader takes as it stands: no quotation mark, backslash or control character."""
    return not any(c in '"\\' or ord(c) < 0x20 for c in text)


def _json_value(value: Optional[bytes]) -> Any:
    """The value as the library reads it: true for the key alone, the text when it goes as it stands, else
    {"base64": ...}, which carries any bytes (RFC 6763 section 6.5)."""
    if value is None:
        return True
    try:
        text = value.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is not None and _plain(text):
        return text
    return {"base64": base64.b64encode(value).decode("ascii")}


def txt_json(txt: Optional[Mapping[str, TxtInput]]) -> Optional[str]:
    """The TXT mapping as the library's JSON object text (None for no TXT data).

    Raises ValueError for what the library could not publish as given: keys
    that are empty, hold "=" or are not printable ASCII (RFC 6763 section
    6.4), and entries or a whole record over the size limits.
    """
    if txt is None:
        return None
    if not isinstance(txt, Mapping):
        raise TypeError(f"TXT data must be a mapping such as {{'path': '/'}}, not {type(txt).__name__}")
    plain = {}
    total = 0
    for key, value in txt.items():
        if not isinstance(key, str):
            raise TypeError(f"TXT keys must be str, not {type(key).__name__}")
        if not key or "=" in key or any(not (0x20 <= ord(c) <= 0x7E) for c in key) or not _plain(key):
            raise ValueError(f"TXT key {key!r} must be non-empty printable ASCII without '=', quotation marks or "
                             f"backslashes (RFC 6763 section 6.4)")
        data = _value_bytes(key, value)
        size_key = len(key)
        entry = size_key if data is None else size_key + 1 + len(data)
        if size_key > TXT_KEY_MAX or (data is not None and len(data) > TXT_VALUE_MAX) or entry > TXT_ENTRY_MAX:
            raise ValueError(f"TXT entry {key!r} is too long (keys up to {TXT_KEY_MAX} bytes, values up to "
                             f"{TXT_VALUE_MAX}, key=value up to {TXT_ENTRY_MAX})")
        total += 1 + entry
        plain[key] = _json_value(data)
    if total > TXT_TOTAL_MAX:
        raise ValueError(f"TXT data too long: {total} bytes, at most {TXT_TOTAL_MAX}")
    return json.dumps(plain, ensure_ascii=False, separators=(",", ":"))
