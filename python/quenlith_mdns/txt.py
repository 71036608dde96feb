"""TXT data given as a Python mapping, checked and written as the JSON text the library reads."""

from __future__ import annotations

import json
from typing import Mapping, Optional, Union

#: What a TXT value may be given as; numbers and booleans are published as their JSON text.
TxtInput = Union[str, bytes, int, float, bool]

# The library's TXT reader cuts longer keys and values and drops longer
# entries without a word, so they are refused here instead.
TXT_KEY_MAX = 127
TXT_VALUE_MAX = 191
TXT_ENTRY_MAX = 255  # one TXT string (RFC 6763 section 6.1)
TXT_TOTAL_MAX = 1023


def _value_text(key: str, value: TxtInput) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return json.dumps(value)
    if isinstance(value, bytes):
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise ValueError(f"TXT value of {key!r} is not UTF-8: {exc}") from exc
    if isinstance(value, str):
        return value
    if value is None:
        raise ValueError(f"TXT value of {key!r} is None: the library publishes every key as key=value; "
                         f"give \"\" for an empty value")
    raise TypeError(f"TXT value of {key!r} must be str, bytes, int, float or bool, not {type(value).__name__}")


def _needs_escape(text: str) -> bool:
    return any(c in '"\\' or ord(c) < 0x20 for c in text)


def txt_json(txt: Optional[Mapping[str, TxtInput]]) -> Optional[str]:
    """The TXT mapping as the library's JSON object text (None for no TXT data).

    Raises ValueError for what the library could not publish as given: keys
    that are empty, hold "=" or are not printable ASCII (RFC 6763 section
    6.4); quotation marks, backslashes or control characters, which its reader
    does not unescape; and entries or a whole record over the size limits.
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
        if not key or "=" in key or any(not (0x20 <= ord(c) <= 0x7E) for c in key):
            raise ValueError(f"TXT key {key!r} must be non-empty printable ASCII without '=' (RFC 6763 section 6.4)")
        text = _value_text(key, value)
        if _needs_escape(key) or _needs_escape(text):
            raise ValueError(f"TXT key {key!r}: keys and values cannot hold quotation marks, backslashes or "
                             f"control characters")
        size_key, size_value = len(key.encode()), len(text.encode())
        if size_key > TXT_KEY_MAX or size_value > TXT_VALUE_MAX or size_key + 1 + size_value > TXT_ENTRY_MAX:
            raise ValueError(f"TXT entry {key!r} is too long (keys up to {TXT_KEY_MAX} bytes, values up to "
                             f"{TXT_VALUE_MAX}, key=value up to {TXT_ENTRY_MAX})")
        total += 1 + size_key + 1 + size_value
        plain[key] = text
    if total > TXT_TOTAL_MAX:
        raise ValueError(f"TXT data too long: {total} bytes, at most {TXT_TOTAL_MAX}")
    return json.dumps(plain, ensure_ascii=False, separators=(",", ":"))
