"""Reading the information lines of the answers the driver asks for.

A number is read only when it has few enough digits to be one a real modem
sends and lies in the range its field allows; anything else is an answer that
cannot be read (None), never an int() of whatever the modem wrote, which for a
few thousand digits is a ValueError and for more takes time quadratic in them.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterator, List, Optional, Tuple

    from .received import MemoryUse

# More digits than any field of an answer has; "0000000021" is still 21.
MAX_DIGITS = 9
# Ranges of the fields read here (3GPP TS 27.007, 27.005).
MAX_OCTET = 255  # <mr>, <stat>, <service>, <rssi>, a PDU's <length>
MAX_INDEX = 65535  # <index> of a message in a memory
MAX_ATTEMPTS = 99  # PIN attempts left


def _fields(line: str, prefix: str) -> List[str]:
    return [field.strip() for field in line[len(prefix):].split(",")]


def bounded_int(field: str, maximum: int) -> Optional[int]:
    """The number in ``field`` if it is ASCII digits (at most MAX_DIGITS) of a value
    from 0 to ``maximum``; None otherwise."""
    if not (0 < len(field) <= MAX_DIGITS and field.isascii() and field.isdigit()):
        return None
    value = int(field)
    return value if value <= maximum else None


def _int(field: str) -> Optional[int]:
    return bounded_int(field, MAX_OCTET)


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


def listed_index(line: str) -> Optional[int]:
    """<index> from "+CMGL: <index>,<stat>,[<alpha>],<length>"; None when it is no
    index a memory can have."""
    return bounded_int(_fields(line, "+CMGL:")[0], MAX_INDEX)


def offers_memory(lines: List[str], memory: str) -> bool:
    """Whether ``memory`` is among the reading memories of "+CPMS: (<mem1>s),(<mem2>s),(<mem3>s)"."""
    for line in lines:
        if line.startswith("+CPMS:"):
            first = line[len("+CPMS:"):].strip().partition(")")[0].lstrip("(")
            return '"%s"' % memory in [name.strip().upper() for name in first.split(",")]
    return False


# Where received messages are kept: the SIM and the modem's own memory, or the two as
# one ("MT") where a modem offers only that.
MESSAGE_MEMORIES = ("SM", "ME")
COMBINED_MEMORY = "MT"


def message_memories(lines: List[str]) -> List[str]:
    """The memories of received messages that "+CPMS: (<mem1>s),..." offers for reading."""
    memories = [memory for memory in MESSAGE_MEMORIES if offers_memory(lines, memory)]
    if not memories and offers_memory(lines, COMBINED_MEMORY):
        memories = [COMBINED_MEMORY]
    return memories


def memory_use(lines: List[str]) -> Optional["MemoryUse"]:
    """The memory received messages go to, from the answer to AT+CPMS?:
    '+CPMS: "SM",3,30,"SM",3,30,"SM",3,30' (<mem1>,<used1>,<total1>,...,<mem3>,<used3>,<total3>);
    the last triple given when fewer than three. None when it cannot be read."""
    from .received import MemoryUse

    for line in reversed(lines):
        if not line.startswith("+CPMS:"):
            continue
        fields = _fields(line, "+CPMS:")
        triples = [fields[n:n + 3] for n in range(0, len(fields) - 2, 3)]
        if not triples:
            return None
        name, used, total = triples[min(2, len(triples) - 1)]
        name = name.strip('"').upper()
        used_value, total_value = bounded_int(used, MAX_INDEX), bounded_int(total, MAX_INDEX)
        if not (name.isascii() and name.isalnum() and len(name) <= 4) or used_value is None or total_value is None:
            return None
        return MemoryUse(name, used_value, total_value)
    return None


# Where modems give the SIM's ICCID, by the command that asks for it.
ICCID_PREFIXES = ("+CCID:", "+ICCID:", "^ICCID:", "+QCCID:", "CCID:", "ICCID:")


def iccid(lines: List[str]) -> Optional[str]:
    """The ICCID in an answer to AT+CCID, AT+ICCID, AT^ICCID? or AT+QCCID: 18 to 22
    digits, possibly padded with a final F (dropped), bare or after its prefix, quoted
    or not. Anything else is None: a wrong identity would pass one SIM off as another."""
    for line in lines:
        value = line
        upper = line.upper()
        for prefix in ICCID_PREFIXES:
            if upper.startswith(prefix):
                value = line[len(prefix):]
                break
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        digits = value[:-1] if value[-1:] in ("F", "f") else value
        if 18 <= len(digits) <= 22 and digits.isascii() and digits.isdigit():
            return digits
    return None


def pin_attempts_left(lines: List[str]) -> Optional[int]:
    """PIN attempts left, from '+CPINR: SIM PIN,<retries>,<default>' (AT+CPINR="SIM PIN"),
    '+QPINC: "SC",<pin retries>,<puk retries>' (Quectel's AT+QPINC="SC") or
    '^CPIN: <code>,[<times>],<puk>,<pin>,<puk2>,<pin2>' (Huawei's AT^CPIN?); None unreadable."""
    for line in lines:
        if line.startswith("+CPINR:"):
            fields = [field.strip('"') for field in _fields(line, "+CPINR:")]
            if len(fields) >= 2 and fields[0].upper() == "SIM PIN":
                return bounded_int(fields[1], MAX_ATTEMPTS)
        elif line.startswith("+QPINC:"):
            fields = [field.strip('"') for field in _fields(line, "+QPINC:")]
            if len(fields) >= 2 and fields[0].upper() == "SC":
                return bounded_int(fields[1], MAX_ATTEMPTS)
        elif line.startswith("^CPIN:"):
            fields = _fields(line, "^CPIN:")
            if len(fields) >= 4:
                return bounded_int(fields[3], MAX_ATTEMPTS)
    return None


def is_hex(line: str) -> bool:
    """Whether ``line`` can be a PDU: hex digits, two for each octet."""
    return len(line) % 2 == 0 and line.isascii() and all(char in "0123456789ABCDEFabcdef" for char in line)


def stored_at(fields: str) -> Optional[Tuple[str, int]]:
    """(memory, index) from '"SR",3' (after "+CDSI:" or "+CMTI:"); None unless the memory
    is a short name (it goes into a command line) and the index a number a memory can have."""
    memory, _, index = fields.partition(",")
    memory = memory.strip().strip('"')
    number = bounded_int(index.strip(), MAX_INDEX)
    if not (memory.isascii() and memory.isalnum() and len(memory) <= 4) or number is None:
        return None
    return memory, number


def entries(lines: List[str], prefix: str) -> Iterator[Tuple[str, str]]:
    """(header, PDU) for each "<prefix> ..." line of a read or a listing and the line after it."""
    for position, line in enumerate(lines[:-1]):
        if line.startswith(prefix):
            yield line, lines[position + 1]
