"""AT command line syntax (ITU-T V.250) and result codes, without any modem state."""

from __future__ import annotations

from typing import List, Optional

CR, LF, NUL, BS, CTRL_Z, ESC = 0x0D, 0x0A, 0x00, 0x08, 0x1A, 0x1B
MAX_LINE = 4096  # bytes kept of one command line; the rest is dropped

CME_TEXT = {
    3: "operation not allowed",
    4: "operation not supported",
    10: "SIM not inserted",
    11: "SIM PIN required",
    12: "SIM PUK required",
    13: "SIM failure",
    14: "SIM busy",
    16: "incorrect password",
    30: "no network service",
    50: "incorrect parameters",
    100: "unknown",
}
CMS_TEXT = {
    38: "network out of order",
    302: "operation not allowed",
    304: "invalid PDU mode parameter",
    305: "invalid text mode parameter",
    310: "SIM not inserted",
    311: "SIM PIN required",
    314: "SIM busy",
    316: "SIM PUK required",
    321: "invalid memory index",
    330: "SMSC address unknown",
    500: "unknown error",
}
NUMERIC = {"OK": b"0", "CONNECT": b"1", "RING": b"2", "NO CARRIER": b"3", "ERROR": b"4"}


class Final(Exception):
    """A final result code other than OK ends the command line."""

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


class _Prompt:
    """Returned by +CMGS: the rest of the line is dropped and the prompt opens."""


PROMPT = _Prompt()


def params(text: str) -> List[Optional[str]]:
    """Split "a,"b,c",,d" into values; quotes removed, empty fields None."""
    values: List[Optional[str]] = []
    current: List[str] = []
    quoted = in_quotes = False
    for ch in text:
        if ch == '"':
            in_quotes = not in_quotes
            quoted = True
        elif ch == "," and not in_quotes:
            joined = "".join(current).strip()
            values.append(joined if (joined or quoted) else None)
            current, quoted = [], False
        else:
            current.append(ch)
    joined = "".join(current).strip()
    values.append(joined if (joined or quoted) else None)
    if in_quotes:
        raise Final("ERROR")
    return values


def int_param(value: Optional[str], low: int, high: int, default: Optional[int] = None) -> int:
    if value is None:
        if default is None:
            raise Final("ERROR")
        return default
    try:
        number = int(value)
    except ValueError:
        raise Final("ERROR") from None
    if not low <= number <= high:
        raise Final("ERROR")
    return number


def split_commands(body: str) -> List[str]:
    """Split what follows "AT" into commands (V.250 5.2): "E0V1+CMEE=1;+CREG?" ->
    ["E0", "V1", "+CMEE=1", "+CREG?"]. Upper-cased outside quotes, spaces dropped."""
    commands = []
    i, n = 0, len(body)
    while i < n:
        ch = body[i]
        if ch in " ;":
            i += 1
        elif ch in "+^$%*#!":
            out, in_quotes = [], False
            while i < n and (in_quotes or body[i] != ";"):
                c = body[i]
                if c == '"':
                    in_quotes = not in_quotes
                if in_quotes or c == '"':
                    out.append(c)
                elif c != " ":
                    out.append(c.upper())
                i += 1
            commands.append("".join(out))
        elif ch == "&":
            j = i + 2
            if j > n or not body[i + 1].isalpha():
                raise Final("ERROR")
            while j < n and body[j].isdigit():
                j += 1
            commands.append(body[i:j].upper())
            i = j
        elif ch.isalpha():
            upper = ch.upper()
            if upper == "D":
                commands.append("D" + body[i + 1 :])
                break
            j = i + 1
            while j < n and body[j].isdigit():
                j += 1
            if upper == "S" and j < n:
                if body[j] == "?":
                    j += 1
                elif body[j] == "=":
                    j += 1
                    while j < n and body[j].isdigit():
                        j += 1
            commands.append(body[i:j].upper())
            i = j
        else:
            raise Final("ERROR")
    return commands


def interpret(raw: bytes) -> str:
    """Apply backspaces and drop other control characters, as V.250 asks."""
    out: List[str] = []
    for byte in raw:
        if byte == BS:
            if out:
                out.pop()
        elif byte >= 0x20:
            out.append(chr(byte))
    return "".join(out).strip()
