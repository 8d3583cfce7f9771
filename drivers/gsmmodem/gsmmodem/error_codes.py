"""Meanings of the +CME and +CMS error codes (3GPP TS 27.007 9.2, TS 27.005 3.2.5, TS 24.011 E.2).

Used to make error messages readable, and to turn the verbose form that some
modems send despite AT+CMEE=1 ("+CME ERROR: SIM PIN required") into its number.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Union

CME_MEANINGS = {
    3: "operation not allowed",
    4: "operation not supported",
    5: "PH-SIM PIN required",
    10: "SIM not inserted",
    11: "SIM PIN required",
    12: "SIM PUK required",
    13: "SIM failure",
    14: "SIM busy",
    15: "SIM wrong",
    16: "incorrect password",
    17: "SIM PIN2 required",
    18: "SIM PUK2 required",
    30: "no network service",
    31: "network timeout",
    32: "network not allowed - emergency calls only",
    40: "network personalization PIN required",
    100: "unknown",
    515: "please wait, initialisation or command processing in progress",
}

CMS_MEANINGS = {
    1: "unassigned (unallocated) number",
    8: "operator determined barring",
    10: "call barred",
    21: "short message transfer rejected",
    27: "destination out of service",
    28: "unidentified subscriber",
    29: "facility rejected",
    30: "unknown subscriber",
    38: "network out of order",
    41: "temporary failure",
    42: "congestion",
    47: "resources unavailable, unspecified",
    50: "requested facility not subscribed",
    69: "requested facility not implemented",
    96: "invalid mandatory information",
    111: "protocol error, unspecified",
    127: "interworking, unspecified",
    300: "ME failure",
    301: "SMS service of ME reserved",
    302: "operation not allowed",
    303: "operation not supported",
    304: "invalid PDU mode parameter",
    305: "invalid text mode parameter",
    310: "SIM not inserted",
    311: "SIM PIN required",
    313: "SIM failure",
    314: "SIM busy",
    320: "memory failure",
    322: "memory full",
    330: "SMSC address unknown",
    331: "no network service",
    332: "network timeout",
    500: "unknown error",
    515: "device busy",
}

# Verbose answers (AT+CMEE=2, or modems that ignore AT+CMEE=1) mapped back to numbers.
_CME_BY_TEXT = {text.lower(): code for code, text in CME_MEANINGS.items()}
_CME_BY_TEXT.update({"incorrect pin": 16, "sim not present": 10})
_CMS_BY_TEXT = {text.lower(): code for code, text in CMS_MEANINGS.items()}


# Error codes have at most three digits; a longer number is kept as text, not converted.
_MAX_CODE_DIGITS = 6
# What is kept of a code that is neither a number nor a known text.
_MAX_CODE_TEXT = 80


def parse_code(type: str, raw: str) -> Union[int, str]:
    """The numeric code of an error answer; the raw text (shortened) when it has no known number."""
    raw = raw.strip()
    if raw.isascii() and raw.isdigit() and len(raw) <= _MAX_CODE_DIGITS:
        return int(raw)
    if len(raw) > _MAX_CODE_TEXT:
        return raw[:_MAX_CODE_TEXT] + "..."
    table = _CME_BY_TEXT if type == "CME" else _CMS_BY_TEXT
    return table.get(raw.lower(), raw)


def describe(type: Optional[str], code: object) -> Optional[str]:
    """A short meaning for a known numeric code, else None."""
    if not isinstance(code, int):
        return None
    if type == "CME":
        return CME_MEANINGS.get(code)
    if type == "CMS":
        return CMS_MEANINGS.get(code)
    return None
