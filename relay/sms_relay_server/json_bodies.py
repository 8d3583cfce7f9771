"""A request body's JSON, read with the reason when the relay will not read it: not JSON at all, a number
longer than Python reads, or a nesting deeper than the relay takes. Below the HTTP wing, since the
Alertmanager payloads are read with it too."""

from __future__ import annotations

import json
import re
import sys
from typing import Any, Callable, Optional


class BodyError(Exception):
    """A body refused, with the HTTP status and the one sentence that says why."""

    def __init__(self, status: int, sentence: str) -> None:
        super().__init__(sentence)
        self.status = status


# How deep a body's JSON may nest: far more than any body this relay reads (a message is one object, a
# webhook's payload four levels), far less than where Python's parser would give up.
MAX_DEPTH = 64
# What json raises for an integer longer than sys.get_int_max_str_digits() allows.
_LONG_INTEGER = "integer string conversion"
# A JSON string (escapes included), or one bracket: what the depth scan looks at.
_TOKENS = re.compile(rb'"[^"\\]*(?:\\.[^"\\]*)*"|[\[\]{}]', re.DOTALL)
_CLOSES = {ord("]"): ord("["), ord("}"): ord("{")}
_NOT_JSON = object()


class NotJson(Exception):
    """The body is not JSON: each route says so in its own words."""


def _too_deep() -> BodyError:
    return BodyError(422, "The request body's JSON nests deeper than %d levels." % MAX_DEPTH)


def _depth(value: Any) -> int:
    """How deep ``value`` nests (a scalar 0, [] 1), walked without recursion."""
    deepest = 0
    stack = [(value, 1)]
    while stack:
        item, level = stack.pop()
        children = item.values() if isinstance(item, dict) else item if isinstance(item, list) else None
        if children is None:
            continue
        deepest = max(deepest, level)
        if deepest > MAX_DEPTH:
            return deepest
        stack.extend((child, level + 1) for child in children if isinstance(child, (dict, list)))
    return deepest


def _balanced_and_deep(raw: bytes) -> bool:
    """Whether ``raw``'s brackets (outside strings) pair up and nest deeper than MAX_DEPTH: one pass, no
    recursion, for a body too deep for Python's parser."""
    opened = bytearray()
    deepest = 0
    for token in _TOKENS.finditer(raw):
        mark = token.group()
        if len(mark) != 1:
            continue          # a string
        code = mark[0]
        if code in _CLOSES:
            if not opened or opened.pop() != _CLOSES[code]:
                return False
        else:
            opened.append(code)
            deepest = max(deepest, len(opened))
    return not opened and deepest > MAX_DEPTH


def parse_json(raw: bytes, object_pairs_hook: Optional[Callable[[Any], Any]] = None) -> Any:
    """The body's JSON value; NotJson when it is not JSON, BodyError(422) when it is JSON this relay will not
    read: a number longer than Python reads (sys.get_int_max_str_digits()) or a nesting deeper than
    MAX_DEPTH. Python's parser gives up (RecursionError) at the interpreter's recursion limit (about a
    thousand levels); a body that deep is scanned again without recursion to tell deep JSON from brackets that do not pair."""
    try:
        value = json.loads(raw, object_pairs_hook=object_pairs_hook)
    except RecursionError:
        if _balanced_and_deep(raw):
            raise _too_deep() from None
        raise NotJson() from None
    except UnicodeDecodeError:
        raise NotJson() from None
    except ValueError as failure:
        if _LONG_INTEGER not in str(failure):
            raise NotJson() from None
        # Read again with its integers left as text: JSON all through (the long number is the only fault),
        # or not JSON after all (the parser stopped at the number before it reached the fault).
        try:
            value = json.loads(raw, object_pairs_hook=object_pairs_hook, parse_int=str)
        except RecursionError:
            value = None if _balanced_and_deep(raw) else _NOT_JSON
        except ValueError:
            value = _NOT_JSON
        if value is _NOT_JSON:
            raise NotJson() from None
        raise BodyError(422, "The request body's JSON has a number longer than %d digits."
                             % sys.get_int_max_str_digits()) from None
    if _depth(value) > MAX_DEPTH:
        raise _too_deep()
    return value
