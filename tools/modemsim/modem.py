"""The modem's AT interpreter (3GPP TS 27.007 / 27.005, ITU-T V.250): bytes in, actions out.

No I/O happens here. :meth:`Modem.feed` takes what the client wrote and appends
actions to :attr:`Modem.actions`, which the pty server carries out in order:

* ``("write", bytes)``: bytes for the client;
* ``("pause", seconds)``: wait before the next action (slow answers);
* ``("message", dict)``: a message was delivered (recorded when reached, so a
  recorded message is one whose ``+CMGS`` answer is on its way);
* ``("part", dict)``: the network accepted one part (its reference and PDU);
* ``("timer", (seconds, token))``: call :meth:`Modem.fire` with ``token`` that
  many seconds from now (status reports; other actions do not wait for it);
* ``("report", dict)``: a status report goes out (recorded when reached);
* ``("vanish", None)``: close the pty, the modem is gone.

Command lines are reported at once through the ``on_command`` callback.
"""

from __future__ import annotations

import binascii
import datetime
from collections import deque
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple, Union

from . import gsm7
from .atsyntax import (
    CMS_TEXT,
    CME_TEXT,
    CR,
    CTRL_Z,
    ESC,
    LF,
    MAX_LINE,
    NUL,
    NUMERIC,
    PROMPT,
    Final,
    int_param,
    interpret,
    params,
    split_commands,
)
from .network import Network, Report, now, smsc_part
from .pdu import Concat, PduError, alphabet, decode_submit
from .scenarios import resolve

Args = List[Optional[str]]  # parameters of a set command; None for an empty field
Answer = List[str]  # information lines of one command
Handler = Callable[[str, Args], Any]  # (form, args) -> Answer, or PROMPT for +CMGS
# number, type of address, encoding, text, concatenation, SMSC, report wanted, PDU hex
Submission = Tuple[str, int, str, str, Optional[Concat], str, bool, Optional[str]]

#: The CMS code for a SIM state where an SMS command asks for the SIM.
SIM_CME_TO_CMS = {10: 310, 11: 311, 12: 316, 14: 314}

STORAGES = ("SM", "ME", "MT", "SR")
REPORT_STORAGE = "SR"  # where AT+CNMI <ds> 2 keeps status reports
STORAGE_SIZE = 30
CHARSETS = ("GSM", "IRA", "UCS2", "8859-1")
NOISE = (
    b"\xff\xfe\x80\x9f\xc3\x28",
    b"\x00\x00\x7f garbage \xe2\x82",
    b"#%&*\xa0\xa0\xf0\x9f\x98",
    b"\x1b[\xb1\xb2\xb3",
)

