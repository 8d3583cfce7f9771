"""Reading a request's body within ``max_request_bytes``, compressed or not.

aiohttp inflates a gzip or deflate body as it arrives, each chunk whole, so a
small compressed body could grow to many megabytes in memory before any limit
looked at it. The service turns that off (auto_decompress=False) and inflates
here instead, with the limit as zlib's max_length: at most one byte past the
limit is ever produced, and a body that would grow beyond it is 413.
"""

from __future__ import annotations

import zlib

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
