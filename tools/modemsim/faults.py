"""The failures real modems have (scenarios.FAULTS), begun and ended while the modem serves.

Each failure is begun by its scenario (``fault_after`` seconds after start) or at run
time (``begin_fault``), and ended by what ends it on a real modem (a radio cycle, a
reset, a new open of the port, the time it lasts) or by a test (``end_fault``). What
the modem cannot do alone goes to the pty server as actions:

* ``("reenumerate", {"absent": seconds, "new_link": path})``: the pty goes, a new one
  comes that long after (the server then calls ``replugged``);
* ``("replug", None)``: the new pty comes now (re-enumerated, mended early);
* ``("hold", options)`` / ``("unhold", None)``: another process takes / lets go of the port;
* ``("fault", record)``: a failure begun or ended, for the record.

The server calls ``port_opened`` whenever a client opens the port (which ends ``hung``).
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from .incoming import check_delivery, deliver_tpdus
from .network import smsc_part
from .state import ModemState

#: What urc-flood writes, in turn.
FLOOD_LINES = ("^RSSI: 17", "^BOOT:20952548,0,0,0,72", "+CREG: 1")
#: What a modem writes as it starts (after a reset or a reboot of its own).
BOOT_LINES = ("RDY", "+CFUN: 1", "+CPIN: %s", "SMS Ready", "Call Ready")
#: The sender of the messages that fill a memory (memory-full).
FILLER_SENDER = "+15550001111"


class Faults(ModemState):
    """The failures of :class:`modemsim.modem.Modem`."""

    def _init_faults(self) -> None:
        self.active: Dict[str, Dict[str, Any]] = {}  # failure -> its options, while it lasts
        self.generation: Dict[str, int] = {}  # so that a timer of an earlier bout ends nothing
        self.radio_was_off = False
        self.wedged_as: Optional[str] = None
        self.urc_turn_flood = 0
        self.fillers: Dict[str, List[int]] = {}
        self.normal_reset_seconds = self.opt["reset_seconds"] if "slow-reset" not in self.traits else 0.3
        self.reset_seconds = self.opt["reset_seconds"]

    # ------------------------------------------------------------------ from the scenario

    def begin_scenario_faults(self) -> None:
        """The failures the scenario names, at once or after their ``fault_after``."""
        from .scenarios import FAULTS

        for name in self.traits:
            if name not in FAULTS:
                continue
            options = {key: self.opt[key] for key in FAULTS[name].options}
            if options["fault_after"] > 0:
                self._later(options["fault_after"], lambda n=name, o=options: self.begin_fault(n, o))
            else:
                self.begin_fault(name, options)

    # ------------------------------------------------------------------ begin and end

    def begin_fault(self, name: str, options: Dict[str, Any]) -> None:
        """Begin failure ``name`` with ``options`` (checked by scenarios.resolve_fault)."""
        from .scenarios import MENDS

        if name in MENDS:
            self.end_fault(MENDS[name])
            return
        if name in self.active:
            self.end_fault(name, quiet=True)
        self.active[name] = options
        generation = self.generation[name] = self.generation.get(name, 0) + 1
        self.actions.append(("fault", {"begun": name, "options": dict(options)}))
        getattr(self, "_begin_" + name.replace("-", "_"))(options, generation)

    def end_fault(self, name: str, quiet: bool = False) -> None:
        """End failure ``name`` (nothing when it does not last)."""
        options = self.active.pop(name, None)
        if options is None:
            return
        self.generation[name] = self.generation.get(name, 0) + 1
        getattr(self, "_end_" + name.replace("-", "_"))(options)
        if not quiet:
            self.actions.append(("fault", {"ended": name}))

    def _for(self, name: str, seconds: float, generation: int) -> None:
        """End ``name`` after ``seconds`` (0: it lasts until ended)."""
        if seconds > 0:
            self._later(seconds, lambda: self._end_if(name, generation))

    def _end_if(self, name: str, generation: int) -> None:
        if self.generation.get(name) == generation:
            self.end_fault(name)

    # ------------------------------------------------------------------ wedged

    def _begin_wedged(self, options: Dict[str, Any], generation: int) -> None:
        self.wedged_as = options["wedged_as"]
        self.radio_was_off = False

    def _end_wedged(self, options: Dict[str, Any]) -> None:
        self.wedged_as = None

    def radio_set(self, fun: int, reset: bool) -> None:
        """AT+CFUN=<fun>[,<rst>]: a radio cycle (off, then on) or a reset mends a wedged modem."""
        if reset:
            self.after_answer.append(self.start_reset)  # once its OK is written
            return
        if fun in (0, 4):
            self.radio_was_off = True
        elif fun == 1 and self.radio_was_off:
            self.radio_was_off = False
            self.end_fault("wedged")

    def wedged_error(self) -> Optional[int]:
        """The +CMS ERROR a wedged modem answers a body with, else None."""
        if self.wedged_as == "error":
            return int(self.active["wedged"]["wedged_error"])
        return None

    def wedged_no_prompt(self) -> bool:
        return self.wedged_as == "no-prompt"

    # ------------------------------------------------------------------ reset and boot

    def start_reset(self) -> None:
        """AT+CFUN=1,1: the OK goes first (the caller's answer), then silence, then RDY."""
        self.resetting = True
        self.mode = "command"
        self.buffer.clear()
        generation = self.generation["reset"] = self.generation.get("reset", 0) + 1
        self._later(self.reset_seconds, lambda: self._boot(generation))

    def _boot(self, generation: Optional[int] = None) -> None:
        if generation is not None and self.generation.get("reset") != generation:
            return
        for name in ("wedged", "hung"):
            self.end_fault(name)
        self.resetting = False
        self._power_on()
        lines = [line for line in BOOT_LINES if "%s" not in line or self.sim != "NO SIM"]
        self._write(b"".join(self._line(line.replace("%s", self.sim)) for line in lines))

    def _power_on(self) -> None:
        """The settings of a modem that has just started."""
        self._reset_profile()
        self.cmgf = 0
        self.cscs = "IRA"
        self.cfun = 1
        self.radio_was_off = False
        self.creg_mode = {"+CREG": 0, "+CGREG": 0, "+CEREG": 0}
        self.cnmi = [2, 1, 0, 0, 0]
        self.cpms = ["SM", "SM", "SM"]
        self.csms_service = self.opt["csms"]
        self.cmt_outstanding = None
        self.acks_expected = 0
        self.mode = "command"
        self.buffer.clear()
        self.deferred.clear()
        if self.sim == "READY" and self.pin is not None:
            self.sim = "SIM PIN"  # the PIN is asked again at every start

    # ------------------------------------------------------------------ hung

    def _begin_hung(self, options: Dict[str, Any], generation: int) -> None:
        self.hung = True
        self.mode = "command"
        self.buffer.clear()
        if options["hung_reboot"] > 0:
            self._later(options["hung_reboot"], lambda: self._reboot_if_hung(generation))

    def _reboot_if_hung(self, generation: int) -> None:
        if self.generation.get("hung") == generation:
            self.end_fault("hung")
            self._boot()

    def _end_hung(self, options: Dict[str, Any]) -> None:
        self.hung = False

    def port_opened(self) -> None:
        """A client opened the port: a hung modem answers again."""
        self.end_fault("hung")

    # ------------------------------------------------------------------ re-enumerated

    def _begin_re_enumerated(self, options: Dict[str, Any], generation: int) -> None:
        self.absent = True
        self.actions.append(("reenumerate", {"absent": options["absent_seconds"], "new_link": options["new_link"]}))

    def _end_re_enumerated(self, options: Dict[str, Any]) -> None:
        self.actions.append(("replug", None))  # back now, under its new name

    def replugged(self) -> None:
        """The same modem on its new port: it started again."""
        self.absent = False
        if self.active.pop("re-enumerated", None) is not None:
            self.actions.append(("fault", {"ended": "re-enumerated"}))
        for name in ("wedged", "hung"):
            self.end_fault(name)
        self.resetting = False
        self._power_on()

    # ------------------------------------------------------------------ slow-reset

    def _begin_slow_reset(self, options: Dict[str, Any], generation: int) -> None:
        self.reset_seconds = options["reset_seconds"]

    def _end_slow_reset(self, options: Dict[str, Any]) -> None:
        self.reset_seconds = self.normal_reset_seconds

    # ------------------------------------------------------------------ urc-flood

    def _begin_urc_flood(self, options: Dict[str, Any], generation: int) -> None:
        self._flood_tick(generation)

    def _end_urc_flood(self, options: Dict[str, Any]) -> None:
        pass  # the next tick sees the generation changed

    def _flood_tick(self, generation: int) -> None:
        if self.generation.get("urc-flood") != generation or "urc-flood" not in self.active:
            return
        self._write(self.flood_line())
        self._later(self.active["urc-flood"]["urc_interval"], lambda: self._flood_tick(generation))

    def flood_line(self) -> bytes:
        """The next unsolicited line of the flood, framed; b"" without a flood."""
        if "urc-flood" not in self.active:
            return b""
        line = FLOOD_LINES[self.urc_turn_flood % len(FLOOD_LINES)]
        self.urc_turn_flood += 1
        return b"\r\n" + line.encode("ascii") + b"\r\n"

    # ------------------------------------------------------------------ memory-full

    def _begin_memory_full(self, options: Dict[str, Any], generation: int) -> None:
        for memory in options["memory_fill"]:
            stored = self.storage[memory]
            added = self.fillers.setdefault(memory, [])
            for index in range(1, self.storage_size + 1):
                if index in stored:
                    continue
                delivery = check_delivery({"from": FILLER_SENDER, "text": "old message %d" % index})
                [tpdu] = deliver_tpdus(delivery, 0)
                stored[index] = [1, (smsc_part(self.smsc) + tpdu).hex().upper(), len(tpdu)]  # 1: read
                added.append(index)

    def _end_memory_full(self, options: Dict[str, Any]) -> None:
        fillers, self.fillers = self.fillers, {}
        for memory, indexes in fillers.items():
            for index in indexes:
                self.storage[memory].pop(index, None)
        self.release_held()

    # ------------------------------------------------------------------ no-credit

    def _begin_no_credit(self, options: Dict[str, Any], generation: int) -> None:
        self.no_credit = options["credit_error"]

    def _end_no_credit(self, options: Dict[str, Any]) -> None:
        self.no_credit = None

    # ------------------------------------------------------------------ sim-removed

    def _begin_sim_removed(self, options: Dict[str, Any], generation: int) -> None:
        self.sim = "NO SIM"
        self.sim_busy = 0
        self._registration_changed()
        self._for("sim-removed", options["removed_for"], generation)

    def _end_sim_removed(self, options: Dict[str, Any]) -> None:
        self.sim = "SIM PIN" if self.pin is not None else "READY"
        if "sim-busy" in self.traits:
            self.sim_busy = self.opt["busy_polls"]
        self._write(self._line("+CPIN: %s" % self.sim))
        self._registration_changed()

    # ------------------------------------------------------------------ deregistered

    def _begin_deregistered(self, options: Dict[str, Any], generation: int) -> None:
        self.deregistered = options["deregistered_stat"]
        self._registration_changed()
        self._for("deregistered", options["deregistered_for"], generation)

    def _end_deregistered(self, options: Dict[str, Any]) -> None:
        self.deregistered = None
        self._registration_changed()

    def _registration_changed(self) -> None:
        """+CREG: <stat> for a client that asked for it (AT+CREG=1 or 2)."""
        if self.creg_mode["+CREG"] >= 1:
            self._write(self._line("+CREG: %d" % self._stat()))

    # ------------------------------------------------------------------ held

    def _begin_held(self, options: Dict[str, Any], generation: int) -> None:
        self.actions.append(("hold", dict(options)))
        self._for("held", options["held_for"], generation)

    def _end_held(self, options: Dict[str, Any]) -> None:
        self.actions.append(("unhold", None))
