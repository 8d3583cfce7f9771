"""What a connected modem says about itself (python-gsmmodem's read-only properties): IMEI, IMSI, maker,
model, signal, network name, registration. A long-lived program (the relay) uses the IMEI to know a modem
again when it comes back under another device name."""

from __future__ import annotations

from .answers import registration_status, signal_rssi
from .atport import AtPort, Command

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional, Tuple

# +CREG <stat> as a word.
REGISTRATION_WORDS = {
    0: "not-searching",
    1: "home",
    2: "searching",
    3: "denied",
    4: "unknown",
    5: "roaming",
    6: "home",
    7: "roaming",
    8: "emergency-only",
    9: "home",
    10: "roaming",
}


def plain_answer(lines: List[str], prefix: str) -> Optional[str]:
    """The value of an answer that modems give bare or after ``prefix`` (AT+CGSN answers both ways)."""
    for line in lines:
        if line.upper().startswith(prefix):
            line = line[len(prefix):]
        elif line.startswith(("+", "^", "RING")):
            continue  # an unsolicited line that came in between
        value = line.strip().strip('"').strip()
        if value:
            return value
    return None


class IdentityMixin:
    """Properties of GsmModem; each sends one command to the connected modem (InvalidStateException
    when it is not connected, CommandError when the modem refuses)."""

    command_timeout: float
    busy_timeout: float

    def _connected_port(self, action: str) -> AtPort:
        raise NotImplementedError

    def _ask(self, what: str, command: str, expect: str = "") -> List[str]:
        at = self._connected_port("read the %s" % what)
        return at.command(Command(command), self.command_timeout, expect, self.busy_timeout)

    @property
    def imei(self) -> Optional[str]:
        """The modem's serial number (AT+CGSN)."""
        return plain_answer(self._ask("IMEI", "AT+CGSN"), "+CGSN:")

    @property
    def imsi(self) -> Optional[str]:
        """The SIM's subscriber identity (AT+CIMI)."""
        return plain_answer(self._ask("IMSI", "AT+CIMI"), "+CIMI:")

    @property
    def manufacturer(self) -> Optional[str]:
        return plain_answer(self._ask("manufacturer", "AT+CGMI"), "+CGMI:")

    @property
    def model(self) -> Optional[str]:
        return plain_answer(self._ask("model", "AT+CGMM"), "+CGMM:")

    @property
    def signalStrength(self) -> int:
        """<rssi> of AT+CSQ (0 to 31), or -1 when the modem does not know it (99)."""
        rssi = signal_rssi(self._ask("signal strength", "AT+CSQ", "+CSQ:"))
        return -1 if rssi is None or rssi == 99 else rssi

    @property
    def networkName(self) -> Optional[str]:
        """The operator's name from AT+COPS?, None when not registered."""
        for line in self._ask("network name", "AT+COPS?", "+COPS:"):
            fields = line[len("+COPS:"):].split(",", 2)
            if len(fields) == 3:
                return fields[2].rsplit(",", 1)[0].strip().strip('"') if fields[2].count('"') >= 2 else fields[2].strip()
        return None

    @property
    def messageMemories(self) -> List[Tuple[str, int, int]]:
        """(memory, used, total) of each message memory in use (AT+CPMS?: read, written, received), each
        memory once: a memory whose used equals its total takes no new message (nor +CMTI for it)."""
        found = []  # type: List[Tuple[str, int, int]]
        for line in self._ask("message memories", "AT+CPMS?", "+CPMS:"):
            if not line.upper().startswith("+CPMS:"):
                continue
            fields = [field.strip().strip('"') for field in line[len("+CPMS:"):].split(",")]
            for at in range(0, len(fields) - 2, 3):
                try:
                    entry = (fields[at], int(fields[at + 1]), int(fields[at + 2]))
                except ValueError:
                    continue
                if entry[0] not in [memory for memory, _, _ in found]:
                    found.append(entry)
        return found

    @property
    def registration(self) -> Optional[str]:
        """The +CREG status as a word ("home", "roaming", "searching", "denied", ...), None when unreadable."""
        stat = registration_status(self._ask("registration", "AT+CREG?", "+CREG:"))
        return None if stat is None else REGISTRATION_WORDS.get(stat, "unknown")
