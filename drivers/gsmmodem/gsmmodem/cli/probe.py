"""The facts of one serial port: can it be opened, does a modem answer, and could it send an SMS.

The probe asks with standard commands (AT+CGMI, +CGMM, +CGMR, +CPIN?, +CREG?,
+COPS?, +CSQ, +CSCA?, and +CGSN, +CIMI only when identity numbers are wanted)
and never enters a PIN: a wrong one, tried on every port, would use up the
SIM's attempts. A port that another program has locked is reported busy at
once, without waiting for it and without touching it: the lock is tried on a
plain open, before pyserial would change the port's settings and discard the
holder's unread answer.
"""

from __future__ import annotations

import time
from dataclasses import asdict, dataclass, field

import serial

from ..answers import registration_status, signal_rssi, sim_state
from ..atport import AtPort, Command
from ..deadline import Deadline
from ..exceptions import CommandError, TimeoutException
from ..modem import _open_port
from ..portlock import PortInUseError, lock_port
from .holders import busy_fix, explain_open_error, processes_using
from .readings import (
    REGISTERED,
    REGISTRATION,
    SIM_ERRORS,
    SIM_STATES,
    operator_name,
    plain_answer,
    signal_bars,
    signal_dbm,
    smsc_number,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Optional

PROBE_TIMEOUT = 2.7  # the first AT, as the driver waits for it when it connects
COMMAND_TIMEOUT = 2.0


@dataclass
class PortFacts:
    """What one probe found. ``status`` is one word; ``reason`` and ``fix`` say it in plain words."""

    port: str
    status: str = "unknown"
    reason: Optional[str] = None
    fix: Optional[str] = None
    opened: bool = False
    answers_at: bool = False
    manufacturer: Optional[str] = None
    model: Optional[str] = None
    firmware: Optional[str] = None
    sim: Optional[str] = None
    registration: Optional[str] = None
    operator: Optional[str] = None
    rssi: Optional[int] = None
    dbm: Optional[int] = None
    bars: int = 0
    smsc: Optional[str] = None
    imei: Optional[str] = None
    imsi: Optional[str] = None
    seconds: float = 0.0
    can_send: bool = False
    # Whether sms_relay's send_sms (with its PIN unset) gets past this port's connect step.
    connects: bool = False
    notes: List[str] = field(default_factory=list)

    def as_dict(self, show_ids: bool) -> Dict[str, Any]:
        facts = asdict(self)
        del facts["port"], facts["connects"]
        if not show_ids:
            del facts["imei"], facts["imsi"]
        facts["seconds"] = round(self.seconds, 3)
        return facts


def probe_port(name: str, show_ids: bool = False, baudrate: int = 115200) -> PortFacts:
    """Opens ``name``, asks the modem behind it, closes it again; never raises for a port's faults."""
    started = time.monotonic()
    facts = PortFacts(name)
    try:
        lock = lock_port(name, Deadline(0.0))
        try:
            port = _open_port(name, baudrate, COMMAND_TIMEOUT)
        except BaseException:
            lock.release()
            raise
    except PortInUseError as busy:
        holders = [busy.holder] if busy.holder else processes_using(name)
        facts.status, facts.reason = "busy", "busy: locked by %s" % (", ".join(holders) or "another program")
        facts.fix = busy_fix(holders)
    except (serial.SerialException, OSError, ValueError) as error:
        facts.status, facts.reason, facts.fix = explain_open_error(name, error)
    else:
        facts.opened = True
        try:
            _ask(port, name, facts, show_ids)
        except (serial.SerialException, OSError) as error:
            facts.status = "error"
            facts.reason = "the port failed while it was asked: %s" % error
            facts.fix = "check the cable and the modem's power; see dmesg"
        finally:
            port.close()
            lock.release()
    facts.seconds = time.monotonic() - started
    return facts


def _ask(port: Any, name: str, facts: PortFacts, show_ids: bool) -> None:
    at = AtPort(port, name)
    try:
        at.probe(PROBE_TIMEOUT)
    except TimeoutException:
        facts.status = "silent"
        facts.reason = "no answer to AT within %.1f s" % PROBE_TIMEOUT
        facts.fix = "not the modem's command port (USB modems make several; try the others), or no modem"
        return
    facts.answers_at = True
    for setting in ("ATE0", "AT+CMEE=1"):
        try:
            at.command(Command(setting), COMMAND_TIMEOUT)
        except (CommandError, TimeoutException):
            pass  # a modem that refuses a setting still answers the questions
    facts.manufacturer = plain_answer(_lines(at, "AT+CGMI", "", facts), "+CGMI:")
    facts.model = plain_answer(_lines(at, "AT+CGMM", "", facts), "+CGMM:")
    facts.firmware = plain_answer(_lines(at, "AT+CGMR", "", facts), "+CGMR:")
    facts.sim = _sim(at, facts)
    if facts.sim == "ready":
        stat = registration_status(_lines(at, "AT+CREG?", "+CREG:", facts))
        facts.registration = None if stat is None else REGISTRATION.get(stat, "unknown")
        facts.operator = operator_name(_lines(at, "AT+COPS?", "+COPS:", facts))
        facts.rssi = signal_rssi(_lines(at, "AT+CSQ", "+CSQ:", facts))
        facts.dbm, facts.bars = signal_dbm(facts.rssi), signal_bars(facts.rssi)
        facts.smsc = smsc_number(_lines(at, "AT+CSCA?", "+CSCA:", facts))
    if show_ids:
        facts.imei = plain_answer(_lines(at, "AT+CGSN", "", facts), "+CGSN:")
        if facts.sim == "ready":
            facts.imsi = plain_answer(_lines(at, "AT+CIMI", "", facts), "+CIMI:")
    _judge(facts)


def _lines(at: AtPort, command: str, expect: Optional[str], facts: PortFacts) -> List[str]:
    """The answer lines to ``command``; an error or a timeout leaves a note and gives none."""
    try:
        return at.command(Command(command), COMMAND_TIMEOUT, expect)
    except (CommandError, TimeoutException) as error:
        facts.notes.append(str(error))
        return []


def _sim(at: AtPort, facts: PortFacts) -> Optional[str]:
    try:
        # Some older modems end the answer without OK; the driver accepts that too.
        answer = at.command(
            Command("AT+CPIN?"), COMMAND_TIMEOUT, "+CPIN:", busy_timeout=COMMAND_TIMEOUT, final_code_optional=True
        )
        state = sim_state(answer)
    except CommandError as error:
        if isinstance(error.code, int) and error.code in SIM_ERRORS:
            return SIM_ERRORS[error.code]
        facts.notes.append(str(error))
        return "error"
    except TimeoutException as error:
        facts.notes.append(str(error))
        return None
    if state is None:
        return None
    return SIM_STATES.get(state, state.lower())


def _judge(facts: PortFacts) -> None:
    """Sets status, reason and fix from the facts, the first obstacle first."""
    sim = facts.sim
    if sim != "ready":
        facts.status = "sim-" + (sim or "unknown").replace(" ", "-")
        facts.reason, facts.fix = {
            "pin": (
                "the SIM wants its PIN",
                'give it in GSMMODEM_PIN or --pin-file (sms_relay: import sms_relay.send_sms as sms; sms.PIN = "1234")',
            ),
            "puk": ("the SIM is blocked and wants its PUK", "unblock it in a phone with the PUK from the SIM's card"),
            "absent": ("no SIM card", "insert a SIM (power the modem off first)"),
            "failure": ("the SIM fails", "reseat or replace the SIM"),
            "wrong": ("the SIM is refused by the modem", "use a SIM the modem accepts (it may be locked to a network)"),
        }.get(sim or "", ("the SIM reports %s" % (sim or "nothing"), "check the SIM in a phone"))
        return
    registration = facts.registration
    if registration not in REGISTERED:
        facts.status = "no-network"
        facts.reason, facts.fix = {
            "searching": ("searching for a network", "wait, or move the antenna; check coverage"),
            "denied": ("the network denied registration", "ask the operator: the SIM may be inactive or barred"),
            "not-searching": ("not registered and not searching", "select a network (AT+COPS=0) or check the SIM"),
        }.get(registration or "", ("registration unknown", "wait and scan again; check the antenna"))
        return
    facts.connects = True
    if facts.bars == 0:
        facts.status, facts.reason = "no-signal", "registered but no usable signal"
        facts.fix = "check the antenna and its cable; move the modem"
        facts.connects = False
        return
    if facts.smsc == "":
        facts.status, facts.reason = "no-smsc", "no SMS centre number is set (sending fails with +CMS ERROR: 330)"
        facts.fix = 'set it with AT+CSCA="<number>" (the operator publishes it)'
        return
    facts.status, facts.can_send = "ready", True
    if registration == "roaming":
        facts.notes.append("roaming: messages may cost more")
