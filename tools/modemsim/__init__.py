"""modemsim: a GSM modem on a pseudo-terminal, for tests and demos.

It opens a pty, keeps its slave end open (so clients can open and close the port
again and again), puts it in raw mode, and answers on it like a modem that
follows 3GPP TS 27.007 / 27.005: AT commands, PIN handling, registration, signal,
SMS submission in PDU and text mode, and status reports from the network.
Submitted messages are decoded, concatenated parts reassembled, and recorded.

Use from Python (the modem is served by a thread of the calling process)::

    from modemsim import SimulatedModem

    with SimulatedModem("pin", pin="1234", link="/tmp/modem") as sim:
        ...  # a client talks to sim.port (or /tmp/modem)
        [message] = sim.wait_for_messages(1)
        message["number"], message["text"]

``SimulatedModem(scenario="ok", *, pin=None, link=None, record=None, control=None, **options)``

* ``pin``: the SIM's PIN; given, the SIM asks for it (scenario "pin" needs it).
* ``link``: a symlink to the pty made at this path (removed on stop).
* ``record``: a file to which every command line, every accepted part, every
  delivered message and every status report sent is appended as JSON lines:
  ``{"command": "..."}``, ``{"part": {...}}``, ``{"message": {...}}`` and
  ``{"report": {...}}``.
* ``.start()`` / ``.stop()`` or ``with``; ``.port`` is the pty path.
* ``.commands``: every command line received, raw (latin-1), in order.
* ``.messages``: one dict per delivered message: ``number`` ("+" for type 145),
  ``toa``, ``encoding`` ("gsm7", "8bit" or "ucs2"), ``text``, ``parts`` and
  ``references`` (the ``<mr>`` answered for each part, in part order).
* ``.parts``: one dict per part the network accepted: ``number``, ``reference``,
  ``pdu`` (hex as received; None in text mode), ``encoding``, ``text``,
  ``sequence``, ``of`` and ``status_report`` (whether it asked for one).
* ``.reports``: one dict per status report sent: ``reference``, ``number``,
  ``status`` (TP-Status), ``foreign``, ``pdu``, ``route`` ("routed", "stored"
  with its ``index``, "lost: storage full", or "none") and ``emitted`` (monotonic clock).
* ``.wait_for_messages(n, timeout=5.0)``, ``.wait_for_reports(n, timeout=5.0)``
  and ``.wait_for_command(substring, timeout=5.0)`` wait with a bound and raise
  ``TimeoutError`` past it.
* ``.deliver(**keys)`` has the network deliver a message to the modem (SMS-DELIVER
  parts, stored with ``+CMTI`` or routed with ``+CMT`` as AT+CNMI <mt> says; keys in
  :mod:`modemsim.incoming`); ``.incoming`` records each part as it reached the modem
  and ``.wait_for_incoming(n, timeout=5.0)`` waits for them. ``control=PATH`` makes a
  FIFO on which each line ``{"deliver": {...}}`` does the same from another process.

* ``.fault(name, **options)`` begins one of the failures real modems have (wedged, hung,
  re-enumerated, slow-reset, urc-flood, memory-full, no-credit, sim-removed, deregistered,
  held; ``sim-inserted`` ends sim-removed) while the modem serves, ``.mend(name)`` ends it;
  each is also a scenario (from ``fault_after`` seconds on). ``.faults`` records them,
  ``.ports`` every port served on (a re-enumerated modem comes back under a new one).

From a shell: ``python3 -m modemsim --help`` (tools/ on PYTHONPATH).
In pytest: the fixture ``modem_sim`` of ``modemsim.pytest_plugin``.

The modem: lines end at CR, LF and NUL are ignored, text before "AT" is skipped;
echo is on at start and after ATZ/AT&F; answers are framed ``\\r\\n...\\r\\n``;
errors are ``ERROR`` / ``+CME ERROR: <n>`` by AT+CMEE, and ``+CMS ERROR: <n>`` for
SMS commands. AT+CMGS=<n> takes <n> as the TPDU length (SMSC part not counted);
a mismatch or a malformed PDU gets ``+CMS ERROR: 304``. ESC at the prompt cancels
with OK. Message references count up mod 256 from ``first_mr``. A part that sets
TP-SRR gets a status report after ``report_delay`` seconds, routed (``+CDS``) or
stored (``+CDSI``) as AT+CNMI <ds> says.

"""

from .pdu import PduError, decode_submit
from .scenarios import SCENARIOS, describe
from .server import SimulatedModem

__doc__ += describe() + "\n"

__all__ = ["SimulatedModem", "SCENARIOS", "decode_submit", "PduError"]
