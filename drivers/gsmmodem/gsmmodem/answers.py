"""Reading the information lines of the answers the driver asks for."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional


def _fields(line: str, prefix: str) -> List[str]:
    return [field.strip() for field in line[len(prefix):].split(",")]


def _int(field: str) -> Optional[int]:
    return int(field) if field.isascii() and field.isdigit() else None


def sim_state(lines: List[str]) -> Optional[str]:
    """The state in "+CPIN: <code>" (also "+CPIN:READY" without the space), upper case."""
    for line in reversed(lines):
        if line.startswith("+CPIN:"):
            return line[len("+CPIN:"):].strip().strip('"').upper()
    return None


def registration_status(lines: List[str]) -> Optional[int]:
    """<stat> from the answer to AT+CREG?: "+CREG: <n>,<stat>[,<lac>,<ci>[,<AcT>]]".

    An unsolicited "+CREG: <stat>[,<lac>,<ci>[,<AcT>]]" may arrive meanwhile
    under the same prefix; in the answer the first two fields are both plain
    numbers, in the unsolicited code the second is absent or a quoted area code.
    """
    for line in reversed(lines):
        fields = _fields(line, "+CREG:")
        if len(fields) >= 2:
            mode, stat = _int(fields[0]), _int(fields[1])
            if mode is not None and stat is not None:
                return stat
    return None


def signal_rssi(lines: List[str]) -> Optional[int]:
    """<rssi> from "+CSQ: <rssi>,<ber>" (99: not known)."""
    for line in reversed(lines):
        rssi = _int(_fields(line, "+CSQ:")[0])
        if rssi is not None:
            return rssi
    return None


def message_reference(lines: List[str]) -> Optional[int]:
    """<mr> from "+CMGS: <mr>[,<scts>]"."""
    for line in reversed(lines):
        reference = _int(_fields(line, "+CMGS:")[0])
        if reference is not None:
            return reference
    return None


def message_service(lines: List[str]) -> Optional[int]:
    """<service> in "+CSMS: <service>,<mt>,<mo>,<bm>": 1 where reports must be acknowledged."""
    for line in reversed(lines):
        if line.startswith("+CSMS:"):
            return _int(_fields(line, "+CSMS:")[0])
    return None


def length_field(line: str, prefix: str) -> Optional[int]:
    """<length> from "+CDS: <length>" or "+CMGR: <stat>,[<alpha>],<length>": the last
    comma-separated field after ``prefix``; None when it is not a number."""
    return _int(_fields(line, prefix)[-1])
