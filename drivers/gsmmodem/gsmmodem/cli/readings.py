"""Turning a modem's answers into plain facts: SIM state, registration, operator, signal, SMS centre."""

from __future__ import annotations

from ..identity import REGISTRATION_WORDS

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional

# +CPIN states by what they mean to someone who wants to send.
SIM_STATES = {"READY": "ready", "SIM PIN": "pin", "SIM PUK": "puk", "SIM PIN2": "ready", "SIM PUK2": "ready"}
# +CME error codes that +CPIN? may get instead of an answer.
SIM_ERRORS = {10: "absent", 11: "pin", 12: "puk", 13: "failure", 15: "wrong"}

# +CREG <stat> values, as the driver names them.
REGISTRATION = REGISTRATION_WORDS
REGISTERED = frozenset({"home", "roaming"})

# Lines that modems send on their own between a command and its answer.
_UNSOLICITED = ("RING", "^", "+CREG:", "+CGREG:", "+CEREG:", "+CMTI:", "+CDS", "+CMT:", "+CUSD:", "NO CARRIER")


def plain_answer(lines: List[str], prefix: str) -> Optional[str]:
    """The value of an answer that modems give bare or after ``prefix`` (AT+CGMI, +CGSN, +CIMI)."""
    for line in lines:
        if line.upper().startswith(prefix):
            line = line[len(prefix):]
        elif line.startswith(_UNSOLICITED):
            continue
        value = line.strip().strip('"').strip()
        if value:
            return value
    return None


def quoted_fields(line: str, prefix: str) -> List[str]:
    """The comma-separated fields after ``prefix``, unquoted; commas inside quotes stay."""
    fields = []  # type: List[str]
    current = []  # type: List[str]
    quoted = False
    for char in line[len(prefix):]:
        if char == '"':
            quoted = not quoted
        elif char == "," and not quoted:
            fields.append("".join(current).strip())
            current = []
        else:
            current.append(char)
    fields.append("".join(current).strip())
    return fields


def operator_name(lines: List[str]) -> Optional[str]:
    """<oper> of "+COPS: <mode>[,<format>,<oper>[,<AcT>]]"; None when not registered."""
    for line in lines:
        if line.startswith("+COPS:"):
            fields = quoted_fields(line, "+COPS:")
            if len(fields) >= 3 and fields[2]:
                return fields[2]
    return None


def smsc_number(lines: List[str]) -> Optional[str]:
    """<sca> of '+CSCA: "<sca>",<tosca>': "" when the modem knows none, None without an answer."""
    for line in lines:
        if line.startswith("+CSCA:"):
            return quoted_fields(line, "+CSCA:")[0]
    return None


def signal_dbm(rssi: Optional[int]) -> Optional[int]:
    """<rssi> of +CSQ in dBm: 0 is -113 or less, 31 is -51 or more, 99 unknown (None)."""
    if rssi is None or not 0 <= rssi <= 31:
        return None
    return -113 + 2 * rssi


def signal_bars(rssi: Optional[int]) -> int:
    """A 0-5 figure: 0 no or unknown signal, 1 up to -105 dBm, 2 from -103, 3 from -93, 4 from -83, 5 from -73."""
    if rssi is None or not 1 <= rssi <= 31:
        return 0
    for bars, floor in ((5, 20), (4, 15), (3, 10), (2, 5)):
        if rssi >= floor:
            return bars
    return 1
