"""AT+CNMI: how the modem announces status reports and received messages, set once per
connection for what the program asked for, and the reading memory (AT+CPMS) that the
report and message handling share.

AT+CNMI=<mode>,<mt>,<bm>,<ds>,<bfr>. Stored routes come first: a stored report or
message waits in the modem's memory until it is read and deleted, so a program that
stops before it kept one finds it again, where a routed one is gone (phase 2) or
sent again by the network only after a timeout (phase 2+). <ds> 2 stores a report and
writes "+CDSI: <mem>,<index>", 1 routes it as "+CDS"; <mt> 1 stores a message and
writes "+CMTI: <mem>,<index>", 2 routes it as "+CMT"; 0 leaves either stored without a
word. <mode> 2 buffers indications while the link is busy; 1, which drops them then,
is for modems that offer only that. A modem may refuse some pairs of <mt> and <ds>:
the pairs are tried in order.
"""

from __future__ import annotations

from . import _log
from .answers import message_service
from .atport import AtPort, Command
from .exceptions import CommandError, command_error

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, List, Optional, Tuple

ROUTED = "routed"
STORED = "stored"

# The route of each <ds> for reports, and (<mt>, route) for messages, preferred first;
# (0, None) when not wanted. Which <ds> and <mode> values are tried, in which order, is
# the modem profile's (profiles.DEFAULTS: <ds> 2 then 1, <mode> 2 then 1).
_REPORT_ROUTES = {2: STORED, 1: ROUTED}
_MESSAGE_CHOICES = ((1, STORED), (2, ROUTED))
_NOT_WANTED = ((0, None),)
REPORT_DS = (2, 1)
MODES = (2, 1)


class Indications:
    """The AT+CNMI setting in force: ``reports`` and ``messages`` are ROUTED, STORED or
    None (not announced); ``service`` is the AT+CSMS service (1: each routed one wants an
    AT+CNMA); ``setting`` is the command, sent again when the modem dropped it."""

    def __init__(self, setting: str, reports: Optional[str], messages: Optional[str], service: int) -> None:
        self.setting = setting
        self.reports = reports
        self.messages = messages
        self.service = service

    def __repr__(self) -> str:
        return "Indications(%s: reports %s, messages %s, service %d)" % (
            self.setting, self.reports, self.messages, self.service,
        )


def settings(
    reports: bool, messages: bool, report_ds: Tuple[int, ...] = REPORT_DS, modes: Tuple[int, ...] = MODES
) -> List[Tuple[str, Optional[str], Optional[str]]]:
    """The AT+CNMI commands to try, in order, with the report and message routes of each."""
    report_choices = [(ds, _REPORT_ROUTES[ds]) for ds in report_ds if ds in _REPORT_ROUTES]
    tried = []
    for mt, message_route in _MESSAGE_CHOICES if messages else _NOT_WANTED:
        for ds, report_route in report_choices if reports else _NOT_WANTED:
            for mode in modes:
                tried.append(("AT+CNMI=%d,%d,0,%d,0" % (mode, mt, ds), report_route, message_route))
    return tried


def set_indications(
    at: AtPort,
    reports: bool,
    messages: bool,
    timeout: float,
    busy_timeout: float,
    report_ds: Tuple[int, ...] = REPORT_DS,
    modes: Tuple[int, ...] = MODES,
) -> Indications:
    """Sets AT+CNMI to the first setting the modem accepts for what is wanted.

    With messages wanted it first asks for the phase 2+ message service
    (AT+CSMS=1), under which a routed message is acknowledged by the program, so
    the network sends it again when the program did not keep it. Raises
    CommandError naming AT+CNMI when the modem accepts no setting.
    """
    if messages:
        try:
            at.command(Command("AT+CSMS=1"), timeout, busy_timeout=busy_timeout)
        except CommandError:
            pass  # phase 2 only: the modem acknowledges routed messages itself
    service = 0
    try:
        service = message_service(at.command(Command("AT+CSMS?"), timeout, "+CSMS:", busy_timeout)) or 0
    except CommandError:
        pass  # a modem without AT+CSMS? is phase 2 at most: no acknowledgements
    refusal = None  # type: Optional[CommandError]
    tried = settings(reports, messages, report_ds, modes)
    for setting, report_route, message_route in tried:
        try:
            at.command(Command(setting), timeout, busy_timeout=busy_timeout)
        except CommandError as refused:
            refusal = refused
            continue
        chosen = Indications(setting, report_route, message_route, service)
        _log.debug("%s: %r", at.name, chosen)
        return chosen
    assert refusal is not None
    failure = command_error(
        "AT+CNMI (tried %s)" % ", ".join(setting[len("AT+CNMI="):] for setting, _, _ in tried),
        refusal.type,
        refusal.code,
    )
    what = "announcing received messages" if messages else "sending status reports"
    failure.args = ("%s: the modem refuses every way of %s: %s" % (at.name, what, failure),)
    raise failure


class ReadMemory:
    """The memory AT+CMGR, AT+CMGL and AT+CMGD work on (AT+CPMS <mem1>), as last chosen on
    this connection; the report and message handling share it, so that neither reads or
    deletes in the memory the other chose."""

    def __init__(self) -> None:
        self.name = None  # type: Optional[str]

    def choose(self, memory: Optional[str], ask: Callable[[str], Optional[List[str]]]) -> bool:
        """Makes ``memory`` the one worked on; False when the modem refused. ``ask`` runs a
        command and gives None when it was refused or went unanswered."""
        if memory is not None and memory != self.name:
            self.name = None  # unknown until the modem said OK
            if ask('AT+CPMS="%s"' % memory) is None:
                return False
            self.name = memory
        return True
