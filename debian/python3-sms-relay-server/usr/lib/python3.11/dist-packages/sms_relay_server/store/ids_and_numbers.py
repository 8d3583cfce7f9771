"""What the store's parts share about the values they are given: the row a message's (or a received
message's) id names, the longest page a list gives, and whether two forms of a phone number are the
same number, as networks give numbers back in another form than they were sent."""

from __future__ import annotations

LIST_LIMIT_MAX = 1000
# The last digits that tell two forms of a number apart (a national "0151..." against "+49151...").
NUMBER_TAIL = 9


def row_key(given_id: str) -> int:
    """The row of an id: ASCII digits that fit a 64-bit integer, else no row has it (KeyError)."""
    text = given_id if isinstance(given_id, str) else ""
    if not (text.isascii() and text.isdigit() and len(text) <= 18):
        raise KeyError(given_id)
    return int(text)


def digits(number: str) -> str:
    return "".join(c for c in number if c.isdigit())


def same_number(stored: str, reported: str) -> bool:
    """Whether a report's recipient (or a reply's sender) is the stored number: networks may give it back
    nationally ("0151...") where it was sent internationally ("+49151..."), so the last digits decide
    when the forms differ."""
    a, b = digits(stored), digits(reported)
    if not a or not b:
        return stored == reported
    tail = min(len(a), len(b), NUMBER_TAIL)
    return a == b or a[-tail:] == b[-tail:]
