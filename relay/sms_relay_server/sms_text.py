"""How a text reads as SMS: on one line, and in how many parts the driver's own PDU builder would send it
(GSM 7-bit where every character has a code, UCS2 otherwise)."""

from __future__ import annotations

from gsmmodem.pdu import build_submit_pdus


def one_line(text: str) -> str:
    """Runs of white space (new lines from a template included) as one space."""
    return " ".join(text.split())


def parts_needed(text: str) -> int:
    return len(build_submit_pdus("0", text, 0))
