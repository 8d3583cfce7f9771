"""The SIM: PIN and PUK (AT+CPIN), the attempts left (AT+CPINR), its ICCID (AT+CCID),
and the error a command that needs the SIM gets."""

from __future__ import annotations

import fnmatch
from typing import TYPE_CHECKING, Dict

from .atsyntax import Final
from .state import ModemState

if TYPE_CHECKING:
    from .modem import Answer, Args, Handler

#: The CMS code for a SIM state where an SMS command asks for the SIM.
SIM_CME_TO_CMS = {10: 310, 11: 311, 12: 316, 14: 314}


class SimCommands(ModemState):
    """The SIM commands of :class:`modemsim.modem.Modem`."""

    def command_table(self) -> Dict[str, Handler]:
        """The commands of this family, by name."""
        return {
            "+CPIN": self._cpin,
            "+CPINR": self._cpinr,
            "+CCID": self._ccid,
        }

    def _ccid(self, form: str, args: Args) -> Answer:
        # Many modems read the ICCID before the PIN is entered: it is not a secret of the SIM.
        iccid = self.opt.get("iccid", "")
        if not iccid or form not in ("exec", "read"):
            raise self.cme(4)
        if self.sim == "NO SIM":
            raise self.cme(10)
        return ["+CCID: %s" % iccid]

    def _cpinr(self, form: str, args: Args) -> Answer:
        # 3GPP TS 27.007: one +CPINR line per code that <sel_code> matches ("*" and "?" as wildcards).
        if not self.opt.get("cpinr") or form not in ("exec", "set"):
            raise self.cme(4)
        if self.sim == "NO SIM":
            raise self.cme(10)
        wanted = (args[0] or "*") if args else "*"
        counters = [("SIM PIN", self.pin_attempts, 3), ("SIM PUK", 10, 10)]
        return [
            "+CPINR: %s,%d,%d" % (code, left, default)
            for code, left, default in counters
            if fnmatch.fnmatchcase(code, wanted.upper())
        ]

    def _cpin(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        if form == "read":
            if self.sim == "NO SIM":
                raise self.cme(10)
            if self.sim == "READY" and self.sim_busy > 0:
                self.sim_busy -= 1
                raise self.cme(14)
            self.final_omitted = self.cpin_no_ok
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
