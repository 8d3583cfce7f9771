"""The state of one simulated modem, set from its scenario, and the error codes
its commands answer with; every part of the modem (modem.py) builds on it.

The parts call into one another only through the methods declared at the end.
"""

from __future__ import annotations

from collections import deque
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple

from .atsyntax import CME_TEXT, CMS_TEXT, Final
from .network import Network
from .scenarios import resolve

STORAGES = ("SM", "ME", "MT", "SR")
STORAGE_SIZE = 30


class ModemState:
    """Everything a simulated modem remembers; ``scenario`` and ``options`` as in :mod:`modemsim`."""

    def __init__(
        self,
        scenario: str = "ok",
        *,
        pin: Optional[str] = None,
        on_command: Optional[Callable[[str], None]] = None,
        on_body: Optional[Callable[[str], None]] = None,
        **options: Any,
    ):
        self.traits, self.opt = resolve(scenario, options)
        traits = set(self.traits)
        if "pin" in traits and pin is None:
            raise ValueError('scenario "pin" needs pin=, the PIN that unlocks the SIM')
        if pin is not None and not (isinstance(pin, str) and pin.isdigit() and 4 <= len(pin) <= 8):
            raise ValueError("pin must be 4 to 8 digits, as a str")
        self.scenario = scenario
        self.actions: Deque[Tuple[str, Any]] = deque()
        self.on_command = on_command
        self.on_body = on_body
        self.pin = pin

        self.silent = "silent" in traits
        self.echo_only = "echo-only" in traits
        self.no_prompt = "no-prompt" in traits
        self.noise = "noise" in traits
        self.unsolicited = "unsolicited" in traits
        self.cpin_nospace = "cpin-nospace" in traits
        self.cpin_no_ok = "cpin-no-ok" in traits
        self.final_omitted = False  # the command line being answered ends without OK
        self.hostile = "hostile" in traits
        self.hostile_digits = self.opt.get("digits", 0) if self.hostile else 0
        self.flood = self.opt.get("flood", 0) if self.hostile else 0
        self.vanish_at = self.opt.get("vanish_at") if "vanish" in traits else None
        self.delay = self.opt.get("delay", 0.0) if "slow-submit" in traits else 0.0
        self.restarts = "restart-after-body" in traits
        self.flood_seconds = self.opt["flood_seconds"] if "flood-after-body" in traits else 0.0
        self.submit_error = next(
            (int(t[4:]) for t in self.traits if t in ("cms-500", "cms-38")), None
        )
        for t in ("denied", "not-searching", "roaming", "searching-forever"):
            if t in traits:
                self.registration = t
                break
        else:
            self.registration = (
                "searching-then-registered" if "searching-then-registered" in traits else "home"
            )
        self.csq_unknown_polls = self.opt["polls"] if "signal-unknown" in traits else 0
        self.creg_search_polls = (
            self.opt["polls"] if self.registration == "searching-then-registered" else 0
        )

        if "no-sim" in traits:
            self.sim = "NO SIM"
        elif "puk" in traits:
            self.sim = "SIM PUK"
        elif pin is not None:
            self.sim = "SIM PIN"
        else:
            self.sim = "READY"
        self.pin_attempts = self.opt.get("pin_attempts", 3)
        self.sim_busy = 0
        if "sim-busy" in traits and self.sim == "READY":
            self.sim_busy = self.opt["busy_polls"]

        self.smsc = "" if "cms-330" in traits else self.opt["smsc"]
        self.refused = frozenset(n.strip() for n in str(self.opt["refuse"]).split(",") if n.strip())
        self.network = Network(self.opt)
        self.report_routes = set(self.opt["report_routes"])
        self.csms_service = self.opt["csms"]
        self.acks_expected = 0  # +CDS sent under AT+CSMS=1, not yet acknowledged
        # memory -> index -> [stat, PDU hex with the SMSC part, TPDU length]
        self.storage: Dict[str, Dict[int, List[Any]]] = {name: {} for name in STORAGES}
        self.timers: Dict[int, Any] = {}  # a Report, or an action to call
        self.storage_size = self.opt["memory_size"]
        self.report_memory = self.opt["report_memory"]
        # The memories AT+CPMS offers: a modem keeping reports with messages has no "SR".
        self.memories = tuple(m for m in STORAGES if m != "SR" or self.report_memory == "SR")
        self.incoming_routes = set(self.opt["incoming_routes"])
        self.cmt_outstanding: Optional[Dict[str, Any]] = None  # a routed part awaiting AT+CNMA
        self.cmt_queue: List[Dict[str, Any]] = []  # routed parts behind it
        self.held_at_network: List[Dict[str, Any]] = []  # parts waiting for room in a full memory
        self.next_concat_reference = 0x42
        self.timer_count = 0
        self.deferred = bytearray()  # indications held back while the prompt is open
        self._reset_profile()
        self.cmgf = 0
        self.cscs = "IRA"
        self.cfun = 1
        self.creg_mode = {"+CREG": 0, "+CGREG": 0, "+CEREG": 0}
        self.cnmi = [2, 1, 0, 0, 0]
        self.csmp = [17, 167, 0, 0]
        self.cpms = ["SM", "SM", "SM"]
        self.cops_format = 0
        self.csdh = 0
        self.s_regs = {0: 0, 3: 13, 4: 10, 5: 8, 7: 50, 8: 2, 10: 14}

        self.lines_seen = 0  # command lines received (vanish_at=N)
        self.cmgs_count = 0  # AT+CMGS commands received (at_part)
        self.answered = 0  # command lines answered (noise/URC rotation)
        self.urc_turn = 0
        self.noise_turn = 0
        self.creg_polls = 0
        self.csq_polls = 0
        self.last_body = ""

        self.mode = "command"  # "command" | "pdu" | "text"
        self.buffer = bytearray()
        self.data = bytearray()  # what follows the prompt
        self.cmgs_length = 0
        self.text_dest: Tuple[str, int] = ("", 129)
        self.vanished = False
        self._echo = bytearray()
        self.after_answer: List[Callable[[], None]] = []  # run once the command line's answer is written
        # The failures (faults.py) the other parts ask about.
        self.hung = False  # answers nothing until the port is opened anew
        self.resetting = False  # silent between AT+CFUN=1,1 and RDY
        self.absent = False  # the port is gone (re-enumerated)
        self.deregistered: Optional[int] = None  # the +CREG status while off the network
        self.no_credit: Optional[int] = None  # the +CMS ERROR every submission gets
        self._init_faults()

    def cme(self, code: int) -> Final:
        if self.cmee == 0:
            return Final("ERROR")
        if self.cmee == 2 and code in CME_TEXT:
            return Final("+CME ERROR: %s" % CME_TEXT[code])
        return Final("+CME ERROR: %d" % code)

    def cms(self, code: int) -> Final:
        if self.cmee == 2 and code in CMS_TEXT:
            return Final("+CMS ERROR: %s" % CMS_TEXT[code])
        return Final("+CMS ERROR: %d" % code)

    def _at_this_part(self) -> bool:
        """Whether a fault tied to a submission (option at_part) strikes the current one."""
        at_part = self.opt.get("at_part", 0)
        return bool(at_part == 0 or at_part == self.cmgs_count)

    def number_out(self, value: int) -> str:
        """``value`` as the modem writes it; the hostile modem's is a number no field holds."""
        return "9" * self.hostile_digits if self.hostile_digits else str(value)

    def text_out(self, text: str, line: str = "%s") -> Any:
        """``line`` with a name in it as the modem writes it; the hostile modem's name sets the
        terminal's title, clears the screen and colours what follows (UTF-8, letters of any script kept)."""
        if not self.hostile:
            return line % text
        return (line % ("\x1b]0;owned\x07\x1b[2J\x1b[31m%s\x1b[0m\x07" % text)).encode("utf-8")

    def _reset_profile(self) -> None:
        self.echo = True
        self.verbose = True
        self.quiet = False
        self.cmee = self.opt["cmee"]

    # Implemented by the parts of the modem (see modem.py).

    def command_table(self) -> Dict[str, Callable[[str, List[Optional[str]]], Any]]:
        """The commands of one family, by name (AT+CMGF -> "+CMGF")."""
        return {}

    def _run(self, body: str) -> None:
        raise NotImplementedError

    def _submit(self, kind: str) -> None:
        raise NotImplementedError

    def _write(self, data: bytes) -> None:
        raise NotImplementedError

    def _flush_echo(self) -> None:
        raise NotImplementedError

    def _info(self, lines: List[Any]) -> bytes:
        raise NotImplementedError

    def _line(self, text: Any) -> bytes:
        raise NotImplementedError

    def _final(self, text: str) -> bytes:
        raise NotImplementedError

    def _urcs(self, lines: List[str]) -> bytes:
        raise NotImplementedError

    def _urc_group(self) -> List[str]:
        raise NotImplementedError

    def _noise(self) -> bytes:
        raise NotImplementedError

    def _vanish(self) -> None:
        raise NotImplementedError

    def _later(self, seconds: float, action: Any) -> None:
        raise NotImplementedError

    def _stat(self, count_poll: bool = False) -> int:
        raise NotImplementedError

    def _init_faults(self) -> None:
        raise NotImplementedError

    def wedged_no_prompt(self) -> bool:
        raise NotImplementedError

    def muted(self) -> bool:
        raise NotImplementedError

    def radio_set(self, fun: int, reset: bool) -> None:
        raise NotImplementedError

    def start_reset(self) -> None:
        raise NotImplementedError

    def wedged_error(self) -> Optional[int]:
        raise NotImplementedError

    def flood_line(self) -> bytes:
        raise NotImplementedError

    def _need_sim(self, sms: bool = False) -> None:
        raise NotImplementedError

    def _cs_in(self, text: str) -> str:
        raise NotImplementedError

    def _cs_out(self, text: str) -> str:
        raise NotImplementedError

    def acknowledged(self) -> bool:
        raise NotImplementedError

    def release_held(self) -> None:
        raise NotImplementedError
