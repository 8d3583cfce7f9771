"""General commands: identification, error reporting, functionality, character sets,
the clock, and the basic V.250 commands (E, V, Q, Z, I, S registers...)."""

from __future__ import annotations

import binascii
import datetime
from typing import TYPE_CHECKING, Dict, List, Optional

from . import gsm7
from .atsyntax import Final, int_param
from .state import ModemState

if TYPE_CHECKING:
    from .modem import Answer, Args, Handler

CHARSETS = ("GSM", "IRA", "UCS2", "8859-1")


class GeneralCommands(ModemState):
    """General and basic commands of :class:`modemsim.modem.Modem`."""

    def command_table(self) -> Dict[str, Handler]:
        """The commands of this family, by name."""
        return {
            "+CMEE": self._cmee,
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
            "+CSCS": self._cscs,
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
            return [self.text_out(self.opt[key])]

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

    def _cfun(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CFUN: %d" % self.cfun]
        if form == "test":
            return ["+CFUN: (0,1,4),(0,1)"]
        if form == "set":
            self.cfun = int_param(args[0], 0, 4, 1)
            reset = len(args) > 1 and args[1] is not None and int_param(args[1], 0, 1) == 1
            # Its OK goes out first; a reset then silences the modem until it starts again.
            self.radio_set(self.cfun, reset)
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
