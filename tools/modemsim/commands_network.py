"""Registration and signal: AT+CREG / +CGREG / +CEREG, AT+CSQ, AT+COPS."""

from __future__ import annotations

from typing import TYPE_CHECKING, Dict

from .atsyntax import Final, int_param
from .state import ModemState

if TYPE_CHECKING:
    from .modem import Answer, Args, Handler


class RegistrationCommands(ModemState):
    """Registration and signal commands of :class:`modemsim.modem.Modem`."""

    def command_table(self) -> Dict[str, Handler]:
        """The commands of this family, by name."""
        return {
            "+CREG": self._registration("+CREG"),
            "+CGREG": self._registration("+CGREG"),
            "+CEREG": self._registration("+CEREG"),
            "+CSQ": self._csq,
            "+COPS": self._cops,
        }

    def _stat(self, count_poll: bool = False) -> int:
        if self.sim != "READY" or self.cfun != 1:
            return 0
        if self.deregistered is not None:
            return self.deregistered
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
                return ["%s: %d,%s" % (name, mode, self.number_out(stat))]
            raise Final("ERROR")

        return handler

    def _csq(self, form: str, args: Args) -> Answer:
        if form == "test":
            return ["+CSQ: (0-31,99),(0-7,99)"]
        if form != "exec":
            raise Final("ERROR")
        self.csq_polls += 1
        # The hostile modem's flood: one line, megabytes long, before the answer.
        flood = [b"~" * self.flood] if self.flood else []
        if self.cfun != 1 or self.csq_polls <= self.csq_unknown_polls:
            return flood + ["+CSQ: 99,99"]
        return flood + ["+CSQ: %s,99" % self.number_out(self.opt["rssi"])]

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
            line = '+COPS: 0,%d,"%%s",0' % self.cops_format
            return [self.text_out(name, line) if self.hostile else line % self._cs_out(name)]
        raise Final("ERROR")