class Modem:
    """One simulated modem. ``scenario`` and ``options`` as in :mod:`modemsim`."""

    def __init__(
        self,
        scenario: str = "ok",
        *,
        pin: Optional[str] = None,
        on_command: Optional[Callable[[str], None]] = None,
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
        self.pin = pin

        self.silent = "silent" in traits
        self.echo_only = "echo-only" in traits
        self.no_prompt = "no-prompt" in traits
        self.noise = "noise" in traits
        self.unsolicited = "unsolicited" in traits
        self.cpin_nospace = "cpin-nospace" in traits
        self.vanish_at = self.opt.get("vanish_at") if "vanish" in traits else None
        self.delay = self.opt.get("delay", 0.0) if "slow-submit" in traits else 0.0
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
        self.network = Network(self.opt)
        self.report_routes = set(self.opt["report_routes"])
        self.csms_service = self.opt["csms"]
        self.acks_expected = 0  # +CDS sent under AT+CSMS=1, not yet acknowledged
        # memory -> index -> [stat, PDU hex with the SMSC part, TPDU length]
        self.storage: Dict[str, Dict[int, List[Any]]] = {name: {} for name in STORAGES}
        self.timers: Dict[int, Report] = {}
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

        self.handlers: Dict[str, Handler] = {
            "+CMEE": self._cmee,
            "+CPIN": self._cpin,
            "+CFUN": self._cfun,
            "+CGMI": self._ident("manufacturer"),
            "+GMI": self._ident("manufacturer"),
            "+CGMM": self._ident("model"),
            "+GMM": self._ident("model"),
            "+CGMR": self._ident("revision"),
            "+GMR": self._ident("revision"),
            "+CGSN": self._ident("imei"),
            "+GSN": self._ident("imei"),
            "+CIMI": self._cimi,
            "+GCAP": self._gcap,
            "+CSMS": self._csms,
            "+CSCS": self._cscs,
            "+CSCA": self._csca,
            "+CMGF": self._cmgf,
            "+CREG": self._registration("+CREG"),
            "+CGREG": self._registration("+CGREG"),
            "+CEREG": self._registration("+CEREG"),
            "+CSQ": self._csq,
            "+CPMS": self._cpms,
            "+CNMI": self._cnmi,
            "+CSMP": self._csmp,
            "+CSDH": self._csdh,
            "+COPS": self._cops,
            "+CMGS": self._cmgs,
            "+CMGL": self._cmgl,
            "+CMGR": self._cmgr,
            "+CMGD": self._cmgd,
            "+CNMA": self._cnma,
            "+CNUM": self._cnum,
            "+CBC": self._cbc,
            "+CCLK": self._cclk,
            "+CVHU": self._accept("+CVHU", "0"),
            "+CLIP": self._accept("+CLIP", "0,1"),
            "+CRC": self._accept("+CRC", "0"),
            "+CMMS": self._accept("+CMMS", "0"),
            "+CSCB": self._accept("+CSCB", '0,"",""'),
            "+IPR": self._accept("+IPR", "115200"),
            "+ICF": self._accept("+ICF", "3,3"),
            "+IFC": self._accept("+IFC", "0,0"),
            "+CLCC": self._accept("+CLCC", None),
            "+CHUP": self._accept("+CHUP", None),
        }

    # ----------------------------------------------------------------- output

    def _reset_profile(self) -> None:
        self.echo = True
        self.verbose = True
        self.quiet = False
        self.cmee = self.opt["cmee"]

    def _write(self, data: bytes) -> None:
        if data and not self.silent:
            self._flush_echo()
            self.actions.append(("write", data))

    def _flush_echo(self) -> None:
        if self._echo:
            self.actions.append(("write", bytes(self._echo)))
            self._echo.clear()

    def _line(self, text: Union[str, bytes]) -> bytes:
        raw = text if isinstance(text, bytes) else text.encode("latin-1", "replace")
        return (b"\r\n" + raw + b"\r\n") if self.verbose else (raw + b"\r\n")

    def _info(self, lines: List[Any]) -> bytes:
        if not lines:
            return b""
        raw = [t if isinstance(t, bytes) else t.encode("latin-1", "replace") for t in lines]
        if self.verbose:
            return b"\r\n" + b"\r\n".join(raw) + b"\r\n"
        return b"".join(r + b"\r\n" for r in raw)

    def _final(self, text: str) -> bytes:
        if self.quiet:
            return b""
        if self.verbose:
            return b"\r\n" + text.encode("latin-1") + b"\r\n"
        return NUMERIC.get(text, text.encode("latin-1")) + b"\r"

    def _urc_group(self) -> List[str]:
        groups = [["RING"], ['+CMTI: "SM",3'], ["^RSSI:17"] * self.opt["urc_flood"], ["+CREG: 1"]]
        group = groups[self.urc_turn % len(groups)]
        self.urc_turn += 1
        return group

    def _urcs(self, lines: List[str]) -> bytes:
        return b"".join(self._line(line) for line in lines)

    def _noise(self) -> bytes:
        chunk = NOISE[self.noise_turn % len(NOISE)]
        self.noise_turn += 1
        return b"\r\n" + chunk + b"\r\n"

    def _vanish(self) -> None:
        self._flush_echo()
        self.actions.append(("vanish", None))
        self.vanished = True

    # ----------------------------------------------------------------- errors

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

    def _need_sim(self, sms: bool = False) -> None:
        """Raise the error a command that needs the SIM gets in the current SIM state."""
        code = {"NO SIM": 10, "SIM PIN": 11, "SIM PUK": 12}.get(self.sim)
        if code is None and self.sim_busy > 0:
            self.sim_busy -= 1
            code = 14
        if code is not None:
            raise self.cms(SIM_CME_TO_CMS[code]) if sms else self.cme(code)

    def _sim_ready(self) -> None:
        self.sim = "READY"
        if "sim-busy" in self.traits:
            self.sim_busy = self.opt["busy_polls"]

    # ----------------------------------------------------------------- input

    def feed(self, data: bytes) -> None:
        """Take bytes the client wrote; append the resulting actions."""
        for byte in data:
            if self.vanished:
                return
            if self.mode == "command":
                self._command_byte(byte)
            else:
                self._prompt_byte(byte)
        if self.deferred and self.mode == "command":
            self._write(bytes(self.deferred))
            self.deferred.clear()
        self._flush_echo()

    def _echo_byte(self, byte: int) -> None:
        if self.echo and not self.silent:
            self._echo.append(byte)

    def _command_byte(self, byte: int) -> None:
        if byte in (NUL, LF):
            return
        self._echo_byte(byte)
        if byte != CR:
            if len(self.buffer) < MAX_LINE:
                self.buffer.append(byte)
            return
        raw = bytes(self.buffer)
        self.buffer.clear()
        if not raw:
            return
        self.lines_seen += 1
        if self.on_command is not None:
            self.on_command(raw.decode("latin-1"))
        if isinstance(self.vanish_at, int) and self.lines_seen > self.vanish_at:
            self._vanish()
            return
        if self.silent or self.echo_only:
            return
        self._command_line(interpret(raw))

    def _command_line(self, line: str) -> None:
        upper = line.upper()
        start = upper.find("AT")
        if start < 0:
            if "A/" in upper:  # repeat the last command line
                body = self.last_body
            else:
                return  # not a command line: a modem waits for "AT"
        else:
            body = line[start + 2 :]
            self.last_body = body
        self._run(body)

    def _run(self, body: str) -> None:
        turn = self.answered
        self.answered += 1
        before = after = b""
        if self.noise and turn % self.opt["noise_every"] == 0:
            before += self._noise()
        if self.unsolicited:
            urcs = self._urcs(self._urc_group())
            if turn % 2:
                after = urcs
            else:
                before += urcs
        info: List[bytes] = []
        final = "OK"
        try:
            for command in split_commands(body):
                result = self._execute(command)
                if result is PROMPT:
                    self._write(before + b"".join(info))
                    self._open_prompt()
                    return
                info.append(self._info(result or []))
        except Final as exc:
            final = exc.text
        self._write(before + b"".join(info) + after + self._final(final))

    def _execute(self, command: str) -> Any:
        head = command[0]
        if head in "+^$%*#!":
            name = command
            form, args = "exec", []
            for index, ch in enumerate(command):
                if ch in "=?":
                    name, rest = command[:index], command[index:]
                    if rest == "?":
                        form = "read"
                    elif rest == "=?":
                        form = "test"
                    elif rest.startswith("="):
                        form, args = "set", params(rest[1:])
                    else:
                        raise Final("ERROR")
                    break
            handler = self.handlers.get(name)
            if handler is None:
                raise self.cme(4)
            return handler(form, args)
        return self._basic(command)

    def _basic(self, command: str) -> List[str]:
        size = 2 if command[0] == "&" else 1
        letter, value = command[:size], command[size:]
        number = int(value) if value.isdigit() else 0
        if letter == "E":
            self.echo = number == 1
        elif letter == "V":
            self.verbose = number == 1
        elif letter == "Q":
            self.quiet = number == 1
        elif letter in ("Z", "&F"):
            self._reset_profile()
        elif letter == "I":
            opt = self.opt
            return [opt["manufacturer"], opt["model"], "Revision: " + opt["revision"]]
        elif letter in ("D", "A", "O"):
            raise Final("NO CARRIER")
        elif letter == "S":
            return self._s_register(value)
        elif letter == "&V":
            return ["E%d Q%d V%d +CMEE: %d" % (self.echo, self.quiet, self.verbose, self.cmee)]
        elif letter not in ("H", "X", "L", "M", "&C", "&D", "&K", "&W", "&S"):
            raise Final("ERROR")
        return []

    def _s_register(self, value: str) -> List[str]:
        head = value.split("=", 1)[0].rstrip("?")
        register = int(head) if head.isdigit() else 0
        if value.endswith("?"):
            return ["%03d" % self.s_regs.get(register, 0)]
        if "=" in value:
            number = value.split("=", 1)[1]
            self.s_regs[register] = int(number) if number else 0
        return []

    # ----------------------------------------------------------------- charsets

    def _cs_out(self, text: str) -> str:
        if self.cscs == "UCS2":
            return text.encode("utf-16-be").hex().upper()
        if self.cscs == "GSM":
            codes = []
            for ch in text:
                codes.extend(gsm7.CHAR_TO_SEPTETS.get(ch, [0x3F]))
            return bytes(codes).decode("latin-1")
        if self.cscs == "IRA":
            return text.encode("ascii", "replace").decode("ascii")
        return text.encode("latin-1", "replace").decode("latin-1")

    def _cs_in(self, text: str) -> str:
        if self.cscs == "UCS2":
            try:
                return binascii.unhexlify(text).decode("utf-16-be")
            except (binascii.Error, ValueError):
                raise Final("ERROR") from None
        if self.cscs == "GSM":
            return gsm7.septets_to_text([ord(ch) & 0x7F for ch in text])
        return text

    # ----------------------------------------------------------------- commands

    @staticmethod
    def _accept(name: str, reading: Optional[str]) -> Handler:
        """A command that is accepted and changes nothing the simulation needs."""

        def handler(form: str, args: Args) -> Answer:
            if form == "read" and reading is not None:
                return ["%s: %s" % (name, reading)]
            return []

        return handler

    def _ident(self, key: str) -> Handler:
        def handler(form: str, args: Args) -> Answer:
            if form == "test":
                return []
            return [self.opt[key]]

        return handler

    def _cmee(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CMEE: %d" % self.cmee]
        if form == "test":
            return ["+CMEE: (0-2)"]
        if form == "set":
            self.cmee = int_param(args[0], 0, 2, 0)
        else:
            self.cmee = 0
        return []

    def _cpin(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        if form == "read":
            if self.sim == "NO SIM":
                raise self.cme(10)
            if self.sim == "READY" and self.sim_busy > 0:
                self.sim_busy -= 1
                raise self.cme(14)
            return [("+CPIN:%s" if self.cpin_nospace else "+CPIN: %s") % self.sim]
        if form != "set" or not args or args[0] is None:
            raise Final("ERROR")
        if self.sim == "NO SIM":
            raise self.cme(10)
        if self.sim == "READY":
            raise self.cme(3)
        if self.sim == "SIM PUK":
            if len(args) < 2 or args[1] is None:
                raise self.cme(12)
            if args[0] != self.opt.get("puk", "12345678"):
                raise self.cme(16)
            self.pin = args[1]
            self._sim_ready()
            return []
        if args[0] == self.pin:
            self._sim_ready()
            return []
        self.pin_attempts -= 1
        if self.pin_attempts <= 0:
            self.sim = "SIM PUK"
        raise self.cme(16)

    def _cfun(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CFUN: %d" % self.cfun]
        if form == "test":
            return ["+CFUN: (0,1,4),(0,1)"]
        if form == "set":
            self.cfun = int_param(args[0], 0, 4, 1)
            if len(args) > 1 and args[1] is not None:
                int_param(args[1], 0, 1)
        return []

    def _cimi(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        self._need_sim()
        return [self.opt["imsi"]]

    def _gcap(self, form: str, args: Args) -> Answer:
        return [] if form == "test" else ["+GCAP: +CGSM"]

    def _cnum(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        self._need_sim()
        return []

    def _cbc(self, form: str, args: Args) -> Answer:
        return ["+CBC: (0-3),(0-100)"] if form == "test" else ["+CBC: 0,100"]

    def _cclk(self, form: str, args: Args) -> Answer:
        if form == "read":
            now = datetime.datetime.now(datetime.timezone.utc)
            return [now.strftime('+CCLK: "%y/%m/%d,%H:%M:%S+00"')]
        if form == "set":
            return []
        raise Final("ERROR")

    def _csms(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CSMS: %d,1,1,1" % self.csms_service]
        if form == "test":
            return ["+CSMS: (0,1)"]
        if form == "set":
            self.csms_service = int_param(args[0], 0, 1)
            return ["+CSMS: 1,1,1"]
        raise Final("ERROR")

    def _cscs(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ['+CSCS: "%s"' % self.cscs]
        if form == "test":
            return ["+CSCS: (%s)" % ",".join('"%s"' % c for c in CHARSETS)]
        if form == "set":
            value = (args[0] or "").upper()
            if value not in CHARSETS:
                raise self.cme(4)
            self.cscs = value
            return []
        raise Final("ERROR")

    def _csca(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        self._need_sim(sms=True)
        if form == "read":
            if not self.smsc:
                return ['+CSCA: "",129']
            toa = 145 if self.smsc.startswith("+") else 129
            return ['+CSCA: "%s",%d' % (self._cs_out(self.smsc), toa)]
        if form == "set" and args[0] is not None:
            number = self._cs_in(args[0])
            if len(args) > 1 and args[1] is not None:
                toa = int_param(args[1], 0, 255)
                if toa == 145 and not number.startswith("+"):
                    number = "+" + number
            self.smsc = number
            return []
        raise Final("ERROR")

    def _cmgf(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CMGF: %d" % self.cmgf]
        if form == "test":
            return ["+CMGF: (0,1)"]
        if form == "set":
            self.cmgf = int_param(args[0], 0, 1, 0)
            return []
        raise Final("ERROR")

    def _stat(self, count_poll: bool = False) -> int:
        if self.sim != "READY" or self.cfun != 1:
            return 0
        if self.registration == "searching-then-registered":
            if count_poll:
                self.creg_polls += 1
            return 2 if self.creg_polls <= self.creg_search_polls else 1
        return {"home": 1, "roaming": 5, "denied": 3, "not-searching": 0}.get(
            self.registration, 2
        )

    def _registration(self, name: str) -> Handler:
        """+CREG, +CGREG and +CEREG; only +CREG? queries count as polls."""

        def handler(form: str, args: Args) -> Answer:
            if form == "test":
                return ["%s: (0-2)" % name]
            if form == "set":
                self.creg_mode[name] = int_param(args[0], 0, 2, 0)
                return []
            if form == "read":
                stat = self._stat(count_poll=name == "+CREG")
                mode = self.creg_mode[name]
                if mode == 2 and stat in (1, 5):
                    return ['%s: 2,%d,"00A1","0000B2C3"' % (name, stat)]
                return ["%s: %d,%d" % (name, mode, stat)]
            raise Final("ERROR")

        return handler

    def _csq(self, form: str, args: Args) -> Answer:
        if form == "test":
            return ["+CSQ: (0-31,99),(0-7,99)"]
        if form != "exec":
            raise Final("ERROR")
        self.csq_polls += 1
        if self.cfun != 1 or self.csq_polls <= self.csq_unknown_polls:
            return ["+CSQ: 99,99"]
        return ["+CSQ: %d,99" % self.opt["rssi"]]

    def _cops(self, form: str, args: Args) -> Answer:
        if form == "test":
            return ['+COPS: (2,"%s","%s","00101",0),,(0-4),(0-2)' % (
                self._cs_out(self.opt["operator"]), self._cs_out(self.opt["operator"][:8]))]
        if form == "set":
            int_param(args[0], 0, 4, 0)
            if len(args) > 1 and args[1] is not None:
                self.cops_format = int_param(args[1], 0, 2)
            return []
        if form == "read":
            if self._stat() not in (1, 5):
                return ["+COPS: 0"]
            operator = self.opt["operator"]
            name = {0: operator, 1: operator[:8], 2: "00101"}[self.cops_format]
            return ['+COPS: 0,%d,"%s",0' % (self.cops_format, self._cs_out(name))]
        raise Final("ERROR")

    def _cpms(self, form: str, args: Args) -> Answer:
        if form == "test":
            mems = "(%s)" % ",".join('"%s"' % m for m in STORAGES)
            return ["+CPMS: %s,%s,%s" % (mems, mems, mems)]
        self._need_sim(sms=True)
        if form == "read":
            return ["+CPMS: " + ",".join(
                '"%s",%d,%d' % (m, len(self.storage[m]), STORAGE_SIZE) for m in self.cpms)]
        if form == "set":
            for index, value in enumerate(args[:3]):
                if value is None:
                    continue
                if value.upper() not in STORAGES:
                    raise self.cms(302)
                self.cpms[index] = value.upper()
            return ["+CPMS: " + ",".join(
                "%d,%d" % (len(self.storage[m]), STORAGE_SIZE) for m in self.cpms)]
        raise Final("ERROR")

    def _cnmi(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CNMI: " + ",".join(str(v) for v in self.cnmi)]
        if form == "test":
            return ["+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"]
        if form == "set":
            values = list(self.cnmi)
            for index, value in enumerate(args[:5]):
                if value is not None:
                    values[index] = int_param(value, 0, 3)
            route = {1: "routed", 2: "stored"}.get(values[3])
            if values[3] > 2 or (route is not None and route not in self.report_routes):
                raise self.cms(303)
            self.cnmi = values
            return []
        raise Final("ERROR")

    def _csmp(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CSMP: " + ",".join(str(v) for v in self.csmp)]
        if form == "test":
            return []
        if form == "set":
            for index, value in enumerate(args[:4]):
                if value is not None:
                    self.csmp[index] = int_param(value, 0, 255)
            return []
        raise Final("ERROR")

    def _csdh(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CSDH: %d" % self.csdh]
        if form == "test":
            return ["+CSDH: (0,1)"]
        self.csdh = int_param(args[0] if args else None, 0, 1, 0)
        return []

    def _cmgl(self, form: str, args: Args) -> Answer:
        if form == "test":
            if self.cmgf:
                return ['+CMGL: ("REC UNREAD","REC READ","STO UNSENT","STO SENT","ALL")']
            return ["+CMGL: (0-4)"]
        self._need_sim(sms=True)
        return []  # the storage is empty

    def _cmgr(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        self._need_sim(sms=True)
        if form != "set":
            raise Final("ERROR")
        index = int_param(args[0], 0, 65535)
        entry = self.storage[self.cpms[0]].get(index)
        if entry is None:
            raise self.cms(321)
        stat, pdu, length = entry
        entry[0] = 1 if stat == 0 else stat  # read now
        return ["+CMGR: %d,,%d" % (stat, length), pdu]

    def _cmgd(self, form: str, args: Args) -> Answer:
        if form == "test":
            return ["+CMGD: (%s),(0-4)" % ",".join(str(i) for i in sorted(self.storage[self.cpms[0]]))]
        self._need_sim(sms=True)
        if form != "set":
            raise Final("ERROR")
        index = int_param(args[0], 0, 65535)
        flag = int_param(args[1] if len(args) > 1 else None, 0, 4, 0)
        memory = self.storage[self.cpms[0]]
        if flag == 0:
            memory.pop(index, None)
        else:
            memory.clear()  # every flag deletes at least the read reports, all this memory holds
        return []

    def _cnma(self, form: str, args: Args) -> Answer:
        if form == "test":
            return ["+CNMA: (0-2)"] if self.cmgf == 0 else []
        if self.csms_service != 1 or self.acks_expected == 0:
            raise self.cms(340)  # no +CNMA acknowledgement expected
        self.acks_expected -= 1
        return []

    # ----------------------------------------------------------------- reports

    def fire(self, token: int) -> None:
        """A status report falls due: route it as AT+CNMI <ds> says and record it."""
        report = self.timers.pop(token)
        tpdu = report.tpdu(now())
        record = {
            "reference": report.reference,
            "number": report.number,
            "status": report.status,
            "foreign": report.foreign,
            "pdu": tpdu.hex().upper(),
            "route": {1: "routed", 2: "stored"}.get(self.cnmi[3], "none"),
        }
        if record["route"] == "routed":
            out = self._cds_line(report, tpdu)
            if self.csms_service == 1:
                self.acks_expected += 1
        elif record["route"] == "stored":
            memory = self.storage[REPORT_STORAGE]
            index = next(i for i in range(1, STORAGE_SIZE + 2) if i not in memory)
            if index > STORAGE_SIZE:
                record["route"] = "lost: storage full"
                out = b""
            else:
                memory[index] = [0, (smsc_part(self.smsc) + tpdu).hex().upper(), len(tpdu)]
                record["index"] = index
                out = self._urcs(['+CDSI: "%s",%d' % (REPORT_STORAGE, index)])
        else:
            out = b""
        self.actions.append(("report", record))
        if self.mode != "command":
            self.deferred += out  # a modem does not interrupt a message being typed
        else:
            self._write(out)

    def _cds_line(self, report: Report, tpdu: bytes) -> bytes:
        if self.cmgf == 0:
            return self._urcs(["+CDS: %d" % len(tpdu), tpdu.hex().upper()])
        def when(raw: bytes) -> str:
            digits = "".join("%d%d" % (b & 0x0F, b >> 4) for b in raw)
            return "%s/%s/%s,%s:%s:%s+00" % tuple(digits[i:i + 2] for i in range(0, 12, 2))
        scts, dt = tpdu[-15:-8], tpdu[-8:-1]
        return self._urcs(['+CDS: 6,%d,"%s",%d,"%s","%s",%d' % (
            report.reference, report.number, report.toa, when(scts), when(dt), report.status)])

    # ----------------------------------------------------------------- sending

    def _cmgs(self, form: str, args: Args) -> Any:
        if form == "test":
            return []
        if form != "set":
            raise Final("ERROR")
        self._need_sim(sms=True)
        if self.cmgf == 0:
            self.cmgs_length = int_param(args[0], 1, 255)
        else:
            if args[0] is None:
                raise self.cms(305)
            number = self._cs_in(args[0])
            if len(args) > 1 and args[1] is not None:
                toa = int_param(args[1], 0, 255)
            else:
                toa = 145 if number.startswith("+") else 129
            digits = number[1:] if number.startswith("+") else number
            if not digits or any(ch not in "0123456789*#" for ch in digits):
                raise self.cms(305)
            self.text_dest = (("+" + digits) if toa == 145 else digits, toa)
        return PROMPT

    def _open_prompt(self) -> None:
        self.mode = "pdu" if self.cmgf == 0 else "text"
        self.data.clear()
        if self.vanish_at == "cmgs":
            self._vanish()
            return
        if not self.no_prompt:
            self._write(b"\r\n> ")
        if self.vanish_at == "prompt":
            self._vanish()

    def _prompt_byte(self, byte: int) -> None:
        if byte == ESC:
            self.mode = "command"
            self._write(self._final("OK"))
        elif byte == CTRL_Z:
            kind, self.mode = self.mode, "command"
            self._submit(kind)
        elif byte == CR and self.mode == "text":
            self.data.append(LF)
            self._write(b"\r\n> ")
        elif byte == LF and self.mode == "text":
            pass
        else:
            self._echo_byte(byte)
            if len(self.data) < 4 * MAX_LINE:
                self.data.append(byte)

    def _submit(self, kind: str) -> None:
        self._flush_echo()
        if self.vanish_at == "pdu":
            self._vanish()
            return
        out = self._noise() if self.noise else b""
        if self.unsolicited:  # every kind of code between Ctrl-Z and +CMGS
            out = self._urcs([line for _ in range(4) for line in self._urc_group()])
        try:
            if kind == "pdu":
                number, toa, encoding, text, concat, smsc, report, pdu = self._read_pdu()
            else:
                number, toa, encoding, text, concat, smsc, report, pdu = self._read_text()
            if self.submit_error is not None:
                raise self.cms(self.submit_error)
            if not smsc:
                raise self.cms(330)
        except Final as exc:
            self._write(out + self._final(exc.text))
            return
        mr = self.network.next_reference()
        if out:
            self._write(out)
        if self.delay:
            self._flush_echo()
            self.actions.append(("pause", self.delay))
        self.actions.append(("part", {
            "number": number, "reference": mr, "pdu": pdu, "encoding": encoding, "text": text,
            "sequence": concat.sequence if concat else 1, "of": concat.total if concat else 1,
            "status_report": report,
        }))
        message = self.network.reassemble(number, toa, encoding, text, concat, mr)
        if message is not None:
            self.actions.append(("message", message))
        self._write(self._info(["+CMGS: %d" % mr]) + self._final("OK"))
        if report:
            for delay, due in self.network.reports(mr, number, toa):
                self.timer_count += 1
                self.timers[self.timer_count] = due
                self.actions.append(("timer", (delay, self.timer_count)))

    def _read_pdu(self) -> Submission:
        hex_text = bytes(self.data).decode("latin-1")
        hex_text = "".join(hex_text.split())
        try:
            submit = decode_submit(hex_text, self.cmgs_length)
        except PduError:
            raise self.cms(304) from None
        smsc = submit.smsc.number if submit.smsc else self.smsc
        dest = submit.destination
        return (dest.number, dest.toa, submit.encoding, submit.text, submit.concat, smsc,
                submit.status_report_request, hex_text.upper())

    def _read_text(self) -> Submission:
        raw = bytes(self.data).decode("latin-1")
        encoding = alphabet(self.csmp[3])
        try:
            if encoding == "gsm7":
                text = self._cs_in(raw)
            else:
                octets = binascii.unhexlify("".join(raw.split()))
                text = octets.decode("latin-1" if encoding == "8bit" else "utf-16-be")
        except (Final, binascii.Error, ValueError):
            raise self.cms(305) from None
        number, toa = self.text_dest
        return number, toa, encoding, text, None, self.smsc, bool(self.csmp[0] & 0x20), None
