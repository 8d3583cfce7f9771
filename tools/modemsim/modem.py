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
* ``("vanish", None)``: close the pty, the modem is gone;
* ``("call", dict)``: a voice call ended (recorded when reached).

Command lines are reported at once through the ``on_command`` callback, and each
message body ("pdu" or "text") through ``on_body`` the moment its Ctrl-Z arrives.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

from .atsyntax import PROMPT, Final, params, split_commands
from .commands_general import GeneralCommands
from .commands_network import RegistrationCommands
from .commands_sim import SimCommands
from .commands_sms import SmsCommands
from .faults import Faults
from .commands_voice import VoiceCommands
from .incoming import IncomingDelivery
from .indications import ReportRouting
from .lineio import LineDiscipline
from .pdu import Concat

Args = List[Optional[str]]  # parameters of a set command; None for an empty field
Answer = List[str]  # information lines of one command
Handler = Callable[[str, Args], Any]  # (form, args) -> Answer, or PROMPT for +CMGS
# number, type of address, encoding, text, concatenation, SMSC, report wanted, PDU hex
Submission = Tuple[str, int, str, str, Optional[Concat], str, bool, Optional[str]]


class Modem(
    LineDiscipline, GeneralCommands, SimCommands, RegistrationCommands, SmsCommands, ReportRouting,
    IncomingDelivery, Faults, VoiceCommands,
):
    """One simulated modem. ``scenario`` and ``options`` as in :mod:`modemsim`.

    The state of the whole modem is set up here; each concern lives in a file of
    its own: lineio.py (bytes to command lines, echo, prompt), commands_*.py
    (one family of commands each, with its ``command_table``), indications.py
    (reports on their way to the client), network.py (the network that takes
    messages and produces reports), faults.py (the failures, begun and ended while it serves). A new command goes into the
    family it belongs to, with its entry in that family's ``command_table``.
    """

    def __init__(
        self,
        scenario: str = "ok",
        *,
        pin: Optional[str] = None,
        on_command: Optional[Callable[[str], None]] = None,
        on_body: Optional[Callable[[str], None]] = None,
        **options: Any,
    ):
        super().__init__(scenario, pin=pin, on_command=on_command, on_body=on_body, **options)
        self.handlers: Dict[str, Handler] = {}
        for family in (GeneralCommands, SimCommands, RegistrationCommands, SmsCommands, VoiceCommands):
            self.handlers.update(family.command_table(self))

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
        ending = b"" if self.final_omitted and final == "OK" else self._final(final)
        self.final_omitted = False
        # urc-flood: an unsolicited line in the middle of the answer, before its final code.
        self._write(before + b"".join(info) + after + self.flood_line() + ending)
        # What a command set off that comes after its answer (a reset, a message let in).
        later, self.after_answer = self.after_answer, []
        for action in later:
            action()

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
        voice = self.voice_basic(command)   # ATD...; and ATH (commands_voice.py)
        if voice is not None:
            return voice
        return self._basic(command)
