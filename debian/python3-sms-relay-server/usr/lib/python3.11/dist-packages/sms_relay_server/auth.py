"""Bearer tokens and what each may do: submit (POST messages), read (GET), admin (all, cancel and resend too).

Tokens come from a file of lines ``<scope> <token>`` ('#' starts a comment; a
token on several lines has each line's scope) or from SMS_RELAY_SERVER_TOKENS,
which holds the same lines (or entries separated by commas). Every request's
token is compared with every known token through hmac.compare_digest, so the
time taken does not tell how much of a guess was right, nor which token matched.
"""

from __future__ import annotations

import hmac
import os
import re
from typing import Optional

from .config import ConfigError, check_private

SCOPES = ("submit", "read", "admin")
TOKENS_VARIABLE = "SMS_RELAY_SERVER_TOKENS"
_TOKEN = re.compile(r"[\x21-\x7e]{16,512}")   # visible ASCII; short ones are too easy to guess


class Tokens:
    def __init__(self, entries: list[tuple[str, str]]) -> None:
        # (token bytes, scope): bytes, because compare_digest accepts only ASCII in str.
        self._entries = [(token.encode("ascii"), scope) for scope, token in entries]

    def replace(self, other: "Tokens") -> None:
        """Takes ``other``'s tokens in place of these (SIGHUP): the API holds this object, so it sees them at once."""
        self._entries = other._entries

    def __len__(self) -> int:
        return len(self._entries)

    def __bool__(self) -> bool:
        return bool(self._entries)

    def __repr__(self) -> str:
        return "<Tokens: %d>" % len(self._entries)

    def scopes(self, token: str) -> frozenset[str]:
        """The scopes of ``token`` (empty if it is not known)."""
        given = token.encode("utf-8", "replace")
        found = set()
        for known, scope in self._entries:   # no early exit: every request takes the same time
            if hmac.compare_digest(given, known):
                found.add(scope)
        return frozenset(found)

    def allows(self, token: Optional[str], scope: str) -> bool:
        if token is None:
            return False
        held = self.scopes(token)
        return scope in held or "admin" in held


def parse(text: str, source: str) -> list[tuple[str, str]]:
    entries = []
    for number, raw in enumerate(text.splitlines(), 1):
        content = raw.split("#", 1)[0].strip() if not raw.lstrip().startswith("#") else ""
        if not content:
            continue
        fields = content.split()
        where = "%s line %d" % (source, number)
        if len(fields) != 2:
            raise ConfigError("%s: expected '<scope> <token>' (the line is not shown)" % where)
        scope, token = fields
        if scope not in SCOPES:
            raise ConfigError("%s: unknown scope %r; the scopes are submit, read and admin" % (where, scope))
        if not _TOKEN.fullmatch(token):
            raise ConfigError("%s: a token must be 16 to 512 visible ASCII characters (it is not shown)" % where)
        entries.append((scope, token))
    return entries


def load(tokens_file: Optional[str]) -> Tokens:
    """The tokens from ``tokens_file``, else from SMS_RELAY_SERVER_TOKENS; empty when neither has any."""
    if tokens_file is not None:
        try:
            with open(tokens_file, encoding="utf-8") as file:
                check_private(file, tokens_file, "tokens file")
                text = file.read()
        except (OSError, UnicodeDecodeError) as error:
            reason = error.strerror if isinstance(error, OSError) and error.strerror else "not UTF-8 text"
            raise ConfigError("cannot read the tokens file %s: %s" % (tokens_file, reason)) from None
        return Tokens(parse(text, "the tokens file %s" % tokens_file))
    variable = os.environ.get(TOKENS_VARIABLE, "")
    return Tokens(parse(variable.replace(",", "\n"), TOKENS_VARIABLE))


def bearer(header: Optional[str]) -> Optional[str]:
    """The token of an ``Authorization: Bearer <token>`` header, or None."""
    if not header:
        return None
    kind, _, token = header.partition(" ")
    if kind.lower() != "bearer" or not token.strip():
        return None
    return token.strip()
