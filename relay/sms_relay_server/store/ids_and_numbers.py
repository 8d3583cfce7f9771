"""What the store's parts share about the values they are given: the row a message's (or a received
message's) id names, the longest page a list gives, and whether two forms of a phone number are the
same number, as networks give numbers back in another form than they were sent."""

from __future__ import annotations

import json
import os
from typing import Dict, Optional

LIST_LIMIT_MAX = 1000
# The last digits by which the store finds the messages sent to a number (an index); the whole
# numbers are compared after.
NUMBER_TAIL = 9


# Above every id a row may have (a 64-bit integer): where a listing newest first begins.
NO_ID_ABOVE = 2 ** 63 - 1


def row_key(given_id: str) -> int:
    """The row of an id: ASCII digits that fit a 64-bit integer, else no row has it (KeyError)."""
    text = given_id if isinstance(given_id, str) else ""
    if not (text.isascii() and text.isdigit() and len(text) <= 18):
        raise KeyError(given_id)
    return int(text)


def digits(number: str) -> str:
    return "".join(c for c in number if c.isdigit())


_CALLING_CODES: Optional[Dict[str, str]] = None


def calling_codes() -> Dict[str, str]:
    """Mobile country code -> the country's calling code (data/calling_codes.json)."""
    global _CALLING_CODES
    if _CALLING_CODES is None:
        path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "calling_codes.json")
        with open(path, encoding="utf-8") as file:
            table = json.load(file)
        _CALLING_CODES = {mcc: code for mcc, code in table.items() if not mcc.startswith("_")}
    return _CALLING_CODES


def country_of_imsi(imsi: Optional[str]) -> Optional[str]:
    """The calling code of the country of a SIM's IMSI (its first three digits, the mobile country code),
    or None when the IMSI is missing or its country is not in the table (a test network's 001...)."""
    if not imsi or not imsi[:3].isascii() or not imsi[:3].isdigit():
        return None
    return calling_codes().get(imsi[:3])


def _ascii_digits(text: str) -> bool:
    return text.isascii() and text.isdigit()


def canonical_number(number: str, country: Optional[str] = None) -> Optional[str]:
    """The form in which two numbers are compared, or None when ``number`` is no number at all (an
    alphanumeric sender's name, which never acknowledges anything and answers nothing of ours).

    ``+`` and digits (or ``00`` and digits) is international: ``+`` and all its digits. A leading 0
    is a national number (how a network gives a number of its own country back): written
    internationally with ``country``'s calling code, and kept as it is when the country is not known
    (so it is the same only as the same national digits). Any other run of digits is a short number
    (a service's, or one whose type is not known): it is compared whole.
    """
    text = "".join(number.split()) if isinstance(number, str) else ""
    if text.startswith("+"):
        rest = text[1:]
        return "+" + rest if rest and _ascii_digits(rest) else None
    if not text or not _ascii_digits(text):
        return None
    if text.startswith("00") and len(text) > 2:
        return "+" + text[2:]
    if text.startswith("0") and len(text) > 1 and country:
        return "+" + country + text[1:]
    return text


def comparable_sender(sender: str, sender_type: Optional[str]) -> str:
    """A received message's sender written so that canonical_number reads it as what the network says it is:
    a name the network calls alphanumeric is never a number (even when it is all digits), and a number it
    calls national is national even without its leading 0 (networks mostly leave the trunk prefix out)."""
    if sender_type == "alphanumeric":
        return ""
    text = "".join(sender.split()) if isinstance(sender, str) else ""
    if sender_type == "national" and _ascii_digits(text) and not text.startswith("0"):
        return "0" + text
    return sender


def number_tail(number: str, country: Optional[str] = None) -> Optional[str]:
    """The last digits by which the store finds the messages sent to a number (its index), or None when
    ``number`` is no number; the caller compares the whole numbers (same_number)."""
    canonical = canonical_number(number, country)
    return None if canonical is None else canonical.lstrip("+")[-NUMBER_TAIL:]


def same_number(stored: str, reported: str, country: Optional[str] = None) -> bool:
    """Whether a reply's sender (or a report's recipient) is the stored number: compared as numbers, not by
    their last digits. Two international numbers are the same only when all their digits are; a national
    one is written internationally with ``country`` (the calling code of the SIM's country) first; a short
    number is the same only as itself; a name is never a number."""
    a, b = canonical_number(stored, country), canonical_number(reported, country)
    return a is not None and a == b


def same_recipient(stored: str, reported: str) -> bool:
    """Whether a status report's recipient is the stored number of the part it names by modem and
    reference: networks may give it back nationally ("0151...") where it was sent internationally
    ("+49151..."), so the last digits decide when the forms differ. Only for reports, which the
    reference and the modem already tie to one part: a reply or an ACK is compared with same_number."""
    a, b = digits(stored), digits(reported)
    if not a or not b:
        return stored == reported
    tail = min(len(a), len(b), NUMBER_TAIL)
    return a == b or a[-tail:] == b[-tail:]
