"""Reading a request's body within ``max_request_bytes``, compressed or not.

aiohttp inflates a gzip or deflate body as it arrives, each chunk whole, so a
small compressed body could grow to many megabytes in memory before any limit
looked at it. The service turns that off (auto_decompress=False) and inflates
here instead, with the limit as zlib's max_length: at most one byte past the
limit is ever produced, and a body that would grow beyond it is 413.
"""

from __future__ import annotations

import json
import re
import sys
import zlib
from typing import Any, Callable, Optional

from aiohttp import web

# Content-Encoding -> zlib's wbits: gzip's wrapper, and deflate as HTTP names it (the zlib format).
_WBITS = {"gzip": 16 + zlib.MAX_WBITS, "x-gzip": 16 + zlib.MAX_WBITS, "deflate": zlib.MAX_WBITS}


class BodyError(Exception):
    def __init__(self, status: int, sentence: str) -> None:
        super().__init__(sentence)
        self.status = status


def too_large(limit: int) -> BodyError:
    return BodyError(413, "The request body is larger than the limit of %d bytes." % limit)


async def read_body(request: web.Request, limit: int) -> bytes:
    """The body as sent, inflated when its Content-Encoding says so; BodyError (413, 415, 400) otherwise."""
    encoding = request.headers.get("Content-Encoding", "identity").strip().lower()
    if encoding not in _WBITS and encoding != "identity":
        raise BodyError(415, "The Content-Encoding %r is not accepted; send gzip, deflate or none." % encoding[:40])
    try:
        raw = await request.read()
    except web.HTTPRequestEntityTooLarge:
        raise too_large(limit) from None
    if encoding == "identity":
        return raw
    inflater = zlib.decompressobj(_WBITS[encoding])
    try:
        body = inflater.decompress(raw, limit + 1)
    except zlib.error:
        raise BodyError(400, "The request body is not valid %s data." % encoding) from None
    if len(body) > limit or inflater.unconsumed_tail:
        raise too_large(limit)
    if not inflater.eof:
        raise BodyError(400, "The request body's %s data ends before its end." % encoding)
    return body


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
